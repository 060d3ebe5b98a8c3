// Time conversions and the system version.
#include <sys/utsname.h>
#include <time.h>

#include <string>

#include "base_test_util.h"

namespace {

FILETIME Ft(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
uint64_t V(const FILETIME& f) {
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

TEST(Time, FileTimeToSystemTimeOfKnownValues) {
    struct Case {
        uint64_t ft;
        SYSTEMTIME st;  // year, month, day of week, day, h, m, s, ms
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                              // a Monday
        {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},          // Thursday
        {125963012967890000ULL, {2000, 2, 2, 29, 12, 34, 56, 789}},    // a leap day, Tuesday
        {2650467743999990000ULL, {9999, 12, 5, 31, 23, 59, 59, 999}},  // Friday
        {0x7FFFFFFFFFFFFFFFULL, {30828, 9, 4, 14, 2, 48, 5, 477}},     // the largest accepted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ft);
        FILETIME ft = Ft(c.ft);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.st.wYear);
        EXPECT_EQ(st.wMonth, c.st.wMonth);
        EXPECT_EQ(st.wDay, c.st.wDay);
        EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(st.wHour, c.st.wHour);
        EXPECT_EQ(st.wMinute, c.st.wMinute);
        EXPECT_EQ(st.wSecond, c.st.wSecond);
        EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        EXPECT_EQ(V(back), c.ft - c.ft % 10000);  // to the millisecond
    }
    FILETIME neg = Ft(0x8000000000000000ULL);
    SYSTEMTIME st;
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&neg, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Time, CalendarRoundTripsEveryDayOfAFourHundredYearCycle) {
    // Walks day by day: each day's civil date is the day after the previous one.
    SYSTEMTIME prev{};
    for (uint64_t day = 146097 * 2; day < 146097 * 3; ++day) {
        FILETIME ft = Ft(day * 864000000000ULL), back;
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        ASSERT_EQ(V(back), V(ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        if (prev.wYear != 0) {
            ASSERT_EQ(st.wDayOfWeek, (prev.wDayOfWeek + 1) % 7);
        }
        prev = st;
    }
}

TEST(Time, SystemTimeIsValidated) {
    struct Case {
        SYSTEMTIME st;
        bool ok;
    } cases[] = {
        {{2000, 2, 0, 29, 0, 0, 0, 0}, true},
        {{2001, 2, 0, 29, 0, 0, 0, 0}, false},
        {{1900, 2, 0, 29, 0, 0, 0, 0}, false},
        {{2024, 13, 0, 1, 0, 0, 0, 0}, false},
        {{2024, 0, 0, 1, 0, 0, 0, 0}, false},
        {{2024, 4, 0, 31, 0, 0, 0, 0}, false},
        {{2024, 4, 0, 0, 0, 0, 0, 0}, false},
        {{2024, 1, 0, 1, 24, 0, 0, 0}, false},
        {{2024, 1, 0, 1, 0, 60, 0, 0}, false},
        {{2024, 1, 0, 1, 0, 0, 60, 0}, false},
        {{2024, 1, 0, 1, 0, 0, 0, 1000}, false},
        {{1600, 12, 0, 31, 0, 0, 0, 0}, false},
        {{30828, 9, 0, 14, 2, 48, 5, 477}, true},  // the last representable millisecond
        {{30828, 9, 0, 14, 2, 48, 5, 478}, false},
        {{2024, 1, 6, 1, 0, 0, 0, 0}, true},  // a wrong day of the week is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.st.wYear) + "-" + std::to_string(c.st.wMonth) + "-" +
                     std::to_string(c.st.wDay));
        FILETIME ft{};
        SetLastError(0);
        EXPECT_EQ(SystemTimeToFileTime(&c.st, &ft) != FALSE, c.ok);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        }
    }
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, nullptr));
}

TEST(Time, LocalFileTimeUsesTheCurrentOffset) {
    const uint64_t hour = 36000000000ULL;
    FILETIME winter = Ft(133480000000000000ULL),
             summer = Ft(133640000000000000ULL);  // 2023-12 and 2024-06
    {
        ScopedEnv tz("TZ", "MSK-3");
        FILETIME local, back;
        ASSERT_TRUE(FileTimeToLocalFileTime(&winter, &local));
        EXPECT_EQ(V(local), V(winter) + 3 * hour);
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(V(back), V(winter));

        SYSTEMTIME utc, loc;
        GetSystemTime(&utc);
        GetLocalTime(&loc);
        FILETIME fu, fl;
        ASSERT_TRUE(SystemTimeToFileTime(&utc, &fu));
        ASSERT_TRUE(SystemTimeToFileTime(&loc, &fl));
        const int64_t diff = static_cast<int64_t>(V(fl) - V(fu));
        EXPECT_NEAR(static_cast<double>(diff), 3.0 * hour, 60.0 * 10000000);
    }
    {
        ScopedEnv tz("TZ", "UTC");
        FILETIME local;
        ASSERT_TRUE(FileTimeToLocalFileTime(&summer, &local));
        EXPECT_EQ(V(local), V(summer));
    }
    {
        // A zone with summer time: both dates get today's offset, not their own.
        ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
        FILETIME lw, ls;
        ASSERT_TRUE(FileTimeToLocalFileTime(&winter, &lw));
        ASSERT_TRUE(FileTimeToLocalFileTime(&summer, &ls));
        EXPECT_EQ(V(winter) - V(lw), V(summer) - V(ls));
        const uint64_t shift = V(winter) - V(lw);
        EXPECT_TRUE(shift == 5 * hour || shift == 4 * hour) << shift;
    }
    // Out of range results fail instead of wrapping.
    ScopedEnv tz("TZ", "MSK-3");
    FILETIME zero = Ft(0), top = Ft(0x7FFFFFFFFFFFFFFFULL), out;
    EXPECT_FALSE(LocalFileTimeToFileTime(&zero, &out));
    EXPECT_FALSE(FileTimeToLocalFileTime(&top, &out));
    tzset();
}

TEST(Time, CompareFileTime) {
    FILETIME a = Ft(5), b = Ft(0x100000000ULL), c = Ft(5);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &c), 0);
}

TEST(Version, FromUname) {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExW(&v));
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    unsigned major = 0, minor = 0, build = 0;
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    EXPECT_EQ(v.dwMajorVersion, major);
    EXPECT_EQ(v.dwMinorVersion, minor);
    EXPECT_EQ(v.dwBuildNumber, build);
    EXPECT_EQ(v.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.szCSDVersion[0], 0);

    OSVERSIONINFOW small{};
    small.dwOSVersionInfoSize = sizeof small - 1;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&small));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(GetVersionExW(nullptr));
}

}  // namespace
