// Fuzzes what FTP over HTTP reads from an FTP server besides its reply framing: LIST lines and
// 257 replies. An entry's name holds no space and no line end; its details hold no angle
// bracket; a directory is never empty and holds no double quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxies/www/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const CFTPListingEntry entry = ParseFTPListingLine(line);
  if (entry.kind == CFTPListingEntry::Kind::kEntry &&
      (entry.name.empty() || entry.name.find_first_of(std::string(" \r\n\0", 4)) != std::string::npos ||
       entry.details.find_first_of("<>") != std::string::npos))
    std::abort();
  std::string directory;
  if (ParsePWDDirectory(line, directory) &&
      (directory.empty() || directory.find('"') != std::string::npos ||
       directory.find('\\') != std::string::npos))
    std::abort();
  return 0;
}
