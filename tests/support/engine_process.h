// The built korvane-engine run in the foreground under korvane-scm, in the current home, as
// the end-to-end tests start and stop it.
#pragma once

#include <signal.h>

#include <string>

#include "platform/kernel_objects.h"
#include "support/child_process.h"

inline const std::string kEngineImage = KORVANE_BUILD_DIR "/korvane-engine";
inline const std::string kScmImage = KORVANE_BUILD_DIR "/korvane-scm";

// Starts the engine and waits (up to 20 s) for it to signal "KorvaneEngineReady"; the child's
// pid is 0 or less when it could not be started, and *ready (when given) says whether the
// event came.
inline ChildProcess StartEngineProcess(bool* ready = nullptr) {
  HANDLE event = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  ChildProcess engine = StartChild({kScmImage, "run", "KorvaneEngine", "--image", kEngineImage});
  const bool came = event != nullptr && engine.pid > 0 &&
                    WaitForSingleObject(event, 20000) == WAIT_OBJECT_0;
  if (event != nullptr) CloseHandle(event);
  if (ready != nullptr) *ready = came;
  return engine;
}

// Asks a running engine to stop (SIGTERM) and waits for it.
inline void StopEngineProcess(ChildProcess& engine) {
  if (engine.pid <= 0) return;
  ::kill(engine.pid, SIGTERM);
  FinishChild(&engine, nullptr, 20000);
  engine.pid = -1;
}
