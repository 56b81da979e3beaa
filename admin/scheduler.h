// CScheduler: the thread that runs the scheduled events. It wakes at each wall-clock minute of
// its clock and runs, in the events' key order, every event due in each minute that has come
// since the last one it ran: no minute runs twice and none is skipped, whether a long action
// held the thread or the clock was stepped. A clock stepped back waits until it passes the last
// minute run again; one stepped forward runs the minutes in between, up to a day of them (a
// larger step is taken as the clock being set, and only the new minute runs).
//
// Events are keyed by their ID as ten digits ("%010u"). The events' lock is held while a minute
// runs, so actions run with it held and take their targets' locks inside it. A forced event
// (ForceEvent, the console's command) is run by the scheduler thread too, so that an action such
// as "Terminate all sessions" may end the very console that asked.
//
// The scheduler log "<LogFileDirectory>/Scheduler.<date>.log" gets the lines whose level bit is
// in LogOptions (default 47): 1, 2, 32 "time\ttext"; 4 "time\tDebug:\ttext"; 8
// "time\tConfig changed"; 16 "time\tError:\ttext"; each ends "\r\n".
//
// Serialized form: LoggingEnabled, LogOptions (DWORDs), then the events as a lockable map.
// Registry under the owner's key ("Scheduler"): DWORDs "LoggingEnabled" (1) and "LogOptions"
// (47), each event under "<key>\Events\<event key>".
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "framework/lockable_map.h"
#include "framework/serializable.h"
#include "platform/log_file.h"
#include "platform/ole_types.h"
#include "platform/win_thread.h"

class CScheduleEvent;
class ISchedulerClock;

enum SchedulerLogLevel : DWORD {
  kSchedulerLogTimer = 1,
  kSchedulerLogEvents = 2,
  kSchedulerLogDebug = 4,
  kSchedulerLogConfig = 8,
  kSchedulerLogError = 16,
  kSchedulerLogThread = 32,
};

// Thread messages of the scheduler.
constexpr UINT WM_SCHEDULER_FORCE = WM_USER + 70;  // lParam: a new std::string, the event key
constexpr UINT WM_SCHEDULER_WAKE = WM_USER + 71;   // run the minutes that have come

class CScheduler : public CWinThread, public CObject {
  DECLARE_SERIAL(CScheduler)

 public:
  CScheduler();
  ~CScheduler() override;

  // The clock the minutes are taken from (the system's unless a test gives its own, before the
  // thread starts).
  void SetClock(ISchedulerClock* pClock) { clock_ = pClock; }
  COleDateTime Now();

  // The thread: opens the log and starts counting minutes from the current one.
  BOOL InitInstance() override;
  int ExitInstance() override;
  void OnThreadMessage(const MSG& msg) override;
  // Ends the thread and waits for it (the engine's shutdown).
  void Stop();
  // Asks the thread to run the minutes that have come now (tests that stepped their clock).
  void Wake();

  // Runs every minute since the last one run up to the clock's current one (the timer's work).
  void OnTimer();
  // Queues the event of that key to run at once on the scheduler thread, whatever its Enabled
  // and timing; FALSE when the thread is not running. A key that names no event does nothing.
  BOOL ForceEvent(const std::string& key);
  // Runs the event of that key now, in the calling thread, and logs "Event forced: %s".
  void RunForcedEvent(const std::string& key);

  // Enters the event (owned from then on) under its key, numbering it first when its ID is 0;
  // an event of the same key is replaced and deleted.
  void AddEvent(CScheduleEvent* pEvent);
  DWORD NextEventId();
  void DeleteAllEvents();
  size_t EventCount();
  // The event of that key, valid while the caller holds the events' lock (Events()).
  CScheduleEvent* FindEvent(const std::string& key);
  CLockableMap& Events() { return m_Events; }

  void Serialize(CArchive& ar) override;
  virtual void SaveToRegistry(const std::string& keyPath);
  virtual void LoadFromRegistry(const std::string& keyPath);

  // (Re)opens today's log when LoggingEnabled is set; when it cannot, logging goes off.
  void OpenLog();
  void Log(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  std::atomic<BOOL> LoggingEnabled{TRUE};
  std::atomic<DWORD> LogOptions{47};

 private:
  void RunMinute(LONGLONG minute);
  // Sets the timer to fire at the start of the clock's next minute.
  void ArmTimer();

  CLockableMap m_Events;
  ISchedulerClock* clock_;
  std::mutex logLock_;
  LogFileHandle logFile_;
  LONGLONG lastMinute_ = 0;  // the last minute run; the thread alone uses it
  bool counting_ = false;   // lastMinute_ is set
  UINT timerId_ = 0;
};
