// encode_object.cpp — CryptEncodeObject(Ex): finds the encoder of a structure type and hands
// its DER back under the size protocol; CryptDecodeObjectEx over CryptDecodeObject.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "api_result.h"
#include "encode_internal.h"

namespace platform::crypt32::encode {
namespace {

struct EncoderEntry {
    uintptr_t id;     // a small structure type, or 0
    const char* oid;  // an OID structure type, or null
    Encoder encode;
};

uintptr_t Id(LPCSTR type) { return reinterpret_cast<uintptr_t>(type); }

// Decoders of the same types slot into decode.cpp's table; this one lists only encoders.
const EncoderEntry kEncoders[] = {
    {Id(X509_NAME), nullptr, EncodeName},
    {Id(X509_UNICODE_NAME), nullptr, EncodeUnicodeName},
    {Id(X509_NAME_VALUE), nullptr, EncodeNameValue},
    {Id(X509_UNICODE_NAME_VALUE), nullptr, EncodeUnicodeNameValue},
    {Id(X509_KEY_USAGE), szOID_KEY_USAGE, EncodeKeyUsage},
    {Id(X509_BITS), nullptr, EncodeBits},
    {Id(X509_ENHANCED_KEY_USAGE), szOID_ENHANCED_KEY_USAGE, EncodeEnhancedKeyUsage},
    {Id(X509_ALTERNATE_NAME), szOID_SUBJECT_ALT_NAME2, EncodeAltName},
    {0, szOID_SUBJECT_ALT_NAME, EncodeAltName},
    {0, szOID_ISSUER_ALT_NAME, EncodeAltName},
    {0, szOID_ISSUER_ALT_NAME2, EncodeAltName},
    {Id(X509_EXTENSIONS), szOID_CERT_EXTENSIONS, EncodeExtensions},
    {0, szOID_RSA_certExtensions, EncodeExtensions},
    {0, szOID_ENROLLMENT_CSP_PROVIDER, EncodeCspProvider},
    {Id(X509_CERT_REQUEST_TO_BE_SIGNED), nullptr, EncodeCertRequestInfo},
    {Id(X509_CERT_TO_BE_SIGNED), nullptr, EncodeCertInfo},
};

bool SmallType(LPCSTR type) { return (Id(type) >> 16) == 0; }

// Allocate / Free: the caller's allocator when CRYPT_ENCODE_PARA names one, else LocalAlloc.
template <typename Para>
void* Allocate(const Para* para, size_t size) {
    if (para != nullptr && para->cbSize >= offsetof(Para, pfnAlloc) + sizeof(para->pfnAlloc) &&
        para->pfnAlloc != nullptr)
        return para->pfnAlloc(size);
    return LocalAlloc(LMEM_FIXED, size);
}
template <typename Para>
void Free(const Para* para, void* p) {
    if (para != nullptr && para->cbSize >= offsetof(Para, pfnFree) + sizeof(para->pfnFree) &&
        para->pfnAlloc != nullptr && para->pfnFree != nullptr) {
        para->pfnFree(p);
        return;
    }
    LocalFree(p);
}

using platform::Fail;

}  // namespace

Encoder FindEncoder(LPCSTR type) {
    if (type == nullptr) return nullptr;
    bool small = SmallType(type);
    for (const EncoderEntry& e : kEncoders) {
        if (small ? e.id != 0 && e.id == Id(type)
                  : e.oid != nullptr && std::strcmp(e.oid, type) == 0)
            return e.encode;
    }
    return nullptr;
}

bool IsOneElement(der::Bytes bytes, const der::Tag* tag) {
    der::Reader in(bytes);
    der::Tag got;
    der::Reader contents;
    if (!in.ReadAnyElement(&got, &contents) || !in.empty()) return false;
    return tag == nullptr || got == *tag;
}

bool AddSetOf(der::Writer& out, der::Tag tag, std::vector<std::vector<uint8_t>> elements) {
    // X.690 11.6: ascending order of the encodings; a shorter one that is a prefix of a longer
    // one sorts first (the padding with zero octets makes them equal only when the rest is
    // zero, and then either order is the same encoding).
    std::stable_sort(elements.begin(), elements.end(),
                     [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
                         return std::lexicographical_compare(a.begin(), a.end(), b.begin(),
                                                             b.end());
                     });
    out.Begin(tag);
    for (const auto& e : elements) out.AddRaw(e);
    return out.End();
}

DWORD EncodeToVector(LPCSTR type, const void* info, DWORD flags, std::vector<uint8_t>* der,
                     DWORD* where) {
    *where = 0;
    Encoder encode = FindEncoder(type);
    if (encode == nullptr) return ERROR_FILE_NOT_FOUND;
    try {
        der::Writer w;
        if (DWORD err = encode(info, flags, w, where)) return err;
        // A writer error without an encoder error is a member the writer refused (an OID
        // that is not dotted text, a bad bit count).
        if (!w.Finish(der)) return static_cast<DWORD>(E_INVALIDARG);
        return 0;
    } catch (const std::bad_alloc&) {
        *where = 0;
        return static_cast<DWORD>(E_OUTOFMEMORY);
    }
}

}  // namespace platform::crypt32::encode

