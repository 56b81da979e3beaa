/*
 * Runs the web console as an httplib server whose handlers all share one State: the options, the
 * session table, the sign-in guard, the server object, a count of open event streams and two
 * worker threads. A request first passes BeforeRouting, which adds the safety headers and refuses
 * a non-loopback Host when the console listens on loopback. It then reaches either one of the
 * fixed sign-in, session, password and event-stream calls, or ServeRoute for the routes of
 * WebApiRoutes. ServeRoute finds the session by cookie, checks the CSRF token on changes and the
 * pending password change, then hands the parsed body and path captures to the route's handler.
 * Start builds and binds the server and launches the listener and the once-a-second sweeper; Stop
 * undoes this in order.
 */
#include "console/web/web_server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "console/web/web_api.h"
#include "console/web/web_json.h"
#include "console/web/web_session_table.h"
#include "engine/secret_compare.h"
#include "net/ipv4_helpers.h"
#include "platform/ascii_text.h"
#include "platform/random.h"
#include "platform/worker_thread.h"

namespace {

using Json = nlohmann::ordered_json;

// The cookie that carries a session's token; SessionOf reads it and SessionCookie sets or clears
// it.
const char kCookieName[] = "korvane_session";
// The header in which the page sends back the csrfToken of SessionJson; CheckedSession and SignOut
// compare it with the session's token.
const char kCsrfHeader[] = "X-CSRF-Token";
// Set on every answer that passes BeforeRouting when the server runs plain HTTP beyond loopback,
// so the page can warn.
const char kInsecureHeader[] = "X-Korvane-Insecure";
const char kJsonType[] = "application/json; charset=utf-8";
const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
// Bytes of randomness in a session's token and in its CSRF token.
constexpr size_t kTokenBytes = 32;
// How often the idle sessions and the lost connections are looked for.
constexpr DWORD kSweepEveryMs = 1000;
// How long a stream's writer waits for events at most before it looks again.
constexpr DWORD kStreamWaitMs = 1000;
// The prefix with which the console library says the engine refused a login's name or password.
const char kLoginRefused[] = "the engine refused the login";

// The answer's headers that every answer carries.
struct SafetyHeader {
  const char* name;
  const char* value;
};
// BeforeRouting puts all four on each request before routing, so the 403, 404 and error answers
// carry them too.
constexpr SafetyHeader kSafetyHeaders[] = {
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// Any method but GET and HEAD counts as a change, so POST, PUT and DELETE routes must carry the
// CSRF header.
bool IsChange(const std::string& method) { return method != "GET" && method != "HEAD"; }

// rfind from position 0 is a prefix test: "/api/jobs" and "/api" match, "/apix" does not.
bool IsApiPath(const std::string& path) { return path.rfind("/api/", 0) == 0 || path == "/api"; }

// Random bytes as hexadecimal digits; empty when the system has no random source.
std::string NewToken() {
  // 32 random bytes become 64 lowercase hexadecimal digits.
  unsigned char bytes[kTokenBytes];
  // An empty token makes SignInAnswer refuse the sign-in with 500.
  if (!FillRandom(bytes, sizeof bytes)) return "";
  std::string text;
  for (unsigned char byte : bytes) {
    // High nibble first, so the byte 0xA3 becomes "a3".
    text += HexDigit(byte >> 4, HexLetters::kLower);
    text += HexDigit(byte & 15, HexLetters::kLower);
  }
  return text;
}

// The value of the cookie of that name in the request's Cookie headers; empty when none.
std::string CookieValue(const httplib::Request& request, const std::string& name) {
  // A request may carry several Cookie headers; each is scanned and the first match wins.
  const size_t count = request.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    const std::string header = request.get_header_value("Cookie", i);
    size_t at = 0;
    while (at < header.size()) {
      // Splits the header at each ';' and strips leading spaces; "a=1; korvane_session=abc" yields
      // "abc".
      size_t end = header.find(';', at);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(at, end - at);
      const size_t first = pair.find_first_not_of(' ');
      pair = first == std::string::npos ? "" : pair.substr(first);
      // The name must be followed directly by '=', so a cookie named "korvane_session2" does not
      // match.
      if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
          pair[name.size()] == '=')
        return pair.substr(name.size() + 1);
      // Steps past the ';'; after the last pair this passes the header's end and the loop stops.
      at = end + 1;
    }
  }
  return "";
}

