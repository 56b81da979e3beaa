/*
 * Turns the current time and file times into local COleDateTime values by way of whole Unix
 * seconds, shifted by the zone bias now in force.
 */
#include "engine/time_helpers.h"

#include <cmath>

namespace {
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ULL;  // 1601 -> 1970, 100 ns units

COleDateTime LocalFromUnixSeconds(LONGLONG utcSeconds) {
  // The bias is in minutes and is subtracted: a zone at UTC+1 has bias -60, which adds 3600
  // seconds.
  return COleDateTime::FromUnixTime(utcSeconds - static_cast<LONGLONG>(GetTimeZoneBias()) * 60);
}
}  // namespace

int GetTimeZoneBias() {
  TIME_ZONE_INFORMATION info;
  switch (GetTimeZoneInformation(&info)) {
    case TIME_ZONE_ID_STANDARD:
      return info.Bias + info.StandardBias;
    case TIME_ZONE_ID_DAYLIGHT:
      return info.Bias + info.DaylightBias;
    default:
      return info.Bias;
  }
}

COleDateTime GetCurrentLocalTime() {
  return LocalFromUnixSeconds(static_cast<LONGLONG>(std::floor(GetSystemTimeAsUnixSeconds())));
}

COleDateTime FileTimeToLocalTime(const FILETIME& fileTime) {
  const ULONGLONG value =
      (static_cast<ULONGLONG>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
  const LONGLONG units = static_cast<LONGLONG>(value - kFileTimeUnixEpoch);
  // Whole seconds, rounded toward the past also before 1970.
  LONGLONG seconds = units / 10000000;
  // Division truncates toward zero, so -5 units would give 0 seconds; this step makes it -1.
  if (units % 10000000 < 0) --seconds;
  return LocalFromUnixSeconds(seconds);
}
