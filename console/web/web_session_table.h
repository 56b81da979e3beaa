// CWebSessionTable: the signed-in browsers by their cookie's token, on a millisecond clock that
// a test may set. A session whose last request lies the idle time-out back, or whose console
// connection the engine has dropped, is taken out by TakeExpired and is then the caller's to
// end; a lookup never answers one. The table holds a bounded number of sessions.
//
// The tokens of sessions that ended because their connection was lost are remembered for a
// while (a bounded number of them), so that the browser is told so (502) rather than only that
// it is not signed in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/web/web_session.h"

class CWebSessionTable {
 public:
  using Clock = std::function<DWORD()>;

  // The system's tick (GetTickCount) unless a clock is given.
  CWebSessionTable(DWORD idleTimeoutMs, size_t maxSessions, Clock clock = {});

  DWORD Now() const;
  // FALSE when the table is full.
  bool Add(std::shared_ptr<CWebSession> session);
  // The session of the token, its last request now when `touch`; nullptr for none, and for one
  // that is idle past the time-out or has ended.
  std::shared_ptr<CWebSession> Find(const std::string& token, bool touch);
  // Takes the session out; nullptr when it was not there.
  std::shared_ptr<CWebSession> Remove(const std::string& token);
  // Takes out the sessions idle past the time-out and those whose connection is gone.
  std::vector<std::shared_ptr<CWebSession>> TakeExpired();
  std::vector<std::shared_ptr<CWebSession>> TakeAll();
  // The session's connection was lost: its token is remembered (see above).
  void MarkLost(const std::string& token);
  // Whether the token is one of a session whose connection was lost, within the idle time-out.
  bool WasLost(const std::string& token);
  size_t Count();
  // Every session in the table (for the bench's figures).
  std::vector<std::shared_ptr<CWebSession>> Sessions();

 private:
  bool IsExpired(const CWebSession& session, DWORD now) const;

  const DWORD m_idleTimeoutMs;
  const size_t m_maxSessions;
  const Clock m_clock;
  std::mutex m_lock;
  std::map<std::string, std::shared_ptr<CWebSession>> m_sessions;
  std::map<std::string, DWORD> m_lost;  // token -> when
};
