#include "engine/sys_info.h"

#include <algorithm>
#include <optional>

#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "net/ipv4_helpers.h"
#include "platform/connect_probe.h"

IMPLEMENT_SERIAL(CSysInfo, CObject, 1)

namespace {

constexpr DWORD kLoopbackAddress = 0x7F000001;  // 127.0.0.1
constexpr DWORD kNoAddress = 0xFFFFFFFF;        // what an unresolvable host gives
constexpr size_t kComputerNameLength = 16;
const char kInterfacesKey[] = "Settings\\Interfaces";
constexpr DWORD kInterfaceNameSize = 512;  // bytes of a name under "Settings\Interfaces"

// "%u.%u.%u.%u" of an address.
std::string DottedText(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

// Whether the text is an address in the plain four-part dotted form, as the interface list
// writes its addresses; the other forms that ParseDottedAddress reads (and names) are not.
bool IsPlainDottedAddress(const std::string& text) {
  return DottedText(ParseDottedAddress(text)) == text;
}

// An address on 127/8. Such an address is the machine talking to itself: it never faces the
// Internet and never carries traffic to another network. Debian, for one, gives its host name
// the address 127.0.1.1.
bool IsLoopbackNetwork(DWORD address) { return address >> 24 == 127; }

bool Resolved(DWORD address) { return address != 0 && address != kNoAddress; }

// Every value name of "Settings\Interfaces", in the registry's order; a missing key gives none.
// A name too long for an interface is passed over.
std::vector<std::string> ReadConfiguredInterfaces() {
  std::vector<std::string> names;
  HKEY root = RegOpenRootKey();
  if (root == nullptr) return names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, kInterfacesKey, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[kInterfaceNameSize];
      DWORD nameSize = sizeof name;
      const LONG error = RegEnumValue(key, index, name, &nameSize, nullptr, nullptr, nullptr);
      if (error == ERROR_MORE_DATA) continue;
      if (error != ERROR_SUCCESS) break;
      if (nameSize > 0) names.emplace_back(name, nameSize);
    }
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return names;
}

// Every address the machine has: those of its adapters that are up, then those its
// hosts file gives for its host name. The loopback device's addresses are not among them:
// they are the loopback interface.
std::vector<std::string> MachineAddresses(const CMachineNetwork& machine) {
  std::vector<std::string> addresses;
  for (const NetworkAdapter& adapter : machine.Adapters) {
    if (!(adapter.Flags & ADAPTER_UP) || (adapter.Flags & ADAPTER_LOOPBACK)) continue;
    if (adapter.Address != 0) addresses.push_back(DottedText(adapter.Address));
  }
  for (DWORD address : machine.HostNameAddresses) {
    if (address != 0) addresses.push_back(DottedText(address));
  }
  return addresses;
}

CInterface* EntryOf(CObject* pObject) { return static_cast<CInterface*>(pObject); }

// Interfaces, counting every address of the loopback network as the one loopback interface.
size_t CountInterfaces(CLockableMap& map) {
  size_t count = 0;
  for (const auto& [name, pObject] : map) {
    const DWORD address = ParseDottedAddress(EntryOf(pObject)->GetIP());
    if (address == kLoopbackAddress || !IsLoopbackNetwork(address)) ++count;
  }
  return count;
}

// With a private interface besides the loopback, every public one faces the Internet. With
// none, a public interface faces the Internet when it reaches the probe host, which the owner
// names in the registry; without one (the default) nothing is tested and nothing is marked.
void MarkExternalInterfaces(CLockableMap& map, CInterfaceProbe& probe) {
  bool anyPrivate = false;
  for (const auto& [name, pObject] : map) {
    const DWORD address = ParseDottedAddress(EntryOf(pObject)->GetIP());
    if (address != kLoopbackAddress && IsPrivateAddress(address)) anyPrivate = true;
  }

  const std::string probeHost = RegGetString("Settings", CSysInfo::kProbeHostValue, "");
  std::optional<DWORD> probeAddress;  // resolved when first needed
  for (const auto& [name, pObject] : map) {
    CInterface* entry = EntryOf(pObject);
    const std::string& ip = entry->GetIP();
    const DWORD address = ParseDottedAddress(ip);
    if (IsPrivateAddress(address) || IsLoopbackNetwork(address)) continue;
    if (anyPrivate) {
      entry->External = TRUE;
      continue;
    }
    if (probeHost.empty()) continue;
    if (!probeAddress) probeAddress = probe.ResolveHost(probeHost);
    if (Resolved(*probeAddress) &&
        probe.CanReachFromInterface(ip, *probeAddress, CSysInfo::kProbeSeconds,
                                    CSysInfo::kProbePort)) {
      entry->External = TRUE;
    }
  }
}

}  // namespace

