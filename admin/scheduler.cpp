/*
 * Runs the scheduled events on their own thread. A timer, re-armed for the start of each clock
 * minute, calls OnTimer; OnTimer runs each minute from the one after lastMinute_ up to the current
 * one while holding the events' lock, and records each minute as it finishes. A forced event
 * arrives as a thread message whose lParam is a heap string, and the handler takes ownership of
 * it. The events live in a lockable map keyed by ten-digit IDs; the scheduler owns them and
 * deletes them. Log filters lines by their LogOptions bit and copies the file handle under
 * logLock_, so the writing itself happens outside that mutex.
 */
#include "admin/scheduler.h"

#include <cstdarg>
#include <memory>

#include "admin/schedule_event.h"
#include "admin/scheduler_clock.h"
#include "engine/engine_interface.h"
#include "engine/log_file_scheme.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CScheduler, CObject, 1)

namespace {

// A step of the clock past this many minutes is a setting of the clock, not time that passed.
constexpr LONGLONG kMostMinutesMadeUp = 24 * 60;

// The zero padding makes the keys' text order follow ID order: ID 42 becomes "0000000042" and
// sorts before ID 100, "0000000100".
std::string EventKey(DWORD id) { return FormatString("%010u", id); }

struct SchedulerLogRow {
  DWORD level;
  const char* label;  // between the time and the text
  bool withText;
};

// Each level appears once in this table. A level that is missing here logs nothing, even when its
// bit is set. The default LogOptions of 47 sets bits 1, 2, 4, 8 and 32.
constexpr SchedulerLogRow kLogRows[] = {
    {kSchedulerLogTimer, "\t", true},        {kSchedulerLogEvents, "\t", true},
    {kSchedulerLogThread, "\t", true},       {kSchedulerLogDebug, "\tDebug:\t", true},
    {kSchedulerLogConfig, "\tConfig changed", false}, {kSchedulerLogError, "\tError:\t", true},
};

}  // namespace

CScheduler::CScheduler()
    : m_Events(RUNTIME_CLASS(CScheduleEvent)), clock_(&SystemSchedulerClock()) {
  // With auto-delete off, the thread ending does not delete this object; its owner deletes it.
  m_bAutoDelete = FALSE;
}

CScheduler::~CScheduler() { DeleteAllEvents(); }

COleDateTime CScheduler::Now() { return clock_->Now(); }

BOOL CScheduler::InitInstance() {
  OpenLog();
  // The minute the thread starts in counts as already run, so the first minute run is the next
  // one.
  lastMinute_ = MinuteOf(Now());
  counting_ = true;
  ArmTimer();
  Log(kSchedulerLogThread, "%s", "Scheduler thread started");
  return TRUE;
}

int CScheduler::ExitInstance() {
  if (timerId_ != 0) KillTimer(timerId_);
  timerId_ = 0;
  Log(kSchedulerLogThread, "%s", "Scheduler thread stopping");
  return CWinThread::ExitInstance();
}

void CScheduler::ArmTimer() {
  const LONGLONG seconds = SecondsOf(Now());
  // The double modulo keeps the result in 0..59 even for negative seconds. Example: at 10:15:42
  // the seconds into the minute are 42 and the delay is 18000 ms; exactly on the minute the delay
  // is 60000 ms.
  const LONGLONG intoMinute = ((seconds % 60) + 60) % 60;
  const UINT delay = static_cast<UINT>((60 - intoMinute) * 1000);
  if (timerId_ != 0) KillTimer(timerId_);
  timerId_ = SetTimer(0, delay);
}

void CScheduler::OnThreadMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_TIMER:
      // Timer messages carrying another ID are ignored. Wake runs minutes without re-arming, so
      // the armed timer keeps its time.
      if (msg.wParam != timerId_) break;
      OnTimer();
      ArmTimer();
      break;
    case WM_SCHEDULER_WAKE:
      OnTimer();
      break;
    case WM_SCHEDULER_FORCE: {
      // The handler takes ownership of the string that ForceEvent allocated, so the string is
      // freed once the event has run.
      std::unique_ptr<std::string> key(reinterpret_cast<std::string*>(msg.lParam));
      RunForcedEvent(*key);
      break;
    }
    default:
      break;
  }
}

