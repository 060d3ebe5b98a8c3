// A module for the loader tests: a resource table and one export.
#include "platform_resources.h"
#include "winbase.h"

namespace {
const BYTE kBlob[] = {0x30, 0x03, 0x02, 0x01, 0x00, 0xFF};
const char16_t kCustomName[] = u"Signature";
const char16_t kCustomType[] = u"MORVELLDATA";
const char kCustomData[] = "custom";
}  // namespace

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_STRING_RESOURCE(1, u"Ключ не найден"),
    PLATFORM_STRING_RESOURCE(2, u"OK"),
    PLATFORM_DATA_RESOURCE(RT_RCDATA, 666, kBlob, sizeof kBlob),
    {kCustomType, kCustomName, 0, kCustomData, sizeof kCustomData - 1},
    PLATFORM_RESOURCE_END,
};

extern "C" DECLSPEC_EXPORT int BaseTestAnswer() { return 42; }
