// platform_resources.h — the resource table a module embeds, read by FindResourceW,
// LoadStringW and the version functions.
//
// A module exports one table under the C name PlatformResourceTable, ended by an entry whose
// type is NULL. String resources (RT_STRING) are stored one per id, as UTF-16 without
// terminator; `size` is in bytes.
#pragma once

#include "windef.h"
#include "winbase.h"

struct PLATFORM_RESOURCE {
    LPCWSTR type;   // MAKEINTRESOURCEW id or a string
    LPCWSTR name;   // MAKEINTRESOURCEW id or a string
    WORD language;  // 0 for neutral
    const void* data;
    DWORD size;
};

#define PLATFORM_RESOURCE_TABLE_SYMBOL "PlatformResourceTable"
#define PLATFORM_RESOURCE_TABLE \
    extern "C" DECLSPEC_EXPORT const PLATFORM_RESOURCE PlatformResourceTable[]
#define PLATFORM_STRING_RESOURCE(id, text) \
    { RT_STRING, MAKEINTRESOURCEW(id), 0, text, (DWORD)(sizeof(text) - sizeof(char16_t)) }
#define PLATFORM_DATA_RESOURCE(type, id, data, size) \
    { type, MAKEINTRESOURCEW(id), 0, data, (DWORD)(size) }
#define PLATFORM_RESOURCE_END \
    { nullptr, nullptr, 0, nullptr, 0 }
