/*
 * Turns Win32-style event calls into lines appended to eventlog.txt in the home folder, also
 * handed to the systemd journal or, where there is none, to syslog. A process-wide message table,
 * swapped and searched under one mutex, gives each event id its text, into which Substitute puts
 * the insertion strings; with no entry the strings are joined instead. ReportEvent flattens text
 * and source name to one line and puts local time, type word and id before them. Sources are heap
 * objects holding just their name, freed by DeregisterEventSource.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/home.h"
#include "platform/journal_stream.h"
#include "platform/win32_error_codes.h"

struct EventSourceObject {
  std::string name;
};

namespace {

// The process's message table; looked up under its lock (events are few).
struct MessageTable {
  std::mutex lock;
  const EventMessage* entries = nullptr;
  size_t count = 0;
};

MessageTable& Messages() {
  static MessageTable* table = new MessageTable;  // outlives every static destructor
  return *table;
}

struct TypeName {
  WORD type;
  const char* word;
  int priority;  // syslog's
};

const TypeName kTypeNames[] = {
    {EVENTLOG_ERROR_TYPE, "Error", LOG_ERR},
    {EVENTLOG_WARNING_TYPE, "Warning", LOG_WARNING},
    {EVENTLOG_INFORMATION_TYPE, "Information", LOG_INFO},
    {EVENTLOG_AUDIT_SUCCESS, "Audit Success", LOG_NOTICE},
    {EVENTLOG_AUDIT_FAILURE, "Audit Failure", LOG_WARNING},
};

const TypeName& NameOfType(WORD type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry;
  }
  return kTypeNames[2];  // success and unknown types show as information
}

// The table's text for the id, or nullptr.
const char* FindMessage(DWORD id) {
  MessageTable& table = Messages();
  // The lock keeps entries and count a matching pair while RegisterEventMessageTable may swap
  // them; the text returned points into the registered table itself.
  std::lock_guard<std::mutex> lock(table.lock);
  for (size_t i = 0; i < table.count; ++i) {
    if (table.entries[i].id == id) return table.entries[i].text;
  }
  return nullptr;
}

// The message's text with %1..%99 replaced by the insertion strings and "%%" by "%". A number
// without a string, and any other '%', stay as they are.
std::string Substitute(const char* message, WORD numStrings, const char** strings) {
  std::string text;
  for (const char* p = message; *p != '\0'; ++p) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    if (p[1] == '%') {
      text += '%';
      ++p;
      continue;
    }
    int number = 0;
    const char* digits = p + 1;
    // At most two digits are read: with twelve strings, "%123" gives the twelfth string followed
    // by a literal 3.
    while (digits - p <= 2 && *digits >= '0' && *digits <= '9') {
      number = number * 10 + (*digits - '0');
      ++digits;
    }
    if (number >= 1 && number <= numStrings) {
      // A null insertion string adds nothing, as an empty one would.
      if (strings[number - 1] != nullptr) text += strings[number - 1];
      // Leaves p on the last digit so the loop's ++p resumes just after it.
      p = digits - 1;
    } else {
      // Only the '%' is added here; the digits are copied by the next passes, so "%7" with two
      // strings stays "%7".
      text += '%';
    }
  }
  return text;
}

std::string EventText(DWORD id, WORD numStrings, const char** strings) {
  if (const char* message = FindMessage(id)) return Substitute(message, numStrings, strings);
  std::string text;
  for (WORD i = 0; i < numStrings; ++i) {
    if (i > 0) text += ' ';
    if (strings[i] != nullptr) text += strings[i];
  }
  return text;
}

// One line: control characters become spaces, trailing ones go.
std::string OneLine(std::string text) {
  for (char& c : text) {
    // Tabs and line ends go too; bytes from 0x80 up are left as they are, so UTF-8 text passes
    // through.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string LocalTimeText() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool AppendLine(const std::string& path, const std::string& line) {
  int fd;
  do {
    // The file is created owner-only, and an open cut short by a signal is tried again.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // One write per line: O_APPEND keeps lines of several processes whole.
  size_t written = 0;
  bool ok = true;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes ends the loop as a failure rather than spinning.
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

void RegisterEventMessageTable(const EventMessage* table, size_t count) {
  MessageTable& messages = Messages();
  std::lock_guard<std::mutex> lock(messages.lock);
  messages.entries = table;
  // A null table gets count 0, so FindMessage never indexes through a null pointer.
  messages.count = table != nullptr ? count : 0;
}

HEVENTSOURCE RegisterEventSource(const char* sourceName) {
  if (sourceName == nullptr || *sourceName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new EventSourceObject{sourceName};
}

BOOL DeregisterEventSource(HEVENTSOURCE source) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete source;
  return TRUE;
}

BOOL ReportEvent(HEVENTSOURCE source, WORD type, WORD category, DWORD eventId, WORD numStrings,
                 const char** strings) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (numStrings > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const TypeName& typeName = NameOfType(type);
  const std::string text = OneLine(EventText(eventId, numStrings, strings));
  const std::string sourceName = OneLine(source->name);
  const std::string line = LocalTimeText() + " " + sourceName + " " + typeName.word + " " +
                           std::to_string(eventId) + " " + text + "\n";
  // Under systemd the journal takes the event from standard error; elsewhere syslog gets it.
  struct stat info;
  // The journal and syslog copies carry no time, type word or id; the type travels as the
  // priority.
  if (StandardErrorIsJournal())
    WriteJournalLine(typeName.priority, sourceName + ": " + text);
  else if (::stat("/dev/log", &info) == 0 && S_ISSOCK(info.st_mode))
    syslog(LOG_USER | typeName.priority, "%s: %s", sourceName.c_str(), text.c_str());
  // The file line is written whatever happened above, and only its failure makes the call fail.
  if (!AppendLine(GetHomeFolder() + "/eventlog.txt", line)) {
    SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kEventLog));
    return FALSE;
  }
  return TRUE;
}

void OutputDebugString(const char* text) {
  // The variable is looked up on every call, so setting it while the process runs takes effect at
  // once.
  if (text == nullptr || std::getenv("KORVANE_TRACE") == nullptr) return;
  size_t length = std::strlen(text);
  size_t written = 0;
  while (written < length) {
    ssize_t n = ::write(2, text + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the text silently; no newline is ever added.
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}
