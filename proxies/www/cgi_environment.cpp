/*
 * Builds the environment strings handed to a CGI program from the facts of one request.
 * BuildCGIEnvironment adds the fixed CGI variables first and the header-derived HTTP_ variables
 * after them, all through Put. Put keeps only the first entry of a name, so no later entry can
 * replace an earlier one. IsHTTPToken screens each header name before it becomes part of a
 * variable name.
 */
#include "proxies/www/cgi_environment.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/text_helpers.h"

namespace {

// Scans the entries so far, so each call costs one pass over the list. The prefix includes "=", so
// a name never matches a longer one that begins with it: PATH does not match an existing PATH_INFO
// entry.
void Put(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (const std::string& entry : environment)
    if (entry.compare(0, prefix.size(), prefix) == 0) return;  // the first of a name holds
  environment.push_back(prefix + value);
}

}  // namespace

bool IsHTTPToken(const std::string& text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

std::vector<std::string> BuildCGIEnvironment(const CCGIRequestFacts& facts) {
  std::vector<std::string> environment;
  Put(environment, "PATH", facts.searchPath);
  Put(environment, "QUERY_STRING", facts.queryString);
  Put(environment, "REQUEST_METHOD", facts.method);
  if (facts.headers.Has("Content-Type"))
    Put(environment, "CONTENT_TYPE", facts.headers.Get("Content-Type"));
  if (facts.headers.Has("Content-Length"))
    Put(environment, "CONTENT_LENGTH", facts.headers.Get("Content-Length"));
  Put(environment, "REMOTE_ADDR", facts.remoteAddress);
  Put(environment, "SERVER_NAME", facts.serverName);
  Put(environment, "SERVER_PORT", FormatString("%u", facts.serverPort));
  Put(environment, "SERVER_PROTOCOL", facts.serverProtocol);
  Put(environment, "SERVER_SOFTWARE", "Pelmor Korvane Engine");
  Put(environment, "GATEWAY_INTERFACE", "CGI/1.1");
  Put(environment, "SCRIPT_NAME", facts.scriptName);
  if (!facts.pathInfo.empty()) {
    Put(environment, "PATH_INFO", facts.pathInfo);
    Put(environment, "PATH_TRANSLATED", facts.pathTranslated);
  }
  // Headers are visited in list order, so for a repeated name the first value wins. A "X-A" header
  // yields HTTP_X-A and HTTP_X_A; a later "X_A" header's HTTP_X_A is then dropped as already
  // present.
  for (const CHTTPHeader& header : facts.headers.Entries()) {
    if (!IsHTTPToken(header.name) || TextEqualsNoCase(header.name, "Proxy") ||
        TextEqualsNoCase(header.name, "Proxy-Authorization"))
      continue;
    const std::string name = "HTTP_" + TextUpperCase(header.name);
    std::string underscored = name;
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    // "Proxy_" spelt with an underscore would still reach HTTP_PROXY.
    if (underscored == "HTTP_PROXY" || underscored == "HTTP_PROXY_AUTHORIZATION") continue;
    Put(environment, name, header.value);
    if (underscored != name) Put(environment, underscored, header.value);
  }
  return environment;
}
