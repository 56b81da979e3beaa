/*
 * Builds and reads the proxy's answer to a SOCKS request in version 4 or 5, and names a version-5
 * reply code in words. Write lays out the fixed 8 or 10 bytes with the SOCKSWrite helpers. Parse
 * checks the version byte and the length before it reads the same fields back, and returns
 * kNeedMore until a whole reply is present.
 */
#include "proxies/socks/socks_reply.h"

namespace {

// Indexed by the reply code itself, so the order must stay that of codes 0 to 8.
const char* const kSOCKS5ReplyTexts[] = {
    "succeeded",
    "general SOCKS server failure",
    "connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "Connection refused",
    "TTL expired",
    "Command not supported",
    "Address type not supported",
};

}  // namespace

const char* SOCKS5ReplyText(BYTE code) {
  // The bound is the table's entry count, nine, so code 8 gives "Address type not supported" and
  // code 9 gives "unassigned".
  return code < sizeof kSOCKS5ReplyTexts / sizeof kSOCKS5ReplyTexts[0] ? kSOCKS5ReplyTexts[code]
                                                                        : "unassigned";
}

std::vector<BYTE> CSOCKSReply::Write() const {
  if (Version == 4) {
    // The vector starts zero-filled, so the version-4 reply's first byte stays 0.
    std::vector<BYTE> out(kSOCKS4Length);
    out[1] = Code;
    SOCKSWriteWord(&out[2], Port);
    SOCKSWriteDword(&out[4], Address);
    return out;
  }
  // Any other version yields an empty vector, and SendReply then sends nothing.
  if (Version != 5) return {};
  // Byte 2, the reserved byte, stays zero from the vector's fill.
  std::vector<BYTE> out(kSOCKS5Length);
  out[0] = 5;
  out[1] = Code;
  out[3] = SOCKS_ATYP_IPV4;
  SOCKSWriteDword(&out[4], Address);
  SOCKSWriteWord(&out[8], Port);
  return out;
}

SOCKSParse CSOCKSReply::Parse(BYTE version, const BYTE* data, size_t size, size_t& used) {
  Version = version;
  if (version == 4) {
    if (size < kSOCKS4Length) return SOCKSParse::kNeedMore;
    if (data[0] != 0) return SOCKSParse::kBadVersion;
    Code = data[1];
    Port = SOCKSReadWord(data + 2);
    Address = SOCKSReadDword(data + 4);
    used = kSOCKS4Length;
    return SOCKSParse::kComplete;
  }
  // The first four bytes include ATYP, so a reply with another address type fails here without
  // waiting for all ten bytes.
  if (size < 4) return SOCKSParse::kNeedMore;
  if (data[0] != 5) return SOCKSParse::kBadVersion;
  if (data[3] != SOCKS_ATYP_IPV4) return SOCKSParse::kBadAddressType;
  if (size < kSOCKS5Length) return SOCKSParse::kNeedMore;
  Code = data[1];
  Address = SOCKSReadDword(data + 4);
  Port = SOCKSReadWord(data + 8);
  used = kSOCKS5Length;
  return SOCKSParse::kComplete;
}
