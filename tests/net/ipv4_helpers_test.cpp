// The IPv4 helpers on addresses in host byte order.
#include "net/ipv4_helpers.h"

#include <gtest/gtest.h>

namespace {

// Builds a host-order address with a in the top byte, so Address(192, 168, 1, 1) is 0xC0A80101.
constexpr DWORD Address(DWORD a, DWORD b, DWORD c, DWORD d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(IPv4HelpersTest, PrivateAddresses) {
  struct Case {
    DWORD address;
    BOOL isPrivate;
  };
  const Case cases[] = {
      {Address(10, 0, 0, 0), TRUE},        {Address(10, 255, 255, 255), TRUE},
      {Address(9, 255, 255, 255), FALSE},  {Address(11, 0, 0, 0), FALSE},
      {Address(172, 15, 255, 255), FALSE}, {Address(172, 16, 0, 0), TRUE},
      {Address(172, 31, 255, 255), TRUE},  {Address(172, 32, 0, 0), FALSE},
      {Address(192, 167, 255, 255), FALSE}, {Address(192, 168, 1, 1), TRUE},
      {Address(192, 169, 0, 0), FALSE},    {Address(127, 0, 0, 1), TRUE},
      {Address(127, 0, 0, 2), FALSE},      {Address(127, 0, 1, 1), FALSE},
      {Address(8, 8, 8, 8), FALSE},        {0, FALSE},
  };
  for (const Case& c : cases) {
    // The trace shows the address as a plain number, not in dotted form.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsPrivateAddress(c.address), c.isPrivate);
  }
}

TEST(IPv4HelpersTest, ClassfulMasks) {
  struct Case {
    DWORD address;
    DWORD mask;
  };
  const Case cases[] = {
      {Address(10, 1, 2, 3), Address(255, 0, 0, 0)},
      {Address(127, 255, 255, 255), Address(255, 0, 0, 0)},
      {Address(128, 0, 0, 1), Address(255, 255, 0, 0)},
      {Address(191, 255, 0, 1), Address(255, 255, 0, 0)},
      {Address(192, 0, 0, 1), Address(255, 255, 255, 0)},
      {Address(223, 1, 1, 1), Address(255, 255, 255, 0)},
      {Address(224, 0, 0, 1), Address(255, 255, 255, 224)},
      {Address(255, 255, 255, 255), Address(255, 255, 255, 224)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(GetClassfulMask(c.address), c.mask);
  }
}

TEST(IPv4HelpersTest, SameClassfulNetworkIsDecidedByTheFirstAddress) {
  EXPECT_TRUE(IsSameClassfulNetwork(Address(192, 168, 1, 5), Address(192, 168, 1, 200)));
  EXPECT_FALSE(IsSameClassfulNetwork(Address(192, 168, 1, 5), Address(192, 168, 2, 5)));
  // 10.x is class A: the whole 10/8 is one network, whichever the second address's class.
  EXPECT_TRUE(IsSameClassfulNetwork(Address(10, 1, 2, 3), Address(10, 200, 0, 1)));
  EXPECT_FALSE(IsSameClassfulNetwork(Address(192, 10, 0, 1), Address(10, 0, 0, 1)));
}

TEST(IPv4HelpersTest, DottedTextsBothWays) {
  struct Case {
    const char* text;
    DWORD address;
  };
  const Case cases[] = {
      {"192.168.1.1", Address(192, 168, 1, 1)},
      {"0.0.0.0", 0},
      {"127.0.0.1", Address(127, 0, 0, 1)},
      {"10.1", Address(10, 0, 0, 1)},  // inet_addr's short forms
      {"abc", 0xFFFFFFFF},
      {"", 0xFFFFFFFF},
      {"1.2.3.256", 0xFFFFFFFF},
      {"255.255.255.255", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDottedAddress(c.text), c.address);
  }
  std::string text;
  FormatDottedAddress(Address(192, 168, 1, 1), text);
  EXPECT_EQ(text, "192.168.1.1");
  EXPECT_EQ(ParseDottedAddress(text), Address(192, 168, 1, 1));
  // The output string is replaced, not appended to, and zero bytes are written as a single "0".
  FormatDottedAddress(Address(255, 0, 10, 7), text);
  EXPECT_EQ(text, "255.0.10.7");
}

}  // namespace
