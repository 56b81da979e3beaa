// What the machine says about itself: its network adapters with their IPv4 addresses, its host
// name and the addresses its own hosts file gives for that name, its computer name, and the
// operating-system version. Nothing here sends a packet: every answer comes from the machine.
// Addresses are IPv4 in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d).
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// Flags of an adapter.
constexpr DWORD ADAPTER_UP = 0x1;              // administratively up
constexpr DWORD ADAPTER_LOOPBACK = 0x2;        // the loopback device
constexpr DWORD ADAPTER_POINTTOPOINT = 0x4;    // a point-to-point link (PPP, tunnels)
constexpr DWORD ADAPTER_BROADCAST = 0x8;       // a broadcast network (Ethernet, Wi-Fi)

// One IPv4 address of one network adapter; an adapter with several addresses gives several.
struct NetworkAdapter {
  std::string Name;   // the device's name, e.g. "eth0"
  DWORD Address = 0;
  DWORD Mask = 0;
  DWORD Flags = 0;    // ADAPTER_* bits
};

// Every IPv4 address of every adapter, in the order the system lists them; empty when the
// system cannot list them.
std::vector<NetworkAdapter> GetNetworkAdapters();

// The machine's host name as the system holds it; empty when it cannot be read.
std::string GetHostName();

// The IPv4 addresses that the hosts file ("/etc/hosts") gives for the machine's host name,
// each once, in the file's order. Only the file is read: looking the name up through the
// resolver could send a query off the machine. Debian, for example, gives 127.0.1.1 here.
std::vector<DWORD> GetHostNameAddresses();
// The same rule applied to a hosts file's text: lines "address name alias..." with '#'
// comments; a name or alias equal to hostName (without regard to case) selects the line.
std::vector<DWORD> ParseHostsFileAddresses(const std::string& hostsText,
                                           const std::string& hostName);

// The computer name: the host name up to its first dot (a computer name has no domain part).
std::string GetComputerName();

// Operating-system version, in the form the engine keeps it.
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFO {
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
};

// Fills the version. Linux is reported as the NT platform, version 4.0, build 0: the engine's
// checks for NT 3.x (which lacked features the engine uses) must never apply here, and the
// consoles show a version they know. Always TRUE.
BOOL GetVersionEx(OSVERSIONINFO* info);
