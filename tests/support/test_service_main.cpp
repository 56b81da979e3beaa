// test-service: a tiny service program for the service control manager's tests. It reports
// RUNNING (accepting stop and shutdown), waits for a stop and reports STOPPED. What it saw goes
// to "test-service.log" in its current directory, one line each:
//   "started <name> cwd=<dir> home=<KORVANE_HOME> sid=<session> stdin=<target>", "control <n>",
//   "stopped".
// The service's name chooses a variant:
//   ...Abrupt...  ends with _exit(3) when it is told to stop, without reporting STOPPED;
//   ...Exit...    calls exit(0) from its service thread once it runs, without reporting STOPPED.
// Started outside a manager it prints the dispatcher's error and exits with 1.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/service_control.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status;
std::mutex g_lock;
std::condition_variable g_stopAsked;
bool g_stop = false;
std::string g_name;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::ofstream("test-service.log", std::ios::app) << line << "\n";
}

bool Variant(const char* word) { return g_name.find(word) != std::string::npos; }

void Report(DWORD state) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_status.dwCurrentState = state;
  SetServiceStatus(g_handle, &g_status);
}

void Handler(DWORD control) {
  Log("control " + std::to_string(control));
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    if (Variant("Abrupt")) ::_exit(3);
    Report(SERVICE_STOP_PENDING);
    std::lock_guard<std::mutex> lock(g_lock);
    g_stop = true;
    g_stopAsked.notify_all();
  } else {
    std::lock_guard<std::mutex> lock(g_lock);
    SetServiceStatus(g_handle, &g_status);
  }
}

std::string Link(const char* path) {
  char target[4096];
  ssize_t n = ::readlink(path, target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

void ServiceMain(DWORD argc, char** argv) {
  g_name = argc > 0 ? argv[0] : "";
  g_handle = RegisterServiceCtrlHandler(g_name.c_str(), Handler);
  if (g_handle == nullptr) return;
  const char* home = std::getenv("KORVANE_HOME");
  Log("started " + g_name + " cwd=" + Link("/proc/self/cwd") + " home=" + (home ? home : "") +
      " sid=" + std::to_string(::getsid(0)) + " stdin=" + Link("/proc/self/fd/0"));
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  Report(SERVICE_RUNNING);
  if (Variant("Exit")) std::exit(0);
  {
    std::unique_lock<std::mutex> lock(g_lock);
    g_stopAsked.wait(lock, [] { return g_stop; });
  }
  Log("stopped");
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_status.dwControlsAccepted = 0;
  }
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  SERVICE_TABLE_ENTRY table[] = {{"TestService", ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) {
    std::printf("dispatcher failed: %u\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  return 0;
}
