// Times: FILETIME (UTC, 100-ns units since 1601) throughout; local time only for display.
#pragma once

#include <win/types.h>

#include <ctime>

namespace win {

namespace detail {
// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kEpochDiffSeconds = 11644473600LL;

inline FILETIME unix_time_to_file_time(const timespec& ts) {
  int64_t v = (static_cast<int64_t>(ts.tv_sec) + kEpochDiffSeconds) * 10000000LL + ts.tv_nsec / 100;
  if (v < 0) v = 0;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(static_cast<uint64_t>(v) >> 32)};
}

inline timespec file_time_to_unix_time(const FILETIME& ft) {
  int64_t v = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(v / 10000000LL - kEpochDiffSeconds);
  ts.tv_nsec = static_cast<long>((v % 10000000LL) * 100);
  return ts;
}
}  // namespace detail

struct SYSTEMTIME {
  WORD wYear;  // 1601..30827
  WORD wMonth;  // 1..12
  WORD wDayOfWeek;  // 0 = Sunday; ignored on input
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
static_assert(sizeof(SYSTEMTIME) == 16);

void GetSystemTimeAsFileTime(LPFILETIME ft);
void GetSystemTime(LPSYSTEMTIME st);
void GetLocalTime(LPSYSTEMTIME st);

// FILETIMEs up to 0x7FFFFFFFFFFFFFFF (year 30828) convert; larger ones and SYSTEMTIMEs with a
// field out of range (year 1601..30827, a day the month has, 23:59:59.999) give FALSE with
// ERROR_INVALID_PARAMETER.
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);

// Shift by the C library's (TZ) offset of the current moment, not of the time converted: a
// January time converted in summer gets the summer offset, and the two functions are exact
// inverses of each other.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);

// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Milliseconds since boot; GetTickCount wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// A monotonic counter at 10 MHz.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);

// MS-DOS date and time fields (no time-zone shift: callers pass local FILETIMEs):
//   date = (year - 1980) << 9 | month << 5 | day, time = hour << 11 | minute << 5 | second / 2.
// Years 1980..2107 only; odd seconds are truncated to the even second below. Fields out of range
// (month 0, day 0 or past the month, hour 24, seconds field 30) give FALSE with ERROR_INVALID_PARAMETER.
BOOL FileTimeToDosDateTime(const FILETIME* ft, WORD* dosDate, WORD* dosTime);
BOOL DosDateTimeToFileTime(WORD dosDate, WORD dosTime, LPFILETIME ft);

}  // namespace win
