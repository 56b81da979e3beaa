/*
 * Gates browser sign-ins: the per-address throttle is asked first, then a lock-guarded set allows
 * one sign-in per address and a bounded number in all.
 */
#include "console/web/web_signin_guard.h"

#include <algorithm>

namespace {

// A sign-in refused because others are under way may come back this soon.
constexpr DWORD kBusyRetryMs = 1000;

}  // namespace

CWebSignInGuard::CWebSignInGuard(WebSignInPolicy policy, CLoginThrottle::Clock clock)
    : m_policy(policy), m_throttle(policy.throttle, std::move(clock)) {}

bool CWebSignInGuard::Begin(const std::string& address, DWORD& retryAfterMs) {
  const DWORD wait = m_throttle.WaitOf(address);
  if (wait != 0) {
    // A short throttle wait is raised to the busy retry; for example, a 300 ms wait becomes 1000
    // ms.
    retryAfterMs = std::max(wait, kBusyRetryMs);
    return false;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_underWay.count(address) != 0 || m_underWay.size() >= m_policy.maxUnderWay) {
    retryAfterMs = kBusyRetryMs;
    return false;
  }
  m_underWay.insert(address);
  // The throttle records the attempt only once a slot has been taken.
  m_throttle.Admit(address);
  return true;
}

void CWebSignInGuard::Finish(const std::string& address, Outcome outcome) {
  // kNotCounted changes neither count but still frees the address.
  if (outcome == Outcome::kSucceeded) m_throttle.Succeeded(address);
  if (outcome == Outcome::kWrongPassword) m_throttle.Failed(address);
  std::lock_guard<std::mutex> guard(m_lock);
  m_underWay.erase(address);
}
