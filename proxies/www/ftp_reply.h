// The FTP server's side of FTP over HTTP, read as values: the directory of a 257 reply and the
// lines of a LIST answer (reply framing and 227 replies: proxies/ftp/ftp_control.h). No
// sockets here; the session feeds the lines it reads.
#pragma once

#include <string>

// The directory of a 257 reply (between its first two double quotes), back slashes as slashes
// and a drive part up to ":" dropped; false when there is none.
bool ParsePWDDirectory(const std::string& reply, std::string& directory);

// One line of a LIST answer as a listing entry: skipped for "total" lines, empty lines and names
// with a control byte; broken for a line without a space (the listing ends there).
struct CFTPListingEntry {
  enum class Kind { kSkip, kEntry, kBroken } kind = Kind::kSkip;
  std::string name;
  std::string details;
  bool isDirectory = false;
};
CFTPListingEntry ParseFTPListingLine(const std::string& line);
