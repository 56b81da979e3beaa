// The back-off of password logins per client address: after a few failed logins in a row from
// one address, every further login from it is answered only at its turn, and the turns lie a
// delay apart that doubles with each further failure up to a cap. Logins from one address so
// take their turns one after another however many connections it opens, while logins from
// other addresses are answered at once. A login that succeeds forgets the address's failures.
//
// The table is bounded: an address whose last failure lies long enough back (and that has no
// turn booked) is forgotten, and when the table is full the address that failed longest ago
// makes room. A login whose turn would lie too far ahead is not given one: the caller refuses
// it without a check.
//
// Nothing here waits: the caller is told how long its login must wait and waits without any
// lock held. Any thread may call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win_types.h"

// The numbers of a back-off.
struct LoginThrottlePolicy {
  DWORD freeFailures = 3;         // failed logins in a row that get no back-off yet
  DWORD firstDelayMs = 1000;      // the back-off after them, doubled by each further failure
  DWORD maxDelayMs = 8000;
  DWORD maxWaitMs = 30000;        // a turn further ahead than this is not given
  DWORD forgetAfterMs = 15 * 60 * 1000;
  size_t maxAddresses = 1024;
};

class CLoginThrottle {
 public:
  using Policy = LoginThrottlePolicy;
  // The millisecond tick (wrapping at 2^32) that the turns are counted in.
  using Clock = std::function<DWORD()>;

  // The system's tick (GetTickCount) unless a clock is given.
  explicit CLoginThrottle(Policy policy = {}, Clock clock = {});

  // How a login from an address is to go on.
  struct Turn {
    bool given = true;  // false: refused without a check, its turn would lie too far ahead
    DWORD waitMs = 0;   // how long it waits before it is checked and answered
  };
  // Books the turn of one login from the address (before its password is checked).
  Turn Admit(const std::string& address);
  // A failed login from the address. Returns the back-off that the address's logins get from
  // now on when this failure began or lengthened it (the moment to log it), else 0.
  DWORD Failed(const std::string& address);
  // A login from the address succeeded: its failures are forgotten.
  void Succeeded(const std::string& address);

  // The back-off between the address's logins now (0: none).
  DWORD DelayOf(const std::string& address);
  // How long from now until the address's next turn (0: a login now is answered at once); books
  // nothing, so a caller that refuses early logins can say when to come back.
  DWORD WaitOf(const std::string& address);
  // Addresses the table holds.
  size_t AddressCount();

 private:
  struct Entry {
    DWORD failures = 0;
    DWORD lastFailure = 0;  // tick
    DWORD nextTurn = 0;     // tick at which the next login may be answered
  };

  DWORD Now() const;
  DWORD DelayFor(DWORD failures) const;
  // The milliseconds from now until tick (0 when it has come).
  static DWORD Ahead(DWORD tick, DWORD now);
  bool IsForgotten(const Entry& entry, DWORD now) const;
  // The address's entry, made (with room made first) when missing.
  Entry& EntryFor(const std::string& address, DWORD now);

  const Policy m_policy;
  const Clock m_clock;
  std::mutex m_lock;
  std::unordered_map<std::string, Entry> m_entries;
};
