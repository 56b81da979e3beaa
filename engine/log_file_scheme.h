// How log and audit files are named, where they live and how their owners open them. Every
// owner (a service, a user, the dialer, the scheduler) keeps its own file handle and its own
// logging-enabled flag and re-opens the file, so moving on to a file named with today's date,
// by calling OpenLogOrAuditFile again.
#pragma once

#include <string>

#include "platform/log_file.h"
#include "platform/ole_types.h"
#include "platform/win_types.h"

enum class LogFileKind {
  ServiceLog,    // "<LogFileDirectory>/<service name>.<date>.log"
  AuditFile,     // "<AuditDirectory>/<user name>.<date>.log"
  DialerLog,     // "<LogFileDirectory>/Dialer.<date>.log"
  SchedulerLog,  // "<LogFileDirectory>/Scheduler.<date>.log"
};

// (Re)opens an owner's file: closes `file`; when `loggingEnabled` is set, makes sure the folder
// exists (one level) and opens today's file at its end, created when missing. When it cannot be
// opened `loggingEnabled` is cleared and `file` stays empty: that owner writes no lines until
// its flag is set again and it re-opens. `ownerName` is the service's or user's name (unused
// for the dialer and the scheduler). Returns whether a file is open.
BOOL OpenLogOrAuditFile(LogFileHandle& file, BOOL& loggingEnabled, LogFileKind kind,
                        const std::string& ownerName = std::string());

// The folder where files of that kind live ("/" for "\"; "." for the program's folder when
// the setting is empty).
std::string LogFileFolder(LogFileKind kind);

// Today's file of that kind and owner, in its folder as LogFileFolder gives it.
std::string TodaysLogFilePath(LogFileKind kind, const std::string& ownerName = std::string());

// The owner's name as it appears in a file name: every "..", "/", "\" and NUL becomes "_", so
// that a name set by a console can never reach outside the log folder.
std::string LogFileNamePart(const std::string& ownerName);

// How many days of its log and audit files the engine keeps ("Settings" "DaysToKeepLogFiles",
// 14 unless set; 0 keeps every file).
constexpr DWORD kDefaultDaysToKeepLogFiles = 14;
DWORD DaysToKeepLogFiles();

// Deletes, in the folders of every kind of file, each file named like one of them
// ("<name>.<date>.log", also with a suffix after ".log" such as a compressor's ".1.gz") whose
// date lies `daysKept` days or more before `today`: with 14, today's file and those of the 13
// days before it stay. A file written to less than `daysKept` days ago stays whatever its name
// says (an owner that has not rolled over still writes to it), and nothing else in the folders is
// touched. 0 deletes nothing. Returns how many files went.
int DeleteExpiredLogFiles(DWORD daysKept, const COleDateTime& today);

// Runs DeleteExpiredLogFiles with the setting's days once per local date: at the first Tick and
// at the first Tick after the date changes.
//
//   CLogRetention retention;   // the engine's, ticked by its timer
//   retention.Tick();          // deletes at start-up and at each day's change, else does nothing
class CLogRetention {
 public:
  // Returns how many files went (0 when the date is the one of the last pass).
  int Tick();

 private:
  int lastYear_ = 0;
  int lastDayOfYear_ = 0;
};
