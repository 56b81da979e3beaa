// Fuzzes the uploads a console sends with its commands: the first byte picks the record, the
// rest is its payload, decoded into a fresh object of that class as the commands first do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/location_array.h"
#include "access/right.h"
#include "access/user.h"
#include "admin/console_frame.h"
#include "tests/fuzz/console_fuzz_setup.h"
#include "engine/consumer_adv_opt.h"
#include "framework/lockable_string_map.h"
#include "framework/service_manager.h"
#include "proxies/www/www_service.h"

namespace {

template <class T>
void Decode(std::span<const BYTE> payload) {
  auto pObject = std::make_unique<T>();
  try {
    LoadPlainPayload(payload, *pObject);
  } catch (const std::exception&) {
  }
  // What was loaded must write out again.
  (void)StorePlainPayload(*pObject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareConsoleFuzzing();
  if (size == 0) return 0;
  const std::span<const BYTE> payload(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: Decode<CUser>(payload); break;
    case 1: Decode<CGroup>(payload); break;
    case 2: Decode<CGroupMemberDatabase>(payload); break;
    case 3: Decode<CRight>(payload); break;
    case 4: Decode<CServiceManager>(payload); break;
    case 5: Decode<CLocationArray>(payload); break;
    case 6: Decode<CLockableStringMap>(payload); break;
    case 7: Decode<CConsumerAdvOpt>(payload); break;
    case 8: Decode<CWWWService>(payload); break;
  }
  return 0;
}
