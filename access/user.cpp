/*
 * Implements a user account: names, a password held in clear and written scrambled, five metered
 * counters with a price each, an opening and a closing balance, four account flags and the audit
 * options. Three tables of member pointers drive the stream, registry and charge code, so each
 * field list is written once and in one order. RecomputeClosingBalance prices the counters against
 * their rates. AddTraffic and AddTimeOnLine grow the counters and stop at their limit rather than
 * wrapping.
 */
#include "access/user.h"

#include "engine/log_file_scheme.h"
#include "engine/password_scramble.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CUser, CFilterComponent, 1)

namespace {

// A counter in ten-thousandths of the unit it is priced by: MiB of traffic, hours on line.
constexpr double kTenThousandthsOfMiBPerByte = 0.0095367431640625;    // 10000 / 1048576
constexpr double kTenThousandthsOfHourPerSecond = 2.7777777777777777;  // 10000 / 3600

// Each counter with its price, in the order of the stream, the registry and the charges.
struct MeteredCounter {
  DWORD CUser::*counter;
  COleCurrency CUser::*rate;
  const char* counterValue;
  const char* rateValue;
  double tenThousandthsPerCount;
};

// Serialize writes and reads the rows by position, so adding or reordering a row changes the
// stream layout as well as the registry values and the charge sum.
constexpr MeteredCounter kMeteredCounters[] = {
    {&CUser::ClientSendTraffic, &CUser::ClientSendTrafficRate, "ClientSendTraffic",
     "ClientSendTrafficRate", kTenThousandthsOfMiBPerByte},
    {&CUser::ClientRecvTraffic, &CUser::ClientRecvTrafficRate, "ClientRecvTraffic",
     "ClientRecvTrafficRate", kTenThousandthsOfMiBPerByte},
    {&CUser::NonClientSendTraffic, &CUser::NonClientSendTrafficRate, "NonClientSendTraffic",
     "NonClientSendTrafficRate", kTenThousandthsOfMiBPerByte},
    {&CUser::NonClientRecvTraffic, &CUser::NonClientRecvTrafficRate, "NonClientRecvTraffic",
     "NonClientRecvTrafficRate", kTenThousandthsOfMiBPerByte},
    {&CUser::TimeOnLine, &CUser::TimeRate, "TimeOnLine", "TimeRate",
     kTenThousandthsOfHourPerSecond},
};

struct Balance {
  COleCurrency CUser::*amount;
  const char* value;
};

constexpr Balance kBalances[] = {
    {&CUser::OpeningBalance, "OpeningBalance"},
    {&CUser::ClosingBalance, "ClosingBalance"},
};

struct AccountFlag {
  BOOL CUser::*flag;
  const char* value;
  BOOL defaultValue;
};

// defaultValue is read only by LoadFromRegistry for a missing value, so an account is enabled
// unless stored otherwise.
constexpr AccountFlag kAccountFlags[] = {
    {&CUser::AccountEnabled, "AccountEnabled", TRUE},
    {&CUser::UserCannotChangePassword, "UserCannotChangePassword", FALSE},
    {&CUser::UserMustChangePassword, "UserMustChangePassword", FALSE},
    {&CUser::AuditUser, "AuditUser", FALSE},
};

// An amount as the DWORD pair "<name>Hi" (high 32 bits) and "<name>Lo" (low 32 bits).
void SetAmount(const std::string& keyPath, const std::string& name, const COleCurrency& amount) {
  // The high part is cast to DWORD to keep its bit pattern; GetAmount casts it back to LONG.
  RegSetInt(keyPath.c_str(), (name + "Hi").c_str(), static_cast<DWORD>(amount.GetHighPart()));
  RegSetInt(keyPath.c_str(), (name + "Lo").c_str(), amount.GetLowPart());
}

// The pair joined again, the high half signed: every amount comes back exactly. Missing: 0.
COleCurrency GetAmount(const std::string& keyPath, const std::string& name) {
  const DWORD high = RegGetInt(keyPath.c_str(), (name + "Hi").c_str(), 0);
  const DWORD low = RegGetInt(keyPath.c_str(), (name + "Lo").c_str(), 0);
  return COleCurrency::FromParts(static_cast<LONG>(high), low);
}

// The price of a counter: trunc(rate x n / 10000) with n = trunc(counter x units per count).
// n is kept in 64 bits: a time counter near its limit is more than 2^31 ten-thousandths of an
// hour. A product too large for 64 bits gives an invalid amount.
COleCurrency Charge(DWORD counter, double tenThousandthsPerCount, const COleCurrency& rate) {
  // Truncation makes up to 104 bytes price nothing, since 105 bytes is the first count that
  // reaches 1. With TimeOnLine 3600 seconds, n = 10000; a rate with m_cur 25000 makes the product
  // 250000000, and 250000000 / 10000 = 25000.
  const LONGLONG n = static_cast<LONGLONG>(static_cast<double>(counter) * tenThousandthsPerCount);
  LONGLONG product = 0;
  // An invalid rate or an overflowing product gives an invalid amount, which COleCurrency
  // arithmetic carries into the closing balance.
  if (rate.GetStatus() != COleCurrency::valid || __builtin_mul_overflow(rate.m_cur, n, &product)) {
    COleCurrency invalid;
    invalid.SetStatus(COleCurrency::invalid);
    return invalid;
  }
  return COleCurrency::FromAmount(product / 10000);
}

DWORD SaturatingAdd(DWORD counter, DWORD amount) {
  DWORD sum = 0;
  // Sticks at 0xFFFFFFFF rather than wrapping: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF, and the
  // counter stays there on later adds.
  return __builtin_add_overflow(counter, amount, &sum) ? 0xFFFFFFFF : sum;
}

// Takes the password by value and scrambles the copy, leaving the member unchanged.
std::string Scrambled(std::string password) {
  ScramblePassword(password);
  return password;
}

}  // namespace

