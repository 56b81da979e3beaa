/*
 * Implements CInterface's copying, its address lookup and its two stored forms: the object stream
 * carries all five fields, while the registry holds only the type, name and address. GetIP and
 * IsAvailable choose by InterfaceType, and for a dial-up entry they ask the session engine only
 * when one is installed.
 */
#include "framework/interface.h"

#include "engine/registry_helpers.h"
#include "engine/engine_interface.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CInterface, CObject, 1)

namespace {
constexpr char kLoopbackText[] = "127.0.0.1";
}  // namespace

CInterface::CInterface(const CInterface& other)
    : CObject(other),
      InterfaceType(other.InterfaceType),
      InterfaceName(other.InterfaceName),
      InterfaceIP(other.InterfaceIP),
      BoundAdapter(other.BoundAdapter),
      External(other.External) {}

CInterface& CInterface::operator=(const CInterface& other) {
  InterfaceType = other.InterfaceType;
  InterfaceName = other.InterfaceName;
  InterfaceIP = other.InterfaceIP;
  BoundAdapter = other.BoundAdapter;
  External = other.External;
  return *this;
}

// The result is stored in InterfaceIP; for a dial-up entry with no engine, or a type outside the
// three, the last stored InterfaceIP is returned unchanged.
const std::string& CInterface::GetIP() {
  if (InterfaceType == INTERFACE_TYPE_ADDRESS) {
    InterfaceIP = InterfaceName;
  } else if (InterfaceType == INTERFACE_TYPE_LOOPBACK) {
    InterfaceIP = kLoopbackText;
  } else if (InterfaceType == INTERFACE_TYPE_DIALUP && IsEngineInstalled()) {
    SessionEngine().GetDialupEntryAddress(InterfaceName, InterfaceIP);
  }
  return InterfaceIP;
}

BOOL CInterface::IsAvailable() {
  // The lookup's result decides, and the lookup also fills InterfaceIP.
  if (InterfaceType == INTERFACE_TYPE_DIALUP)
    return IsEngineInstalled() && SessionEngine().GetDialupEntryAddress(InterfaceName, InterfaceIP);
  return InterfaceType == INTERFACE_TYPE_ADDRESS || InterfaceType == INTERFACE_TYPE_LOOPBACK;
}

void CInterface::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    // The order of the five fields is the stream format, so reading must follow it exactly.
    ar << InterfaceType << InterfaceName << InterfaceIP << BoundAdapter << External;
  } else {
    ar >> InterfaceType >> InterfaceName >> InterfaceIP >> BoundAdapter >> External;
  }
}

void CInterface::SaveToRegistry(const std::string& keyPath) const {
  const char* key = keyPath.c_str();
  RegSetInt(key, "InterfaceType", InterfaceType);
  RegSetString(key, "InterfaceName", InterfaceName.c_str());
  RegSetString(key, "InterfaceIP", InterfaceIP.c_str());
}

void CInterface::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // Missing values fall back to type 1 and empty texts, and the two flags keep their current
  // values.
  InterfaceType = RegGetInt(key, "InterfaceType", INTERFACE_TYPE_ADDRESS);
  InterfaceName = RegGetString(key, "InterfaceName", "");
  InterfaceIP = RegGetString(key, "InterfaceIP", "");
}
