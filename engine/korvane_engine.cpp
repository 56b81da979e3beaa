#include "engine/korvane_engine.h"

#include <cstdlib>

#include "engine/engine_classes.h"
#include "engine/registry_helpers.h"
#include "net/r4_socket.h"
#include "framework/session_login.h"

CKorvaneEngine theEngine;

namespace {
const char kCompany[] = "Pelmor Software";
const char kProduct[] = "Korvane";
const char kOlderProduct[] = "Korvane 2";
const char kCurrentSettingsKey[] = "Software\\Pelmor Software\\Korvane\\Settings";
const char kOlderProductKey[] = "Software\\Pelmor Software\\Korvane 2";
const char kCurrentProductKey[] = "Software\\Pelmor Software\\Korvane";

constexpr UINT kTimerInterval = 2000;   // ms between WM_TIMER messages
constexpr DWORD kMinTickSpacing = 1000;  // a tick closer than this to the last one is dropped
// Private to the engine thread: kill the thread timer whose id is in wParam. Thread timers
// belong to the thread that set them, so a shutdown running elsewhere asks the engine thread.
constexpr UINT WM_KILL_ENGINE_TIMER = WM_USER + 100;

BOOL KeyExists(const char* path) { return RegKeyExists(HKEY_LOCAL_MACHINE, path); }
}  // namespace

CKorvaneEngine::CKorvaneEngine() {
  m_bAutoDelete = FALSE;
  previousEngine_ = InstallEngine(RolesOf(*this));
}

CKorvaneEngine::~CKorvaneEngine() {
  if (m_hStartedMutex != nullptr) CloseHandle(m_hStartedMutex);
  // An engine made for a while (a test's) gives the process back the one it replaced.
  if (IsEngineInstalled() && &Engine() == this) InstallEngine(previousEngine_);
}

BOOL CKorvaneEngine::Start() {
  RegisterEngineClasses();
  const BOOL tookOverOlderKey = ChooseConfigurationRoot();
  LoadConfiguration();
  // The older product's configuration, now under the current key, is written back through this
  // build's objects.
  if (tookOverOlderKey) SaveConfiguration();
  {
    std::lock_guard<std::mutex> lock(startupLock_);
    threadStarted_ = true;
  }
  if (!CreateThread()) {
    MarkStartupFinished();
    return FALSE;
  }
  return TRUE;
}

BOOL CKorvaneEngine::ChooseConfigurationRoot() {
  // The current product key is used when it has its settings, or when there is nothing older to
  // take over; otherwise the older product's configuration is read and saved under the current
  // key. The older key itself is left as it is.
  if (KeyExists(kCurrentSettingsKey) || !KeyExists(kOlderProductKey)) {
    SetRegistryRoot(kCompany, kProduct);
    return FALSE;
  }
  SetRegistryRoot(kCompany, kProduct);
  if (CopyConfigurationTree(kOlderProductKey, kCurrentProductKey)) return TRUE;
  SetRegistryRoot(kCompany, kOlderProduct);
  LoadConfiguration();
  SetRegistryRoot(kCompany, kProduct);
  SaveConfiguration();
  return FALSE;
}

BOOL CKorvaneEngine::InitInstance() {
  try {
    m_SysInfo.GetOSVersion();
    // Sockets resolve the hosts they connect to through the engine and log in over its
    // secure channel.
    R4Socket::SetHostResolver(&CKorvaneEngine::ResolveHostForSockets);
    R4Socket::SetSecureChannel(&EngineSecureChannel());
    LoadIcmp();
    CreateBuiltInAccounts();
    m_LogManager.Start();
    Sleep(1000);
    OpenHistory();
    m_Scheduler.CreateThread();
    m_Cache.LoadIndex();
    m_Dialer.Start();
    BuildInterfaceList();
    LaunchDialerMonitor();
    m_Services.OpenLogFiles();
    OpenAuditFiles();
    CreateDefaultRights();
    m_Services.CreateDefaultServices();
    RegDeleteTree("Setup");  // what it asked for has been done
    m_Services.LaunchAll();

    m_hStartedMutex = CreateMutex(FALSE, "KorvaneEngineStarted");

    HANDLE ready = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
    if (ready != nullptr) {
      SetEvent(ready);
      CloseHandle(ready);
    }

    m_nTimerID = SetTimer(0, kTimerInterval);
  } catch (...) {
    // A failed step leaves the rest undone; the thread still runs its message loop.
  }
  MarkStartupFinished();
  return TRUE;
}

