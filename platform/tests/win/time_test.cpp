/*
 * Checks the time conversions of the win layer. FILETIME counts 100-ns ticks since 1601-01-01 UTC,
 * SYSTEMTIME splits a time into fields, and DOS date and time pack fields into two WORDs. The
 * tests cover fixed instants with known ticks, a sweep compared with gmtime_r, invalid fields that
 * must be refused, and local-time shifts under TZ values set by ZoneScope. They also cover live
 * clocks and DOS fields read from a zip written by python3. Outputs are prefilled with 0xCC to
 * show that a refused call did not write them. The last error is preset to kSentinel to show that
 * successful calls leave it alone.
 */
#include <win/error.h>
#include <win/time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "jxtest.h"

using namespace win;

namespace {

constexpr DWORD kSentinel = 0xdeadbeef;

// Splits a 64-bit tick count into the low and high DWORDs, which ticks joins back.
FILETIME ft_of(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
uint64_t ticks(const FILETIME& ft) { return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }

// Fields come in calendar order, with day of week last and defaulting to 0 for inputs where it is
// ignored.
SYSTEMTIME st_of(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms, WORD dow = 0) {
  SYSTEMTIME st;
  st.wYear = y, st.wMonth = mo, st.wDayOfWeek = dow, st.wDay = d;
  st.wHour = h, st.wMinute = mi, st.wSecond = s, st.wMilliseconds = ms;
  return st;
}

// The comparison is bytewise, so day of week and milliseconds must match too.
bool same(const SYSTEMTIME& a, const SYSTEMTIME& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string show(const SYSTEMTIME& s) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u (dow %u) %02u:%02u:%02u.%03u", s.wYear, s.wMonth, s.wDay, s.wDayOfWeek,
           s.wHour, s.wMinute, s.wSecond, s.wMilliseconds);
  return buf;
}

// Sets TZ for the rest of this test process and restores it at the end of the scope.
class ZoneScope {
 public:
  // Remembers whether TZ was set and to what. tzset makes the C library reread TZ after each
  // change.
  explicit ZoneScope(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    // Restores the old value, or removes TZ if there was none.
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Time, KnownInstants) {
  // Each instant is converted both ways: ticks to fields with the right day of week, and fields
  // back to the same ticks. The two 1900 rows lie 10000 ticks (1 ms) apart, so February 28
  // 23:59:59.999 runs straight into March 1 with no February 29.
  struct Row {
    const char* label;
    uint64_t ticks;
    SYSTEMTIME st;
  } rows[] = {
      {"1601 epoch", 0, st_of(1601, 1, 1, 0, 0, 0, 0, 1)},
      {"1970 epoch", 116444736000000000ULL, st_of(1970, 1, 1, 0, 0, 0, 0, 4)},
      {"32-bit time_t end", 137919572480000000ULL, st_of(2038, 1, 19, 3, 14, 8, 0, 2)},
      {"leap day 2000", 125963012967890000ULL, st_of(2000, 2, 29, 12, 34, 56, 789, 2)},
      {"1900 is no leap year", 94405823999990000ULL, st_of(1900, 2, 28, 23, 59, 59, 999, 3)},
      {"1900-03-01", 94405824000000000ULL, st_of(1900, 3, 1, 0, 0, 0, 0, 4)},
      {"leap day 2024", 133536879310000000ULL, st_of(2024, 2, 29, 13, 45, 31, 0, 4)},
      {"32-bit unsigned time_t end", 159394408960000000ULL, st_of(2106, 2, 7, 6, 28, 16, 0, 0)},
      {"9999", 2650467743999990000ULL, st_of(9999, 12, 31, 23, 59, 59, 999, 5)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    FILETIME ft = ft_of(r.ticks);
    SYSTEMTIME st;
    // The fill shows any field the conversion fails to set.
    memset(&st, 0xCC, sizeof st);
    SetLastError(kSentinel);
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_TRUE(same(st, r.st)) << show(st) << " != " << show(r.st);
    FILETIME back{0xCCCCCCCC, 0xCCCCCCCC};
    SYSTEMTIME in = r.st;
    in.wDayOfWeek = 6;  // ignored on input
    ASSERT_TRUE(SystemTimeToFileTime(&in, &back));
    EXPECT_EQ(ticks(back), r.ticks);
    // Both conversions succeeded without touching the last error.
    EXPECT_EQ(GetLastError(), kSentinel);
  }
  // Sub-millisecond ticks are dropped by SYSTEMTIME.
  FILETIME ft = ft_of(116444736000000000ULL + 9999);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  // 9999 ticks is 0.9999 ms, which truncates to 0 ms.
  EXPECT_EQ(st.wMilliseconds, 0);
  // The largest FILETIME Windows converts.
  ft = ft_of(0x7FFFFFFFFFFFFFFFULL);
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_TRUE(same(st, st_of(30828, 9, 14, 2, 48, 5, 477, 4))) << show(st);
}

TEST(Time, AgreesWithTheCLibrary) {
  // Every 97 days and some odd seconds from 1902 to 2300.
  for (int64_t unix_time = -2145916800LL; unix_time < 10413792000LL; unix_time += 97 * 86400 + 3601) {
    SCOPED_TRACE(unix_time);
    time_t t = static_cast<time_t>(unix_time);
    struct tm tm {};
    ASSERT_TRUE(gmtime_r(&t, &tm));
    timespec ts{t, 0};
    // The reference is the C library's broken-down UTC fields for the same second.
    FILETIME ft = detail::unix_time_to_file_time(ts);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    // struct tm counts years from 1900 and months from 0, hence the adjustments.
    EXPECT_EQ(st.wYear, tm.tm_year + 1900);
    EXPECT_EQ(st.wMonth, tm.tm_mon + 1);
    EXPECT_EQ(st.wDay, tm.tm_mday);
    EXPECT_EQ(st.wDayOfWeek, tm.tm_wday);
    EXPECT_EQ(st.wHour, tm.tm_hour);
    EXPECT_EQ(st.wMinute, tm.tm_min);
    EXPECT_EQ(st.wSecond, tm.tm_sec);
  }
}

TEST(Time, InvalidFields) {
  struct Row {
    const char* label;
    // Each row breaks one field rule. The year rows fall before 1601 and in 30828.
    SYSTEMTIME st;
  } rows[] = {
      {"month 0", st_of(2020, 0, 1, 0, 0, 0, 0)},
      {"month 13", st_of(2020, 13, 1, 0, 0, 0, 0)},
      {"day 0", st_of(2020, 1, 0, 0, 0, 0, 0)},
      {"April 31", st_of(2020, 4, 31, 0, 0, 0, 0)},
      {"February 29 1900", st_of(1900, 2, 29, 0, 0, 0, 0)},
      {"February 29 2100", st_of(2100, 2, 29, 0, 0, 0, 0)},
      {"February 30 2000", st_of(2000, 2, 30, 0, 0, 0, 0)},
      {"hour 24", st_of(2020, 1, 1, 24, 0, 0, 0)},
      {"minute 60", st_of(2020, 1, 1, 0, 60, 0, 0)},
      {"second 60", st_of(2020, 1, 1, 0, 0, 60, 0)},
      {"ms 1000", st_of(2020, 1, 1, 0, 0, 0, 1000)},
      {"year 1600", st_of(1600, 12, 31, 23, 59, 59, 999)},
      {"year 30828", st_of(30828, 1, 1, 0, 0, 0, 0)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    FILETIME ft{0xCCCCCCCC, 0xCCCCCCCC};
    SetLastError(kSentinel);
    EXPECT_FALSE(SystemTimeToFileTime(&r.st, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A refused conversion leaves the output untouched.
    EXPECT_EQ(ticks(ft), 0xCCCCCCCCCCCCCCCCULL);
  }
  // February 29 of a leap year and the last valid moment are fine.
  SYSTEMTIME ok = st_of(2000, 2, 29, 23, 59, 59, 999);
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&ok, &ft));
  ok = st_of(30827, 12, 31, 23, 59, 59, 999);
  // 30827 is the last year accepted here, even though FileTimeToSystemTime converts ticks that
  // fall in 30828.
  EXPECT_TRUE(SystemTimeToFileTime(&ok, &ft));

  FILETIME high = ft_of(0x8000000000000000ULL);
  SYSTEMTIME st;
  memset(&st, 0xCC, sizeof st);
  SetLastError(kSentinel);
  // Ticks with the top bit set are refused, and the output keeps its fill.
  EXPECT_FALSE(FileTimeToSystemTime(&high, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(st.wYear, 0xCCCC);
  SetLastError(kSentinel);
  // A null input is refused the same way.
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Time, LocalTimeInUtc) {
  ZoneScope zone("UTC");
  FILETIME utc = ft_of(133536879310000000ULL), local, back;
  SetLastError(kSentinel);
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(ticks(local), ticks(utc));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(ticks(back), ticks(utc));
  EXPECT_EQ(GetLastError(), kSentinel);
}

TEST(Time, LocalTimeInAFixedZone) {
  ZoneScope zone("XST-5:30");  // always UTC+5:30
  // 5 h 30 min is 19800 s, or 198000000000 ticks.
  constexpr uint64_t kOffset = (5 * 3600 + 30 * 60) * 10000000ULL;
  FILETIME utc = ft_of(125963012967890000ULL), local, back;
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(ticks(local), ticks(utc) + kOffset);
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(ticks(back), ticks(utc));
  // Before 1601 after the shift: refused.
  FILETIME early = ft_of(1000), out{0xCCCCCCCC, 0xCCCCCCCC};
  SetLastError(kSentinel);
  // 1000 ticks minus the offset would fall before tick 0, so the call fails and writes nothing.
  EXPECT_FALSE(LocalFileTimeToFileTime(&early, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ticks(out), 0xCCCCCCCCCCCCCCCCULL);
}

TEST(Time, LocalTimeUsesTheCurrentOffset) {
  // Berlin's rules written out, so no time-zone database is needed.
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // This is the offset in force now, in ticks: 3600 s gives 36000000000 and 7200 s gives
  // 72000000000.
  const uint64_t offset = static_cast<uint64_t>(tm.tm_gmtoff) * 10000000ULL;
  ASSERT_TRUE(tm.tm_gmtoff == 3600 || tm.tm_gmtoff == 7200);
  // A winter and a summer instant shift alike: Windows applies the bias in force now.
  for (uint64_t t : {133480000000000000ULL /* January 2024 */, 133650000000000000ULL /* July 2024 */}) {
    SCOPED_TRACE(t);
    FILETIME utc = ft_of(t), local;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(ticks(local), t + offset);
  }
  // The local clock reads the same as the shifted system clock (allowing a tick between the calls).
  SYSTEMTIME lt, st;
  FILETIME lft, sft;
  // Retried up to five times. The difference is unsigned, so a local reading even slightly behind
  // the shifted system reading wraps to a huge value and counts as a miss.
  for (int attempt = 0; attempt < 5; ++attempt) {
    GetSystemTime(&st);
    GetLocalTime(&lt);
    ASSERT_TRUE(SystemTimeToFileTime(&st, &sft));
    ASSERT_TRUE(SystemTimeToFileTime(&lt, &lft));
    if (ticks(lft) - ticks(sft) - offset < 10000000ULL) break;
  }
  EXPECT_LT(ticks(lft) - ticks(sft) - offset, 10000000ULL);
}

TEST(Time, ClockReadings) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // Converted back to Unix seconds, the reading must be within 2 s of time().
  timespec ts = detail::file_time_to_unix_time(ft);
  EXPECT_LE(std::llabs(static_cast<long long>(ts.tv_sec - time(nullptr))), 2);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
  EXPECT_LT(st.wMilliseconds, 1000);

  LARGE_INTEGER freq, a, b;
  SetLastError(kSentinel);
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  // 10000000 counts per second is one count per 100 ns, so the 20 ms sleep must advance the
  // counter by at least 200000.
  EXPECT_EQ(freq.QuadPart, 10000000);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart - a.QuadPart, 200000);
  EXPECT_EQ(GetLastError(), kSentinel);
  // A null output fails with ERROR_NOACCESS.
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
}

TEST(Time, TickCountsFollowUptime) {
  double uptime = 0;
  // The first number in /proc/uptime is seconds since boot.
  std::ifstream("/proc/uptime") >> uptime;
  ULONGLONG t64 = GetTickCount64();
  // t32 is read after t64, so its value is at most a little ahead of t64's low 32 bits. The check
  // below subtracts in DWORD arithmetic, which stays right across a wrap.
  DWORD t32 = GetTickCount();
  EXPECT_NEAR(static_cast<double>(t64) / 1000.0, uptime, 2.0);
  // GetTickCount is the low 32 bits (it wraps after 49.7 days).
  EXPECT_LT(static_cast<DWORD>(t32 - static_cast<DWORD>(t64)), 1000u);
  ULONGLONG later = GetTickCount64();
  EXPECT_GE(later, t64);
}

TEST(Time, CompareFileTime) {
  struct Row {
    // The expected result is -1, 0 or 1, with both words compared as one unsigned 64-bit value.
    uint64_t a, b;
    LONG result;
  } rows[] = {
      {0, 0, 0},
      {1, 2, -1},
      {2, 1, 1},
      {0x100000000ULL, 0xFFFFFFFFULL, 1},        // high word decides
      {0x1FFFFFFFFULL, 0x200000000ULL, -1},
      {0x8000000000000000ULL, 1, 1},             // unsigned comparison
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.a);
    FILETIME a = ft_of(r.a), b = ft_of(r.b);
    EXPECT_EQ(CompareFileTime(&a, &b), r.result);
  }
}

TEST(Time, DosDateTime) {
  // The date packs (year - 1980) << 9 | month << 5 | day. The time packs hour << 11 | minute << 5
  // | seconds / 2, so odd seconds and milliseconds are lost.
  struct Row {
    const char* label;
    SYSTEMTIME st;
    WORD date, time;
    SYSTEMTIME back;  // what the DOS fields turn back into
  } rows[] = {
      {"first DOS day", st_of(1980, 1, 1, 0, 0, 0, 0), 0x0021, 0x0000, st_of(1980, 1, 1, 0, 0, 0, 0, 2)},
      {"last DOS moment", st_of(2107, 12, 31, 23, 59, 59, 999), 0xFF9F, 0xBF7D, st_of(2107, 12, 31, 23, 59, 58, 0, 6)},
      {"odd second truncated", st_of(2024, 2, 29, 13, 45, 31, 500), (44 << 9) | (2 << 5) | 29,
       (13 << 11) | (45 << 5) | 15, st_of(2024, 2, 29, 13, 45, 30, 0, 4)},
      {"leap day 2000", st_of(2000, 2, 29, 12, 0, 2, 0), (20 << 9) | (2 << 5) | 29, (12 << 11) | 1,
       st_of(2000, 2, 29, 12, 0, 2, 0, 2)},
  };
  // For the last DOS moment, 127 << 9 | 12 << 5 | 31 is 0xFF9F and 23 << 11 | 59 << 5 | 29 is
  // 0xBF7D, so 59.999 s comes back as 58 s. 1980-01-01 gives date 0x0021 and time 0.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&r.st, &ft));
    WORD date = 0xCCCC, time = 0xCCCC;
    SetLastError(kSentinel);
    ASSERT_TRUE(FileTimeToDosDateTime(&ft, &date, &time));
    EXPECT_EQ(date, r.date);
    EXPECT_EQ(time, r.time);
    FILETIME back;
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back));
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&back, &st));
    // The round trip yields the truncated time with its day of week.
    EXPECT_TRUE(same(st, r.back)) << show(st);
    EXPECT_EQ(GetLastError(), kSentinel);
  }

  // Outside 1980..2107.
  for (SYSTEMTIME st : {st_of(1979, 12, 31, 23, 59, 59, 999), st_of(2108, 1, 1, 0, 0, 0, 0)}) {
    SCOPED_TRACE(st.wYear);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    WORD date = 0xCCCC, time = 0xCCCC;
    SetLastError(kSentinel);
    // Years the 7-bit field cannot hold relative to 1980 are refused, and the outputs stay
    // unwritten.
    EXPECT_FALSE(FileTimeToDosDateTime(&ft, &date, &time));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(date, 0xCCCC);
  }

  // Each packed value decodes to a field out of range. All zero means month 0 and day 0, year
  // field 120 is 2100, which has no February 29, and seconds field 30 means 60 s.
  struct Bad {
    const char* label;
    WORD date, time;
  } bad[] = {
      {"all zero", 0x0000, 0x0000},
      {"month 0", (40 << 9) | (0 << 5) | 1, 0},
      {"month 13", (40 << 9) | (13 << 5) | 1, 0},
      {"day 0", (40 << 9) | (1 << 5) | 0, 0},
      {"February 30", (40 << 9) | (2 << 5) | 30, 0},
      {"February 29 2100", (120 << 9) | (2 << 5) | 29, 0},
      {"hour 24", 0x0021, 24 << 11},
      {"minute 60", 0x0021, 60 << 5},
      {"seconds field 30", 0x0021, 30},
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.label);
    FILETIME ft{0xCCCCCCCC, 0xCCCCCCCC};
    SetLastError(kSentinel);
    EXPECT_FALSE(DosDateTimeToFileTime(r.date, r.time, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A refused conversion leaves the output untouched.
    EXPECT_EQ(ticks(ft), 0xCCCCCCCCCCCCCCCCULL);
  }
}

