// Time: FILETIME (100 ns since 1601-01-01 UTC), SYSTEMTIME, the local zone from TZ.
#include <sys/utsname.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "winbase.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11644473600LL;
// The largest FILETIME the conversions accept (the platform refuses the sign bit).
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

uint64_t ToU64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromU64(uint64_t v) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

// Days since 1601-01-01 are <chrono>'s days since 1970 moved by this many.
constexpr int64_t kDays1601To1970 = 134774;

int DaysInMonth(int y, int m) {
    using namespace std::chrono;
    return static_cast<int>(static_cast<unsigned>(
        year_month_day_last{year{y}, month_day_last{month{static_cast<unsigned>(m)}}}.day()));
}

// Days since 1601-01-01 of a proleptic Gregorian date (years up to 30828, within <chrono>'s).
int64_t DaysFromCivil(int y, int m, int d) {
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)},
                             day{static_cast<unsigned>(d)}};
    return sys_days{ymd}.time_since_epoch().count() + kDays1601To1970;
}

void CivilFromDays(int64_t days, int64_t* y, int* m, int* d) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{std::chrono::days{days - kDays1601To1970}}};
    *y = static_cast<int>(ymd.year());
    *m = static_cast<int>(static_cast<unsigned>(ymd.month()));
    *d = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

// The local zone's offset from UTC now, in seconds east (TZ read afresh).
int64_t CurrentUtcOffset() {
    tzset();
    time_t now = ::time(nullptr);
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

uint64_t NowTicks() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec + kUnixEpochSeconds) * kTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec / 100);
}

BOOL Shift(const FILETIME* in, LPFILETIME out, int64_t seconds) {
    if (in == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t v = static_cast<int64_t>(ToU64(*in) & kMaxFileTime);
    if (ToU64(*in) > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t delta = seconds * kTicksPerSecond;
    if ((delta < 0 && v < -delta) ||
        (delta > 0 && v > static_cast<int64_t>(kMaxFileTime) - delta)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = FromU64(static_cast<uint64_t>(v + delta));
    return TRUE;
}

}  // namespace

extern "C" {

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (lpSystemTimeAsFileTime != nullptr) *lpSystemTimeAsFileTime = FromU64(NowTicks());
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    FILETIME ft = FromU64(NowTicks());
    FileTimeToSystemTime(&ft, lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    FILETIME utc = FromU64(NowTicks()), local;
    if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
    FileTimeToSystemTime(&local, lpSystemTime);
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    return Shift(lpFileTime, lpLocalFileTime, CurrentUtcOffset());
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
    return Shift(lpLocalFileTime, lpFileTime, -CurrentUtcOffset());
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr || ToU64(*lpFileTime) > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t v = ToU64(*lpFileTime);
    const int64_t days = static_cast<int64_t>(v / kTicksPerDay);
    uint64_t rest = v % kTicksPerDay;
    int64_t y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st.wHour = static_cast<WORD>(rest / (kTicksPerSecond * 3600));
    rest %= kTicksPerSecond * 3600;
    st.wMinute = static_cast<WORD>(rest / (kTicksPerSecond * 60));
    rest %= kTicksPerSecond * 60;
    st.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    st.wMilliseconds = static_cast<WORD>(rest / 10000);
    *lpSystemTime = st;
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (lpSystemTime == nullptr || lpFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& s = *lpSystemTime;
    // The day of the week is not checked, as on the home platform.
    if (s.wYear < 1601 || s.wYear > 30828 || s.wMonth < 1 || s.wMonth > 12 || s.wDay < 1 ||
        s.wDay > DaysInMonth(s.wYear, s.wMonth) || s.wHour > 23 || s.wMinute > 59 ||
        s.wSecond > 59 || s.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t days = DaysFromCivil(s.wYear, s.wMonth, s.wDay);
    const uint64_t v =
        static_cast<uint64_t>(days) * kTicksPerDay +
        (static_cast<uint64_t>(s.wHour) * 3600 + s.wMinute * 60 + s.wSecond) * kTicksPerSecond +
        static_cast<uint64_t>(s.wMilliseconds) * 10000;
    if (v > kMaxFileTime) {  // past 30828-09-14 02:48:05.477
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = FromU64(v);
    return TRUE;
}

LONG WINAPI CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    if (lpFileTime1 == nullptr || lpFileTime2 == nullptr) return 0;
    const uint64_t a = ToU64(*lpFileTime1), b = ToU64(*lpFileTime2);
    return a < b ? -1 : a > b ? 1 : 0;
}

DWORD WINAPI GetTickCount() {
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    struct utsname u {};
    if (uname(&u) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // "6.1.0-28-amd64": the leading numbers, missing ones 0.
    DWORD parts[3] = {0, 0, 0};
    const char* p = u.release;
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9') break;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            if (v < 0xFFFFFFFFu) v = v * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        parts[i] = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(v);
        if (*p != '.') break;
        ++p;
    }
    lpVersionInformation->dwMajorVersion = parts[0];
    lpVersionInformation->dwMinorVersion = parts[1];
    lpVersionInformation->dwBuildNumber = parts[2];
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    lpVersionInformation->szCSDVersion[0] = 0;
    return TRUE;
}

}  // extern "C"
