// CWebConsoleServer: the web console. An HTTP server (HTTPS with a certificate and key) that
// serves the pages from one folder and the JSON API of console/web/API.md, and speaks to the
// engine only as a console: each browser sign-in is a console connection of its own, logged in
// as that person's engine account, so that the engine's own rights decide what it may see and
// do. Signing out, or the idle time-out, ends that console session; so does the loss of its
// connection, which the browser learns as 502.
//
// Safe by default: it listens on loopback only, unless it has TLS or is told --insecure-http
// (then every answer says so in X-Korvane-Insecure: 1 and the page warns); the session cookie is
// HttpOnly and SameSite=Strict (and Secure under TLS); every change carries the CSRF token of
// the sign-in; every answer carries a Content Security Policy without inline script; the
// password is never stored, logged or sent back; wrong passwords slow sign-ins from that
// address down (web_signin_guard.h). Bodies are bounded, bad JSON is refused with the reason,
// the threads are a fixed pool and each event stream's queue is bounded (web_event_queue.h).
//
//   WebConsoleOptions options;                   // 127.0.0.1:8880, the engine on 127.0.0.1:808
//   options.assetsDir = "/usr/share/korvane/console-web";
//   CWebConsoleServer server(options);
//   std::string why;
//   if (!server.Start(why)) ...;                  // why: "127.0.0.1:8880 is taken: ..."
//   ...
//   server.Stop();                                // every session ended, every thread joined
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "console/console_address.h"
#include "console/web/web_event_queue.h"
#include "console/web/web_signin_guard.h"

struct WebConsoleOptions {
  std::string listenHost = "127.0.0.1";
  UINT listenPort = 8880;  // 0: a free port (Port() tells which)
  std::string engineHost = "127.0.0.1";
  UINT enginePort = kDefaultConsolePort;
  std::string tlsCertFile;  // both, or neither
  std::string tlsKeyFile;
  bool insecureHttp = false;  // plain HTTP on an address beyond loopback
  std::string assetsDir;      // the pages; empty: the API alone

  DWORD idleTimeoutMs = 30 * 60 * 1000;
  size_t maxSessions = 64;
  size_t threads = 24;     // the server's pool: every connection is served by one of them
  size_t maxStreams = 8;   // open event streams of all sessions together
  size_t maxBodyBytes = 1u << 20;
  DWORD keepAliveMs = 15000;  // a comment line on a quiet event stream
  WebEventQueueLimits eventLimits;
  WebSignInPolicy signIn;
  // The millisecond tick of the idle time-out and the sign-in delays (GetTickCount when empty).
  std::function<DWORD()> clock;
};

// Whether the host is a loopback name or address ("localhost", 127.x.x.x, "::1").
bool IsLoopbackHost(const std::string& host);
// FALSE (with why) for options the server must not run with: an address beyond loopback
// without TLS or --insecure-http, a certificate without its key or the other way round.
bool CheckWebConsoleOptions(const WebConsoleOptions& options, std::string& why);

// How the server stands, for the bench and the tests.
struct WebConsoleFigures {
  size_t sessions = 0;
  size_t streams = 0;
  size_t queuedEventBytes = 0;
  size_t resyncs = 0;
};

class CWebConsoleServer {
 public:
  explicit CWebConsoleServer(WebConsoleOptions options);
  ~CWebConsoleServer();  // Stop
  CWebConsoleServer(const CWebConsoleServer&) = delete;
  CWebConsoleServer& operator=(const CWebConsoleServer&) = delete;

  // Checks the options, binds the address and serves on threads of its own; FALSE (with why)
  // when it cannot.
  bool Start(std::string& why);
  // The port it listens on (after Start).
  UINT Port() const;
  // "http://127.0.0.1:8880/" (https under TLS).
  std::string Address() const;
  // Ends every session (their streams with `ended`), stops listening and joins every thread.
  // Harmless when not started.
  void Stop();

  WebConsoleFigures Figures();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
