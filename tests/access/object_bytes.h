// What tests of serialized objects share: writing one object reference into bytes and
// showing bytes as spaced lower-case hex, the form the tests' golden byte strings are written in.
#pragma once

#include <string>
#include <vector>

#include "framework/archive.h"

inline std::vector<BYTE> StoreObject(const CObject& object) {
  std::vector<BYTE> bytes;
  CArchive ar = CArchive::ForStoring(bytes);
  ar.WriteObject(&object);
  return bytes;
}

// "ff ff 01 00 ..."
inline std::string Hex(const std::vector<BYTE>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}
