/*
 * Lists, for each whole minute of a local-time period, the scheduler events whose own due test
 * passes at that minute, and builds the calendar JSON from them. The start is cut down to its
 * minute and the end counts as exclusive. The period is checked before anything is locked. The
 * scheduler's event map is then locked for the whole scan, so no event can be added or removed
 * while it runs. Runs come out in time order and then in the order the map iterates.
 */
#include "console/schedule_calendar.h"

#include <cmath>

#include "admin/schedule_event.h"

namespace {

std::string MinuteText(const COleDateTime& t) { return t.Format("%Y-%m-%d %H:%M"); }

// The minute that starts at or before t (its seconds dropped).
COleDateTime MinuteOf(const COleDateTime& t) {
  // Example: 08:00:45 becomes 08:00:00.
  return COleDateTime(t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(), 0);
}

}  // namespace

bool ScheduleCalendar(CScheduler& scheduler, const COleDateTime& from, const COleDateTime& to,
                      nlohmann::ordered_json& calendar, std::string& why) {
  if (from.GetStatus() != COleDateTime::valid || to.GetStatus() != COleDateTime::valid) {
    why = "the period needs a valid start and end";
    return false;
  }
  const COleDateTime first = MinuteOf(from);
  // Counts the minutes that start before `to`. From 08:00 to 08:02:10 is 130 s, 2.17 min, ceil 3,
  // so 08:02 is included. From 08:00 to exactly 08:02:00 gives 2; the small epsilon keeps
  // floating-point error from making that 3.
  const double minutes = std::ceil((to - first).GetTotalSeconds() / 60.0 - 1e-9);
  if (minutes < 0) {
    why = "the period ends (" + MinuteText(to) + ") before it starts (" + MinuteText(first) + ")";
    return false;
  }
  // 42 days are 60480 minutes.
  if (minutes > kCalendarMaxDays * 1440.0) {
    why = "the period is longer than " + std::to_string(kCalendarMaxDays) + " days";
    return false;
  }
  calendar = {{"From", MinuteText(first)},
              {"To", MinuteText(to)},
              {"Runs", nlohmann::ordered_json::array()},
              {"Truncated", false}};
  nlohmann::ordered_json& runs = calendar["Runs"];
  // Held until return, including the early return on truncation.
  CLockGuard<CLockableMap> guard(scheduler.Events());
  for (long m = 0; m < static_cast<long>(minutes); ++m) {
    // Builds the offset from days, hours and minutes because COleDateTimeSpan takes them
    // separately. Example: m = 1505 is 1 day, 1 hour, 5 minutes.
    const COleDateTime t = first + COleDateTimeSpan(m / 1440, static_cast<int>(m % 1440 / 60),
                                                    static_cast<int>(m % 60), 0);
    for (auto& [key, object] : scheduler.Events()) {
      auto* event = dynamic_cast<CScheduleEvent*>(object);
      if (event == nullptr || !event->IsDue(t)) continue;
      // Checked before each push, so the list holds at most kCalendarMaxRuns entries and reaching
      // the limit still returns success.
      if (runs.size() >= kCalendarMaxRuns) {
        calendar["Truncated"] = true;
        return true;
      }
      runs.push_back({{"Key", key},
                      {"ID", event->ID},
                      {"Description", event->Description},
                      {"At", MinuteText(t)}});
    }
  }
  return true;
}
