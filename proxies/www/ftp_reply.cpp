/*
 * Reads FTP server replies as values: the quoted directory of a 257 reply, and one LIST line split
 * into a last-word name, the details before that name and a directory flag. Neither function keeps
 * state between calls.
 */
#include "proxies/www/ftp_reply.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void TrimEnd(std::string& text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
}

}  // namespace

bool ParsePWDDirectory(const std::string& reply, std::string& directory) {
  const size_t first = reply.find('"');
  if (first == std::string::npos) return false;
  const size_t second = reply.find('"', first + 1);
  // Two adjacent quotes name nothing, so false comes back with directory untouched.
  if (second == std::string::npos || second == first + 1) return false;
  directory = reply.substr(first + 1, second - first - 1);
  std::replace(directory.begin(), directory.end(), '\\', '/');
  const size_t colon = directory.find(':');
  // Example: 257 "C:\dir" becomes C:/dir at the replace, then /dir here; a quoted "C:" alone ends
  // up empty and gives false.
  if (colon != std::string::npos) directory.erase(0, colon + 1);
  return !directory.empty();
}

CFTPListingEntry ParseFTPListingLine(const std::string& received) {
  CFTPListingEntry entry;
  std::string line = received;
  TrimEnd(line);
  const std::string lower = Lowered(line);
  // The search runs on the lowered copy, so a line holding "total" anywhere, in any case, comes
  // back as kSkip with no name.
  if (line.empty() || lower.find("total") != std::string::npos) return entry;
  entry.isDirectory = lower.find("<dir>") != std::string::npos || lower[0] == 'd' || lower[0] == 'l';
  if (lower[0] == 'l') {
    const size_t arrow = line.find("->");
    if (arrow != std::string::npos) {
      // Cuts from the byte before "->" (the space) to the end, so "lrwx ... link -> target" keeps
      // only "link" as its last word.
      line.erase(arrow > 0 ? arrow - 1 : 0);
      TrimEnd(line);
    }
  }
  const size_t space = line.rfind(' ');
  if (space == std::string::npos) {
    entry.kind = CFTPListingEntry::Kind::kBroken;
    return entry;
  }
  entry.name = line.substr(space + 1);
  entry.details = line.substr(0, space);
  // Angle brackets in the details, as in a <DIR> column, become double quotes.
  std::replace(entry.details.begin(), entry.details.end(), '<', '"');
  std::replace(entry.details.begin(), entry.details.end(), '>', '"');
  // A name with a control byte could not be asked for again (such a path is refused): not shown.
  const bool plain = std::none_of(entry.name.begin(), entry.name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  entry.kind = entry.name.empty() || !plain ? CFTPListingEntry::Kind::kSkip
                                            : CFTPListingEntry::Kind::kEntry;
  return entry;
}
