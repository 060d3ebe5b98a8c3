// MorvellResources.cpp — the resource table of Morvell.ocx.
#include <platform_resources.h>

#include "MorvellTypeLib.h"
#include "resource.h"

namespace {
constexpr auto kTypeLibImage = platform::typelib::BuildImage<morvell_typelib::kLibrary>();
}  // namespace

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_STRING_RESOURCE(IDS_MORVELL, u"Morvell Control"),
    PLATFORM_STRING_RESOURCE(IDS_MORVELL_PPG, u"Morvell Property Page"),
    PLATFORM_STRING_RESOURCE(IDS_MORVELL_PPG_CAPTION, u"Общие"),
    PLATFORM_DATA_RESOURCE(u"TYPELIB", 1, kTypeLibImage.data(), kTypeLibImage.size()),
    PLATFORM_RESOURCE_END,
};
