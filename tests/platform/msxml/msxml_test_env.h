// msxml_test_env.h — the profile, the module and small COM helpers shared by the msxml tests.
#pragma once

#include <windows.h>

#include <msxml2.h>

#include <string>

namespace msxml_test {

// The throw-away profile (mkdtemp, MORVELL_HOME) the whole test program runs in; msxml4.dll is
// registered there by DllRegisterServer before the first test.
const std::string& ProfileDir();
// The module as LoadLibraryW loaded it (kept loaded for the program's life).
HMODULE Module();

// Entry: one of the module's exported functions, as type F (NULL when missing).
template <class F>
F Entry(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(Module(), name)));
}

// ComPtr: owns one reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    T** put() {
        Reset();
        return &p_;
    }
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Bstr: owns one BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view s) : b_(SysAllocStringLen(s.data(), (UINT)s.size())) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }
    BSTR* put() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    std::u16string str() const { return b_ ? std::u16string(b_, SysStringLen(b_)) : u""; }

private:
    BSTR b_ = nullptr;
};

// NewDocument: a DOMDocument40 through DllGetClassObject of the loaded module.
ComPtr<IXMLDOMDocument> NewDocument();

// Load: put_async(false) and loadXML, as the control does; returns loadXML's result.
HRESULT Load(IXMLDOMDocument* doc, std::u16string_view text, VARIANT_BOOL* ok = nullptr);

// ErrorCode: get_parseError + get_errorCode.
LONG ErrorCode(IXMLDOMDocument* doc);

// Name / Text / Xml of a node; Child: child `i` of a node's childNodes.
std::u16string Name(IXMLDOMNode* n);
std::u16string Text(IXMLDOMNode* n);
std::u16string Xml(IXMLDOMNode* n);
LONG ChildCount(IXMLDOMNode* n);
ComPtr<IXMLDOMNode> Child(IXMLDOMNode* n, LONG i);

// Printable: UTF-8 for messages.
std::string Printable(std::u16string_view s);

}  // namespace msxml_test
