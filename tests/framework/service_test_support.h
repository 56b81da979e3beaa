// What the service tests share: the engine's log thread running, a service's log lines read
// back without their time stamps, a console that records the engine's notifications, and
// (from support/) the test clients' loopback sockets and waiting with a deadline. Include it
// after the system's socket headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "access/access_classes.h"
#include "engine/admin_console.h"
#include "support/fake_engine.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "framework/service.h"
#include "support/child_process.h"
#include "support/loopback.h"

// How long a test waits for something that must come.
constexpr int kWaitMs = 5000;

// The lines of the service's log file, each without the time, the tab after it and "\r\n".
inline std::vector<std::string> LogBodies(CService& service) {
  std::vector<std::string> bodies;
  const LogFileHandle file = service.GetLogFile();
  if (!file) return bodies;
  const std::string text = ReadWholeFile(file->GetPath());
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t tab = line.find('\t');
    bodies.push_back(tab == std::string::npos ? "(no time) " + line : line.substr(tab + 1));
    start = end + 2;
  }
  return bodies;
}

// The log lines once there are at least `count` of them (or whatever came within the time).
inline std::vector<std::string> WaitForLogBodies(CService& service, size_t count) {
  std::vector<std::string> bodies;
  WaitUntil(
      [&] {
        bodies = LogBodies(service);
        return bodies.size() >= count;
      },
      kWaitMs);
  return bodies;
}

// Whether a line of the service's log holds the text; and waiting until one does.
inline bool ServiceLogHas(CService& service, const std::string& text) {
  for (const std::string& line : LogBodies(service))
    if (line.find(text) != std::string::npos) return true;
  return false;
}
inline bool WaitForServiceLog(CService& service, const std::string& text) {
  return WaitUntil([&] { return ServiceLogHas(service, text); }, kWaitMs);
}

// Starts the engine's log thread for the test process (it stays for the others).
inline void StartEngineLogThread() { FakeEngine().m_LogManager.Start(); }

// The product key, the classes that services and their rights create by name, and the log
// thread: what every service test needs before it makes a service.
inline void PrepareServiceTest() {
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegisterFrameworkClasses();
  RegisterAccessClasses();
  StartEngineLogThread();
}

// A console registered with the engine for as long as it lives; it records every notification,
// from whichever thread it comes.
class CRecordingConsole : public CObject, public IAdminConsole {
 public:
  using Message = std::tuple<WORD, std::string, std::string, std::string>;

  CRecordingConsole() { ConsoleEngine().RegisterAdminSession(this); }
  ~CRecordingConsole() override { ConsoleEngine().UnregisterAdminSession(this); }

  void PostMessage(WORD code, const std::string& text1, const std::string& text2,
                   const std::string& text3) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.emplace_back(code, text1, text2, text3);
  }
  std::string GetConsoleMachineAddress() override { return "127.0.0.1"; }

  // The notifications with the code, in the order they came.
  std::vector<Message> With(WORD code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Message> found;
    for (const Message& m : m_messages)
      if (std::get<0>(m) == code) found.push_back(m);
    return found;
  }
  std::vector<Message> All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }

 private:
  std::mutex m_mutex;
  std::vector<Message> m_messages;
};
