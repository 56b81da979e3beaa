// IAdminConsole: what the engine's notification fan-out needs of a registered console session.
// The remote-administration session implements it; the engine's list of registered consoles
// holds the sessions but does not own them.
#pragma once

#include <string>

#include "platform/win_types.h"

class IAdminConsole {
 public:
  virtual ~IAdminConsole() = default;

  // Queues one notification for the console's own thread; it never writes to the console
  // itself. May throw when the console can no longer take messages.
  virtual void PostMessage(WORD code, const std::string& text1, const std::string& text2,
                           const std::string& text3) = 0;
  // The address of the client machine that the console runs on.
  virtual std::string GetConsoleMachineAddress() = 0;
};
