/*
 * Holds the signed-in sessions by token and decides, on its clock, which have gone idle or ended.
 * Lookups refuse such sessions but leave them in place; only TakeExpired, Remove and TakeAll take
 * them out, and they hand them to the caller without ending them. A second map keeps the tokens of
 * lost connections with their time, pruned by the same time-out.
 */
#include "console/web/web_session_table.h"

#include "platform/thread_messages.h"

CWebSessionTable::CWebSessionTable(DWORD idleTimeoutMs, size_t maxSessions, Clock clock)
    : m_idleTimeoutMs(idleTimeoutMs),
      m_maxSessions(maxSessions),
      m_clock(clock ? std::move(clock) : Clock(&GetTickCount)) {}

DWORD CWebSessionTable::Now() const { return m_clock(); }

bool CWebSessionTable::IsExpired(const CWebSession& session, DWORD now) const {
  // The comparison is >=, so a session idle for exactly the time-out already counts as expired.
  return session.Ended() || TickDiff(now, session.LastActive()) >= m_idleTimeoutMs;
}

bool CWebSessionTable::Add(std::shared_ptr<CWebSession> session) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The size is checked before the insert, so a full table refuses even a token it already holds;
  // otherwise that token's entry gets the new session.
  if (m_sessions.size() >= m_maxSessions) return false;
  m_sessions[session->Token()] = std::move(session);
  return true;
}

std::shared_ptr<CWebSession> CWebSessionTable::Find(const std::string& token, bool touch) {
  const DWORD now = Now();
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_sessions.find(token);
  if (found == m_sessions.end() || IsExpired(*found->second, now)) return nullptr;
  if (touch) found->second->Touch(now);
  return found->second;
}

std::shared_ptr<CWebSession> CWebSessionTable::Remove(const std::string& token) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_sessions.find(token);
  if (found == m_sessions.end()) return nullptr;
  std::shared_ptr<CWebSession> session = std::move(found->second);
  m_sessions.erase(found);
  return session;
}

std::vector<std::shared_ptr<CWebSession>> CWebSessionTable::TakeExpired() {
  const DWORD now = Now();
  std::vector<std::shared_ptr<CWebSession>> expired;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    CWebSession& session = *it->second;
    // A session whose console connection has dropped goes out here even if its last request was a
    // moment ago.
    if (IsExpired(session, now) || !session.Client().IsConnected()) {
      expired.push_back(std::move(it->second));
      // erase returns the next element, which keeps the loop valid while it removes entries.
      it = m_sessions.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::vector<std::shared_ptr<CWebSession>> CWebSessionTable::TakeAll() {
  std::vector<std::shared_ptr<CWebSession>> all;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& [token, session] : m_sessions) all.push_back(std::move(session));
  m_sessions.clear();
  return all;
}

void CWebSessionTable::MarkLost(const std::string& token) {
  const DWORD now = Now();
  std::lock_guard<std::mutex> guard(m_lock);
  // Entries past the time-out are dropped first, so the cap below only bites when that many
  // connections were lost recently.
  std::erase_if(m_lost, [&](const auto& item) { return TickDiff(now, item.second) >= m_idleTimeoutMs; });
  // At the cap, the entry with the lowest token in key order goes, which need not be the oldest
  // one.
  if (m_lost.size() >= m_maxSessions) m_lost.erase(m_lost.begin());
  m_lost[token] = now;
}

bool CWebSessionTable::WasLost(const std::string& token) {
  const DWORD now = Now();
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_lost.find(token);
  return found != m_lost.end() && TickDiff(now, found->second) < m_idleTimeoutMs;
}

size_t CWebSessionTable::Count() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_sessions.size();
}

std::vector<std::shared_ptr<CWebSession>> CWebSessionTable::Sessions() {
  std::vector<std::shared_ptr<CWebSession>> all;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& [token, session] : m_sessions) all.push_back(session);
  return all;
}
