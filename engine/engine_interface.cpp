#include "engine/engine_interface.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<IEngine*> g_installedEngine{nullptr};
}  // namespace

IEngine& Engine() {
  IEngine* pEngine = g_installedEngine.load(std::memory_order_acquire);
  if (pEngine == nullptr) {
    std::fputs("korvane: the engine was used before one was installed\n", stderr);
    std::abort();
  }
  return *pEngine;
}

bool IsEngineInstalled() { return g_installedEngine.load(std::memory_order_acquire) != nullptr; }

IEngine* InstallEngine(IEngine* pEngine) {
  return g_installedEngine.exchange(pEngine, std::memory_order_acq_rel);
}
