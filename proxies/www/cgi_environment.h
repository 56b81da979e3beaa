// The environment of a CGI program: the CGI/1.1 variables of one request and PATH, nothing of
// the engine's own. Each request header becomes "HTTP_<NAME>" (the name in capitals, its
// hyphens kept, and also with them as underscores as CGI/1.1 programs read it); a header whose
// name is not an HTTP token, and "Proxy" and "Proxy-Authorization" (a client must not set a
// program's proxy, nor hand it the credentials meant for this proxy), give no variable.
#pragma once

#include <string>
#include <vector>

#include "proxies/www/http_header.h"

struct CCGIRequestFacts {
  std::string queryString;
  std::string method;
  std::string remoteAddress;
  std::string serverName;
  unsigned serverPort = 0;
  std::string serverProtocol;
  std::string pathInfo;
  std::string pathTranslated;
  std::string scriptName;
  std::string searchPath;  // PATH
  CHTTPHeaderList headers;
};

// "NAME=value" entries in a fixed order; CONTENT_TYPE and CONTENT_LENGTH only when the request
// has those headers.
std::vector<std::string> BuildCGIEnvironment(const CCGIRequestFacts& facts);

// Whether the text is an HTTP token (a header name): letters, digits and !#$%&'*+-.^_`|~.
bool IsHTTPToken(const std::string& text);
