/*
 * Runs a child program over a private socket pair. OpenChildConnection makes both ends, and
 * StartChildProgram places the child's end on descriptors 0 to 2 through posix_spawn.
 * CloseChildEnd drops the engine's copy of that end, SendToChild and WaitForChildEnd drive the
 * engine's end without blocking, and EndChildProgram kills the child's process group and reaps the
 * child.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// The system's socket header first: the platform's defines the same flags when it is absent.
#include "platform/child_program.h"

BOOL OpenChildConnection(SOCKET& own, SOCKET& childs) {
  int pair[2];
  // Both ends are close-on-exec, but the copies that dup2 makes on 0, 1 and 2 in the child are
  // not, so only the child keeps its end across exec.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return FALSE;
  own = pair[0];
  childs = pair[1];
  return TRUE;
}

void CloseChildEnd(SOCKET childs) {
  if (childs != INVALID_SOCKET) ::close(childs);
}

int SendToChild(SOCKET own, const void* data, int length) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, which is returned as -1, instead of raising
    // SIGPIPE.
    const ssize_t sent = ::send(own, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void WaitForChildEnd(SOCKET own, int milliseconds) {
  pollfd waiting{own, POLLIN | POLLOUT, 0};
  ::poll(&waiting, 1, milliseconds);
}

BOOL StartChildProgram(const std::string& path, const std::string& workingFolder,
                       const std::vector<std::string>& environment, SOCKET stdHandle,
                       ChildProgram& child) {
  child.processId = 0;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return FALSE;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return FALSE;
  }
  // File actions run in order in the child, so the duplicates exist before closing 3 and up
  // removes the original stdHandle.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, stdHandle, fd);
  // Only the three standard handles: every other descriptor is closed in the child, whether or
  // not it was marked close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  // A group of its own, so that ending it reaches what it started; default signal handling.
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> envp;
  // The pointers borrow the strings' storage, which lives until posix_spawn returns.
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // This is posix_spawn, not posix_spawnp, so path is used as given with no PATH search; rc is the
  // error number, and errno is not read.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return FALSE;
  child.processId = pid;
  return TRUE;
}

void EndChildProgram(ChildProgram& child) {
  if (child.processId <= 0) return;
  const pid_t pid = child.processId;
  // Cleared first, so a second call does nothing. kill(-pid) reaches the group the child leads and
  // kill(pid) the child itself; waitpid is retried only on EINTR.
  child.processId = 0;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string ProgramSearchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
}
