// The big-endian numbers of the streaming proxies' control messages and datagrams, read and
// written at an offset of a buffer whose length the caller passes: a field that does not lie
// wholly inside the buffer is never touched (the readers then answer false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stream_bytes {

// Whether `size` bytes at `offset` lie inside a buffer of `length` bytes (no overflow for any
// values).
inline bool Fits(size_t length, size_t offset, size_t size) {
  return offset <= length && size <= length - offset;
}

inline bool Read16(const uint8_t* data, size_t length, size_t offset, uint32_t& value) {
  if (!Fits(length, offset, 2)) return false;
  value = static_cast<uint32_t>(data[offset]) << 8 | data[offset + 1];
  return true;
}

inline bool Read32(const uint8_t* data, size_t length, size_t offset, uint32_t& value) {
  if (!Fits(length, offset, 4)) return false;
  value = static_cast<uint32_t>(data[offset]) << 24 | static_cast<uint32_t>(data[offset + 1]) << 16 |
          static_cast<uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
  return true;
}

inline bool Write16(uint8_t* data, size_t length, size_t offset, uint32_t value) {
  if (!Fits(length, offset, 2)) return false;
  data[offset] = static_cast<uint8_t>(value >> 8);
  data[offset + 1] = static_cast<uint8_t>(value);
  return true;
}

inline bool Write32(uint8_t* data, size_t length, size_t offset, uint32_t value) {
  if (!Fits(length, offset, 4)) return false;
  data[offset] = static_cast<uint8_t>(value >> 24);
  data[offset + 1] = static_cast<uint8_t>(value >> 16);
  data[offset + 2] = static_cast<uint8_t>(value >> 8);
  data[offset + 3] = static_cast<uint8_t>(value);
  return true;
}

// A text's bytes as they show in a description or log line: each control byte (below 0x20, or
// DEL) becomes '?'.
inline std::string VisibleText(const uint8_t* data, size_t count) {
  std::string text(reinterpret_cast<const char*>(data), count);
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return text;
}

}  // namespace stream_bytes
