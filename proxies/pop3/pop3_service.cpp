/*
 * Holds the POP3 proxy service's one setting, Delimiter, and stores it with the TCP base's fields
 * in both the archive and the registry. Each session it creates gets the delimiter through
 * GetDelimiter, so a stored value that cannot be used is replaced by "#" before any login is
 * parsed.
 */
#include "proxies/pop3/pop3_service.h"

#include "framework/archive.h"
#include "framework/service_settings.h"
#include "proxies/pop3/pop3_session.h"

IMPLEMENT_SERIAL(CPOP3Service, CTCPService, 1)

namespace {

const CSettingRow<CPOP3Service> kPOP3Settings[] = {
    {"Delimiter", &CPOP3Service::Delimiter, kDefaultPOP3Delimiter},
};

}  // namespace

CPOP3Service::CPOP3Service() {
  Name = "POP3 Proxy server";
  Description = "POP3 Proxy server";
  PortNumber = 110;
  // Passed to sessions as the port for a client that names no server.
  NonProxyRequestPort = 110;
  ServiceTypeId = SERVICE_TYPE_POP3;
}

void CPOP3Service::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    // One byte suffices, because GetDelimiter accepts only codes from 0x21 to 0x7E anyway.
    ar << static_cast<BYTE>(Delimiter);
  } else {
    BYTE delimiter = 0;
    ar >> delimiter;
    Delimiter = delimiter;
  }
}

void CPOP3Service::SaveSettings(const std::string& keyPath) {
  CTCPService::SaveSettings(keyPath);
  SaveSettingRows(*this, keyPath, kPOP3Settings);
}

void CPOP3Service::LoadSettings(const std::string& keyPath) {
  CTCPService::LoadSettings(keyPath);
  LoadSettingRows(*this, keyPath, kPOP3Settings);
}

char CPOP3Service::GetDelimiter() const {
  // A blank, a control byte or the port's colon would make every login unreadable.
  if (Delimiter <= 0x20 || Delimiter >= 0x7F || Delimiter == ':')
    return static_cast<char>(kDefaultPOP3Delimiter);
  return static_cast<char>(Delimiter);
}

CSession* CPOP3Service::CreateSession(SOCKET handle) {
  // Only the checked character reaches the session, never the raw stored number.
  return new CPOP3Session(handle, GetDelimiter());
}
