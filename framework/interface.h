// CInterface: a local interface as a service or the engine's interface list names it: a local
// address, a dial-up phonebook entry or the loopback address, marked as bound to a network
// adapter or facing the Internet by the interface list.
//
// Serialized form: InterfaceType (DWORD), InterfaceName, InterfaceIP (texts), BoundAdapter,
// External (32-bit). Registry form: DWORD "InterfaceType" (default 1), strings "InterfaceName"
// and "InterfaceIP" (default empty); the two flags are not stored.
#pragma once

#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

// Interface types; a set of them is a mask of these bits.
constexpr DWORD INTERFACE_TYPE_ADDRESS = 1;   // the name is a dotted address
constexpr DWORD INTERFACE_TYPE_DIALUP = 2;    // the name is a dial-up phonebook entry
constexpr DWORD INTERFACE_TYPE_LOOPBACK = 4;  // the loopback address

// The interface that stands for every local address.
inline constexpr const char* kAnyInterfaceName = "0.0.0.0";

class CInterface : public CObject {
  DECLARE_SERIAL(CInterface)

 public:
  // Type 1, empty name and address, flags 0.
  CInterface() = default;
  // Empty address, flags 0.
  CInterface(DWORD type, const std::string& name) : InterfaceType(type), InterfaceName(name) {}
  // Both copy all five fields.
  CInterface(const CInterface& other);
  CInterface& operator=(const CInterface& other);

  // The current address: the name for an address, "127.0.0.1" for the loopback, the address of
  // its link for a dial-up entry ("0.0.0.0" while off line; the dialer is asked).
  const std::string& GetIP();
  // Addresses and the loopback always are; a dial-up entry while its link is up (which also
  // fills its address); other types never are.
  BOOL IsAvailable();

  void Serialize(CArchive& ar) override;
  // The three stored values under the subkey keyPath of the product key.
  void SaveToRegistry(const std::string& keyPath) const;
  void LoadFromRegistry(const std::string& keyPath);

  DWORD InterfaceType = INTERFACE_TYPE_ADDRESS;
  std::string InterfaceName;
  std::string InterfaceIP;
  BOOL BoundAdapter = FALSE;  // an address of a network adapter bound to TCP/IP
  BOOL External = FALSE;      // an address that faces the Internet
};
