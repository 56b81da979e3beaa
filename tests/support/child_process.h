// Running programs from tests and benchmarks: start one (with its standard output and error
// captured, or with file actions of the caller's), wait for it with a time limit, read what
// it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"

extern char** environ;

struct ChildProcess {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output and error
};

// Starts the program at the path argv[0] with the arguments, the file actions (when given)
// applied, in the environment envp (entries "NAME=value"; the test's own by default). The
// child's id, or -1 when it could not be started.
inline pid_t SpawnProgram(const std::vector<std::string>& argv,
                          const posix_spawn_file_actions_t* actions = nullptr,
                          char* const* envp = environ) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), envp) != 0) return -1;
  return pid;
}

// Starts `argv[0]` with its standard output and error captured and /dev/null as its standard
// input, in the test's environment or, when one is given, in `environment` alone.
inline ChildProcess StartChild(const std::vector<std::string>& argv,
                               const std::vector<std::string>* environment = nullptr) {
  ChildProcess child;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  child.pid = SpawnProgram(argv, &actions, environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (child.pid < 0)
    ::close(pipeFds[0]);
  else
    child.output = pipeFds[0];
  return child;
}

inline long long MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads the child's output to its end and waits for it; past `timeoutMs` the child is killed.
// Returns its exit status (-1 when it was killed or died of a signal).
inline int FinishChild(ChildProcess* child, std::string* output, int timeoutMs = 20000) {
  const long long deadline = MonotonicMs() + timeoutMs;
  bool killed = false;
  while (child->output >= 0) {
    long long left = deadline - MonotonicMs();
    if (left <= 0 && !killed) {
      ::kill(child->pid, SIGKILL);
      killed = true;
    }
    if (killed && MonotonicMs() > deadline + 2000) break;  // a grandchild holds the pipe
    pollfd p{child->output, POLLIN, 0};
    int rc = ::poll(&p, 1, killed ? 100 : static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    char data[4096];
    ssize_t n = ::read(child->output, data, sizeof data);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(child->output);
      child->output = -1;
      break;
    }
    if (output != nullptr) output->append(data, static_cast<size_t>(n));
  }
  if (child->output >= 0) ::close(child->output);
  child->output = -1;
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  child->pid = -1;
  if (killed || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs a program to its end: its exit status, and what it wrote in *output.
inline int RunChild(const std::vector<std::string>& argv, std::string* output,
                    int timeoutMs = 20000) {
  ChildProcess child = StartChild(argv);
  if (child.pid < 0) return -2;
  return FinishChild(&child, output, timeoutMs);
}

// The processes that `pid` (a process of one thread) started and that still exist.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// Kills a child that still runs, and the processes it started, and reaps it: for a test that
// ends early while a manager and its program run.
inline void KillWithItsChildren(ChildProcess* child) {
  if (child->pid <= 0) return;
  for (pid_t grandchild : ChildrenOf(child->pid)) ::kill(grandchild, SIGKILL);
  ::kill(child->pid, SIGKILL);
  FinishChild(child, nullptr, 5000);
}

// Polls `done` every 20 ms until it holds or `timeoutMs` passed; returns its last answer.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeoutMs) {
  const long long deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (MonotonicMs() >= deadline) return false;
    ::usleep(20000);
  }
}
