#include "platform/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

void SetCurrentThreadLowestPriority() {
  // On Linux a thread's nice value is its own: PRIO_PROCESS with the thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 19);
}

#ifdef SYS_sched_setattr
namespace {

// The argument of sched_setattr(2) in its first version (48 bytes); the C library wraps no
// such call on every system this builds on.
struct SchedulingAttributes {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for the normal policy: the slice asked for, in ns
  uint64_t deadline;
  uint64_t period;
};
static_assert(sizeof(SchedulingAttributes) == 48);

}  // namespace
#endif

void SetCurrentThreadShortSlice(unsigned microseconds) {
#ifdef SYS_sched_setattr
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return;
  SchedulingAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_OTHER;
  attributes.nice = nice;
  attributes.runtime = static_cast<uint64_t>(microseconds) * 1000;
  ::syscall(SYS_sched_setattr, tid, &attributes, 0u);
#else
  (void)microseconds;
#endif
}
