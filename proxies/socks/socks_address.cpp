/*
 * Reads and writes the ATYP, address and port block that SOCKS 5 requests and datagram headers
 * share. Where the port sits depends on the address type, and the block's length follows from it.
 */
#include "proxies/socks/socks_address.h"

SOCKSParse ParseSOCKSAddress(const BYTE* data, size_t size, DWORD& address, std::string& name,
                             WORD& port, size_t& length) {
  if (size < 1) return SOCKSParse::kNeedMore;
  size_t portAt = 0;
  switch (data[0]) {
    case SOCKS_ATYP_IPV4:
      // ATYP and four address bytes come first, so the port is at offset 5 and the block is 7
      // bytes.
      portAt = 5;
      if (size < portAt + 2) return SOCKSParse::kNeedMore;
      address = SOCKSReadDword(data + 1);
      name.clear();
      break;
    case SOCKS_ATYP_DOMAINNAME:
      if (size < 2) return SOCKSParse::kNeedMore;
      // The length byte is at offset 1; a 5-byte name puts the port at 7 and makes the block 9
      // bytes.
      portAt = 2 + static_cast<size_t>(data[1]);
      if (size < portAt + 2) return SOCKSParse::kNeedMore;
      name.assign(reinterpret_cast<const char*>(data + 2), data[1]);
      // Clearing the other output leaves only the field of the type just read.
      address = 0;
      if (!IsSOCKSHostName(name)) return SOCKSParse::kBadFormat;
      break;
    default:
      return SOCKSParse::kBadAddressType;
  }
  port = SOCKSReadWord(data + portAt);
  length = portAt + 2;
  return SOCKSParse::kComplete;
}

void AppendSOCKSAddress(std::vector<BYTE>& out, BYTE type, DWORD address,
                        const std::string& name, WORD port) {
  out.push_back(type);
  BYTE bytes[4];
  if (type == SOCKS_ATYP_IPV4) {
    SOCKSWriteDword(bytes, address);
    out.insert(out.end(), bytes, bytes + 4);
  } else {
    // A name longer than 255 bytes is cut so the length byte matches the bytes written.
    const size_t length = name.size() & 0xFF;
    out.push_back(static_cast<BYTE>(length));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<long>(length));
  }
  // The four-byte buffer is reused for the two port bytes.
  SOCKSWriteWord(bytes, port);
  out.insert(out.end(), bytes, bytes + 2);
}
