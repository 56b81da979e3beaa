// The numbered facts that request policies test, and how they are compared. The numbers are
// kept in the registry and exchanged with consoles, so they never change; the names are what
// descriptions and consoles show.
#pragma once

#include <string>

#include "platform/win_types.h"

class CKVDataObject;

// The kind of value a variable carries; a criterion's value carries the same kind in its
// DataType (0 to 3 are also the DataTypes of every typed value).
enum VariableKind : DWORD {
  KindSigned = 0,
  KindUnsigned = 1,
  KindText = 2,
  KindDouble = 3,
  KindYesNo = 4,              // answered as a signed number, 0 no
  KindGroupName = 6,          // text: a group of the account database
  KindDialerProfileName = 8,  // text: a profile of the dialer
};

// The facts a session answers (DataIndex of a request criterion).
enum RequestVariable : DWORD {
  VarClientIPNumber = 0,
  VarClientPortNumber = 1,
  VarServerName = 2,
  VarServerPortNumber = 3,
  VarUserName = 4,
  VarAuthenticationLevel = 5,
  VarBytesSentToClient = 6,
  VarBytesReceivedFromClient = 7,
  VarBytesSentForClient = 8,
  VarBytesReceivedForClient = 9,
  VarSecondsOnLine = 10,
  VarAccountBalance = 11,
  VarHTTPProtocol = 12,
  VarHTTPMethod = 13,
  VarHTTPResource = 14,
  VarHTTPURL = 15,
  VarHTTPPostData = 16,
  VarHTTPQueryString = 17,
  VarHTTPHeaderField = 18,
  VarPOP3Username = 19,
  VarFTPUsername = 20,
  VarVDOLiveFile = 21,
  VarSOCKSProtocolVersion = 22,
  VarSOCKSCommand = 23,
  VarSOCKSAddressType = 24,
  VarXDMAFilename = 25,
  VarSessionDescription = 26,
  VarClientNetBIOSName = 27,
  VarClientMACAddress = 28,
  VarIsNonProxyRequest = 29,
  VarClientIsDHCPClient = 30,
  VarSessionWasHandedOver = 31,
  VarUserIsMemberOf = 32,
  VarDialerIsOnLine = 33,
  VarServerIPAddress = 34,
};
constexpr DWORD kRequestVariableCount = 35;

// What the session answers for VarServerIPAddress until it knows its server's address.
constexpr char kNoServerAddress[] = "255.255.255.255";

// The facts a cache entry answers (DataIndex of a cache-purge criterion).
enum CachePurgeVariable : DWORD {
  PurgeURL = 0,
  PurgeCachefileName = 1,
  PurgeCachefileSize = 2,
  PurgeContentType = 3,
  PurgeHitCount = 4,
  PurgeHitCountTimesFileSize = 5,
  PurgeRelativeCacheEfficiency = 6,
  PurgeTimeSinceLastHit = 7,
  PurgeTimeSinceLastModified = 8,
};
constexpr DWORD kCachePurgeVariableCount = 9;

enum CriterionComparison : DWORD {
  CompareEquals = 0,
  CompareGreaterThan = 1,
  CompareLessThan = 2,
  CompareContains = 3,
  CompareBeginsWith = 4,
  CompareEndsWith = 5,
  CompareIsEmpty = 6,
  CompareIsTrue = 7,
  CompareIsFalse = 8,
};
constexpr DWORD kCriterionComparisonCount = 9;

// A variable's name and kind.
struct VariableInfo {
  const char* name;
  DWORD kind;
};

// The entry of a request or cache-purge variable; nullptr for a number outside the table.
const VariableInfo* FindRequestVariable(DWORD index);
const VariableInfo* FindCachePurgeVariable(DWORD index);
// The comparison's name; an empty text for a number outside the table.
const char* GetComparisonName(DWORD comparison);

// The answer of the user variables 6 to 11 for the account named userName, read under the
// account database's lock: the counters as unsigned values, the balance (recomputed first) in
// whole units cut toward zero as a signed value. FALSE, with value untouched, for another index
// or when no user account bears the name.
BOOL GetUserAccountVariable(const std::string& userName, DWORD index, CKVDataObject& value);
