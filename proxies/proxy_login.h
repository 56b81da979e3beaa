// The login forms by which a client of the FTP and POP3 proxies names the real server inside
// its USER command: "USER name<delimiter>host" or "USER name<delimiter>host:port", the
// delimiter being "@" for FTP and the POP3 service's Delimiter. The LAST delimiter separates
// the name from the server, so that a name may itself hold the delimiter.
#pragma once

#include <string>

#include "platform/win_types.h"

struct CProxyLogin {
  std::string User;        // the name without the server part; the whole argument without one
  std::string Host;        // empty without a delimiter
  UINT Port = 0;           // the default port when none was given
  bool HasServer = false;  // the argument held the delimiter
  bool HasPort = false;    // a ":" followed the host
};

// Reads the argument of a USER line (with or without its line end): trailing white space is
// stripped, the command word dropped (everything up to and including the first space, or,
// without a space, the first four characters). False when the line cannot be a login: a
// control byte in the name or host, a server part with an empty host, or a port that is not
// a decimal number from 1 to 65535.
bool ParseProxyLogin(const std::string& line, char delimiter, UINT defaultPort, CProxyLogin& out);

// The session description of a login: "<kind>: <user> at <host>", with ":<port>" after the
// host when showPort is set.
std::string LoginDescription(const char* kind, const std::string& user, const std::string& host,
                             UINT port, bool showPort);

// The command word of a control line (up to the first space or line end), in upper case.
std::string CommandWord(const std::string& line);

// Whether the text holds a byte below 0x20 or DEL: such a byte must never reach a request or
// command sent on, a header, a description or a log line.
bool HasControlBytes(const std::string& text);

// The line without its line feed and the CR before it, as it shows in a log line.
std::string WithoutLineEnd(const std::string& line);
