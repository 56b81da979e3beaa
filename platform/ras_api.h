// Dial-up networking (RAS) as the dialer uses it: enumerate the phonebook's entries and the
// active connections, dial an entry (with progress notifications or synchronously), read a
// connection's status and its PPP address, hang up, and the text of an error number. It is
// offered the way the dialer expects the library: loaded at run time, as a set of entry points.
//
// On Linux the modem is simulated. The phonebook and each entry's behaviour are kept in the
// registry store, so that owners and tests script them with korvane-reg:
//
//   HKEY_LOCAL_MACHINE\SYSTEM\Dial-up            DWORD "Installed": 1 makes the library load
//                                                (missing or 0: no dial-up networking)
//   HKEY_LOCAL_MACHINE\SYSTEM\Dial-up\Phonebook\<entry>, all values optional:
//     "Steps"        string  the progress of a dial: "state:delay" pairs (decimal or 0x hex
//                            states, delays in ms before the state), by default
//                            "0:20 1:20 2:20 3:20 4:20 5:20 10:20 11:20"
//     "Address"      string  the PPP address of a connected link (default "10.64.0.2")
//     "DialError"    DWORD   RasDial fails at once with this error (0: it does not)
//     "DialErrorHandle" DWORD 1: a connection handle comes back with that error
//     "LineError"    DWORD   after the steps the dial fails with this error (e.g. 678, 691)
//     "NeverConnects" DWORD  1: the steps run and then nothing more happens
//     "HangUpDelay"  DWORD   ms from RasHangUp until the connection is gone (a slow hang-up)
//     "DropAfter"    DWORD   ms after connecting the line drops (state 0x2001, error 629)
//     "DialedByHand" DWORD   1: the entry is connected, as if a user dialled it; a hang-up
//                            clears the value
//     "DeviceType", "DeviceName" strings (default "modem", "Simulated modem")
//
// Notifications of an asynchronous dial come from the layer's own thread, one at a time, in
// the order of the steps; the first may come before RasDial has returned.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

using HRASCONN = uint64_t;  // 0: no connection
constexpr HRASCONN kNoRasConnection = 0;

constexpr DWORD RAS_MaxEntryName = 256;
constexpr DWORD RAS_MaxDeviceType = 16;
constexpr DWORD RAS_MaxDeviceName = 128;
constexpr DWORD RAS_MaxPhoneNumber = 128;
constexpr DWORD RAS_MaxIpAddress = 15;
constexpr DWORD UNLEN = 256;
constexpr DWORD PWLEN = 256;
constexpr DWORD DNLEN = 15;

// Connection states.
constexpr DWORD RASCS_OpenPort = 0;
constexpr DWORD RASCS_PortOpened = 1;
constexpr DWORD RASCS_ConnectDevice = 2;
constexpr DWORD RASCS_DeviceConnected = 3;
constexpr DWORD RASCS_AllDevicesConnected = 4;
constexpr DWORD RASCS_Authenticate = 5;
constexpr DWORD RASCS_AuthRetry = 7;
constexpr DWORD RASCS_PasswordExpired = 9;
constexpr DWORD RASCS_AuthProject = 10;
constexpr DWORD RASCS_AuthLinkSpeed = 11;
constexpr DWORD RASCS_ReAuthenticate = 13;
constexpr DWORD RASCS_Connected = 0x2000;
constexpr DWORD RASCS_Disconnected = 0x2001;

// Errors (besides ERROR_INVALID_HANDLE 6 and ERROR_NOT_ENOUGH_MEMORY 8 of win_types.h).
constexpr DWORD ERROR_INVALID_PARAMETER_RAS = ERROR_INVALID_PARAMETER;
constexpr DWORD PENDING = 600;
constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr DWORD ERROR_OUT_OF_BUFFERS = 614;
constexpr DWORD ERROR_CANNOT_LOAD_PHONEBOOK = 622;
constexpr DWORD ERROR_CORRUPT_PHONEBOOK = 625;
constexpr DWORD ERROR_DISCONNECTION = 628;
constexpr DWORD ERROR_REMOTE_DISCONNECTION = 629;
constexpr DWORD ERROR_PROTOCOL_NOT_CONFIGURED = 731;

