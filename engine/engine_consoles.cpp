// The engine's console fan-out, kept by its notifier (framework/admin_notifier.h).
#include "engine/korvane_engine.h"

#include "admin/kvrcp_message.h"

// Registration is kept by m_Consoles; the engine holds no list of consoles itself.
void CKorvaneEngine::RegisterAdminSession(CObject* pSession) { m_Consoles.Register(pSession); }

void CKorvaneEngine::UnregisterAdminSession(CObject* pSession) {
  m_Consoles.Unregister(pSession);
}

// Every notification method below passes its arguments unchanged to m_Consoles, which holds the
// registered consoles and does the sending.
void CKorvaneEngine::NotifyAdminSessions(WORD code, const std::string& text1,
                                         const std::string& text2, const std::string& text3) {
  m_Consoles.NotifyAll(code, text1, text2, text3);
}

void CKorvaneEngine::NotifyAdminSessionsOnMachine(const std::string& address, WORD code,
                                                  const std::string& text1,
                                                  const std::string& text2,
                                                  const std::string& text3) {
  m_Consoles.NotifyOnMachine(address, code, text1, text2, text3);
}

void CKorvaneEngine::NotifyMachineAdded(const std::string& address) {
  m_Consoles.NotifyMachineAdded(address);
}

void CKorvaneEngine::NotifyMachineLoginChanged(const std::string& address) {
  m_Consoles.NotifyMachineLoginChanged(address);
}

void CKorvaneEngine::NotifyMachineRemoved(const std::string& address, const std::string& seconds) {
  m_Consoles.NotifyMachineRemoved(address, seconds);
}

void CKorvaneEngine::NotifySessionStarted(CSession* pSession) {
  m_Consoles.NotifySessionStarted(pSession);
}

void CKorvaneEngine::NotifySessionChanged(CSession* pSession) {
  m_Consoles.NotifySessionChanged(pSession);
}

void CKorvaneEngine::NotifySessionEnded(const std::string& address, DWORD id,
                                        const std::string& traffic) {
  m_Consoles.NotifySessionEnded(address, id, traffic);
}

void CKorvaneEngine::ShowConsoleMessage(const std::string& title, const std::string& text) {
  m_Consoles.ShowConsoleMessage(title, text);
}

void CKorvaneEngine::NotifyDialerProfileStatus(const std::string& profile, DWORD state,
                                               const std::string& status) {
  m_Consoles.NotifyDialerProfileStatus(profile, state, status);
}

// A relayed console request takes the same path as NotifyAdminSessions, reaching every registered
// console including the one that sent it.
void CKorvaneEngine::BroadcastAdminMessage(const CKVRCPMessage& message) {
  m_Consoles.NotifyAll(message.Code, message.Text1, message.Text2, message.Text3);
}

// Puts the DHCP and DNS switches of m_ConsumerOptions into effect on the service that FindByType
// returns for each type; a type with no service is skipped.
void CKorvaneEngine::ApplyConsumerOptions() {
  struct Switch {
    DWORD type;
    DWORD enabled;
  };
  const Switch switches[] = {{kServiceTypeDHCP, m_ConsumerOptions.EnableDHCP},
                             {kServiceTypeDNS, m_ConsumerOptions.EnableDNS}};
  // The service manager stays locked across every lookup, start and stop, so the pointers it
  // returned are used only while it is held.
  CLockGuard<CServiceManager> guard(m_Services);
  for (const Switch& s : switches) {
    CService* pService = m_Services.FindByType(s.type);
    if (pService == nullptr) continue;
    // Any nonzero switch counts as on: Enabled is set before Start, and a service that is already
    // running is not started again.
    if (s.enabled != 0) {
      pService->Enabled = TRUE;
      if (pService->RunState == kServiceStopped) pService->Start();
    } else {
      // Off stops a running service first and then clears Enabled; for example, EnableDNS 0 with
      // DNS running gives Stop, then Enabled FALSE.
      if (pService->RunState != kServiceStopped) pService->Stop();
      pService->Enabled = FALSE;
    }
  }
}