// The host of a Host header without its port ("[::1]:8880" -> "::1").
std::string HostOfHeader(const std::string& header) {
  // A bracketed IPv6 host loses its brackets and port; without a closing ']' the header is
  // returned whole.
  if (!header.empty() && header[0] == '[') {
    const size_t close = header.find(']');
    return close == std::string::npos ? header : header.substr(1, close - 1);
  }
  return header.substr(0, header.find(':'));
}

// Each API answer is the WebAnswer's status with its body as JSON text.
void Answer(httplib::Response& response, const WebAnswer& answer) {
  response.status = answer.status;
  response.set_content(WebJsonText(answer.body), kJsonType);
}

WebAnswer SignInNeeded() {
  return ErrorAnswer(401, "you are not signed in, or your session has ended: sign in");
}

// Also the end reason given to a session whose connection is lost, by EndLostSession and Sweep.
const char kEngineLost[] = "the connection to the engine is lost: sign in again once the engine is back";

// Given with 502 to a request whose cookie names a session marked lost.
WebAnswer EngineLost() { return ErrorAnswer(502, kEngineLost); }

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  const DWORD address = ParseDottedAddress(host);
  return address != 0xFFFFFFFF && DottedAddress(address) == host && (address >> 24) == 127;
}

bool CheckWebConsoleOptions(const WebConsoleOptions& options, std::string& why) {
  // Refuses a certificate without a key and a key without a certificate.
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    why = "TLS needs both --tls-cert and --tls-key";
    return false;
  }
  const bool tls = !options.tlsCertFile.empty();
  // Without TLS, a non-loopback listen address needs the insecureHttp flag.
  if (!tls && !options.insecureHttp && !IsLoopbackHost(options.listenHost)) {
    why = "the web console listens on " + options.listenHost +
          " only with --tls-cert and --tls-key, or with --insecure-http (passwords then cross "
          "the network in clear text)";
    return false;
  }
  return true;
}

struct CWebConsoleServer::State {
  // The initializers read options after it is moved in, which works because options is declared
  // first; insecure stays false under TLS even when insecureHttp is set.
  explicit State(WebConsoleOptions given)
      : options(std::move(given)),
        tls(!options.tlsCertFile.empty()),
        insecure(options.insecureHttp && !tls),
        sessions(options.idleTimeoutMs, options.maxSessions, options.clock),
        signIn(options.signIn, options.clock) {}

  // --- Every answer ---
  httplib::Server::HandlerResponse BeforeRouting(const httplib::Request& request,
                                                 httplib::Response& response);
  void AfterError(const httplib::Request& request, httplib::Response& response);

  // --- Sessions ---
  std::shared_ptr<CWebSession> SessionOf(const httplib::Request& request, bool touch);
  // The session of a call, or the answer that refuses the call.
  std::shared_ptr<CWebSession> CheckedSession(const httplib::Request& request, bool change,
                                              bool passwordChange, WebAnswer& refusal);
  void EndSession(const std::shared_ptr<CWebSession>& session, const std::string& why);
  // The session's connection is lost: it ends, and its browser is told so.
  void EndLostSession(const std::shared_ptr<CWebSession>& session);
  Json SessionJson(CWebSession& session) const;
  std::string SessionCookie(const std::string& token) const;
  void Sweep();

  // --- The calls ---
  void ServeRoute(const WebRoute& route, const httplib::Request& request,
                  httplib::Response& response);
  void SignIn(const httplib::Request& request, httplib::Response& response);
  WebAnswer SignInAnswer(const std::string& user, const std::string& password,
                         std::string& cookie);
  void SignOut(const httplib::Request& request, httplib::Response& response);
  void ShowSession(const httplib::Request& request, httplib::Response& response);
  void ChangePassword(const httplib::Request& request, httplib::Response& response);
  void OpenEvents(const httplib::Request& request, httplib::Response& response);

