/*
 * Implements one time window. Contains tests a moment; NextStart gives when the window next opens;
 * NextEnd gives where the stretch holding a moment ends. Describe builds an English text from the
 * fields. Weekday sets are bit masks over GetDayOfWeek's 1 (Sunday) to 7 (Saturday), and every
 * comparison goes through NotLaterInSeconds, so both ends are inclusive to the second. The stream
 * and the registry both hold the base, then the five fields in the same order.
 */
#include "access/time_slice.h"

#include "engine/registry_helpers.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CTimeSlice, CFilterComponent, 1)

namespace {

// Days after Sunday..Saturday wrap by this.
constexpr int kDaysPerWeek = 7;
// How far ahead the end of a window of every day lies.
constexpr LONG kEveryDayEndDays = 10000;

// The letters of the weekdays in the order Describe lists them, Monday first.
struct DayLetter {
  int dayOfWeek;
  const char* letters;
};
// Sunday's bit is the lowest but is listed last, so a set of Monday and Sunday reads MSu; S alone
// is Saturday.
constexpr DayLetter kDayLetters[] = {{2, "M"}, {3, "T"}, {4, "W"}, {5, "Th"},
                                     {6, "F"}, {7, "S"}, {1, "Su"}};

// Whether day d (1 Sunday .. 7 Saturday) is in the set; an invalid date's -1 never is.
bool HasDay(DWORD days, int d) { return d >= 1 && d <= kDaysPerWeek && ((days >> (d - 1)) & 1); }

// The weekday that lies k days after day d.
int DayAfter(int d, int k) { return (d - 1 + k) % kDaysPerWeek + 1; }

// t's time of day on day 0 (1899-12-30).
COleDateTime TimeOfDay(const COleDateTime& t) {
  COleDateTime u;
  // Keeps only hour, minute and second, so weekly ends compare as times of day whatever date they
  // were stored with.
  u.SetTime(t.GetHour(), t.GetMinute(), t.GetSecond());
  return u;
}

// The date of `day` k days later, at the time of day of `time`.
COleDateTime DayAt(const COleDateTime& day, LONG k, const COleDateTime& time) {
  // Built from the date parts alone, so the time of day of `day` is dropped and replaced by that
  // of `time`.
  const COleDateTime date(day.GetYear(), day.GetMonth(), day.GetDay(), time.GetHour(),
                          time.GetMinute(), time.GetSecond());
  // The span is added afterwards, so k may run past a month's end: 31 January plus 1 gives 1
  // February.
  return date + COleDateTimeSpan(k, 0, 0, 0);
}

// A default date-time is day 0 at 00:00; only its time of day is used.
COleDateTime Midnight() { return COleDateTime(); }

COleDateTime ValidDate(double dayCount) {
  COleDateTime date(dayCount);
  // The loaded day count is marked valid whatever number it holds.
  date.SetStatus(COleDateTime::valid);
  return date;
}

}  // namespace

bool NotLaterInSeconds(const COleDateTime& a, const COleDateTime& b) {
  return (b - a).GetTotalSeconds() >= 0;
}

// EndTime is declared after StartTime, so it is initialised second and copies the same current
// time.
CTimeSlice::CTimeSlice() : StartTime(GetCurrentLocalTime()), EndTime(StartTime) {}

BOOL CTimeSlice::Contains(const COleDateTime& t) {
  if (Every) {
    if (!HasDay(EveryWhat, t.GetDayOfWeek())) return FALSE;
    // Without CheckTime, a weekly window covers the whole of each listed day.
    if (!CheckTime) return TRUE;
    // Only the time of day of a weekly window's ends counts.
    const COleDateTime u = TimeOfDay(t);
    return NotLaterInSeconds(TimeOfDay(StartTime), u) && NotLaterInSeconds(u, TimeOfDay(EndTime));
  }
  // An absolute window without CheckTime contains every moment.
  if (!CheckTime) return TRUE;
  return NotLaterInSeconds(StartTime, t) && NotLaterInSeconds(t, EndTime);
}

