// The pieces of the FTP control dialogue that the FTP proxy reads and writes: the kind of a
// client command, the six numbers of a PORT command and of a "227" passive reply, and the
// replies of the server, which may span several lines ("ddd-" ... "ddd ").
#pragma once

#include <string>

#include "platform/win_types.h"

// What the proxy does with a client command, by its command word (without regard to case).
enum FTPCommandKind : DWORD {
  kFTPCommandEmpty = 0,
  kFTPCommandOther = 1,
  kFTPCommandUser = 2,
  kFTPCommandPort = 3,
  kFTPCommandPasv = 4,
  kFTPCommandExtended = 5,  // EPSV, EPRT, LPSV, LPRT: answered 502 so that clients fall back
  kFTPCommandQuit = 6,
};
DWORD ClassifyFTPCommand(const std::string& line);

// An address and port in host order, as the six numbers "h1,h2,h3,h4,p1,p2" give them.
struct CFTPHostPort {
  DWORD Address = 0;
  UINT Port = 0;
};
// The numbers of a PORT line: after the command word and blanks, six decimal numbers from 0
// to 255 separated by commas, then only blanks. False when the line is not of that form.
bool ParseFTPPortCommand(const std::string& line, CFTPHostPort& out);
// The numbers of a 227 reply line: the first run of six comma-separated numbers after the
// code, in parentheses or not (as servers write it). False when there is none.
bool ParseFTPPassiveReply(const std::string& line, CFTPHostPort& out);
// "h1,h2,h3,h4,p1,p2".
std::string FormatFTPHostPort(DWORD address, UINT port);

// Follows the server's replies line by line. Feed gives the code of the reply the line belongs
// to (-1 for a line that begins no reply and continues none) and whether the line ends its
// reply: a line "ddd-" opens a reply that lasts up to the line that begins with the same code
// and a space.
class CFTPReplyReader {
 public:
  int Feed(const std::string& line, bool& last);

 private:
  int openCode_ = -1;  // the code of a reply whose last line has not come yet
};
