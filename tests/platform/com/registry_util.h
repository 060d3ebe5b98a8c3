// registry_util.h — small registry reads and writes for the COM tests.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <string>

inline std::u16string GuidString(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

inline std::u16string Wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// SetDefault: HKCR\<path> with its default value.
inline bool SetDefault(const std::u16string& path, const std::u16string& value) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS st =
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(key);
    return st == ERROR_SUCCESS;
}

// ReadValue: HKCR\<path> value `name` (NULL: default) as text; false when absent.
inline bool ReadValue(const std::u16string& path, const char16_t* name, std::u16string* out) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    WCHAR buf[1024];
    DWORD cb = sizeof buf, type = 0;
    LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || type != REG_SZ) return false;
    out->assign(buf, cb / 2);
    while (!out->empty() && out->back() == 0) out->pop_back();
    return true;
}

inline bool KeyExists(const std::u16string& path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}
