// FTP over HTTP: for an ftp:// URL (and no upstream proxy of the same protocol) the WWW session
// logs in to the FTP server itself, lists a directory as an HTML page, sends a file under an
// HTTP/1.0 header, or stores the body of a PUT. The dialogue runs from the server's replies
// (ProcessFTPReply). The data connection goes to the control connection's peer whatever
// address a 227 reply names; the password never reaches a log line; the body never goes before
// its header.
#include <algorithm>
#include <new>

#include "engine/text_helpers.h"
#include "platform/system_time.h"
#include "proxies/cache/http_date.h"
#include "proxies/www/directory_listing.h"
#include "proxies/www/error_page.h"
#include "proxies/www/mime_types.h"
#include "proxies/www/www_session.h"

namespace {

enum FTPCommand : DWORD {
  kFTPNoop = 1, kFTPUser, kFTPPass, kFTPPasv, kFTPCwd, kFTPPwd, kFTPList, kFTPTypeI, kFTPRetr,
  kFTPStor, kFTPSize, kFTPSyst, kFTPQuit,
};

// The command texts by number; any number not in the table is NOOP.
const struct {
  DWORD number;
  const char* format;
} kFTPCommands[] = {
    {kFTPNoop, "NOOP\r\n"},   {kFTPUser, "USER %s\r\n"}, {kFTPPass, "PASS %s\r\n"},
    {kFTPPasv, "PASV\r\n"},   {kFTPCwd, "CWD %s\r\n"},   {kFTPPwd, "PWD\r\n"},
    {kFTPList, "LIST\r\n"},   {kFTPTypeI, "TYPE I\r\n"}, {kFTPRetr, "RETR %s\r\n"},
    {kFTPStor, "STOR %s\r\n"}, {kFTPSize, "SIZE %s\r\n"}, {kFTPSyst, "SYST\r\n"},
    {kFTPQuit, "QUIT\r\n"},
};

constexpr int kFTPReplyWaitMs = 30000;
constexpr int kFTPPiece = 8096;

int64_t NowSeconds() { return static_cast<int64_t>(GetSystemTimeAsUnixSeconds()); }

}  // namespace

void CWWWSession::FTPProcessRequest() {
  // Through an upstream proxy an FTP URL is an HTTP request to that proxy.
  if (m_ConnectMethod == kConnectUpstreamProxy) {
    m_Protocol = WWW_PROTOCOL_HTTP;
    HTTPProcessRequest();
    return;
  }
  URLDecode(m_Resource, m_FTP.FTPPath);
  // An upload is whole when its announced length has gone: without one it could never end.
  const bool putWithoutLength =
      TextEqualsNoCase(m_Method, "PUT") && clientBodyLeft_ == kBodyUnknown;
  if (putWithoutLength || HasControlBytes(m_FTP.FTPPath) || HasControlBytes(m_FTP.FTPUser) ||
      HasControlBytes(m_FTP.FTPPassword)) {
    // A decoded line break would end the command early and start another.
    SendErrorPage("400 Malformed Request", GetHTTPErrorString("MalformedRequestTitle"),
                  GetHTTPErrorString("MalformedRequestDescription"));
    Terminate(kSessionEndError);
    return;
  }
  try {
    if (!BringServerWithinReach()) return;
    OpenServerEnd();
    MarkRequestSent(false);
  } catch (R4SocketException* e) {
    FailWithSocketError(TakeSocketException(e).ErrorText,
                        "Caught socket exception in CWWWSession::FTPProcessRequest() %s - terminating");
  } catch (const std::bad_alloc&) {
    Log(kLogError, "%s", "Caught memory exception in CWWWSession::FTPProcessRequest() - terminating");
    Terminate(kSessionEndError);
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CWWWSession::FTPProcessRequest() - terminating");
    Terminate(kSessionEndError);
  }
}

bool CWWWSession::FTPState::TakeReplyLine(const std::string& line, int& code) {
  bool last = false;
  code = FTPReplies.Feed(line, last);
  if (!last) {
    // A line of a multi-line reply (the greeting, a login message): its text is kept.
    if (!FTPInMultiLine) FTPReplyText.clear();
    FTPInMultiLine = true;
    const bool opening = line.size() > 3 && line[3] == '-' && code >= 0;
    FTPReplyText += (opening ? line.substr(4) : line) + "\n";
    return false;
  }
  FTPInMultiLine = false;
  FTPReplyLine = line;
  return true;
}

