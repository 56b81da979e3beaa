/*
 * Splits a command line into arguments by the C runtime's quoting rules and starts a program as a
 * detached child. The child's standard streams go to /dev/null and its other descriptors are
 * closed. Its signals are reset, it gets a session of its own, and a thread reaps it when it
 * exits.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program's name: up to the first blank outside quotes, quotes dropped.
size_t ReadProgram(const std::string& line, size_t at, std::string& out) {
  bool quoted = false;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      // Quotes only toggle here and backslashes are kept, so "C:\Program Files\a.exe" -x gives the
      // program C:\Program Files\a.exe.
      quoted = !quoted;
    } else if (IsBlank(c) && !quoted) {
      break;
    } else {
      out += c;
    }
  }
  return at;
}

// One argument after the program, by the C runtime's rules.
size_t ReadArgument(const std::string& line, size_t at, std::string& out) {
  bool quoted = false;
  while (at < line.size()) {
    const char c = line[at];
    if (c == '\\') {
      size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      // Backslashes count only before a quote. An even run gives half as many and the quote
      // toggles quoting; an odd run gives half and a literal quote, so \\\" yields \".
      if (at < line.size() && line[at] == '"') {
        out.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          out += '"';
          ++at;
        }
      } else {
        // Elsewhere every backslash is kept, so a\\b stays a\\b.
        out.append(backslashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes a doubled quote gives one literal quote, and quoting goes on.
      if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
        out += '"';
        at += 2;
        continue;
      }
      quoted = !quoted;
      ++at;
      continue;
    }
    if (IsBlank(c) && !quoted) break;
    out += c;
    ++at;
  }
  return at;
}

size_t SkipBlanks(const std::string& line, size_t at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  return at;
}

// Waits for the child on a thread of its own, so that it never stays a zombie.
void ReapWhenItEnds(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // waitpid is retried only when a signal interrupted it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> arguments;
  size_t at = SkipBlanks(commandLine, 0);
  // A line that is empty or all blanks gives no arguments rather than an empty program name.
  if (at >= commandLine.size()) return arguments;
  std::string program;
  at = ReadProgram(commandLine, at, program);
  arguments.push_back(std::move(program));
  for (at = SkipBlanks(commandLine, at); at < commandLine.size();
       at = SkipBlanks(commandLine, at)) {
    std::string argument;
    at = ReadArgument(commandLine, at, argument);
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

pid_t StartDetachedProcess(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::vector<char*> args;
  // The pointers stay valid because argv outlives the spawn call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors from 3 up are closed in the child, so it inherits none of the caller's files or
  // sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Whatever the caller had set, the child starts with no signal blocked and every signal at its
  // default action; POSIX_SPAWN_SETSID gives it a new session.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawnp searches PATH when args[0] has no slash.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Every spawn error other than ENOENT is reported as access denied.
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return -1;
  }
  // The pid is returned without waiting; after the reaping thread's waitpid the system may give
  // that number to another process.
  ReapWhenItEnds(pid);
  return pid;
}
