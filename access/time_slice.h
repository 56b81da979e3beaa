// CTimeSlice: one window of a time filter. Either weekly (Every 1): a set of weekdays, optionally
// limited to the time of day from StartTime to EndTime; or absolute (Every 0): the span from
// StartTime to EndTime. Both ends are inclusive; times are compared in whole seconds.
#pragma once

#include <string>

#include "access/filter_component.h"
#include "platform/ole_types.h"

// The weekday sets of EveryWhat: bit d - 1 for day d, 1 Sunday .. 7 Saturday.
constexpr DWORD kEveryDay = 127;
constexpr DWORD kEveryWeekday = 62;  // Monday to Friday
constexpr DWORD kEveryWeekend = 65;  // Saturday and Sunday

// a <= b on the time line, compared in whole seconds (date-times have a one-second resolution;
// their day counts carry rounding errors below it).
bool NotLaterInSeconds(const COleDateTime& a, const COleDateTime& b);

class CTimeSlice : public CFilterComponent {
  DECLARE_SERIAL(CTimeSlice)

 public:
  // A weekly slice of every day without a time limit, StartTime and EndTime at the current
  // local time.
  CTimeSlice();

  // Rebuilds Description from the window and answers it; English whatever the locale.
  std::string Describe() override;
  // The base, then Every, CheckTime, EveryWhat as 32-bit values, then StartTime and EndTime.
  void Serialize(CArchive& ar) override;
  // The base's values, DWORDs "Every", "CheckTime", "EveryWhat", and "StartTime" and "EndTime"
  // as 8-byte binary day counts.
  void SaveToRegistry(const std::string& keyPath) override;
  // Missing values give Every 1, CheckTime 0, EveryWhat 127, StartTime and EndTime 0.0.
  void LoadFromRegistry(const std::string& keyPath) override;

  // Whether the window contains the time t.
  virtual BOOL Contains(const COleDateTime& t);
  // When the window next opens, counted from the current local time: an absolute window answers
  // StartTime even when it has passed; a weekly one without weekdays answers FALSE.
  BOOL NextStart(COleDateTime& start);
  // The end of the window that contains t (for whole days, the first moment outside them);
  // FALSE when the window does not contain t.
  BOOL NextEnd(const COleDateTime& t, COleDateTime& end);

  BOOL Every = TRUE;
  BOOL CheckTime = FALSE;
  DWORD EveryWhat = kEveryDay;
  COleDateTime StartTime;
  COleDateTime EndTime;
};