  void AddRoutes();

  const WebConsoleOptions options;
  const bool tls;
  const bool insecure;
  CWebSessionTable sessions;
  CWebSignInGuard signIn;
  std::unique_ptr<httplib::Server> http;
  // Set by Start once bound; BeforeRouting names it in its 403 text.
  UINT port = 0;
  // Guards streams, which handlers on several pool threads raise and lower.
  std::mutex streamLock;
  // Open event streams of all sessions together, held at most options.maxStreams.
  size_t streams = 0;
  // Runs listen_after_bind until Stop calls http->stop.
  CWorkerThread listener;
  // Calls Sweep about once every kSweepEveryMs until stopping is set.
  CWorkerThread sweeper;
  // Guards stopping; stopAsked wakes the sweeper early when Stop sets it.
  std::mutex stopLock;
  std::condition_variable stopAsked;
  bool stopping = false;
  bool started = false;
};

// --- Every answer ------------------------------------------------------------------------------

httplib::Server::HandlerResponse CWebConsoleServer::State::BeforeRouting(
    const httplib::Request& request, httplib::Response& response) {
  // Runs before any route, so every answer that reaches routing, pages included, gets these
  // headers.
  for (const SafetyHeader& header : kSafetyHeaders) response.set_header(header.name, header.value);
  if (insecure) response.set_header(kInsecureHeader, "1");
  // API answers carry session data and tokens and are not to be cached.
  if (IsApiPath(request.path)) response.set_header("Cache-Control", "no-store");
  // Served on loopback, the console answers only to loopback names: a page of another site whose
  // name was pointed at this machine must not reach it.
  if (IsLoopbackHost(options.listenHost) && !IsLoopbackHost(HostOfHeader(request.get_header_value("Host")))) {
    Answer(response, ErrorAnswer(403, "this console answers only at a loopback address, such as "
                                      "http://127.0.0.1:" + std::to_string(port) + "/"));
    // Handled ends the request here, so no route or page is served.
    return httplib::Server::HandlerResponse::Handled;
  }
  // Unhandled lets httplib go on to the routes and the mounted pages.
  return httplib::Server::HandlerResponse::Unhandled;
}

void CWebConsoleServer::State::AfterError(const httplib::Request& request,
                                          httplib::Response& response) {
  // An answer a handler already filled keeps its body; only httplib's own empty error answers get
  // a JSON reason.
  if (!response.body.empty()) return;
  // Later lines replace the general text for 404, 413 and 400.
  std::string text = "the request failed (" + std::to_string(response.status) + ")";
  if (response.status == 404) text = "there is nothing at " + request.path;
  if (response.status == 413)
    text = "the request body is over " + std::to_string(options.maxBodyBytes) + " bytes";
  if (response.status == 400) text = "the request is not well formed";
  response.set_content(WebJsonText({{"error", text}}), kJsonType);
}

// --- Sessions ----------------------------------------------------------------------------------

std::shared_ptr<CWebSession> CWebConsoleServer::State::SessionOf(const httplib::Request& request,
                                                                 bool touch) {
  // A request without the cookie gets no session, and the table is not searched.
  const std::string token = CookieValue(request, kCookieName);
  if (token.empty()) return nullptr;
  return sessions.Find(token, touch);
}

std::shared_ptr<CWebSession> CWebConsoleServer::State::CheckedSession(
    const httplib::Request& request, bool change, bool passwordChange, WebAnswer& refusal) {
  // Passes touch as true; SignOut alone looks up with false.
  std::shared_ptr<CWebSession> session = SessionOf(request, true);
  if (session == nullptr) {
    // A token marked lost answers 502 instead of 401, so the browser learns the engine connection
    // ended rather than the session timing out.
    refusal = sessions.WasLost(CookieValue(request, kCookieName)) ? EngineLost() : SignInNeeded();
    return nullptr;
  }
  // SecretsEqual compares the header with the session's CSRF token; reads skip this check.
  if (change && !SecretsEqual(request.get_header_value(kCsrfHeader), session->CsrfToken())) {
    refusal = ErrorAnswer(403, "the request lacks the page's security token: reload the page");
    return nullptr;
  }
  // Until the first password change only ShowSession and ChangePassword, which pass passwordChange
  // as true, get through.
  if (!passwordChange && session->MustChangePassword()) {
    refusal = ErrorAnswer(403, "change your password first");
    // The flag lets the page open its password form instead of showing a bare error.
    refusal.body["mustChangePassword"] = true;
    return nullptr;
  }
  return session;
}

