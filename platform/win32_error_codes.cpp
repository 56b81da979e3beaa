/*
 * Maps an errno value to a Win32 error through one table. Its row is picked by the errno value and
 * its column by the ErrnoView, so the same errno can answer differently for each caller. The rows
 * are scanned in order and the first match wins, and the final row with errnoValue 0 matches
 * anything.
 */
#include "platform/win32_error_codes.h"

#include <cerrno>

namespace {

// There is one column per view; kCount equals the number of views because it follows the last one.
constexpr size_t kViews = static_cast<size_t>(ErrnoView::kCount);

struct ErrnoRow {
  int errnoValue;  // 0: the row for every value no other row names
  DWORD byView[kViews];
};

constexpr DWORD kExists = ERROR_ALREADY_EXISTS;
constexpr DWORD kNoPath = ERROR_PATH_NOT_FOUND;
constexpr DWORD kNoFile = ERROR_FILE_NOT_FOUND;
constexpr DWORD kDenied = ERROR_ACCESS_DENIED;
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;
constexpr DWORD kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
constexpr DWORD kTimeout = ERROR_SERVICE_REQUEST_TIMEOUT;
constexpr DWORD kCantWrite = ERROR_CANTWRITE;

// Columns in the order of ErrnoView: file system, current folder, service start, service
// folder, kernel object, event log.
constexpr ErrnoRow kErrnoToWin32[] = {
    {EEXIST, {kExists, kInvalid, kTimeout, kDenied, kDenied, kDenied}},
    {ENOENT, {kNoPath, kNoPath, kNoFile, kNoPath, kNoPath, kDenied}},
    {ENOTDIR, {kNoPath, kNoPath, kNoFile, kNoPath, kNoPath, kDenied}},
    {ENAMETOOLONG, {kNoPath, kInvalid, kTimeout, kDenied, kInvalid, kDenied}},
    {ELOOP, {kNoPath, kInvalid, kTimeout, kDenied, kDenied, kDenied}},
    {EACCES, {kDenied, kDenied, kDenied, kDenied, kDenied, kDenied}},
    {EPERM, {kDenied, kDenied, kDenied, kDenied, kDenied, kDenied}},
    {ENOEXEC, {kDenied, kInvalid, kDenied, kDenied, kDenied, kDenied}},
    {ENOMEM, {kDenied, kInvalid, kNoMemory, kDenied, kNoMemory, kDenied}},
    {EAGAIN, {kDenied, kInvalid, kNoMemory, kDenied, kDenied, kDenied}},
    {EMFILE, {kDenied, kInvalid, kTimeout, kDenied, kNoMemory, kDenied}},
    {ENFILE, {kDenied, kInvalid, kTimeout, kDenied, kNoMemory, kDenied}},
    {ENOSPC, {kDenied, kInvalid, kTimeout, kDenied, kNoMemory, kCantWrite}},
    {0, {kDenied, kInvalid, kTimeout, kDenied, kDenied, kDenied}},
};

}  // namespace

DWORD Win32ErrorFromErrno(int errnoValue, ErrnoView view) {
  // view must be below kCount, because the column index is used unchecked.
  const size_t column = static_cast<size_t>(view);
  // Example: ENOENT under kServiceStart is the second row's third column, ERROR_FILE_NOT_FOUND; a
  // value no row names reaches the last row, giving ERROR_INVALID_PARAMETER under kCurrentFolder.
  for (const ErrnoRow& row : kErrnoToWin32) {
    if (row.errnoValue == errnoValue || row.errnoValue == 0) return row.byView[column];
  }
  return ERROR_ACCESS_DENIED;  // not reached: the last row answers every value
}