CMachineNetwork ReadMachineNetwork() {
  CMachineNetwork machine;
  machine.Adapters = GetNetworkAdapters();
  machine.HostNameAddresses = GetHostNameAddresses();
  machine.ComputerName = GetComputerName();
  return machine;
}

CSysInfo::CSysInfo()
    : m_Interfaces(RUNTIME_CLASS(CInterface)),
      m_strProductText(kProductText),
      m_strProductVersion(kProductVersion) {}

CSysInfo::~CSysInfo() { DeleteInterfaces(); }

CInterface* CSysInfo::AddInterface(DWORD type, const std::string& name) {
  if (CInterface* listed = FindInterface(name)) return listed;
  auto* entry = new CInterface(type, name);
  m_Interfaces.SetAt(name, entry);
  return entry;
}

CInterface* CSysInfo::FindInterface(const std::string& name) const {
  CObject* pObject = nullptr;
  return m_Interfaces.Lookup(name, pObject) ? EntryOf(pObject) : nullptr;
}

void CSysInfo::DeleteInterfaces() {
  CLockGuard<CLockableMap> guard(m_Interfaces);
  for (const auto& [name, pObject] : m_Interfaces) delete pObject;
  m_Interfaces.RemoveAll();
}

void CSysInfo::GetOSVersion() {
  OSVERSIONINFO info;
  if (GetVersionEx(&info)) SetOSVersion(info);
}

void CSysInfo::SetOSVersion(const OSVERSIONINFO& info) {
  m_bIsNT = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
  if (m_bIsNT) {
    m_dwOSMajorVersion = info.dwMajorVersion;
    m_dwOSMinorVersion = info.dwMinorVersion;
  } else {
    m_dwOSMajorVersion = info.dwBuildNumber >> 24 & 0xFF;
    m_dwOSMinorVersion = info.dwBuildNumber >> 16 & 0xFF;
  }
}

BOOL CSysInfo::BuildInterfaceList(const CMachineNetwork& machine, CInterfaceProbe& probe) {
  CLockGuard<CLockableMap> guard(m_Interfaces);
  DeleteInterfaces();
  adapters_ = machine.Adapters;
  AddInterface(INTERFACE_TYPE_LOOPBACK, "127.0.0.1");
  for (const std::string& name : ReadConfiguredInterfaces()) {
    AddInterface(INTERFACE_TYPE_ADDRESS, name);
  }
  for (const std::string& address : MachineAddresses(machine)) {
    AddInterface(INTERFACE_TYPE_ADDRESS, address);
  }
  std::vector<std::string> bound;
  GetBoundAdapterAddresses(machine.Adapters, bound);
  for (const std::string& address : bound) {
    if (CInterface* entry = FindInterface(address)) entry->BoundAdapter = TRUE;
  }
  for (const std::string& address : machine.DialupAddresses) {
    if (CInterface* entry = FindInterface(address)) {
      m_Interfaces.RemoveKey(address);
      delete entry;
    }
  }
  const BOOL multiInterface = CountInterfaces(m_Interfaces) >= 3;
  MarkExternalInterfaces(m_Interfaces, probe);
  for (const std::string& entry : machine.PhonebookEntries) {
    if (FindInterface(entry) == nullptr) AddInterface(INTERFACE_TYPE_DIALUP, entry);
  }
  m_strComputerName = machine.ComputerName.substr(0, kComputerNameLength);
  return multiInterface;
}

