#include "engine/interface_entry.h"

IMPLEMENT_DYNAMIC(CInterfaceEntry, CObject)

const std::string& CInterfaceEntry::GetIP() {
  if (InterfaceType == INTERFACE_TYPE_ADDRESS) {
    InterfaceIP = InterfaceName;
  } else if (InterfaceType == INTERFACE_TYPE_LOOPBACK) {
    InterfaceIP = "127.0.0.1";
  }
  return InterfaceIP;
}

BOOL CInterfaceEntry::IsAvailable() const {
  return InterfaceType == INTERFACE_TYPE_ADDRESS || InterfaceType == INTERFACE_TYPE_LOOPBACK;
}
