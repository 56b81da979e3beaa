/*
 * Implements the sniffer: each examined read is reduced to its text, the protocol is guessed from
 * whichever side spoke first, and later client reads are matched against that protocol's commands
 * to build a description. m_SniffState records which side spoke first and m_FirstData whether any
 * read has been examined yet; both steer detection. For that reason each On... method sets the
 * state, detects, describes, and only then clears m_FirstData. SMTP, POP3, FTP and NNTP give one
 * description through Described, which stops all sniffing; HTTP keeps describing every client
 * request.
 */
#include "proxies/redirector/link_sniffer.h"

#include <cstring>

#include "engine/text_helpers.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"

namespace {

// Whether the text's first four characters are the command word, without regard to case.
bool StartsWithWord(const std::string& text, const char* word) {
  return text.size() >= 4 && TextEqualsNoCase(text.substr(0, 4), word);
}

// Case-sensitive prefix test; a text shorter than the prefix never matches. Server text is
// uppercased before it reaches here, client text is not, so "helo" from a client does not count as
// SMTP.
bool StartsWithExactly(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
}

// Strips trailing spaces, tabs, CR and LF; a text made only of these becomes empty.
std::string TrimRight(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                     text[end - 1] == '\n'))
    --end;
  return text.substr(0, end);
}

// The text, trailing white space removed, from its sixth character on.
std::string Argument(const std::string& text) {
  const std::string trimmed = TrimRight(text);
  // "USER bob\r\n" gives "bob"; "RCPT TO:<a@b>" gives "TO:<a@b>"; "USER \r\n" trims to four
  // characters and gives an empty argument.
  return trimmed.size() > 5 ? trimmed.substr(5) : std::string();
}

// Both tests must hold: the host must parse as a dotted address and hold only digits and dots, so
// a name such as "mail.example" is never dotted.
bool IsDotted(const std::string& host) {
  return !host.empty() && ParseDottedAddress(host) != 0xFFFFFFFF &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

bool CHTTPRequestStart::IsRequestStart() const {
  // The method is compared without regard to case, so "get" counts as a request start.
  for (const char* method : {"GET", "POST", "HEAD", "LINK", "UNLINK", "DELETE"})
    if (TextEqualsNoCase(Method, method)) return true;
  return false;
}

std::string CHTTPRequestStart::Describe() const {
  std::string text = TextEqualsNoCase(Method, "GET") ? std::string() : Method + " ";
  return text + "http://" + Host + URL;
}

CHTTPRequestStart DescribeHTTPRequest(const std::string& text) {
  CHTTPRequestStart request;
  // States: 0 collects the method up to the first space, 1 collects the URL up to a space or "?",
  // 2 skips ahead to a Host header, 3 collects the host up to the line end. For "GET /a?b=1
  // HTTP/1.0\r\nHost: x.y\r\n" the result is Method "GET", URL "/a" and Host "x.y".
  int state = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case 0:
        if (c == ' ') state = 1;
        else request.Method += c;
        break;
      case 1:
        if (c == ' ' || c == '?') state = 2;
        else request.URL += c;
        break;
      case 2:
        // The five characters just before position i are tested, so the character at i (the space
        // after "Host:") is used up by the state change and never added.
        if (i >= 5 && TextEqualsNoCase(text.substr(i - 5, 5), "HOST:")) state = 3;
        break;
      default:
        if (c == '\r' || c == '\n') return request;
        if (c != ' ') request.Host += c;
        break;
    }
  }
  // Reaching the end without a line end still returns what was gathered; a Host header beyond the
  // examined bytes leaves Host empty.
  return request;
}

std::string CLinkSniffer::Examine(const BYTE* data, size_t length) {
  // At most kSniffLength bytes, cut at the first NUL: a 700-byte read with a NUL at offset 10
  // gives a 10-character text.
  const size_t n = length < kSniffLength ? length : kSniffLength;
  const void* nul = std::memchr(data, 0, n);
  const size_t end = nul == nullptr ? n : static_cast<size_t>(static_cast<const BYTE*>(nul) - data);
  return std::string(reinterpret_cast<const char*>(data), end);
}

bool CLinkSniffer::WantsServer() const {
  // Only the server's very first data can help, and only while the protocol is still unknown.
  return m_SniffServer && m_FirstData && m_Protocol == kLinkUnknown;
}

bool CLinkSniffer::WantsClient() const {
  if (!m_SniffClient) return false;
  // A client that spoke first without HTTP can never be recognised later.
  return m_Protocol != kLinkUnknown || m_SniffState != 1 || m_FirstData;
}

CLinkSniffer::Outcome CLinkSniffer::OnServerData(const BYTE* data, size_t length) {
  const std::string text = Examine(data, length);
  // The state is set before detection because DetectServer only works in state 2; server data
  // never produces a description.
  if (m_SniffState == 0) m_SniffState = 2;
  if (m_Protocol == kLinkUnknown) m_Protocol = DetectServer(text);
  m_FirstData = false;
  return Outcome{};
}

