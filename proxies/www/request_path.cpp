/*
 * Builds the path that URL rules compare. The decoded text is split on "/", and its segments are
 * kept as views into decoded, which outlives them, then joined again.
 */
#include "proxies/www/request_path.h"

#include <string_view>
#include <vector>

#include "engine/text_helpers.h"

std::string NormalisedRequestPath(const std::string& path) {
  std::string decoded;
  PercentDecode(path, decoded);
  std::vector<std::string_view> segments;
  bool endsInSlash = false;
  const std::string_view text(decoded);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    // Every segment sets this, so only the last one counts: "/a/.." gives "/", since the trailing
    // slash is added only when some segment is left.
    endsInSlash = segment.empty() || segment == "." || segment == "..";
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!endsInSlash) {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string normalised;
  if (!decoded.empty() && decoded[0] == '/') normalised = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) normalised += '/';
    normalised.append(segments[i]);
  }
  if (endsInSlash && !segments.empty()) normalised += '/';
  return normalised;
}
