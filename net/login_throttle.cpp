#include "net/login_throttle.h"

#include <algorithm>

#include "platform/thread_messages.h"

namespace {
// Doublings of the first delay at most (the cap comes long before).
constexpr DWORD kMaxDoublings = 16;
}  // namespace

CLoginThrottle::CLoginThrottle(Policy policy, Clock clock)
    : policy_(policy), clock_(clock ? std::move(clock) : Clock(&GetTickCount)) {}

DWORD CLoginThrottle::Now() const { return clock_(); }

DWORD CLoginThrottle::DelayFor(DWORD failures) const {
  if (failures < policy_.freeFailures) return 0;
  const DWORD doublings = std::min(failures - policy_.freeFailures, kMaxDoublings);
  const unsigned long long delay = static_cast<unsigned long long>(policy_.firstDelayMs) << doublings;
  return static_cast<DWORD>(std::min<unsigned long long>(delay, policy_.maxDelayMs));
}

DWORD CLoginThrottle::Ahead(DWORD tick, DWORD now) {
  const DWORD ahead = TickDiff(tick, now);
  return static_cast<LONG>(ahead) > 0 ? ahead : 0;
}

bool CLoginThrottle::IsForgotten(const Entry& entry, DWORD now) const {
  return Ahead(entry.nextTurn, now) == 0 && TickDiff(now, entry.lastFailure) >= policy_.forgetAfterMs;
}

CLoginThrottle::Entry& CLoginThrottle::EntryFor(const std::string& address, DWORD now) {
  auto found = entries_.find(address);
  if (found != entries_.end()) return found->second;
  if (entries_.size() >= policy_.maxAddresses) {
    std::erase_if(entries_, [&](const auto& item) { return IsForgotten(item.second, now); });
  }
  if (entries_.size() >= policy_.maxAddresses && !entries_.empty()) {
    auto oldest = std::max_element(entries_.begin(), entries_.end(), [&](const auto& a, const auto& b) {
      return TickDiff(now, a.second.lastFailure) < TickDiff(now, b.second.lastFailure);
    });
    entries_.erase(oldest);
  }
  return entries_[address];
}

CLoginThrottle::Turn CLoginThrottle::Admit(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  const DWORD now = Now();
  auto found = entries_.find(address);
  if (found == entries_.end()) return {};
  Entry& entry = found->second;
  if (IsForgotten(entry, now)) {
    entries_.erase(found);
    return {};
  }
  const DWORD delay = DelayFor(entry.failures);
  if (delay == 0) return {};
  const DWORD wait = Ahead(entry.nextTurn, now);
  if (wait > policy_.maxWaitMs) return {false, 0};
  // The login after this one comes a delay after this one's turn.
  entry.nextTurn = now + wait + delay;
  return {true, wait};
}

DWORD CLoginThrottle::Failed(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  const DWORD now = Now();
  Entry& entry = EntryFor(address, now);
  if (IsForgotten(entry, now)) entry = Entry{};
  const DWORD before = DelayFor(entry.failures);
  if (entry.failures < 0xFFFFFFFF) ++entry.failures;
  entry.lastFailure = now;
  const DWORD delay = DelayFor(entry.failures);
  if (delay != 0 && Ahead(entry.nextTurn, now) < delay) entry.nextTurn = now + delay;
  return delay > before ? delay : 0;
}

void CLoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(address);
}

DWORD CLoginThrottle::DelayOf(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(address);
  if (found == entries_.end() || IsForgotten(found->second, Now())) return 0;
  return DelayFor(found->second.failures);
}

DWORD CLoginThrottle::WaitOf(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  const DWORD now = Now();
  auto found = entries_.find(address);
  if (found == entries_.end() || IsForgotten(found->second, now) ||
      DelayFor(found->second.failures) == 0)
    return 0;
  return Ahead(found->second.nextTurn, now);
}

size_t CLoginThrottle::AddressCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}
