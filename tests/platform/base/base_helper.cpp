// The second process of the base platform's cross-process tests. Prints one result line;
// the "hold" commands keep what they took until their stdin is closed.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform_host.h"
#include "platform_resources.h"
#include "windows.h"

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_STRING_RESOURCE(7, u"from the program"),
    PLATFORM_RESOURCE_END,
};

namespace {

std::u16string W(const char* s) {
    return platform::WideFromUtf8(s, std::char_traits<char>::length(s));
}

void WaitForRelease() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

int Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    if (cmd == "reg-set" && argc == 5) {
        HKEY key;
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, W(argv[2]).c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) {
            std::u16string v = W(argv[4]);
            rc = RegSetValueExW(key, W(argv[3]).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>((v.size() + 1) * 2));
            RegCloseKey(key);
        }
        return Say("rc " + std::to_string(rc));
    }
    if (cmd == "reg-get" && argc == 4) {
        HKEY key;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, W(argv[2]).c_str(), 0, KEY_READ, &key);
        if (rc != ERROR_SUCCESS) return Say("rc " + std::to_string(rc));
        WCHAR buf[512] = {};
        DWORD size = sizeof buf - sizeof(WCHAR), type = 0;
        rc = RegQueryValueExW(key, W(argv[3]).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf),
                              &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return Say("rc " + std::to_string(rc));
        return Say("value " + platform::Utf8FromWide(buf, size / 2 ? size / 2 - 1 : 0));
    }
    if (cmd == "reg-delete" && argc == 3) {
        LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, W(argv[2]).c_str());
        return Say("rc " + std::to_string(rc));
    }
    if (cmd == "reg-many" && argc == 5) {
        // Many separate changes, each its own transaction, racing another writer.
        HKEY key;
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, W(argv[2]).c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
        const int count = std::atoi(argv[4]);
        for (int i = 0; rc == ERROR_SUCCESS && i < count; ++i) {
            DWORD v = static_cast<DWORD>(i);
            std::u16string name = W(argv[3]) + W(std::to_string(i).c_str());
            rc = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                sizeof v);
        }
        if (rc == ERROR_SUCCESS) RegCloseKey(key);
        return Say("rc " + std::to_string(rc));
    }
    if (cmd == "sqlite-hold" && argc == 3) {
        // Another program holding the write lock of a profile database.
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return Say("open failed");
        if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return Say("lock failed");
        Say("held");
        WaitForRelease();
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return 0;
    }
    if (cmd == "file-hold" && argc == 5) {
        HANDLE h =
            CreateFileW(W(argv[2]).c_str(), static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0)),
                        static_cast<DWORD>(std::strtoul(argv[4], nullptr, 0)), nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return Say("err " + std::to_string(GetLastError()));
        Say("ok");
        WaitForRelease();
        CloseHandle(h);
        return 0;
    }
    if (cmd == "file-delete" && argc == 3) {
        if (!DeleteFileW(W(argv[2]).c_str())) return Say("err " + std::to_string(GetLastError()));
        return Say("ok");
    }
    if (cmd == "program-string" && argc == 3) {
        WCHAR buf[1024];
        int n = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(std::atoi(argv[2])), buf,
                            1024);
        Say("string " + platform::Utf8FromWide(buf, static_cast<size_t>(n)));
        DWORD len = GetModuleFileNameW(nullptr, buf, 1024);
        return Say("name " + platform::Utf8FromWide(buf, len));
    }
    return 2;
}
