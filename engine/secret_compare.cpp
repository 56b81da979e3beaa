#include "engine/secret_compare.h"

BOOL SecretsEqual(const std::string& a, const std::string& b) {
  // Every byte of the longer text is looked at, whatever the texts hold.
  const size_t length = a.size() > b.size() ? a.size() : b.size();
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0 ? TRUE : FALSE;
}
