/*
 * Holds the installed engine in four atomic pointers, one per role, and hands out references to
 * them. Using a role before InstallEngine has set it prints a message and aborts the process.
 */
#include "engine/engine_interface.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<IEngine*> g_engine{nullptr};
std::atomic<ISessionEngine*> g_sessionEngine{nullptr};
std::atomic<INetServiceEngine*> g_netServiceEngine{nullptr};
std::atomic<IConsoleEngine*> g_consoleEngine{nullptr};

// Returns the role or ends the process, so callers never receive a null reference.
template <class Role>
Role& Installed(const std::atomic<Role*>& role) {
  Role* pRole = role.load(std::memory_order_acquire);
  if (pRole == nullptr) {
    std::fputs("korvane: the engine was used before one was installed\n", stderr);
    std::abort();
  }
  return *pRole;
}

}  // namespace

IEngine& Engine() { return Installed(g_engine); }
ISessionEngine& SessionEngine() { return Installed(g_sessionEngine); }
INetServiceEngine& NetServiceEngine() { return Installed(g_netServiceEngine); }
IConsoleEngine& ConsoleEngine() { return Installed(g_consoleEngine); }

bool IsEngineInstalled() { return g_engine.load(std::memory_order_acquire) != nullptr; }

EngineRoles InstallEngine(const EngineRoles& roles) {
  EngineRoles before;
  before.session = g_sessionEngine.exchange(roles.session, std::memory_order_acq_rel);
  before.netService = g_netServiceEngine.exchange(roles.netService, std::memory_order_acq_rel);
  before.console = g_consoleEngine.exchange(roles.console, std::memory_order_acq_rel);
  // The IEngine pointer is exchanged last, so when an engine is installed, IsEngineInstalled,
  // which checks only that pointer, turns true only after the other three roles are in place.
  before.engine = g_engine.exchange(roles.engine, std::memory_order_acq_rel);
  return before;
}
