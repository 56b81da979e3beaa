// The simulated modem behind the dial-up entry points: connections live in this process, their
// scripts are read from the store when they are dialled, and one worker thread plays the
// scripted steps (and sends the notifications) in time order.
#include "platform/ras_api.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds the "Installed" flag that LoadRasLibrary reads; each phonebook entry is one subkey under
// kPhonebookKey, named after the entry.
const char kDialupKey[] = "SYSTEM\\Dial-up";
const char kPhonebookKey[] = "SYSTEM\\Dial-up\\Phonebook";
// Used when an entry has no "Steps" value: eight steps 20 ms apart, then the end of the dial at
// once, so a default dial connects about 160 ms after RasDial.
const char kDefaultSteps[] = "0:20 1:20 2:20 3:20 4:20 5:20 10:20 11:20";
// Numbers used only in this file: 730 when a projection is asked of a link that is not connected,
// and 638 when a synchronous dial ends unconnected with no error recorded, as with NeverConnects.
constexpr DWORD ERROR_PROJECTION_NOT_COMPLETE = 730;
constexpr DWORD ERROR_REQUEST_TIMEOUT = 638;

// The texts of the errors that the simulated modem gives and that the dialer names.
struct ErrorText {
  DWORD code;
  const char* text;
};
// SimRasGetErrorString searches this table in order. A number missing here but between 600 and 799
// still gets a generic text, and 6 and 8 are listed so that they get texts too.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available to process this command."},
    {PENDING, "An operation is pending."},
    {ERROR_BUFFER_TOO_SMALL, "The buffer is too small."},
    {ERROR_OUT_OF_BUFFERS, "The system has run out of dial-up buffers."},
    {ERROR_CANNOT_LOAD_PHONEBOOK, "The phonebook file could not be loaded."},
    {ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, "The phonebook entry could not be found."},
    {ERROR_CORRUPT_PHONEBOOK, "The phonebook file is damaged."},
    {ERROR_DISCONNECTION, "The connection was closed."},
    {ERROR_REMOTE_DISCONNECTION, "The line was disconnected by the remote end."},
    {ERROR_REQUEST_TIMEOUT, "The dial did not complete in time."},
    {676, "The line is busy."},
    {678, "There was no answer."},
    {680, "There was no dial tone."},
    {691, "The user name or password was refused by the remote end."},
    {718, "The remote end did not answer the link negotiation in time."},
    {ERROR_PROJECTION_NOT_COMPLETE, "The network settings of the link are not complete."},
    {ERROR_PROTOCOL_NOT_CONFIGURED, "No network protocol is set up for the link."},
};

// One scripted step: the connection state to enter, and the delay in ms after the previous step
// was played, or after RasDial for the first step.
struct Step {
  DWORD state;
  DWORD delayMs;
};

// One entry's behaviour, read from the store when it is dialled.
struct Script {
  std::vector<Step> steps;
  std::string address = "10.64.0.2";
  // Nonzero: RasDial fails with this error before any step is scheduled.
  DWORD dialError = 0;
  // With dialError set, RasDial also hands back a connection that keeps the error and stays until
  // it is hung up.
  bool dialErrorHandle = false;
  // Nonzero: after the last step this error is recorded in place of connecting.
  DWORD lineError = 0;
  bool neverConnects = false;
  // Ms from a hang-up until the connection is erased; 0 erases it at once.
  DWORD hangUpDelay = 0;
  // Ms after connecting until the line drops; 0 means it never drops.
  DWORD dropAfter = 0;
  std::string deviceType = "modem";
  std::string deviceName = "Simulated modem";
};

// A value whose size is not four bytes counts as missing and yields fallback; the stored type is
// not compared.
DWORD ReadDword(HKEY key, const char* name, DWORD fallback) {
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  if (RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      size != sizeof value)
    return fallback;
  return value;
}

// Asks first for the size, then reads into a buffer of that size and cuts the result at its first
// NUL, which drops the stored terminator. If either read fails, fallback is returned.
std::string ReadString(HKEY key, const char* name, const std::string& fallback) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueEx(key, name, &type, nullptr, &size) != ERROR_SUCCESS) return fallback;
  std::string text(size, '\0');
  if (RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS)
    return fallback;
  text.resize(std::strlen(text.c_str()));
  return text;
}