CUser::CUser() = default;

CUser::CUser(const std::string& name, const std::string& realName, const std::string& password,
             const std::string& description)
    : RealName(realName), Password(password) {
  // Name and Description are not in this class's initialiser list, so they are assigned in the
  // body.
  Name = name;
  Description = description;
}

void CUser::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    // The scrambled copy is written; Password itself keeps its form.
    ar << RealName << Scrambled(Password);
    for (const MeteredCounter& row : kMeteredCounters) ar << this->*row.counter;
    for (const MeteredCounter& row : kMeteredCounters) ar << this->*row.rate;
    for (const Balance& balance : kBalances) ar << this->*balance.amount;
    for (const AccountFlag& flag : kAccountFlags) ar << this->*flag.flag;
    ar << AuditOptions;
  } else {
    ar >> RealName >> Password;
    // Applies ScramblePassword to the text read, as LoadFromRegistry does, so the member holds the
    // same form on either load path.
    ScramblePassword(Password);
    for (const MeteredCounter& row : kMeteredCounters) ar >> this->*row.counter;
    for (const MeteredCounter& row : kMeteredCounters) ar >> this->*row.rate;
    for (const Balance& balance : kBalances) ar >> this->*balance.amount;
    for (const AccountFlag& flag : kAccountFlags) ar >> this->*flag.flag;
    ar >> AuditOptions;
  }
}

// An exact, case-sensitive match against the account's own name, so a user includes only itself.
BOOL CUser::Includes(const std::string& name) { return Name == name; }

void CUser::SaveToRegistry(const std::string& keyPath) {
  CFilterComponent::SaveToRegistry(keyPath);
  const char* key = keyPath.c_str();
  RegSetString(key, "Type", "User");
  RegSetString(key, "RealName", RealName.c_str());
  RegSetString(key, "Password", Scrambled(Password).c_str());
  // Counters and balances are written by SaveStats, which can also save them on its own.
  SaveStats(keyPath);
  for (const MeteredCounter& row : kMeteredCounters) SetAmount(keyPath, row.rateValue, this->*row.rate);
  for (const AccountFlag& flag : kAccountFlags) {
    RegSetInt(key, flag.value, static_cast<DWORD>(this->*flag.flag));
  }
  RegSetInt(key, "AuditOptions", AuditOptions);
}

void CUser::SaveStats(const std::string& keyPath) {
  for (const MeteredCounter& row : kMeteredCounters) {
    RegSetInt(keyPath.c_str(), row.counterValue, this->*row.counter);
  }
  for (const Balance& balance : kBalances) SetAmount(keyPath, balance.value, this->*balance.amount);
}

void CUser::LoadFromRegistry(const std::string& keyPath) {
  CFilterComponent::LoadFromRegistry(keyPath);
  const char* key = keyPath.c_str();
  RealName = RegGetString(key, "RealName", "");
  Password = Scrambled(RegGetString(key, "Password", ""));
  for (const MeteredCounter& row : kMeteredCounters) {
    // Each counter and its rate are read row by row; missing values give 0.
    this->*row.counter = RegGetInt(key, row.counterValue, 0);
    this->*row.rate = GetAmount(keyPath, row.rateValue);
  }
  for (const Balance& balance : kBalances) this->*balance.amount = GetAmount(keyPath, balance.value);
  for (const AccountFlag& flag : kAccountFlags) {
    this->*flag.flag = static_cast<BOOL>(RegGetInt(key, flag.value, flag.defaultValue));
  }
  AuditOptions = RegGetInt(key, "AuditOptions", 0);
}

void CUser::RecomputeClosingBalance() {
  COleCurrency charges;
  for (const MeteredCounter& row : kMeteredCounters) {
    charges += Charge(this->*row.counter, row.tenThousandthsPerCount, this->*row.rate);
  }
  // With an opening balance of 100 and charges of 25.5, the closing balance is 74.5; any invalid
  // charge leaves it invalid.
  ClosingBalance = OpeningBalance - charges;
}

void CUser::OpenAuditFile() { OpenLogOrAuditFile(AuditFile, AuditUser, LogFileKind::AuditFile, Name); }

void CUser::AddTraffic(DWORD clientSent, DWORD clientReceived, DWORD serverSent,
                       DWORD serverReceived) {
  ClientSendTraffic = SaturatingAdd(ClientSendTraffic, clientSent);
  ClientRecvTraffic = SaturatingAdd(ClientRecvTraffic, clientReceived);
  NonClientSendTraffic = SaturatingAdd(NonClientSendTraffic, serverSent);
  NonClientRecvTraffic = SaturatingAdd(NonClientRecvTraffic, serverReceived);
}

// Counted in seconds, which the time price turns into hours at 3600 per hour.
void CUser::AddTimeOnLine(DWORD seconds) { TimeOnLine = SaturatingAdd(TimeOnLine, seconds); }
