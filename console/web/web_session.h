// CWebSession: one browser's sign-in. It owns the console connection that signed in as the
// person's engine account (so the engine's own rights decide every request), the session's
// cookie token and CSRF token, the moment of its last request, and the browser's open event
// streams, to which every message the engine sends this console is handed. End closes the
// console connection (the engine's console session ends with it) and every stream with the
// reason; the session answers nothing after it.
//
// The notification fan-out (CWebEventFanout) is made before the connection, because the
// connection's callback needs it from the login on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/console_client.h"
#include "console/web/web_event_queue.h"

// The browser's streams of one session.
class CWebEventFanout {
 public:
  explicit CWebEventFanout(WebEventQueueLimits limits) : m_limits(limits) {}

  // A new stream, fed from now on; nullptr once the fan-out has ended.
  std::shared_ptr<CWebEventQueue> Open();
  void Close(const std::shared_ptr<CWebEventQueue>& stream);
  // Hands the engine's message to every stream.
  void Deliver(const ConsoleNotification& notification);
  // Ends every stream with the reason; no stream opens after it.
  void End(const std::string& why);
  size_t StreamCount();
  // The bytes queued for all the streams, and how often a stream's queue was dropped.
  size_t QueuedBytes();
  size_t Resyncs();

 private:
  const WebEventQueueLimits m_limits;
  std::mutex m_lock;
  std::vector<std::shared_ptr<CWebEventQueue>> m_streams;
  bool m_ended = false;
};

class CWebSession {
 public:
  CWebSession(std::string token, std::string csrfToken, std::unique_ptr<CConsoleClient> client,
              std::shared_ptr<CWebEventFanout> events, DWORD now);
  ~CWebSession();
  CWebSession(const CWebSession&) = delete;
  CWebSession& operator=(const CWebSession&) = delete;

  const std::string& Token() const { return m_token; }
  const std::string& CsrfToken() const { return m_csrfToken; }
  const std::string& UserName() const { return m_user; }
  CConsoleClient& Client() { return *m_client; }
  CWebEventFanout& Events() { return *m_events; }

  // Whether the engine still asks for the first password change; after a change is taken the
  // session registers for the engine's notifications (which that change made possible).
  bool MustChangePassword() const { return m_client->MustChangePassword(); }
  // Registers for every notification (command 80); the result of the request.
  ConsoleResult Register();

  void Touch(DWORD now) { m_lastActive = now; }
  DWORD LastActive() const { return m_lastActive; }

  // Ends the session (see above); later calls do nothing. The reason goes to the streams.
  void End(const std::string& why);
  bool Ended() const { return m_ended; }

 private:
  const std::string m_token;
  const std::string m_csrfToken;
  const std::string m_user;
  std::unique_ptr<CConsoleClient> m_client;
  std::shared_ptr<CWebEventFanout> m_events;
  std::atomic<DWORD> m_lastActive;
  std::atomic<bool> m_ended{false};
  std::mutex m_ending;
};
