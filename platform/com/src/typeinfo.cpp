// typeinfo.cpp — read-only type information and type libraries: made from a member table
// (CreateDispTypeInfo) or parsed from a module's "TYPELIB" image (platform_typelib.h), and
// the library's registration under HKCR\TypeLib and HKCR\Interface.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "objbase.h"
#include "oleauto.h"
#include "platform_com_object.h"
#include "platform_typelib.h"
#include "windows.h"

namespace {

struct ParamInfo {
    std::u16string name;
    VARTYPE vt = VT_EMPTY;
    WORD flags = PARAMFLAG_FIN;
};

struct FuncInfo {
    MEMBERID memid = 0;
    WORD invkind = INVOKE_FUNC;
    VARTYPE vtRet = VT_EMPTY;
    std::u16string name, doc;
    DWORD helpctx = 0;
    std::vector<ParamInfo> params;
};

struct TypeData {
    TYPEKIND kind = TKIND_DISPATCH;
    GUID guid = {};
    WORD flags = 0;
    std::u16string name, doc;
    DWORD helpctx = 0;
    std::vector<FuncInfo> funcs;
    std::vector<std::pair<WORD, WORD>> impls;  // type index, impl flags
};

struct LibData {
    GUID guid = {};
    WORD major = 0, minor = 0, flags = 0;
    LCID lcid = 0;
    std::u16string name, doc, helpfile;
    DWORD helpctx = 0;
    std::vector<TypeData> types;
};

OLECHAR Lower(OLECHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<OLECHAR>(c + 32) : c; }

bool SameNameNoCase(const std::u16string& a, LPCOLESTR b) {
    size_t i = 0;
    for (; i < a.size(); ++i)
        if (!b[i] || Lower(a[i]) != Lower(b[i])) return false;
    return b[i] == 0;
}

// SetBstr: *out = a new BSTR of `text` (out may be NULL). False when out of memory.
bool SetBstr(BSTR* out, const std::u16string& text) {
    if (!out) return true;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out != nullptr;
}

class TypeLib;

class TypeInfo final : public platform::com::ComObject<ITypeInfo> {
public:
    // `lib` may be null (type information made without a library); `data` must outlive this
    // object, which holds a reference on `lib` (or owns `own`).
    TypeInfo(TypeLib* lib, UINT index, const TypeData* data, std::unique_ptr<TypeData> own);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Query<IID_ITypeInfo>(riid, ppv);
    }

    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** pp) override {
        if (!pp) return E_INVALIDARG;
        auto* a = new (std::nothrow) TYPEATTR{};
        if (!a) return E_OUTOFMEMORY;
        a->guid = d_->guid;
        a->memidConstructor = MEMBERID_NIL;
        a->memidDestructor = MEMBERID_NIL;
        a->typekind = d_->kind;
        a->cFuncs = static_cast<WORD>(d_->funcs.size());
        a->cImplTypes = static_cast<WORD>(d_->impls.size());
        a->cbSizeVft = d_->kind == TKIND_DISPATCH ? 7 * sizeof(void*) : 0;
        a->cbAlignment = sizeof(void*);
        a->wTypeFlags = d_->flags;
        a->tdescAlias.vt = VT_EMPTY;
        *pp = a;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** pp) override {
        if (!pp) return E_INVALIDARG;
        *pp = nullptr;
        if (index >= d_->funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
        const FuncInfo& f = d_->funcs[index];
        // One block: the FUNCDESC followed by its parameters' ELEMDESCs.
        size_t n = f.params.size();
        void* block = ::operator new(sizeof(FUNCDESC) + n * sizeof(ELEMDESC), std::nothrow);
        if (!block) return E_OUTOFMEMORY;
        auto* fd = new (block) FUNCDESC{};
        auto* params = reinterpret_cast<ELEMDESC*>(static_cast<BYTE*>(block) + sizeof(FUNCDESC));
        for (size_t i = 0; i < n; ++i) {
            new (&params[i]) ELEMDESC{};
            params[i].tdesc.vt = f.params[i].vt;
            params[i].paramdesc.wParamFlags = f.params[i].flags;
        }
        fd->memid = f.memid;
        fd->lprgelemdescParam = n ? params : nullptr;
        fd->funckind = FUNC_DISPATCH;
        fd->invkind = static_cast<INVOKEKIND>(f.invkind);
        fd->callconv = CC_STDCALL;
        fd->cParams = static_cast<SHORT>(n);
        fd->elemdescFunc.tdesc.vt = f.vtRet;
        *pp = fd;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT cMax, UINT* pc) override {
        if (!names || !pc) return E_INVALIDARG;
        *pc = 0;
        const FuncInfo* f = Find(memid);
        if (!f) return TYPE_E_ELEMENTNOTFOUND;
        UINT count = 0;
        if (count < cMax) {
            if (!SetBstr(&names[count], f->name)) return E_OUTOFMEMORY;
            ++count;
        }
        for (const ParamInfo& p : f->params) {
            if (count >= cMax) break;
            if (!SetBstr(&names[count], p.name)) {
                for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
                return E_OUTOFMEMORY;
            }
            ++count;
        }
        *pc = count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* p) override {
        if (!p) return E_INVALIDARG;
        if (index >= d_->impls.size()) return TYPE_E_ELEMENTNOTFOUND;
        *p = d_->impls[index].first;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* p) override {
        if (!p) return E_INVALIDARG;
        if (index >= d_->impls.size()) return TYPE_E_ELEMENTNOTFOUND;
        *p = d_->impls[index].second;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgsz, UINT cNames, MEMBERID* ids) override {
        if ((!rgsz || !ids) && cNames) return E_INVALIDARG;
        if (cNames == 0) return S_OK;
        for (UINT i = 0; i < cNames; ++i) ids[i] = MEMBERID_NIL;
        if (!rgsz[0]) return DISP_E_UNKNOWNNAME;
        const FuncInfo* f = nullptr;
        for (const FuncInfo& x : d_->funcs)
            if (SameNameNoCase(x.name, rgsz[0])) {
                f = &x;
                break;
            }
        if (!f) return DISP_E_UNKNOWNNAME;
        ids[0] = f->memid;
        HRESULT hr = S_OK;
        // Further names are parameter names: their positions.
        for (UINT i = 1; i < cNames; ++i) {
            bool found = false;
            for (size_t k = 0; rgsz[i] && k < f->params.size(); ++k)
                if (!f->params[k].name.empty() && SameNameNoCase(f->params[k].name, rgsz[i])) {
                    ids[i] = static_cast<MEMBERID>(k);
                    found = true;
                    break;
                }
            if (!found) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* ctx,
                                               BSTR* file) override;
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE h, ITypeInfo** pp) override;
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** pp, UINT* pIndex) override;
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* p) override { delete p; }
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* p) override {
        if (p) ::operator delete(static_cast<void*>(p));
    }