// "state:delay" pairs separated by spaces or commas; a pair that does not parse is skipped.
std::vector<Step> ParseSteps(const std::string& text) {
  std::vector<Step> steps;
  size_t at = 0;
  while (at < text.size()) {
    // Each space or comma ends a pair. Adjacent separators give empty pairs, which are skipped, so
    // "0:20,,1:20" yields two steps.
    const size_t end = text.find_first_of(" ,", at);
    const std::string pair = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const size_t colon = pair.find(':');
    if (pair.empty() || colon == std::string::npos) continue;
    char* stop = nullptr;
    // Base 0 takes decimal, 0x hex or leading-0 octal. The number must end exactly at the colon,
    // so "5a:20" stops at the a and is skipped.
    const unsigned long state = std::strtoul(pair.c_str(), &stop, 0);
    if (stop != pair.c_str() + colon) continue;
    const unsigned long delay = std::strtoul(pair.c_str() + colon + 1, &stop, 10);
    // The delay is decimal, must fill the rest of the pair and be at most 600000 ms. An empty
    // delay, as in "3:", parses as 0 and is kept.
    if (*stop != '\0' || delay > 600000) continue;
    steps.push_back({static_cast<DWORD>(state), static_cast<DWORD>(delay)});
  }
  return steps;
}

// An empty name or one holding a backslash is refused, so the key opened is always a direct child
// of the phonebook. It is opened with full access because ClearDialledByHand writes through it.
bool OpenEntry(const std::string& entry, HKEY* key) {
  if (entry.empty() || entry.find('\\') != std::string::npos) return false;
  return RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kPhonebookKey) + "\\" + entry).c_str(),
                      KEY_ALL_ACCESS, key) == ERROR_SUCCESS;
}

// Returns false only when the entry's key cannot be opened. Missing values keep their defaults. A
// Steps value that parses to nothing leaves no steps, so the dial goes straight to its end.
bool ReadScript(const std::string& entry, Script& script) {
  HKEY key = nullptr;
  if (!OpenEntry(entry, &key)) return false;
  script.steps = ParseSteps(ReadString(key, "Steps", kDefaultSteps));
  script.address = ReadString(key, "Address", script.address);
  script.dialError = ReadDword(key, "DialError", 0);
  script.dialErrorHandle = ReadDword(key, "DialErrorHandle", 0) != 0;
  script.lineError = ReadDword(key, "LineError", 0);
  script.neverConnects = ReadDword(key, "NeverConnects", 0) != 0;
  script.hangUpDelay = ReadDword(key, "HangUpDelay", 0);
  script.dropAfter = ReadDword(key, "DropAfter", 0);
  script.deviceType = ReadString(key, "DeviceType", script.deviceType);
  script.deviceName = ReadString(key, "DeviceName", script.deviceName);
  RegCloseKey(key);
  return true;
}

// Gives the phonebook's subkey names in enumeration order, or none when the phonebook key is
// missing. An index that returns neither success nor the end of the list is skipped, and the walk
// goes on.
std::vector<std::string> PhonebookEntries() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPhonebookKey, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  for (DWORD index = 0;; ++index) {
    char name[RAS_MaxEntryName + 1];
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyEx(key, index, name, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS) names.emplace_back(name);
  }
  RegCloseKey(key);
  return names;
}

// Truncates to size - 1 characters and NUL-terminates whenever size is nonzero.
void CopyText(char* to, size_t size, const std::string& from) {
  std::snprintf(to, size, "%s", from.c_str());
}

// Holds the shared state behind the entry points: connections by handle, events by due time, and
// one worker thread that plays the events. Every member that reads or changes connections_ or
// events_ runs under lock_; the worker gives up the lock only while it calls a notifier.
class SimulatedModem {
 public:
  // Created on first use; the function-local static is initialised once, even when several threads
  // call Get for the first time together.
  static SimulatedModem& Get() {
    // Never destroyed: its thread may be waiting when the process ends.
    static SimulatedModem* modem = new SimulatedModem;
    return *modem;
  }

