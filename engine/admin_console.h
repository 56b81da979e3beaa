// IAdminConsole: what the engine's notification fan-out needs of a registered console session.
// The remote-administration session implements it; the engine's list of registered consoles
// holds the sessions but does not own them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

// The record a notification speaks of, in the plain form a console reads, taken on the thread
// that raised the notification while the record still existed; one copy shared by every
// console it is posted to, never changed after.
using ConsoleRecord = std::shared_ptr<const std::vector<BYTE>>;

class IAdminConsole {
 public:
  virtual ~IAdminConsole() = default;

  // Queues one notification for the console's own thread; it never writes to the console
  // itself. May throw when the console can no longer take messages.
  virtual void PostMessage(WORD code, const std::string& text1, const std::string& text2,
                           const std::string& text3) = 0;
  // The same with the record it speaks of, which the console writes after the message in place
  // of looking the record up when it gets to it. A console that writes no records ignores it.
  virtual void PostMessageWithRecord(WORD code, const std::string& text1,
                                     const std::string& text2, const std::string& text3,
                                     const ConsoleRecord& /*record*/) {
    PostMessage(code, text1, text2, text3);
  }
  // The address of the client machine that the console runs on.
  virtual std::string GetConsoleMachineAddress() = 0;
};
