/*
 * Tests the user account: how the closing balance is charged from the traffic and time counters
 * and their prices, how the counters saturate, and how an account is kept in three forms (registry
 * values, a binary archive stream and a dated audit log file). Each test starts from a fixed
 * registry root with the access classes registered, and a fixed clock is cleared after every test.
 * Registry tests read values back one by one before loading them into a fresh user. Stream tests
 * compare exact bytes against a hand-built buffer, then read the object back from those bytes.
 */
#include "access/user.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "engine/registry_helpers.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"
#include "platform/system_time.h"
#include "support/test_home.h"

namespace {

// Registry key under which the round-trip tests save and load the account.
const char kKey[] = "UserDatabase\\alice";

// FromAmount takes raw ten-thousandths, so Amount(10000) is 1.0000 and Amount(25000) is 2.5000.
COleCurrency Amount(LONGLONG tenThousandths) { return COleCurrency::FromAmount(tenThousandths); }

class UserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    // Registers the access classes so an archive can rebuild a CUser from the class name in the
    // stream, as ReadObjectOf does below.
    RegisterAccessClasses();
  }
  // Drops any fixed clock set by a test so that later tests see the real time again.
  void TearDown() override { ClearSystemTimeForTests(); }

  TestHome home_;
};

// --- Charging ---------------------------------------------------------------------------------

struct ChargeCase {
  const char* what;
  // Member pointers let one table drive each counter with its own price, so every case runs
  // through the same body.
  DWORD CUser::*counter;
  COleCurrency CUser::*rate;
  DWORD count;
  LONGLONG rateAmount;
  // Charge in ten-thousandths, taken off the opening balance of 50.0000. Traffic is priced per
  // MiB, truncated: 1048575 bytes at 10000 gives 9999.99, kept as 9999.
  LONGLONG expectedCharge;
};

TEST_F(UserTest, ChargingTable) {
  const ChargeCase cases[] = {
      {"one MiB at 1.0000", &CUser::ClientSendTraffic, &CUser::ClientSendTrafficRate, 1048576,
       10000, 10000},
      {"one byte short of a MiB", &CUser::ClientSendTraffic, &CUser::ClientSendTrafficRate,
       1048575, 10000, 9999},
      {"received from client", &CUser::ClientRecvTraffic, &CUser::ClientRecvTrafficRate,
       3 * 1048576, 7, 21},
      {"sent to servers", &CUser::NonClientSendTraffic, &CUser::NonClientSendTrafficRate,
       524288, 30000, 15000},
      {"received from servers", &CUser::NonClientRecvTraffic, &CUser::NonClientRecvTrafficRate,
       1048576, -5000, -5000},
      {"one hour at 2.5000", &CUser::TimeOnLine, &CUser::TimeRate, 3600, 25000, 25000},
      {"1799 s is 4997 ten-thousandths of an hour", &CUser::TimeOnLine, &CUser::TimeRate, 1799,
       25000, 12492},
      {"a price too small to charge", &CUser::TimeOnLine, &CUser::TimeRate, 1, 1, 0},
      // n is kept in 64 bits: 0xFFFFFFFF s is 11930464708 ten-thousandths of an hour.
      {"a saturated time counter", &CUser::TimeOnLine, &CUser::TimeRate, 0xFFFFFFFF, 1, 1193046},
  };
  // Time is first turned into truncated ten-thousandths of an hour and then priced: 1799 s is
  // 4997, and 4997 at 2.5000 is 12492.5, kept as 12492. One second is only 2 ten-thousandths,
  // which at a price of 1 charges 0.
  for (const ChargeCase& c : cases) {
    SCOPED_TRACE(c.what);
    CUser user("alice", "", "", "");
    user.OpeningBalance = Amount(500000);
    user.*c.counter = c.count;
    user.*c.rate = Amount(c.rateAmount);
    // A price on every other counter, which must not count.
    for (COleCurrency CUser::*rate : {&CUser::ClientSendTrafficRate, &CUser::ClientRecvTrafficRate,
                                      &CUser::NonClientSendTrafficRate,
                                      &CUser::NonClientRecvTrafficRate, &CUser::TimeRate}) {
      // Only the other counters get a high price; they hold zero, so the expected charge changes
      // only if a price is applied to the wrong counter.
      if (rate != c.rate) user.*rate = Amount(999999);
    }
    user.RecomputeClosingBalance();
    EXPECT_EQ(user.ClosingBalance.m_cur, 500000 - c.expectedCharge);
    EXPECT_EQ(user.ClosingBalance.GetStatus(), COleCurrency::valid);
    // Recomputing the balance reads the counters and never resets them.
    EXPECT_EQ(user.*c.counter, c.count);  // counters never change here
  }
}