  // The script is read before lock_ is taken; a missing entry fails with 623 and leaves
  // *connection at 0.
  DWORD Dial(const RASDIALPARAMS* params, RasDialNotifier notifier, void* context,
             HRASCONN* connection) {
    if (params == nullptr || connection == nullptr) return ERROR_INVALID_PARAMETER_RAS;
    *connection = kNoRasConnection;
    Script script;
    if (!ReadScript(params->szEntryName, script)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    std::unique_lock<std::mutex> lock(lock_);
    // The DialError path schedules no steps. A connection made with DialErrorHandle stays in
    // OpenPort, holding the error, until it is hung up.
    if (script.dialError != 0) {
      if (!script.dialErrorHandle) return script.dialError;
      Connection& link = Add(params->szEntryName, script, nullptr, nullptr);
      link.error = script.dialError;
      *connection = link.handle;
      return script.dialError;
    }
    Connection& link = Add(params->szEntryName, script, notifier, context);
    const HRASCONN handle = link.handle;
    *connection = handle;
    // Step 0 plays after its own delay; with no steps, the end of the dial is scheduled at once.
    Schedule(handle, EventKind::Step, 0, script.steps.empty() ? 0 : script.steps[0].delayMs);
    // Asynchronous: progress comes through the notifier, possibly before this return reaches the
    // caller.
    if (notifier != nullptr) return 0;
    // Synchronous: wait for the end of the dial.
    changed_.wait(lock, [&] {
      auto it = connections_.find(handle);
      return it == connections_.end() || it->second.finished;
    });
    auto it = connections_.find(handle);
    if (it == connections_.end()) return ERROR_DISCONNECTION;
    if (it->second.state == RASCS_Connected) return 0;
    // A failed dial reports its error; one that finished without an error, such as NeverConnects
    // or a delayed hang-up, reports 638.
    return it->second.error != 0 ? it->second.error : ERROR_REQUEST_TIMEOUT;
  }

  DWORD EnumConnections(RASCONN* records, DWORD* bytes, DWORD* count) {
    if (bytes == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER_RAS;
    // Called before locking because it takes lock_ itself, and std::mutex is not recursive.
    AdoptDialledByHand();
    std::lock_guard<std::mutex> lock(lock_);
    const DWORD needed = static_cast<DWORD>(connections_.size() * sizeof(RASCONN));
    *count = static_cast<DWORD>(connections_.size());
    // A null buffer counts as too small whatever *bytes says. For example, three connections need
    // 3 * sizeof(RASCONN) bytes, and *count is set either way.
    if (records == nullptr || *bytes < needed) {
      *bytes = needed;
      return ERROR_BUFFER_TOO_SMALL;
    }
    DWORD i = 0;
    // Failed, dropped and hanging-up connections are listed too, in handle order, which is the
    // order they were made.
    for (const auto& [handle, link] : connections_) {
      RASCONN& record = records[i++];
      // Reset so that dwSize holds this layout's size, whatever the caller put there.
      record = RASCONN{};
      record.hrasconn = handle;
      CopyText(record.szEntryName, sizeof record.szEntryName, link.entry);
      CopyText(record.szDeviceType, sizeof record.szDeviceType, link.script.deviceType);
      CopyText(record.szDeviceName, sizeof record.szDeviceName, link.script.deviceName);
    }
    *bytes = needed;
    return 0;
  }

  DWORD ConnectStatus(HRASCONN handle, RASCONNSTATUS* status) {
    if (status == nullptr) return ERROR_INVALID_PARAMETER_RAS;
    std::lock_guard<std::mutex> lock(lock_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) return ERROR_INVALID_HANDLE;
    const Connection& link = it->second;
    // During a delayed hang-up the connection reads Disconnected with no error; once the Gone
    // event erases it, the handle reads invalid.
    status->rasconnstate = link.hangingUp ? RASCS_Disconnected : link.state;
    status->dwError = link.hangingUp ? 0 : link.error;
    CopyText(status->szDeviceType, sizeof status->szDeviceType, link.script.deviceType);
    CopyText(status->szDeviceName, sizeof status->szDeviceName, link.script.deviceName);
    return 0;
  }

  DWORD HangUp(HRASCONN handle) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) return ERROR_INVALID_HANDLE;
    Connection& link = it->second;
    // A repeated hang-up of the same handle returns 0 and changes nothing.
    if (link.hangingUp) return 0;
    link.hangingUp = true;
    // Marks the dial as ended, so a synchronous RasDial waiting on this connection returns.
    link.finished = true;
    // Clears the store value so that the next enumeration does not adopt the entry again.
    if (link.dialledByHand) ClearDialledByHand(link.entry);
    if (link.script.hangUpDelay == 0) {
      connections_.erase(it);
    } else {
      // From now on Play ignores any Step and Drop events still queued for this handle.
      Schedule(handle, EventKind::Gone, 0, link.script.hangUpDelay);
    }
    changed_.notify_all();
    return 0;
  }