private:
    const FuncInfo* Find(MEMBERID memid) const {
        for (const FuncInfo& f : d_->funcs)
            if (f.memid == memid) return &f;
        return nullptr;
    }
    ~TypeInfo() override;

    TypeLib* lib_;
    UINT index_;
    const TypeData* d_;
    std::unique_ptr<TypeData> own_;
};

class TypeLib final : public platform::com::ComObject<ITypeLib> {
public:
    explicit TypeLib(LibData data) : d_(std::move(data)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Query<IID_ITypeLib>(riid, ppv);
    }
    UINT STDMETHODCALLTYPE GetTypeInfoCount() override {
        return static_cast<UINT>(d_.types.size());
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** pp) override {
        if (!pp) return E_INVALIDARG;
        *pp = nullptr;
        if (index >= d_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pp = new (std::nothrow) TypeInfo(this, index, &d_.types[index], nullptr);
        return *pp ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* p) override {
        if (!p) return E_INVALIDARG;
        if (index >= d_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *p = d_.types[index].kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** pp) override {
        if (!pp) return E_INVALIDARG;
        *pp = nullptr;
        for (UINT i = 0; i < d_.types.size(); ++i)
            if (d_.types[i].guid == guid) return GetTypeInfo(i, pp);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** pp) override {
        if (!pp) return E_INVALIDARG;
        auto* a = new (std::nothrow) TLIBATTR{};
        if (!a) return E_OUTOFMEMORY;
        a->guid = d_.guid;
        a->lcid = d_.lcid;
        a->syskind = SYS_WIN32;
        a->wMajorVerNum = d_.major;
        a->wMinorVerNum = d_.minor;
        a->wLibFlags = d_.flags;
        *pp = a;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* ctx,
                                               BSTR* file) override {
        if (index < -1 || index >= static_cast<INT>(d_.types.size())) return TYPE_E_ELEMENTNOTFOUND;
        if (index >= 0) {
            ITypeInfo* ti = nullptr;
            HRESULT hr = GetTypeInfo(static_cast<UINT>(index), &ti);
            if (FAILED(hr)) return hr;
            hr = ti->GetDocumentation(MEMBERID_NIL, name, doc, ctx, file);
            ti->Release();
            return hr;
        }
        if (name) *name = nullptr;
        if (doc) *doc = nullptr;
        if (file) *file = nullptr;
        if (!SetBstr(name, d_.name) || !SetBstr(doc, d_.doc) || !SetBstr(file, d_.helpfile)) {
            if (name) SysFreeString(*name), *name = nullptr;
            if (doc) SysFreeString(*doc), *doc = nullptr;
            if (file) SysFreeString(*file), *file = nullptr;
            return E_OUTOFMEMORY;
        }
        if (ctx) *ctx = d_.helpctx;
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* p) override { delete p; }

    const LibData& data() const { return d_; }

private:
    ~TypeLib() override = default;
    LibData d_;
};

TypeInfo::TypeInfo(TypeLib* lib, UINT index, const TypeData* data, std::unique_ptr<TypeData> own)
    : lib_(lib), index_(index), d_(data), own_(std::move(own)) {
    if (lib_) lib_->AddRef();
}

TypeInfo::~TypeInfo() {
    if (lib_) lib_->Release();
}

HRESULT TypeInfo::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* ctx, BSTR* file) {
    const std::u16string* n = &d_->name;
    const std::u16string* text = &d_->doc;
    DWORD help = d_->helpctx;
    if (memid != MEMBERID_NIL) {
        const FuncInfo* f = Find(memid);
        if (!f) return TYPE_E_ELEMENTNOTFOUND;
        n = &f->name;
        text = &f->doc;
        help = f->helpctx;
    }
    static const std::u16string kNone;
    const std::u16string& helpfile = lib_ ? lib_->data().helpfile : kNone;
    if (name) *name = nullptr;
    if (doc) *doc = nullptr;
    if (file) *file = nullptr;
    if (!SetBstr(name, *n) || !SetBstr(doc, *text) || !SetBstr(file, helpfile)) {
        if (name) SysFreeString(*name), *name = nullptr;
        if (doc) SysFreeString(*doc), *doc = nullptr;
        if (file) SysFreeString(*file), *file = nullptr;
        return E_OUTOFMEMORY;
    }
    if (ctx) *ctx = help;
    return S_OK;
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE h, ITypeInfo** pp) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (!lib_) return TYPE_E_ELEMENTNOTFOUND;
    return lib_->GetTypeInfo(h, pp);
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** pp, UINT* pIndex) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (!lib_) return E_NOTIMPL;
    lib_->AddRef();
    *pp = lib_;
    if (pIndex) *pIndex = index_;
    return S_OK;
}

