/*
 * Keeps one entry per client address, holding its run of failures, the tick of the last failure
 * and the tick of its next turn, all under one mutex. Failed lengthens the run and pushes the next
 * turn a delay past now. Admit gives each later login the booked turn and books the one after it a
 * delay further on. Succeeded drops the entry. An entry whose turn has passed and whose last
 * failure is old enough counts as gone; it is erased when it is met or when the table needs room.
 */
#include "net/login_throttle.h"

#include <algorithm>

#include "platform/thread_messages.h"

namespace {
// Doublings of the first delay at most (the cap comes long before).
constexpr DWORD kMaxDoublings = 16;
}  // namespace

CLoginThrottle::CLoginThrottle(Policy policy, Clock clock)
    : m_policy(policy), m_clock(clock ? std::move(clock) : Clock(&GetTickCount)) {}

DWORD CLoginThrottle::Now() const { return m_clock(); }

// Below freeFailures there is no delay. After that, firstDelayMs is shifted left once per failure
// beyond them, in 64 bits so the shift cannot overflow, and then cut to maxDelayMs. With the
// default policy, 3 failures give 1000, 4 give 2000, 5 give 4000, and 6 or more give 8000.
DWORD CLoginThrottle::DelayFor(DWORD failures) const {
  if (failures < m_policy.freeFailures) return 0;
  const DWORD doublings = std::min(failures - m_policy.freeFailures, kMaxDoublings);
  const unsigned long long delay = static_cast<unsigned long long>(m_policy.firstDelayMs) << doublings;
  return static_cast<DWORD>(std::min<unsigned long long>(delay, m_policy.maxDelayMs));
}

// The difference from TickDiff is read as a signed LONG: a value that is zero or negative counts
// as a tick that has already come, and gives 0.
DWORD CLoginThrottle::Ahead(DWORD tick, DWORD now) {
  const DWORD ahead = TickDiff(tick, now);
  return static_cast<LONG>(ahead) > 0 ? ahead : 0;
}

// A turn still booked ahead keeps the entry alive, so the order of turns that Admit handed out is
// not lost before those turns come.
bool CLoginThrottle::IsForgotten(const Entry& entry, DWORD now) const {
  return Ahead(entry.nextTurn, now) == 0 && TickDiff(now, entry.lastFailure) >= m_policy.forgetAfterMs;
}

CLoginThrottle::Entry& CLoginThrottle::EntryFor(const std::string& address, DWORD now) {
  auto found = m_entries.find(address);
  if (found != m_entries.end()) return found->second;
  // A new address that meets a full table first clears every forgotten entry. If that made no
  // room, the entry whose last failure lies furthest back is dropped. The emptiness check keeps
  // max_element and erase away from an empty table.
  if (m_entries.size() >= m_policy.maxAddresses) {
    std::erase_if(m_entries, [&](const auto& item) { return IsForgotten(item.second, now); });
  }
  if (m_entries.size() >= m_policy.maxAddresses && !m_entries.empty()) {
    auto oldest = std::max_element(m_entries.begin(), m_entries.end(), [&](const auto& a, const auto& b) {
      return TickDiff(now, a.second.lastFailure) < TickDiff(now, b.second.lastFailure);
    });
    m_entries.erase(oldest);
  }
  // operator[] makes a zeroed Entry for the new address.
  return m_entries[address];
}

CLoginThrottle::Turn CLoginThrottle::Admit(const std::string& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  const DWORD now = Now();
  auto found = m_entries.find(address);
  // An address with no entry has no failures to count, so its login is answered at once and
  // nothing is booked.
  if (found == m_entries.end()) return {};
  Entry& entry = found->second;
  if (IsForgotten(entry, now)) {
    m_entries.erase(found);
    return {};
  }
  const DWORD delay = DelayFor(entry.failures);
  // Below freeFailures the login is not held and no turn is booked.
  if (delay == 0) return {};
  // With the defaults and 4 failures (delay 2000): if nextTurn is 500 ahead, this login waits 500
  // and the next is booked 2500 from now. A login right after that sees 2500 ahead and is booked
  // at 4500. A refused login books nothing, so refusals do not push later turns out.
  const DWORD wait = Ahead(entry.nextTurn, now);
  if (wait > m_policy.maxWaitMs) return {false, 0};
  // The login after this one comes a delay after this one's turn.
  entry.nextTurn = now + wait + delay;
  return {true, wait};
}

DWORD CLoginThrottle::Failed(const std::string& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  const DWORD now = Now();
  Entry& entry = EntryFor(address, now);
  // A failure that comes after the entry was forgotten starts a new run from zero.
  if (IsForgotten(entry, now)) entry = Entry{};
  const DWORD before = DelayFor(entry.failures);
  // The count stops at the largest DWORD instead of wrapping to 0, which would lift the back-off.
  if (entry.failures < 0xFFFFFFFF) ++entry.failures;
  entry.lastFailure = now;
  const DWORD delay = DelayFor(entry.failures);
  // The next turn only moves later; a turn that Admit already booked further ahead is kept.
  if (delay != 0 && Ahead(entry.nextTurn, now) < delay) entry.nextTurn = now + delay;
  // At the cap, delay equals before, so 0 comes back and each step up is reported once.
  return delay > before ? delay : 0;
}

void CLoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.erase(address);
}

DWORD CLoginThrottle::DelayOf(const std::string& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_entries.find(address);
  if (found == m_entries.end() || IsForgotten(found->second, Now())) return 0;
  return DelayFor(found->second.failures);
}

DWORD CLoginThrottle::WaitOf(const std::string& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  const DWORD now = Now();
  auto found = m_entries.find(address);
  // These checks match Admit's, so a wait of 0 here means Admit would answer at once. Unlike
  // Admit, this does not erase a forgotten entry.
  if (found == m_entries.end() || IsForgotten(found->second, now) ||
      DelayFor(found->second.failures) == 0)
    return 0;
  return Ahead(found->second.nextTurn, now);
}

size_t CLoginThrottle::AddressCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_entries.size();
}
