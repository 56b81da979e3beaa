// The engine's record of the machine it runs on (operating-system version, computer name,
// product text) and its list of the machine's own interfaces: the loopback address, the
// addresses given under "Settings\Interfaces", the machine's own addresses, each marked as
// bound to a network adapter or facing the Internet. Services choose their listening and
// outgoing interfaces from it; the list is built once, at start-up.
#pragma once

#include <string>
#include <vector>

#include "framework/interface.h"
#include "framework/interface_probe.h"
#include "framework/lockable_map.h"
#include "framework/serializable.h"
#include "platform/network_interfaces.h"

// What the machine tells the interface list about itself.
struct CMachineNetwork {
  std::vector<NetworkAdapter> Adapters;
  std::vector<DWORD> HostNameAddresses;  // from the hosts file, host byte order
  std::string ComputerName;
  // From the dialer: the addresses of the active dial-up links, which are left out of the
  // list, and the phonebook's entries, which are listed as dial-up interfaces.
  std::vector<std::string> DialupAddresses;
  std::vector<std::string> PhonebookEntries;
};

// The machine's own account of its network, read from the platform.
CMachineNetwork ReadMachineNetwork();

// Sent to consoles as: OS major, OS minor, NT flag, a reserved block, product text, product
// version. The interface list and the computer name are not part of it.
class CSysInfo : public CObject {
  DECLARE_SERIAL(CSysInfo)

 public:
  static constexpr char kProductText[] = "Korvane 3.0";
  static constexpr char kProductVersion[] = "3.0.0.1";
  // Port and wait of the reachability test that decides whether an interface faces the
  // Internet, and the registry value naming the public host to test against. That test sends
  // traffic off the machine, so it runs only when the owner names a host; none is named by
  // default.
  static constexpr WORD kProbePort = 20000;
  static constexpr DWORD kProbeSeconds = 1;
  static constexpr char kProbeHostValue[] = "InterfaceProbeHost";

  CSysInfo();
  // Deletes the interfaces of the list.
  ~CSysInfo() override;

  // Reads the operating system's version into the OS fields.
  void GetOSVersion();
  // The OS fields from a version record: the NT flag is the platform; NT gives its major and
  // minor versions, any other platform the high and low byte of its build number's high word.
  void SetOSVersion(const OSVERSIONINFO& info);

  // Rebuilds the interface list and the computer name from the machine's account and the
  // registry. Returns whether the list holds three or more interfaces (the loopback network
  // counts once): the engine's multi-interface flag.
  BOOL BuildInterfaceList(const CMachineNetwork& machine, CInterfaceProbe& probe);

  // TRUE for the computer name (without regard to case) and for the current address of any
  // listed interface that is not a dial-up entry.
  BOOL IsLocalAddress(const std::string& text);

  // Whether the address (host byte order) is on the network of one of the machine's adapters
  // that are up, as the last BuildInterfaceList found them: a network it reaches directly.
  BOOL IsOnAttachedNetwork(DWORD address);

  // The local address to use towards host, among the interfaces whose type is in mask (a set
  // of INTERFACE_TYPE_* bits); FALSE when there is none. The choice is made from the list
  // and, when the list alone cannot decide, by reachability tests; the port is not used.
  BOOL ChooseLocalAddress(const std::string& host, WORD port, std::string& out, DWORD mask,
                          CInterfaceProbe& probe);

  void Serialize(CArchive& ar) override;

  // The interface list: CInterface objects by interface name, owned by this record;
  // not serialized.
  CLockableMap m_Interfaces;
  std::string m_strComputerName;
  DWORD m_dwOSMajorVersion = 0;
  DWORD m_dwOSMinorVersion = 0;
  BOOL m_bIsNT = FALSE;
  std::string m_strProductText;
  std::string m_strProductVersion;

 private:
  // The machine's adapters as the last BuildInterfaceList had them; under m_Interfaces' lock.
  std::vector<NetworkAdapter> adapters_;
  // Lists an interface of that type and name unless the name is listed; the listed entry.
  CInterface* AddInterface(DWORD type, const std::string& name);
  CInterface* FindInterface(const std::string& name) const;
  void DeleteInterfaces();
};


// The addresses bound to TCP/IP on network adapters (not the loopback, not point-to-point
// links), as dotted texts, in the adapters' order.
void GetBoundAdapterAddresses(const std::vector<NetworkAdapter>& adapters,
                              std::vector<std::string>& addresses);
