// Fuzzes the console's readable form: JSON text applied to an object of each class that has
// one, through its own registry load in the scratch store. Whatever the text, it is taken or
// refused with a reason, and the object's JSON still reads afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/location.h"
#include "access/location_array.h"
#include "access/right.h"
#include "access/user.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "console/console_json.h"
#include "engine/consumer_adv_opt.h"
#include "engine/engine_classes.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "platform/registry.h"
#include "proxies/cache/www_cache.h"

namespace {

using Json = nlohmann::ordered_json;

void Apply(const Json& json, CObject& object) {
  std::string why;
  if (!ConsoleObjectFromJson(json, object, why) && why.empty()) __builtin_trap();
  Json after;
  if (!ConsoleObjectToJson(object, after, why)) __builtin_trap();
}

template <class T>
void ApplyTo(const Json& json) {
  T object;
  Apply(json, object);
}

void ApplyToService(const Json& json, const char* className) {
  const CRuntimeClass* pClass = CRuntimeClass::FromName(className);
  if (pClass == nullptr) return;
  std::unique_ptr<CService, void (*)(CService*)> pService(
      static_cast<CService*>(pClass->CreateObject()), DestroyService);
  Apply(json, *pService);
}

constexpr const char* kServiceClasses[] = {"CWWWService", "CFTPService", "CTCPMappingService",
                                           "CUDPMappingService", "CDHCPService", "CDNSService",
                                           "CRemoteControlService", "CZNPService"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = (RegisterEngineClasses(), true);
  (void)prepared;
  if (size == 0) return 0;
  // The first byte picks the class; the rest is the JSON text. Without a store of its own,
  // as the console program.
  const Json json = Json::parse(data + 1, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  switch (data[0] % 13) {
    case 0: {
      CUser user("alice", "Alice", "pw", "");
      Apply(json, user);
      break;
    }
    case 1: ApplyTo<CGroup>(json); break;
    case 2: ApplyTo<CRight>(json); break;
    case 3: {
      CLocationArray locations([](const std::string&) { return TRUE; });
      auto* pLocation = new CLocation();
      pLocation->Username = "alice";
      locations.Add(pLocation);
      Apply(json, locations);
      break;
    }
    case 4: {
      CGroupMemberDatabase accounts;
      {
        CRegistryScratch scratch;  // Add saves each account at once
        accounts.Add(new CUser("alice", "Alice", "pw", ""));
        accounts.Add(new CGroup("staff", "Staff"));
      }
      Apply(json, accounts);
      break;
    }
    case 5: ApplyTo<CDialer>(json); break;
    case 6: ApplyTo<CWWWCache>(json); break;
    case 7: ApplyTo<CScheduler>(json); break;
    case 8: {
      CHistoryDatabase history;
      {
        CRegistryScratch scratch;
        history.LoadSettings("History");
      }
      Apply(json, history);
      break;
    }
    case 9: ApplyTo<CConsumerAdvOpt>(json); break;
    default:
      ApplyToService(json, kServiceClasses[(data[0] / 13) % (sizeof kServiceClasses /
                                                               sizeof kServiceClasses[0])]);
      break;
  }
  return 0;
}