void CScheduler::Stop() {
  if (!IsRunning()) return;
  PostThreadMessage(WM_QUIT, 0, 0);
  WaitForExit(30000);
}

void CScheduler::Wake() { PostThreadMessage(WM_SCHEDULER_WAKE, 0, 0); }

void CScheduler::OnTimer() {
  try {
    const LONGLONG now = MinuteOf(Now());
    // Reached when OnTimer runs before InitInstance: the previous minute is taken as the last one
    // run, so the current minute runs once.
    if (!counting_) {
      lastMinute_ = now - 1;
      counting_ = true;
    }
    // A second call within the same minute, through Wake for instance, also returns here without
    // running anything.
    if (now <= lastMinute_) return;  // the clock went back: wait until it passes again
    LONGLONG first = lastMinute_ + 1;
    // Example: with lastMinute_ at 100, a current minute of 1540 is a gap of exactly 1440, so
    // minutes 101 through 1540 all run; at 1541 only minute 1541 runs.
    if (now - lastMinute_ > kMostMinutesMadeUp) {
      Log(kSchedulerLogDebug, "Clock moved forward by %lld minutes - running only the current one",
          static_cast<long long>(now - lastMinute_));
      first = now;
    }
    CLockGuard<CLockableMap> guard(m_Events);
    for (LONGLONG minute = first; minute <= now; ++minute) {
      RunMinute(minute);
      // lastMinute_ moves forward after each minute, so if RunMinute throws, the minutes before it
      // stay done and the next call starts again with the one that threw.
      lastMinute_ = minute;
    }
  } catch (...) {
    Log(kSchedulerLogDebug, "%s", "Caught unknown exception in CScheduler::OnTimer() - ignoring");
    Log(kSchedulerLogTimer, "%s", "Caught unknown exception in CScheduler::OnTimer() - ignoring");
  }
}

void CScheduler::RunMinute(LONGLONG minute) {
  const COleDateTime t = StartOfMinute(minute);
  for (auto& [key, pObject] : m_Events) {
    auto* pEvent = static_cast<CScheduleEvent*>(pObject);
    if (!pEvent->IsDue(t)) continue;
    pEvent->DoEvent(*this);
    Log(kSchedulerLogEvents, "Event processed: %s", pEvent->Description.c_str());
  }
}

BOOL CScheduler::ForceEvent(const std::string& key) {
  // The string is released only after the post succeeds; when the thread is not running or the
  // post fails, unique_ptr frees it.
  auto pKey = std::make_unique<std::string>(key);
  if (!IsRunning() ||
      !PostThreadMessage(WM_SCHEDULER_FORCE, 0, reinterpret_cast<LPARAM>(pKey.get())))
    return FALSE;
  pKey.release();
  return TRUE;
}

void CScheduler::RunForcedEvent(const std::string& key) {
  try {
    CLockGuard<CLockableMap> guard(m_Events);
    // IsDue is never consulted here, so Enabled and the event's timing do not matter; an unknown
    // key does nothing.
    CScheduleEvent* pEvent = FindEvent(key);
    if (pEvent == nullptr) return;
    pEvent->DoEvent(*this);
    Log(kSchedulerLogEvents, "Event forced: %s", pEvent->Description.c_str());
  } catch (...) {
    // A forced event that fails leaves the scheduler as it was.
  }
}

CScheduleEvent* CScheduler::FindEvent(const std::string& key) {
  CObject* pObject = nullptr;
  return m_Events.Lookup(key, pObject) ? static_cast<CScheduleEvent*>(pObject) : nullptr;
}

