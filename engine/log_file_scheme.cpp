#include "engine/log_file_scheme.h"

#include <vector>

#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "platform/file_system.h"

namespace {
// Where each kind of file lives: the "Settings" value that names its folder, that value's
// default, and the fixed first part of its name (nullptr: the owner's name). Windows opened
// these with share modes; files on Linux have none, so the table carries none.
struct LogFileRow {
  LogFileKind kind;
  const char* folderValue;
  const char* folderDefault;
  const char* fixedName;
};

constexpr LogFileRow kLogFileTable[] = {
    {LogFileKind::ServiceLog, "LogFileDirectory", "Logs", nullptr},
    {LogFileKind::AuditFile, "AuditDirectory", "Audit", nullptr},
    {LogFileKind::DialerLog, "LogFileDirectory", "Logs", "Dialer"},
    {LogFileKind::SchedulerLog, "LogFileDirectory", "Logs", "Scheduler"},
};

const LogFileRow& RowFor(LogFileKind kind) {
  for (const LogFileRow& row : kLogFileTable) {
    if (row.kind == kind) return row;
  }
  return kLogFileTable[0];
}

// The folder named in the registry, with "/" for "\". An empty value is the program's folder
// (the current directory) rather than the root of the file system.
std::string LogFolder(const LogFileRow& row) {
  std::string folder = RegGetString("Settings", row.folderValue, row.folderDefault);
  BackslashesToSlashes(folder);
  return folder.empty() ? std::string(".") : folder;
}

// Today's file of that kind and owner, in that folder; the date is the local date in English
// ("16Dec98") whatever the locale.
std::string LogFilePath(const LogFileRow& row, const std::string& folder,
                        const std::string& ownerName) {
  const std::string name = row.fixedName != nullptr ? row.fixedName : LogFileNamePart(ownerName);
  const std::string date = GetCurrentLocalTime().Format("%d%b%y");
  return FormatString("%s/%s.%s.log", folder.c_str(), name.c_str(), date.c_str());
}

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The date a file name carries as "<name>.<ddMmmyy>.log" (a suffix may follow ".log"), in the
// century that puts it nearest to `today`. FALSE for any other name.
BOOL DateOfLogFileName(const std::string& fileName, const COleDateTime& today, COleDateTime& date) {
  const size_t log = fileName.rfind(".log");
  if (log == std::string::npos || log < 8) return FALSE;
  const size_t rest = log + 4;
  if (rest != fileName.size() && fileName[rest] != '.') return FALSE;
  // Only a suffix that follows the name's own ".log" counts: the last ".log" must be it.
  const std::string stamp = fileName.substr(log - 8, 8);
  if (stamp[0] != '.') return FALSE;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(stamp[1]) || !digit(stamp[2]) || !digit(stamp[6]) || !digit(stamp[7])) return FALSE;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (stamp.compare(3, 3, kMonthNames[i]) == 0) month = i + 1;
  }
  if (month == 0) return FALSE;
  const int day = (stamp[1] - '0') * 10 + (stamp[2] - '0');
  const int yy = (stamp[6] - '0') * 10 + (stamp[7] - '0');
  int year = today.GetYear() - today.GetYear() % 100 + yy;
  if (year > today.GetYear() + 49) year -= 100;
  if (year < today.GetYear() - 50) year += 100;
  return date.SetDate(year, month, day) == 0;
}

// The distinct folders that hold the engine's dated files.
std::vector<std::string> LogFolders() {
  std::vector<std::string> folders;
  for (const LogFileRow& row : kLogFileTable) {
    const std::string folder = LogFolder(row);
    bool known = false;
    for (const std::string& seen : folders) known = known || seen == folder;
    if (!known) folders.push_back(folder);
  }
  return folders;
}
}  // namespace

std::string LogFileFolder(LogFileKind kind) { return LogFolder(RowFor(kind)); }

std::string TodaysLogFilePath(LogFileKind kind, const std::string& ownerName) {
  const LogFileRow& row = RowFor(kind);
  return LogFilePath(row, LogFolder(row), ownerName);
}

std::string LogFileNamePart(const std::string& ownerName) {
  std::string part;
  part.reserve(ownerName.size());
  for (size_t i = 0; i < ownerName.size(); ++i) {
    const char c = ownerName[i];
    if (c == '.' && i + 1 < ownerName.size() && ownerName[i + 1] == '.') {
      part += '_';
      ++i;
    } else if (c == '/' || c == '\\' || c == '\0') {
      part += '_';
    } else {
      part += c;
    }
  }
  return part;
}

BOOL OpenLogOrAuditFile(LogFileHandle& file, BOOL& loggingEnabled, LogFileKind kind,
                        const std::string& ownerName) {
  // Lines already queued for the old file keep it open until they are written.
  file.reset();
  if (!loggingEnabled) return FALSE;
  try {
    const LogFileRow& row = RowFor(kind);
    const std::string folder = LogFolder(row);
    CreateDirectory(folder);  // usually there already; a real failure shows in the open below
    file = CLogFile::Open(LogFilePath(row, folder, ownerName));
  } catch (...) {
    file.reset();
  }
  if (!file) {
    loggingEnabled = FALSE;
    return FALSE;
  }
  return TRUE;
}

DWORD DaysToKeepLogFiles() {
  return RegGetInt("Settings", "DaysToKeepLogFiles", kDefaultDaysToKeepLogFiles);
}

int DeleteExpiredLogFiles(DWORD daysKept, const COleDateTime& today) {
  if (daysKept == 0) return 0;
  COleDateTime midnight;
  if (midnight.SetDate(today.GetYear(), today.GetMonth(), today.GetDay()) != 0) return 0;
  // A file last written before the start of the oldest day kept is done with.
  const COleDateTime oldestKept = midnight - COleDateTimeSpan(static_cast<double>(daysKept - 1));
  const double writtenSince = GetSystemTimeAsUnixSeconds() - (today - oldestKept).GetTotalSeconds();
  int deleted = 0;
  for (const std::string& folder : LogFolders()) {
    std::vector<std::string> names;
    if (!ListFolder(folder, names)) continue;
    for (const std::string& name : names) {
      COleDateTime date;
      if (!DateOfLogFileName(name, today, date) || !(date < oldestKept)) continue;
      const std::string path = folder + "/" + name;
      FileFacts facts;
      if (!GetFileFacts(path, facts) || facts.isFolder) continue;
      if (static_cast<double>(facts.lastWriteSeconds) >= writtenSince) continue;
      if (DeleteFile(path)) ++deleted;
    }
  }
  return deleted;
}

int CLogRetention::Tick() {
  const COleDateTime now = GetCurrentLocalTime();
  if (now.GetYear() == lastYear_ && now.GetDayOfYear() == lastDayOfYear_) return 0;
  lastYear_ = now.GetYear();
  lastDayOfYear_ = now.GetDayOfYear();
  return DeleteExpiredLogFiles(DaysToKeepLogFiles(), now);
}
