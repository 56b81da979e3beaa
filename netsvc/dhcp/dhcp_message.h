// CDHCPMessage: what the DHCP server reads of one received message (RFC 2131 layout, fields in
// network byte order):
//   offset 0 op, 1 htype, 2 hlen, 3 hops, 4 xid, 8 secs, 10 flags, 12 ciaddr, 16 yiaddr,
//   20 siaddr, 24 giaddr, 28 chaddr (16), 44 sname (64), 108 file (128), 236 magic cookie,
//   240 options: code, length, value; 0 is a pad byte without a length, 255 the end.
// Of the options it takes 12 (host name), 50 (requested address), 53 (message type), 54
// (server identifier) and 55 (parameter request list); every other one is skipped by its
// length. A value class on a buffer: the service receives and sends the bytes.
//
//   CDHCPMessage message;
//   if (!message.Parse(buffer, length)) return;  // short, or an option runs past the end
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win_types.h"

// Message types (option 53).
enum DHCPMessageType : BYTE {
  MSGTYPE_DHCP_NONE = 0,
  MSGTYPE_DHCP_DISCOVER = 1,
  MSGTYPE_DHCP_OFFER = 2,
  MSGTYPE_DHCP_REQUEST = 3,
  MSGTYPE_DHCP_DECLINE = 4,
  MSGTYPE_DHCP_ACK = 5,
  MSGTYPE_DHCP_NACK = 6,
  MSGTYPE_DHCP_RELEASE = 7,
  MSGTYPE_DHCP_INFORM = 8,
};

// Option codes the server reads or writes itself.
enum DHCPOptionCode : BYTE {
  DHCPOPT_PAD = 0,
  DHCPOPT_SUBNETMASK = 1,
  DHCPOPT_ROUTER = 3,
  DHCPOPT_DNSSERVER = 6,
  DHCPOPT_HOSTNAME = 12,
  DHCPOPT_REQUESTEDIPADDRESS = 50,
  DHCPOPT_IPADDRESSLEASETIME = 51,
  DHCPOPT_OPTIONOVERLOAD = 52,
  DHCPOPT_DHCPMESSAGETYPE = 53,
  DHCPOPT_SERVERID = 54,
  DHCPOPT_PARAMETERLISTREQUEST = 55,
  DHCPOPT_END = 255,
};

// The fields' offsets.
namespace dhcp_layout {
constexpr size_t kOp = 0;
constexpr size_t kHLen = 2;
constexpr size_t kHops = 3;
constexpr size_t kCIAddr = 12;
constexpr size_t kYIAddr = 16;
constexpr size_t kSIAddr = 20;
constexpr size_t kGIAddr = 24;
constexpr size_t kCHAddr = 28;
constexpr size_t kCHAddrSize = 16;
constexpr size_t kSName = 44;
constexpr size_t kSNameSize = 64;
constexpr size_t kFile = 108;
constexpr size_t kFileSize = 128;
constexpr size_t kOptions = 240;
// A reply's options field runs to 547 with its end byte: a 548-byte message.
constexpr size_t kReplySize = 548;
// No reply is shorter than a BOOTP message.
constexpr size_t kMinReplySize = 300;
constexpr BYTE kBootReply = 2;
}  // namespace dhcp_layout

class CDHCPMessage {
 public:
  // Reads a received message. FALSE (the message is to be dropped) when it is shorter than the
  // fixed part and cookie, or when an option's length runs past the received bytes.
  bool Parse(const BYTE* data, size_t length);

  // Two upper-case hexadecimal digits per byte of chaddr's first hlen bytes (at most 16).
  std::string MACAddressText() const;

  BYTE Op = 0;
  BYTE HLen = 0;
  BYTE Hops = 0;
  DWORD CIAddr = 0;  // host order, as are the other addresses
  DWORD GIAddr = 0;
  BYTE CHAddr[dhcp_layout::kCHAddrSize] = {};
  BYTE MessageType = MSGTYPE_DHCP_NONE;
  std::string HostName;          // up to a NUL within the option; empty when absent
  bool HasRequestedAddress = false;
  DWORD RequestedAddress = 0;    // option 50
  bool HasServerId = false;
  DWORD ServerId = 0;            // option 54
  std::vector<BYTE> ParameterRequestList;  // option 55, in the client's order
};

// Big-endian 32-bit value at p.
DWORD ReadNetworkDWORD(const BYTE* p);
void WriteNetworkDWORD(BYTE* p, DWORD value);
