#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/home.h"
#include "platform/journal_stream.h"
#include "platform/service_channel.h"
#include "platform/service_control.h"
#include "platform/signal_mask.h"
#include "platform/win32_error_codes.h"

extern char** environ;

namespace scm {
namespace {

constexpr int kStartTimeoutMs = 30000;    // for the program to reach its dispatcher
constexpr int kControlTimeoutMs = 30000;  // for a control queued behind one being handled
constexpr int kClientTimeoutMs = 10000;   // for a caller to say what it wants
constexpr int kExitGraceMs = 20000;       // for the program to end after it reported STOPPED
constexpr int kIdlePollMs = 1000;
constexpr size_t kMaxClients = 64;

// ---- Small POSIX helpers ------------------------------------------------------------------------

uint64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Closes every descriptor of this process but the ones in `keep`.
void CloseAllExcept(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned int next = 0;
  for (int fd : keep) {
    if (fd < 0) continue;
    if (static_cast<unsigned int>(fd) > next)
      ::close_range(next, static_cast<unsigned int>(fd) - 1, 0);
    next = static_cast<unsigned int>(fd) + 1;
  }
  ::close_range(next, UINT_MAX, 0);
}

// The wake-up of the manager's loop: signal handlers write the signal's number here.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Installs the manager's signal handling, keeping what it replaced for Restore.
class SignalScope {
 public:
  explicit SignalScope(bool ignoreHangUp) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signalPipe[0] = g_signalPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kHandled; ++i) sigaction(kSignals[i], &action, &saved_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &savedPipe_);
    hangUp_ = ignoreHangUp;
    if (hangUp_) sigaction(SIGHUP, &ignore, &savedHangUp_);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int signo : kSignals) sigaddset(&unblock, signo);
    ChangeThreadSignalMask(SIG_UNBLOCK, unblock, &savedMask_);
  }
  ~SignalScope() {
    for (size_t i = 0; i < kHandled; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
    if (hangUp_) sigaction(SIGHUP, &savedHangUp_, nullptr);
    SetThreadSignalMask(savedMask_);
    CloseFd(&g_signalPipe[0]);
    CloseFd(&g_signalPipe[1]);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGCHLD};
  static constexpr size_t kHandled = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kHandled];
  struct sigaction savedPipe_;
  struct sigaction savedHangUp_;
  sigset_t savedMask_;
  bool hangUp_ = false;
};

// ---- The manager --------------------------------------------------------------------------------

struct Setup {
  std::string serviceName;
  std::string imagePath;
  std::string home;
  std::string channelPath;
  bool foreground = false;
  int listenFd = -1;  // the channel, bound and listening
  int lockFd = -1;    // the service's lock, held
  int reportFd = -1;  // detached: where the outcome of the start goes
  std::vector<std::string> environment;
};