  DWORD ProjectionInfo(HRASCONN handle, DWORD projection, void* buffer, DWORD* bytes) {
    if (projection != RASP_PppIp || buffer == nullptr || bytes == nullptr)
      return ERROR_INVALID_PARAMETER_RAS;
    // The size check comes before the handle lookup, so a short buffer learns the needed size even
    // for an unknown handle.
    if (*bytes < sizeof(RASPPPIP)) {
      *bytes = sizeof(RASPPPIP);
      return ERROR_BUFFER_TOO_SMALL;
    }
    std::lock_guard<std::mutex> lock(lock_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) return ERROR_INVALID_HANDLE;
    // A dropped line is in state Disconnected, so it also gets 730.
    if (it->second.hangingUp || it->second.state != RASCS_Connected)
      return ERROR_PROJECTION_NOT_COMPLETE;
    RASPPPIP* ip = static_cast<RASPPPIP*>(buffer);
    ip->dwError = 0;
    CopyText(ip->szIpAddress, sizeof ip->szIpAddress, it->second.script.address);
    // The server address is fixed; only the client address comes from the entry.
    CopyText(ip->szServerIpAddress, sizeof ip->szServerIpAddress, "10.64.0.1");
    return 0;
  }

  // Also waits for a notification being delivered, so that its receiver may go afterwards.
  void Reset() {
    std::unique_lock<std::mutex> lock(lock_);
    // nextHandle_ is not reset, so a handle from before the reset reads invalid rather than naming
    // a new connection.
    connections_.clear();
    events_.clear();
    changed_.wait(lock, [this] { return !notifying_; });
    // Wakes synchronous dials, which find their connection gone and return 628.
    changed_.notify_all();
  }

 private:
  // Step plays scripted step number step, or the end of the dial once past the last step; Drop
  // disconnects a connected line; Gone erases a connection whose hang-up was delayed.
  enum class EventKind { Step, Drop, Gone };
  struct Event {
    HRASCONN handle;
    EventKind kind;
    size_t step;
  };
  struct Connection {
    HRASCONN handle = kNoRasConnection;
    std::string entry;
    Script script;
    DWORD state = RASCS_OpenPort;
    DWORD error = 0;
    bool hangingUp = false;
    bool finished = false;  // the dial has ended: connected, failed or its steps ran out
    // Set for connections adopted from the store's DialedByHand; hanging one up clears that value.
    bool dialledByHand = false;
    // Null for synchronous dials, adopted connections and DialErrorHandle connections, which get
    // no notifications.
    RasDialNotifier notifier = nullptr;
    void* context = nullptr;
  };

  // worker_ is declared last, so the mutex, maps and condition variables are built before Work
  // starts. The thread is detached because the object is never destroyed.
  SimulatedModem() : worker_([this] { Work(); }) { worker_.detach(); }

  // The caller holds lock_. Handles count up from 1, leaving 0 for no connection. The returned
  // reference stays valid while other connections are added or erased, because std::map does not
  // move its elements.
  Connection& Add(const std::string& entry, const Script& script, RasDialNotifier notifier,
                  void* context) {
    Connection link;
    link.handle = nextHandle_++;
    link.entry = entry;
    link.script = script;
    link.notifier = notifier;
    link.context = context;
    return connections_[link.handle] = link;
  }