void CWebConsoleServer::State::EndSession(const std::shared_ptr<CWebSession>& session,
                                          const std::string& why) {
  // Removed from the table before End, so later lookups of the token miss it.
  sessions.Remove(session->Token());
  session->End(why);
}

void CWebConsoleServer::State::EndLostSession(const std::shared_ptr<CWebSession>& session) {
  // Marked lost first, so a later request with the same cookie is answered by EngineLost rather
  // than SignInNeeded.
  sessions.MarkLost(session->Token());
  EndSession(session, kEngineLost);
}

Json CWebConsoleServer::State::SessionJson(CWebSession& session) const {
  // The page keeps csrfToken for its changes; idleTimeoutSeconds is the milliseconds divided by
  // 1000, so 1800000 gives 1800.
  return {{"user", session.UserName()},
          {"csrfToken", session.CsrfToken()},
          {"mustChangePassword", session.MustChangePassword()},
          {"insecure", insecure},
          {"tls", tls},
          {"idleTimeoutSeconds", options.idleTimeoutMs / 1000}};
}

std::string CWebConsoleServer::State::SessionCookie(const std::string& token) const {
  // With an empty token the cookie is cleared by Max-Age=0, as SignOut sends it.
  std::string cookie = std::string(kCookieName) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/";
  if (token.empty()) cookie += "; Max-Age=0";
  // Secure only under TLS, since a plain-HTTP browser would not send a Secure cookie back.
  if (tls) cookie += "; Secure";
  return cookie;
}

void CWebConsoleServer::State::Sweep() {
  // Expired sessions that still hold their engine connection end for idleness; those whose
  // connection dropped are marked lost, so their browser sees 502.
  for (const std::shared_ptr<CWebSession>& session : sessions.TakeExpired()) {
    if (session->Client().IsConnected()) {
      // Integer minutes: the default 1800000 ms gives "30 minutes", and 90000 ms gives "1
      // minutes".
      session->End("the session ended after " + std::to_string(options.idleTimeoutMs / 60000) +
                   " minutes without a request: sign in again");
    } else {
      sessions.MarkLost(session->Token());
      session->End(kEngineLost);
    }
  }
}

// --- The engine's objects ----------------------------------------------------------------------

void CWebConsoleServer::State::ServeRoute(const WebRoute& route, const httplib::Request& request,
                                          httplib::Response& response) {
  WebAnswer answer;
  // Changes (any method but GET and HEAD) need the CSRF header; every route needs the password
  // already changed.
  std::shared_ptr<CWebSession> session = CheckedSession(request, IsChange(request.method), false, answer);
  if (session == nullptr) return Answer(response, answer);
  Json body = Json::object();
  std::string why;
  // An empty body leaves an empty object, so GET and DELETE calls need no body; a non-empty body
  // must parse as an object.
  if (!request.body.empty() && !ParseRequestObject(request.body, body, why))
    return Answer(response, ErrorAnswer(400, why));
  std::vector<std::string> items;
  // matches[0] is the whole path, so the route's captures from 1 on become the call's items.
  for (size_t i = 1; i < request.matches.size(); ++i) items.push_back(request.matches[i].str());
  WebCall call{*session, body, items};
  try {
    // An exception from the handler becomes 500 with its message instead of leaving the request
    // without an answer.
    answer = route.handler(call);
  } catch (const std::exception& e) {
    answer = ErrorAnswer(500, std::string("the web console could not do that: ") + e.what());
  }
  // A handler's 502 means the engine connection is lost, so the session ends and is marked lost.
  if (answer.status == 502) EndLostSession(session);
  Answer(response, answer);
}

