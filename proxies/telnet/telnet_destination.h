// The destination a Telnet proxy user types at the prompt: "host", "host:port" or "host port".
// The LAST colon splits host and port; without one the LAST space does; without either the
// whole line is the host and the port is 23.
#pragma once

#include <string>

#include "platform/win_types.h"

constexpr UINT kTelnetPort = 23;

struct CTelnetDestination {
  std::string Host;  // blanks around it removed
  UINT Port = kTelnetPort;  // 0 when the text after the separator is no port from 1 to 65535
};

CTelnetDestination ParseTelnetDestination(const std::string& line);
