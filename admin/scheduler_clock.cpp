/*
 * Supplies one shared system clock and converts OLE date values to whole seconds and minutes, and
 * minutes back to dates.
 */
#include "admin/scheduler_clock.h"

#include <cmath>

#include "engine/time_helpers.h"

namespace {

class CSystemSchedulerClock : public ISchedulerClock {
 public:
  COleDateTime Now() override { return GetCurrentLocalTime(); }
};

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

ISchedulerClock& SystemSchedulerClock() {
  static CSystemSchedulerClock clock;
  return clock;
}

LONGLONG SecondsOf(const COleDateTime& time) {
  // Before day 0 the fraction runs forward from midnight of the day before.
  const double days = std::floor(time.m_dt);
  const double fraction = std::fabs(time.m_dt - days);
  // Whole days times 86400 plus the rounded fraction: m_dt -0.25 gives days -1 and fraction 0.75,
  // so -86400 + 64800 = -21600.
  return static_cast<LONGLONG>(days) * 86400 + std::llround(fraction * kSecondsPerDay);
}

LONGLONG MinuteOf(const COleDateTime& time) {
  const LONGLONG seconds = SecondsOf(time);
  // Rounds negative seconds down rather than toward zero: -1 gives -1 and -60 gives -1, while -61
  // gives -2.
  return seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
}

COleDateTime StartOfMinute(LONGLONG minute) {
  return COleDateTime(static_cast<double>(minute * 60) / kSecondsPerDay);
}
