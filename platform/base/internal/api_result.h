// api_result.h — how the platform's functions fail and hand variable-size output back.
#pragma once

#include <cstring>

#include "winbase.h"
#include "windef.h"
#include "winerror.h"

namespace platform {

// Fail: the failure value of R (FALSE, NULL, 0) with `error` as the last error. `error` is a
// Win32 code or an HRESULT (an NTE_ or CRYPT_E_ code), kept as its 32 bits.
template <class R = BOOL, class Code>
R Fail(Code error) {
    SetLastError(static_cast<DWORD>(error));
    return R{};
}

// CopyOut: the two-call size/fill protocol on `size` bytes. `out` NULL asks for the size
// (TRUE); a buffer smaller than `size` gives ERROR_MORE_DATA; otherwise the bytes are copied.
// *pcb is the size in every case.
inline BOOL CopyOut(const void* data, DWORD size, void* out, DWORD* pcb) {
    if (out == nullptr) {
        *pcb = size;
        return TRUE;
    }
    if (*pcb < size) {
        *pcb = size;
        return Fail(ERROR_MORE_DATA);
    }
    if (size) std::memcpy(out, data, size);
    *pcb = size;
    return TRUE;
}

}  // namespace platform
