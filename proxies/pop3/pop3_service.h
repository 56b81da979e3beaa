// CPOP3Service: the POP3 proxy service. A TCP service whose listener makes one CPOP3Session for
// each accepted connection; its one setting is the Delimiter that separates the user name from
// the server in the client's USER command.
//
// Registry form: that of CTCPService, then "Delimiter" (the character's code as a number,
// default 35 "#"). Serialized form: that of CTCPService, then Delimiter as one byte.
#pragma once

#include <string>

#include "framework/tcp_service.h"

constexpr DWORD SERVICE_TYPE_POP3 = 3;
constexpr DWORD kDefaultPOP3Delimiter = '#';

class CPOP3Service : public CTCPService {
  DECLARE_SERIAL(CPOP3Service)

 public:
  CPOP3Service();

  void Serialize(CArchive& ar) override;
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  CSession* CreateSession(SOCKET handle) override;

  // The delimiter as a character: a stored value that is no printable character gives "#".
  char GetDelimiter() const;

  DWORD Delimiter = kDefaultPOP3Delimiter;
};
