// CLinkSniffer: recognises the protocol of a redirected TCP connection from the first bytes that
// pass each way (HTTP, SMTP, POP3, FTP, NNTP) and describes what the client does, since the
// engine never saw its request: "http://host/path", "Send mail <to>", "Check mail account
// <user>@<server>", "FTP account <user> on <server>", "Reading news on <server>". It works on
// the bytes of each read (at most the first 512 are examined) and holds no socket.
#pragma once

#include <string>

#include "platform/win_types.h"

enum LinkProtocol : DWORD {
  kLinkUnknown = 0,
  kLinkHTTP = 1,
  kLinkSMTP = 2,
  kLinkPOP3 = 3,
  kLinkFTP = 4,
  kLinkNNTP = 5,
};

// The parts of an HTTP request start that its description shows.
struct CHTTPRequestStart {
  std::string Method;
  std::string URL;   // cut at "?"
  std::string Host;  // from the Host header
  // Whether the method is one that starts a request: GET, POST, HEAD, LINK, UNLINK, DELETE.
  bool IsRequestStart() const;
  // The method and a space (none for GET), "http://", the host and the URL.
  std::string Describe() const;
};
CHTTPRequestStart DescribeHTTPRequest(const std::string& text);

class CLinkSniffer {
 public:
  static constexpr size_t kSniffLength = 512;

  // What one examined read changed.
  struct Outcome {
    bool Described = false;        // a new description (Requested lines and the consoles)
    bool FinishedPrevious = false;  // an HTTP request began after an earlier one on the link
    DWORD SessionType = 0;         // with Described
    std::string Description;       // with Described
  };

  // serverHost is the name the session shows for the remote side; an HTTP Host header may
  // replace a dotted one (ServerHost()).
  explicit CLinkSniffer(const std::string& serverHost) : m_ServerHost(serverHost) {}

  // Whether the next read from that side can still change anything; reads that cannot are
  // not examined.
  bool WantsClient() const;
  bool WantsServer() const;
  Outcome OnClientData(const BYTE* data, size_t length);
  Outcome OnServerData(const BYTE* data, size_t length);

  DWORD Protocol() const { return m_Protocol; }
  const std::string& ServerHost() const { return m_ServerHost; }

 private:
  // The text of the read: its first 512 bytes, up to a NUL.
  static std::string Examine(const BYTE* data, size_t length);
  DWORD DetectServer(const std::string& text);
  DWORD DetectClient(const std::string& text);
  Outcome DescribeClient(const std::string& text);
  Outcome Described(DWORD sessionType, const std::string& description);

  std::string m_ServerHost;
  DWORD m_Protocol = kLinkUnknown;
  bool m_SniffClient = true;
  bool m_SniffServer = true;
  DWORD m_SniffState = 0;  // 0 nothing seen, 1 the client spoke first, 2 the server did
  bool m_FirstData = true;
  bool m_RequestSeen = false;
};
