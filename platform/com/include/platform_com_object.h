// platform_com_object.h — reference counting and QueryInterface for the platform's own COM
// objects (the XML DOM, the categories manager, type information, test servers). Not part of
// the platform's API.
#pragma once

#include <atomic>
#include <type_traits>

#include "unknwn.h"

namespace platform::com {

// ComObject<I, Live>: an object behind interface I, created holding one reference (its
// creator's) and deleted by the last Release. With `Live` (a std::atomic<long>*), the object
// counts itself there while it exists, for the module's DllCanUnloadNow. The derived class
// writes QueryInterface with Query, or with Answer when what it answers depends on more than
// the IID.
template <class I, auto Live = nullptr>
class ComObject : public I {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    static constexpr bool kCounted = !std::is_null_pointer_v<decltype(Live)>;

    ComObject() {
        if constexpr (kCounted) ++*Live;
    }
    virtual ~ComObject() {
        if constexpr (kCounted) --*Live;
    }

    // Answer: the common tail of QueryInterface once the object knows what it answers as.
    HRESULT Answer(void* self, void** ppv) {
        *ppv = self;
        AddRef();
        return S_OK;
    }
    // Query: QueryInterface of an object that answers IUnknown and each of `Iids` as its I.
    template <const IID&... Iids>
    HRESULT Query(REFIID riid, void** ppv) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || ((riid == Iids) || ...))
            return Answer(static_cast<I*>(this), ppv);
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace platform::com
