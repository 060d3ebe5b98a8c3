// MorvellResources.cpp — the resource table of Morvell.ocx.
//
// Binary resources are built at compile time by one writer that first counts, then fills:
//   Dialog 200 (RT_DIALOG): a DLGTEMPLATE — style, extended style, item count, x, y, cx, cy,
//     no menu, no class, empty title, with DS_SETFONT the point size and face — then each
//     item on a 4-byte boundary: style, extended style, x, y, cx, cy, id, class 0xFFFF 0x0082
//     (static), its text, no creation data.
//   Bitmap 1 (RT_BITMAP): a DIB without file header, 16 × 15, 4 bits per pixel, 16 colours.
//   Version 1 (RT_VERSION): the VS_VERSIONINFO blocks (wLength, wValueLength, wType, key,
//     padding, value, padding, children), VS_FIXEDFILEINFO 1.0.0.1, StringFileInfo "041904b0",
//     VarFileInfo\Translation (0x0419, 1200).
//   Manifest 2 (RT_MANIFEST): asInvoker without UI access.
#include <platform_resources.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "MorvellTypeLib.h"
#include "resource.h"

namespace {

constexpr auto kTypeLibImage = platform::typelib::BuildImage<morvell_typelib::kLibrary>();

template <size_t N>
struct Writer {
    std::array<uint8_t, N>* out = nullptr;
    size_t pos = 0;
    constexpr void Byte(uint8_t b) {
        if (out) (*out)[pos] = b;
        ++pos;
    }
    constexpr void Word(uint16_t w) { Byte(uint8_t(w)), Byte(uint8_t(w >> 8)); }
    constexpr void Dword(uint32_t d) { Word(uint16_t(d)), Word(uint16_t(d >> 16)); }
    constexpr void Text(std::u16string_view s) {
        for (char16_t c : s) Word(c);
        Word(0);
    }
    constexpr void Align() {
        while (pos % 4) Byte(0);
    }
    constexpr size_t Begin(std::u16string_view key, uint16_t valueLength, uint16_t type) {
        Align();
        size_t start = pos;
        Word(0), Word(valueLength), Word(type), Text(key), Align();
        return start;
    }
    constexpr void End(size_t start) {
        if (out) {
            (*out)[start] = uint8_t(pos - start);
            (*out)[start + 1] = uint8_t((pos - start) >> 8);
        }
    }
};

template <auto Write>
constexpr size_t Measure() {
    Writer<1> w;
    Write(w);
    return w.pos;
}
template <auto Write>
constexpr auto Build() {
    std::array<uint8_t, Measure<Write>()> bytes{};
    Writer<bytes.size()> w{&bytes};
    Write(w);
    return bytes;
}

constexpr uint32_t kWsChild = 0x40000000, kWsVisible = 0x10000000, kDsSetFont = 0x40, kSsLeft = 0x0;

constexpr auto WriteDialog = [](auto& w) {
    w.Dword(kWsChild | kDsSetFont);
    w.Dword(0);
    w.Word(1);                                      // one item
    w.Word(0), w.Word(0), w.Word(250), w.Word(62);  // x, y, cx, cy in dialog units
    w.Word(0), w.Word(0), w.Text(u"");              // no menu, no class, no title
    w.Word(8), w.Text(u"MS Shell Dlg");
    w.Align();
    w.Dword(kWsChild | kWsVisible | kSsLeft);
    w.Dword(0);
    w.Word(7), w.Word(25), w.Word(229), w.Word(16);
    w.Word(IDC_PPG_TEXT);
    w.Word(0xFFFF), w.Word(0x0082);
    w.Text(
        u"TODO: разместите в этом диалоговом окне элементы управления для задания свойств "
        u"Morvell Control.");
    w.Word(0);
};

// The toolbox image: a dark ellipse outline on light grey.
constexpr auto WriteBitmap = [](auto& w) {
    w.Dword(40), w.Dword(16), w.Dword(15), w.Word(1), w.Word(4), w.Dword(0);
    w.Dword(8 * 15), w.Dword(0), w.Dword(0), w.Dword(16), w.Dword(0);
    constexpr uint32_t kPalette[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                       0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                       0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    for (uint32_t c : kPalette) w.Dword(c);  // RGBQUAD: blue, green, red, 0
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 16; x += 2) {
            auto pixel = [&](int px) {
                int dx = 2 * px - 15, dy = 2 * y - 14;  // ellipse 16 × 15 around the centre
                int r = dx * dx * 225 + dy * dy * 256;
                return (r >= 150 * 225 && r <= 225 * 256) ? 0 : 7;
            };
            w.Byte(uint8_t(pixel(x) << 4 | pixel(x + 1)));
        }
};

struct VersionField {
    std::u16string_view name, value;
};
constexpr VersionField kVersionFields[] = {
    {u"CompanyName", u"Morvell"},
    {u"FileDescription", u"Morvell ActiveX Control Module"},
    {u"FileVersion", u"1, 0, 0, 1"},
    {u"InternalName", u"Morvell.ocx"},
    {u"LegalCopyright", u"Morvell"},
    {u"OriginalFilename", u"Morvell.ocx"},
    {u"ProductName", u"Morvell ActiveX Control Module"},
    {u"ProductVersion", u"1, 0, 0, 1"},
};

constexpr auto WriteVersion = [](auto& w) {
    size_t root = w.Begin(u"VS_VERSION_INFO", 52, 0);
    w.Dword(0xFEEF04BD), w.Dword(0x00010000);
    w.Dword(0x00010000), w.Dword(0x00000001);  // file version 1.0.0.1
    w.Dword(0x00010000), w.Dword(0x00000001);  // product version 1.0.0.1
    w.Dword(0x3F), w.Dword(0), w.Dword(0x4), w.Dword(2), w.Dword(0), w.Dword(0), w.Dword(0);
    size_t sfi = w.Begin(u"StringFileInfo", 0, 1);
    size_t table = w.Begin(u"041904b0", 0, 1);
    for (const VersionField& f : kVersionFields) {
        size_t s = w.Begin(f.name, uint16_t(f.value.size() + 1), 1);
        w.Text(f.value);
        w.End(s);
    }
    w.End(table);
    w.End(sfi);
    size_t vfi = w.Begin(u"VarFileInfo", 0, 1);
    size_t var = w.Begin(u"Translation", 4, 0);
    w.Word(0x0419), w.Word(1200);
    w.End(var);
    w.End(vfi);
    w.End(root);
};

constexpr auto kDialog = Build<WriteDialog>();
constexpr auto kBitmap = Build<WriteBitmap>();
constexpr auto kVersion = Build<WriteVersion>();

constexpr char kManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
    "    <security>\r\n"
    "      <requestedPrivileges>\r\n"
    "        <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\r\n"
    "      </requestedPrivileges>\r\n"
    "    </security>\r\n"
    "  </trustInfo>\r\n"
    "</assembly>\r\n";

}  // namespace

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_STRING_RESOURCE(IDS_MORVELL, u"Morvell Control"),
    PLATFORM_STRING_RESOURCE(IDS_MORVELL_PPG, u"Morvell Property Page"),
    PLATFORM_STRING_RESOURCE(IDS_MORVELL_PPG_CAPTION, u"Общие"),
    PLATFORM_DATA_RESOURCE(u"TYPELIB", 1, kTypeLibImage.data(), kTypeLibImage.size()),
    PLATFORM_DATA_RESOURCE(RT_DIALOG, IDD_PROPPAGE_MORVELL, kDialog.data(), kDialog.size()),
    PLATFORM_DATA_RESOURCE(RT_BITMAP, IDB_MORVELL, kBitmap.data(), kBitmap.size()),
    PLATFORM_DATA_RESOURCE(RT_VERSION, 1, kVersion.data(), kVersion.size()),
    PLATFORM_DATA_RESOURCE(RT_MANIFEST, 2, kManifest, sizeof(kManifest) - 1),
    PLATFORM_RESOURCE_END,
};
