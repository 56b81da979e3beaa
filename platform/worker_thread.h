// A plain thread of the process for work that needs no message queue (a table's writer, the
// cache's maintenance pass, a dial): it runs one call and ends. Whoever starts one waits for it
// with Join before letting it go, or starts it with StartDetachedThread and never waits.
//
//   CWorkerThread writer([this] { WriterMain(); });  // throws std::system_error when it cannot
//   ...
//   if (writer.Joinable()) writer.Join();
#pragma once

#include <functional>
#include <thread>

class CWorkerThread {
 public:
  // No thread: not joinable.
  CWorkerThread() = default;
  // Starts a thread that runs `work`; throws std::system_error when the system cannot start one.
  explicit CWorkerThread(std::function<void()> work);
  CWorkerThread(CWorkerThread&&) noexcept = default;
  CWorkerThread& operator=(CWorkerThread&&) noexcept = default;

  // Whether there is a thread that has not been joined.
  bool Joinable() const;
  // Waits until the thread has ended; it is not joinable after.
  void Join();

 private:
  std::thread thread_;
};

// Starts a thread that runs `work` and is never waited for; false when none could be started.
bool StartDetachedThread(std::function<void()> work);