// Takes the service's lock and opens its channel. ERROR_SERVICE_ALREADY_RUNNING when another
// manager holds the lock.
DWORD Prepare(const std::string& home, const std::string& serviceName, const std::string& imagePath,
              bool foreground, Setup* setup) {
  setup->serviceName = serviceName;
  setup->imagePath = imagePath;
  setup->home = home;
  setup->channelPath = ChannelPath(home, serviceName);
  setup->foreground = foreground;
  if (!EnsureRunFolder(home))
    return Win32ErrorFromErrno(errno, ErrnoView::kServiceFolder);
  setup->lockFd = ::open(LockPath(home, serviceName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (setup->lockFd < 0) return ERROR_ACCESS_DENIED;
  auto tryLock = [&] {
    int rc;
    do {
      rc = ::flock(setup->lockFd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  };
  int lockError = tryLock();
  // A manager that has finished takes its channel away first and lets go of the lock just
  // after: a lock held with no channel is waited for a moment (up to 2 s).
  for (int i = 0; i < 200 && lockError == EWOULDBLOCK &&
                  ::access(setup->channelPath.c_str(), F_OK) != 0;
       ++i) {
    ::usleep(10000);
    lockError = tryLock();
  }
  if (lockError != 0) {
    CloseFd(&setup->lockFd);
    return lockError == EWOULDBLOCK ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_ACCESS_DENIED;
  }
  setup->listenFd = ListenChannel(setup->channelPath);
  if (setup->listenFd < 0) {
    CloseFd(&setup->lockFd);
    return ERROR_ACCESS_DENIED;
  }
  // The program gets this process's environment with the home and the channel set.
  const std::string homeVar = "KORVANE_HOME=";
  const std::string channelVar = std::string(kChannelEnv) + "=";
  const std::string serviceVar = std::string(kServiceEnv) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (text.rfind(homeVar, 0) == 0 || text.rfind(channelVar, 0) == 0 ||
        text.rfind(serviceVar, 0) == 0)
      continue;
    setup->environment.push_back(text);
  }
  setup->environment.push_back(homeVar + home);
  setup->environment.push_back(channelVar + setup->channelPath);
  setup->environment.push_back(serviceVar + serviceName);
  return ERROR_SUCCESS;
}

class Manager {
 public:
  explicit Manager(Setup setup) : setup_(std::move(setup)) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_START_PENDING;
  }
  ~Manager() {
    for (Client& client : clients_) CloseFd(&client.fd);
    CloseFd(&dispatcher_);
    CloseFd(&setup_.listenFd);
    CloseFd(&setup_.lockFd);
    CloseFd(&setup_.reportFd);
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs the service to its end; 0 when it reported SERVICE_STOPPED with exit code 0.
  int Run();

 private:
  struct Client {
    int fd = -1;
    LineBuffer buffer;
    uint64_t deadline = 0;  // to ask by; for a queued control, to be served by
    bool waiting = false;   // a control queued behind the one being handled
    DWORD control = 0;
  };

  bool Spawn();
  void PollOnce();
  void ReadSignals();
  void AcceptClients();
  void ReadClient(Client* client);
  void OnClientLine(Client* client, const std::string& line);
  void OnHello(Client* client, const std::string& pidText);
  bool ReadDispatcher();
  void OnDispatcherLine(const std::string& line);
  void ServeQueuedControls();
  DWORD CheckControl(DWORD control) const;
  bool Deliver(DWORD control);
  void Reply(Client* client, DWORD error);
  void OnStopSignal();
  void RequestStop();
  void TrySignalledStop();
  void ReapChild();
  void MarkStopped();
  void CheckDeadlines();
  void ReportStart(DWORD error);
  void Finish();
  void WaitForExit();
  void Say(int priority, const std::string& text) const;

  Setup setup_;
  SERVICE_STATUS status_;
  pid_t child_ = -1;
  bool exited_ = false;
  int dispatcher_ = -1;
  LineBuffer dispatcherBuffer_;
  std::vector<Client> clients_;
  bool started_ = false;  // the dispatcher connected
  bool startReported_ = false;
  bool stopped_ = false;  // reported SERVICE_STOPPED, or the program is gone
  bool stoppedByReport_ = false;
  bool controlInFlight_ = false;  // a control the handler has not finished yet
  bool stopSignalled_ = false;    // SIGINT or SIGTERM reached this process
  bool stopRequested_ = false;    // by SIGINT or SIGTERM to either process
  bool stopSent_ = false;
  uint64_t startDeadline_ = 0;
};

int Manager::Run() {
  if (!Spawn()) {
    Finish();
    return 1;
  }
  startDeadline_ = NowMs() + kStartTimeoutMs;
  while (!stopped_) PollOnce();
  Finish();
  return stoppedByReport_ && status_.dwWin32ExitCode == ERROR_SUCCESS ? 0 : 1;
}

bool Manager::Spawn() {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!setup_.foreground) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, setup_.home.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup_.foreground) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, signo);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> argv{const_cast<char*>(setup_.imagePath.c_str()), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : setup_.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&child_, setup_.imagePath.c_str(), &actions, &attributes, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    child_ = -1;
    status_.dwCurrentState = SERVICE_STOPPED;
    Say(LOG_ERR, "cannot run " + setup_.imagePath + ": " + std::strerror(rc));
    ReportStart(Win32ErrorFromErrno(rc, ErrnoView::kServiceStart));
    return false;
  }
  return true;
}

void Manager::PollOnce() {
  std::vector<pollfd> fds;
  fds.push_back({g_signalPipe[0], POLLIN, 0});
  fds.push_back({setup_.listenFd, POLLIN, 0});
  fds.push_back({dispatcher_, POLLIN, 0});
  for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
  int timeout = kIdlePollMs;
  uint64_t now = NowMs();
  auto until = [&](uint64_t deadline) {
    if (deadline > now)
      timeout = static_cast<int>(std::min<uint64_t>(timeout, deadline - now));
    else
      timeout = 0;
  };
  if (!started_) until(startDeadline_);
  for (const Client& client : clients_) until(client.deadline);
  int rc = ::poll(fds.data(), fds.size(), timeout);
  if (rc < 0 && errno != EINTR) ::usleep(10000);  // nothing sensible to do but try again

  if (fds[0].revents) ReadSignals();
  if (fds[1].revents) AcceptClients();
  if (fds[2].revents && !ReadDispatcher()) {
    CloseFd(&dispatcher_);
    controlInFlight_ = false;
  }
  // Clients are read in arrival order; new ones (added above) wait for the next round.
  for (size_t i = 0; i + 3 < fds.size() && i < clients_.size(); ++i) {
    if (fds[i + 3].revents) ReadClient(&clients_[i]);
  }
  ReapChild();
  CheckDeadlines();
  ServeQueuedControls();
  TrySignalledStop();
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const Client& client) { return client.fd < 0; }),
                 clients_.end());
}