TEST_F(UserTest, ChargesOfAllCountersAddUpAndAnOverflowMakesTheBalanceInvalid) {
  CUser user("alice", "", "", "");
  user.ClientSendTraffic = 1048576;
  user.ClientRecvTraffic = 2 * 1048576;
  user.NonClientSendTraffic = 3 * 1048576;
  user.NonClientRecvTraffic = 4 * 1048576;
  user.TimeOnLine = 7200;
  user.ClientSendTrafficRate = Amount(1);
  user.ClientRecvTrafficRate = Amount(10);
  user.NonClientSendTrafficRate = Amount(100);
  user.NonClientRecvTrafficRate = Amount(1000);
  user.TimeRate = Amount(10000);
  user.RecomputeClosingBalance();
  // With no opening balance the charges show as a debt: 1 MiB at 1, 2 MiB at 10, 3 MiB at 100, 4
  // MiB at 1000 and 2 hours at 10000 sum to 24321.
  EXPECT_EQ(user.ClosingBalance.m_cur, -(1 + 20 + 300 + 4000 + 20000));

  // Two hours at half the largest 64-bit amount cannot be held, and the balance is marked invalid
  // rather than wrapped.
  user.TimeRate = Amount(INT64_MAX / 2);
  user.RecomputeClosingBalance();
  EXPECT_EQ(user.ClosingBalance.GetStatus(), COleCurrency::invalid);
}

TEST_F(UserTest, CountersStopAtTheirLimitInsteadOfWrapping) {
  CUser user("alice", "", "", "");
  user.AddTraffic(1, 2, 3, 4);
  // 1 + 0xFFFFFFF0 still fits and gives 0xFFFFFFF1. 2 + 0xFFFFFFFE and 4 + 0xFFFFFFFC pass 32 bits
  // and stop at 0xFFFFFFFF, while 3 + 10 is a plain 13.
  user.AddTraffic(0xFFFFFFF0, 0xFFFFFFFE, 10, 0xFFFFFFFC);
  EXPECT_EQ(user.ClientSendTraffic, 0xFFFFFFF1u);
  EXPECT_EQ(user.ClientRecvTraffic, 0xFFFFFFFFu);
  EXPECT_EQ(user.NonClientSendTraffic, 13u);
  EXPECT_EQ(user.NonClientRecvTraffic, 0xFFFFFFFFu);
  user.AddTraffic(0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF);
  EXPECT_EQ(user.ClientSendTraffic, 0xFFFFFFFFu);
  EXPECT_EQ(user.ClientRecvTraffic, 0xFFFFFFFFu);
  EXPECT_EQ(user.NonClientRecvTraffic, 0xFFFFFFFFu);

  // Time saturates the same way: 0xFFFFFFF0 + 0x20 passes 32 bits and is held at 0xFFFFFFFF.
  user.AddTimeOnLine(0xFFFFFFF0);
  user.AddTimeOnLine(0x20);
  EXPECT_EQ(user.TimeOnLine, 0xFFFFFFFFu);
}

// A single user matches only its exact name: case and a trailing space both break the match.
TEST_F(UserTest, AUserIncludesOnlyItsOwnNameWithCase) {
  CUser user("alice", "", "", "");
  EXPECT_TRUE(user.Includes("alice"));
  EXPECT_FALSE(user.Includes("ALICE"));
  EXPECT_FALSE(user.Includes("alice "));
}

// --- Registry ---------------------------------------------------------------------------------

