#include "engine/password_scramble.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Consoles apply the same transform, so its output is fixed: these bytes must never change.
TEST(ScramblePasswordTest, KnownOutput) {
  std::string text = "secret";
  ScramblePassword(text);
  const unsigned char expected[] = {0xE9, 0x1D, 0x44, 0x5A, 0x8C, 0xA2};
  ASSERT_EQ(text.size(), sizeof expected);
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char>(text[i]), expected[i]) << "position " << i;
  }
}

// Every byte at every position (beyond one full cycle of the position term) comes back after
// two applications, and no byte other than NUL ever turns into NUL.
TEST(ScramblePasswordTest, SelfInverseAndNeverNulForEveryByteAndPosition) {
  for (size_t position = 0; position < 300; ++position) {
    for (int c = 0; c < 256; ++c) {
      std::string text(position + 1, 'a');
      text[position] = static_cast<char>(c);
      std::string once = text;
      ScramblePassword(once);
      ASSERT_EQ(once.size(), text.size());
      if (c != 0) {
        ASSERT_NE(once[position], '\0') << "byte " << c << " at " << position;
      }
      std::string twice = once;
      ScramblePassword(twice);
      ASSERT_EQ(twice, text) << "byte " << c << " at " << position;
    }
  }
}

TEST(ScramblePasswordTest, PositionDependent) {
  std::string text = "aaaa";
  ScramblePassword(text);
  EXPECT_NE(text[0], text[1]);
  EXPECT_NE(text[1], text[2]);
}

}  // namespace
