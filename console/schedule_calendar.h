// The scheduler's events as a calendar: every minute of a period in which an event runs, found
// with the event's own due test, so the calendar shows exactly what the scheduler will do
// (an event whose time can never come, such as a daily time with seconds, shows no run).
//
//   { "From": "2026-12-14 00:00", "To": "2026-12-21 00:00",
//     "Runs": [ { "Key": "0000000001", "ID": 1, "Description": "Dial in the morning",
//                 "At": "2026-12-14 08:00" }, ... in time order, then by key ],
//     "Truncated": false }
//
// Times are local, as the scheduler takes them; "To" is not part of the period.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "admin/scheduler.h"

// The longest period, in days (six weeks: a month's calendar page), and the most runs listed.
constexpr int kCalendarMaxDays = 42;
constexpr size_t kCalendarMaxRuns = 5000;

// The runs of the scheduler's events from `from` (its minute) up to `to`. FALSE (with why) for
// an invalid time, a period that ends before it starts or is longer than kCalendarMaxDays.
// Past kCalendarMaxRuns runs the list stops and "Truncated" is true.
bool ScheduleCalendar(CScheduler& scheduler, const COleDateTime& from, const COleDateTime& to,
                      nlohmann::ordered_json& calendar, std::string& why);
