// Times: FILETIME (UTC, 100-ns units since 1601) throughout; local time only for display.
#pragma once

#include <win/types.h>

#include <ctime>

namespace win {

namespace detail {
// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kEpochDiffSeconds = 11644473600LL;

inline FILETIME UnixTimeToFileTime(const timespec& ts) {
  int64_t v = (static_cast<int64_t>(ts.tv_sec) + kEpochDiffSeconds) * 10000000LL + ts.tv_nsec / 100;
  if (v < 0) v = 0;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(static_cast<uint64_t>(v) >> 32)};
}

inline timespec FileTimeToUnixTime(const FILETIME& ft) {
  int64_t v = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(v / 10000000LL - kEpochDiffSeconds);
  ts.tv_nsec = static_cast<long>((v % 10000000LL) * 100);
  return ts;
}
}  // namespace detail

}  // namespace win