// --- Sign-in, sign-out, the session, the password ----------------------------------------------

WebAnswer CWebConsoleServer::State::SignInAnswer(const std::string& user,
                                                 const std::string& password,
                                                 std::string& cookie) {
  // The fanout and its callback exist before Connect, so notifications from the connection reach
  // the session's streams from the start.
  auto events = std::make_shared<CWebEventFanout>(options.eventLimits);
  auto client = std::make_unique<CConsoleClient>();
  client->SetNotificationCallback(
      [events](const ConsoleNotification& notification) { events->Deliver(notification); });
  const ConsoleResult login = client->Connect(options.engineHost, options.enginePort, user, password);
  // An engine message box at login comes back as 401 with its title and text.
  if (login.outcome == ConsoleOutcome::kMessageBox)
    return ErrorAnswer(401, login.title + ": " + login.text);
  if (login.outcome == ConsoleOutcome::kConnectionError) {
    // Only the library's refusal prefix is a wrong name or password (401, counted by the guard);
    // other connection errors are 502 and are not counted.
    if (login.text.rfind(kLoginRefused, 0) == 0)
      return ErrorAnswer(401, "wrong name or password");
    return ErrorAnswer(502, "the web console cannot reach the engine at " + options.engineHost +
                                ":" + std::to_string(options.enginePort) + " (" + login.text + ")");
  }
  const std::string token = NewToken();
  const std::string csrf = NewToken();
  // Both tokens are needed; without a random source the sign-in fails after the engine has
  // accepted it.
  if (token.empty() || csrf.empty())
    return ErrorAnswer(500, "the web console has no random source for its tokens");
  auto session = std::make_shared<CWebSession>(token, csrf, std::move(client), events, sessions.Now());
  // Before the first password change the engine takes no registration; the change does it.
  if (!session->MustChangePassword()) session->Register();
  // Add refuses beyond maxSessions; the new console session is ended so its connection does not
  // linger.
  if (!sessions.Add(session)) {
    session->End("too many people are signed in");
    return ErrorAnswer(503, "too many people are signed in to the web console: try again later");
  }
  // The cookie is set only on success; every refusal leaves it empty.
  cookie = SessionCookie(token);
  return {200, SessionJson(*session)};
}

void CWebConsoleServer::State::SignIn(const httplib::Request& request, httplib::Response& response) {
  Json body;
  std::string user, password, why;
  // The body must be a JSON object with text values for "user" and "password", or the answer is
  // 400 with the reason.
  if (!ParseRequestObject(request.body, body, why) || !ReadTextKey(body, "user", true, user, why) ||
      !ReadTextKey(body, "password", true, password, why))
    return Answer(response, ErrorAnswer(400, why));
  DWORD retryMs = 0;
  // The guard may refuse before the engine is asked; retryMs rounds up to whole seconds, so 1500
  // ms becomes 2 and 1 ms becomes 1.
  if (!signIn.Begin(request.remote_addr, retryMs)) {
    const DWORD seconds = (retryMs + 999) / 1000;
    WebAnswer answer = ErrorAnswer(429, "too many wrong sign-ins from your address: try again in " +
                                            std::to_string(seconds) + " seconds");
    answer.body["retryAfter"] = seconds;
    response.set_header("Retry-After", std::to_string(seconds));
    return Answer(response, answer);
  }
  std::string cookie;
  WebAnswer answer = SignInAnswer(user, password, cookie);
  // 200 counts as a success and 401 as a wrong password; 500, 502 and 503 leave the guard's count
  // unchanged.
  signIn.Finish(request.remote_addr, answer.status == 200   ? CWebSignInGuard::Outcome::kSucceeded
                                     : answer.status == 401 ? CWebSignInGuard::Outcome::kWrongPassword
                                                            : CWebSignInGuard::Outcome::kNotCounted);
  if (!cookie.empty()) response.set_header("Set-Cookie", cookie);
  Answer(response, answer);
}

