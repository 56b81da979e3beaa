// The system clock and the time-zone information, as Win32 presents them.
#pragma once

#include "platform/win_types.h"

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// Biases in minutes: UTC = local standard time + Bias; daylight time adds DaylightBias.
struct TIME_ZONE_INFORMATION {
  LONG Bias = 0;
  LONG StandardBias = 0;
  LONG DaylightBias = 0;
};

// The system's zone (TZ, else /etc/localtime) as it stands now; returns which of its times is in
// force. A zone without daylight time reports TIME_ZONE_ID_UNKNOWN, as Win32 does.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);

void GetSystemTimeAsFileTime(FILETIME* time);
// Seconds since 1970-01-01 UTC, with the fraction.
double GetSystemTimeAsUnixSeconds();

// Tests move the system clock of this process: while an override is set, both functions above
// report it (plus the real time that passed since it was set, when `running` is true).
void SetSystemTimeForTests(double unixSeconds, bool running = false);
void ClearSystemTimeForTests();