BOOL CSysInfo::IsLocalAddress(const std::string& text) {
  if (!text.empty() && TextEqualsNoCase(text, m_strComputerName)) return TRUE;
  if (ParseDottedAddress(text) == kNoAddress) return FALSE;
  CLockGuard<CLockableMap> guard(m_Interfaces);
  for (const auto& [name, pObject] : m_Interfaces) {
    CInterface* entry = EntryOf(pObject);
    if (entry->InterfaceType != INTERFACE_TYPE_DIALUP && entry->GetIP() == text) return TRUE;
  }
  return FALSE;
}

BOOL CSysInfo::IsOnAttachedNetwork(DWORD address) {
  CLockGuard<CLockableMap> guard(m_Interfaces);
  for (const NetworkAdapter& adapter : adapters_) {
    if (!(adapter.Flags & ADAPTER_UP) || adapter.Address == 0) continue;
    if ((address & adapter.Mask) == (adapter.Address & adapter.Mask)) return TRUE;
  }
  return FALSE;
}

BOOL CSysInfo::ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                                  DWORD mask, CInterfaceProbe& probe) {
  if (host == "127.0.0.1" || TextEqualsNoCase(host, "localhost")) {
    if (!(mask & 1)) return FALSE;  // the loopback is answered for the mask's bit 1
    out = "127.0.0.1";
    return TRUE;
  }
  // An unresolvable host has no local address towards it.
  const DWORD hostAddress = probe.ResolveHost(host);
  if (!Resolved(hostAddress)) return FALSE;

  // The first interface on the host's network wins. The others of the host's kind (private
  // or public) are candidates; the loopback network reaches no other. The list is read under
  // its lock, and the candidates are tested after it is released, since tests take time.
  std::vector<std::string> candidates;
  {
    CLockGuard<CLockableMap> guard(m_Interfaces);
    for (const auto& [name, pObject] : m_Interfaces) {
      CInterface* entry = EntryOf(pObject);
      if (!(entry->InterfaceType & mask) || !entry->IsAvailable()) continue;
      const std::string& ip = entry->GetIP();
      // A name that is not an address (a dial-up entry without one) is no candidate.
      if (!IsPlainDottedAddress(ip)) continue;
      const DWORD address = ParseDottedAddress(ip);
      if (IsSameClassfulNetwork(hostAddress, address)) {
        out = ip;
        return TRUE;
      }
      if (IsLoopbackNetwork(address)) continue;
      if (IsPrivateAddress(address) == IsPrivateAddress(hostAddress)) candidates.push_back(ip);
    }
  }
  if (candidates.size() == 1 && !IsPrivateAddress(hostAddress)) {
    out = candidates.front();
    return TRUE;
  }
  for (const std::string& candidate : candidates) {
    if (probe.CanReachFromInterface(candidate, hostAddress, kProbeSeconds, kProbePort)) {
      out = candidate;
      return TRUE;
    }
  }
  return FALSE;
}

void CSysInfo::Serialize(CArchive& ar) {
  // The reserved block between the OS fields and the product text is written as empty texts
  // and zeros and ignored when read.
  if (ar.IsStoring()) {
    ar << m_dwOSMajorVersion << m_dwOSMinorVersion << static_cast<int>(m_bIsNT);
    ar << std::string() << std::string() << BYTE{0} << DWORD{0} << WORD{0} << DWORD{0} << int{0}
       << int{0};
    ar << m_strProductText << m_strProductVersion;
  } else {
    int isNT = 0;
    ar >> m_dwOSMajorVersion >> m_dwOSMinorVersion >> isNT;
    m_bIsNT = isNT;
    std::string text;
    BYTE byteValue = 0;
    WORD wordValue = 0;
    DWORD dwordValue = 0;
    int intValue = 0;
    ar >> text >> text >> byteValue >> dwordValue >> wordValue >> dwordValue >> intValue >>
        intValue;
    ar >> m_strProductText >> m_strProductVersion;
  }
}

void GetBoundAdapterAddresses(const std::vector<NetworkAdapter>& adapters,
                              std::vector<std::string>& addresses) {
  for (const NetworkAdapter& adapter : adapters) {
    if (adapter.Flags & (ADAPTER_LOOPBACK | ADAPTER_POINTTOPOINT)) continue;
    if (adapter.Address == 0) continue;
    addresses.push_back(DottedText(adapter.Address));
  }
}