// ---- Image reader --------------------------------------------------------------------------

// Reader: every read checks what is left first and fails sticky; nothing reads past `end`.
struct Reader {
    const BYTE* p;
    size_t left;
    bool ok = true;

    bool Take(size_t n, const BYTE** out) {
        if (!ok || left < n) return ok = false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
    DWORD U(size_t n) {
        const BYTE* b;
        if (!Take(n, &b)) return 0;
        DWORD v = 0;
        for (size_t i = 0; i < n; ++i) v |= DWORD(b[i]) << (8 * i);
        return v;
    }
    GUID Guid() {
        GUID g{};
        g.Data1 = U(4);
        g.Data2 = static_cast<WORD>(U(2));
        g.Data3 = static_cast<WORD>(U(2));
        for (BYTE& b : g.Data4) b = static_cast<BYTE>(U(1));
        return g;
    }
    std::u16string Str() {
        size_t n = U(2);
        const BYTE* b;
        if (!Take(n * 2, &b)) return {};
        std::u16string s(n, u'\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
        return s;
    }
};

HRESULT ParseImage(const BYTE* data, size_t size, LibData* lib) {
    Reader r{data, size};
    const BYTE* magic;
    if (!r.Take(4, &magic) || std::memcmp(magic, platform::typelib::kMagic, 4) != 0)
        return TYPE_E_INVDATAREAD;
    if (r.U(2) != platform::typelib::kFormat) return TYPE_E_INVDATAREAD;
    lib->guid = r.Guid();
    lib->major = static_cast<WORD>(r.U(2));
    lib->minor = static_cast<WORD>(r.U(2));
    lib->lcid = r.U(4);
    lib->flags = static_cast<WORD>(r.U(2));
    lib->name = r.Str();
    lib->doc = r.Str();
    lib->helpfile = r.Str();
    lib->helpctx = r.U(4);
    size_t types = r.U(2);
    for (size_t t = 0; r.ok && t < types; ++t) {
        TypeData td;
        DWORD kind = r.U(1);
        if (kind >= TKIND_MAX) return TYPE_E_INVDATAREAD;
        td.kind = static_cast<TYPEKIND>(kind);
        td.guid = r.Guid();
        td.flags = static_cast<WORD>(r.U(2));
        td.name = r.Str();
        td.doc = r.Str();
        td.helpctx = r.U(4);
        size_t funcs = r.U(2);
        for (size_t f = 0; r.ok && f < funcs; ++f) {
            FuncInfo fi;
            fi.memid = static_cast<MEMBERID>(r.U(4));
            fi.invkind = static_cast<WORD>(r.U(2));
            fi.vtRet = static_cast<VARTYPE>(r.U(2));
            fi.name = r.Str();
            fi.doc = r.Str();
            fi.helpctx = r.U(4);
            size_t params = r.U(2);
            for (size_t k = 0; r.ok && k < params; ++k) {
                ParamInfo pi;
                pi.vt = static_cast<VARTYPE>(r.U(2));
                pi.flags = static_cast<WORD>(r.U(2));
                pi.name = r.Str();
                fi.params.push_back(std::move(pi));
            }
            if (r.ok && fi.name.empty()) return TYPE_E_INVDATAREAD;
            td.funcs.push_back(std::move(fi));
        }
        size_t impls = r.U(2);
        for (size_t i = 0; r.ok && i < impls; ++i) {
            WORD index = static_cast<WORD>(r.U(2));
            WORD flags = static_cast<WORD>(r.U(2));
            if (index >= types) return TYPE_E_INVDATAREAD;
            td.impls.emplace_back(index, flags);
        }
        lib->types.push_back(std::move(td));
    }
    if (!r.ok || r.left != 0) return TYPE_E_INVDATAREAD;
    return S_OK;
}

std::u16string GuidText(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

std::u16string Hex(unsigned v) {
    static const char16_t kHex[] = u"0123456789abcdef";
    std::u16string s;
    do {
        s.insert(s.begin(), kHex[v & 15]);
        v >>= 4;
    } while (v);
    return s;
}

std::u16string VersionKey(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }

// ParseVersion: "<hex major>.<hex minor>"; false otherwise.
bool ParseVersion(const std::u16string& s, unsigned* major, unsigned* minor) {
    size_t dot = s.find(u'.');
    if (dot == std::u16string::npos || dot == 0 || dot + 1 >= s.size()) return false;
    auto parse = [](std::u16string_view v, unsigned* out) {
        if (v.size() > 4) return false;
        unsigned x = 0;
        for (char16_t c : v) {
            int d = (c >= u'0' && c <= u'9')   ? c - u'0'
                    : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                    : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                               : -1;
            if (d < 0) return false;
            x = x * 16 + static_cast<unsigned>(d);
        }
        *out = x;
        return true;
    };
    std::u16string_view view(s);
    return parse(view.substr(0, dot), major) && parse(view.substr(dot + 1), minor);
}

LSTATUS SetText(HKEY key, LPCWSTR sub, LPCWSTR name, const std::u16string& value) {
    HKEY k = key;
    if (sub) {
        LSTATUS st = RegCreateKeyExW(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (st != ERROR_SUCCESS) return st;
    }
    LSTATUS st = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    if (sub) RegCloseKey(k);
    return st;
}

bool ReadText(HKEY root, const std::u16string& sub, LPCWSTR name, std::u16string* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::u16string v(size / 2 + 1, u'\0');
        DWORD cb = static_cast<DWORD>(v.size() * 2);
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &cb) ==
            ERROR_SUCCESS) {
            v.resize(cb / 2);
            while (!v.empty() && v.back() == 0) v.pop_back();
            *out = v;
            ok = true;
        }
    }
    RegCloseKey(key);
    return ok;
}

// RegisteredPath: the module path registered under the version key `vkey` ("…\\1.0\\"): for
// the locale asked for, its primary language, the neutral locale, else whichever locale the
// library was registered under.
bool RegisteredPath(const std::u16string& vkey, LCID lcid, std::u16string* path) {
    if (ReadText(HKEY_CLASSES_ROOT, vkey + Hex(lcid) + u"\\win32", nullptr, path) ||
        ReadText(HKEY_CLASSES_ROOT, vkey + Hex(lcid & 0x3ff) + u"\\win32", nullptr, path) ||
        ReadText(HKEY_CLASSES_ROOT, vkey + u"0\\win32", nullptr, path))
        return true;
    HKEY key = nullptr;
    std::u16string parent = vkey.substr(0, vkey.size() - 1);
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, parent.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    bool found = false;
    for (DWORD i = 0; !found; ++i) {
        WCHAR name[64];
        DWORD cch = 64;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::u16string sub(name, cch);
        bool hex = !sub.empty() && sub.size() <= 8;
        for (char16_t c : sub)
            hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                          (c >= u'A' && c <= u'F'));
        found = hex && ReadText(HKEY_CLASSES_ROOT, vkey + sub + u"\\win32", nullptr, path);
    }
    RegCloseKey(key);
    return found;
}

