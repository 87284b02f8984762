/*
 * Implements Win32 time calls on POSIX clocks; every FILETIME holds 100-nanosecond ticks since
 * 1601-01-01 UTC. Clock reads go through clock_gettime and detail::unix_time_to_file_time.
 * Calendar fields are built and parsed with day-count arithmetic relative to 1970, then moved to
 * the 1601 epoch by kDays1601To1970. Local-time conversions go through shift, which adds the UTC
 * offset that localtime_r reports for the present moment and refuses negative inputs and results.
 * Failing calls set the last error and return FALSE.
 */
#include <win/time.h>

#include <win/error.h>

#include <ctime>

namespace win {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr int64_t kDays1601To1970 = detail::kEpochDiffSeconds / 86400;

// Joins the two 32-bit halves; a count with the top bit set comes out negative, and the
// conversions below use that to reject it.
int64_t ticks_of(const FILETIME& ft) {
  return static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}
uint64_t uticks_of(const FILETIME& ft) { return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }
FILETIME filetime_of(int64_t v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(static_cast<uint64_t>(v) >> 32)};
}

// Proleptic Gregorian calendar, days counted from 1970-01-01 (negative before).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that any leap day falls at the end of the shifted year; January and
  // February belong to the previous year.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives (0+2)/5 = 0, and April 1 gives (153+2)/5 = 31.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Inverse of days_from_civil: the offset moves day 0 to the start of a March-based era, and
  // subtracting 146096 makes the division round down for negative days.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Ticks since 1601 for valid fields; -1 when a field is out of range.
int64_t ticks_from_fields(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                          unsigned second, unsigned ms) {
  // Month is tested before day, so the short-circuit keeps days_in_month from seeing an
  // out-of-range month; years must lie in 1601..30827.
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59 || ms > 999)
    return -1;
  int64_t days = days_from_civil(year, month, day) + kDays1601To1970;
  // Example: 1601-01-01 00:00:00.001 gives days 0 and 10,000 ticks; the time-of-day sum stays
  // below 86,400 and is widened by the int64 multiply.
  return days * kTicksPerDay + ((hour * 60 + minute) * 60 + second) * kTicksPerSecond + ms * 10000LL;
}

SYSTEMTIME fields_from_ticks(int64_t v) {
  int64_t days = v / kTicksPerDay;
  int64_t rest = v % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  civil_from_days(days - kDays1601To1970, y, m, d);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // SYSTEMTIME counts Sunday as 0, so day 0 maps to 1 and every seventh day after it repeats that
  // value.
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  st.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
  st.wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  st.wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
  return st;
}

// The local offset in force now, in ticks.
int64_t current_offset_ticks() {
  tzset();
  time_t now = time(nullptr);
  struct tm tm {};
  if (!localtime_r(&now, &tm)) return 0;
  // tm_gmtoff is seconds east of UTC: +3600 for UTC+1 gives 36,000,000,000 ticks.
  return static_cast<int64_t>(tm.tm_gmtoff) * kTicksPerSecond;
}

BOOL shift(const FILETIME* in, LPFILETIME out, int64_t delta) {
  if (!in || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t v = ticks_of(*in);
  int64_t r;
  // Rejects a negative input, a sum that overflows and a negative result; for example, 00:30 on
  // 1601-01-01 shifted back by one hour fails.
  if (v < 0 || __builtin_add_overflow(v, delta, &r) || r < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = filetime_of(r);
  return TRUE;
}

timespec clock_now(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}

}  // namespace

void GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (ft) *ft = detail::unix_time_to_file_time(clock_now(CLOCK_REALTIME));
}

void GetSystemTime(LPSYSTEMTIME st) {
  if (!st) return;
  *st = fields_from_ticks(ticks_of(detail::unix_time_to_file_time(clock_now(CLOCK_REALTIME))));
}

void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  FILETIME utc = detail::unix_time_to_file_time(clock_now(CLOCK_REALTIME));
  FILETIME local;
  if (shift(&utc, &local, current_offset_ticks())) *st = fields_from_ticks(ticks_of(local));
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || ticks_of(*ft) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *st = fields_from_ticks(ticks_of(*ft));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  int64_t v = st && ft ? ticks_from_fields(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond,
                                           st->wMilliseconds)
                       : -1;
  if (v < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ft = filetime_of(v);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
  return shift(utc, local, current_offset_ticks());
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
  return shift(local, utc, -current_offset_ticks());
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  uint64_t x = uticks_of(*a), y = uticks_of(*b);
  return x < y ? -1 : x > y ? 1 : 0;
}

ULONGLONG GetTickCount64() {
  timespec ts = clock_now(CLOCK_BOOTTIME);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

// Keeps the low 32 bits, so the value wraps after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  timespec ts = clock_now(CLOCK_MONOTONIC);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (!freq) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  freq->QuadPart = kTicksPerSecond;
  return TRUE;
}

BOOL FileTimeToDosDateTime(const FILETIME* ft, WORD* dosDate, WORD* dosTime) {
  if (!ft || !dosDate || !dosTime || ticks_of(*ft) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SYSTEMTIME st = fields_from_ticks(ticks_of(*ft));
  // The DOS year is a 7-bit offset from 1980, so only the years 1980..2107 fit.
  if (st.wYear < 1980 || st.wYear > 2107) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *dosDate = static_cast<WORD>((st.wYear - 1980) << 9 | st.wMonth << 5 | st.wDay);
  *dosTime = static_cast<WORD>(st.wHour << 11 | st.wMinute << 5 | st.wSecond / 2);
  return TRUE;
}

BOOL DosDateTimeToFileTime(WORD dosDate, WORD dosTime, LPFILETIME ft) {
  // The decoded fields go through ticks_from_fields, which rejects month 0, day 0, hour 24 or
  // more, minute 60 or more, and a seconds field giving 60..62.
  int64_t v = ft ? ticks_from_fields(1980u + (dosDate >> 9), (dosDate >> 5) & 0x0F, dosDate & 0x1F, dosTime >> 11,
                                     (dosTime >> 5) & 0x3F, (dosTime & 0x1F) * 2u, 0)
                 : -1;
  if (v < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ft = filetime_of(v);
  return TRUE;
}

}  // namespace win
