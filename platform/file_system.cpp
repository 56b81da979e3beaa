/*
 * Wraps POSIX calls for folders and files in the BOOL-returning style the engine expects. Only
 * CreateDirectory sets the last error; OpenFile and the first ReadFileContents leave errno for the
 * caller, while the second ReadFileContents and ReplaceFileContents spell their failure out as
 * text. Every file opened here is close-on-exec.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32_error_codes.h"

BOOL CreateDirectory(const std::string& path) {
  if (path.empty()) {
    // An empty path is refused before mkdir, with the error a missing parent gives.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // mkdir is not interrupted by signals on Linux, so there is nothing to retry.
  if (mkdir(path.c_str(), 0750) != 0) {
    SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kFileSystem));
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void CreateFolders(const std::string& path) {
  // Starting at 1 keeps a leading slash from yielding an empty name: "/a/b" makes "/a" then
  // "/a/b", "a/b" makes "a" then "a/b"; a level that fails, such as one that exists, is ignored.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    CreateDirectory(path.substr(0, at));
  CreateDirectory(path);
}

BOOL FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? TRUE : FALSE;
}

BOOL FileIsMissing(const std::string& path) {
  struct stat st;
  // errno is read only after stat fails; ENOTDIR means a name on the way is a file, while EACCES
  // and other errors leave the answer open.
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) ? TRUE : FALSE;
}

std::FILE* OpenFile(const std::string& path, FileOpening how) {
  switch (how) {
    case FileOpening::kRead:
      // The 'e' in each mode is glibc's close-on-exec flag.
      return std::fopen(path.c_str(), "rbe");
    case FileOpening::kWrite:
      return std::fopen(path.c_str(), "wbe");
    case FileOpening::kAppend:
      return std::fopen(path.c_str(), "abe");
    case FileOpening::kUpdate:
      break;
  }
  // No fopen mode both creates a missing file and keeps an existing one ("r+" needs it, "w+"
  // empties it), so the descriptor is opened by hand.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "r+b");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

BOOL ReadFileContents(const std::string& path, std::string& text) {
  text.clear();
  std::FILE* file = OpenFile(path, FileOpening::kRead);
  if (file == nullptr) return FALSE;
  char chunk[65536];
  // End of file and a read error both stop the loop, and TRUE is returned either way.
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  std::fclose(file);
  return TRUE;
}

BOOL DeleteFile(const std::string& path) {
  return std::remove(path.c_str()) == 0 ? TRUE : FALSE;
}

BOOL RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? TRUE : FALSE;
}

BOOL SetFileSize(const std::string& path, uint64_t size) {
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? TRUE : FALSE;
}

BOOL ReplaceFileContents(const std::string& path, const std::string& text, std::string* failure) {
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *failure = "Cannot create " + path + ": " + strerror(errno);
    return FALSE;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      *failure = "Cannot write " + path + ": " + strerror(written < 0 ? errno : ENOSPC);
      close(fd);
      unlink(temporary.c_str());
      return FALSE;
    }
    done += static_cast<size_t>(written);
  }
  // close is checked because a deferred write error can surface there; the rename then swaps the
  // whole file in at once.
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    *failure = "Cannot write " + path + ": " + strerror(errno);
    // The message is built before unlink, so errno is still that of close or rename.
    unlink(temporary.c_str());
    return FALSE;
  }
  return TRUE;
}

BOOL ReadFileContents(const std::string& path, size_t maxBytes, std::string& text,
                      std::string* failure) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *failure = "Cannot read " + path + ": " + strerror(errno);
    return FALSE;
  }
  text.clear();
  char block[4096];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *failure = "Cannot read " + path + ": " + strerror(errno);
      close(fd);
      return FALSE;
    }
    if (got == 0) break;
    // Checked before appending, so text never passes maxBytes: with 5000, a 5000-byte file reads
    // as 4096 then 904, a 5001-byte one fails.
    if (text.size() + static_cast<size_t>(got) > maxBytes) {
      *failure = "Cannot read " + path + ": longer than " + std::to_string(maxBytes) + " bytes";
      close(fd);
      return FALSE;
    }
    text.append(block, static_cast<size_t>(got));
  }
  close(fd);
  return TRUE;
}

BOOL GetFileFacts(const std::string& path, FileFacts& facts) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return FALSE;
  facts.isFolder = S_ISDIR(st.st_mode);
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.diskBytes = static_cast<uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512 bytes
  facts.lastWriteSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  // Only the owner's write bit counts, not whether the caller may write.
  facts.readOnly = (st.st_mode & S_IWUSR) == 0;
  const size_t slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // ".profile" is hidden; "." and ".." are not, nor a path ending in '/', whose last name is
  // empty.
  facts.hidden = !last.empty() && last[0] == '.' && last != "." && last != "..";
  return TRUE;
}

uint64_t FileSystemBlockSize(const std::string& path) {
  struct statvfs fs {};
  if (path.empty() || ::statvfs(path.c_str(), &fs) != 0) return 0;
  // f_frsize is the fragment size that blocks are counted in; f_bsize serves when it is 0.
  return static_cast<uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
}

std::string ResolvedPath(const std::string& path) {
  if (path.empty()) return "";
  // realpath with a null buffer allocates the result, which must be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string text(resolved);
  std::free(resolved);
  return text;
}

BOOL ListFolder(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return FALSE;
  while (const dirent* entry = ::readdir(folder)) names.emplace_back(entry->d_name);
  ::closedir(folder);
  return TRUE;
}