// LoadFromModule: the image of resource "TYPELIB" `id` in the module at `path`.
HRESULT LoadFromModule(const std::u16string& path, WORD id, LibData* lib) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    HRESULT hr = TYPE_E_CANTLOADLIBRARY;
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), u"TYPELIB");
    if (res) {
        HGLOBAL h = LoadResource(module, res);
        const void* bytes = h ? LockResource(h) : nullptr;
        DWORD size = SizeofResource(module, res);
        if (bytes) hr = ParseImage(static_cast<const BYTE*>(bytes), size, lib);
    }
    FreeLibrary(module);  // the library was copied out
    return hr;
}

// LoadFromFile: a file that holds a bare image.
HRESULT LoadFromFile(const std::u16string& path, LibData* lib) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return TYPE_E_CANTLOADLIBRARY;
    std::vector<BYTE> bytes;
    BYTE buf[4096];
    DWORD got = 0;
    const size_t kLimit = 16u << 20;  // a type library is small; refuse runaway files
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) {
        bytes.insert(bytes.end(), buf, buf + got);
        if (bytes.size() > kLimit) {
            CloseHandle(f);
            return TYPE_E_INVDATAREAD;
        }
    }
    CloseHandle(f);
    if (bytes.size() < 4 || std::memcmp(bytes.data(), platform::typelib::kMagic, 4) != 0)
        return TYPE_E_CANTLOADLIBRARY;
    return ParseImage(bytes.data(), bytes.size(), lib);
}

}  // namespace

