// CRefusalLog: when a service's log gets a line about the sessions it refuses (over a limit, or
// for want of descriptors), so that a flood of refusals cannot fill the log: one line a minute at
// most. The first refusal gets its line at once; those in the minute after a line are counted,
// and the next line that is due says how many went without one.
//
//   DWORD unlogged = 0;
//   if (refusals_.Due(unlogged)) Log(...the refusal..., unlogged);
#pragma once

#include <mutex>

#include "platform/win_types.h"

class CRefusalLog {
 public:
  static constexpr DWORD kIntervalMs = 60000;

  // Counts one refusal. TRUE when its line is due now, with unlogged the refusals since the
  // last line that got none.
  BOOL Due(DWORD& unlogged);

 private:
  std::mutex mutex_;
  bool logged_ = false;  // a line was written, at lastLine_
  DWORD lastLine_ = 0;   // tick count
  DWORD unlogged_ = 0;
};
