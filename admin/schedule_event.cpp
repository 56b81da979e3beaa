/*
 * Holds one scheduled event: IsDue tells whether it matches a given time to the second, and
 * DoEvent runs its actions in order. m_Actions owns its CScheduleEventAction objects, which are
 * freed by TrashAllActions, the destructor or the replacement in Serialize. The event is stored
 * either to an archive or under a registry key, with one subkey per action.
 */
#include "admin/schedule_event.h"

#include "admin/schedule_event_action.h"
#include "admin/scheduler.h"
#include "admin/scheduler_clock.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CScheduleEvent, CObject, 1)

namespace {

constexpr LONGLONG kSecondsPerDay = 86400;

// The time of day of a recurring event in seconds, or -1 when AtTime is not a time on day 0
// with seconds 0 (such an event never runs).
LONGLONG TimeOfDay(const COleDateTime& at) {
  if (at.GetStatus() != COleDateTime::valid) return -1;
  const LONGLONG seconds = SecondsOf(at);
  // Example: an AtTime worth 30600 seconds gives 30600; 30630 (seconds not zero) or 86400 and
  // above (past day 0) gives -1.
  if (seconds < 0 || seconds >= kSecondsPerDay || seconds % 60 != 0) return -1;
  return seconds;
}

}  // namespace

CScheduleEvent::CScheduleEvent()
    : AtTime(GetCurrentLocalTime()), m_Actions(RUNTIME_CLASS(CScheduleEventAction)) {}

CScheduleEvent::~CScheduleEvent() { TrashAllActions(); }

BOOL CScheduleEvent::IsDue(const COleDateTime& t) const {
  if (!Enabled || t.GetStatus() != COleDateTime::valid) return FALSE;
  const LONGLONG now = SecondsOf(t);
  if (!Every)
    return AtTime.GetStatus() == COleDateTime::valid && SecondsOf(AtTime) == now;
  // The double modulo keeps the time of day in 0 to 86399 before day 0 too: -3600 gives (-3600 +
  // 86400) % 86400 = 82800.
  const LONGLONG timeOfDay = ((now % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
  switch (EveryWhat) {
    case kEveryMonth:
      return t.GetDay() == DayOfMonth && TimeOfDay(AtTime) == timeOfDay;
    case kEveryWeek:
      return t.GetDayOfWeek() == DayOfWeek && TimeOfDay(AtTime) == timeOfDay;
    case kEveryDay:
      return TimeOfDay(AtTime) == timeOfDay;
    case kEveryHour:
      // Only the minute is compared, so an AtTime with minute 15 matches every second of minute 15
      // in each hour.
      return AtTime.GetStatus() == COleDateTime::valid && AtTime.GetMinute() == t.GetMinute();
    default:
      return FALSE;
  }
}

void CScheduleEvent::DoEvent(CScheduler& scheduler) {
  try {
    CLockGuard<CLockableArray> guard(m_Actions);
    // The array lock is held through every DoAction, so AddAction or TrashAllActions on another
    // thread waits until all actions finish; an exception stops the remaining ones.
    for (CObject* pObject : m_Actions) {
      if (pObject != nullptr) static_cast<CScheduleEventAction*>(pObject)->DoAction(scheduler);
    }
  } catch (...) {
    scheduler.Log(kSchedulerLogError, "%s", "Caught exception in CScheduleEvent::DoEvent");
  }
}

void CScheduleEvent::AddAction(CScheduleEventAction* pAction) {
  CLockGuard<CLockableArray> guard(m_Actions);
  m_Actions.Add(pAction);
}

void CScheduleEvent::TrashAllActions() {
  CLockGuard<CLockableArray> guard(m_Actions);
  for (CObject* pObject : m_Actions) delete pObject;
  m_Actions.RemoveAll();
}

size_t CScheduleEvent::ActionCount() {
  CLockGuard<CLockableArray> guard(m_Actions);
  return m_Actions.GetSize();
}

void CScheduleEvent::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << ID << static_cast<DWORD>(Enabled) << Description << static_cast<DWORD>(Every)
       << EveryWhat << static_cast<DWORD>(DayOfMonth) << static_cast<DWORD>(DayOfWeek) << AtTime;
    m_Actions.Serialize(ar);
    return;
  }
  DWORD enabled = 0, every = 0, dayOfMonth = 0, dayOfWeek = 0;
  ar >> ID >> enabled >> Description >> every >> EveryWhat >> dayOfMonth >> dayOfWeek >> AtTime;
  Enabled = enabled != 0;
  Every = every != 0;
  DayOfMonth = static_cast<LONG>(dayOfMonth);
  DayOfWeek = static_cast<LONG>(dayOfWeek);
  // The actions read whole replace the old ones; a stream that fails leaves them as they were.
  CLockGuard<CLockableArray> guard(m_Actions);
  const CLockableArray::Elements old(m_Actions.begin(), m_Actions.end());
  m_Actions.Serialize(ar);
  for (CObject* pObject : old) delete pObject;
}

void CScheduleEvent::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // The key is deleted first, so action subkeys left from a longer earlier list are not loaded
  // back later.
  RegDeleteTree(key);
  RegSetInt(key, "ID", ID);
  RegSetString(key, "Description", Description.c_str());
  RegSetInt(key, "Enabled", Enabled ? 1 : 0);
  RegSetInt(key, "Every", Every ? 1 : 0);
  RegSetInt(key, "EveryWhat", EveryWhat);
  RegSetInt(key, "DayOfMonth", static_cast<DWORD>(DayOfMonth));
  RegSetInt(key, "DayOfWeek", static_cast<DWORD>(DayOfWeek));
  RegSetDouble(key, "AtTime", AtTime.m_dt);
  CLockGuard<CLockableArray> guard(m_Actions);
  for (size_t i = 0; i < m_Actions.GetSize(); ++i) {
    // A null entry is skipped but still uses up its index, so subkey names can have gaps such as
    // Action0 and Action2.
    if (auto* pAction = static_cast<CScheduleEventAction*>(m_Actions.GetAt(i)))
      pAction->SaveToRegistry(FormatString("%s\\Action%u", key, static_cast<unsigned>(i)));
  }
}

void CScheduleEvent::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  ID = RegGetInt(key, "ID", 0);
  Description = RegGetString(key, "Description", "");
  Enabled = RegGetInt(key, "Enabled", 1) != 0;
  Every = RegGetInt(key, "Every", 0) != 0;
  EveryWhat = RegGetInt(key, "EveryWhat", 0);
  DayOfMonth = static_cast<LONG>(RegGetInt(key, "DayOfMonth", 0));
  DayOfWeek = static_cast<LONG>(RegGetInt(key, "DayOfWeek", 0));
  // A stored day count out of the supported range reads as an invalid time: never due.
  AtTime = COleDateTime(RegGetDouble(key, "AtTime", 0.0));
  // Each subkey of the key, whatever its name, becomes one action, after the old actions are
  // freed.
  TrashAllActions();
  CLockGuard<CLockableArray> guard(m_Actions);
  for (const std::string& name : RegGetSubKeyNames(keyPath)) {
    auto* pAction = new CScheduleEventAction();
    pAction->LoadFromRegistry(keyPath + "\\" + name);
    m_Actions.Add(pAction);
  }
}
