/*
 * Describes each request and cache-purge variable and each comparison through tables indexed by
 * their number, with lookups that check the bounds. The user account variables are read from the
 * engine's account database under its lock: five traffic and time counters through a table of
 * member pointers, and the account balance cut to whole units.
 */
#include "access/request_variable.h"

#include <limits>

#include "access/group_member_database.h"
#include "access/kv_data_object.h"
#include "access/user.h"
#include "engine/engine_interface.h"

namespace {

// Entry i must describe variable i, since FindRequestVariable indexes by number. The array's size
// is the count constant, so adding a variable means changing both.
constexpr VariableInfo kRequestVariables[kRequestVariableCount] = {
    {"Client IP number", KindText},
    {"Client port number", KindUnsigned},
    {"Server name", KindText},
    {"Server port number", KindUnsigned},
    {"User: Username", KindText},
    {"User: Authentication level", KindSigned},
    {"User: Bytes sent to client", KindUnsigned},
    {"User: Bytes received from client", KindUnsigned},
    {"User: Bytes sent for client", KindUnsigned},
    {"User: Bytes received for client", KindUnsigned},
    {"User: Seconds on line", KindUnsigned},
    {"User: Account balance", KindSigned},
    {"HTTP Protocol", KindText},
    {"HTTP Method", KindText},
    {"HTTP Resource", KindText},
    {"HTTP URL", KindText},
    {"HTTP POST data", KindText},
    {"HTTP Query string", KindText},
    {"HTTP Header field", KindText},
    {"POP3 Username", KindText},
    {"FTP Username", KindText},
    {"VDOLive File", KindText},
    {"SOCKS Protocol version", KindUnsigned},
    {"SOCKS Command", KindUnsigned},
    {"SOCKS Address type", KindUnsigned},
    {"XDMA Filename", KindText},
    {"Session description", KindText},
    {"Client NetBIOS name", KindText},
    {"Client MAC address", KindText},
    {"Is non-proxy request", KindYesNo},
    {"Client is a DHCP Client", KindYesNo},
    {"Session was handed over", KindYesNo},
    {"User is member of", KindGroupName},
    {"Dialer is on line", KindDialerProfileName},
    {"Server IP address", KindText},
};

// Indexed by CachePurgeVariable number the same way.
constexpr VariableInfo kCachePurgeVariables[kCachePurgeVariableCount] = {
    {"URL", KindText},
    {"Cachefile name", KindText},
    {"Cachefile size (bytes)", KindUnsigned},
    {"Content type", KindText},
    {"Hit count", KindUnsigned},
    {"Hit count times file size (bytes)", KindDouble},
    {"Relative Cache efficiency (%)", KindDouble},
    {"Time since last hit (hrs)", KindUnsigned},
    {"Time since last modified (hrs)", KindUnsigned},
};

// Position i is the name of CriterionComparison value i.
constexpr const char* kComparisonNames[kCriterionComparisonCount] = {
    "equals",      "greater than", "less than", "contains", "begins with",
    "ends with",   "is empty",     "is TRUE",   "is FALSE",
};

// The counters of the user variables 6 to 10, in variable order.
constexpr DWORD CUser::*kUserCounters[] = {
    &CUser::ClientSendTraffic, &CUser::ClientRecvTraffic, &CUser::NonClientSendTraffic,
    &CUser::NonClientRecvTraffic, &CUser::TimeOnLine,
};

// Ten-thousandths of a unit in a currency amount.
constexpr LONGLONG kCurrencyScale = 10000;

// The amount in whole units, cut toward zero, held to the range of a signed 32-bit value.
LONG WholeUnits(const COleCurrency& amount) {
  // Integer division truncates toward zero: 123456 ten-thousandths gives 12, and -123456 gives
  // -12.
  const LONGLONG units = amount.m_cur / kCurrencyScale;
  // Amounts beyond the 32-bit range are clamped rather than wrapped: 3,000,000,000 units give
  // 2147483647.
  if (units > std::numeric_limits<LONG>::max()) return std::numeric_limits<LONG>::max();
  if (units < std::numeric_limits<LONG>::min()) return std::numeric_limits<LONG>::min();
  return static_cast<LONG>(units);
}

}  // namespace

const VariableInfo* FindRequestVariable(DWORD index) {
  return index < kRequestVariableCount ? &kRequestVariables[index] : nullptr;
}

const VariableInfo* FindCachePurgeVariable(DWORD index) {
  return index < kCachePurgeVariableCount ? &kCachePurgeVariables[index] : nullptr;
}

const char* GetComparisonName(DWORD comparison) {
  return comparison < kCriterionComparisonCount ? kComparisonNames[comparison] : "";
}

BOOL GetUserAccountVariable(const std::string& userName, DWORD index, CKVDataObject& value) {
  // Only variables 6 to 11 come from the account; for any other index value is left untouched.
  if (index < VarBytesSentToClient || index > VarAccountBalance) return FALSE;
  CGroupMemberDatabase& accounts = Engine().Accounts();
  // Finding the user and reading from it happen under one hold of the database's lock.
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  CUser* pUser = accounts.FindUser(userName);
  if (pUser == nullptr) return FALSE;
  if (index == VarAccountBalance) {
    pUser->RecomputeClosingBalance();
    value.SetInt(WholeUnits(pUser->ClosingBalance));
  } else {
    // The counter table starts at variable 6, so index 8 reads element 2, NonClientSendTraffic.
    value.SetDWORD(pUser->*kUserCounters[index - VarBytesSentToClient]);
  }
  return TRUE;
}