void CWebConsoleServer::State::SignOut(const httplib::Request& request, httplib::Response& response) {
  // No touch here; without a session the call still clears the cookie.
  std::shared_ptr<CWebSession> session = SessionOf(request, false);
  if (session != nullptr) {
    // A sign-out of a live session needs the CSRF header, so a page of another site cannot end it.
    if (!SecretsEqual(request.get_header_value(kCsrfHeader), session->CsrfToken()))
      return Answer(response, ErrorAnswer(403, "the request lacks the page's security token: reload the page"));
    EndSession(session, "signed out");
  }
  response.set_header("Set-Cookie", SessionCookie(""));
  Answer(response, {});
}

void CWebConsoleServer::State::ShowSession(const httplib::Request& request,
                                           httplib::Response& response) {
  WebAnswer refusal;
  // A read that works before the password change, so the page can learn mustChangePassword.
  std::shared_ptr<CWebSession> session = CheckedSession(request, false, true, refusal);
  if (session == nullptr) return Answer(response, refusal);
  Answer(response, {200, SessionJson(*session)});
}

void CWebConsoleServer::State::ChangePassword(const httplib::Request& request,
                                              httplib::Response& response) {
  WebAnswer answer;
  // A change that needs the CSRF header but is allowed while the password change is pending.
  std::shared_ptr<CWebSession> session = CheckedSession(request, true, true, answer);
  if (session == nullptr) return Answer(response, answer);
  Json body;
  std::string oldPassword, newPassword, why;
  if (!ParseRequestObject(request.body, body, why) ||
      !ReadTextKey(body, "oldPassword", true, oldPassword, why) ||
      !ReadTextKey(body, "newPassword", true, newPassword, why))
    return Answer(response, ErrorAnswer(400, why));
  // Refused here without asking the engine.
  if (newPassword.empty()) return Answer(response, ErrorAnswer(400, "\"newPassword\" must not be empty"));
  // Read before the change, since the change is what clears the flag.
  const bool first = session->MustChangePassword();
  const ConsoleResult result =
      session->Client().ChangePassword(session->UserName(), oldPassword, newPassword);
  answer = ResultAnswer(result, "change your password");
  // A lost connection ends the session as in ServeRoute.
  if (answer.status == 502) EndLostSession(session);
  if (answer.status != 200) return Answer(response, answer);
  // The registration deferred at sign-in is done once the first change succeeds.
  if (first) session->Register();
  Answer(response, {200, {{"mustChangePassword", session->MustChangePassword()}}});
}

// --- The event stream --------------------------------------------------------------------------

void CWebConsoleServer::State::OpenEvents(const httplib::Request& request,
                                          httplib::Response& response) {
  WebAnswer answer;
  // A stream needs the password already changed but no CSRF header, since it is a GET.
  std::shared_ptr<CWebSession> session = CheckedSession(request, false, false, answer);
  if (session == nullptr) return Answer(response, answer);
  {
    std::lock_guard<std::mutex> guard(streamLock);
    // Each open stream holds a thread of the pool, so the count is bounded over all sessions
    // together.
    if (streams >= options.maxStreams)
      return Answer(response, ErrorAnswer(503, "too many event streams are open: close a tab of the console"));
    ++streams;
  }
  // When the fanout gives no queue, a queue of its own is used that is not fed by the session, so
  // the stream still runs its keep-alives and its close callback.
  std::shared_ptr<CWebEventQueue> stream = session->Events().Open();
  if (stream == nullptr) stream = std::make_shared<CWebEventQueue>();
  // A session that ended meanwhile ends the stream, so the first Take returns false and the
  // response finishes.
  if (session->Ended()) stream->End("the session ended");
  const DWORD keepAliveMs = options.keepAliveMs;
  // Shared across calls of the provider: the milliseconds the stream has gone without events.
  auto quiet = std::make_shared<DWORD>(0);
  // Asks a buffering proxy in front to pass each event on at once.
  response.set_header("X-Accel-Buffering", "no");
  response.set_chunked_content_provider(
      "text/event-stream",
      [stream, quiet, keepAliveMs](size_t offset, httplib::DataSink& sink) {
        // The first chunk tells EventSource to wait 3000 ms before reconnecting.
        std::string text = offset == 0 ? "retry: 3000\n\n" : "";
        std::vector<WebEvent> events;
        // Take returns false once the queue has ended; done() finishes the response and the
        // release callback runs.
        if (!stream->Take(events, kStreamWaitMs)) {
          sink.done();
          return true;
        }
        for (const WebEvent& event : events) text += FormatServerSentEvent(event);
        *quiet = events.empty() ? *quiet + kStreamWaitMs : 0;
        if (*quiet >= keepAliveMs) {
          text += ": keep-alive\n\n";
          *quiet = 0;
        }
        // A failed write returns false, which ends the stream; an empty text sends nothing and
        // waits again.
        return text.empty() || sink.write(text.data(), text.size());
      },
      [this, session, stream](bool) {
        // Runs once when the stream ends, by done, a failed write or the browser leaving, and
        // frees its slot in streams.
        session->Events().Close(stream);
        std::lock_guard<std::mutex> guard(streamLock);
        --streams;
      });
}

