// Where a request for the engine's own web server leads on disk. A request path is decoded
// into a name below a folder and judged before anything is opened: a ".." segment or a NUL,
// as the path came or once decoded, refuses it; and the name resolved on disk (symbolic links
// followed) must stay inside the resolved folder, so that no link leads a client out of it.
//
//   std::string name;
//   if (!DecodeLocalPath(resource, name)) -> the request leaves its folder (401)
//   CLocalPath where = ResolveBelow(root, name);
//   where.kind: kFile / kFolder (where.path, where.facts), kMissing, kOutside
#pragma once

#include <string>

#include "platform/file_system.h"

// Whether the path holds a ".." segment between slashes or back slashes (or at an end).
bool HasParentSegment(const std::string& path);

// The name that the request path gives: URL-decoded, back slashes as slashes. False when the
// path leaves its folder: a ".." segment or a NUL as it came or once decoded.
bool DecodeLocalPath(const std::string& resource, std::string& name);

enum class LocalPathKind { kFile, kFolder, kMissing, kOutside };

struct CLocalPath {
  LocalPathKind kind = LocalPathKind::kMissing;
  std::string path;  // the resolved path (kFile, kFolder)
  FileFacts facts;   // its size, time and attributes (kFile, kFolder)
};

// Where `name` (a decoded name, "/" between its parts) leads below the folder `root`: the
// resolved path and what it is, kMissing when nothing is there (or root itself is missing),
// kOutside when the resolved path is neither root nor below it.
CLocalPath ResolveBelow(const std::string& root, const std::string& name);

// Whether a name below the program's folder is one of the engine's internal resources: an icon
// "Resources/<name>.gif" with a plain name (no folder, no "..", no NUL).
bool IsInternalResourceName(const std::string& name);
