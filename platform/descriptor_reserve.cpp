/*
 * Measures the reserve from the soft open-file limit, read on every call; an unlimited or
 * unreadable limit counts as 0, leaving the reserve empty and no descriptor in it.
 */
#include "platform/descriptor_reserve.h"

#include <sys/resource.h>

#include <algorithm>

namespace {

constexpr rlim_t kLeastReserve = 32;
constexpr rlim_t kMostReserve = 4096;

// The soft open-file limit now (tests and benchmarks lower it while the process runs).
rlim_t SoftLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

rlim_t ReserveOf(rlim_t limit) {
  // Limit 40: 40/20 = 2 rises to 32, then half the limit caps it at 20.
  return std::min(std::clamp(limit / 20, kLeastReserve, kMostReserve), limit / 2);
}

}  // namespace

DWORD DescriptorReserveSize() { return static_cast<DWORD>(ReserveOf(SoftLimit())); }

BOOL DescriptorWithinReserve(int descriptor) {
  const rlim_t limit = SoftLimit();
  if (limit == 0 || descriptor < 0) return FALSE;
  return static_cast<rlim_t>(descriptor) >= limit - ReserveOf(limit) ? TRUE : FALSE;
}