std::unique_ptr<CUser> FullUser() {
  // The constructor takes the name, real name, password and description in that order. The other
  // values are chosen to push the stored form: a saturated counter, a negative price, and balances
  // beyond 32 bits or below zero.
  auto user = std::make_unique<CUser>("alice", "Alice Smith", "Secret pw", "a user");
  user->ClientSendTraffic = 1;
  user->ClientRecvTraffic = 2;
  user->NonClientSendTraffic = 3;
  user->NonClientRecvTraffic = 0xFFFFFFFF;
  user->TimeOnLine = 1799;
  user->ClientSendTrafficRate = Amount(11);
  user->ClientRecvTrafficRate = Amount(-12);
  user->NonClientSendTrafficRate = Amount(13);
  user->NonClientRecvTrafficRate = Amount(14);
  user->TimeRate = Amount(25000);
  user->OpeningBalance = Amount(3000000000LL);  // 300000.0000, above 2^31
  user->ClosingBalance = Amount(-12492);
  user->AccountEnabled = FALSE;
  user->UserCannotChangePassword = TRUE;
  user->UserMustChangePassword = TRUE;
  user->AuditUser = TRUE;
  user->AuditOptions = 0x2A;
  return user;
}

// Compares every stored field of two accounts. The audit file handle is left out, since it is not
// part of the stored account.
void ExpectSameAccount(const CUser& a, const CUser& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(a.RealName, b.RealName);
  EXPECT_EQ(a.Password, b.Password);
  EXPECT_EQ(a.ClientSendTraffic, b.ClientSendTraffic);
  EXPECT_EQ(a.ClientRecvTraffic, b.ClientRecvTraffic);
  EXPECT_EQ(a.NonClientSendTraffic, b.NonClientSendTraffic);
  EXPECT_EQ(a.NonClientRecvTraffic, b.NonClientRecvTraffic);
  EXPECT_EQ(a.TimeOnLine, b.TimeOnLine);
  EXPECT_EQ(a.ClientSendTrafficRate, b.ClientSendTrafficRate);
  EXPECT_EQ(a.ClientRecvTrafficRate, b.ClientRecvTrafficRate);
  EXPECT_EQ(a.NonClientSendTrafficRate, b.NonClientSendTrafficRate);
  EXPECT_EQ(a.NonClientRecvTrafficRate, b.NonClientRecvTrafficRate);
  EXPECT_EQ(a.TimeRate, b.TimeRate);
  EXPECT_EQ(a.OpeningBalance, b.OpeningBalance);
  EXPECT_EQ(a.ClosingBalance, b.ClosingBalance);
  EXPECT_EQ(a.AccountEnabled, b.AccountEnabled);
  EXPECT_EQ(a.UserCannotChangePassword, b.UserCannotChangePassword);
  EXPECT_EQ(a.UserMustChangePassword, b.UserMustChangePassword);
  EXPECT_EQ(a.AuditUser, b.AuditUser);
  EXPECT_EQ(a.AuditOptions, b.AuditOptions);
}