void Manager::ReadSignals() {
  unsigned char signals[64];
  ssize_t n;
  while ((n = ::read(g_signalPipe[0], signals, sizeof signals)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (signals[i] == SIGINT || signals[i] == SIGTERM) OnStopSignal();
    }
  }
}

void Manager::AcceptClients() {
  for (;;) {
    int fd = ::accept4(setup_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (clients_.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    Client client;
    client.fd = fd;
    client.deadline = NowMs() + kClientTimeoutMs;
    clients_.push_back(std::move(client));
  }
}

void Manager::ReadClient(Client* client) {
  char data[512];
  ssize_t n;
  do {
    n = ::recv(client->fd, data, sizeof data, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0 || client->waiting) {
    // Gone, or talking after its one request: a queued control is dropped with its caller.
    if (n <= 0) CloseFd(&client->fd);
    return;
  }
  client->buffer.Append(data, static_cast<size_t>(n));
  std::string line;
  if (client->buffer.Next(&line)) {
    OnClientLine(client, line);
  } else if (client->buffer.Overflowed()) {
    CloseFd(&client->fd);
  }
}

void Manager::OnClientLine(Client* client, const std::string& line) {
  std::string word;
  std::string rest;
  SplitCommand(line, &word, &rest);
  DWORD control = 0;
  if (word == "HELLO") {
    OnHello(client, rest);
  } else if (word == "QUERY" && rest.empty()) {
    Reply(client, ERROR_SUCCESS);
  } else if (word == "CONTROL" && ParseDword(rest, &control)) {
    client->waiting = true;
    client->control = control;
    client->deadline = NowMs() + kControlTimeoutMs;
    ServeQueuedControls();
  } else {
    Reply(client, ERROR_INVALID_PARAMETER);
  }
}

// The program's dispatcher says hello. Only the program this manager started may be it.
void Manager::OnHello(Client* client, const std::string& pidText) {
  ucred peer{};
  socklen_t size = sizeof peer;
  DWORD pid = 0;
  if (dispatcher_ >= 0 || exited_ || !ParseDword(pidText, &pid) ||
      ::getsockopt(client->fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != child_ ||
      static_cast<pid_t>(pid) != child_) {
    CloseFd(&client->fd);
    return;
  }
  dispatcher_ = client->fd;
  dispatcherBuffer_ = std::move(client->buffer);
  client->fd = -1;  // now the dispatcher's, not a client's
  started_ = true;
  ReportStart(ERROR_SUCCESS);
  std::string line;
  while (dispatcherBuffer_.Next(&line)) OnDispatcherLine(line);
}

// Reads what the dispatcher sent; FALSE once it has hung up (or misbehaved).
bool Manager::ReadDispatcher() {
  for (;;) {
    char data[512];
    ssize_t n = ::recv(dispatcher_, data, sizeof data, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    dispatcherBuffer_.Append(data, static_cast<size_t>(n));
    std::string line;
    while (dispatcherBuffer_.Next(&line)) OnDispatcherLine(line);
    if (dispatcherBuffer_.Overflowed()) return false;
  }
}

void Manager::OnDispatcherLine(const std::string& line) {
  std::string word;
  std::string rest;
  SplitCommand(line, &word, &rest);
  SERVICE_STATUS reported;
  if (word == "STATUS" && ParseStatus(rest, &reported)) {
    if (stopped_) return;  // SERVICE_STOPPED is final
    status_ = reported;
    if (status_.dwCurrentState == SERVICE_STOPPED) {
      MarkStopped();
      stoppedByReport_ = true;
    }
  } else if (word == "DONE") {
    controlInFlight_ = false;
  } else if (word == "STOP" && rest.empty()) {
    RequestStop();  // a signal reached the program
  }
}

// Serves the queued controls in the order they came, one at a time: the next one is judged
// only once the handler has finished with the last (so that a second stop finds the service
// stopping, as it would on Windows).
void Manager::ServeQueuedControls() {
  for (Client& client : clients_) {
    if (client.fd < 0 || !client.waiting) continue;
    if (controlInFlight_) return;
    DWORD error = CheckControl(client.control);
    if (error == ERROR_SUCCESS && !Deliver(client.control)) error = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (error == ERROR_SUCCESS && client.control == SERVICE_CONTROL_STOP) stopSent_ = true;
    Reply(&client, error);
  }
}

DWORD Manager::CheckControl(DWORD control) const {
  if (stopped_ || status_.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (!started_) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (dispatcher_ < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;  // the program no longer listens
  if (status_.dwCurrentState == SERVICE_START_PENDING ||
      status_.dwCurrentState == SERVICE_STOP_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD needed = 0;
  if (control == SERVICE_CONTROL_STOP) needed = SERVICE_ACCEPT_STOP;
  if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
    needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
  if (control == SERVICE_CONTROL_SHUTDOWN) needed = SERVICE_ACCEPT_SHUTDOWN;
  if ((status_.dwControlsAccepted & needed) != needed) return ERROR_INVALID_SERVICE_CONTROL;
  return ERROR_SUCCESS;
}

bool Manager::Deliver(DWORD control) {
  if (!SendAll(dispatcher_, "CONTROL " + std::to_string(control) + "\n", true)) return false;
  controlInFlight_ = true;
  return true;
}

void Manager::Reply(Client* client, DWORD error) {
  SendAll(client->fd, std::to_string(error) + " " + FormatStatus(status_) + "\n", true);
  CloseFd(&client->fd);
}

// The manager's first SIGINT or SIGTERM asks the service to stop; any further one kills its
// program. What the program asked for before does not count: systemd signals both at once.
void Manager::OnStopSignal() {
  if (stopSignalled_) {
    if (child_ > 0 && !exited_) {
      Say(LOG_WARNING, "killing the program");
      ::kill(child_, SIGKILL);
    }
    return;
  }
  stopSignalled_ = true;
  RequestStop();
}

// A signal to either process: the stop control goes out once, as soon as the service can take
// it.
void Manager::RequestStop() {
  stopRequested_ = true;
  TrySignalledStop();
}

void Manager::TrySignalledStop() {
  if (!stopRequested_ || stopSent_ || stopped_ || controlInFlight_) return;
  DWORD error = CheckControl(SERVICE_CONTROL_STOP);
  if (error == ERROR_SUCCESS) {
    if (Deliver(SERVICE_CONTROL_STOP)) {
      stopSent_ = true;
      Say(LOG_NOTICE, "stopping (signal again to kill the program)");
    }
  } else if (error == ERROR_INVALID_SERVICE_CONTROL || error == ERROR_SERVICE_REQUEST_TIMEOUT) {
    stopSent_ = true;
    Say(LOG_WARNING, "the service cannot take a stop now (signal again to kill the program)");
  }
  // Starting or already stopping: the stop goes out once the service can take it.
}

void Manager::ReapChild() {
  if (child_ <= 0 || exited_) return;
  int waitStatus = 0;
  pid_t rc;
  do {
    rc = ::waitpid(child_, &waitStatus, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc != child_) return;
  exited_ = true;
  // Everything the program wrote before it ended is in the socket by now.
  if (dispatcher_ >= 0 && !ReadDispatcher()) CloseFd(&dispatcher_);
  if (!startReported_) {
    Say(LOG_ERR, "the program ended before it reached its service dispatcher");
    ReportStart(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  if (!stopped_) {
    // A program that ended without reporting SERVICE_STOPPED has stopped all the same.
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    MarkStopped();
  }
}

// The channel goes the moment the service counts as stopped, before anyone is told so: a start
// that follows a reported SERVICE_STOPPED finds the lock held with no channel and waits for it,
// rather than taking the manager that is finishing for a running one.
void Manager::MarkStopped() {
  stopped_ = true;
  ::unlink(setup_.channelPath.c_str());
}

void Manager::CheckDeadlines() {
  uint64_t now = NowMs();
  if (!started_ && !exited_ && child_ > 0 && now >= startDeadline_) {
    Say(LOG_ERR, "the program did not reach its service dispatcher in time");
    ReportStart(ERROR_SERVICE_REQUEST_TIMEOUT);
    ::kill(child_, SIGKILL);
    startDeadline_ = UINT64_MAX;  // the kill is reaped like any other end
  }
  for (Client& client : clients_) {
    if (client.fd < 0 || now < client.deadline) continue;
    if (client.waiting)
      Reply(&client, ERROR_SERVICE_REQUEST_TIMEOUT);
    else
      CloseFd(&client.fd);
  }
}

void Manager::ReportStart(DWORD error) {
  if (startReported_) return;
  startReported_ = true;
  if (setup_.reportFd >= 0) {
    std::string text = std::to_string(error) + "\n";
    ssize_t ignored = ::write(setup_.reportFd, text.data(), text.size());
    (void)ignored;
    CloseFd(&setup_.reportFd);
  }
}

// The service has stopped: from now on no manager answers for it, so it can be started again
// at once. The program still gets its time to end and is reaped.
void Manager::Finish() {
  for (Client& client : clients_) {
    if (client.fd < 0) continue;
    if (client.waiting)
      Reply(&client, ERROR_SERVICE_NOT_ACTIVE);
    else
      CloseFd(&client.fd);
  }
  clients_.clear();
  ::unlink(setup_.channelPath.c_str());
  CloseFd(&setup_.listenFd);
  CloseFd(&setup_.lockFd);
  WaitForExit();
  CloseFd(&dispatcher_);
}

void Manager::WaitForExit() {
  if (child_ <= 0) return;
  const uint64_t deadline = NowMs() + kExitGraceMs;
  bool killed = false;
  while (!exited_) {
    ReapChild();
    if (exited_) break;
    if (!killed && NowMs() >= deadline) {
      Say(LOG_WARNING, "the program did not end after it stopped; killing it");
      ::kill(child_, SIGKILL);
      killed = true;
    }
    pollfd p{g_signalPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) ReadSignals();
  }
}

// A line for the owner of a service in the foreground (a syslog priority: the journal's).
void Manager::Say(int priority, const std::string& text) const {
  if (setup_.foreground) WriteJournalLine(priority, setup_.serviceName + ": " + text);
}

std::string AbsolutePath(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

}  // namespace

DWORD StartDetached(const std::string& home, const std::string& serviceName,
                    const std::string& imagePath) {
  Setup setup;
  DWORD error = Prepare(home, serviceName, AbsolutePath(imagePath, home), false, &setup);
  if (error != ERROR_SUCCESS) return error;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    CloseFd(&setup.listenFd);
    CloseFd(&setup.lockFd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pid_t first = ::fork();
  if (first == 0) {
    // A session of its own, then a second fork so that the manager is nobody's session leader
    // and is adopted by init once this intermediate process has ended.
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    CloseAllExcept({setup.listenFd, setup.lockFd, report[1]});
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      if (devNull > 2) ::close(devNull);
    }
    if (::chdir(home.c_str()) != 0) {
      // The program is placed in the home by its spawn, which reports the failure.
    }
    setup.reportFd = report[1];
    int code;
    {
      SignalScope signals(true);
      Manager manager(std::move(setup));
      code = manager.Run();
    }
    ::_exit(code);
  }
  CloseFd(&report[1]);
  CloseFd(&setup.listenFd);
  CloseFd(&setup.lockFd);
  if (first < 0) {
    CloseFd(&report[0]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The manager writes the outcome once the dispatcher connected or the start failed; it gives
  // up on the program after kStartTimeoutMs.
  LineBuffer buffer;
  std::string line;
  error = ERROR_SERVICE_REQUEST_TIMEOUT;
  DWORD reported = 0;
  if (ReadLine(report[0], &buffer, &line, kStartTimeoutMs + 5000) && ParseDword(line, &reported))
    error = reported;
  CloseFd(&report[0]);
  return error;
}

}  // namespace scm

int RunServiceInForeground(const std::string& serviceName, const std::string& imagePath) {
  char cwd[PATH_MAX];
  std::string base = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(".");
  scm::Setup setup;
  DWORD error =
      scm::Prepare(GetHomeFolder(), serviceName, scm::AbsolutePath(imagePath, base), true, &setup);
  if (error != ERROR_SUCCESS) {
    if (error == ERROR_SERVICE_ALREADY_RUNNING)
      WriteJournalLine(LOG_ERR, serviceName + ": the service is already running");
    else
      WriteJournalLine(LOG_ERR, serviceName + ": cannot open the service's control channel (error " +
                                    std::to_string(error) + ")");
    return 1;
  }
  scm::SignalScope signals(false);
  scm::Manager manager(std::move(setup));
  return manager.Run();
}