extern "C" {

HRESULT WINAPI CreateDispTypeInfo(INTERFACEDATA* pidata, LCID lcid, ITypeInfo** pptinfo) {
    if (!pptinfo) return E_INVALIDARG;
    *pptinfo = nullptr;
    if (!pidata || (pidata->cMembers && !pidata->pmethdata)) return E_INVALIDARG;
    auto data = std::make_unique<TypeData>();
    data->kind = TKIND_DISPATCH;
    data->flags = TYPEFLAG_FDISPATCHABLE;
    for (UINT i = 0; i < pidata->cMembers; ++i) {
        const METHODDATA& m = pidata->pmethdata[i];
        if (!m.szName || (m.cArgs && !m.ppdata)) return E_INVALIDARG;
        FuncInfo f;
        f.memid = m.dispid;
        f.name = m.szName;
        f.vtRet = m.vtReturn;
        f.invkind = (m.wFlags & DISPATCH_PROPERTYGET) && !(m.wFlags & DISPATCH_METHOD)
                        ? INVOKE_PROPERTYGET
                    : (m.wFlags & DISPATCH_PROPERTYPUT) ? INVOKE_PROPERTYPUT
                                                        : INVOKE_FUNC;
        for (UINT k = 0; k < m.cArgs; ++k) {
            ParamInfo p;
            if (m.ppdata[k].szName) p.name = m.ppdata[k].szName;
            p.vt = m.ppdata[k].vt;
            f.params.push_back(std::move(p));
        }
        data->funcs.push_back(std::move(f));
    }
    const TypeData* raw = data.get();
    *pptinfo = new (std::nothrow) TypeInfo(nullptr, 0, raw, std::move(data));
    return *pptinfo ? S_OK : E_OUTOFMEMORY;
}

HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    if (!szFile || !szFile[0]) return E_INVALIDARG;
    std::u16string path = szFile;
    WORD id = 1;
    // "module\N": resource id N of the module.
    size_t sep = path.find_last_of(u"\\/");
    if (sep != std::u16string::npos && sep + 1 < path.size()) {
        bool digits = path.size() - sep - 1 <= 5;
        unsigned n = 0;
        for (size_t i = sep + 1; digits && i < path.size(); ++i) {
            if (path[i] < u'0' || path[i] > u'9')
                digits = false;
            else
                n = n * 10 + (path[i] - u'0');
        }
        if (digits && n > 0 && n <= 0xffff && sep > 0) {
            id = static_cast<WORD>(n);
            path.resize(sep);
        }
    }
    LibData lib;
    HRESULT hr = LoadFromModule(path, id, &lib);
    if (hr == TYPE_E_CANTLOADLIBRARY && id == 1) {
        LibData fromFile;
        HRESULT fileHr = LoadFromFile(path, &fromFile);
        if (fileHr != TYPE_E_CANTLOADLIBRARY) {
            hr = fileHr;
            lib = std::move(fromFile);
        }
    }
    if (FAILED(hr)) return hr;
    auto* tl = new (std::nothrow) TypeLib(std::move(lib));
    if (!tl) return E_OUTOFMEMORY;
    if (regkind == REGKIND_REGISTER) {
        WCHAR full[1024];
        DWORD n = GetFullPathNameW(path.c_str(), 1024, full, nullptr);
        hr = RegisterTypeLib(tl, (n > 0 && n < 1024) ? full : path.c_str(), nullptr);
        if (FAILED(hr)) {
            tl->Release();
            return hr;
        }
    }
    *pptlib = tl;
    return S_OK;
}

HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    return LoadTypeLibEx(szFile, REGKIND_NONE, pptlib);
}

HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath || !szFullPath[0]) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    TLIBATTR a = *attr;
    ptlib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    ptlib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    std::u16string title(doc && SysStringLen(doc) ? doc : (name ? name : u""));
    SysFreeString(name);
    SysFreeString(doc);

    std::u16string path = szFullPath;
    std::u16string helpdir;
    if (szHelpDir) {
        helpdir = szHelpDir;
    } else {
        size_t sep = path.find_last_of(u"\\/");
        helpdir = sep == std::u16string::npos ? u"" : path.substr(0, sep);
    }
    std::u16string libKey =
        u"TypeLib\\" + GuidText(a.guid) + u"\\" + VersionKey(a.wMajorVerNum, a.wMinorVerNum);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, libKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    std::u16string lcidKey = Hex(a.lcid) + u"\\win32";
    bool ok = SetText(key, nullptr, nullptr, title) == ERROR_SUCCESS &&
              SetText(key, lcidKey.c_str(), nullptr, path) == ERROR_SUCCESS &&
              SetText(key, u"FLAGS", nullptr, Hex(a.wLibFlags)) == ERROR_SUCCESS &&
              SetText(key, u"HELPDIR", nullptr, helpdir) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (!ok) return TYPE_E_REGISTRYACCESS;

    // Dispatch interfaces: marshalled by the automation marshaler, tied to this library.
    const std::u16string version = VersionKey(a.wMajorVerNum, a.wMinorVerNum);
    for (UINT i = 0; i < ptlib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        if (FAILED(ptlib->GetTypeInfoType(i, &kind)) || kind != TKIND_DISPATCH) continue;
        ITypeInfo* ti = nullptr;
        if (FAILED(ptlib->GetTypeInfo(i, &ti))) continue;
        TYPEATTR* ta = nullptr;
        BSTR tname = nullptr;
        if (SUCCEEDED(ti->GetTypeAttr(&ta))) {
            ti->GetDocumentation(MEMBERID_NIL, &tname, nullptr, nullptr, nullptr);
            std::u16string ikey = u"Interface\\" + GuidText(ta->guid);
            HKEY k = nullptr;
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, ikey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr) == ERROR_SUCCESS) {
                const std::u16string psDispatch = u"{00020420-0000-0000-C000-000000000046}";
                ok = SetText(k, nullptr, nullptr, tname ? tname : u"") == ERROR_SUCCESS &&
                     SetText(k, u"ProxyStubClsid", nullptr, psDispatch) == ERROR_SUCCESS &&
                     SetText(k, u"ProxyStubClsid32", nullptr, psDispatch) == ERROR_SUCCESS &&
                     SetText(k, u"TypeLib", nullptr, GuidText(a.guid)) == ERROR_SUCCESS &&
                     SetText(k, u"TypeLib", u"Version", version) == ERROR_SUCCESS;
                RegCloseKey(k);
            } else {
                ok = false;
            }
            ti->ReleaseTypeAttr(ta);
        }
        SysFreeString(tname);
        ti->Release();
        if (!ok) return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
}

