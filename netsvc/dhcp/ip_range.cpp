/*
 * Implements containment, network overlap and persistence for an address range. Each test resolves
 * EndAddress 0 through LastAddress, while the stores keep the raw EndAddress, so the
 * single-address form survives a round trip.
 */
#include "netsvc/dhcp/ip_range.h"

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CIPRange, CObject, 1)

BOOL CIPRange::Contains(DWORD address) const {
  return StartAddress <= address && address <= LastAddress();
}

BOOL CIPRange::OverlapsNetwork(DWORD address, DWORD mask) const {
  const DWORD network = address & mask;
  return (StartAddress & mask) <= network && network <= (LastAddress() & mask);
}

void CIPRange::SaveToRegistry(const std::string& keyPath) const {
  RegSetInt(keyPath.c_str(), "StartAddress", StartAddress);
  RegSetInt(keyPath.c_str(), "EndAddress", EndAddress);
}

void CIPRange::LoadFromRegistry(const std::string& keyPath) {
  StartAddress = RegGetInt(keyPath.c_str(), "StartAddress", 0);
  EndAddress = RegGetInt(keyPath.c_str(), "EndAddress", 0);
}

void CIPRange::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << StartAddress << EndAddress;
  } else {
    ar >> StartAddress >> EndAddress;
  }
}
