/*
 * Wraps std::thread: the constructor starts it at once, and StartDetachedThread turns a failed
 * start into false instead of an exception.
 */
#include "platform/worker_thread.h"

#include <system_error>
#include <utility>

CWorkerThread::CWorkerThread(std::function<void()> work) : thread_(std::move(work)) {}

bool CWorkerThread::Joinable() const { return thread_.joinable(); }

void CWorkerThread::Join() { thread_.join(); }

bool StartDetachedThread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}
