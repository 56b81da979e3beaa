// What the service tests share: the engine's log thread running, a service's log lines read
// back without their time stamps, and (from child_process.h) waiting with a deadline.
#pragma once

#include <string>
#include <vector>

#include "engine/korvane_engine.h"
#include "framework/service.h"
#include "support/child_process.h"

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

// Starts the engine's log thread for the test process (it stays for the others).
inline void StartEngineLogThread() { theEngine.m_LogManager.Start(); }
