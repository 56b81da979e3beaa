/*
 * Writes a mapping target's host and port to an archive in that order, reads them back, and does
 * the same as two values under a key the caller names.
 */
#include "proxies/mapping/host_port.h"

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CHostPort, CObject, 1)

void CHostPort::Serialize(CArchive& ar) {
  if (ar.IsStoring())
    ar << Host << Port;
  else
    ar >> Host >> Port;
}

void CHostPort::SaveToRegistry(const std::string& keyPath) {
  RegSetString(keyPath.c_str(), "Host", Host.c_str());
  RegSetInt(keyPath.c_str(), "Port", Port);
}

void CHostPort::LoadFromRegistry(const std::string& keyPath) {
  // Missing values give an empty host and port 0, so a load always overwrites both fields.
  Host = RegGetString(keyPath.c_str(), "Host", "");
  Port = RegGetInt(keyPath.c_str(), "Port", 0);
}
