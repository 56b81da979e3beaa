// Helpers that the log manager's tests share: a log thread that a test can hold still, so that
// lines pile up in its queue, and reading a file back.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "engine/log_manager.h"
#include "engine/registry_helpers.h"
#include "platform/system_time.h"
#include "support/files.h"

// A log thread that stops at a hold message until the test lets it go on; the lines posted
// meanwhile wait in its queue in posting order.
class HeldLogManager : public CLogManager {
 public:
  static constexpr UINT kHoldMessage = WM_USER + 300;

  // Queues the hold; the thread stops there once it has written every line queued before it.
  void Hold() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released = false;
    }
    PostThreadMessage(kHoldMessage, 0, 0);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released = true;
    }
    m_changed.notify_all();
  }

  void OnThreadMessage(const MSG& msg) override {
    if (msg.message != kHoldMessage) return CLogManager::OnThreadMessage(msg);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_released; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = true;
};

// The file's lines, each without its "\r\n"; a last line without one is kept as it stands.
inline std::vector<std::string> ReadLines(const std::string& path) {
  const std::string text = ReadWholeFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

constexpr double k16Dec98Noon = 913809600.0;  // 1998-12-16 12:00:00 UTC

// While it lives the zone is UTC and the clock stands at 16 December 1998 noon (tests move it
// on), and the registry helpers work under the product's key.
class On16Dec98InUTC {
 public:
  On16Dec98InUTC() {
    setenv("TZ", "UTC0", 1);
    tzset();
    SetSystemTimeForTests(k16Dec98Noon);
    SetRegistryRoot("Pelmor Software", "Korvane");
  }
  ~On16Dec98InUTC() {
    ClearSystemTimeForTests();
    unsetenv("TZ");
    tzset();
  }
  On16Dec98InUTC(const On16Dec98InUTC&) = delete;
  On16Dec98InUTC& operator=(const On16Dec98InUTC&) = delete;
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
