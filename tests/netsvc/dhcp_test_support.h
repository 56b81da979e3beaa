// What the DHCP tests share: captured client messages, a builder of client messages, and the
// fake engine's lease indexes and probe set up for one test.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "netsvc/dhcp/dhcp_message.h"
#include "support/fake_engine.h"

// A DISCOVER that udhcpc (busybox 1.35) sent from 52:54:00:12:34:56 with "-x hostname:pc-one
// -r 10.99.0.77": options 53, 50, 57, 55 (1 3 6 12 15 28 42), 12, 60, 61, end, padding.
inline std::vector<BYTE> CapturedUdhcpcDiscover() {
  static const char kHex[] =
      "01010600e13bd279000200000000000000000000000000000000000052540012345600000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000006382536335010132040a63004d3902024037070103060c0f1c2a0c06"
      "70632d6f6e653c0c756468637020312e33352e303d0701525400123456ff000000000000";
  std::vector<BYTE> bytes;
  for (size_t i = 0; kHex[i] != 0 && kHex[i + 1] != 0; i += 2)
    bytes.push_back(static_cast<BYTE>(std::stoi(std::string(kHex + i, 2), nullptr, 16)));
  return bytes;
}

// A client message of that type from the MAC 02:00:00:00:00:<last>, with a host name (none
// when empty), option 50 and option 54 when given (0: left out), and giaddr/hops.
struct ClientMessage {
  BYTE Type = MSGTYPE_DHCP_DISCOVER;
  BYTE MACLast = 1;
  std::string HostName;
  DWORD Requested = 0;
  DWORD ServerId = 0;
  DWORD CIAddr = 0;
  DWORD GIAddr = 0;
  BYTE Hops = 0;
  std::vector<BYTE> ParameterRequestList{1, 3, 6};

  std::vector<BYTE> Bytes() const {
    std::vector<BYTE> m(240, 0);
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    m[3] = Hops;
    m[4] = 0x12;
    m[5] = 0x34;
    WriteNetworkDWORD(&m[12], CIAddr);
    WriteNetworkDWORD(&m[24], GIAddr);
    const BYTE mac[6] = {2, 0, 0, 0, 0, MACLast};
    std::memcpy(&m[28], mac, sizeof mac);
    const BYTE cookie[4] = {99, 130, 83, 99};
    std::memcpy(&m[236], cookie, 4);
    Add(m, DHCPOPT_DHCPMESSAGETYPE, {Type});
    if (!HostName.empty()) Add(m, DHCPOPT_HOSTNAME, std::vector<BYTE>(HostName.begin(), HostName.end()));
    if (Requested != 0) AddAddress(m, DHCPOPT_REQUESTEDIPADDRESS, Requested);
    if (ServerId != 0) AddAddress(m, DHCPOPT_SERVERID, ServerId);
    if (!ParameterRequestList.empty()) Add(m, DHCPOPT_PARAMETERLISTREQUEST, ParameterRequestList);
    m.push_back(DHCPOPT_END);
    return m;
  }
  std::string MACText() const {
    char text[16];
    std::snprintf(text, sizeof text, "0200000000%02X", MACLast);
    return text;
  }

 private:
  static void Add(std::vector<BYTE>& m, BYTE code, const std::vector<BYTE>& value) {
    m.push_back(code);
    m.push_back(static_cast<BYTE>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
  }
  static void AddAddress(std::vector<BYTE>& m, BYTE code, DWORD address) {
    BYTE bytes[4];
    WriteNetworkDWORD(bytes, address);
    Add(m, code, std::vector<BYTE>(bytes, bytes + 4));
  }
};

// The options of a reply as (code, value) in the order they stand in the options field.
inline std::vector<std::pair<BYTE, std::vector<BYTE>>> ReplyOptions(const BYTE* reply,
                                                                      size_t length) {
  std::vector<std::pair<BYTE, std::vector<BYTE>>> options;
  for (size_t at = dhcp_layout::kOptions; at < length;) {
    const BYTE code = reply[at++];
    if (code == DHCPOPT_PAD) continue;
    if (code == DHCPOPT_END || at >= length) break;
    const size_t size = reply[at++];
    if (at + size > length) break;
    options.emplace_back(code, std::vector<BYTE>(reply + at, reply + at + size));
    at += size;
  }
  return options;
}

constexpr DWORD Address(BYTE a, BYTE b, BYTE c, BYTE d) {
  return static_cast<DWORD>(a) << 24 | static_cast<DWORD>(b) << 16 | static_cast<DWORD>(c) << 8 | d;
}

// Empties the fake engine's leases and probe before and after a test.
class FakeLeasesScope {
 public:
  FakeLeasesScope() { Clear(); }
  ~FakeLeasesScope() { Clear(); }

 private:
  static void Clear() {
    FakeEngine().m_Leases.DeleteAllLeases();
    FakeEngine().m_PingAnswers.clear();
    FakeEngine().m_PingCount = 0;
    FakeEngine().m_bMultiInterface = FALSE;
  }
};
