// A scheduler clock that a test sets and steps; safe to read from the scheduler's thread.
#pragma once

#include <mutex>

#include "admin/scheduler_clock.h"

class CTestSchedulerClock : public ISchedulerClock {
 public:
  COleDateTime Now() override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_now;
  }
  void Set(int year, int month, int day, int hour, int minute, int second) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_now = COleDateTime(year, month, day, hour, minute, second);
  }

 private:
  std::mutex m_lock;
  COleDateTime m_now{2026, 12, 14, 10, 0, 0};
};
