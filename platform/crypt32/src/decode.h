// decode.h — how crypt32 lays decoded structures out: one block that holds the structure
// and everything it points to, sized by a first pass and filled by a second. Internal.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "der.h"
#include "wincrypt.h"

namespace platform::crypt32 {

// Arena: hands out space in the result block. In the measuring pass (base null) it only
// counts; Alloc then returns null and callers must not write.
class Arena {
public:
    explicit Arena(BYTE* base) : base_(base) {}
    bool writing() const { return base_ != nullptr; }
    size_t size() const { return size_; }
    // Alloc: n bytes aligned to `align`.
    void* Alloc(size_t n, size_t align) {
        size_ = (size_ + align - 1) / align * align;
        void* p = base_ ? base_ + size_ : nullptr;
        size_ += n;
        return p;
    }
    template <typename T>
    T* AllocArray(size_t count) {
        return static_cast<T*>(Alloc(sizeof(T) * count, alignof(T)));
    }
    // CopyString: a NUL-terminated copy of `s`.
    LPSTR CopyString(const std::string& s) {
        auto* p = static_cast<char*>(Alloc(s.size() + 1, 1));
        if (p) {
            std::memcpy(p, s.data(), s.size());
            p[s.size()] = 0;
        }
        return p;
    }
    // CopyBytes: a copy of `b` followed by `terminator` zero bytes that cbData does not count.
    BYTE* CopyBytes(der::Bytes b, size_t terminator, size_t align) {
        auto* p = static_cast<BYTE*>(Alloc(b.size() + terminator, align));
        if (p) {
            if (!b.empty()) std::memcpy(p, b.data(), b.size());
            std::memset(p + b.size(), 0, terminator);
        }
        return p;
    }

private:
    BYTE* base_;
    size_t size_ = 0;
};

// A decoder parses `encoded` and lays its structure out in `arena`; it runs twice (measure,
// fill) on the same input. Returns 0 or the last-error code for malformed input.
using Decoder = DWORD (*)(der::Bytes encoded, DWORD flags, Arena& arena);

// RegisterDecoder: makes CryptDecodeObject decode structure type `type` (a small integer, or
// an OID text that lives as long as the program, such as a literal) with `decode`. Call it
// from a static initializer beside the decoder:
//   static const bool kRegistered = RegisterDecoder(X509_KEY_USAGE, DecodeKeyUsage);
// A type registered twice keeps its first decoder.
bool RegisterDecoder(LPCSTR type, Decoder decode);

// NameAttr / ParseName: an encoded Name split into its RDNs and attributes (views into
// `encoded`). False when it is not exactly one well-formed Name.
struct NameAttr {
    std::string oid;
    der::Tag tag;
    der::Bytes contents;
    der::Bytes element;
};
using NameRdn = std::vector<NameAttr>;
[[nodiscard]] bool ParseName(der::Bytes encoded, std::vector<NameRdn>* rdns);

// The name decoders (name.cpp).
DWORD DecodeName(der::Bytes encoded, DWORD flags, Arena& arena);
DWORD DecodeUnicodeName(der::Bytes encoded, DWORD flags, Arena& arena);

}  // namespace platform::crypt32
