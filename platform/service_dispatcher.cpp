// The service's own side of the service control manager: the dispatcher that connects the
// program to the manager that started it, the control handler's registration and the status
// reports. SIGINT and SIGTERM to the program ask its manager for the stop control, so that a
// signal to either process (systemd signals every process of a unit at once) stops the service
// in order, through the same control and only once.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_channel.h"
#include "platform/service_control.h"
#include "platform/signal_mask.h"

// The process's one dispatcher; its address is the service status handle.
struct ServiceStatusObject {
  std::mutex writeLock;  // one line at a time on the channel; guards fd and last
  int fd = -1;           // the channel to the manager
  SERVICE_STATUS last;   // the last status reported
  int wakeFd = -1;       // wakes the dispatcher's loop
  std::string serviceName;
  std::atomic<LPHANDLER_FUNCTION> handler{nullptr};
  std::atomic<bool> stoppedReported{false};
  std::atomic<bool> serviceMainReturned{false};
};

namespace {

constexpr DWORD ERROR_INVALID_DATA = 13;
// How long the dispatcher waits, after the service stopped, for ServiceMain to return.
constexpr int kServiceMainGraceMs = 10000;

// Set once and never freed: SetServiceStatus from a late thread and the exit hook may still
// reach it while the process ends.
std::atomic<ServiceStatusObject*> g_dispatcher{nullptr};

// What the signal handler may touch: a flag and the dispatcher's wake-up descriptor.
volatile sig_atomic_t g_stopSignalled = 0;
volatile sig_atomic_t g_signalWakeFd = -1;

void OnStopSignal(int) {
  const int saved = errno;
  g_stopSignalled = 1;
  uint64_t one = 1;
  ssize_t ignored = ::write(g_signalWakeFd, &one, sizeof one);
  (void)ignored;
  errno = saved;
}

// From now on SIGINT and SIGTERM wake the dispatcher instead of ending the process.
void CatchStopSignals(ServiceStatusObject* dispatcher) {
  g_signalWakeFd = dispatcher->wakeFd;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGINT);
  sigaddset(&unblock, SIGTERM);
  ChangeThreadSignalMask(SIG_UNBLOCK, unblock, nullptr);
}

void Wake(ServiceStatusObject* dispatcher) {
  uint64_t one = 1;
  ssize_t ignored = ::write(dispatcher->wakeFd, &one, sizeof one);
  (void)ignored;
}

// Sends a status line; the caller holds writeLock.
bool SendStatusLocked(ServiceStatusObject* dispatcher, const SERVICE_STATUS& status) {
  dispatcher->last = status;
  if (status.dwCurrentState == SERVICE_STOPPED) dispatcher->stoppedReported = true;
  return dispatcher->fd >= 0 &&
         scm::SendAll(dispatcher->fd, "STATUS " + scm::FormatStatus(status) + "\n");
}

SERVICE_STATUS AsStopped(SERVICE_STATUS status) {
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  return status;
}

// A process that ends (exit() from any thread) while its service has not reported
// SERVICE_STOPPED reports it on its way out, so that the manager records a clean stop.
void ReportStoppedAtExit() {
  ServiceStatusObject* dispatcher = g_dispatcher.load();
  if (dispatcher == nullptr || dispatcher->stoppedReported) return;
  std::unique_lock<std::mutex> lock(dispatcher->writeLock, std::defer_lock);
  // Another thread may be stuck holding the lock while the process ends: wait a little only.
  for (int i = 0; i < 20 && !lock.try_lock(); ++i) ::usleep(10000);
  if (!lock.owns_lock()) return;  // the manager sees the exit and records the stop itself
  SendStatusLocked(dispatcher, AsStopped(dispatcher->last));
}

void CallHandler(ServiceStatusObject* dispatcher, DWORD control) {
  LPHANDLER_FUNCTION handler = dispatcher->handler.load();
  if (handler == nullptr) return;
  try {
    handler(control);
  } catch (...) {
    // A handler that throws has still handled the control.
  }
}

