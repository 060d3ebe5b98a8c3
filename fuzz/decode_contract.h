// decode_contract.h — CryptDecodeObjectEx as the control calls it, with its buffer contract
// checked on every call: the size query, the sized call and the ALLOC form agree on success,
// size and error; a buffer one byte short fails with ERROR_MORE_DATA and the size needed and
// writes nothing; every failure carries a parse error (or E_INVALIDARG), never success
// without a structure or a structure type unknown here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "windows.h"
#include "wincrypt.h"

namespace fuzz {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Hex: bytes as lower-case hex, for the strings that compare decoded structures.
inline std::string Hex(const void* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const BYTE b = static_cast<const BYTE*>(p)[i];
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

inline bool ParseError(DWORD err) {
    return err == static_cast<DWORD>(CRYPT_E_ASN1_EOD) ||
           err == static_cast<DWORD>(CRYPT_E_ASN1_BADTAG) ||
           err == static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT) ||
           err == static_cast<DWORD>(E_INVALIDARG);
}

inline bool Inside(const void* p, size_t n, const void* base, size_t size) {
    if (n == 0) return true;
    auto* b = static_cast<const BYTE*>(base);
    auto* q = static_cast<const BYTE*>(p);
    return q >= b && q <= b + size && n <= static_cast<size_t>(b + size - q);
}

// A decoded structure in a block of its own; the block is 8-aligned as the structures need.
struct Decoded {
    std::vector<uint64_t> block;
    DWORD size = 0;
    template <typename T>
    const T* as() const {
        return reinterpret_cast<const T*>(block.data());
    }
    bool Holds(const void* p, size_t n) const { return Inside(p, n, block.data(), size); }
};

// Decode: `type` from `data` with `flags`, through all three call forms; false (the parse
// error checked) when the bytes do not decode.
inline bool Decode(LPCSTR type, const BYTE* data, size_t size, DWORD flags, Decoded* out) {
    const DWORD cb = static_cast<DWORD>(size);
    DWORD need = 0;
    SetLastError(0);
    const BOOL sized =
        CryptDecodeObjectEx(kEncoding, type, data, cb, flags, nullptr, nullptr, &need);
    const DWORD size_err = sized ? 0 : GetLastError();

    void* allocated = nullptr;
    DWORD alloc_size = 0;
    SetLastError(0);
    const BOOL alloc =
        CryptDecodeObjectEx(kEncoding, type, data, cb, flags | CRYPT_DECODE_ALLOC_FLAG, nullptr,
                            &allocated, &alloc_size);
    const DWORD alloc_err = alloc ? 0 : GetLastError();
    if (allocated) LocalFree(allocated);
    Check(sized == alloc, "the ALLOC form agrees with the size query");
    if (!sized) {
        Check(ParseError(size_err), "a decoding failure carries a parse error");
        Check(size_err == alloc_err, "the ALLOC form fails with the same error");
        Check(allocated == nullptr, "no block after a failed ALLOC decode");
        return false;
    }
    Check(need > 0 && alloc_size == need, "the ALLOC form's size is the size query's");

    out->block.assign(need / 8 + 2, 0);
    out->size = need;
    auto* bytes = reinterpret_cast<BYTE*>(out->block.data());
    if (need > 1) {
        std::memset(bytes, 0xA5, need + 8);
        DWORD small = need - 1;
        SetLastError(0);
        Check(!CryptDecodeObjectEx(kEncoding, type, data, cb, flags, nullptr, bytes, &small) &&
                  GetLastError() == ERROR_MORE_DATA && small == need,
              "a buffer one byte short gives ERROR_MORE_DATA and the size");
        for (DWORD i = 0; i < need; ++i)
            Check(bytes[i] == 0xA5, "nothing written into a short buffer");
    }
    DWORD got = need;
    Check(
        CryptDecodeObjectEx(kEncoding, type, data, cb, flags, nullptr, bytes, &got) && got == need,
        "the sized decode succeeds with the size it asked for");
    return true;
}

// Encode: CryptEncodeObject's bytes, with its own size contract checked; false when the
// structure is refused.
inline bool Encode(LPCSTR type, const void* info, std::vector<BYTE>* out) {
    DWORD need = 0;
    SetLastError(0);
    if (!CryptEncodeObject(kEncoding, type, info, nullptr, &need)) {
        Check(GetLastError() != 0, "an encoding failure carries an error");
        return false;
    }
    out->assign(need, 0);
    if (need > 0) {
        DWORD small = need - 1;
        Check(!CryptEncodeObject(kEncoding, type, info, out->data(), &small) &&
                  GetLastError() == ERROR_MORE_DATA && small == need,
              "an encoder buffer one byte short gives ERROR_MORE_DATA");
    }
    DWORD got = need;
    Check(CryptEncodeObject(kEncoding, type, info, out->data(), &got) && got == need,
          "the sized encode writes the size it asked for");
    out->resize(got);
    return true;
}

}  // namespace fuzz
