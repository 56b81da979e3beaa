/*
 * Applies the header's position-dependent reflection in place, byte by byte; NUL bytes are skipped
 * and the length stays the same.
 */
#include "engine/password_scramble.h"

void ScramblePassword(std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned c = static_cast<unsigned char>(text[i]);
    if (c == 0) continue;
    const unsigned a = static_cast<unsigned>((37 * (i % 255) + 91) % 255);
    const unsigned x = c - 1;  // 0..254
    const unsigned y = (a + 255 - x) % 255;
    text[i] = static_cast<char>(y + 1);
  }
}