// Hands the handler a stop control unless the service is stopping already or takes no stop.
void StopUnlessStopping(ServiceStatusObject* dispatcher) {
  SERVICE_STATUS status;
  {
    std::lock_guard<std::mutex> lock(dispatcher->writeLock);
    status = dispatcher->last;
  }
  if ((status.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0 &&
      status.dwCurrentState != SERVICE_STOP_PENDING && status.dwCurrentState != SERVICE_STOPPED)
    CallHandler(dispatcher, SERVICE_CONTROL_STOP);
}

// A signal asked the program to stop: its manager is asked for the stop control, which it sends
// once whoever else asks. With the manager gone, the stop is handed to the handler here.
void OnStopSignalled(ServiceStatusObject* dispatcher, bool channelOpen) {
  if (channelOpen) {
    std::lock_guard<std::mutex> lock(dispatcher->writeLock);
    if (dispatcher->fd >= 0 && scm::SendAll(dispatcher->fd, "STOP\n")) return;
  }
  StopUnlessStopping(dispatcher);
}

void OnManagerLine(ServiceStatusObject* dispatcher, const std::string& line) {
  std::string word;
  std::string rest;
  scm::SplitCommand(line, &word, &rest);
  DWORD control = 0;
  if (word != "CONTROL" || !scm::ParseDword(rest, &control)) return;
  CallHandler(dispatcher, control);
  std::lock_guard<std::mutex> lock(dispatcher->writeLock);
  if (dispatcher->fd >= 0) scm::SendAll(dispatcher->fd, "DONE " + rest + "\n");
}

// Runs the control handler for each control until the service has stopped.
void Serve(ServiceStatusObject* dispatcher) {
  scm::LineBuffer buffer;
  bool channelOpen = true;
  for (;;) {
    if (dispatcher->stoppedReported) return;
    if (dispatcher->serviceMainReturned) {
      // ServiceMain gave up without reporting SERVICE_STOPPED: the service has ended anyway.
      std::lock_guard<std::mutex> lock(dispatcher->writeLock);
      SendStatusLocked(dispatcher, AsStopped(dispatcher->last));
      return;
    }
    pollfd fds[2] = {{dispatcher->wakeFd, POLLIN, 0},
                     {channelOpen ? dispatcher->fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) ::usleep(10000);
      continue;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      ssize_t ignored = ::read(dispatcher->wakeFd, &count, sizeof count);
      (void)ignored;
    }
    if (g_stopSignalled) {
      g_stopSignalled = 0;
      OnStopSignalled(dispatcher, channelOpen);
    }
    if (!channelOpen || fds[1].revents == 0) continue;
    char data[512];
    ssize_t n = ::recv(dispatcher->fd, data, sizeof data, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      // The manager is gone: nobody can stop the service any more, so it is stopped now.
      channelOpen = false;
      StopUnlessStopping(dispatcher);
      continue;
    }
    buffer.Append(data, static_cast<size_t>(n));
    std::string line;
    while (buffer.Next(&line)) OnManagerLine(dispatcher, line);
  }
}

// Waits until ServiceMain has returned, within the grace time.
void WaitForServiceMain(ServiceStatusObject* dispatcher) {
  for (int waited = 0; !dispatcher->serviceMainReturned && waited < kServiceMainGraceMs;) {
    pollfd p{dispatcher->wakeFd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      uint64_t count;
      ssize_t ignored = ::read(dispatcher->wakeFd, &count, sizeof count);
      (void)ignored;
    } else {
      waited += 100;
    }
  }
}

}  // namespace

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* channel = std::getenv(scm::kChannelEnv);
  if (channel == nullptr || *channel == '\0') {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  if (g_dispatcher.load() != nullptr) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  int fd = scm::ConnectChannel(channel);
  if (fd < 0 || !scm::SendAll(fd, "HELLO " + std::to_string(::getpid()) + "\n")) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  auto* dispatcher = new ServiceStatusObject;
  dispatcher->fd = fd;
  dispatcher->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const char* name = std::getenv(scm::kServiceEnv);
  dispatcher->serviceName = (name != nullptr && *name != '\0') ? name : table[0].lpServiceName;
  // The program's own children are no part of the service.
  unsetenv(scm::kChannelEnv);
  unsetenv(scm::kServiceEnv);
  dispatcher->last.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  dispatcher->last.dwCurrentState = SERVICE_START_PENDING;
  g_dispatcher = dispatcher;
  CatchStopSignals(dispatcher);
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { std::atexit(ReportStoppedAtExit); });

  // ServiceMain gets the service's name as its one argument, as the manager knows the service.
  LPSERVICE_MAIN_FUNCTION serviceMain = table[0].lpServiceProc;
  std::thread([dispatcher, serviceMain] {
    std::string name = dispatcher->serviceName;
    char* argv[] = {name.data(), nullptr};
    try {
      serviceMain(1, argv);
    } catch (...) {
      // The service thread ends either way; the dispatcher reports the stop.
    }
    dispatcher->serviceMainReturned = true;
    Wake(dispatcher);
  }).detach();

  Serve(dispatcher);
  WaitForServiceMain(dispatcher);
  std::lock_guard<std::mutex> lock(dispatcher->writeLock);
  ::close(dispatcher->fd);
  dispatcher->fd = -1;
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName,
                                                 LPHANDLER_FUNCTION handler) {
  ServiceStatusObject* dispatcher = g_dispatcher.load();
  if (dispatcher == nullptr || serviceName == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A process of its own serves one service, whatever name it gives here.
  dispatcher->handler = handler;
  return dispatcher;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  ServiceStatusObject* dispatcher = g_dispatcher.load();
  if (handle == nullptr || handle != dispatcher) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED ||
      status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  bool sent;
  {
    std::lock_guard<std::mutex> lock(dispatcher->writeLock);
    sent = SendStatusLocked(dispatcher, *status);
  }
  Wake(dispatcher);
  if (!sent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
