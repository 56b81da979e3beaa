/*
 * Reads and writes SOCKS 5 requests, leaving ATYP, the address and the port to the shared address
 * code.
 */
#include "proxies/socks/socks5_request.h"

#include "proxies/socks/socks_address.h"

SOCKSParse CSOCKS5Request::Parse(const BYTE* data, size_t size, size_t& used) {
  if (size == 0) return SOCKSParse::kNeedMore;
  if (data[0] != 5) return SOCKSParse::kBadVersion;
  if (size < 4) return SOCKSParse::kNeedMore;
  // Command and address type are stored even when the rest of the request is still incomplete.
  Command = data[1];
  AddressType = data[3];
  size_t length = 0;
  const SOCKSParse address =
      ParseSOCKSAddress(data + 3, size - 3, Address, HostName, Port, length);
  // The address block starts at ATYP, offset 3, so 3 is added back: an IPv4 request gives 3 + 7 =
  // 10.
  if (address == SOCKSParse::kComplete) used = 3 + length;
  return address;
}

std::vector<BYTE> CSOCKS5Request::Write() const {
  std::vector<BYTE> out{5, Command, 0};
  AppendSOCKSAddress(out, AddressType, Address, HostName, Port);
  return out;
}
