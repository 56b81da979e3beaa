// CUser: one account of the account database. A name and password that sessions and consoles
// log in with, the traffic and on-line time the account has used, the prices that turn that use
// into money (per MiB of traffic, per hour on line), its balance, a few account flags, and
// whether its activity goes to a per-user audit file.
//
// Amounts are COleCurrency: 64-bit counts of 1/10000 of a unit. In the registry each amount is
// a pair of DWORD values "<name>Hi" (high 32 bits, signed) and "<name>Lo" (low 32 bits).
// The password is held in clear in memory and passes through ScramblePassword whenever it is
// written to the registry or to a stream, and back when it is read.
//
// Serialized form (after the base's Name and Description): RealName, the scrambled Password
// (texts); ClientSendTraffic, ClientRecvTraffic, NonClientSendTraffic, NonClientRecvTraffic,
// TimeOnLine (DWORDs); the five rates, OpeningBalance, ClosingBalance (currency); then
// AccountEnabled, UserCannotChangePassword, UserMustChangePassword, AuditUser, AuditOptions
// (DWORDs). The audit file is not part of it.
//
// Counters, balances and the audit file are guarded by the account database's lock: every
// caller that reads or changes them holds it.
#pragma once

#include <string>

#include "access/filter_component.h"
#include "platform/log_file.h"
#include "platform/ole_types.h"

class CUser : public CFilterComponent {
  DECLARE_SERIAL(CUser)

 public:
  // Every counter and amount 0, the account enabled, the other flags 0, no audit file.
  CUser();
  CUser(const std::string& name, const std::string& realName, const std::string& password,
        const std::string& description);
  // Closes the audit file (lines already queued for it are still written).
  ~CUser() override = default;

  void Serialize(CArchive& ar) override;

  // TRUE only for the user's own name, compared with case.
  BOOL Includes(const std::string& name) override;
  // Under the subkey keyPath of the product key: "Name", "Description", "Type" = "User",
  // "RealName", the scrambled "Password", the statistics (SaveStats), the five rates as Hi/Lo
  // pairs, then "AccountEnabled", "UserCannotChangePassword", "UserMustChangePassword",
  // "AuditUser", "AuditOptions".
  void SaveToRegistry(const std::string& keyPath) override;
  // Reads what SaveToRegistry writes; a missing value takes the constructor's default. Does not
  // open the audit file.
  void LoadFromRegistry(const std::string& keyPath) override;
  // Only what use changes: the five counters, then OpeningBalance and ClosingBalance as pairs.
  virtual void SaveStats(const std::string& keyPath);

  // ClosingBalance := OpeningBalance less the charges of the counters as they stand now. An
  // amount that overflows on the way makes the balance invalid.
  void RecomputeClosingBalance();
  // (Re)opens today's audit file when AuditUser is set; when it cannot be opened AuditUser
  // becomes 0 and no file is open.
  void OpenAuditFile();

  // Add a finished session's byte counts, and a machine's seconds on line. A counter that
  // would pass 0xFFFFFFFF stays at 0xFFFFFFFF.
  void AddTraffic(DWORD clientSent, DWORD clientReceived, DWORD serverSent, DWORD serverReceived);
  void AddTimeOnLine(DWORD seconds);

  std::string RealName;
  std::string Password;
  DWORD ClientSendTraffic = 0;     // bytes sent to the client machine
  DWORD ClientRecvTraffic = 0;     // bytes received from the client machine
  DWORD NonClientSendTraffic = 0;  // bytes sent to servers
  DWORD NonClientRecvTraffic = 0;  // bytes received from servers
  DWORD TimeOnLine = 0;            // seconds the user's machines were known to the engine
  COleCurrency ClientSendTrafficRate;     // per MiB of ClientSendTraffic
  COleCurrency ClientRecvTrafficRate;     // per MiB of ClientRecvTraffic
  COleCurrency NonClientSendTrafficRate;  // per MiB of NonClientSendTraffic
  COleCurrency NonClientRecvTrafficRate;  // per MiB of NonClientRecvTraffic
  COleCurrency TimeRate;                  // per hour of TimeOnLine
  COleCurrency OpeningBalance;  // at the start of the accounting period
  COleCurrency ClosingBalance;  // OpeningBalance less the period's charges
  BOOL AccountEnabled = TRUE;
  BOOL UserCannotChangePassword = FALSE;
  BOOL UserMustChangePassword = FALSE;
  BOOL AuditUser = FALSE;
  DWORD AuditOptions = 0;  // the session audit events written
  LogFileHandle AuditFile;  // empty when none is open
};
