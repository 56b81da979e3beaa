// CZNPRequest: the payload of one ZNP request and the answer to it, on a CBinaryMessage
// (net/binary_message.h has the header). Request payload, big-endian:
//   DWORD client address (0: the sender's)   WORD port to answer to (0: the sender's)
//   WORD type of service (1)                  DWORD service code     DWORD protocol version
// Answer payload: DWORD service code, DWORD version, DWORD the engine's address, WORD the
// service's port, BYTE priority, the engine's computer name and the service's name (each
// NUL-terminated).
#pragma once

#include <string>

#include "net/binary_message.h"

class CZNPRequest {
 public:
  // The header values of a well-formed request.
  static constexpr WORD kProtocolVersion = 0x100;
  static constexpr WORD kCommandFindService = 1;
  static constexpr WORD kTOSDefault = 1;

  // Reads the five fields at the message's read position; FALSE when the payload is shorter.
  bool Read(CBinaryMessage& message);
  // Writes the answer's payload into the message's reply part; FALSE when it does not fit.
  bool WriteAnswer(CBinaryMessage& message, DWORD engineAddress, WORD servicePort, BYTE priority,
                   const std::string& computerName, const std::string& serviceName) const;

  DWORD ClientAddress = 0;
  WORD ClientPort = 0;
  WORD TOS = 0;
  DWORD ServiceCode = 0;
  DWORD Version = 0;
};