TEST_F(UserTest, RegistryRoundTripKeepsEveryFieldWithAmountsInHiLoHalves) {
  auto saved = FullUser();
  saved->SaveToRegistry(kKey);

  EXPECT_EQ(RegGetString(kKey, "Type", ""), "User");
  EXPECT_EQ(RegGetString(kKey, "Name", ""), "alice");
  // Only the scrambled form is stored; the object keeps the clear text.
  const std::string stored = RegGetString(kKey, "Password", "");
  // The stored password keeps the length of the clear text but not its bytes. Saving does not
  // scramble the object's own copy.
  EXPECT_EQ(stored.size(), std::string("Secret pw").size());
  EXPECT_NE(stored, "Secret pw");
  EXPECT_EQ(saved->Password, "Secret pw");
  struct Half {
    const char* value;
    DWORD expected;
  };
  // Each amount is split into two 32-bit values, Hi for the upper half and Lo for the lower half
  // of its 64-bit count. A negative amount such as -12492 therefore has Hi 0xFFFFFFFF. Counters
  // and flags are stored whole.
  const Half halves[] = {
      {"OpeningBalanceHi", 0},          {"OpeningBalanceLo", 3000000000u},
      {"ClosingBalanceHi", 0xFFFFFFFF}, {"ClosingBalanceLo", 0xFFFFCF34},  // -12492
      {"ClientRecvTrafficRateHi", 0xFFFFFFFF}, {"ClientRecvTrafficRateLo", 0xFFFFFFF4},  // -12
      {"TimeRateHi", 0},                {"TimeRateLo", 25000},
      {"NonClientRecvTraffic", 0xFFFFFFFF}, {"TimeOnLine", 1799},
      {"AccountEnabled", 0},            {"AuditOptions", 0x2A},
  };
  for (const Half& half : halves) {
    SCOPED_TRACE(half.value);
    EXPECT_TRUE(RegValueExists(kKey, half.value));
    // The fallback 12345 makes a missing value show up as a mismatch rather than as a silent zero.
    EXPECT_EQ(RegGetInt(kKey, half.value, 12345), half.expected);
  }

  CUser loaded;
  loaded.LoadFromRegistry(kKey);
  ExpectSameAccount(loaded, *saved);
  EXPECT_EQ(loaded.ClosingBalance.GetStatus(), COleCurrency::valid);
  // AuditUser was saved as TRUE, yet loading only restores settings and leaves the audit file
  // closed.
  EXPECT_FALSE(loaded.AuditFile);  // loading opens no audit file
}

TEST_F(UserTest, SaveStatsWritesOnlyWhatUseChanges) {
  auto user = FullUser();
  // Only the counters and the two balances are written; prices, identity and flags are left
  // untouched in the registry.
  user->SaveStats(kKey);
  for (const char* value : {"ClientSendTraffic", "ClientRecvTraffic", "NonClientSendTraffic",
                            "NonClientRecvTraffic", "TimeOnLine", "OpeningBalanceHi",
                            "OpeningBalanceLo", "ClosingBalanceHi", "ClosingBalanceLo"}) {
    EXPECT_TRUE(RegValueExists(kKey, value)) << value;
  }
  for (const char* value : {"Name", "Password", "Type", "TimeRateHi", "AccountEnabled"}) {
    EXPECT_FALSE(RegValueExists(kKey, value)) << value;
  }
}

// Only Name exists in the registry. Every other field, including the password and counter set
// beforehand, must come back as a freshly built user's default, with the account enabled.
TEST_F(UserTest, MissingValuesLoadAsTheDefaults) {
  RegSetString(kKey, "Name", "alice");
  CUser loaded;
  loaded.Password = "old";
  loaded.ClientSendTraffic = 5;
  loaded.LoadFromRegistry(kKey);
  ExpectSameAccount(loaded, CUser("alice", "", "", ""));
  EXPECT_TRUE(loaded.AccountEnabled);
}

// --- Stream -----------------------------------------------------------------------------------

void PutDword(std::vector<BYTE>& bytes, DWORD value) {
  // Little-endian, low byte first.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
}

