// The engine's interface list: built once from the machine's own account of its network, then
// read by services and sessions; the listeners and the log thread as services and sessions
// reach them.
#include "engine/korvane_engine.h"

void CKorvaneEngine::BuildInterfaceList() {
  CSystemInterfaceProbe probe;
  CMachineNetwork machine = ReadMachineNetwork();
  if (m_Dialer.IsRasLoaded()) {
    for (const RASCONN& connection : m_Dialer.GetConnections()) {
      std::string address;
      if (m_Dialer.GetPppAddress(connection.hrasconn, address))
        machine.DialupAddresses.push_back(address);
    }
    m_Dialer.RefreshPhonebookEntries();
    machine.PhonebookEntries = m_Dialer.GetPhonebookEntries();
  }
  m_bMultiInterface = m_SysInfo.BuildInterfaceList(machine, probe);
}

BOOL CKorvaneEngine::IsLocalAddress(const std::string& text) {
  return m_SysInfo.IsLocalAddress(text);
}

BOOL CKorvaneEngine::ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                                        DWORD mask) {
  CSystemInterfaceProbe probe;
  return m_SysInfo.ChooseLocalAddress(host, port, out, mask, probe);
}

CLockableMap& CKorvaneEngine::Interfaces() { return m_SysInfo.m_Interfaces; }

CService* CKorvaneEngine::FindTCPServiceListeningOn(const std::string& address, UINT port) {
  return m_Services.FindTCPServiceListeningOn(address, port);
}

void CKorvaneEngine::LogText(const LogFileHandle& file, const std::string& text) {
  m_LogManager.LogText(file, text);
}
