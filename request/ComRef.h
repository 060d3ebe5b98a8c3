// ComRef.h — holds one reference to a COM interface and releases it when it goes, on every
// way out of a step, exceptions included.
#pragma once

#include <objbase.h>

template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { Release(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    // operator&: the out-parameter of a call that hands over a reference.
    T** operator&() {
        Release();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void Release() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// BstrText: owns a BSTR out-parameter and gives its text (a null BSTR is "").
class BstrText {
public:
    BstrText() = default;
    ~BstrText() { SysFreeString(b_); }
    BstrText(const BstrText&) = delete;
    BstrText& operator=(const BstrText&) = delete;
    BSTR* operator&() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    BSTR get() const { return b_; }

private:
    BSTR b_ = nullptr;
};