void PutText(std::vector<BYTE>& bytes, const std::string& text) {
  // The length is a single byte, so this helper only fits texts under 256 bytes.
  bytes.push_back(static_cast<BYTE>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

void PutAmount(std::vector<BYTE>& bytes, LONGLONG amount) {
  // An amount is written as three words: the status (0 for valid), then the high half, then the
  // low half.
  PutDword(bytes, 0);  // valid
  PutDword(bytes, static_cast<DWORD>(static_cast<ULONGLONG>(amount) >> 32));
  PutDword(bytes, static_cast<DWORD>(amount));
}

TEST_F(UserTest, StreamFormGoldenBytes) {
  CUser user("bob", "Bob B", "pw", "d");
  user.ClientSendTraffic = 1;
  user.ClientRecvTraffic = 2;
  user.NonClientSendTraffic = 3;
  user.NonClientRecvTraffic = 4;
  user.TimeOnLine = 5;
  user.ClientSendTrafficRate = Amount(6);
  user.ClientRecvTrafficRate = Amount(7);
  user.NonClientSendTrafficRate = Amount(8);
  user.NonClientRecvTrafficRate = Amount(9);
  user.TimeRate = Amount(3000000000LL);
  user.OpeningBalance = Amount(10);
  user.ClosingBalance = Amount(-1);
  user.UserMustChangePassword = TRUE;
  user.AuditUser = TRUE;
  user.AuditOptions = 0x81;

  // A two-word header, the class name length 5 and the class name come before the fields.
  std::vector<BYTE> expected = {0xFF, 0xFF, 0x01, 0x00, 0x05, 0x00, 'C', 'U', 's', 'e', 'r'};
  // Text fields are written as name, description, real name, then the password.
  PutText(expected, "bob");
  PutText(expected, "d");
  PutText(expected, "Bob B");
  // "pw" scrambled: 'p' at 0 becomes 0xEC, 'w' at 1 becomes 0x0B.
  expected.insert(expected.end(), {0x02, 0xEC, 0x0B});
  // The five counters in order: client send, client receive, server send, server receive, then
  // time online.
  for (DWORD counter = 1; counter <= 5; ++counter) PutDword(expected, counter);
  // The five prices follow, then the opening and closing balances. 3000000000 still has a zero
  // high half.
  for (LONGLONG amount : {6LL, 7LL, 8LL, 9LL, 3000000000LL, 10LL, -1LL}) {
    PutAmount(expected, amount);
  }
  // Flags in stream order: AccountEnabled (1 by default), UserCannotChangePassword,
  // UserMustChangePassword, AuditUser, then AuditOptions.
  for (DWORD flag : {1u, 0u, 1u, 1u, 0x81u}) PutDword(expected, flag);

  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    ar.WriteObject(&user);
  }
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(user.Password, "pw");

  CArchive in = CArchive::ForLoading(bytes);
  std::unique_ptr<CUser> loaded(in.ReadObjectOf<CUser>());
  ASSERT_NE(loaded, nullptr);
  ExpectSameAccount(*loaded, user);
  // Reading must consume exactly the bytes that were written, no more and no less.
  EXPECT_EQ(in.GetBytesLeft(), 0u);
}

TEST_F(UserTest, AShortStreamFailsWithEndOfFile) {
  CUser user("bob", "", "pw", "");
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    // Serialize writes only the fields, without the class header that WriteObject adds, and it is
    // read back the same way.
    user.Serialize(ar);
  }
  // Dropping the last byte cuts the final flag short, so the read has to fail partway through that
  // field.
  bytes.pop_back();
  CArchive in = CArchive::ForLoading(bytes);
  CUser loaded;
  try {
    loaded.Serialize(in);
    FAIL() << "a short stream was read";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
  }
}

// --- Audit file -------------------------------------------------------------------------------

TEST_F(UserTest, TheAuditFileOpensOnlyWhenAuditingAndItsFailureSwitchesAuditingOff) {
  // A fixed clock makes the date in the log name predictable. The name is the user, then day,
  // short month and two-digit year, in the Audit folder.
  SetSystemTimeForTests(1709640000.0);  // 5 March 2024, about noon
  const std::string path =
      home_.File("Audit/alice." + GetCurrentLocalTime().Format("%d%b%y") + ".log");
  CUser user("alice", "", "", "");
  // With AuditUser off, nothing is opened and no file is created.
  user.OpenAuditFile();
  EXPECT_FALSE(user.AuditFile);
  EXPECT_FALSE(std::filesystem::exists(path));

  user.AuditUser = TRUE;
  user.OpenAuditFile();
  ASSERT_TRUE(user.AuditFile);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(user.AuditUser);

  // A folder that cannot be made: auditing goes off and no file stays open.
  ASSERT_TRUE(std::filesystem::create_directory(home_.File("blocked")));
  { std::ofstream(home_.File("blocked/file")) << "x"; }
  // Points the audit folder at the plain file just made, so no folder can be created there.
  RegSetString("Settings", "AuditDirectory", "blocked/file");
  user.OpenAuditFile();
  EXPECT_FALSE(user.AuditFile);
  // The failure to open turns AuditUser off as well, so later opens are not attempted for this
  // user.
  EXPECT_FALSE(user.AuditUser);
}

}  // namespace
