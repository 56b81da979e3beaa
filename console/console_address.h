// Where a console program finds the engine, and where the web console listens: "HOST[:PORT]".
#pragma once

#include <string>

#include "platform/win_types.h"

// The default port of the engine's remote-administration service.
constexpr UINT kDefaultConsolePort = 808;

// Splits "HOST[:PORT]" (the port defaultPort when none is given); FALSE (with why, naming
// `what`: "no engine host in ...", "bad listen port ...") for an empty host, an IPv6 address
// (the engine and its consoles speak IPv4 only) or a port that is not 1 to 65535.
bool ParseHostAndPort(const std::string& text, UINT defaultPort, const std::string& what,
                      std::string& host, UINT& port, std::string& why);

// The engine's "HOST[:PORT]", port 808 by default.
bool ParseEngineAddress(const std::string& text, std::string& host, UINT& port, std::string& why);