  // The caller holds lock_. Events with equal due times keep their scheduling order, since the
  // multimap inserts after equal keys. The notify cuts short a worker that is waiting for a later
  // event.
  void Schedule(HRASCONN handle, EventKind kind, size_t step, DWORD delayMs) {
    events_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), Event{handle, kind, step});
    wake_.notify_all();
  }

  // The entries whose "DialedByHand" is set get a connected link when they have none. The
  // store is read under the lock, so that a hang-up (which clears the value under it) is never
  // followed by the link coming back.
  void AdoptDialledByHand() {
    std::lock_guard<std::mutex> lock(lock_);
    for (const std::string& entry : PhonebookEntries()) {
      HKEY key = nullptr;
      if (!OpenEntry(entry, &key)) continue;
      const bool set = ReadDword(key, "DialedByHand", 0) != 0;
      RegCloseKey(key);
      Script script;
      if (!set || !ReadScript(entry, script)) continue;
      // Any connection under the entry's name, even a failed or hanging-up one, blocks adoption;
      // an entry whose script cannot be read is skipped.
      bool present = false;
      for (const auto& [handle, link] : connections_) present = present || link.entry == entry;
      if (present) continue;
      // Adopted links start connected and finished, with no steps scheduled and no notifier.
      Connection& link = Add(entry, script, nullptr, nullptr);
      link.state = RASCS_Connected;
      link.finished = true;
      link.dialledByHand = true;
    }
  }

  // Static because it touches no member; HangUp calls it under lock_. It writes 0 rather than
  // deleting the value.
  static void ClearDialledByHand(const std::string& entry) {
    HKEY key = nullptr;
    if (!OpenEntry(entry, &key)) return;
    const DWORD zero = 0;
    RegSetValueEx(key, "DialedByHand", REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                  sizeof zero);
    RegCloseKey(key);
  }

  // Each wake, whether spurious or from Schedule, re-checks the earliest event, because a newly
  // scheduled event may be due sooner.
  void Work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      if (events_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = events_.begin();
      const Clock::time_point due = first->first;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      // Copied before erase, which frees the map node.
      const Event event = first->second;
      events_.erase(first);
      RasDialNotifier notifier = nullptr;
      void* context = nullptr;
      DWORD state = 0;
      DWORD error = 0;
      if (Play(event, notifier, context, state, error)) {
        changed_.notify_all();
        // The notifier runs without lock_, so it may call the entry points, which take the lock,
        // without deadlock. notifying_ lets Reset wait for it, and events that fall due meanwhile
        // wait until it returns.
        if (notifier != nullptr) {
          notifying_ = true;
          lock.unlock();
          notifier(context, event.handle, state, error, 0);
          lock.lock();
          notifying_ = false;
          changed_.notify_all();
        }
      }
    }
  }

  // Plays one event under the lock; TRUE when something changed. A notification to send is
  // left in notifier, state and error.
  bool Play(const Event& event, RasDialNotifier& notifier, void*& context, DWORD& state,
            DWORD& error) {
    auto it = connections_.find(event.handle);
    // Events of an erased connection are dropped.
    if (it == connections_.end()) return false;
    Connection& link = it->second;
    if (event.kind == EventKind::Gone) {
      connections_.erase(it);
      return true;
    }
    if (link.hangingUp) return false;
    if (event.kind == EventKind::Drop) {
      if (link.state != RASCS_Connected) return false;
      link.state = RASCS_Disconnected;
      link.error = ERROR_REMOTE_DISCONNECTION;
      return true;
    }
    const std::vector<Step>& steps = link.script.steps;
    // For example, with Steps "3:100 5:0": 100 ms after the dial, state 3 is set and step 1 is
    // scheduled at 0 ms. Step 1 sets state 5 and schedules step 2, which takes the end branches
    // below. Each played step sends a notification.
    if (event.step < steps.size()) {
      link.state = steps[event.step].state;
      const size_t next = event.step + 1;
      Schedule(link.handle, EventKind::Step, next, next < steps.size() ? steps[next].delayMs : 0);
    } else if (link.script.lineError != 0) {
      link.error = link.script.lineError;
      link.finished = true;
    } else if (link.script.neverConnects) {
      link.finished = true;
      // Returning true still wakes a synchronous dial, which then reports 638.
      return true;  // nothing more is heard of this dial
    } else {
      link.state = RASCS_Connected;
      link.finished = true;
      // The drop is timed from the moment of connecting.
      if (link.script.dropAfter != 0)
        Schedule(link.handle, EventKind::Drop, 0, link.script.dropAfter);
    }
    // The notification carries the state and error after this change.
    notifier = link.notifier;
    context = link.context;
    state = link.state;
    error = link.error;
    return true;
  }

  std::mutex lock_;
  std::condition_variable wake_;     // the worker: an event was scheduled
  std::condition_variable changed_;  // synchronous dials: a connection changed
  // Ordered by handle, so enumeration lists connections in the order they were made.
  std::map<HRASCONN, Connection> connections_;
  // Keyed by due time, so begin() is always the next event to play.
  std::multimap<Clock::time_point, Event> events_;
  HRASCONN nextHandle_ = 1;
  bool notifying_ = false;  // a notification is being delivered outside the lock
  std::thread worker_;
};

