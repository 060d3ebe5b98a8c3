// secure_buffer.h — a fixed-size buffer for key material: libgcrypt secure memory when it has
// room, else pages of its own; wiped before release either way, and left out of core dumps
// (MADV_DONTDUMP) wherever it lives.
#pragma once

#include <gcrypt.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "winbase.h"

namespace gostcsp {

namespace secure_pages {

inline size_t PageSize() {
    static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

// DontDump: the pages under [p, p + n) stay out of core dumps. Marking them again is harmless,
// and the pages of libgcrypt's pool stay marked once the pool has been used.
inline void DontDump(void* p, size_t n) {
    const uintptr_t page = PageSize();
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTDUMP);
}

// The size of libgcrypt's secure pool, as InitCrypto makes it.
constexpr size_t kSecurePoolSize = 65536;

// MarkPool: the whole of libgcrypt's secure pool, the first time a buffer comes from it, so that
// what libgcrypt itself keeps there (cipher contexts and their key schedules) is left out too.
// The pool lies within one pool size of any of its bytes, inside the mapping that holds them
// (its own when it is locked; merged with its neighbours when it is not, as under the
// sanitizers).
inline void MarkPool(const void* inside) {
    static std::once_flag once;
    std::call_once(once, [inside] {
        FILE* maps = std::fopen("/proc/self/maps", "r");
        if (!maps) return;
        const uintptr_t at = reinterpret_cast<uintptr_t>(inside), page = PageSize();
        char line[512];
        while (std::fgets(line, sizeof line, maps)) {
            unsigned long start = 0, end = 0;
            if (std::sscanf(line, "%lx-%lx", &start, &end) != 2 || at < start || at >= end)
                continue;
            const uintptr_t lo = std::max<uintptr_t>(
                start, (at - std::min<uintptr_t>(at, kSecurePoolSize)) & ~(page - 1));
            const uintptr_t hi =
                std::min<uintptr_t>(end, (at + kSecurePoolSize + page - 1) & ~(page - 1));
            (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTDUMP);
            break;
        }
        std::fclose(maps);
    });
}

// Map / Unmap: whole pages of one buffer when the pool is full: locked in memory where the
// limit allows, never dumped.
inline uint8_t* Map(size_t size) {
    const size_t length = (size + PageSize() - 1) / PageSize() * PageSize();
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    (void)::madvise(p, length, MADV_DONTDUMP);
    (void)::mlock(p, length);
    return static_cast<uint8_t*>(p);
}

inline void Unmap(uint8_t* p, size_t size) {
    const size_t length = (size + PageSize() - 1) / PageSize() * PageSize();
    (void)::munlock(p, length);
    (void)::munmap(p, length);
}

}  // namespace secure_pages

class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(size_t size) { Allocate(size); }
    ~SecretBuffer() { Release(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept { *this = std::move(other); }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = other.data_;
            size_ = other.size_;
            secure_ = other.secure_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }

    // Allocate: replaces the contents with `size` zero bytes; false when memory fails.
    bool Allocate(size_t size) {
        Release();
        if (size == 0) return true;
        data_ = static_cast<uint8_t*>(gcry_malloc_secure(size));
        secure_ = data_ != nullptr;
        if (secure_) {
            secure_pages::MarkPool(data_);
            secure_pages::DontDump(data_, size);
        }
        if (!data_) data_ = secure_pages::Map(size);
        if (!data_) return false;
        size_ = size;
        std::memset(data_, 0, size);
        return true;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void Release() {
        if (!data_) return;
        SecureZeroMemory(data_, size_);
        if (secure_)
            gcry_free(data_);
        else
            secure_pages::Unmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool secure_ = false;
};

// WipeOnExit: wipes a stack buffer when the scope ends, on every path.
class WipeOnExit {
public:
    WipeOnExit(void* p, size_t n) : p_(p), n_(n) {}
    ~WipeOnExit() { SecureZeroMemory(p_, n_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* p_;
    size_t n_;
};

}  // namespace gostcsp
