/*
 * Reads a received DHCP message into CDHCPMessage. Parse copies the fixed fields it needs, then
 * walks the options from offset 240 one code, length and value at a time, keeping the five codes
 * it knows. MACAddressText renders the stored chaddr. The two DWORD helpers convert between four
 * big-endian bytes and a host-order value, and the packet writer uses them too.
 */
#include "netsvc/dhcp/dhcp_message.h"

#include <cstring>

#include "engine/text_helpers.h"

// Bytes 01 02 03 04 give 0x01020304, whatever the host's own byte order.
DWORD ReadNetworkDWORD(const BYTE* p) {
  return static_cast<DWORD>(p[0]) << 24 | static_cast<DWORD>(p[1]) << 16 |
         static_cast<DWORD>(p[2]) << 8 | p[3];
}

void WriteNetworkDWORD(BYTE* p, DWORD value) {
  p[0] = static_cast<BYTE>(value >> 24);
  p[1] = static_cast<BYTE>(value >> 16);
  p[2] = static_cast<BYTE>(value >> 8);
  p[3] = static_cast<BYTE>(value);
}

bool CDHCPMessage::Parse(const BYTE* data, size_t length) {
  using namespace dhcp_layout;
  if (length < kOptions) return false;
  Op = data[kOp];
  HLen = data[kHLen];
  Hops = data[kHops];
  CIAddr = ReadNetworkDWORD(data + kCIAddr);
  GIAddr = ReadNetworkDWORD(data + kGIAddr);
  std::memcpy(CHAddr, data + kCHAddr, kCHAddrSize);

  size_t at = kOptions;
  // A message that runs out without an end byte still parses, keeping the options read so far.
  while (at < length) {
    const BYTE code = data[at++];
    if (code == DHCPOPT_PAD) continue;
    if (code == DHCPOPT_END) break;
    if (at >= length) return false;  // a code without its length
    const size_t size = data[at++];
    if (size > length - at) return false;  // a value that runs past the message
    const BYTE* value = data + at;
    at += size;
    // A code given twice keeps its later value; a requested address or server identifier shorter
    // than four bytes is skipped, and its Has flag stays as it was.
    switch (code) {
      case DHCPOPT_HOSTNAME:
        HostName.assign(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), size));
        break;
      case DHCPOPT_REQUESTEDIPADDRESS:
        if (size >= 4) {
          HasRequestedAddress = true;
          RequestedAddress = ReadNetworkDWORD(value);
        }
        break;
      case DHCPOPT_DHCPMESSAGETYPE:
        if (size >= 1) MessageType = value[0];
        break;
      case DHCPOPT_SERVERID:
        if (size >= 4) {
          HasServerId = true;
          ServerId = ReadNetworkDWORD(value);
        }
        break;
      case DHCPOPT_PARAMETERLISTREQUEST:
        ParameterRequestList.assign(value, value + size);
        break;
      default: break;
    }
  }
  return true;
}

std::string CDHCPMessage::MACAddressText() const {
  // An hlen of 6 gives twelve digits; an hlen above 16 is held to chaddr's 16 bytes.
  const size_t count = HLen < dhcp_layout::kCHAddrSize ? HLen : dhcp_layout::kCHAddrSize;
  std::string text;
  BytesToHex(text, CHAddr, count);
  return text;
}
