/*
 * Names the effective user through the reentrant password lookup, falling back to the decimal user
 * number, such as "1000", when no account entry is found.
 */
#include "platform/process_user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

std::string GetProcessUserName() {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(static_cast<unsigned long>(uid));
}
