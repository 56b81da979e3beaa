// The engine's dialer: dial on demand for sessions, the dialer's restart on request, and the
// answers about dial-up links that code below the engine asks for.
#include "engine/korvane_engine.h"

void CKorvaneEngine::EnsureOnline(CSession* pSession) { EnsureOnlineThrough(m_Dialer, pSession); }

BOOL CKorvaneEngine::CanLookUpHostNames() { return m_Dialer.CouldDialOnDemand() ? FALSE : TRUE; }

void CKorvaneEngine::RequestDialerRestart() { PostThreadMessage(WM_RESTART_DIALER, 0, 0); }

void CKorvaneEngine::OnRestartDialer(WPARAM, LPARAM) {
  try {
    m_Dialer.Stop();
    Sleep(3000);
    m_Dialer.Start();
    // The phonebook made the profiles afresh; their saved settings come back from the store.
    m_Dialer.ReloadProfiles(kDialerKey);
  } catch (...) {
    // A failed restart leaves the dialer as it stands.
  }
}

BOOL CKorvaneEngine::IsDialerProfileOnline(const std::string& name) {
  return m_Dialer.IsProfileOnline(name);
}

BOOL CKorvaneEngine::GetDialupEntryAddress(const std::string& entry, std::string& address) {
  return m_Dialer.GetConnectionAddress(entry, address);
}

BOOL CKorvaneEngine::IsDialupEntryConnected(const std::string& entryName) {
  RASCONN connection;
  return m_Dialer.FindConnection(entryName, connection);
}

void CKorvaneEngine::LaunchDialerMonitor() {
  if (!m_Dialer.IsRasLoaded() || dialerMonitor_ != nullptr) return;
  dialerMonitor_ = new CDialerMonitor;
  dialerMonitor_->BindToInternalInterfaces();
  dialerMonitor_->ValidateBindings();
  dialerMonitor_->Launch();
  CDialerMonitor* pMonitor = dialerMonitor_;
  m_Dialer.SetDialStateListener([pMonitor](DWORD state, DWORD error, const std::string& entry) {
    pMonitor->BroadcastDialState(state, error, entry);
  });
}

void CKorvaneEngine::DestroyDialerMonitor() {
  if (dialerMonitor_ == nullptr) return;
  m_Dialer.SetDialStateListener(nullptr);
  CDialerMonitor* pMonitor = dialerMonitor_;
  dialerMonitor_ = nullptr;
  pMonitor->Destroy();  // ends its thread, which deletes it
}
