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
  URLDecode(m_Resource, ftp_.FTPPath);
  // An upload is whole when its announced length has gone: without one it could never end.
  const bool putWithoutLength =
      TextEqualsNoCase(m_Method, "PUT") && clientBodyLeft_ == kBodyUnknown;
  if (putWithoutLength || HasControlBytes(ftp_.FTPPath) || HasControlBytes(ftp_.FTPUser) ||
      HasControlBytes(ftp_.FTPPassword)) {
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
  ftp_.FTPLastCommand = kFTPNoop;
  for (const auto& row : kFTPCommands) {
    if (row.number == number) {
      format = row.format;
      ftp_.FTPLastCommand = number;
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
    if (!ftp_.TakeReplyLine(line, code)) continue;
    m_ResponseCode = code < 0 ? 0 : static_cast<DWORD>(code);
    Log(kLogDebug, "FTP Response (Thread %x): %s", static_cast<unsigned>(m_nThreadID), line.c_str());
    ProcessFTPReply();
  }
}

void CWWWSession::ProcessFTPReply() {
  const DWORD code = m_ResponseCode;
  const std::string path = ftp_.ShownPath();
  auto anonymousDenied = [this] {
    SendErrorPage("403 Access Denied", GetHTTPErrorString("AnonymousAccessDeniedTitle"),
                  GetHTTPErrorString("AnonymousAccessDeniedDescription"));
    EndFTP(kSessionEndError);
  };
  auto fileDenied = [this] {
    SendFileDenied();
    EndFTP(kSessionEndError);
  };
  if (ftp_.FTPUploadDone) {
    // The server has the whole upload (226) or has refused it: the client is told.
    if (code == 226) SendToClient("HTTP/1.0 200 OK\r\n\r\n");
    if (code >= 400) SendFileDenied();
    if (code == 226 || code >= 400) {
      SendFTPCommand(kFTPQuit);
      EndFTP(code == 226 ? kSessionEndNormal : kSessionEndError);
    }
    return;
  }
  switch (ftp_.FTPLastCommand) {
    case 0:
      if (code == 220) SendFTPCommand(kFTPUser, ftp_.FTPUser);
      break;
    case kFTPUser:
    case kFTPPass:
      if (code == 331 && ftp_.FTPLastCommand == kFTPUser) {
        SendFTPCommand(kFTPPass, ftp_.FTPPassword);
      } else if (code == 530) {
        anonymousDenied();
      } else if (code == 230) {
        // Logged in (also by a server that asks no password and answers USER with 230).
        if (TextEqualsNoCase(m_Method, "PUT")) {
          ftp_.FTPMode = 2;
          SendFTPCommand(kFTPPasv);
        } else if (TextEqualsNoCase(m_Method, "GET")) {
          SendFTPCommand(kFTPPwd);
        }
      }
      break;
    case kFTPPwd: {
      std::string home;
      if (code == 257 && ParsePWDDirectory(ftp_.FTPReplyLine, home) && home != "/" &&
          !ftp_.FTPPath.empty() && ftp_.FTPPath[0] == '/' && ftp_.FTPLoginFromURL &&
          !(ftp_.FTPPath.size() >= home.size() &&
            TextEqualsNoCase(ftp_.FTPPath.substr(0, home.size()), home)))
        ftp_.FTPPath.erase(0, 1);  // relative to the login directory
      SendFTPCommand(kFTPSyst);
      break;
    }
    case kFTPSyst:
      if (ftp_.FTPPath.empty())
        SendFTPCommand(kFTPPasv);
      else
        SendFTPCommand(kFTPCwd, ftp_.FTPPath);
      break;
    case kFTPCwd:
      if (code == 250) {
        SendFTPCommand(kFTPPasv);
      } else if (code == 550) {
        ftp_.FTPMode = 1;
        SendFTPCommand(kFTPPasv);
      }
      break;
    case kFTPPasv:
      if (code == 227) OpenFTPDataConnection();
      break;
    case kFTPTypeI:
      if (code == 200) SendFTPCommand(ftp_.FTPMode == 1 ? kFTPSize : kFTPStor, path);
      break;
    case kFTPSize:
      if (code == 213) {
        std::string size = ftp_.FTPReplyLine.size() > 4 ? ftp_.FTPReplyLine.substr(4) : "";
        while (!size.empty() && std::isspace(static_cast<unsigned char>(size.back()))) size.pop_back();
        if (!size.empty() && std::all_of(size.begin(), size.end(), ::isdigit)) ftp_.FTPFileSize = size;
      }
      SendFTPCommand(kFTPRetr, path);
      break;
    case kFTPRetr:
      if (code == 150 || code == 125) {
        // An unknown size gives no Content-Length rather than an invalid one.
        const std::string length =
            ftp_.FTPFileSize == "Unknown" ? std::string()
                                       : "Content-Length: " + ftp_.FTPFileSize + "\r\n";
        SendToClient(FormatString(
            "HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n%s\r\n",
            FormatHTTPDate(NowSeconds()).c_str(), "Korvane Engine", GetMimeType(path).c_str(),
            length.c_str()));
        ftp_.FTPHeaderSent = true;
        // Data that came before the header waited in the data connection.
        OnFTPData();
        if (ftp_.FTPDataEnded) OnFTPDataClosed();
      } else if (code == 550) {
        fileDenied();
      }
      break;
    case kFTPStor:
      if (code == 550) {
        fileDenied();
      } else if (code == 200 || code == 125 || code == 150) {
        ftp_.FTPStoring = true;
        ftp_.FTPExpectedLength = std::strtoull(GetRequestHeader("Content-Length").c_str(), nullptr, 10);
        if (m_IOCount > 0) {
          ftp_.FTPDataSocket.Send(m_IOBuffer.data(), m_IOCount, 0);
          ftp_.FTPUploadSent += static_cast<uint64_t>(m_IOCount);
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
  if (!ParseFTPPassiveReply(ftp_.FTPReplyLine, target) || target.Port == 0) return;
  const UINT port = target.Port;
  // The data connection goes where the control connection goes, whatever address the reply
  // names: a server cannot point the engine at another host.
  const std::string address = m_ServerSocket.GetPeerAddress();
  ftp_.FTPDataSocket.Create(SOCKET_STREAM);
  ConnectToServer(ftp_.FTPDataSocket, address, port);
  ftp_.FTPDataSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  ftp_.FTPDataSocket.EnableAsync();
  SendFTPCommand(ftp_.FTPMode == 0 ? kFTPList : kFTPTypeI);
}

void CWWWSession::OnFTPData() {
  if (ftp_.FTPMode == 2 || ftp_.FTPDataSocket.SocketHandle == INVALID_SOCKET) return;
  if (ftp_.FTPMode == 1) {
    if (!ftp_.FTPHeaderSent) return;  // left waiting until the header has gone
    // The one place a download's bytes pass (and, at the data connection's close, the rest in
    // OnFTPDataClosed): a cache copy of the file would be written beside this relay. Nothing
    // is cached yet.
    RelayWaiting(ftp_.FTPDataSocket, m_ClientSocket);
    return;
  }
  if (!ftp_.FTPListingStarted) SendFTPListingHead();
  std::vector<BYTE> piece(kFTPPiece);
  const int got = ftp_.FTPDataSocket.BytesAvailable() > 0
                      ? ftp_.FTPDataSocket.Receive(piece.data(), kFTPPiece, 0)
                      : 0;
  if (got > 0) ParseFTPListing(piece.data(), got);
}

void CWWWSession::SendFTPListingHead() {
  ftp_.FTPListingStarted = true;
  const std::string path = ftp_.ShownPath();
  std::string base = "ftp://" + ftp_.URLLogin() + m_ServerHost;
  if (m_ServerPort != 21) base += FormatString(":%u", static_cast<unsigned>(m_ServerPort));
  if (path[0] != '/') base += "/";
  base += EncodeLinkPath(path);
  if (path.back() != '/') base += "/";
  std::string message = ftp_.FTPReplyText;
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  SendToClient(ListingResponseHead(NowSeconds()) +
               FTPListingPageHead(path, base, message, ChooseIcon(std::string(), true)));
}

void CWWWSession::ParseFTPListing(const BYTE* data, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    ftp_.FTPPartialLine += static_cast<char>(data[i]);
    if (data[i] != '\n') continue;
    const CFTPListingEntry entry = ParseFTPListingLine(ftp_.FTPPartialLine);
    ftp_.FTPPartialLine.clear();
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
  if (ftp_.FTPMode == 2) return;
  if (ftp_.FTPMode == 1 && !ftp_.FTPHeaderSent) {
    ftp_.FTPDataEnded = true;  // the rest goes once the header has
    return;
  }
  if (ftp_.FTPMode == 0) {
    if (!ftp_.FTPListingStarted) SendFTPListingHead();
    while (!Ended() && ftp_.FTPDataSocket.BytesAvailable() > 0) OnFTPData();
    if (Ended()) return;
    SendToClient(ListingPageFoot());
  } else {
    while (RelayWaiting(ftp_.FTPDataSocket, m_ClientSocket) != 0) {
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
  if (!ftp_.FTPStoring || ftp_.FTPUploadDone) return;
  if (ftp_.FTPUploadSent < ftp_.FTPExpectedLength && m_ClientSocket.BytesAvailable() > 0) {
    const uint64_t left = ftp_.FTPExpectedLength - ftp_.FTPUploadSent;
    ftp_.FTPUploadSent += RelayWaiting(m_ClientSocket, ftp_.FTPDataSocket,
                                    static_cast<DWORD>(std::min<uint64_t>(left, kRelayAll - 1)));
  }
  if (ftp_.FTPUploadSent >= ftp_.FTPExpectedLength) {
    // All of it: the data connection's close tells the server, whose 226 tells the client.
    ftp_.FTPUploadDone = true;
    CloseQuietly(ftp_.FTPDataSocket);
  }
}

void CWWWSession::EndFTP(DWORD reason) {
  ftp_.CloseDataSocket();
  CloseQuietly(m_ClientSocket);
  CloseServerEnd();
  Terminate(reason);
}
