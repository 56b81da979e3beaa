// CGI programs of the local web server: the program below CGIRoot that the path names runs on
// a private connection (a socket pair, so no other process can reach it) as its standard
// input, output and error, with only the request's CGI variables and PATH. The request's body
// goes to its standard input (which then ends), and its output is answered as a server's
// response; the program and its process group are ended when the session ends.
#include <algorithm>

#include "engine/text_helpers.h"
#include "proxies/www/cgi_environment.h"
#include "proxies/www/cgi_response.h"
#include "proxies/www/error_page.h"
#include "proxies/www/local_path.h"
#include "proxies/www/www_session.h"

namespace {

// Client bytes taken for the program at a time, and how long and how often its input may wait
// for room while it writes nothing (30 s in all).
constexpr int kCGIFeedPiece = 64 * 1024;
constexpr int kCGIFeedWaitMs = 100;
constexpr int kCGIFeedMaxIdleWaits = 300;

// A folder setting with back slashes as slashes and a trailing "/".
std::string WithTrailingSlash(std::string folder) {
  BackslashesToSlashes(folder);
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

void CWWWSession::RunCGI() {
  if (!settings_.EnableCGI) {
    SendErrorPage("200 OK", "Access Denied", "CGI is not enabled on this server");
    Terminate(kSessionEndNormal);
    return;
  }
  std::string name;
  DecodeLocalPath(m_Resource, name);  // judged already by the local branch
  // "/cgi-bin/prog/more": the program "prog", the path information "more".
  std::string rest = name.substr(std::min(name.size(), 1 + settings_.CGILabel.size()));
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  const size_t slash = rest.find('/');
  const std::string script = rest.substr(0, slash);
  const std::string pathInfo = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  const std::string cgiRoot = WithTrailingSlash(settings_.CGIRoot);
  const CLocalPath program =
      script.empty() || settings_.CGIRoot.empty() ? CLocalPath{} : ResolveBelow(cgiRoot, script);
  SOCKET own = INVALID_SOCKET;
  SOCKET childs = INVALID_SOCKET;
  if (program.kind != LocalPathKind::kFile || !OpenChildConnection(own, childs)) {
    SendFileDenied();
    Terminate(kSessionEndNormal);
    return;
  }
  try {
    m_ServerSocket.Attach(own);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    CloseChildEnd(childs);
    CloseChildEnd(own);
    SendFileDenied();
    Terminate(kSessionEndNormal);
    return;
  }
  const std::vector<std::string> environment = SetCGIEnvironment(
      pathInfo, WithTrailingSlash(settings_.ServerRoot) + pathInfo, cgiRoot + script);
  const BOOL started =
      StartChildProgram(program.path, cgiRoot, environment, childs, cgi_.CGIProcess);
  CloseChildEnd(childs);  // the child holds its own copy
  if (!started) {
    CloseServerEnd();
    SendFileDenied();
    Terminate(kSessionEndNormal);
    return;
  }
  cgi_.RunsCGI = true;
  m_ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  m_ServerSocket.EnableAsync();
  // The body goes to the program's standard input, which ends with it.
  MarkRequestSent(clientBodyLeft_ != 0);
  const std::string first(reinterpret_cast<const char*>(m_IOBuffer.data()),
                          static_cast<size_t>(std::max(m_IOCount, 0)));
  m_IOCount = 0;
  m_ClientDataWaiting = FALSE;
  FeedCGIProgram(first);
}

void CWWWSession::FeedCGIProgram(std::string pending) {
  // A program may write its answer before it has read all of its input (one that echoes it):
  // its output is relayed while its input waits for room, so neither side waits for the other.
  int idleWaits = 0;
  std::vector<BYTE> piece(kCGIFeedPiece);
  while (!Ended()) {
    if (pending.empty()) {
      if (clientBodyLeft_ <= 0 || m_ClientSocket.BytesAvailable() == 0) break;
      const int want = static_cast<int>(std::min<int64_t>(clientBodyLeft_, kCGIFeedPiece));
      const int got = m_ClientSocket.Receive(piece.data(), want, 0);
      if (got <= 0) break;
      clientBodyLeft_ -= got;
      pending.assign(reinterpret_cast<const char*>(piece.data()), static_cast<size_t>(got));
    }
    const int sent =
        SendToChild(m_ServerSocket.SocketHandle, pending.data(), static_cast<int>(pending.size()));
    if (sent < 0) {
      // The program reads no more: the rest of the body goes nowhere.
      pending.clear();
      clientBodyLeft_ = 0;
      break;
    }
    m_ServerSocket.BytesSent += static_cast<DWORD>(sent);
    pending.erase(0, static_cast<size_t>(sent));
    if (pending.empty()) {
      idleWaits = 0;
      continue;
    }
    if (m_ServerSocket.BytesAvailable() > 0) {
      OnServerData();
      idleWaits = 0;
    } else if (++idleWaits > kCGIFeedMaxIdleWaits) {
      Log(kLogError, "%s", "CGI program neither reads nor writes - terminating");
      Terminate(kSessionEndError);
      return;
    }
    WaitForChildEnd(m_ServerSocket.SocketHandle, kCGIFeedWaitMs);
  }
  if (Ended()) return;
  if (clientBodyLeft_ <= 0) {
    MarkBodyWhole();
    m_ServerSocket.ShutdownSend();
  }
}

std::vector<std::string> CWWWSession::SetCGIEnvironment(const std::string& pathInfo,
                                                        const std::string& pathTranslated,
                                                        const std::string& scriptName) {
  CCGIRequestFacts facts;
  facts.queryString = m_QueryString;
  facts.method = m_Method;
  facts.remoteAddress = m_ClientAddress;
  facts.serverName = m_ClientLocalAddress;
  facts.serverPort = ClientLocalPort();
  facts.serverProtocol = m_RequestVersion;
  facts.pathInfo = pathInfo;
  facts.pathTranslated = pathTranslated;
  facts.scriptName = scriptName;
  facts.searchPath = ProgramSearchPath();
  facts.headers = m_RequestHeaders;
  return BuildCGIEnvironment(facts);
}

bool CWWWSession::TakeCGIResponseHead() {
  const CCGIResponseHead read =
      ReadCGIResponseHead(reinterpret_cast<const char*>(m_ResponseHeaderBuffer.GetData()),
                          static_cast<size_t>(m_ResponseHeaderBuffer.GetLength()));
  switch (read.kind) {
    case CCGIResponseHead::Kind::kMore:
      return false;
    case CCGIResponseHead::Kind::kUnchanged:
      break;
    case CCGIResponseHead::Kind::kDocument: {
      const std::string body(
          reinterpret_cast<const char*>(m_ResponseHeaderBuffer.GetAt(static_cast<int>(read.bodyStart))),
          static_cast<size_t>(m_ResponseHeaderBuffer.GetLength()) - read.bodyStart);
      m_ResponseHeaderBuffer.Clear();
      if (!m_ResponseHeaderBuffer.Append(read.head.data(), static_cast<int>(read.head.size())) ||
          !m_ResponseHeaderBuffer.Append(body.data(), static_cast<int>(body.size()))) {
        Terminate(kSessionEndOutOfMemory);
        return false;
      }
      break;
    }
  }
  // Read as any other response from here on.
  cgi_.RunsCGI = false;
  return true;
}

bool CWWWSession::CGIState::Running() const { return CGIProcess.processId != 0; }

void CWWWSession::CGIState::End() { EndChildProgram(CGIProcess); }
