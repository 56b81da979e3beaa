/*
 * Scans the name byte by byte after the length check, refusing any byte up to 0x20 and also 0x7F.
 */
#include "proxies/socks/socks_wire.h"

bool IsSOCKSHostName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}
