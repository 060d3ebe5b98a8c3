// decode.cpp — CryptDecodeObject: finds the decoder for a structure type and runs the two
// passes (measure, fill) under the size protocol.
#include <cstring>
#include <vector>

#include "decode.h"

namespace platform::crypt32 {
namespace {

struct DecoderEntry {
    LPCSTR type;
    Decoder decode;
};

std::vector<DecoderEntry>& Decoders() {
    static std::vector<DecoderEntry> table;
    return table;
}

bool SameType(LPCSTR a, LPCSTR b) {
    bool small_a = (reinterpret_cast<uintptr_t>(a) >> 16) == 0;
    bool small_b = (reinterpret_cast<uintptr_t>(b) >> 16) == 0;
    if (small_a || small_b) return a == b;
    return std::strcmp(a, b) == 0;
}

Decoder FindDecoder(LPCSTR type) {
    for (const DecoderEntry& e : Decoders())
        if (SameType(e.type, type)) return e.decode;
    return nullptr;
}

const bool kNameDecoders =
    RegisterDecoder(X509_NAME, DecodeName) && RegisterDecoder(X509_UNICODE_NAME, DecodeUnicodeName);

}  // namespace

bool RegisterDecoder(LPCSTR type, Decoder decode) {
    if (FindDecoder(type) == nullptr) Decoders().push_back(DecoderEntry{type, decode});
    return true;
}

}  // namespace platform::crypt32

using namespace platform::crypt32;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                              const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                              void* pvStructInfo, DWORD* pcbStructInfo) {
    if (pcbStructInfo == nullptr || lpszStructType == nullptr ||
        (pbEncoded == nullptr && cbEncoded != 0) || (dwCertEncodingType & X509_ASN_ENCODING) == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    Decoder decode = FindDecoder(lpszStructType);
    if (decode == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    platform::der::Bytes input(pbEncoded, cbEncoded);
    Arena measure(nullptr);
    if (DWORD err = decode(input, dwFlags, measure)) {
        SetLastError(err);
        return FALSE;
    }
    size_t size = measure.size();
    if (pvStructInfo == nullptr) {
        *pcbStructInfo = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*pcbStructInfo < size) {
        *pcbStructInfo = static_cast<DWORD>(size);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    Arena fill(static_cast<BYTE*>(pvStructInfo));
    (void)decode(input, dwFlags, fill);
    *pcbStructInfo = static_cast<DWORD>(size);
    return TRUE;
}

}  // extern "C"
