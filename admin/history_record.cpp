/*
 * Copies an ended session's values into a history record and turns its start time into seconds
 * that fit a DWORD.
 */
#include "admin/history_record.h"

#include "framework/session.h"

CHistoryRecord CHistoryRecord::FromSession(CSession& session) {
  CHistoryRecord record;
  record.ComputerName = session.m_NetBIOSName;
  record.WindowsUserName = session.m_OSUserName;
  record.UserName = session.m_UserName;
  record.ClientAddress = session.m_ClientAddress;
  record.ApplicationName = session.m_ApplicationName;
  record.SessionType = session.m_SessionType;
  record.Description = session.GetDescription();
  const LONGLONG start = session.m_SessionStart.GetTime();
  // A start that is not above 0, or that is beyond a DWORD, is stored as 0.
  record.Start = start > 0 && start <= 0xFFFFFFFFll ? static_cast<DWORD>(start) : 0;
  record.Duration = session.GetDuration();
  record.BytesIn = session.GetClientBytesSent();
  record.BytesOut = session.GetClientBytesReceived();
  return record;
}
