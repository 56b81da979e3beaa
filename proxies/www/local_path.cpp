/*
 * Judges a request's name before anything is opened. HasParentSegment and DecodeLocalPath refuse a
 * name by its text, and ResolveBelow places the decoded name on disk, keeping it only if its
 * resolved path stays under the resolved root. IsInternalResourceName admits only plain icon
 * names.
 */
#include "proxies/www/local_path.h"

#include "engine/text_helpers.h"

bool HasParentSegment(const std::string& path) {
  size_t start = 0;
  // The bound is <= so the segment after the last separator is checked too: "a/.." and "..\\b"
  // give true, "..." and "a..b" do not, and an empty path gives false.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool DecodeLocalPath(const std::string& resource, std::string& name) {
  name.clear();
  std::string decoded;
  URLDecode(resource, decoded);
  if (resource.find('\0') != std::string::npos || decoded.find('\0') != std::string::npos)
    return false;
  if (HasParentSegment(resource) || HasParentSegment(decoded)) return false;
  BackslashesToSlashes(decoded);
  name = decoded;
  return true;
}

CLocalPath ResolveBelow(const std::string& root, const std::string& name) {
  CLocalPath where;
  const std::string resolvedRoot = ResolvedPath(root);
  if (resolvedRoot.empty()) return where;
  std::string joined = resolvedRoot;
  if (!name.empty() && name[0] != '/') joined += '/';
  joined += name;
  const std::string resolved = ResolvedPath(joined);
  if (resolved.empty()) return where;
  // A shared prefix alone is not enough: with root "/srv/www", "/srv/wwwx" fails the '/' test. A
  // root of "/" contains everything.
  const bool inside =
      resolved == resolvedRoot ||
      (resolved.compare(0, resolvedRoot.size(), resolvedRoot) == 0 &&
       (resolvedRoot == "/" || resolved[resolvedRoot.size()] == '/'));
  if (!inside) {
    where.kind = LocalPathKind::kOutside;
    return where;
  }
  if (!GetFileFacts(resolved, where.facts)) return where;
  where.path = resolved;
  where.kind = where.facts.isFolder ? LocalPathKind::kFolder : LocalPathKind::kFile;
  return where;
}

bool IsInternalResourceName(const std::string& name) {
  static const std::string kFolder = "Resources/";
  static const std::string kExtension = ".gif";
  // At least one character must lie between "Resources/" and ".gif", so "Resources/.gif" is
  // refused.
  if (name.size() <= kFolder.size() + kExtension.size()) return false;
  if (name.compare(0, kFolder.size(), kFolder) != 0) return false;
  if (name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
    return false;
  const std::string plain = name.substr(kFolder.size());
  return plain.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
         !HasParentSegment(plain) && plain[0] != '.';
}
