// What the console's fuzz targets need before their first input: every class that a payload
// may name. (Loading an object reaches no engine.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "admin/console_frame.h"

#include "access/access_classes.h"
#include "admin/admin_classes.h"
#include "framework/framework_classes.h"
#include "proxies/proxies_classes.h"

inline void PrepareConsoleFuzzing() {
  static const bool prepared = [] {
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    RegisterProxiesClasses();
    RegisterAdminClasses();
    return true;
  }();
  (void)prepared;
}

// A frame source over the fuzzer's bytes from `at` on, as a connection would give them.
inline FrameByteSource FuzzBytesSource(const uint8_t* data, size_t size, size_t& at) {
  return [data, size, &at](void* buffer, int length) {
    const size_t n = std::min(static_cast<size_t>(length), size - at);
    std::copy_n(data + at, n, static_cast<uint8_t*>(buffer));
    at += n;
    return static_cast<int>(n);
  };
}
