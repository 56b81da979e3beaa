// The scheduler's clock: the local date and time it runs its minutes by. The engine uses the
// system's; tests put in one they set and step (forward, back) themselves.
#pragma once

#include "platform/ole_types.h"
#include "platform/win_types.h"

class ISchedulerClock {
 public:
  virtual ~ISchedulerClock() = default;
  // The current local date and time.
  virtual COleDateTime Now() = 0;
};

// The system's local time (GetCurrentLocalTime).
ISchedulerClock& SystemSchedulerClock();

// A wall-clock minute as a whole number: minutes since 1899-12-30 00:00, the seconds cut.
LONGLONG MinuteOf(const COleDateTime& time);
// The date and time at the start of that minute (seconds 0).
COleDateTime StartOfMinute(LONGLONG minute);
// Seconds of the date-time since 1899-12-30 00:00, to the nearest second.
LONGLONG SecondsOf(const COleDateTime& time);