void CScheduler::AddEvent(CScheduleEvent* pEvent) {
  CLockGuard<CLockableMap> guard(m_Events);
  if (pEvent->ID == 0) pEvent->ID = NextEventId();
  const std::string key = EventKey(pEvent->ID);
  CScheduleEvent* pOld = FindEvent(key);
  m_Events.SetAt(key, pEvent);
  // The check keeps an event re-added under its own key from being deleted.
  if (pOld != pEvent) delete pOld;
}

DWORD CScheduler::NextEventId() {
  CLockGuard<CLockableMap> guard(m_Events);
  DWORD highest = 0;
  for (auto& [key, pObject] : m_Events)
    highest = std::max(highest, static_cast<CScheduleEvent*>(pObject)->ID);
  // With no events the first ID is 1.
  return highest + 1;
}

void CScheduler::DeleteAllEvents() {
  CLockGuard<CLockableMap> guard(m_Events);
  for (auto& [key, pObject] : m_Events) delete pObject;
  m_Events.RemoveAll();
}

size_t CScheduler::EventCount() {
  CLockGuard<CLockableMap> guard(m_Events);
  return m_Events.GetCount();
}

void CScheduler::Serialize(CArchive& ar) {
  CLockGuard<CLockableMap> guard(m_Events);
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(LoggingEnabled.load()) << LogOptions.load();
    m_Events.Serialize(ar);
    return;
  }
  DWORD enabled = 0, options = 0;
  ar >> enabled >> options;
  LoggingEnabled = enabled != 0;
  LogOptions = options;
  m_Events.Serialize(ar);
  const std::string error = m_Events.GetSerializeError();
  if (!error.empty()) throw CArchiveException(CArchiveException::badClass, error);
}

void CScheduler::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // The events written before go; the key itself stays where it stands among its siblings.
  RegDeleteTree((keyPath + "\\Events").c_str());
  RegSetInt(key, "LoggingEnabled", LoggingEnabled ? 1 : 0);
  RegSetInt(key, "LogOptions", LogOptions);
  CLockGuard<CLockableMap> guard(m_Events);
  for (auto& [name, pObject] : m_Events)
    static_cast<CScheduleEvent*>(pObject)->SaveToRegistry(keyPath + "\\Events\\" + name);
}

void CScheduler::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  LoggingEnabled = RegGetInt(key, "LoggingEnabled", 1) != 0;
  LogOptions = RegGetInt(key, "LogOptions", 47);
  const std::string events = keyPath + "\\Events";
  // The existing events are not cleared. Each event's key comes from the ID it loads rather than
  // from the subkey name, and AddEvent replaces any event that has the same key.
  for (const std::string& name : RegGetSubKeyNames(events)) {
    auto pEvent = std::make_unique<CScheduleEvent>();
    pEvent->LoadFromRegistry(events + "\\" + name);
    AddEvent(pEvent.release());
  }
}

void CScheduler::OpenLog() {
  std::lock_guard<std::mutex> guard(logLock_);
  BOOL enabled = LoggingEnabled;
  // OpenLogOrAuditFile can clear enabled; the result is copied back into LoggingEnabled.
  OpenLogOrAuditFile(logFile_, enabled, LogFileKind::SchedulerLog);
  LoggingEnabled = enabled;
}

void CScheduler::Log(DWORD level, const char* format, ...) {
  if ((LogOptions & level) == 0) return;
  const SchedulerLogRow* pRow = nullptr;
  for (const SchedulerLogRow& row : kLogRows)
    if (row.level == level) pRow = &row;
  if (pRow == nullptr) return;
  LogFileHandle file;
  {
    std::lock_guard<std::mutex> guard(logLock_);
    file = logFile_;
  }
  if (!file) return;
  // For the Config level the formatted text is dropped and the line is just the time and "\tConfig
  // changed".
  std::string line = Now().Format("%c") + pRow->label;
  if (pRow->withText) {
    std::string text;
    va_list args;
    va_start(args, format);
    FormatString(text, format, args);
    va_end(args);
    line += text;
  }
  Engine().LogText(file, line + "\r\n");
}
