// One interface of the engine's interface list: a local address, a dial-up phonebook entry or
// the loopback address, marked as bound to a network adapter or facing the Internet.
#pragma once

#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

// Interface types; a set of them is a mask of these bits.
constexpr DWORD INTERFACE_TYPE_ADDRESS = 1;   // the name is a dotted address
constexpr DWORD INTERFACE_TYPE_DIALUP = 2;    // the name is a dial-up phonebook entry
constexpr DWORD INTERFACE_TYPE_LOOPBACK = 4;  // the loopback address

class CInterfaceEntry : public CObject {
  DECLARE_DYNAMIC(CInterfaceEntry)

 public:
  CInterfaceEntry() = default;
  CInterfaceEntry(DWORD type, const std::string& name) : InterfaceType(type), InterfaceName(name) {}

  // The current address: the name for an address, "127.0.0.1" for the loopback. A dial-up
  // entry keeps what it holds: the engine knows no dial-up connection.
  const std::string& GetIP();
  // Addresses and the loopback always are; a dial-up entry would be while its connection is
  // up, and the engine knows no dial-up connection.
  BOOL IsAvailable() const;

  DWORD InterfaceType = INTERFACE_TYPE_ADDRESS;
  std::string InterfaceName;
  std::string InterfaceIP;
  BOOL BoundAdapter = FALSE;  // an address of a network adapter bound to TCP/IP
  BOOL External = FALSE;      // an address that faces the Internet
};
