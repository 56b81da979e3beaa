// The SOCKS messages on buffers: requests as curl and other clients send them (captured byte
// sequences), every split point of them (a request that arrives in pieces is read once whole,
// never misread), the bounds of every length and address type, and every reply byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxies/socks/socks4_request.h"
#include "proxies/socks/socks5_greeting.h"
#include "proxies/socks/socks5_login.h"
#include "proxies/socks/socks5_request.h"
#include "proxies/socks/socks_datagram_header.h"
#include "proxies/socks/socks_reply.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every prefix of a complete message reads as kNeedMore; the whole one is complete with its
// own length, and so is the message followed by more bytes.
template <class Message>
void ExpectWholeOnlyWhenComplete(const Bytes& bytes, Message& out) {
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Message partial;
    size_t used = 0;
    EXPECT_EQ(SOCKSParse::kNeedMore, partial.Parse(bytes.data(), cut, used)) << "cut " << cut;
  }
  size_t used = 0;
  ASSERT_EQ(SOCKSParse::kComplete, out.Parse(bytes.data(), bytes.size(), used));
  EXPECT_EQ(bytes.size(), used);
  const Bytes longer = Join(bytes, {0x47, 0x45, 0x54});
  Message again;
  ASSERT_EQ(SOCKSParse::kComplete, again.Parse(longer.data(), longer.size(), used));
  EXPECT_EQ(bytes.size(), used);
}

