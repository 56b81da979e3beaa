// Fuzzes the FTP proxy's reading of control text: lines split by the reader, each classified,
// read as a USER login, a PORT command and a 227 reply, and followed as a server reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proxies/ftp/ftp_control.h"
#include "proxies/line_reader.h"
#include "proxies/proxy_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CLineReader reader(4096);
  reader.Append(reinterpret_cast<const char*>(data), size);
  CFTPReplyReader replies;
  std::string line;
  for (CLineReader::Result r; (r = reader.Next(line)) != CLineReader::kNone;) {
    if (r != CLineReader::kLine) continue;
    (void)ClassifyFTPCommand(line);
    CProxyLogin login;
    (void)ParseProxyLogin(line, '@', 21, login);
    CFTPHostPort hp;
    if (ParseFTPPortCommand(line, hp)) (void)FormatFTPHostPort(hp.Address, hp.Port);
    (void)ParseFTPPassiveReply(line, hp);
    bool last = false;
    (void)replies.Feed(line, last);
  }
  return 0;
}
