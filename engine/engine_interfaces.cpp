// The engine's interface list: built once from the machine's own account of its network, then
// read by services and sessions.
#include "engine/korvane_engine.h"

void CKorvaneEngine::BuildInterfaceList() {
  CSystemInterfaceProbe probe;
  m_bMultiInterface = m_SysInfo.BuildInterfaceList(ReadMachineNetwork(), probe);
}

BOOL CKorvaneEngine::IsLocalAddress(const std::string& text) {
  return m_SysInfo.IsLocalAddress(text);
}

BOOL CKorvaneEngine::ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                                        DWORD mask) {
  CSystemInterfaceProbe probe;
  return m_SysInfo.ChooseLocalAddress(host, port, out, mask, probe);
}
