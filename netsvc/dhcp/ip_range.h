// CIPRange: a range of IPv4 addresses in host byte order; an EndAddress of 0 makes it the one
// address StartAddress.
//
// Registry form: DWORDs "StartAddress" and "EndAddress". Serialized form: the two as DWORDs.
#pragma once

#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

class CIPRange : public CObject {
  DECLARE_SERIAL(CIPRange)

 public:
  CIPRange() = default;
  CIPRange(DWORD start, DWORD end) : StartAddress(start), EndAddress(end) {}

  BOOL Contains(DWORD address) const;
  // The last address of the range: EndAddress, or StartAddress when EndAddress is 0.
  DWORD LastAddress() const { return EndAddress == 0 ? StartAddress : EndAddress; }
  // Whether the address's network under the mask lies between the range's ends' networks.
  BOOL OverlapsNetwork(DWORD address, DWORD mask) const;

  void SaveToRegistry(const std::string& keyPath) const;
  void LoadFromRegistry(const std::string& keyPath);
  void Serialize(CArchive& ar) override;

  DWORD StartAddress = 0;
  DWORD EndAddress = 0;
};