std::string CWWWSession::FTPState::ShownPath() const {
  return FTPPath.empty() ? std::string("/") : FTPPath;
}

std::string CWWWSession::FTPState::URLLogin() const {
  return FTPLoginFromURL ? FTPUser + ":" + FTPPassword + "@" : std::string();
}

bool CWWWSession::FTPState::FromDataSocket(WPARAM wParam) const {
  return FTPDataSocket.SocketHandle != INVALID_SOCKET &&
         static_cast<SOCKET>(wParam) == FTPDataSocket.SocketHandle;
}

void CWWWSession::FTPState::CloseDataSocket() {
  if (FTPDataSocket.SocketHandle != INVALID_SOCKET) CloseQuietly(FTPDataSocket);
}

void CWWWSession::SendFTPCommand(DWORD number, const std::string& argument) {
  const char* format = kFTPCommands[0].format;
  m_FTP.FTPLastCommand = kFTPNoop;
  for (const auto& row : kFTPCommands) {
    if (row.number == number) {
      format = row.format;
      m_FTP.FTPLastCommand = number;
    }
  }
  const std::string text = FillConfiguredText(format, argument);
  // The password never reaches a log line.
  const std::string shown = number == kFTPPass ? std::string("PASS ****\r\n") : text;
  Log(kLogDebug, "FTP Command (Thread %x): %s", static_cast<unsigned>(m_nThreadID), shown.c_str());
  m_ServerSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CWWWSession::OnFTPControlData() {
  while (!Ended() && m_ServerSocket.SocketHandle != INVALID_SOCKET &&
         m_ServerSocket.BytesAvailable() > 0) {
    std::string line;
    m_ServerSocket.ReadLine(line, kFTPReplyWaitMs);
    if (line.empty() || line.back() != '\n') {
      SendErrorPage("504 Gateway Timeout", GetHTTPErrorString("GatewayTimeoutTitle"),
                    GetHTTPErrorString("GatewayTimeoutDescription"));
      EndFTP(kSessionEndError);
      return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    int code = 0;
    if (!m_FTP.TakeReplyLine(line, code)) continue;
    m_ResponseCode = code < 0 ? 0 : static_cast<DWORD>(code);
    Log(kLogDebug, "FTP Response (Thread %x): %s", static_cast<unsigned>(m_nThreadID), line.c_str());
    ProcessFTPReply();
  }
}

void CWWWSession::ProcessFTPReply() {
  const DWORD code = m_ResponseCode;
  const std::string path = m_FTP.ShownPath();
  auto anonymousDenied = [this] {
    SendErrorPage("403 Access Denied", GetHTTPErrorString("AnonymousAccessDeniedTitle"),
                  GetHTTPErrorString("AnonymousAccessDeniedDescription"));
    EndFTP(kSessionEndError);
  };
  auto fileDenied = [this] {
    SendFileDenied();
    EndFTP(kSessionEndError);
  };
  if (m_FTP.FTPUploadDone) {
    // The server has the whole upload (226) or has refused it: the client is told.
    if (code == 226) SendToClient("HTTP/1.0 200 OK\r\n\r\n");
    if (code >= 400) SendFileDenied();
    if (code == 226 || code >= 400) {
      SendFTPCommand(kFTPQuit);
      EndFTP(code == 226 ? kSessionEndNormal : kSessionEndError);
    }
    return;
  }
  switch (m_FTP.FTPLastCommand) {
    case 0:
      if (code == 220) SendFTPCommand(kFTPUser, m_FTP.FTPUser);
      break;
    case kFTPUser:
    case kFTPPass:
      if (code == 331 && m_FTP.FTPLastCommand == kFTPUser) {
        SendFTPCommand(kFTPPass, m_FTP.FTPPassword);
      } else if (code == 530) {
        anonymousDenied();
      } else if (code == 230) {
        // Logged in (also by a server that asks no password and answers USER with 230).
        if (TextEqualsNoCase(m_Method, "PUT")) {
          m_FTP.FTPMode = 2;
          SendFTPCommand(kFTPPasv);
        } else if (TextEqualsNoCase(m_Method, "GET")) {
          SendFTPCommand(kFTPPwd);
        }
      }
      break;
    case kFTPPwd: {
      std::string home;
      if (code == 257 && ParsePWDDirectory(m_FTP.FTPReplyLine, home) && home != "/" &&
          !m_FTP.FTPPath.empty() && m_FTP.FTPPath[0] == '/' && m_FTP.FTPLoginFromURL &&
          !(m_FTP.FTPPath.size() >= home.size() &&
            TextEqualsNoCase(m_FTP.FTPPath.substr(0, home.size()), home)))
        m_FTP.FTPPath.erase(0, 1);  // relative to the login directory
      SendFTPCommand(kFTPSyst);
      break;
    }
    case kFTPSyst:
      if (m_FTP.FTPPath.empty())
        SendFTPCommand(kFTPPasv);
      else
        SendFTPCommand(kFTPCwd, m_FTP.FTPPath);
      break;
    case kFTPCwd:
      if (code == 250) {
        SendFTPCommand(kFTPPasv);
      } else if (code == 550) {
        m_FTP.FTPMode = 1;
        SendFTPCommand(kFTPPasv);
      }
      break;
    case kFTPPasv:
      if (code == 227) OpenFTPDataConnection();
      break;
    case kFTPTypeI:
      if (code == 200) SendFTPCommand(m_FTP.FTPMode == 1 ? kFTPSize : kFTPStor, path);
      break;
    case kFTPSize:
      if (code == 213) {
        std::string size = m_FTP.FTPReplyLine.size() > 4 ? m_FTP.FTPReplyLine.substr(4) : "";
        while (!size.empty() && std::isspace(static_cast<unsigned char>(size.back()))) size.pop_back();
        if (!size.empty() && std::all_of(size.begin(), size.end(), ::isdigit)) m_FTP.FTPFileSize = size;
      }
      SendFTPCommand(kFTPRetr, path);
      break;
    case kFTPRetr:
      if (code == 150 || code == 125) {
        // An unknown size gives no Content-Length rather than an invalid one.
        const std::string length =
            m_FTP.FTPFileSize == "Unknown" ? std::string()
                                       : "Content-Length: " + m_FTP.FTPFileSize + "\r\n";
        SendToClient(FormatString(
            "HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n%s\r\n",
            FormatHTTPDate(NowSeconds()).c_str(), "Korvane Engine", GetMimeType(path).c_str(),
            length.c_str()));
        m_FTP.FTPHeaderSent = true;
        // Data that came before the header waited in the data connection.
        OnFTPData();
        if (m_FTP.FTPDataEnded) OnFTPDataClosed();
      } else if (code == 550) {
        fileDenied();
      }
      break;
    case kFTPStor:
      if (code == 550) {
        fileDenied();
      } else if (code == 200 || code == 125 || code == 150) {
        m_FTP.FTPStoring = true;
        m_FTP.FTPExpectedLength = std::strtoull(GetRequestHeader("Content-Length").c_str(), nullptr, 10);
        if (m_IOCount > 0) {
          m_FTP.FTPDataSocket.Send(m_IOBuffer.data(), m_IOCount, 0);
          m_FTP.FTPUploadSent += static_cast<uint64_t>(m_IOCount);
          m_IOCount = 0;
        }
        m_ClientDataWaiting = FALSE;
        RelayFTPUpload();
      }
      break;
    default:  // LIST, NOOP, QUIT: nothing
      break;
  }
}

void CWWWSession::OpenFTPDataConnection() {
  CFTPHostPort target;
  if (!ParseFTPPassiveReply(m_FTP.FTPReplyLine, target) || target.Port == 0) return;
  const UINT port = target.Port;
  // The data connection goes where the control connection goes, whatever address the reply
  // names: a server cannot point the engine at another host.
  const std::string address = m_ServerSocket.GetPeerAddress();
  m_FTP.FTPDataSocket.Create(SOCKET_STREAM);
  ConnectToServer(m_FTP.FTPDataSocket, address, port);
  m_FTP.FTPDataSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  m_FTP.FTPDataSocket.EnableAsync();
  SendFTPCommand(m_FTP.FTPMode == 0 ? kFTPList : kFTPTypeI);
}

void CWWWSession::OnFTPData() {
  if (m_FTP.FTPMode == 2 || m_FTP.FTPDataSocket.SocketHandle == INVALID_SOCKET) return;
  if (m_FTP.FTPMode == 1) {
    if (!m_FTP.FTPHeaderSent) return;  // left waiting until the header has gone
    // The one place a download's bytes pass (and, at the data connection's close, the rest in
    // OnFTPDataClosed): a cache copy of the file would be written beside this relay. Nothing
    // is cached yet.
    RelayWaiting(m_FTP.FTPDataSocket, m_ClientSocket);
    return;
  }
  if (!m_FTP.FTPListingStarted) SendFTPListingHead();
  std::vector<BYTE> piece(kFTPPiece);
  const int got = m_FTP.FTPDataSocket.BytesAvailable() > 0
                      ? m_FTP.FTPDataSocket.Receive(piece.data(), kFTPPiece, 0)
                      : 0;
  if (got > 0) ParseFTPListing(piece.data(), got);
}

void CWWWSession::SendFTPListingHead() {
  m_FTP.FTPListingStarted = true;
  const std::string path = m_FTP.ShownPath();
  std::string base = "ftp://" + m_FTP.URLLogin() + m_ServerHost;
  if (m_ServerPort != 21) base += FormatString(":%u", static_cast<unsigned>(m_ServerPort));
  if (path[0] != '/') base += "/";
  base += EncodeLinkPath(path);
  if (path.back() != '/') base += "/";
  std::string message = m_FTP.FTPReplyText;
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  SendToClient(ListingResponseHead(NowSeconds()) +
               FTPListingPageHead(path, base, message, ChooseIcon(std::string(), true)));
}

void CWWWSession::ParseFTPListing(const BYTE* data, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    m_FTP.FTPPartialLine += static_cast<char>(data[i]);
    if (data[i] != '\n') continue;
    const CFTPListingEntry entry = ParseFTPListingLine(m_FTP.FTPPartialLine);
    m_FTP.FTPPartialLine.clear();
    if (entry.kind == CFTPListingEntry::Kind::kBroken) {
      SendToClient(lines);
      EndFTP(kSessionEndError);
      return;
    }
    if (entry.kind != CFTPListingEntry::Kind::kEntry) continue;
    lines += ListingLine(EncodeLinkPath(entry.name) + (entry.isDirectory ? "/" : ""),
                         ChooseIcon(entry.isDirectory ? std::string() : entry.name, entry.isDirectory),
                         entry.name, entry.details);
  }
  if (!lines.empty()) SendToClient(lines);
}

void CWWWSession::OnFTPDataClosed() {
  Log(kLogDebug, "Server closed FTP data socket in thread %x\n", static_cast<unsigned>(m_nThreadID));
  if (m_FTP.FTPMode == 2) return;
  if (m_FTP.FTPMode == 1 && !m_FTP.FTPHeaderSent) {
    m_FTP.FTPDataEnded = true;  // the rest goes once the header has
    return;
  }
  if (m_FTP.FTPMode == 0) {
    if (!m_FTP.FTPListingStarted) SendFTPListingHead();
    while (!Ended() && m_FTP.FTPDataSocket.BytesAvailable() > 0) OnFTPData();
    if (Ended()) return;
    SendToClient(ListingPageFoot());
  } else {
    while (RelayWaiting(m_FTP.FTPDataSocket, m_ClientSocket) != 0) {
    }
  }
  try {
    SendFTPCommand(kFTPQuit);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
  EndFTP(kSessionEndNormal);
}

void CWWWSession::RelayFTPUpload() {
  if (!m_FTP.FTPStoring || m_FTP.FTPUploadDone) return;
  if (m_FTP.FTPUploadSent < m_FTP.FTPExpectedLength && m_ClientSocket.BytesAvailable() > 0) {
    const uint64_t left = m_FTP.FTPExpectedLength - m_FTP.FTPUploadSent;
    m_FTP.FTPUploadSent += RelayWaiting(m_ClientSocket, m_FTP.FTPDataSocket,
                                    static_cast<DWORD>(std::min<uint64_t>(left, kRelayAll - 1)));
  }
  if (m_FTP.FTPUploadSent >= m_FTP.FTPExpectedLength) {
    // All of it: the data connection's close tells the server, whose 226 tells the client.
    m_FTP.FTPUploadDone = true;
    CloseQuietly(m_FTP.FTPDataSocket);
  }
}

void CWWWSession::EndFTP(DWORD reason) {
  m_FTP.CloseDataSocket();
  CloseQuietly(m_ClientSocket);
  CloseServerEnd();
  Terminate(reason);
}
