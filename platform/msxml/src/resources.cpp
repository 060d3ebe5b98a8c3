// resources.cpp — msxml4.dll's resource table: its version resource.
//
// The fields are kept in the table below; the resource itself is built from them at compile
// time in the VS_VERSIONINFO block layout (RT_VERSION, id 1):
//   block  = WORD wLength, WORD wValueLength, WORD wType (0 binary, 1 text), the key as
//            UTF-16 with terminator, padding to 4 bytes, the value, padding to 4 bytes, the
//            child blocks (each starting on a 4-byte boundary); wLength covers all but the
//            padding after the block's last byte.
//   root   "VS_VERSION_INFO", value VS_FIXEDFILEINFO (52 bytes), children
//          "StringFileInfo" → "040904b0" → one text block per field (wValueLength in
//          characters, terminator included), and "VarFileInfo" → "Translation" with one
//          (language 0x0409, code page 1200) entry.
#include <platform_resources.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace {

struct VersionField {
    std::u16string_view name;
    std::u16string_view value;
};

// The module's version fields; FileDescription is what the control's parser probe reads.
constexpr VersionField kMsxmlVersionFields[] = {
    {u"CompanyName", u"Morvell"},         {u"FileDescription", u"MSXML 4.0 SP3 Parser"},
    {u"FileVersion", u"4.30.2100.0"},     {u"InternalName", u"MSXML4.DLL"},
    {u"OriginalFilename", u"MSXML4.DLL"}, {u"ProductName", u"MSXML 4.0 SP3"},
    {u"ProductVersion", u"4.30.2100.0"},
};
constexpr uint16_t kVersionLanguage = 0x0409;
constexpr uint16_t kVersionCodePage = 1200;  // UTF-16
constexpr char16_t kStringTableKey[] = u"040904b0";
// 4.30.2100.0 as the fixed part's two 32-bit halves.
constexpr uint32_t kVersionMS = (4u << 16) | 30u;
constexpr uint32_t kVersionLS = (2100u << 16) | 0u;

// Writer: counts when `out` is null, so one pass measures and a second one fills.
template <size_t N>
struct Writer {
    std::array<uint8_t, N>* out = nullptr;
    size_t pos = 0;

    constexpr void Byte(uint8_t b) {
        if (out) (*out)[pos] = b;
        ++pos;
    }
    constexpr void Word(uint16_t w) {
        Byte(static_cast<uint8_t>(w));
        Byte(static_cast<uint8_t>(w >> 8));
    }
    constexpr void Dword(uint32_t d) {
        Word(static_cast<uint16_t>(d));
        Word(static_cast<uint16_t>(d >> 16));
    }
    constexpr void Text(std::u16string_view s) {
        for (char16_t c : s) Word(c);
        Word(0);
    }
    constexpr void Align() {
        while (pos % 4) Byte(0);
    }
    constexpr void PatchWord(size_t at, uint16_t w) {
        if (out) {
            (*out)[at] = static_cast<uint8_t>(w);
            (*out)[at + 1] = static_cast<uint8_t>(w >> 8);
        }
    }
    // Begin: a block header with its key; returns where its length goes.
    constexpr size_t Begin(std::u16string_view key, uint16_t valueLength, uint16_t type) {
        Align();
        size_t start = pos;
        Word(0);
        Word(valueLength);
        Word(type);
        Text(key);
        Align();
        return start;
    }
    constexpr void End(size_t start) { PatchWord(start, static_cast<uint16_t>(pos - start)); }
};

template <size_t N>
constexpr size_t WriteVersionInfo(Writer<N>& w) {
    size_t root = w.Begin(u"VS_VERSION_INFO", 52, 0);
    w.Dword(0xFEEF04BD);  // signature
    w.Dword(0x00010000);  // structure version
    w.Dword(kVersionMS);  // file version
    w.Dword(kVersionLS);
    w.Dword(kVersionMS);  // product version
    w.Dword(kVersionLS);
    w.Dword(0x3F);     // flags mask
    w.Dword(0);        // flags
    w.Dword(0x40004);  // VOS_NT_WINDOWS32
    w.Dword(2);        // VFT_DLL
    w.Dword(0);        // subtype
    w.Dword(0);        // date
    w.Dword(0);

    size_t sfi = w.Begin(u"StringFileInfo", 0, 1);
    size_t table = w.Begin(kStringTableKey, 0, 1);
    for (const VersionField& f : kMsxmlVersionFields) {
        size_t s = w.Begin(f.name, static_cast<uint16_t>(f.value.size() + 1), 1);
        w.Text(f.value);
        w.End(s);
    }
    w.End(table);
    w.End(sfi);

    size_t vfi = w.Begin(u"VarFileInfo", 0, 1);
    size_t var = w.Begin(u"Translation", 4, 0);
    w.Word(kVersionLanguage);
    w.Word(kVersionCodePage);
    w.End(var);
    w.End(vfi);
    w.End(root);
    return w.pos;
}

constexpr size_t VersionInfoSize() {
    Writer<1> counter;
    return WriteVersionInfo(counter);
}

constexpr std::array<uint8_t, VersionInfoSize()> BuildVersionInfo() {
    std::array<uint8_t, VersionInfoSize()> bytes{};
    Writer<VersionInfoSize()> w{&bytes};
    WriteVersionInfo(w);
    return bytes;
}

constexpr auto kVersionInfo = BuildVersionInfo();

}  // namespace

PLATFORM_RESOURCE_TABLE = {
    {RT_VERSION, MAKEINTRESOURCEW(1), 0, kVersionInfo.data(),
     static_cast<DWORD>(kVersionInfo.size())},
    PLATFORM_RESOURCE_END,
};