// --- Routes ------------------------------------------------------------------------------------

void CWebConsoleServer::State::AddRoutes() {
  using Handler = httplib::Server::Handler;
  // Wraps a member of State as an httplib Handler that captures this.
  auto bind = [this](void (State::*call)(const httplib::Request&, httplib::Response&)) -> Handler {
    return [this, call](const httplib::Request& request, httplib::Response& response) {
      (this->*call)(request, response);
    };
  };
  // Registered before the catch-all, since httplib tries a method's handlers in the order they
  // were added.
  http->Post("/api/login", bind(&State::SignIn));
  http->Post("/api/logout", bind(&State::SignOut));
  http->Get("/api/session", bind(&State::ShowSession));
  http->Post("/api/password", bind(&State::ChangePassword));
  http->Get("/api/events", bind(&State::OpenEvents));
  for (const WebRoute& route : WebApiRoutes()) {
    // The route is captured by reference, so the vector WebApiRoutes returns must outlive the
    // server.
    Handler handler = [this, &route](const httplib::Request& request, httplib::Response& response) {
      ServeRoute(route, request, response);
    };
    const std::string method = route.method;
    // Routes with any other method are not registered.
    if (method == "GET") http->Get(route.pattern, handler);
    if (method == "POST") http->Post(route.pattern, handler);
    if (method == "PUT") http->Put(route.pattern, handler);
    if (method == "DELETE") http->Delete(route.pattern, handler);
  }
  // Anything else under /api/ is no call of the API (and never a page).
  Handler nothing = [](const httplib::Request& request, httplib::Response& response) {
    Answer(response, ErrorAnswer(404, "there is no call " + request.method + " " + request.path));
  };
  // A regular expression: every path under /api/ not matched above answers 404 in JSON instead of
  // reaching the page mount.
  const char kAnyApiPath[] = "/api/.*";
  http->Get(kAnyApiPath, nothing);
  http->Post(kAnyApiPath, nothing);
  http->Put(kAnyApiPath, nothing);
  http->Delete(kAnyApiPath, nothing);
}

// --- CWebConsoleServer -------------------------------------------------------------------------

CWebConsoleServer::CWebConsoleServer(WebConsoleOptions options)
    : m_state(std::make_unique<State>(std::move(options))) {}

// Stop returns at once when the server was never started.
CWebConsoleServer::~CWebConsoleServer() { Stop(); }

