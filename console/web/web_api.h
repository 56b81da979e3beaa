// The API's calls that speak to the engine for a signed-in browser: one handler per route, each
// making its requests through the session's console connection and answering JSON. The server
// (web_server.cpp) has already found the session, checked the CSRF token of a change and read
// the body; a handler sees neither HTTP nor the cookie.
//
// The engine's outcomes become statuses in one place (ResultAnswer): a refusal is 403 with the
// person's own words ("you may not add user bob: it needs the UserAdd right"), a message box 409
// with its text, a failure inside the engine 500, a lost connection 502.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console_client.h"

class CWebSession;

// What a call answers: the status and the JSON body.
struct WebAnswer {
  int status = 200;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
};

// {"error": text} with the status.
WebAnswer ErrorAnswer(int status, const std::string& text);
// The answer to a request that was not done (see above); `action` says what it was ("add user
// bob"). 200 with an empty object for one that was done.
WebAnswer ResultAnswer(const ConsoleResult& result, const std::string& action);

// One call: the session, the body (an empty object for a call without one) and the items of
// the path that the route's pattern matched (decoded).
struct WebCall {
  CWebSession& session;
  const nlohmann::ordered_json& body;
  const std::vector<std::string>& items;
};

using WebHandler = WebAnswer (*)(WebCall& call);

struct WebRoute {
  const char* method;   // "GET", "POST", "PUT", "DELETE"
  const char* pattern;  // a regular expression of the path; each group is one item
  WebHandler handler;
};

// Every route of the engine's objects.
const std::vector<WebRoute>& WebApiRoutes();
