// CRasConnection: the dial-up state monitor's record of one active connection, as it last
// announced it.
#pragma once

#include <string>

#include "platform/ras_api.h"

class CDialer;

class CRasConnection {
 public:
  CRasConnection() = default;
  // From an active-connection record: handle, entry, device; the status read now (kept at
  // its defaults when it cannot be read); RemoteDisconnect the dialer's.
  CRasConnection(CDialer& dialer, const RASCONN& record);

  // Reads the status again; TRUE when state, error or the dialer's EnableRemoteDisconnect
  // changed (stored then). An unreadable status marks the record unseen, and is a change
  // unless it is already disconnected.
  BOOL Refresh(CDialer& dialer);

  HRASCONN Handle = kNoRasConnection;
  std::string EntryName;
  std::string DeviceType;
  std::string DeviceName;
  DWORD State = RASCS_Disconnected;
  DWORD Error = PENDING;
  BOOL Seen = 1;
  BOOL RemoteDisconnect = 1;
};