// The extensions and phonebook path are ignored; entries always come from the store.
DWORD SimRasDial(const RASDIALEXTENSIONS*, const char*, const RASDIALPARAMS* params,
                 RasDialNotifier notifier, void* context, HRASCONN* connection) {
  return SimulatedModem::Get().Dial(params, notifier, context, connection);
}

DWORD SimRasEnumConnections(RASCONN* connections, DWORD* bytes, DWORD* count) {
  return SimulatedModem::Get().EnumConnections(connections, bytes, count);
}

DWORD SimRasEnumEntries(const char*, const char*, RASENTRYNAME* entries, DWORD* bytes,
                        DWORD* count) {
  // Reads the store directly, without lock_. Uses the same size rules as connection enumeration:
  // *count is always set, and a null or short buffer gets ERROR_BUFFER_TOO_SMALL with the needed
  // size.
  if (bytes == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER_RAS;
  const std::vector<std::string> names = PhonebookEntries();
  const DWORD needed = static_cast<DWORD>(names.size() * sizeof(RASENTRYNAME));
  *count = static_cast<DWORD>(names.size());
  if (entries == nullptr || *bytes < needed) {
    *bytes = needed;
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    entries[i] = RASENTRYNAME{};
    CopyText(entries[i].szEntryName, sizeof entries[i].szEntryName, names[i]);
  }
  *bytes = needed;
  return 0;
}

DWORD SimRasGetConnectStatus(HRASCONN connection, RASCONNSTATUS* status) {
  return SimulatedModem::Get().ConnectStatus(connection, status);
}

// For example, 629 finds its table text, while 650 is not listed but lies within 600..799 and
// gives "Dial-up error 650."; a number outside both is refused.
DWORD SimRasGetErrorString(UINT error, char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return ERROR_INVALID_PARAMETER_RAS;
  for (const ErrorText& row : kErrorTexts) {
    if (row.code == error) {
      CopyText(buffer, size, row.text);
      return 0;
    }
  }
  if (error >= 600 && error < 800) {
    std::snprintf(buffer, size, "Dial-up error %u.", error);
    return 0;
  }
  return ERROR_INVALID_PARAMETER_RAS;
}

DWORD SimRasHangUp(HRASCONN connection) { return SimulatedModem::Get().HangUp(connection); }

DWORD SimRasGetProjectionInfo(HRASCONN connection, DWORD projection, void* buffer,
                              DWORD* bytes) {
  return SimulatedModem::Get().ProjectionInfo(connection, projection, buffer, bytes);
}

}  // namespace

// Reads the Installed flag on every call. On any failure, including a missing Dial-up key, the
// library is left as it was.
BOOL LoadRasLibrary(RasLibrary* library) {
  if (library == nullptr) return FALSE;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kDialupKey, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  const bool installed = ReadDword(key, "Installed", 0) != 0;
  RegCloseKey(key);
  if (!installed) return FALSE;
  library->RasDial = SimRasDial;
  library->RasEnumConnections = SimRasEnumConnections;
  library->RasEnumEntries = SimRasEnumEntries;
  library->RasGetConnectStatus = SimRasGetConnectStatus;
  library->RasGetErrorString = SimRasGetErrorString;
  library->RasHangUp = SimRasHangUp;
  library->RasGetProjectionInfo = SimRasGetProjectionInfo;
  return TRUE;
}

void RasResetSimulationForTests() { SimulatedModem::Get().Reset(); }
