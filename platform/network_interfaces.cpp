/*
 * Gathers what the machine reports about itself without sending anything. getifaddrs yields one
 * NetworkAdapter per IPv4 address, gethostname gives the host name, and the hosts file gives the
 * addresses listed for that name. GetHostNameAddresses only reads the file and leaves the matching
 * to ParseHostsFileAddresses, which accepts any text.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/ascii_text.h"

namespace {

const char kHostsFile[] = "/etc/hosts";

DWORD HostOrder(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

DWORD AdapterFlags(unsigned int systemFlags) {
  DWORD flags = 0;
  if (systemFlags & IFF_UP) flags |= ADAPTER_UP;
  if (systemFlags & IFF_LOOPBACK) flags |= ADAPTER_LOOPBACK;
  if (systemFlags & IFF_POINTOPOINT) flags |= ADAPTER_POINTTOPOINT;
  if (systemFlags & IFF_BROADCAST) flags |= ADAPTER_BROADCAST;
  return flags;
}

// The IPv4 address of a hosts-file field, or false when it is not one.
bool ParseIPv4(const std::string& field, DWORD* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, field.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

}  // namespace

std::vector<NetworkAdapter> GetNetworkAdapters() {
  std::vector<NetworkAdapter> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries with no address or a non-IPv4 family are skipped, so an adapter without an IPv4
    // address yields no element.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    NetworkAdapter adapter;
    adapter.Name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    adapter.Address = HostOrder(entry->ifa_addr);
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      adapter.Mask = HostOrder(entry->ifa_netmask);
    }
    adapter.Flags = AdapterFlags(entry->ifa_flags);
    adapters.push_back(adapter);
  }
  // The names were already copied into std::string, so nothing points into the list after it is
  // freed.
  freeifaddrs(list);
  return adapters;
}

std::string GetHostName() {
  // The buffer is zero-filled and the call gets one byte less than its size, so the last byte
  // stays NUL even if the name is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<DWORD> ParseHostsFileAddresses(const std::string& hostsText,
                                           const std::string& hostName) {
  std::vector<DWORD> addresses;
  if (hostName.empty()) return addresses;
  std::istringstream lines(hostsText);
  std::string line;
  while (std::getline(lines, line)) {
    // Drops a '#' comment. On a line without one, find returns npos and substr keeps the whole
    // line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string addressField;
    DWORD address = 0;
    // The first field must be an IPv4 address; any other line, such as one starting "::1", is
    // skipped.
    if (!(fields >> addressField) || !ParseIPv4(addressField, &address)) continue;
    std::string name;
    bool named = false;
    while (!named && fields >> name) named = AsciiEqualsNoCase(name, hostName);
    // An address listed on several matching lines is kept once, at its first position.
    if (named && std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

std::vector<DWORD> GetHostNameAddresses() {
  std::ifstream file(kHostsFile);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return ParseHostsFileAddresses(text.str(), GetHostName());
}

std::string GetComputerName() {
  const std::string host = GetHostName();
  // With no dot, find gives npos and the whole host name is returned.
  return host.substr(0, host.find('.'));
}

BOOL GetVersionEx(OSVERSIONINFO* info) {
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->dwMajorVersion = 4;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 0;
  return TRUE;
}