TEST(Time, DosDateTimeOfARealZip) {
  // Python's zipfile writes the DOS fields of the entry's time into the local header.
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  std::string dir = jxtest::MakeTempDir("zip");
  std::string zip = dir + "/t.zip";
  std::string cmd = "python3 -c \"import zipfile; z = zipfile.ZipFile('" + zip +
                    "', 'w'); z.writestr(zipfile.ZipInfo('a.txt', (2019, 12, 31, 23, 59, 58)), b'x'); z.close()\"";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string data = jxtest::ReadFile(zip);
  ASSERT_GE(data.size(), 30u);
  // The local file header signature must open the file.
  ASSERT_EQ(data.substr(0, 4), std::string("PK\x03\x04", 4));
  // Reads a little-endian WORD at the given offset. In a zip local file header, offset 10 holds
  // the modification time and offset 12 holds the date.
  auto u16 = [&](size_t off) {
    return static_cast<WORD>(static_cast<unsigned char>(data[off]) | static_cast<unsigned char>(data[off + 1]) << 8);
  };
  FILETIME ft;
  ASSERT_TRUE(DosDateTimeToFileTime(u16(12), u16(10), &ft));
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  // 58 s is even, so the fields survive exactly, and packing them again must give the header's
  // bytes.
  EXPECT_TRUE(same(st, st_of(2019, 12, 31, 23, 59, 58, 0, 2))) << show(st);
  WORD date, time;
  ASSERT_TRUE(FileTimeToDosDateTime(&ft, &date, &time));
  EXPECT_EQ(date, u16(12));
  EXPECT_EQ(time, u16(10));
}

}  // namespace
