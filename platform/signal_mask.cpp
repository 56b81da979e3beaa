#include "platform/signal_mask.h"

#include <pthread.h>

#include <cstring>

namespace {

struct KnownMask {
  sigset_t mask;
  bool known = false;
};
thread_local KnownMask t_mask;

bool SameMask(const sigset_t& a, const sigset_t& b) {
  // Equal bytes are the same mask (the common case: a worker that carries its creator's); only
  // masks that differ somewhere are asked signal by signal, as bits beyond the signals may vary.
  if (std::memcmp(&a, &b, sizeof a) == 0) return true;
  for (int signo = 1; signo < NSIG; ++signo)
    if (sigismember(&a, signo) != sigismember(&b, signo)) return false;
  return true;
}

}  // namespace

void GetThreadSignalMask(sigset_t* mask) {
  if (!t_mask.known) {
    pthread_sigmask(SIG_SETMASK, nullptr, &t_mask.mask);
    t_mask.known = true;
  }
  *mask = t_mask.mask;
}

void SetThreadSignalMask(const sigset_t& mask) {
  if (t_mask.known && SameMask(t_mask.mask, mask)) return;
  if (pthread_sigmask(SIG_SETMASK, &mask, nullptr) != 0) {
    t_mask.known = false;
    return;
  }
  // Read back rather than copied: the system may keep some signals out of any mask.
  t_mask.known = pthread_sigmask(SIG_SETMASK, nullptr, &t_mask.mask) == 0;
}

void ChangeThreadSignalMask(int how, const sigset_t& set, sigset_t* previous) {
  pthread_sigmask(how, &set, previous);
  t_mask.known = false;  // asked again when next wanted
}
