// CWebSignInGuard: how a browser's sign-in may go on. Each wrong name or password from one
// browser address lengthens a delay for that address (net/login_throttle: a few free, then 1 s,
// 2 s, 4 s, ... up to 5 minutes); a sign-in from it inside the delay is refused at once with the
// time to wait, and the engine never sees it. Only one sign-in per address is under way at a
// time, and only a few in all.
//
// Why here and not only in the engine: the engine slows logins per client address too, and
// every browser reaches it from the web console's one address, so that one person's guesses
// would slow everyone's sign-in and, past its limit, have the engine refuse them all unchecked.
// Held back here per browser, and a few at a time, the guesses that do reach the engine never
// book its turns so far ahead that a right password from another browser is refused.
//
//   DWORD retryMs = 0;
//   if (!guard.Begin(address, retryMs)) return TooManyRequests(retryMs);  // 429
//   ... the login ...
//   guard.Finish(address, CWebSignInGuard::Outcome::kWrongPassword);
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "net/login_throttle.h"

struct WebSignInPolicy {
  LoginThrottlePolicy throttle{2, 1000, 300000, 300000, 30 * 60 * 1000, 4096};
  size_t maxUnderWay = 2;  // sign-ins waiting for the engine at once
};

class CWebSignInGuard {
 public:
  enum class Outcome { kSucceeded, kWrongPassword, kNotCounted };

  explicit CWebSignInGuard(WebSignInPolicy policy = {}, CLoginThrottle::Clock clock = {});

  // Whether a sign-in from the address may go on now; FALSE with the milliseconds to wait (at
  // least 1000) when not. Every TRUE is followed by one Finish.
  bool Begin(const std::string& address, DWORD& retryAfterMs);
  void Finish(const std::string& address, Outcome outcome);

 private:
  const WebSignInPolicy m_policy;
  CLoginThrottle m_throttle;
  std::mutex m_lock;
  std::set<std::string> m_underWay;
};
