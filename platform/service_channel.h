// The control channel between a service's manager, its program and everyone else: where the
// Unix socket of a service lives, how to reach it, and the few text lines spoken on it. Only the
// service-control files of platform/ use this.
//
// Lines, each ended by "\n":
//   program -> manager:  "HELLO <pid>", then "STATUS <7 numbers>", "DONE <control>" and
//                        "STOP" (SIGINT or SIGTERM reached the program: send it the stop)
//   manager -> program:  "CONTROL <control>"
//   caller  -> manager:  "QUERY" or "CONTROL <control>"
//   manager -> caller:   "<error> <7 numbers>" (error 0 = done), after which it hangs up
// The 7 numbers are the SERVICE_STATUS fields in their order.
#pragma once

#include <string>

#include "platform/service_control.h"

namespace scm {

// Environment of a program started by a manager: the channel's path and the service's name.
constexpr char kChannelEnv[] = "KORVANE_SCM_CHANNEL";
constexpr char kServiceEnv[] = "KORVANE_SCM_SERVICE";

// Longest line that either side accepts.
constexpr size_t kMaxLine = 256;

// A service's files in the home's run folder: "<home>/run/<file>.scm" (the socket) and
// "<home>/run/<file>.scm-lock" (held by the manager for its whole life). <file> is the name in
// small letters with anything but letters, digits, '.', '-' and '_' written as %XX; a name
// longer than 64 characters that way is replaced by "~" and a hash of it.
std::string RunFolder(const std::string& home);
std::string ChannelPath(const std::string& home, const std::string& serviceName);
std::string LockPath(const std::string& home, const std::string& serviceName);

// Creates the run folder (mode 0700) when missing. FALSE with errno set on failure.
bool EnsureRunFolder(const std::string& home);

// Binds and listens on the socket at `path` (close-on-exec, non-blocking, mode 0600), removing
// a stale socket file first; the caller must hold the service's lock. -1 with errno on failure.
// Paths too long for a socket address are reached through a descriptor of their folder.
int ListenChannel(const std::string& path);
// Connects to the socket at `path` (close-on-exec, blocking). -1 with errno on failure.
int ConnectChannel(const std::string& path);

// Writes all of `text`, retrying on EINTR; never raises SIGPIPE. With `dontWait` a full socket
// buffer is a failure rather than a wait.
bool SendAll(int fd, const std::string& text, bool dontWait = false);

// Collects bytes read from a stream and hands out whole lines (without their "\n").
class LineBuffer {
 public:
  void Append(const char* data, size_t size) { data_.append(data, size); }
  // TRUE and the next line when one is complete.
  bool Next(std::string* line);
  // TRUE when more than kMaxLine bytes wait without a line end.
  bool Overflowed() const { return data_.size() > kMaxLine; }

 private:
  std::string data_;
};

// Reads one line from a blocking socket or pipe within `timeoutMs`. FALSE on end of stream (errno
// 0), error, time-out (ETIMEDOUT) or an over-long line (EMSGSIZE).
bool ReadLine(int fd, LineBuffer* buffer, std::string* line, int timeoutMs);

std::string FormatStatus(const SERVICE_STATUS& status);
// Reads the 7 numbers from `text` (spaces between); FALSE when they are not all there.
bool ParseStatus(const std::string& text, SERVICE_STATUS* status);
// Splits "WORD rest" into its first word and what follows the space.
void SplitCommand(const std::string& line, std::string* word, std::string* rest);
// A decimal DWORD; FALSE for anything else.
bool ParseDword(const std::string& text, DWORD* value);

}  // namespace scm
