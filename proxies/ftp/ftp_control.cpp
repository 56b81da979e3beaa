/*
 * Parses and formats the FTP control text the proxy handles. It sorts a client command by its
 * word, reads the six comma-separated numbers of a PORT line or a 227 reply into a host-order
 * address and port, and writes those numbers back in the same form. ReadSixNumbers serves both
 * parsers. CFTPReplyReader keeps only the code of an open reply between calls, so lines must be
 * fed to it in the order they arrive.
 */
#include "proxies/ftp/ftp_control.h"

#include "engine/text_helpers.h"
#include "proxies/proxy_login.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads "n,n,n,n,n,n" at text[pos]; on success pos is past the last number.
bool ReadSixNumbers(const std::string& text, size_t& pos, CFTPHostPort& out) {
  UINT numbers[6];
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ',') return false;
      ++pos;
    }
    size_t digits = 0;
    UINT value = 0;
    // At most four digits are read, so the value stays at or below 9999 and cannot overflow before
    // the 255 check; in "00001" the fifth digit is then found where a comma must be.
    while (pos < text.size() && IsDigit(text[pos]) && digits < 4) {
      value = value * 10 + static_cast<UINT>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    numbers[i] = value;
  }
  // Example: "192,168,1,2,19,137" gives Address 0xC0A80102 and Port 19*256+137 = 5001.
  out.Address = (numbers[0] << 24) | (numbers[1] << 16) | (numbers[2] << 8) | numbers[3];
  out.Port = numbers[4] * 256 + numbers[5];
  return true;
}

// The three-digit code at the start of a line, or -1.
int ReplyCode(const std::string& line) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

DWORD ClassifyFTPCommand(const std::string& line) {
  const std::string word = CommandWord(line);
  if (word.empty()) return kFTPCommandEmpty;
  if (word == "USER") return kFTPCommandUser;
  if (word == "PORT") return kFTPCommandPort;
  if (word == "PASV") return kFTPCommandPasv;
  if (word == "QUIT") return kFTPCommandQuit;
  if (word == "EPSV" || word == "EPRT" || word == "LPSV" || word == "LPRT")
    return kFTPCommandExtended;
  return kFTPCommandOther;
}

bool ParseFTPPortCommand(const std::string& line, CFTPHostPort& out) {
  size_t pos = 0;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  const size_t wordEnd = pos;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  // pos == wordEnd means no space or tab followed the command word, so "PORT1,2,3,4,5,6" is
  // refused.
  if (pos == wordEnd || !ReadSixNumbers(line, pos, out)) return false;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  // Trailing blanks, the CR LF included, are allowed; anything else after the sixth number refuses
  // the line.
  return pos == line.size();
}

bool ParseFTPPassiveReply(const std::string& line, CFTPHostPort& out) {
  if (ReplyCode(line) != 227) return false;
  // Scanning starts past the code and its separator, and a run is tried only from the first digit
  // of a number, never from inside one.
  for (size_t start = 4; start < line.size(); ++start) {
    if (!IsDigit(line[start]) || IsDigit(line[start - 1])) continue;
    size_t pos = start;
    // A run that ends just before another digit is refused, such as "...,02551" cut off by the
    // four-digit limit.
    if (ReadSixNumbers(line, pos, out) && (pos == line.size() || !IsDigit(line[pos])))
      return true;
  }
  return false;
}

std::string FormatFTPHostPort(DWORD address, UINT port) {
  // Port 5001 is written as its high and low byte, "19,137".
  return FormatString("%u,%u,%u,%u,%u,%u", (address >> 24) & 255, (address >> 16) & 255,
                      (address >> 8) & 255, address & 255, (port >> 8) & 255, port & 255);
}

int CFTPReplyReader::Feed(const std::string& line, bool& last) {
  const int code = ReplyCode(line);
  // While a reply is open, every line belongs to it whatever it starts with. Only the same code
  // followed by a space closes it: "230-Hi", "text", "230 Done" all return 230, and only the third
  // sets last.
  if (openCode_ >= 0) {
    const int open = openCode_;
    last = code == open && line.size() > 3 && line[3] == ' ';
    if (last) openCode_ = -1;
    return open;
  }
  if (code < 0) {
    last = true;
    return -1;
  }
  // A code followed by anything but '-', a bare "200" included, is a one-line reply.
  last = !(line.size() > 3 && line[3] == '-');
  if (!last) openCode_ = code;
  return code;
}
