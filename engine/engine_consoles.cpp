// The engine's console fan-out, kept by its notifier (framework/admin_notifier.h).
#include "engine/korvane_engine.h"

void CKorvaneEngine::RegisterAdminSession(CObject* pSession) { m_Consoles.Register(pSession); }

void CKorvaneEngine::UnregisterAdminSession(CObject* pSession) {
  m_Consoles.Unregister(pSession);
}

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
