/*
 * Readies the process for many sockets: lifts the soft open-file limit to the hard limit, or to
 * the kernel's nr_open ceiling when that set fails, then ignores SIGPIPE.
 */
#include "platform/socket_startup.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

BOOL WSAStartupPlatform() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return FALSE;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      // An unlimited hard limit: the kernel's own ceiling (fs.nr_open) is the most there is.
      limit.rlim_cur = soft;
      if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long ceiling = 0;
        if (std::fscanf(f, "%lu", &ceiling) == 1 && ceiling > soft) limit.rlim_cur = ceiling;
        std::fclose(f);
      }
      // Fails, with the soft limit left unchanged, when nr_open could not be read or is no higher
      // than it.
      if (limit.rlim_cur == soft || setrlimit(RLIMIT_NOFILE, &limit) != 0) return FALSE;
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0 ? TRUE : FALSE;
}
