/*
 * Reads and writes the SOCKS 5 username/password request; Parse changes the fields only once every
 * byte of the request has come.
 */
#include "proxies/socks/socks5_login.h"

SOCKSParse CSOCKS5Login::Parse(const BYTE* data, size_t size, size_t& used) {
  if (size < 2) return SOCKSParse::kNeedMore;
  const size_t userLength = data[1];
  // The PLEN byte sits right after the name, at offset 2 + ULEN, so it must be there before the
  // full length can be known.
  if (size < 2 + userLength + 1) return SOCKSParse::kNeedMore;
  const size_t passwordLength = data[2 + userLength];
  // Example: 01 03 b o b 02 p w gives 3 + 3 + 2 = 8 bytes.
  const size_t length = 3 + userLength + passwordLength;
  if (size < length) return SOCKSParse::kNeedMore;
  Version = data[0];
  User.assign(reinterpret_cast<const char*>(data + 2), userLength);
  Password.assign(reinterpret_cast<const char*>(data + 3 + userLength), passwordLength);
  used = length;
  return SOCKSParse::kComplete;
}

std::vector<BYTE> CSOCKS5Login::Write() const {
  std::vector<BYTE> out{Version, static_cast<BYTE>(User.size())};
  // A name longer than 255 bytes is cut to the count its length byte just written gives; the
  // password below is cut the same way.
  out.insert(out.end(), User.begin(), User.begin() + static_cast<long>(User.size() & 0xFF));
  out.push_back(static_cast<BYTE>(Password.size()));
  out.insert(out.end(), Password.begin(),
             Password.begin() + static_cast<long>(Password.size() & 0xFF));
  return out;
}
