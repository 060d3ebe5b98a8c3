// Message boxes and the host's UI backend; the windows a host without windows has.
#include <cstdio>
#include <mutex>
#include <string>

#include "internal.h"
#include "platform_host.h"
#include "winbase.h"
#include "winuser.h"

namespace {

struct Backend {
    std::mutex lock;
    bool installed = false;
    PLATFORM_UI_BACKEND value{};
};

Backend& B() {
    static Backend* b = new Backend;
    return *b;
}

// The button a box without a user answers with: its first one.
int DefaultAnswer(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_YESNO:
            return IDYES;
        default:
            return IDOK;
    }
}

}  // namespace

extern "C" {

void PlatformSetUiBackend(const PLATFORM_UI_BACKEND* backend) {
    Backend& b = B();
    std::lock_guard<std::mutex> g(b.lock);
    if (backend == nullptr) {
        b.installed = false;
        b.value = PLATFORM_UI_BACKEND{};
    } else {
        b.installed = true;
        b.value = *backend;
    }
}

const PLATFORM_UI_BACKEND* PlatformGetUiBackend() {
    Backend& b = B();
    std::lock_guard<std::mutex> g(b.lock);
    return b.installed ? &b.value : nullptr;
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    static const WCHAR kEmpty[1] = {0};
    static const WCHAR kDefaultCaption[] = u"Error";
    LPCWSTR text = lpText != nullptr ? lpText : kEmpty;
    LPCWSTR caption = lpCaption != nullptr ? lpCaption : kDefaultCaption;
    PLATFORM_UI_BACKEND copy{};
    bool have = false;
    {
        Backend& b = B();
        std::lock_guard<std::mutex> g(b.lock);
        if (b.installed && b.value.ShowMessageBox != nullptr) {
            copy = b.value;
            have = true;
        }
    }
    // The backend runs without our lock: it may show another box or swap itself.
    if (have) return copy.ShowMessageBox(copy.context, caption, text, uType);
    const std::string c = platform::Utf8FromWide(caption, platform::internal::WideLength(caption));
    const std::string t = platform::Utf8FromWide(text, platform::internal::WideLength(text));
    std::fprintf(stderr, "%s: %s\n", c.c_str(), t.c_str());
    std::fflush(stderr);
    return DefaultAnswer(uType);
}

HWND WINAPI GetActiveWindow() { return nullptr; }

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    // No window exists, so none was disabled before.
    if (hWnd != nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    if (hWnd != nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

}  // extern "C"
