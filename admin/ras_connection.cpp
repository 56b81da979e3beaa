/*
 * Keeps the monitor's record of one dial-up connection in step with the RAS status call: the
 * constructor seeds State and Error, and Refresh compares a fresh read against them.
 */
#include "admin/ras_connection.h"

#include "admin/dialer.h"

CRasConnection::CRasConnection(CDialer& dialer, const RASCONN& record)
    : Handle(record.hrasconn),
      EntryName(record.szEntryName),
      DeviceType(record.szDeviceType),
      DeviceName(record.szDeviceName),
      RemoteDisconnect(dialer.EnableRemoteDisconnect) {
  RASCONNSTATUS status;
  if (dialer.IsRasLoaded() && dialer.Ras().RasGetConnectStatus(Handle, &status) == 0) {
    State = status.rasconnstate;
    Error = status.dwError;
  }
}

BOOL CRasConnection::Refresh(CDialer& dialer) {
  RASCONNSTATUS status;
  if (!dialer.IsRasLoaded() || dialer.Ras().RasGetConnectStatus(Handle, &status) != 0) {
    Seen = 0;
    // When the status cannot be read, Seen is cleared, and a record already at RASCS_Disconnected
    // reports no change, so it is not announced twice.
    return State != RASCS_Disconnected;
  }
  const BOOL remote = dialer.EnableRemoteDisconnect;
  if (status.rasconnstate == State && status.dwError == Error && remote == RemoteDisconnect)
    return FALSE;
  State = status.rasconnstate;
  Error = status.dwError;
  RemoteDisconnect = remote;
  return TRUE;
}
