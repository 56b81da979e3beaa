// CHistoryRecord: one finished session's values for the history table, in the table's order
// after its ID.
#pragma once

#include <string>

#include "platform/win_types.h"

class CSession;

struct CHistoryRecord {
  std::string ComputerName;
  std::string WindowsUserName;
  std::string UserName;  // the engine's user
  std::string ClientAddress;
  std::string ApplicationName;
  DWORD SessionType = 0;
  std::string Description;
  DWORD Start = 0;     // seconds since 1970-01-01 UTC
  DWORD Duration = 0;  // seconds
  DWORD BytesIn = 0;   // sent to the client
  DWORD BytesOut = 0;  // received from the client

  // The record of a session that has ended: its computer, Windows and engine user names,
  // client address, application, type, description, start, duration and client byte counts.
  static CHistoryRecord FromSession(CSession& session);
};
