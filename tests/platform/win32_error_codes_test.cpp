// The errno table gives each platform call the codes its callers have always seen: the same
// errno answers differently in different views (a missing service program is ERROR_FILE_NOT_FOUND,
// a missing folder elsewhere ERROR_PATH_NOT_FOUND).
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/win32_error_codes.h"

namespace {

// Each row is one case: a view, an errno, and the code Win32ErrorFromErrno must return for them.
// The same errno appears under several views with different answers. For example, EIO gives
// ERROR_INVALID_PARAMETER for kCurrentFolder, ERROR_SERVICE_REQUEST_TIMEOUT for kServiceStart and
// ERROR_ACCESS_DENIED for kKernelObject and kEventLog.
TEST(Win32ErrorCodesTest, EachViewAnswersAsItsCallersExpect) {
  const struct {
    // The caller's table to use. The expected code depends on it as much as on the errno.
    ErrnoView view;
    int errnoValue;
    // The expected Win32 code for this view and errno.
    DWORD error;
  } kCases[] = {
      {ErrnoView::kFileSystem, EEXIST, ERROR_ALREADY_EXISTS},
      {ErrnoView::kFileSystem, ENOENT, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kFileSystem, ENOTDIR, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kFileSystem, ENAMETOOLONG, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kFileSystem, ELOOP, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kFileSystem, EACCES, ERROR_ACCESS_DENIED},
      {ErrnoView::kFileSystem, ENOSPC, ERROR_ACCESS_DENIED},
      {ErrnoView::kCurrentFolder, ENOENT, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kCurrentFolder, ENOTDIR, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kCurrentFolder, EACCES, ERROR_ACCESS_DENIED},
      {ErrnoView::kCurrentFolder, EPERM, ERROR_ACCESS_DENIED},
      {ErrnoView::kCurrentFolder, ELOOP, ERROR_INVALID_PARAMETER},
      {ErrnoView::kCurrentFolder, EIO, ERROR_INVALID_PARAMETER},
      {ErrnoView::kServiceStart, ENOENT, ERROR_FILE_NOT_FOUND},
      {ErrnoView::kServiceStart, ENOTDIR, ERROR_FILE_NOT_FOUND},
      {ErrnoView::kServiceStart, ENOEXEC, ERROR_ACCESS_DENIED},
      {ErrnoView::kServiceStart, EPERM, ERROR_ACCESS_DENIED},
      {ErrnoView::kServiceStart, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {ErrnoView::kServiceStart, EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
      {ErrnoView::kServiceStart, EIO, ERROR_SERVICE_REQUEST_TIMEOUT},
      {ErrnoView::kServiceFolder, ENOENT, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kServiceFolder, ENOTDIR, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kServiceFolder, ENAMETOOLONG, ERROR_ACCESS_DENIED},
      {ErrnoView::kServiceFolder, ENOSPC, ERROR_ACCESS_DENIED},
      {ErrnoView::kKernelObject, ENOENT, ERROR_PATH_NOT_FOUND},
      {ErrnoView::kKernelObject, ENAMETOOLONG, ERROR_INVALID_PARAMETER},
      {ErrnoView::kKernelObject, EMFILE, ERROR_NOT_ENOUGH_MEMORY},
      {ErrnoView::kKernelObject, ENFILE, ERROR_NOT_ENOUGH_MEMORY},
      {ErrnoView::kKernelObject, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {ErrnoView::kKernelObject, ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
      {ErrnoView::kKernelObject, EAGAIN, ERROR_ACCESS_DENIED},
      {ErrnoView::kKernelObject, EIO, ERROR_ACCESS_DENIED},
      {ErrnoView::kEventLog, ENOSPC, ERROR_CANTWRITE},
      {ErrnoView::kEventLog, ENOENT, ERROR_ACCESS_DENIED},
      {ErrnoView::kEventLog, EIO, ERROR_ACCESS_DENIED},
  };
  // EXPECT rather than ASSERT, so a wrong row is reported and the rows after it are still checked.
  for (const auto& c : kCases) {
    // A failure otherwise shows only the two codes. The trace adds the view, printed as its
    // integer value, and the errno number to identify the row.
    SCOPED_TRACE(testing::Message() << "view " << static_cast<int>(c.view) << " errno "
                                    << c.errnoValue);
    // Win32ErrorFromErrno takes the errno first and the view second.
    EXPECT_EQ(c.error, Win32ErrorFromErrno(c.errnoValue, c.view));
  }
}

}  // namespace
