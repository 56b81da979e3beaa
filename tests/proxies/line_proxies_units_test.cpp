// The FTP, POP3 and Telnet proxies' protocol pieces on buffers: the line reader, the USER login
// forms, FTP command kinds, PORT and 227 numbers, multi-line replies, the Telnet destination
// and the Telnet option negotiation and line editor.
#include <gtest/gtest.h>

#include "proxies/ftp/ftp_control.h"
#include "proxies/line_reader.h"
#include "proxies/proxy_login.h"
#include "proxies/telnet/telnet_command_input.h"
#include "proxies/telnet/telnet_destination.h"

namespace {

TEST(LineReader, SplitsPipelinedLinesGathersPiecesAndDropsOverlongOnes) {
  // Lines longer than 16 bytes, counted with their line end, are too long.
  CLineReader reader(16);
  std::string line;
  reader.Append("USER a@b\r\nPASS x", 16);
  ASSERT_EQ(CLineReader::kLine, reader.Next(line));
  EXPECT_EQ("USER a@b\r\n", line);
  // "PASS x" has no line end yet, so it stays in the reader until the next Append completes it.
  EXPECT_EQ(CLineReader::kNone, reader.Next(line));
  reader.Append("\r\n", 2);
  ASSERT_EQ(CLineReader::kLine, reader.Next(line));
  EXPECT_EQ("PASS x\r\n", line);
  // A line past the limit is reported once, whether its end came or not, then dropped.
  reader.Append("0123456789ABCDEFGHIJ", 20);
  EXPECT_EQ(CLineReader::kTooLong, reader.Next(line));
  // "more\r\n" ends the line that was already reported too long and is dropped with it, so the
  // next line given out is NOOP.
  reader.Append("more\r\nNOOP\r\n", 12);
  ASSERT_EQ(CLineReader::kLine, reader.Next(line));
  EXPECT_EQ("NOOP\r\n", line);
  // Here the overlong line's LF comes in the same Append (19 bytes in all, past 16); it is
  // reported once, and the NOOP behind it still comes out whole.
  reader.Append("0123456789ABCDEFGH\nNOOP\n", 24);
  EXPECT_EQ(CLineReader::kTooLong, reader.Next(line));
  ASSERT_EQ(CLineReader::kLine, reader.Next(line));
  EXPECT_EQ("NOOP\n", line);
}

TEST(ProxyLogin, ReadsTheFormsOfUser) {
  struct Case {
    const char* line;
    char delimiter;
    bool ok;
    const char* user;
    const char* host;
    unsigned port;
    bool hasServer;
  };
  const Case cases[] = {
      {"USER anna@ftp.example.org\r\n", '@', true, "anna", "ftp.example.org", 21, true},
      {"user anna@ftp.example.org:2121  \r\n", '@', true, "anna", "ftp.example.org", 2121, true},
      {"USER a@b.example@host\r\n", '@', true, "a@b.example", "host", 21, true},
      {"USER anna\r\n", '@', true, "anna", "", 21, false},
      {"USERanna@h", '@', true, "anna", "h", 21, true},
      {"USER bob#home#mail.example:995\r\n", '#', true, "bob#home", "mail.example", 995, true},
      {"USER bob%mail.example\r\n", '%', true, "bob", "mail.example", 110, true},
      {"USER anna@\r\n", '@', false, "", "", 0, false},
      {"USER anna@host:0\r\n", '@', false, "", "", 0, false},
      {"USER anna@host:65536\r\n", '@', false, "", "", 0, false},
      {"USER anna@host:21x\r\n", '@', false, "", "", 0, false},
      {"USER an\rna@host\r\n", '@', false, "", "", 0, false},
      {"USER anna@ho st\r\n", '@', false, "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CProxyLogin login;
    // Only the '%' case relies on 110; the '#' case names its port 995 outright.
    const unsigned defaultPort = c.delimiter == '@' ? 21 : 110;
    ASSERT_EQ(c.ok, ParseProxyLogin(c.line, c.delimiter, defaultPort, login));
    // A failed parse leaves nothing to check in `login`.
    if (!c.ok) continue;
    EXPECT_EQ(c.user, login.User);
    EXPECT_EQ(c.host, login.Host);
    EXPECT_EQ(c.port, login.Port);
    EXPECT_EQ(c.hasServer, login.HasServer);
  }
  // The last argument decides whether the port is shown: ":995" appears, while the default 21 does
  // not.
  EXPECT_EQ("FTP: anna at ftp.example.org",
            LoginDescription("FTP", "anna", "ftp.example.org", 21, false));
  EXPECT_EQ("POP3: bob at mail.example:995",
            LoginDescription("POP3", "bob", "mail.example", 995, true));
}

// The first word is matched without regard to case and must end at its own boundary, so "PORTX" is
// not PORT; EPSV and LPRT both fall under the extended kind, and a bare line end is the empty
// kind.
TEST(FTPControl, ClassifiesCommandsByTheirWord) {
  EXPECT_EQ(kFTPCommandUser, ClassifyFTPCommand("user x\r\n"));
  EXPECT_EQ(kFTPCommandPort, ClassifyFTPCommand("PORT 1,2,3,4,5,6\r\n"));
  EXPECT_EQ(kFTPCommandPasv, ClassifyFTPCommand("pasv\r\n"));
  EXPECT_EQ(kFTPCommandExtended, ClassifyFTPCommand("EPSV\r\n"));
  EXPECT_EQ(kFTPCommandExtended, ClassifyFTPCommand("lprt 4,4,1,2,3,4,2,1,1\r\n"));
  EXPECT_EQ(kFTPCommandQuit, ClassifyFTPCommand("QUIT\r\n"));
  EXPECT_EQ(kFTPCommandEmpty, ClassifyFTPCommand("\r\n"));
  EXPECT_EQ(kFTPCommandOther, ClassifyFTPCommand("PORTX\r\n"));
  EXPECT_EQ(kFTPCommandOther, ClassifyFTPCommand("RETR a\r\n"));
}

TEST(FTPControl, ReadsPortAndPassiveNumbers) {
  CFTPHostPort hp;
  // Traced: 192,168,1,2 makes the address 0xC0A80102, highest byte first, and 7,138 makes the port
  // 7 * 256 + 138 = 1930.
  ASSERT_TRUE(ParseFTPPortCommand("PORT 192,168,1,2,7,138\r\n", hp));
  EXPECT_EQ(0xC0A80102u, hp.Address);
  EXPECT_EQ(7u * 256 + 138, hp.Port);
  // Rejected: five numbers, a number above 255, no blank after PORT, seven numbers, trailing text,
  // no numbers at all, and a field written with five digits.
  for (const char* bad : {"PORT 1,2,3,4,5\r\n", "PORT 1,2,3,4,5,256\r\n", "PORT1,2,3,4,5,6\r\n",
                          "PORT 1,2,3,4,5,6,7\r\n", "PORT 1,2,3,4,5,6x\r\n", "PORT\r\n",
                          "PORT 00001,2,3,4,5,6\r\n"}) {
    EXPECT_FALSE(ParseFTPPortCommand(bad, hp)) << bad;
  }
  // Traced: 10,0,0,9 gives 0x0A000009, and 195,80 gives 195 * 256 + 80 = 50000.
  ASSERT_TRUE(ParseFTPPassiveReply("227 Entering Passive Mode (10,0,0,9,195,80).\r\n", hp));
  EXPECT_EQ(0x0A000009u, hp.Address);
  EXPECT_EQ(195u * 256 + 80, hp.Port);
  // The six numbers are found even without parentheses; 4,1 gives 4 * 256 + 1 = 1025.
  ASSERT_TRUE(ParseFTPPassiveReply("227 =127,0,0,1,4,1\r\n", hp));  // no parentheses
  EXPECT_EQ(1025u, hp.Port);
  EXPECT_FALSE(ParseFTPPassiveReply("227 Entering Passive Mode\r\n", hp));
  EXPECT_FALSE(ParseFTPPassiveReply("227 (1,2,3,4,5)\r\n", hp));
  // Six numbers are not enough: the reply code must be 227.
  EXPECT_FALSE(ParseFTPPassiveReply("200 (1,2,3,4,5,6)\r\n", hp));
  // The reverse of the parsers: 0x7F000001 becomes "127,0,0,1", and 1025 becomes "4,1".
  EXPECT_EQ("127,0,0,1,4,1", FormatFTPHostPort(0x7F000001, 1025));
}

// "220-" opens a reply that only "220 " closes. A line with no code or with another code ("221 ")
// stays inside it, and Feed returns the reply's code each time, with `last` true only on the
// closing line.
TEST(FTPControl, FollowsMultiLineReplies) {
  CFTPReplyReader reader;
  bool last = false;
  EXPECT_EQ(220, reader.Feed("220-Welcome\r\n", last));
  EXPECT_FALSE(last);
  EXPECT_EQ(220, reader.Feed("  no code here\r\n", last));
  EXPECT_FALSE(last);
  EXPECT_EQ(220, reader.Feed("221 not the end\r\n", last));
  EXPECT_FALSE(last);
  EXPECT_EQ(220, reader.Feed("220 ready\r\n", last));
  EXPECT_TRUE(last);
  // After a reply has closed, a single-line reply is both started and finished by its one line.
  EXPECT_EQ(331, reader.Feed("331 Password\r\n", last));
  EXPECT_TRUE(last);
  // A line with no code outside any reply gives -1.
  EXPECT_EQ(-1, reader.Feed("junk\r\n", last));
}

// The host is followed by an optional port after a blank or a colon, and 23 is the default. Blanks
// around the line go, a colon makes the blank inside "a b" part of the host, a missing or
// out-of-range port after a colon gives 0, and "QUIT" is only a host.
TEST(TelnetDestination, SplitsHostAndPort) {
  struct Case {
    const char* line;
    const char* host;
    unsigned port;
  };
  const Case cases[] = {
      {"bbs.example.org", "bbs.example.org", 23}, {"bbs.example.org 2323", "bbs.example.org", 2323},
      {"mail.example:25", "mail.example", 25},    {"  host  ", "host", 23},
      {"a b:99", "a b", 99},                      {"host:99999", "host", 0},
      {"host:", "host", 0},                       {"QUIT", "QUIT", 23},
  };
  for (const Case& c : cases) {
    const CTelnetDestination d = ParseTelnetDestination(c.line);
    EXPECT_EQ(c.host, d.Host) << c.line;
    EXPECT_EQ(c.port, d.Port) << c.line;
  }
}

// Feeds one byte at a time, as a socket might hand them over, gathering every reply byte; when
// `lines` is given it counts the calls that finished a line.
std::string FeedAll(CTelnetCommandInput& input, const std::string& bytes, int* lines = nullptr) {
  std::string reply;
  for (unsigned char c : bytes)
    if (input.Feed(c, reply) && lines != nullptr) ++*lines;
  return reply;
}

TEST(TelnetCommandInput, AnswersTheFirstRequestPerOptionOnly) {
  CTelnetCommandInput input;
  // IAC DONT ECHO is answered with IAC WONT ECHO, and echo is off from then on.
  EXPECT_EQ("\xFF\xFC\x01", FeedAll(input, "\xFF\xFE\x01"));  // DONT ECHO
  EXPECT_FALSE(input.EchoOn());
  EXPECT_EQ("", FeedAll(input, "\xFF\xFD\x01"));  // a later DO ECHO is ignored
  EXPECT_FALSE(input.EchoOn());
  // Whatever the peer asks of option 3, the answer is WILL.
  EXPECT_EQ("\xFF\xFB\x03", FeedAll(input, "\xFF\xFE\x03"));  // SGA: always WILL
  EXPECT_EQ("\xFF\xFC\x18", FeedAll(input, "\xFF\xFB\x18"));
  // Sub-negotiation, IAC NOP and IAC IAC are read whole and dropped; split sequences too.
  EXPECT_EQ("", FeedAll(input, std::string("\xFF\xFA\x18\x00xterm\xFF\xF0\xFF\xF1\xFF\xFF", 13)));
  // A lone IAC at the end of a feed is held, and the next feed's DO 0x20 completes it, answered
  // with WONT.
  EXPECT_EQ("", FeedAll(input, "\xFF"));
  EXPECT_EQ("\xFF\xFC\x20", FeedAll(input, std::string("\xFD\x20", 2)));
  // Replayed in option order with the remembered command (SGA as DO though DONT was sent).
  EXPECT_EQ("\xFF\xFE\x01\xFF\xFD\x03\xFF\xFB\x18\xFF\xFD\x20", input.ReplayBytes());
}

TEST(TelnetCommandInput, EditsAndEchoesTheLine) {
  CTelnetCommandInput input;
  int lines = 0;
  // A backspace with nothing to erase echoes nothing; the line end echoes as CR LF and counts as
  // one line.
  EXPECT_EQ("\r\n", FeedAll(input, "\b\r\n", &lines));  // backspace on an empty line: nothing
  EXPECT_EQ(1, lines);
  EXPECT_EQ("", input.TakeLine());
  // The backspace echoes "\b \b" to wipe the "x" from the screen; the CR and the NUL fed after it
  // in a separate call make one line end, so the count only reaches 2.
  EXPECT_EQ("hox\b \bst\r\n", FeedAll(input, "hox\bst\r", &lines) + FeedAll(input, std::string(1, '\0'), &lines));
  EXPECT_EQ(2, lines);
  EXPECT_EQ("host", input.TakeLine());
  input.SetMasked(true);
  // While masked, each typed byte echoes as "*", but the line keeps the real text.
  EXPECT_EQ("***\r\n", FeedAll(input, "abc\n", &lines));
  EXPECT_EQ("abc", input.TakeLine());
  input.SetEchoOn(false);
  // With echo off nothing is sent back, not even the line end.
  EXPECT_EQ("", FeedAll(input, "quiet\n", &lines));
  EXPECT_EQ("quiet", input.TakeLine());
  input.SetEchoOn(true);
  input.SetMasked(false);
  const std::string longLine(kMaxTelnetLine + 10, 'x');
  FeedAll(input, longLine + "\n", &lines);
  // Bytes past kMaxTelnetLine are not kept, so the line taken is exactly that long.
  EXPECT_EQ(kMaxTelnetLine, input.TakeLine().size());
}

}  // namespace