BOOL CTimeSlice::NextStart(COleDateTime& start) {
  if (!Every) {
    start = StartTime;
    return TRUE;
  }
  const COleDateTime now = GetCurrentLocalTime();
  const int today = now.GetDayOfWeek();
  // When today's end time has already passed, the search starts tomorrow: with an end of 17:00 and
  // now 18:00, today is skipped even if it is listed.
  const int k0 = CheckTime && !NotLaterInSeconds(now, DayAt(now, 0, EndTime)) ? 1 : 0;
  // Seven days from k0 cover each weekday once; an empty set finds none.
  for (int k = k0; k < k0 + kDaysPerWeek; ++k) {
    if (HasDay(EveryWhat, DayAfter(today, k))) {
      start = DayAt(now, k, CheckTime ? StartTime : Midnight());
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CTimeSlice::NextEnd(const COleDateTime& t, COleDateTime& end) {
  if (!Contains(t)) return FALSE;
  if (!Every) {
    end = EndTime;
    return TRUE;
  }
  if (CheckTime) {
    end = DayAt(t, 0, EndTime);
    return TRUE;
  }
  // The full set is handled apart because the while loop would never stop on it. For other sets,
  // the end is midnight after the run of listed days: Monday to Friday from a Wednesday gives k =
  // 3 (Saturday not listed), so Saturday 00:00.
  LONG k = kEveryDayEndDays;
  if ((EveryWhat & kEveryDay) != kEveryDay) {
    const int day = t.GetDayOfWeek();
    k = 1;
    while (HasDay(EveryWhat, DayAfter(day, k))) ++k;
  }
  end = DayAt(t, k, Midnight());
  return TRUE;
}

std::string CTimeSlice::Describe() {
  if (!Every) {
    Description = "From " + StartTime.Format("%c") + " to " + EndTime.Format("%c");
    return Description;
  }
  Description = "Every ";
  // Only the three exact named sets get a word; any other set spells letters, so 62 plus Saturday
  // gives MTWThFS.
  switch (EveryWhat) {
    case kEveryDay:
      Description += "day";
      break;
    case kEveryWeekday:
      Description += "weekday";
      break;
    case kEveryWeekend:
      Description += "weekend";
      break;
    default:
      for (const DayLetter& day : kDayLetters) {
        if (HasDay(EveryWhat, day.dayOfWeek)) Description += day.letters;
      }
  }
  if (CheckTime) {
    Description += " from " + StartTime.Format("%X") + " to " + EndTime.Format("%X");
  }
  return Description;
}

void CTimeSlice::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    // The load reads the fields back by position, so both branches must keep the same order.
    ar << Every << CheckTime << EveryWhat << StartTime << EndTime;
  } else {
    ar >> Every >> CheckTime >> EveryWhat >> StartTime >> EndTime;
  }
}

void CTimeSlice::SaveToRegistry(const std::string& keyPath) {
  CFilterComponent::SaveToRegistry(keyPath);
  const char* key = keyPath.c_str();
  RegSetInt(key, "Every", Every);
  RegSetInt(key, "CheckTime", CheckTime);
  RegSetInt(key, "EveryWhat", EveryWhat);
  // Only the raw day count is saved, not the status; ValidDate makes the value valid again on
  // load.
  RegSetDouble(key, "StartTime", StartTime.m_dt);
  RegSetDouble(key, "EndTime", EndTime.m_dt);
}

void CTimeSlice::LoadFromRegistry(const std::string& keyPath) {
  CFilterComponent::LoadFromRegistry(keyPath);
  const char* key = keyPath.c_str();
  Every = RegGetInt(key, "Every", 1);
  CheckTime = RegGetInt(key, "CheckTime", 0);
  EveryWhat = RegGetInt(key, "EveryWhat", kEveryDay);
  StartTime = ValidDate(RegGetDouble(key, "StartTime", 0.0));
  EndTime = ValidDate(RegGetDouble(key, "EndTime", 0.0));
}
