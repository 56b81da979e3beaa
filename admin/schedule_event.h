// CScheduleEvent: one scheduled event, a list of actions run in order when the event is due
// (IsDue) or forced. Every 1: recurring, EveryWhat 0 monthly on DayOfMonth, 1 weekly on
// DayOfWeek (1 Sunday .. 7 Saturday), 2 daily, 3 hourly; Every 0: once, at AtTime. For a
// recurring event AtTime holds only the time of day, as a time on day 0 (1899-12-30); for an
// hourly one only its minute counts.
//
// Serialized form: ID, Enabled, Description, Every, EveryWhat, DayOfMonth, DayOfWeek (DWORDs
// and a text), AtTime (date-time), then the actions as an array of objects with class names.
// Registry: DWORDs "ID", "Enabled", "Every", "EveryWhat", "DayOfMonth", "DayOfWeek", string
// "Description", "AtTime" an 8-byte double; each action under "<key>\Action<n>" from 0.
#pragma once

#include <string>

#include "framework/lockable_array.h"
#include "framework/serializable.h"
#include "platform/ole_types.h"

class CScheduleEventAction;
class CScheduler;

enum ScheduleEvery : DWORD {
  kEveryMonth = 0,
  kEveryWeek = 1,
  kEveryDay = 2,
  kEveryHour = 3,
};

class CScheduleEvent : public CObject {
  DECLARE_SERIAL(CScheduleEvent)

 public:
  CScheduleEvent();
  ~CScheduleEvent() override;

  // Whether the event runs in the minute that starts at t (t's seconds are 0). Never when
  // disabled. Once: t equals AtTime to the second. Monthly, weekly, daily: the day matches and
  // t's hour and minute are AtTime's, which must lie on day 0 with seconds 0 (else never).
  // Hourly: t's minute is AtTime's.
  BOOL IsDue(const COleDateTime& t) const;
  // Runs every action in order, under the actions' lock, for the scheduler whose event it is;
  // whatever escapes is logged there.
  void DoEvent(CScheduler& scheduler);
  // Appends the action, which the event then owns.
  void AddAction(CScheduleEventAction* pAction);
  // Deletes every action.
  void TrashAllActions();
  size_t ActionCount();
  // The actions in order (CScheduleEventAction objects), for readers that take its lock.
  CLockableArray& Actions() { return m_Actions; }

  void Serialize(CArchive& ar) override;
  virtual void SaveToRegistry(const std::string& keyPath);
  virtual void LoadFromRegistry(const std::string& keyPath);

  DWORD ID = 0;  // 0: not numbered yet
  BOOL Enabled = TRUE;
  std::string Description;
  BOOL Every = TRUE;
  DWORD EveryWhat = kEveryMonth;
  LONG DayOfMonth = 1;
  LONG DayOfWeek = 1;
  COleDateTime AtTime;

 private:
  CLockableArray m_Actions;
};
