/*
 * Reads and writes SOCKS 4 and 4a requests. Parse reads the eight fixed bytes, then the user id
 * and, for 4a, the host name, each ended by a NUL, and never scans past kMaxLength bytes.
 */
#include "proxies/socks/socks4_request.h"

#include <cstring>

namespace {

// The text from `from` up to the next NUL: its end (the NUL's offset), or size without one.
size_t TextEnd(const BYTE* data, size_t size, size_t from) {
  // A start at or past the end finds no NUL and returns size, which callers treat as text without
  // its NUL yet.
  const void* nul = from < size ? std::memchr(data + from, 0, size - from) : nullptr;
  return nul == nullptr ? size : static_cast<size_t>(static_cast<const BYTE*>(nul) - data);
}

}  // namespace

SOCKSParse CSOCKS4Request::Parse(const BYTE* data, size_t size, size_t& used) {
  if (size == 0) return SOCKSParse::kNeedMore;
  if (data[0] != 4) return SOCKSParse::kBadVersion;
  const size_t limit = size < kMaxLength ? size : kMaxLength;
  if (limit < kFixedLength) return SOCKSParse::kNeedMore;
  // These fields are set before the request is known to be complete, so after kNeedMore they may
  // hold values from a partial read.
  Command = data[1];
  Port = SOCKSReadWord(data + 2);
  Address = SOCKSReadDword(data + 4);
  const size_t userEnd = TextEnd(data, limit, kFixedLength);
  // Without a NUL inside the scanned window the text is incomplete while fewer than kMaxLength
  // bytes have come, and too long once that many are there.
  if (userEnd == limit) return size >= kMaxLength ? SOCKSParse::kBadFormat : SOCKSParse::kNeedMore;
  UserId.assign(reinterpret_cast<const char*>(data + kFixedLength), userEnd - kFixedLength);
  HostName.clear();
  if (!NamesHost()) {
    // Example: user id "bob" fills offsets 8 to 10 and puts its NUL at 11, so used is 12.
    used = userEnd + 1;
    return SOCKSParse::kComplete;
  }
  // The host name starts just after the user id's NUL; if that NUL is the last byte read, no host
  // NUL can be found yet and more bytes are needed.
  const size_t hostEnd = TextEnd(data, limit, userEnd + 1);
  if (hostEnd == limit) return size >= kMaxLength ? SOCKSParse::kBadFormat : SOCKSParse::kNeedMore;
  HostName.assign(reinterpret_cast<const char*>(data + userEnd + 1), hostEnd - userEnd - 1);
  if (!IsSOCKSHostName(HostName)) return SOCKSParse::kBadFormat;
  used = hostEnd + 1;
  return SOCKSParse::kComplete;
}

std::vector<BYTE> CSOCKS4Request::Write() const {
  std::vector<BYTE> out(kFixedLength);
  out[0] = 4;
  out[1] = Command;
  SOCKSWriteWord(&out[2], Port);
  SOCKSWriteDword(&out[4], Address);
  out.insert(out.end(), UserId.begin(), UserId.end());
  out.push_back(0);
  if (NamesHost()) {
    out.insert(out.end(), HostName.begin(), HostName.end());
    out.push_back(0);
  }
  return out;
}
