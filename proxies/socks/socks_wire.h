// What the SOCKS messages share: the outcome of reading one from the bytes a peer has sent so
// far, the command and address-type numbers, and the big-endian numbers of the wire.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_types.h"

// How far the bytes read so far make up one message. kNeedMore: a message that is whole so far
// but not yet complete (read more and try again); every other outcome but kComplete is final.
enum class SOCKSParse {
  kComplete,
  kNeedMore,
  kBadVersion,      // the first byte is not the version the message is for
  kBadAddressType,  // an address type other than IPv4 (1) and domain name (3)
  kBadFormat,       // a length or text that no valid message has
};

enum SOCKSCommand : BYTE {
  SOCKS_CMD_CONNECT = 1,
  SOCKS_CMD_BIND = 2,
  SOCKS_CMD_UDP_ASSOCIATE = 3,
};

enum SOCKSAddressType : BYTE {
  SOCKS_ATYP_IPV4 = 1,
  SOCKS_ATYP_DOMAINNAME = 3,
  SOCKS_ATYP_IPV6 = 4,  // known, never served
};

// The version-5 methods the proxy knows.
constexpr BYTE SOCKS5_METHOD_NONE = 0x00;
constexpr BYTE SOCKS5_METHOD_USERPASS = 0x02;
constexpr BYTE SOCKS5_METHOD_REFUSED = 0xFF;

inline WORD SOCKSReadWord(const BYTE* at) { return static_cast<WORD>(at[0] << 8 | at[1]); }
inline DWORD SOCKSReadDword(const BYTE* at) {
  return static_cast<DWORD>(at[0]) << 24 | static_cast<DWORD>(at[1]) << 16 |
         static_cast<DWORD>(at[2]) << 8 | at[3];
}
inline void SOCKSWriteWord(BYTE* at, WORD value) {
  at[0] = static_cast<BYTE>(value >> 8);
  at[1] = static_cast<BYTE>(value);
}
inline void SOCKSWriteDword(BYTE* at, DWORD value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (24 - 8 * i));
}

// Whether a host name a client sent may be used: 1-255 bytes, none a control byte, a blank or
// DEL (it goes to name lookups, descriptions and log lines).
bool IsSOCKSHostName(const std::string& name);
