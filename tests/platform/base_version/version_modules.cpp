// Modules for the version tests: VERSION_BAD_ROOT builds one whose version resource claims more
// bytes than it has; otherwise the module has resources but no version resource.
#include "platform_resources.h"
#include "winbase.h"

namespace {
#ifdef VERSION_BAD_ROOT
// wLength 0x0100 over 8 bytes.
const BYTE kVersion[] = {0x00, 0x01, 0x34, 0x00, 0x00, 0x00, 0x56, 0x00};
#endif
const BYTE kData[] = {1, 2, 3};
}  // namespace

PLATFORM_RESOURCE_TABLE = {
#ifdef VERSION_BAD_ROOT
    PLATFORM_DATA_RESOURCE(RT_VERSION, 1, kVersion, sizeof kVersion),
#endif
    PLATFORM_DATA_RESOURCE(RT_RCDATA, 1, kData, sizeof kData),
    PLATFORM_RESOURCE_END,
};
