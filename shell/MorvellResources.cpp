// MorvellResources.cpp — the resource table of Morvell.ocx.
#include <platform_resources.h>

#include "resource.h"

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_STRING_RESOURCE(IDS_MORVELL, u"Morvell Control"),
    PLATFORM_STRING_RESOURCE(IDS_MORVELL_PPG, u"Morvell Property Page"),
    PLATFORM_STRING_RESOURCE(IDS_MORVELL_PPG_CAPTION, u"Общие"),
    PLATFORM_RESOURCE_END,
};
