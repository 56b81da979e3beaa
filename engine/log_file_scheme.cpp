#include "engine/log_file_scheme.h"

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
}  // namespace

std::string LogFileFolder(LogFileKind kind) { return LogFolder(RowFor(kind)); }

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