HRESULT WINAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                              ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    std::u16string base = u"TypeLib\\" + GuidText(rguid);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    // The highest minor version of the requested major version.
    std::u16string best;
    unsigned bestMinor = 0;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        unsigned major, minor;
        std::u16string v(name, cch);
        if (ParseVersion(v, &major, &minor) && major == wVerMajor && minor >= wVerMinor &&
            (best.empty() || minor > bestMinor)) {
            best = v;
            bestMinor = minor;
        }
    }
    RegCloseKey(key);
    if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
    std::u16string path;
    std::u16string vkey = base + u"\\" + best + u"\\";
    if (!RegisteredPath(vkey, lcid, &path)) return TYPE_E_LIBNOTREGISTERED;
    ITypeLib* tl = nullptr;
    HRESULT hr = LoadTypeLib(path.c_str(), &tl);
    if (FAILED(hr)) return hr;
    TLIBATTR* a = nullptr;
    bool same = SUCCEEDED(tl->GetLibAttr(&a)) && a->guid == rguid;
    if (a) tl->ReleaseTLibAttr(a);
    if (!same) {
        tl->Release();
        return TYPE_E_LIBNOTREGISTERED;
    }
    *pptlib = tl;
    return S_OK;
}

HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                 SYSKIND syskind) {
    std::u16string base = u"TypeLib\\" + GuidText(libID);
    std::u16string vkey = base + u"\\" + VersionKey(wVerMajor, wVerMinor);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, vkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    RegCloseKey(key);
    const std::u16string libText = GuidText(libID);
    const std::u16string version = VersionKey(wVerMajor, wVerMinor);
    // The interfaces registered with this library version, found through the library itself.
    std::u16string path;
    if (RegisteredPath(vkey + u"\\", lcid, &path)) {
        ITypeLib* tl = nullptr;
        if (SUCCEEDED(LoadTypeLib(path.c_str(), &tl))) {
            for (UINT i = 0; i < tl->GetTypeInfoCount(); ++i) {
                ITypeInfo* ti = nullptr;
                if (FAILED(tl->GetTypeInfo(i, &ti))) continue;
                TYPEATTR* ta = nullptr;
                if (SUCCEEDED(ti->GetTypeAttr(&ta))) {
                    std::u16string ikey = u"Interface\\" + GuidText(ta->guid);
                    std::u16string owner, ownerVersion;
                    if (ta->typekind == TKIND_DISPATCH &&
                        ReadText(HKEY_CLASSES_ROOT, ikey + u"\\TypeLib", nullptr, &owner) &&
                        SameNameNoCase(owner, libText.c_str())) {
                        ReadText(HKEY_CLASSES_ROOT, ikey + u"\\TypeLib", u"Version", &ownerVersion);
                        if (ownerVersion.empty() || ownerVersion == version)
                            RegDeleteTreeW(HKEY_CLASSES_ROOT, ikey.c_str());
                    }
                    ti->ReleaseTypeAttr(ta);
                }
                ti->Release();
            }
            tl->Release();
        }
    }
    if (RegDeleteTreeW(HKEY_CLASSES_ROOT, vkey.c_str()) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    // The library's key goes when no version is left under it.
    DWORD subkeys = 0;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        LSTATUS st = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (st == ERROR_SUCCESS && subkeys == 0) RegDeleteKeyW(HKEY_CLASSES_ROOT, base.c_str());
    }
    return S_OK;
}

}  // extern "C"
