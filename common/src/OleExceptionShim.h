// OleExceptionShim.h — the framework's COleException until platform/afx provides it.
// The failure travels in the same shape: a heap object carrying its SCODE, thrown by pointer.
#pragma once

#if __has_include(<afx.h>)
#include <afx.h>
#else
#include <winerror.h>
class COleException {
public:
    explicit COleException(HRESULT sc) : m_sc(sc) {}
    void Delete() { delete this; }
    HRESULT m_sc;
};
[[noreturn]] inline void AfxThrowOleException(HRESULT sc) { throw new COleException(sc); }
#endif