using namespace platform::crypt32::encode;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                const void* pvStructInfo, DWORD dwFlags,
                                                PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded,
                                                DWORD* pcbEncoded) {
    if (pcbEncoded == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    bool alloc = (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) != 0;
    if (alloc) {
        if (pvEncoded == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
        *static_cast<BYTE**>(pvEncoded) = nullptr;
    }
    if (lpszStructType == nullptr || pvStructInfo == nullptr ||
        (dwCertEncodingType & X509_ASN_ENCODING) == 0) {
        *pcbEncoded = 0;
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    }
    std::vector<uint8_t> der;
    DWORD where = 0;
    if (DWORD err = EncodeToVector(lpszStructType, pvStructInfo, dwFlags, &der, &where)) {
        *pcbEncoded = where;
        return Fail(err);
    }
    DWORD size = static_cast<DWORD>(der.size());
    if (alloc) {
        void* p = Allocate(pEncodePara, der.size());
        if (p == nullptr) {
            *pcbEncoded = 0;
            return Fail(static_cast<DWORD>(E_OUTOFMEMORY));
        }
        std::memcpy(p, der.data(), der.size());
        *static_cast<BYTE**>(pvEncoded) = static_cast<BYTE*>(p);
        *pcbEncoded = size;
        return TRUE;
    }
    return platform::CopyOut(der.data(), size, pvEncoded, pcbEncoded);
}

DECLSPEC_EXPORT BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                              const void* pvStructInfo, BYTE* pbEncoded,
                                              DWORD* pcbEncoded) {
    return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr,
                               pbEncoded, pcbEncoded);
}

DECLSPEC_EXPORT BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                const BYTE* pbEncoded, DWORD cbEncoded,
                                                DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                                                void* pvStructInfo, DWORD* pcbStructInfo) {
    if ((dwFlags & CRYPT_DECODE_ALLOC_FLAG) == 0)
        return CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags,
                                 pvStructInfo, pcbStructInfo);
    if (pvStructInfo == nullptr || pcbStructInfo == nullptr)
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    *static_cast<void**>(pvStructInfo) = nullptr;
    DWORD flags = dwFlags & ~static_cast<DWORD>(CRYPT_DECODE_ALLOC_FLAG);
    DWORD size = 0;
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, nullptr,
                           &size))
        return FALSE;
    void* p = Allocate(pDecodePara, size == 0 ? 1 : size);
    if (p == nullptr) return Fail(static_cast<DWORD>(E_OUTOFMEMORY));
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, p,
                           &size)) {
        DWORD err = GetLastError();
        Free(pDecodePara, p);
        return Fail(err);
    }
    *static_cast<void**>(pvStructInfo) = p;
    *pcbStructInfo = size;
    return TRUE;
}

}  // extern "C"
