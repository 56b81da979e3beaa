// What the service tests share: the engine's log thread running, a service's log lines read
// back without their time stamps, the test clients' loopback address, and (from
// child_process.h) waiting with a deadline. Include it after the system's socket headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "access/access_classes.h"
#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "framework/service.h"
#include "support/child_process.h"

// How long a test waits for something that must come.
constexpr int kWaitMs = 5000;

// 127.0.0.1 and the port, for the tests' own client sockets.
inline sockaddr_in LoopbackAddress(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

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

// Starts the engine's log thread for the test process (it stays for the others).
inline void StartEngineLogThread() { theEngine.m_LogManager.Start(); }

// The product key, the classes that services and their rights create by name, and the log
// thread: what every service test needs before it makes a service.
inline void PrepareServiceTest() {
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegisterFrameworkClasses();
  RegisterAccessClasses();
  StartEngineLogThread();
}
