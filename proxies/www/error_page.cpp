/*
 * Supplies the texts and pages of the proxy's own error replies. GetHTTPErrorString reads a text
 * from the store, passing the built-in default from kErrorStringDefaults. BuildErrorPage joins
 * status, title and text into a whole HTTP/1.0 reply. HTMLEscape turns outside text into character
 * references before such text is put into a page.
 */
#include "proxies/www/error_page.h"

#include <cstring>

#include "engine/registry_helpers.h"

namespace {

const char kHTTPErrorStringsKey[] = "ErrorStrings\\HTTP";

struct ErrorStringDefault {
  const char* valueName;
  const char* text;
};

const ErrorStringDefault kErrorStringDefaults[] = {
    {"AccessDeniedTitle", "Access Denied"},
    {"AccessDeniedDescription", "You do not have sufficient rights for access to this resource"},
    {"ProtocolErrorTitle", "Protocol Error"},
    {"ProtocolErrorDescription", "Only HTTP, FTP and SSL are currently supported"},
    {"MalformedRequestTitle", "Browser Error"},
    {"MalformedRequestDescription", "Your Browser sent a malformed request"},
    {"AnonymousAccessDeniedTitle", "Access Denied"},
    {"AnonymousAccessDeniedDescription", "Anonymous Access Denied"},
    {"GatewayTimeoutTitle", "FTP Error"},
    {"GatewayTimeoutDescription", "FTP Session has timed out"},
    {"FileAccessDeniedTitle", "Access Denied"},
    {"FileAccessDeniedDescription", "File not found or access denied"},
    // The socket error page's text is the socket error's own text.
    {"SocketErrorTitle", "Socket Error"},
};

const char* DefaultErrorString(const char* valueName) {
  if (valueName == nullptr) return "";
  // Scans the fixed table in order; the first matching value name wins, and an unknown name falls
  // through to "".
  for (const ErrorStringDefault& row : kErrorStringDefaults) {
    if (strcmp(row.valueName, valueName) == 0) return row.text;
  }
  return "";
}

}  // namespace

// The texts are no formats: the page puts them in whole, so a "%" in a configured text is
// shown as it is stored.
std::string GetHTTPErrorString(const char* valueName) {
  // A null name returns before any read of the store.
  if (valueName == nullptr) return "";
  return RegGetString(kHTTPErrorStringsKey, valueName, DefaultErrorString(valueName));
}

std::string BuildErrorPage(const std::string& status, const std::string& title,
                           const std::string& text) {
  // Built by appending rather than through a format, so title and text pass through unchanged
  // whatever characters they hold.
  std::string page = "HTTP/1.0 ";
  page += status;
  page += "\r\nPragma: no-cache\r\nContent-type: text/html\r\n\r\n<HTML><HEAD><TITLE>";
  page += title;
  page += "</TITLE></HEAD>\r\n<BODY><H1>";
  page += title;
  page += "</H1><P><P>";
  page += text;
  page += "\r\n</BODY></HTML>\r\n";
  return page;
}

std::string HTMLEscape(const std::string& text) {
  std::string out;
  // The escaped text is never shorter than the input, so this reserve is a lower bound. Bytes
  // other than the five listed are copied unchanged.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}
