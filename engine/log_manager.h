// The log thread: every log and audit line of the engine is appended to its file by this one
// thread, so that no session, service or timer ever waits for the disk. Writers format their
// line in their own thread and queue it with the file it belongs to; lines are written in the
// order in which they were queued, whole, and the lines queued one behind the other for one file
// in one write call.
#pragma once

#include <shared_mutex>
#include <string>

#include "platform/log_file.h"
#include "platform/win_thread.h"

// One queued line: the text exactly as its writer made it (line end included) and a reference
// to the file it goes to, which keeps that file open until the line is written.
struct CLogEntry {
  CLogEntry(LogFileHandle file, std::string text) : file(std::move(file)), text(std::move(text)) {}

  LogFileHandle file;
  std::string text;
};

class CLogManager : public CWinThread {
 public:
  CLogManager();
  // Stops the log thread, if it runs, after the lines already queued, and waits for it to end.
  ~CLogManager() override;

  // Creates the log thread; FALSE when it could not be created. From now on lines are queued.
  BOOL Start();
  // Asks the log thread to end once the lines queued so far are written; lines logged from
  // now on are dropped. Returns at once (WaitForExit waits for the thread itself).
  void Stop();

  // Formats the line (printf-style) and queues it for the file; returns at once and never
  // touches the file. Nothing is queued for a closed (empty) handle or while the log thread is
  // not running. Any thread may call it.
  void Log(const LogFileHandle& file, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same for a line that is already formatted: the text is written as it stands.
  void LogText(const LogFileHandle& file, const std::string& text);

  // The log thread's loop: it dispatches messages until WM_QUIT, which comes behind every line
  // queued before Stop, then runs ExitInstance. Whenever the queue has run dry it pauses a
  // moment before it waits, so that the lines queued meanwhile are written after one wake-up
  // of the thread rather than one each; a line is written at most that moment later.
  int Run() override;
  BOOL InitInstance() override;
  int ExitInstance() override;
  void OnThreadMessage(const MSG& msg) override;

  // In the log thread: writes one queued entry (lParam, a CLogEntry*) to its file and frees it,
  // with the entries for the same file queued right behind it.
  void OnLogEntry(WPARAM wParam, LPARAM lParam);

 private:
  static void WriteLines(const LogFileHandle& file, const std::string& lines);
  // Hands the entry to the log thread, or frees it when the thread does not take lines.
  void Queue(CLogEntry* entry);

  // Held shared while a line is posted and exclusively while the thread is started or told to
  // stop, so that no line can be posted behind WM_QUIT (where it would be dropped unwritten
  // and never freed) and every line posted before it is written.
  std::shared_mutex postLock_;
  bool acceptingLines_ = false;
};
