// platform_typelib.h — the binary type-library image a module embeds as resource "TYPELIB" 1,
// and its compile-time builder. Not part of the platform's API.
//
// A module describes its library as constexpr tables and builds the image at compile time:
//
//   constexpr platform::typelib::Param kSignParams[] = {{u"message", VT_BSTR}};
//   constexpr platform::typelib::Func kFuncs[] = {
//       {.memid = 1, .name = u"Sign", .vtRet = VT_BSTR, .params = kSignParams, .doc = u"…"}};
//   constexpr platform::typelib::Type kTypes[] = {{.kind = TKIND_DISPATCH, .guid = IID_X,
//                                                  .name = u"_DX", .funcs = kFuncs}};
//   constexpr platform::typelib::Library kLib = {.guid = LIBID_X, .name = u"XLib",
//                                                .types = kTypes};
//   constexpr auto kImage = platform::typelib::BuildImage<kLib>();
//   … PLATFORM_DATA_RESOURCE(u"TYPELIB", 1, kImage.data(), kImage.size()) …
//
// Image layout, all integers little-endian; str = u16 count of UTF-16 units, then the units:
//   "MTLB" u16 format(1) GUID(u32 u16 u16 u8[8]) u16 major u16 minor u32 lcid u16 libflags
//   str name  str doc  str helpfile  u32 helpctx  u16 typeCount, then per type:
//     u8 typekind  GUID  u16 typeflags  str name  str doc  u32 helpctx
//     u16 funcCount, per func: i32 memid u16 invkind u16 vtRet str name str doc u32 helpctx
//                              u16 paramCount, per param: u16 vt u16 paramflags str name
//     u16 implCount, per impl: u16 typeIndex (into this library) u16 impltypeflags
// Nothing may follow the last type.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "oaidl.h"

namespace platform::typelib {

inline constexpr BYTE kMagic[4] = {'M', 'T', 'L', 'B'};
inline constexpr WORD kFormat = 1;

struct Param {
    const char16_t* name = nullptr;
    VARTYPE vt = VT_EMPTY;
    WORD flags = PARAMFLAG_FIN;
};

struct Func {
    MEMBERID memid = 0;
    const char16_t* name = nullptr;
    VARTYPE vtRet = VT_EMPTY;
    std::span<const Param> params = {};
    const char16_t* doc = nullptr;
    WORD invkind = INVOKE_FUNC;
    DWORD helpctx = 0;
};

struct Impl {
    WORD typeIndex = 0;
    WORD flags = 0;
};

struct Type {
    TYPEKIND kind = TKIND_DISPATCH;
    GUID guid = {};
    const char16_t* name = nullptr;
    const char16_t* doc = nullptr;
    WORD flags = 0;
    std::span<const Func> funcs = {};
    std::span<const Impl> impls = {};
    DWORD helpctx = 0;
};

struct Library {
    GUID guid = {};
    WORD major = 1;
    WORD minor = 0;
    LCID lcid = 0;
    WORD flags = 0;
    const char16_t* name = nullptr;
    const char16_t* doc = nullptr;
    const char16_t* helpfile = nullptr;
    DWORD helpctx = 0;
    std::span<const Type> types = {};
};

namespace detail {

constexpr size_t Length(const char16_t* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// Writer: counts when `out` is null, writes otherwise; one code path for size and image.
struct Writer {
    BYTE* out = nullptr;
    size_t pos = 0;
    constexpr void U8(unsigned v) {
        if (out) out[pos] = static_cast<BYTE>(v);
        ++pos;
    }
    constexpr void U16(unsigned v) {
        U8(v & 0xff);
        U8((v >> 8) & 0xff);
    }
    constexpr void U32(DWORD v) {
        U16(v & 0xffff);
        U16(v >> 16);
    }
    constexpr void Guid(const GUID& g) {
        U32(g.Data1);
        U16(g.Data2);
        U16(g.Data3);
        for (BYTE b : g.Data4) U8(b);
    }
    constexpr void Str(const char16_t* s) {
        size_t n = Length(s);
        U16(static_cast<unsigned>(n));
        for (size_t i = 0; i < n; ++i) U16(s[i]);
    }
};

constexpr void Write(Writer& w, const Library& lib) {
    for (BYTE b : kMagic) w.U8(b);
    w.U16(kFormat);
    w.Guid(lib.guid);
    w.U16(lib.major);
    w.U16(lib.minor);
    w.U32(lib.lcid);
    w.U16(lib.flags);
    w.Str(lib.name);
    w.Str(lib.doc);
    w.Str(lib.helpfile);
    w.U32(lib.helpctx);
    w.U16(static_cast<unsigned>(lib.types.size()));
    for (const Type& t : lib.types) {
        w.U8(static_cast<unsigned>(t.kind));
        w.Guid(t.guid);
        w.U16(t.flags);
        w.Str(t.name);
        w.Str(t.doc);
        w.U32(t.helpctx);
        w.U16(static_cast<unsigned>(t.funcs.size()));
        for (const Func& f : t.funcs) {
            w.U32(static_cast<DWORD>(f.memid));
            w.U16(f.invkind);
            w.U16(f.vtRet);
            w.Str(f.name);
            w.Str(f.doc);
            w.U32(f.helpctx);
            w.U16(static_cast<unsigned>(f.params.size()));
            for (const Param& p : f.params) {
                w.U16(p.vt);
                w.U16(p.flags);
                w.Str(p.name);
            }
        }
        w.U16(static_cast<unsigned>(t.impls.size()));
        for (const Impl& i : t.impls) {
            w.U16(i.typeIndex);
            w.U16(i.flags);
        }
    }
}

// Valid: counts fit their 16-bit fields and every implemented type index names a type.
constexpr bool Valid(const Library& lib) {
    if (lib.types.size() > 0xffff) return false;
    for (const Type& t : lib.types) {
        if (t.funcs.size() > 0xffff || t.impls.size() > 0xffff) return false;
        if (Length(t.name) > 0xffff || Length(t.doc) > 0xffff) return false;
        for (const Func& f : t.funcs) {
            if (f.params.size() > 0xffff || Length(f.name) > 0xffff || Length(f.doc) > 0xffff)
                return false;
            if (!f.name || !f.name[0]) return false;
        }
        for (const Impl& i : t.impls)
            if (i.typeIndex >= lib.types.size()) return false;
    }
    return true;
}

}  // namespace detail

// ImageSize: the size in bytes of the library's image.
constexpr size_t ImageSize(const Library& lib) {
    detail::Writer w;
    detail::Write(w, lib);
    return w.pos;
}

// BuildImage: the library's image, made by the compiler.
template <const Library& L>
constexpr std::array<BYTE, ImageSize(L)> BuildImage() {
    static_assert(detail::Valid(L), "type library table out of range");
    std::array<BYTE, ImageSize(L)> image{};
    detail::Writer w{image.data(), 0};
    detail::Write(w, L);
    return image;
}

}  // namespace platform::typelib