struct RASENTRYNAME {
  DWORD dwSize = sizeof(RASENTRYNAME);
  char szEntryName[RAS_MaxEntryName + 1] = {};
};

struct RASCONN {
  DWORD dwSize = sizeof(RASCONN);
  HRASCONN hrasconn = kNoRasConnection;
  char szEntryName[RAS_MaxEntryName + 1] = {};
  char szDeviceType[RAS_MaxDeviceType + 1] = {};
  char szDeviceName[RAS_MaxDeviceName + 1] = {};
};

struct RASCONNSTATUS {
  DWORD dwSize = sizeof(RASCONNSTATUS);
  DWORD rasconnstate = 0;
  DWORD dwError = 0;
  char szDeviceType[RAS_MaxDeviceType + 1] = {};
  char szDeviceName[RAS_MaxDeviceName + 1] = {};
};

struct RASDIALPARAMS {
  DWORD dwSize = sizeof(RASDIALPARAMS);
  char szEntryName[RAS_MaxEntryName + 1] = {};
  char szPhoneNumber[RAS_MaxPhoneNumber + 1] = {};
  char szCallbackNumber[RAS_MaxPhoneNumber + 1] = {};
  char szUserName[UNLEN + 1] = {};
  char szPassword[PWLEN + 1] = {};
  char szDomain[DNLEN + 1] = {};
};

// Dial options; the dialer sets 0x3C1 (prefix and suffix, no dialogs, no reconnect, no user).
struct RASDIALEXTENSIONS {
  DWORD dwSize = sizeof(RASDIALEXTENSIONS);
  DWORD dwfOptions = 0;
  void* hwndParent = nullptr;
  uintptr_t reserved = 0;
};

constexpr DWORD RASP_PppIp = 0x8021;
struct RASPPPIP {
  DWORD dwSize = sizeof(RASPPPIP);
  DWORD dwError = 0;
  char szIpAddress[RAS_MaxIpAddress + 1] = {};
  char szServerIpAddress[RAS_MaxIpAddress + 1] = {};
};

// The progress notifier of an asynchronous dial: the connection, its state, the error (0
// none) and the extended error.
using RasDialNotifier = void (*)(void* context, HRASCONN connection, DWORD state, DWORD error,
                                 DWORD extendedError);

// The library's entry points; all seven are set by a successful load.
struct RasLibrary {
  // Dials the entry of params; with a notifier the call returns at once (0, the handle in
  // *connection) and the progress arrives through it; without one it returns when the dial has
  // ended (0 connected, else the error). A failure may still give a handle, which the caller
  // must hang up.
  DWORD (*RasDial)(const RASDIALEXTENSIONS* extensions, const char* phonebook,
                   const RASDIALPARAMS* params, RasDialNotifier notifier, void* context,
                   HRASCONN* connection) = nullptr;
  // *bytes: the buffer's size on entry; with ERROR_BUFFER_TOO_SMALL the size needed. *count:
  // the records written.
  DWORD (*RasEnumConnections)(RASCONN* connections, DWORD* bytes, DWORD* count) = nullptr;
  DWORD (*RasEnumEntries)(const char* reserved, const char* phonebook, RASENTRYNAME* entries,
                          DWORD* bytes, DWORD* count) = nullptr;
  // ERROR_INVALID_HANDLE when the connection is gone.
  DWORD (*RasGetConnectStatus)(HRASCONN connection, RASCONNSTATUS* status) = nullptr;
  // The error's text, cut to size - 1 characters; ERROR_INVALID_PARAMETER_RAS for a number
  // that is not a dial-up error.
  DWORD (*RasGetErrorString)(UINT error, char* buffer, DWORD size) = nullptr;
  // Starts the hang-up and returns; the connection is gone once its status reads invalid
  // handle.
  DWORD (*RasHangUp)(HRASCONN connection) = nullptr;
  DWORD (*RasGetProjectionInfo)(HRASCONN connection, DWORD projection, void* buffer,
                                DWORD* bytes) = nullptr;
};

// Fills in the entry points when dial-up networking is installed; FALSE, leaving the library as
// it was, when it is not.
BOOL LoadRasLibrary(RasLibrary* library);

// The simulated modem's own: forgets every connection and its pending steps (tests only).
void RasResetSimulationForTests();