CLinkSniffer::Outcome CLinkSniffer::OnClientData(const BYTE* data, size_t length) {
  const std::string text = Examine(data, length);
  if (m_SniffState == 0) m_SniffState = 1;
  if (m_Protocol == kLinkUnknown) m_Protocol = DetectClient(text);
  // The read that has just identified the protocol is described too, so the first HTTP request is
  // shown at once.
  Outcome outcome = DescribeClient(text);
  m_FirstData = false;
  return outcome;
}

DWORD CLinkSniffer::DetectServer(const std::string& text) {
  // Only a server that spoke first, on the first examined read, is judged.
  if (m_SniffState != 2 || !m_FirstData) return kLinkUnknown;
  const std::string upper = TextUpperCase(text);
  if (StartsWithExactly(upper, "220")) {
    // FTP is tested before SMTP, so a 220 banner mentioning both counts as FTP. A 220 banner with
    // neither stays unknown, and the client's HELO, EHLO or USER may still decide.
    if (upper.find("FTP") != std::string::npos) {
      m_RequestSeen = true;
      return kLinkFTP;
    }
    return upper.find("SMTP") != std::string::npos ? kLinkSMTP : kLinkUnknown;
  }
  if (StartsWithExactly(upper, "+OK")) return kLinkPOP3;
  for (const char* code : {"200", "201", "202"})
    if (StartsWithExactly(upper, code)) return kLinkNNTP;
  return kLinkUnknown;
}

DWORD CLinkSniffer::DetectClient(const std::string& text) {
  if (m_SniffState == 1) {
    // "HTTP" is searched anywhere in the client's first read, not only at its start.
    if (m_FirstData && text.find("HTTP") != std::string::npos) {
      m_RequestSeen = true;
      return kLinkHTTP;
    }
    return kLinkUnknown;
  }
  // With the server first, the client's commands can decide at any later read, since m_FirstData
  // is not required here.
  if (m_SniffState != 2) return kLinkUnknown;
  if (StartsWithExactly(text, "HELO") || StartsWithExactly(text, "EHLO")) return kLinkSMTP;
  if (StartsWithExactly(text, "USER")) {
    m_RequestSeen = true;
    return kLinkFTP;
  }
  return kLinkUnknown;
}

CLinkSniffer::Outcome CLinkSniffer::Described(DWORD sessionType, const std::string& description) {
  Outcome outcome;
  outcome.Described = true;
  outcome.SessionType = sessionType;
  outcome.Description = description;
  // Clearing both flags makes WantsClient and WantsServer false, so no later read is examined.
  m_SniffClient = false;
  m_SniffServer = false;
  return outcome;
}

CLinkSniffer::Outcome CLinkSniffer::DescribeClient(const std::string& text) {
  switch (m_Protocol) {
    case kLinkHTTP: {
      Outcome outcome;
      const CHTTPRequestStart request = DescribeHTTPRequest(text);
      if (request.IsRequestStart()) {
        // The first request is never reported as finishing a previous one because m_FirstData is
        // still true; the second request, with m_RequestSeen set by the first, is.
        outcome.FinishedPrevious = m_RequestSeen && !m_FirstData;
        if (!request.Host.empty() && IsDotted(m_ServerHost)) m_ServerHost = request.Host;
        outcome.Described = true;
        outcome.SessionType = kSessionTypeWWW;
        outcome.Description = request.Describe();
        m_RequestSeen = true;
      } else {
        // Any read that is not a request start (such as a body) clears the flag, so the next
        // request start after it does not report FinishedPrevious.
        m_RequestSeen = false;
      }
      m_SniffServer = false;  // the client side stays examined: every request is described
      return outcome;
    }
    case kLinkSMTP:
      // Other SMTP commands, such as MAIL or HELO, describe nothing and leave sniffing on.
      if (StartsWithWord(text, "RCPT"))
        return Described(kSessionTypeSMTP, FormatString("Send mail %s", Argument(text).c_str()));
      return Outcome{};
    case kLinkPOP3:
      if (StartsWithWord(text, "USER"))
        return Described(kSessionTypePOP3, FormatString("Check mail account %s@%s",
                                                        Argument(text).c_str(),
                                                        m_ServerHost.c_str()));
      if (StartsWithWord(text, "APOP")) {
        const std::string rest = text.size() > 5 ? text.substr(5) : std::string();
        const size_t space = rest.find(' ');
        // "APOP bob 1f2e" gives "bob"; with no space after the name the account is "Unknown".
        const std::string account = space == std::string::npos ? "Unknown" : rest.substr(0, space);
        return Described(kSessionTypePOP3, FormatString("Check mail account %s@%s [using APOP]",
                                                        account.c_str(), m_ServerHost.c_str()));
      }
      return Outcome{};
    case kLinkFTP:
      if (StartsWithWord(text, "USER"))
        return Described(kSessionTypeFTP, FormatString("FTP account %s on %s",
                                                       Argument(text).c_str(),
                                                       m_ServerHost.c_str()));
      return Outcome{};
    case kLinkNNTP:
      // For NNTP the first client read after detection is described, whatever it holds.
      return Described(kSessionTypeNNTP,
                       FormatString("Reading news on %s", m_ServerHost.c_str()));
    default:
      return Outcome{};
  }
}
