// The process's descriptors for tests that run it short of them: the highest one open, and the
// soft open-file limit lowered for as long as an object lives.
#pragma once

#include <sys/resource.h>

#include <algorithm>  // std::max
#include <filesystem>
#include <string>

// The highest descriptor open in the process.
inline int HighestDescriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

// Sets the soft open-file limit (Set) and puts back the one before when it goes.
class DescriptorLimitScope {
 public:
  DescriptorLimitScope() { ::getrlimit(RLIMIT_NOFILE, &m_before); }
  ~DescriptorLimitScope() { ::setrlimit(RLIMIT_NOFILE, &m_before); }
  DescriptorLimitScope(const DescriptorLimitScope&) = delete;
  DescriptorLimitScope& operator=(const DescriptorLimitScope&) = delete;

  // False, with the limit unchanged, when it cannot be set (over the hard limit).
  bool Set(rlim_t soft) {
    if (soft > m_before.rlim_max) return false;
    rlimit lowered = m_before;
    lowered.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }

 private:
  rlimit m_before{};
};
