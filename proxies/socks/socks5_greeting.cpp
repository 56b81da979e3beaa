/*
 * Reads and writes the SOCKS 5 method selection and tells whether a given method byte is among
 * those offered.
 */
#include "proxies/socks/socks5_greeting.h"

#include <algorithm>

SOCKSParse CSOCKS5Greeting::Parse(const BYTE* data, size_t size, size_t& used) {
  if (size == 0) return SOCKSParse::kNeedMore;
  if (data[0] != 5) return SOCKSParse::kBadVersion;
  if (size < 2) return SOCKSParse::kNeedMore;
  const size_t count = data[1];
  // A count of 0 is complete at two bytes with no methods; 05 02 00 02 offers methods 0 and 2 and
  // gives used 4.
  if (size < 2 + count) return SOCKSParse::kNeedMore;
  Methods.assign(data + 2, data + 2 + count);
  used = 2 + count;
  return SOCKSParse::kComplete;
}

std::vector<BYTE> CSOCKS5Greeting::Write() const {
  std::vector<BYTE> out;
  out.reserve(2 + Methods.size());
  out.push_back(5);
  out.push_back(static_cast<BYTE>(Methods.size()));
  for (BYTE method : Methods) out.push_back(method);
  return out;
}

// A linear search over at most 255 method bytes.
bool CSOCKS5Greeting::Offers(BYTE method) const {
  return std::find(Methods.begin(), Methods.end(), method) != Methods.end();
}
