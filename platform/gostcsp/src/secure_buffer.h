// secure_buffer.h — a fixed-size buffer for key material: libgcrypt secure memory when it has
// room, else ordinary memory; wiped before release either way.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "winbase.h"

namespace gostcsp {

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
        if (!data_) data_ = static_cast<uint8_t*>(std::malloc(size));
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
            std::free(data_);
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
