// bstr.cpp — length-prefixed strings: [u32 byte length][characters][u16 terminator].
#include <cstdlib>
#include <cstring>
#include <string>

#include "oleauto.h"

namespace {

// The largest byte length whose block (prefix, characters, terminator) still fits a size_t
// and whose length fits the 32-bit prefix.
constexpr UINT kMaxBytes = 0xFFFFFFFFu - sizeof(DWORD) - sizeof(OLECHAR) - 16;

DWORD* Prefix(BSTR b) { return reinterpret_cast<DWORD*>(b) - 1; }

// AllocBytes: a block for `bytes` bytes of characters; the characters are left unset, the
// terminator (two zero bytes, after an odd byte count too) is written.
BSTR AllocBytes(UINT bytes) {
    if (bytes > kMaxBytes) return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(DWORD) + bytes + sizeof(OLECHAR) + 1));
    if (!block) return nullptr;
    DWORD len = bytes;
    std::memcpy(block, &len, sizeof len);
    block[sizeof(DWORD) + bytes] = 0;
    block[sizeof(DWORD) + bytes + 1] = 0;
    block[sizeof(DWORD) + bytes + 2] = 0;
    return reinterpret_cast<BSTR>(block + sizeof(DWORD));
}

}  // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    size_t n = std::char_traits<OLECHAR>::length(psz);
    if (n > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(n));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    BSTR b = AllocBytes(ui * sizeof(OLECHAR));
    if (!b) return nullptr;
    if (strIn)
        std::memcpy(b, strIn, ui * sizeof(OLECHAR));
    else
        std::memset(b, 0, ui * sizeof(OLECHAR));
    return b;
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) {
    BSTR b = AllocBytes(len);
    if (!b) return nullptr;
    if (psz)
        std::memcpy(b, psz, len);
    else
        std::memset(b, 0, len);
    return b;
}

INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    // psz may point into the old string: copy before freeing it.
    BSTR fresh = SysAllocStringLen(psz, len);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void WINAPI SysFreeString(BSTR bstrString) {
    if (bstrString) std::free(Prefix(bstrString));
}

UINT WINAPI SysStringLen(BSTR pbstr) { return pbstr ? UINT(*Prefix(pbstr) / sizeof(OLECHAR)) : 0; }

UINT WINAPI SysStringByteLen(BSTR bstr) { return bstr ? *Prefix(bstr) : 0; }

}  // extern "C"
