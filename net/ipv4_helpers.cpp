#include "net/ipv4_helpers.h"

#include "engine/text_helpers.h"
#include "platform/socket_api.h"

namespace {

constexpr DWORD kLoopbackAddress = 0x7F000001;  // 127.0.0.1

struct Network {
  DWORD base;
  DWORD mask;
};

constexpr Network kPrivateNetworks[] = {
    {0x0A000000, 0xFF000000},  // 10.0.0.0/8
    {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
    {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
};

// The classes by their leading bits, in order: the first whose bits match gives the mask.
struct AddressClass {
  DWORD leadingMask;
  DWORD leadingBits;
  DWORD mask;
};

constexpr AddressClass kClasses[] = {
    {0x80000000, 0x00000000, 0xFF000000},  // A: 0
    {0xC0000000, 0x80000000, 0xFFFF0000},  // B: 10
    {0xE0000000, 0xC0000000, 0xFFFFFF00},  // C: 110
    {0x00000000, 0x00000000, 0xFFFFFFE0},  // D and E: 111
};

}  // namespace

BOOL IsPrivateAddress(DWORD address) {
  if (address == kLoopbackAddress) return TRUE;
  for (const Network& network : kPrivateNetworks) {
    if ((address & network.mask) == network.base) return TRUE;
  }
  return FALSE;
}

DWORD GetClassfulMask(DWORD address) {
  for (const AddressClass& c : kClasses) {
    if ((address & c.leadingMask) == c.leadingBits) return c.mask;
  }
  return kClasses[3].mask;
}

BOOL IsSameClassfulNetwork(DWORD a, DWORD b) {
  const DWORD mask = GetClassfulMask(a);
  return (a & mask) == (b & mask) ? TRUE : FALSE;
}

DWORD ParseDottedAddress(const std::string& text) { return SocketParseAddress(text.c_str()); }

void FormatDottedAddress(DWORD address, std::string& text) {
  // Digit by digit: the DHCP server's address walk formats one text per address it looks at.
  char digits[16];
  char* end = digits;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = address >> shift & 0xFF;
    if (byte >= 100) *end++ = static_cast<char>('0' + byte / 100);
    if (byte >= 10) *end++ = static_cast<char>('0' + byte / 10 % 10);
    *end++ = static_cast<char>('0' + byte % 10);
    if (shift != 0) *end++ = '.';
  }
  text.assign(digits, end);
}

std::string DottedAddress(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}