TEST(SOCKS4RequestTest, CapturedRequestsReadWholeAndWriteBack) {
  struct Case {
    const char* what;
    Bytes bytes;
    BYTE command;
    WORD port;
    DWORD address;
    std::string user;
    std::string host;
  };
  const Case cases[] = {
      {"curl --socks4", {4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}, 1, 8080, 0x7F000001, "", ""},
      {"with a user id", Join({4, 1, 0, 80, 10, 1, 2, 3}, Join(Of("fred"), {0})), 1, 80,
       0x0A010203, "fred", ""},
      {"curl --socks4a", Join({4, 1, 0, 80, 0, 0, 0, 1, 0}, Join(Of("localhost"), {0})), 1, 80,
       1, "", "localhost"},
      {"4a bind with user", Join(Join({4, 2, 0x04, 0x00, 0, 0, 0, 0xFF}, Join(Of("u"), {0})),
                                 Join(Of("ftp.example.org"), {0})),
       2, 1024, 0xFF, "u", "ftp.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSOCKS4Request request;
    ExpectWholeOnlyWhenComplete(c.bytes, request);
    EXPECT_EQ(c.command, request.Command);
    EXPECT_EQ(c.port, request.Port);
    EXPECT_EQ(c.address, request.Address);
    EXPECT_EQ(c.user, request.UserId);
    EXPECT_EQ(c.host, request.HostName);
    EXPECT_EQ(c.bytes, request.Write());
  }
}

TEST(SOCKS4RequestTest, RefusesWhatNoRequestIs) {
  struct Case {
    const char* what;
    Bytes bytes;
    SOCKSParse outcome;
  };
  const Bytes fixed4a{4, 1, 0, 80, 0, 0, 0, 9};
  const Case cases[] = {
      {"version 5", {5, 1, 0}, SOCKSParse::kBadVersion},
      {"empty 4a name", Join(fixed4a, {0, 0}), SOCKSParse::kBadFormat},
      {"4a name with a blank", Join(Join(fixed4a, {0}), Join(Of("a b"), {0})),
       SOCKSParse::kBadFormat},
      {"4a name with a line end", Join(Join(fixed4a, {0}), Join(Of("a\r\nb"), {0})),
       SOCKSParse::kBadFormat},
      {"user id that never ends", Join({4, 1, 0, 80, 1, 2, 3, 4}, Bytes(2100, 'x')),
       SOCKSParse::kBadFormat},
      {"4a name that never ends", Join(Join(fixed4a, {0}), Bytes(2100, 'x')),
       SOCKSParse::kBadFormat},
  };
  for (const Case& c : cases) {
    CSOCKS4Request request;
    size_t used = 0;
    EXPECT_EQ(c.outcome, request.Parse(c.bytes.data(), c.bytes.size(), used)) << c.what;
  }
  // A user id just short of the limit is still waited for.
  const Bytes open = Join({4, 1, 0, 80, 1, 2, 3, 4}, Bytes(2000, 'x'));
  CSOCKS4Request request;
  size_t used = 0;
  EXPECT_EQ(SOCKSParse::kNeedMore, request.Parse(open.data(), open.size(), used));
}

TEST(SOCKS5GreetingTest, MethodsOfCapturedGreetings) {
  CSOCKS5Greeting curl;
  ExpectWholeOnlyWhenComplete({5, 2, 0, 2}, curl);
  EXPECT_TRUE(curl.Offers(SOCKS5_METHOD_NONE));
  EXPECT_TRUE(curl.Offers(SOCKS5_METHOD_USERPASS));
  CSOCKS5Greeting plain;
  ExpectWholeOnlyWhenComplete({5, 1, 0}, plain);
  EXPECT_FALSE(plain.Offers(SOCKS5_METHOD_USERPASS));
  CSOCKS5Greeting none;
  ExpectWholeOnlyWhenComplete({5, 0}, none);
  EXPECT_TRUE(none.Methods.empty());
  // NMETHODS is unsigned: 255 methods are 255 bytes to wait for.
  Bytes all{5, 255};
  for (int m = 0; m < 255; ++m) all.push_back(static_cast<BYTE>(m));
  CSOCKS5Greeting many;
  ExpectWholeOnlyWhenComplete(all, many);
  EXPECT_EQ(255u, many.Methods.size());
  EXPECT_EQ(all, many.Write());
  size_t used = 0;
  EXPECT_EQ(SOCKSParse::kBadVersion, CSOCKS5Greeting().Parse(Bytes{4, 1}.data(), 2, used));
}

TEST(SOCKS5LoginTest, NameAndPasswordOfEveryLength) {
  CSOCKS5Login curl;
  ExpectWholeOnlyWhenComplete(Join(Join({1, 4}, Of("fred")), Join({6}, Of("secret"))), curl);
  EXPECT_EQ("fred", curl.User);
  EXPECT_EQ("secret", curl.Password);
  CSOCKS5Login empty;
  ExpectWholeOnlyWhenComplete({1, 0, 0}, empty);
  EXPECT_EQ("", empty.User);
  CSOCKS5Login longest;
  longest.User = std::string(255, 'u');
  longest.Password = std::string(255, 'p');
  const Bytes bytes = longest.Write();
  ASSERT_EQ(CSOCKS5Login::kMaxLength, bytes.size());
  CSOCKS5Login read;
  ExpectWholeOnlyWhenComplete(bytes, read);
  EXPECT_EQ(longest.User, read.User);
  EXPECT_EQ(longest.Password, read.Password);
}

TEST(SOCKS5RequestTest, CapturedRequestsReadWholeAndWriteBack) {
  struct Case {
    const char* what;
    Bytes bytes;
    BYTE command;
    BYTE type;
    DWORD address;
    std::string host;
    WORD port;
  };
  const Case cases[] = {
      {"curl --socks5", {5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, 1, 1, 0x7F000001, "", 8080},
      {"curl --socks5-hostname", Join(Join({5, 1, 0, 3, 9}, Of("localhost")), {0, 80}), 1, 3, 0,
       "localhost", 80},
      {"bind", {5, 2, 0, 1, 10, 0, 0, 2, 0x04, 0x01}, 2, 1, 0x0A000002, "", 1025},
      {"udp associate from any port", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, 3, 1, 0, "", 0},
      {"a longest name", Join(Join({5, 1, 0, 3, 255}, Bytes(255, 'n')), {0x01, 0xBB}), 1, 3, 0,
       std::string(255, 'n'), 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSOCKS5Request request;
    ExpectWholeOnlyWhenComplete(c.bytes, request);
    EXPECT_EQ(c.command, request.Command);
    EXPECT_EQ(c.type, request.AddressType);
    EXPECT_EQ(c.address, request.Address);
    EXPECT_EQ(c.host, request.HostName);
    EXPECT_EQ(c.port, request.Port);
    EXPECT_EQ(c.bytes, request.Write());
  }
}

TEST(SOCKS5RequestTest, AddressTypesAndNamesThatAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    SOCKSParse outcome;
    BYTE type;
  };
  const Case cases[] = {
      {"IPv6, answered before its address comes", {5, 1, 0, 4}, SOCKSParse::kBadAddressType, 4},
      {"type 0", {5, 1, 0, 0, 1, 2, 3, 4, 0, 80}, SOCKSParse::kBadAddressType, 0},
      {"type 255", {5, 1, 0, 255}, SOCKSParse::kBadAddressType, 255},
      {"empty name", {5, 1, 0, 3, 0, 0, 80}, SOCKSParse::kBadFormat, 3},
      {"name with a NUL", Join({5, 1, 0, 3, 3, 'a', 0, 'b'}, {0, 80}), SOCKSParse::kBadFormat, 3},
      {"version 4", {4, 1, 0, 80}, SOCKSParse::kBadVersion, 0},
  };
  for (const Case& c : cases) {
    CSOCKS5Request request;
    size_t used = 0;
    EXPECT_EQ(c.outcome, request.Parse(c.bytes.data(), c.bytes.size(), used)) << c.what;
    if (c.outcome != SOCKSParse::kBadVersion) {
      EXPECT_EQ(c.type, request.AddressType) << c.what;
    }
  }
}

TEST(SOCKSReplyTest, EveryReplyByteForByte) {
  struct Case {
    CSOCKSReply reply;
    Bytes bytes;
  };
  const Case cases[] = {
      {{4, SOCKS4_GRANTED}, {0, 90, 0, 0, 0, 0, 0, 0}},
      {{4, SOCKS4_FAILED}, {0, 91, 0, 0, 0, 0, 0, 0}},
      {{4, SOCKS4_GRANTED, 0xC0A80001, 0x1234}, {0, 90, 0x12, 0x34, 192, 168, 0, 1}},
      {{5, SOCKS5_SUCCEEDED, 0x7F000001, 40000}, {5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bytes, c.reply.Write());
    CSOCKSReply read;
    size_t used = 0;
    ASSERT_EQ(SOCKSParse::kComplete, read.Parse(c.reply.Version, c.bytes.data(), c.bytes.size(), used));
    EXPECT_EQ(c.bytes.size(), used);
    EXPECT_EQ(c.reply.Code, read.Code);
    EXPECT_EQ(c.reply.Address, read.Address);
    EXPECT_EQ(c.reply.Port, read.Port);
  }
  const char* const texts[] = {"succeeded",          "general SOCKS server failure",
                               "connection not allowed by ruleset", "Network unreachable",
                               "Host unreachable",   "Connection refused",
                               "TTL expired",        "Command not supported",
                               "Address type not supported"};
  for (BYTE code = 0; code <= 8; ++code) {
    EXPECT_EQ((Bytes{5, code, 0, 1, 0, 0, 0, 0, 0, 0}), CSOCKSReply(5, code).Write());
    EXPECT_STREQ(texts[code], SOCKS5ReplyText(code));
  }
  EXPECT_STREQ("unassigned", SOCKS5ReplyText(9));
  EXPECT_TRUE(CSOCKSReply(6, 0).Write().empty());
}

TEST(SOCKSDatagramHeaderTest, HeadersOfDatagramsFromTheClient) {
  const Bytes ipv4{0, 0, 0, 1, 127, 0, 0, 1, 0x00, 0x35, 'q'};
  CSOCKSDatagramHeader header;
  size_t length = 0;
  ASSERT_EQ(SOCKSParse::kComplete, header.Parse(ipv4.data(), ipv4.size(), length));
  EXPECT_EQ(10u, length);
  EXPECT_EQ(0x7F000001u, header.Address);
  EXPECT_EQ(53, header.Port);
  EXPECT_EQ(0, header.Fragment);

  const Bytes named = Join(Join({0, 0, 1, 3, 4}, Of("host")), {0x04, 0x00});
  ASSERT_EQ(SOCKSParse::kComplete, header.Parse(named.data(), named.size(), length));
  EXPECT_EQ(named.size(), length);
  EXPECT_EQ("host", header.HostName);
  EXPECT_EQ(1, header.Fragment);
  EXPECT_EQ(named, header.Write());

  // A datagram is whole: a header cut anywhere is no header.
  for (size_t cut = 0; cut < 10; ++cut)
    EXPECT_EQ(SOCKSParse::kBadFormat, header.Parse(ipv4.data(), cut, length)) << cut;
  const Bytes ipv6{0, 0, 0, 4, 1, 2, 3, 4};
  EXPECT_EQ(SOCKSParse::kBadAddressType, header.Parse(ipv6.data(), ipv6.size(), length));

  BYTE out[CSOCKSDatagramHeader::kToClientLength];
  CSOCKSDatagramHeader::WriteToClient(out, 0x0A000001, 0x1F90);
  EXPECT_EQ((Bytes{0, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}), Bytes(out, out + sizeof out));
}

}  // namespace
