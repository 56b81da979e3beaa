// The redirector's control payloads, relay header, socket-option texts and option translation,
// and the link sniffer, on buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/binary_message.h"
#include "proxies/redirector/link_sniffer.h"
#include "proxies/redirector/socket_option_text.h"
#include "proxies/redirector/wrp_messages.h"
#include "proxies/redirector/wrp_protocol.h"

namespace {

using Bytes = std::vector<BYTE>;

// A complete incoming message of the type, flags and payload.
void Assemble(CBinaryMessage& message, WORD type, WORD flags, const Bytes& payload) {
  // The length field counts the 8 header bytes plus the payload, so a 6-byte payload gives 14,
  // written big-endian as 0x00, 0x0E.
  const size_t length = 8 + payload.size();
  // The header is length, flags, the fixed pair 0x02 0x00, then type, each as two big-endian
  // bytes, matching the 8 bytes Payload skips.
  Bytes bytes = {static_cast<BYTE>(length >> 8), static_cast<BYTE>(length),
                 static_cast<BYTE>(flags >> 8),  static_cast<BYTE>(flags),
                 0x02, 0x00, static_cast<BYTE>(type >> 8), static_cast<BYTE>(type)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // Reset lets one message object be reused across cases. Taking every byte in one call checks
  // that the buffer forms exactly one complete message.
  message.Reset();
  size_t taken = 0;
  ASSERT_TRUE(message.AddReceivedData(bytes.data(), bytes.size(), &taken));
  ASSERT_EQ(bytes.size(), taken);
}

// Outgoing messages keep their 8-byte header in front, so the payload starts at offset 8.
Bytes Payload(const CBinaryMessage& message) {
  return Bytes(message.GetOutData() + 8, message.GetOutData() + message.GetOutLength());
}

// String fields travel NUL-terminated, so the terminator is appended.
Bytes Text(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(WRPMessages, CommandsCarryTheirPayloads) {
  CBinaryMessage out;
  ASSERT_TRUE(WriteVersionCommand(out));
  EXPECT_EQ((Bytes{1, 0}), Payload(out));
  out.Reset();
  ASSERT_TRUE(WriteClientInfoCommand(out));
  EXPECT_EQ((Bytes{3, 1, 2, 5}), Payload(out));
  out.Reset();
  ASSERT_TRUE(WriteAuthenticateCommand(out, kWRPMethodDigest, "4711"));
  EXPECT_EQ(Join({{2, 1}, Text("4711")}), Payload(out));
  out.Reset();
  ASSERT_TRUE(WriteAuthenticateCommand(out, kWRPMethodPassword, "ignored"));
  // With the password method the text argument is dropped, leaving only the two bytes {1, 1}.
  EXPECT_EQ((Bytes{1, 1}), Payload(out));
  out.Reset();
  ASSERT_TRUE(WriteErrorCommand(out, kWRPErrorLoginFailed, 0));
  EXPECT_EQ((Bytes{0, 0, 0, 3, 0}), Payload(out));
}

TEST(WRPMessages, VersionReplyListsItsMethods) {
  CBinaryMessage in;
  // Payload is major 1, minor 0, a method count of 3, then methods 1, 2 and 9.
  Assemble(in, WRP_COMMAND_VERSION, kWRPFlagReply, {1, 0, 3, 1, 2, 9});
  CWRPVersionReply reply;
  ASSERT_TRUE(reply.Read(in));
  EXPECT_EQ(1, reply.Major);
  EXPECT_EQ(0, reply.Minor);
  EXPECT_TRUE(reply.Offers(1));
  EXPECT_TRUE(reply.Offers(2));
  EXPECT_FALSE(reply.Offers(0));
  // A count past the payload reads what is there and says so.
  Assemble(in, WRP_COMMAND_VERSION, kWRPFlagReply, {1, 0, 5, 2});
  EXPECT_FALSE(reply.Read(in));
  EXPECT_EQ((std::vector<BYTE>{2}), reply.Methods);
}

TEST(WRPMessages, LongStringsAndTheRestAreEmpty) {
  struct Case {
    Bytes payload;
    std::string computer, logon, program;
  };
  const std::string at255(255, 'a');
  const std::string at256(256, 'b');
  // A 255-character field is kept whole. At 256 that field and every field after it come back
  // empty.
  const Case cases[] = {
      {Join({Text("PC"), Text("anna"), Text("app.exe")}), "PC", "anna", "app.exe"},
      {Join({Text("PC"), Text(at255), Text("x")}), "PC", at255, "x"},
      {Join({Text("PC"), Text(at256), Text("x")}), "PC", "", ""},
      {Join({Text(at256)}), "", "", ""},
  };
  for (const Case& c : cases) {
    CBinaryMessage in;
    Assemble(in, WRP_COMMAND_CLIENTINFO, kWRPFlagReply, c.payload);
    CWRPClientInfoReply info;
    // The result of Read is not checked here; only the fields are compared, including after an
    // over-long field.
    info.Read(in);
    EXPECT_EQ(c.computer, info.ComputerName);
    EXPECT_EQ(c.logon, info.LogonName);
    EXPECT_EQ(c.program, info.ProgramName);
  }
  CBinaryMessage in;
  Assemble(in, WRP_COMMAND_AUTHENTICATE, kWRPFlagReply, Join({{2, 1}, Text("anna"), Text("ABCD")}));
  CWRPAuthenticateReply login;
  ASSERT_TRUE(login.Read(in));
  EXPECT_EQ(2, login.Method);
  EXPECT_EQ("anna", login.UserName);
  EXPECT_EQ("ABCD", login.Secret);
}

TEST(WRPMessages, RequestsReadTheirFieldsOrRefuseShortOnes) {
  // The 17 bytes are socket type (1), handle (4, here all ones, read as kWRPNoHandle), LSP address
  // (4), LSP port (2), destination address (4) and destination port (2), all big-endian.
  const Bytes connect = {2, 0xFF, 0xFF, 0xFF, 0xFF, 127, 0, 0, 1, 0x12, 0x34,
                         10, 1, 2, 3, 0, 80};
  CBinaryMessage in;
  Assemble(in, WRP_COMMAND_CONNECT, kWRPFlagForce, connect);
  CWRPConnectArgs args;
  ASSERT_TRUE(args.Read(in));
  EXPECT_EQ(2, args.SocketType);
  EXPECT_EQ(kWRPNoHandle, args.Handle);
  EXPECT_EQ(0x7F000001u, args.LSPAddress);
  EXPECT_EQ(0x1234, args.LSPPort);
  EXPECT_EQ(0x0A010203u, args.DestinationAddress);
  EXPECT_EQ(80, args.DestinationPort);
  // Every proper prefix, from 0 to 16 bytes, must be refused.
  for (size_t cut = 0; cut < connect.size(); ++cut) {
    Assemble(in, WRP_COMMAND_CONNECT, 0, Bytes(connect.begin(), connect.begin() + cut));
    EXPECT_FALSE(args.Read(in)) << cut;
  }
  Assemble(in, WRP_COMMAND_BIND, 0, {1, 127, 0, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0});
  CWRPBindArgs bind;
  ASSERT_TRUE(bind.Read(in));
  EXPECT_EQ(1, bind.SocketType);
  EXPECT_EQ(9, bind.LSPPort);
  // Handle 7 as four bytes, then a one-byte backlog of 5, read with the backlog flag set.
  Assemble(in, WRP_COMMAND_LISTEN, 0, {0, 0, 0, 7, 5});
  CWRPHandleArgs listen;
  ASSERT_TRUE(listen.Read(in, true));
  EXPECT_EQ(7u, listen.Handle);
  EXPECT_EQ(5, listen.Backlog);
}

TEST(WRPMessages, OptionValuesLongerThanTheBufferAreRefused) {
  // Handle 1, level 0xFFFF and option 0x1002, each four bytes. Each case appends a four-byte
  // length and its value bytes.
  const Bytes head = {0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0x10, 0x02};
  struct Case {
    DWORD length;
    size_t present;
    bool ok;
  };
  // Length is the declared size and present is the number of bytes sent. 256 is accepted and 257
  // refused. A declared 8 with only 4 present, or 0xFFFFFFFF, is refused too.
  const Case cases[] = {{4, 4, true}, {0, 0, true}, {256, 256, true}, {257, 257, false},
                        {8, 4, false}, {0xFFFFFFFF, 4, false}};
  for (const Case& c : cases) {
    Bytes payload = head;
    for (int i = 3; i >= 0; --i) payload.push_back(static_cast<BYTE>(c.length >> (8 * i)));
    payload.resize(payload.size() + c.present, 0x11);
    // This keeps the whole message within 512 bytes. The largest case is 8 + 12 + 4 + 257 = 281
    // bytes, so none is cut, but the check below would expect failure if one were.
    if (payload.size() + 8 > 512) payload.resize(512 - 8);
    CBinaryMessage in;
    Assemble(in, WRP_COMMAND_SETSOCKOPT, 0, payload);
    CWRPSocketOptionArgs args;
    // Success is expected only for an allowed case whose payload was not truncated. When it
    // succeeds, Value must hold exactly the declared length.
    const bool expected = c.ok && payload.size() == head.size() + 4 + c.present;
    EXPECT_EQ(expected, args.Read(in, true)) << c.length;
    if (expected) {
      EXPECT_EQ(c.length, args.Value.size());
    }
  }
}

TEST(WRPMessages, RepliesAndAcceptCommandInOrder) {
  CBinaryMessage out;
  CWRPSocketReply reply{10038, 7, 0x7F000001, 2080, 0x0A000001, 53};
  ASSERT_TRUE(reply.Write(out));
  // Error 10038 becomes 0x27 0x36 and port 2080 becomes 0x08 0x20; the fields follow in the
  // constructor's order.
  EXPECT_EQ((Bytes{0, 0, 0x27, 0x36, 0, 0, 0, 7, 127, 0, 0, 1, 0x08, 0x20, 10, 0, 0, 1, 0, 53}),
            Payload(out));
  out.Reset();
  CWRPAcceptCommand accept{3, 0x7F000001, 1000, 0x7F000002, 2000, 0x7F000003, 3000};
  ASSERT_TRUE(accept.Write(out));
  // A four-byte handle, then three address/port pairs of 6 bytes each, make 22.
  EXPECT_EQ(4u + 3 * 6, Payload(out).size());
}

TEST(WRPMessages, RelayHeaderTakesTheLSPsHandleAsItComes) {
  // From the LSP the handle comes little-endian (7, 0, 0, 0 gives 7), while address and port are
  // big-endian; the trailing 'x' is data past the 10-byte header.
  const BYTE fromLSP[] = {7, 0, 0, 0, 10, 1, 2, 3, 0, 53, 'x'};
  CWRPRelayHeader header;
  ASSERT_TRUE(header.ReadFromLSP(fromLSP, sizeof fromLSP));
  EXPECT_EQ(7u, header.Handle);
  EXPECT_EQ(0x0A010203u, header.Address);
  EXPECT_EQ(53, header.Port);
  // Nine bytes are one short of the 10-byte header, so the read fails.
  EXPECT_FALSE(header.ReadFromLSP(fromLSP, 9));
  BYTE toLSP[10];
  header.WriteToLSP(toLSP);
  // Written back toward the LSP, the handle is big-endian.
  EXPECT_EQ((Bytes{0, 0, 0, 7, 10, 1, 2, 3, 0, 53}), Bytes(toLSP, toLSP + 10));
}

TEST(WRPMessages, SocketOptionTexts) {
  struct Case {
    DWORD option;
    Bytes value;
    const char* text;
  };
  // Values are read little-endian: {0, 0x10, 0, 0} and the two-byte {0, 0x10} both give 4096.
  // SO_LINGER prints no value. An unknown option prints its number in hex and its value in
  // decimal.
  const Case cases[] = {
      {0xFFFFFF7F, {1, 0, 0, 0}, "SO_DONTLINGER ON"},
      {0x0001, {0, 0, 0, 0}, "TCP_NODELAY OFF"},
      {0x0080, {1, 0, 5, 0}, "SO_LINGER"},
      {0x1002, {0, 0x10, 0, 0}, "SO_RCVBUF 4096"},
      {0x1002, {0, 0x10}, "SO_RCVBUF 4096"},
      {0x4444, {2, 0, 0, 0}, "UNKNOWN OPTION 4444 VALUE 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, DescribeSocketOption(c.option, c.value));
}

// ---- the sniffer ----

CLinkSniffer::Outcome Client(CLinkSniffer& sniffer, const std::string& text) {
  return sniffer.OnClientData(reinterpret_cast<const BYTE*>(text.data()), text.size());
}
CLinkSniffer::Outcome Server(CLinkSniffer& sniffer, const std::string& text) {
  return sniffer.OnServerData(reinterpret_cast<const BYTE*>(text.data()), text.size());
}

TEST(LinkSniffer, HTTPRequestsAreDescribedOneAfterAnother) {
  CLinkSniffer sniffer("10.0.0.9");
  auto first = Client(sniffer, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(kLinkHTTP, sniffer.Protocol());
  ASSERT_TRUE(first.Described);
  EXPECT_EQ(5u, first.SessionType);
  // The first GET is described as a URL from the Host header and the path, with session type 5.
  EXPECT_EQ("http://h/a", first.Description);
  EXPECT_FALSE(first.FinishedPrevious);
  EXPECT_EQ("h", sniffer.ServerHost());
  // Once HTTP is recognised, server data is no longer wanted but client data still is.
  EXPECT_FALSE(sniffer.WantsServer());
  EXPECT_TRUE(sniffer.WantsClient());
  auto second = Client(sniffer, "POST /form?x=1 HTTP/1.1\r\nhost:  h2\r\n\r\n");
  ASSERT_TRUE(second.Described);
  EXPECT_TRUE(second.FinishedPrevious);
  // A later request reports that the previous one finished. The Host header is matched
  // case-insensitively with its padding trimmed, the query is dropped, and non-GET methods are
  // prefixed.
  EXPECT_EQ("POST http://h2/form", second.Description);
  // Bytes that do not start a request give no description.
  EXPECT_FALSE(Client(sniffer, "body bytes").Described);
}

TEST(LinkSniffer, ServerGreetingsAndClientCommands) {
  struct Case {
    const char* server;  // nullptr: the client speaks first
    std::vector<std::string> client;
    DWORD protocol;
    const char* description;  // nullptr: nothing described
  };
  // The protocol follows from the server greeting together with the client's commands. A lowercase
  // helo leaves SMTP unrecognised, while "+ok" still counts as POP3, and trailing spaces after
  // RCPT TO are trimmed.
  const Case cases[] = {
      {"220 mail.example SMTP ready\r\n", {"HELO me\r\n", "RCPT TO:<a@b>  \r\n"}, kLinkSMTP,
       "Send mail TO:<a@b>"},
      {"220 ftp server\r\n", {"USER anna\r\n"}, kLinkFTP, "FTP account anna on srv"},
      {"220 hello\r\n", {"HELO x\r\n", "RCPT TO:<c@d>\r\n"}, kLinkSMTP, "Send mail TO:<c@d>"},
      {"220 hello\r\n", {"USER bob\r\n"}, kLinkFTP, "FTP account bob on srv"},
      {"+ok pop ready\r\n", {"USER carl\r\n"}, kLinkPOP3, "Check mail account carl@srv"},
      {"+OK\r\n", {"APOP dora 1234abcd\r\n"}, kLinkPOP3,
       "Check mail account dora@srv [using APOP]"},
      {"201 news\r\n", {"GROUP x\r\n"}, kLinkNNTP, "Reading news on srv"},
      {"220 hello\r\n", {"helo x\r\n"}, kLinkUnknown, nullptr},
      {nullptr, {"\xff\xfb\x01 telnet", "GET / HTTP/1.0\r\n"}, kLinkUnknown, nullptr},
  };
  for (const Case& c : cases) {
    CLinkSniffer sniffer("srv");
    if (c.server != nullptr) Server(sniffer, c.server);
    std::string described;
    for (const std::string& line : c.client) {
      // Later client lines are fed only while the sniffer still asks for client data.
      if (!sniffer.WantsClient()) break;
      auto outcome = Client(sniffer, line);
      if (outcome.Described) described = outcome.Description;
    }
    // Every case has at least one client line, so c.client[0] can serve as the failure label.
    EXPECT_EQ(c.protocol, sniffer.Protocol()) << c.client[0];
    EXPECT_EQ(c.description == nullptr ? "" : c.description, described) << c.client[0];
  }
}

}  // namespace