bool CWebConsoleServer::Start(std::string& why) {
  State& state = *m_state;
  const WebConsoleOptions& options = state.options;
  // A second Start on a running server is refused; after Stop it may run again.
  if (state.started) {
    why = "the web console is already serving";
    return false;
  }
  if (!CheckWebConsoleOptions(options, why)) return false;
  if (state.tls) {
    // is_valid is false when the certificate or key file does not load.
    auto server = std::make_unique<httplib::SSLServer>(options.tlsCertFile.c_str(),
                                                       options.tlsKeyFile.c_str());
    if (!server->is_valid()) {
      why = "the TLS certificate " + options.tlsCertFile + " or its key " + options.tlsKeyFile +
            " does not load";
      return false;
    }
    state.http = std::move(server);
  } else {
    state.http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *state.http;
  const size_t threads = options.threads;
  // A fixed pool of options.threads; each connection, an open event stream included, holds one of
  // them.
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Bodies beyond this get 413, which AfterError words with the limit.
  http.set_payload_max_length(options.maxBodyBytes);
  http.set_keep_alive_timeout(2);
  // The handlers capture state by reference; Stop stops and joins the server before State can go.
  http.set_pre_routing_handler([&state](const httplib::Request& request, httplib::Response& response) {
    return state.BeforeRouting(request, response);
  });
  http.set_error_handler([&state](const httplib::Request& request, httplib::Response& response) {
    state.AfterError(request, response);
  });
  // JavaScript files, .mjs included, are served as text/javascript, which browsers require of
  // module scripts.
  http.set_file_extension_and_mimetype_mapping("mjs", "text/javascript");
  http.set_file_extension_and_mimetype_mapping("js", "text/javascript");
  state.AddRoutes();
  // An empty assetsDir serves the API alone; a folder that cannot be mounted fails Start.
  if (!options.assetsDir.empty() && !http.set_mount_point("/", options.assetsDir)) {
    why = "the pages' folder " + options.assetsDir + " cannot be served";
    return false;
  }
  // Port 0 asks bind_to_any_port for a free port and takes the number it returns; otherwise a
  // failed bind gives -1.
  const int port = options.listenPort == 0
                       ? http.bind_to_any_port(options.listenHost.c_str())
                       : (http.bind_to_port(options.listenHost.c_str(), static_cast<int>(options.listenPort))
                              ? static_cast<int>(options.listenPort)
                              : -1);
  if (port <= 0) {
    why = "the web console cannot listen on " + options.listenHost + ":" +
          std::to_string(options.listenPort) + " (taken, or not an address of this machine)";
    return false;
  }
  state.port = static_cast<UINT>(port);
  state.stopping = false;
  state.listener = CWorkerThread([&http] { http.listen_after_bind(); });
  // Waits up to kSweepEveryMs or until notified, checks stopping after each wake, and unlocks
  // around Sweep so Stop never waits on a sweep to set the flag.
  state.sweeper = CWorkerThread([&state] {
    std::unique_lock<std::mutex> guard(state.stopLock);
    while (!state.stopping) {
      state.stopAsked.wait_for(guard, std::chrono::milliseconds(kSweepEveryMs));
      if (state.stopping) break;
      guard.unlock();
      state.Sweep();
      guard.lock();
    }
  });
  state.started = true;
  return true;
}

UINT CWebConsoleServer::Port() const { return m_state->port; }

std::string CWebConsoleServer::Address() const {
  const std::string& host = m_state->options.listenHost;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(m_state->tls ? "https" : "http") + "://" + shown + ":" +
         std::to_string(m_state->port) + "/";
}

void CWebConsoleServer::Stop() {
  State& state = *m_state;
  // A second Stop, or the destructor after Stop, returns here.
  if (!state.started) return;
  {
    std::lock_guard<std::mutex> guard(state.stopLock);
    state.stopping = true;
  }
  state.stopAsked.notify_all();
  // The sweeper is joined first, so no Sweep runs while TakeAll empties the table.
  if (state.sweeper.Joinable()) state.sweeper.Join();
  // The streams end first, so that no thread of the pool waits on one when the pool stops.
  for (const std::shared_ptr<CWebSession>& session : state.sessions.TakeAll())
    session->End("the web console is stopping");
  // stop makes listen_after_bind return, so the listener can be joined.
  state.http->stop();
  if (state.listener.Joinable()) state.listener.Join();
  state.started = false;
}

// Sums, over the sessions in the table, their streams, queued event bytes and resyncs.
WebConsoleFigures CWebConsoleServer::Figures() {
  WebConsoleFigures figures;
  for (const std::shared_ptr<CWebSession>& session : m_state->sessions.Sessions()) {
    ++figures.sessions;
    figures.streams += session->Events().StreamCount();
    figures.queuedEventBytes += session->Events().QueuedBytes();
    figures.resyncs += session->Events().Resyncs();
  }
  return figures;
}