int CKorvaneEngine::Run() {
  for (;;) {
    BOOL more = TRUE;
    try {
      more = PumpMessage();
    } catch (...) {
      continue;  // treated as a handled message
    }
    if (!more) {
      if (m_bQuitPosted) return ExitInstance();
      // A WM_QUIT that Shutdown did not post does not end the engine.
      m_Dialer.Log(2, "Received Quit Message in Main thread but did not post - ignoring");
    }
  }
}

int CKorvaneEngine::ExitInstance() {
  const UINT id = m_nTimerID.exchange(0);
  if (id != 0) KillTimer(id);
  return 0;
}

void CKorvaneEngine::OnThreadMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_TIMER:
      OnTimer(msg.wParam, msg.lParam);
      break;
    case WM_RESTART_DIALER:
      OnRestartDialer(msg.wParam, msg.lParam);
      break;
    case WM_KILL_ENGINE_TIMER:
      KillTimer(static_cast<UINT>(msg.wParam));
      break;
    default:
      break;
  }
}

void CKorvaneEngine::OnTimer(WPARAM nIDEvent, LPARAM) {
  if (m_nTimerID == 0 || nIDEvent != m_nTimerID) return;
  const DWORD start = GetTickCount();
  if (m_nTickCount > 0 && TickDiff(start, lastTickEnd_) < kMinTickSpacing) return;
  try {
    CheckMachineSessions();
    const LONG processed = m_nTickCount++;
    if (processed % 30 == 0) {  // the first processed tick, then every 30th
      ExpireLeases();
      m_DNSCache.Purge();
    }
    if (m_nTickCount % 60 == 0) SaveUserStatistics();
    m_LogRetention.Tick();
    lastTickEnd_ = GetTickCount();
    const DWORD elapsed = TickDiff(lastTickEnd_, start);
    if (elapsed > 2000) m_Dialer.Log(2, "KorvaneEngine took %u milliseconds to process OnTimer", elapsed);
  } catch (...) {
    // Whatever fails ends this tick only.
  }
}

namespace {
// How long a shutdown waits for the engine thread to return from Run.
constexpr DWORD kEngineThreadEndWaitMs = 30000;
}  // namespace

void CKorvaneEngine::Shutdown(BOOL bExitProcess) {
  // A stop that arrives while the engine thread is still starting waits for start-up to end,
  // so that nothing is brought up behind the shutdown's back.
  WaitForStartupFinished();
  try {
    if (m_hStartedMutex != nullptr) WaitForSingleObject(m_hStartedMutex, INFINITE);
    const UINT timer = m_nTimerID.exchange(0);
    if (timer != 0) PostThreadMessage(WM_KILL_ENGINE_TIMER, timer, 0);
    m_Services.DestroyAll();
    DestroyDialerMonitor();
    DeleteAllMachines();

    Sleep(500);
    m_Scheduler.Stop();
    m_Cache.CloseIndex();  // waits for a purge or rebuild that is running
    m_Dialer.Stop();
    Sleep(500);
    DeleteAccounts();
    m_Locations.DeleteAll();
    m_Consoles.UnregisterAll();
    m_LogManager.Stop();
    Sleep(3000);
    try {
      DeleteAllLeases();
    } catch (...) {
      // Leases that cannot be freed do not hold up the shutdown.
    }

    m_bQuitPosted = TRUE;
    PostThreadMessage(WM_QUIT, 0, 0);
  } catch (...) {
  }
  // The stop goes on only once the engine thread has returned from Run, so that neither the
  // process's exit nor the owner's destruction of the engine frees what that thread still
  // uses. By now its timer is gone and nothing else is left for it to do but take the WM_QUIT.
  // A shutdown on the engine thread itself returns to its Run, which then ends. Should that
  // thread be held somewhere unforeseen, the stop goes on after half a minute rather than hang.
  if (m_bQuitPosted) WaitForExit(kEngineThreadEndWaitMs);
  if (bExitProcess) {
    std::exit(0);
  }
}

void CKorvaneEngine::MarkStartupFinished() {
  std::lock_guard<std::mutex> lock(startupLock_);
  startupFinished_ = true;
  startupDone_.notify_all();
}

void CKorvaneEngine::WaitForStartupFinished() {
  std::unique_lock<std::mutex> lock(startupLock_);
  if (!threadStarted_) return;
  startupDone_.wait(lock, [this] { return startupFinished_; });
}

BOOL CKorvaneEngine::IsStartupFinished() const {
  std::lock_guard<std::mutex> lock(startupLock_);
  return startupFinished_;
}
