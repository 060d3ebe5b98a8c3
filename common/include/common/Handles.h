// Handles.h — the platform handles the system and the command hold: each is released when its
// holder goes, on every way out of a step (exceptions included), in reverse order of
// declaration. Declare what a handle depends on first: the context before its keys.
//
// A holder is move-only. put() gives the out-parameter of a call that hands a handle over
// (whatever was held is released first); release() gives the handle up without freeing it.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <wincrypt.h>
#include <winreg.h>

#include <type_traits>

template <typename T, typename Free>
class Handle {
public:
    Handle() = default;
    explicit Handle(T h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    T get() const { return h_; }
    explicit operator bool() const { return h_ != T{}; }
    T operator->()
        const requires std::is_pointer_v<T> && std::is_class_v<std::remove_pointer_t<T>> {
        return h_;
    }

    T* put() {
        reset();
        return &h_;
    }
    T release() {
        T h = h_;
        h_ = T{};
        return h;
    }
    void reset(T h = T{}) {
        if (h_ != T{}) Free{}(h_);
        h_ = h;
    }

private:
    T h_{};
};

namespace handles_detail {
struct FreeCertContext {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
struct FreeCrlContext {
    void operator()(PCCRL_CONTEXT c) const { CertFreeCRLContext(c); }
};
struct CloseStore {
    void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
struct ReleaseProv {
    void operator()(HCRYPTPROV p) const { CryptReleaseContext(p, 0); }
};
struct DestroyKey {
    void operator()(HCRYPTKEY k) const { CryptDestroyKey(k); }
};
struct DestroyHash {
    void operator()(HCRYPTHASH h) const { CryptDestroyHash(h); }
};
struct CloseMsg {
    void operator()(HCRYPTMSG m) const { CryptMsgClose(m); }
};
struct CloseRegKey {
    void operator()(HKEY k) const { RegCloseKey(k); }
};
struct ReleaseInterface {
    void operator()(IUnknown* p) const { p->Release(); }
};
struct FreeBstr {
    void operator()(BSTR b) const { SysFreeString(b); }
};
}  // namespace handles_detail

using CertContext = Handle<PCCERT_CONTEXT, handles_detail::FreeCertContext>;
using CrlContext = Handle<PCCRL_CONTEXT, handles_detail::FreeCrlContext>;
using CertStore = Handle<HCERTSTORE, handles_detail::CloseStore>;  // closed without flags
using CryptProv = Handle<HCRYPTPROV, handles_detail::ReleaseProv>;
using CryptKey = Handle<HCRYPTKEY, handles_detail::DestroyKey>;
using CryptHash = Handle<HCRYPTHASH, handles_detail::DestroyHash>;
using CryptMsg = Handle<HCRYPTMSG, handles_detail::CloseMsg>;
using RegKey = Handle<HKEY, handles_detail::CloseRegKey>;
template <typename I>
using ComPtr = Handle<I*, handles_detail::ReleaseInterface>;

using Bstr = Handle<BSTR, handles_detail::FreeBstr>;

// CertPrivateKey: the key of a certificate as CryptAcquireCertificatePrivateKey gives it; the
// context is released only when the call said the caller owns it.
class CertPrivateKey {
public:
    CertPrivateKey() = default;
    ~CertPrivateKey() {
        if (prov_ && callerFrees_) CryptReleaseContext(prov_, 0);
    }
    CertPrivateKey(const CertPrivateKey&) = delete;
    CertPrivateKey& operator=(const CertPrivateKey&) = delete;

    // Acquire: FALSE with the platform's last error when the certificate has no usable key.
    bool Acquire(PCCERT_CONTEXT cert, DWORD flags = 0) {
        return CryptAcquireCertificatePrivateKey(cert, flags, nullptr, &prov_, &keySpec_,
                                                 &callerFrees_) != FALSE;
    }
    HCRYPTPROV prov() const { return prov_; }
    DWORD keySpec() const { return keySpec_; }

private:
    HCRYPTPROV prov_ = 0;
    DWORD keySpec_ = 0;
    BOOL callerFrees_ = FALSE;
};
