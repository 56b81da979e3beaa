// The readable form of the configuration objects: each class saved into the scratch registry,
// read out as JSON, and changed back through its own registry load. The process's own store is
// never touched, and a process without one never makes it.
#include "console/console_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/location.h"
#include "access/location_array.h"
#include "access/right.h"
#include "access/user.h"
#include "admin/console_frame.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "engine/consumer_adv_opt.h"
#include "engine/engine_classes.h"
#include "engine/sys_info.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "platform/registry.h"
#include "proxies/cache/www_cache.h"
#include "support/test_home.h"

namespace {

using Json = nlohmann::ordered_json;
using ObjectPtr = std::shared_ptr<CObject>;

ObjectPtr MakeService(const char* className) {
  RegisterEngineClasses();
  const CRuntimeClass* pClass = CRuntimeClass::FromName(className);
  if (pClass == nullptr) return nullptr;
  return ObjectPtr(pClass->CreateObject(),
                   [](CObject* p) { DestroyService(static_cast<CService*>(p)); });
}

ObjectPtr MakeAccounts() {
  auto pAccounts = std::make_shared<CGroupMemberDatabase>();
  CRegistryScratch scratch;  // Add saves each account at once
  pAccounts->Add(new CUser("alice", "Alice", "pw", "first"));
  pAccounts->Add(new CGroup("staff", "Staff"));
  return pAccounts;
}

ObjectPtr MakeLocations() {
  auto pLocations = std::make_shared<CLocationArray>([](const std::string&) { return TRUE; });
  auto* pLocation = new CLocation();
  pLocation->Username = "alice";
  pLocations->Add(pLocation);
  return pLocations;
}

ObjectPtr MakeHistory() {
  auto pHistory = std::make_shared<CHistoryDatabase>();
  CRegistryScratch scratch;
  pHistory->LoadSettings("History");  // takes its folder as the engine's does
  return pHistory;
}

struct JsonCase {
  const char* name;
  std::function<ObjectPtr()> make;
  // The value a change is made to; none: the first number of the tree.
  std::vector<std::string> change = {};
};

const JsonCase kCases[] = {
    {"CUser", [] { return std::make_shared<CUser>("alice", "Alice", "pw", "first"); }},
    {"CGroup", [] { return std::make_shared<CGroup>("staff", "Staff"); }, {"Description"}},
    {"CRight", [] { return std::make_shared<CRight>(); }},
    {"CLocationArray", MakeLocations, {"Location0", "Username"}},
    {"CGroupMemberDatabase", MakeAccounts},
    {"CDialer", [] { return std::make_shared<CDialer>(); }},
    {"CWWWCache", [] { return std::make_shared<CWWWCache>(); }},
    {"CScheduler", [] { return std::make_shared<CScheduler>(); }},
    {"CHistoryDatabase", MakeHistory},
    {"CConsumerAdvOpt", [] { return std::make_shared<CConsumerAdvOpt>(); }},
    {"CWWWService", [] { return MakeService("CWWWService"); }},
    {"CFTPService", [] { return MakeService("CFTPService"); }},
    {"CPOP3Service", [] { return MakeService("CPOP3Service"); }},
    {"CSOCKSService", [] { return MakeService("CSOCKSService"); }},
    {"CTelnetService", [] { return MakeService("CTelnetService"); }},
    {"CRealAudioService", [] { return MakeService("CRealAudioService"); }},
    {"CVDOLiveService", [] { return MakeService("CVDOLiveService"); }},
    {"CXDMAService", [] { return MakeService("CXDMAService"); }},
    {"CTCPMappingService", [] { return MakeService("CTCPMappingService"); }},
    {"CUDPMappingService", [] { return MakeService("CUDPMappingService"); }},
    {"CWRPService", [] { return MakeService("CWRPService"); }},
    {"CRemoteControlService", [] { return MakeService("CRemoteControlService"); }},
    {"CDHCPService", [] { return MakeService("CDHCPService"); }},
    {"CDNSService", [] { return MakeService("CDNSService"); }},
    {"CZNPService", [] { return MakeService("CZNPService"); }},
};

std::vector<BYTE> Bytes(CObject& object) { return StorePlainPayload(object); }

// The first number value of the tree, depth first: its path of keys.
bool FindNumber(const Json& json, std::vector<std::string>& path) {
  for (const auto& [key, value] : json.items()) {
    if (value.is_number_unsigned()) {
      path.push_back(key);
      return true;
    }
  }
  for (const auto& [key, value] : json.items()) {
    if (!value.is_object()) continue;
    path.push_back(key);
    if (FindNumber(value, path)) return true;
    path.pop_back();
  }
  return false;
}

Json& At(Json& json, const std::vector<std::string>& path) {
  Json* pAt = &json;
  for (const std::string& key : path) pAt = &(*pAt)[key];
  return *pAt;
}

// Another value of the same kind.
Json Changed(const Json& value) {
  if (value.is_string()) return value.get<std::string>() + " changed";
  const DWORD number = value.get<DWORD>();
  return number == 0 ? 1 : number - 1;
}

// Values of other kinds than the one given.
std::vector<Json> WrongFor(const Json& value) {
  if (value.is_string()) return {Json(7), Json(true), Json::array(), Json(nullptr)};
  return {Json("7"), Json(4294967296ull), Json(-1), Json(1.5), Json(true), Json::array()};
}

std::string Named(const std::vector<std::string>& path) {
  std::string named;
  for (const std::string& key : path) named += (named.empty() ? "" : "\\") + key;
  return "\"" + named + "\"";
}

class ConsoleJsonTest : public ::testing::TestWithParam<JsonCase> {
 protected:
  void SetUp() override {
    RegisterEngineClasses();
    object_ = GetParam().make();
    ASSERT_NE(object_, nullptr);
    ASSERT_TRUE(HasConsoleJsonForm(*object_));
    std::string why;
    ASSERT_TRUE(ConsoleObjectToJson(*object_, json_, why)) << why;
    ASSERT_TRUE(json_.is_object());
    before_ = Bytes(*object_);
    change_ = GetParam().change;
    if (change_.empty()) {
      ASSERT_TRUE(FindNumber(json_, change_)) << json_.dump();
    }
  }

  // Applies the JSON, which must be refused naming `key`, and the object stays as it was.
  void ExpectRefused(const Json& json, const std::string& key) {
    std::string why;
    EXPECT_FALSE(ConsoleObjectFromJson(json, *object_, why)) << json.dump();
    EXPECT_NE(why.find(key), std::string::npos) << why;
    EXPECT_EQ(Bytes(*object_), before_) << why;
  }

  ObjectPtr object_;
  Json json_;
  std::vector<BYTE> before_;
  std::vector<std::string> change_;
};

// Its own JSON leaves the object as it is; a number changed through JSON lands, and changed
// back gives the very bytes the object had (both through the object's registry load).
TEST_P(ConsoleJsonTest, RoundTripsAndTakesAChange) {
  std::string why;
  ASSERT_TRUE(ConsoleObjectFromJson(json_, *object_, why)) << why;
  EXPECT_EQ(Bytes(*object_), before_);

  const std::vector<std::string>& path = change_;
  const Json changed = Changed(At(json_, path));
  Json change = json_;
  At(change, path) = changed;
  ASSERT_TRUE(ConsoleObjectFromJson(change, *object_, why)) << Named(path) << ": " << why;
  Json after;
  ASSERT_TRUE(ConsoleObjectToJson(*object_, after, why)) << why;
  EXPECT_EQ(At(after, path), changed) << Named(path);

  ASSERT_TRUE(ConsoleObjectFromJson(json_, *object_, why)) << why;
  EXPECT_EQ(Bytes(*object_), before_);
  Json again;
  ASSERT_TRUE(ConsoleObjectToJson(*object_, again, why)) << why;
  EXPECT_EQ(again, json_);
}

// Unknown keys (at the top and in a subkey), a value of the wrong type and numbers out of range
// are refused with the key named, and the object is left as it was.
TEST_P(ConsoleJsonTest, RefusesBadKeysAndValuesNamingThem) {
  Json unknown = json_;
  unknown["NoSuchValue"] = 1;
  ExpectRefused(unknown, "unknown key \"NoSuchValue\"");
  for (const auto& [key, value] : json_.items()) {
    if (!value.is_object()) continue;
    Json inner = json_;
    inner[key]["Frist"] = "x";
    ExpectRefused(inner, "unknown key \"" + key + "\\Frist\"");
    Json flat = json_;
    flat[key] = 7;
    ExpectRefused(flat, "bad value for \"" + key + "\"");
    break;
  }

  const std::vector<std::string>& path = change_;
  const std::string bad = "bad value for " + Named(path);
  for (const Json& value : WrongFor(At(json_, path))) {
    Json wrong = json_;
    At(wrong, path) = value;
    ExpectRefused(wrong, bad);
  }
  // A good number next to a bad one: nothing lands.
  Json mixed = json_;
  At(mixed, path) = Changed(At(json_, path));
  mixed["NoSuchValue"] = 1;
  ExpectRefused(mixed, "NoSuchValue");
  for (const auto& [key, value] : json_.items()) {
    if (!value.is_string()) continue;
    Json wrong = json_;
    wrong[key] = 12;
    ExpectRefused(wrong, "bad value for \"" + key + "\"");
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, ConsoleJsonTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The JSON carries the registry's types in the order the object saved its values.
TEST(ConsoleJsonFormTest, ShowsTheObjectsOwnRegistryForm) {
  RegisterEngineClasses();
  CConsumerAdvOpt options;
  options.EnableDNS = 0;
  Json json;
  std::string why;
  ASSERT_TRUE(ConsoleObjectToJson(options, json, why)) << why;
  EXPECT_EQ(json.dump(), R"({"EnableDebugLogging":0,"EnableDHCP":1,"EnableDNS":0})");

  CUser user("bob", "Bob", "pw", "");
  ASSERT_TRUE(ConsoleObjectToJson(user, json, why)) << why;
  EXPECT_EQ(json["RealName"], "Bob");
  EXPECT_EQ(json["Type"], "User");

  // A value the object does not take back (its type is its class's own) is refused by name.
  Json retyped = json;
  retyped["Type"] = "Group";
  const std::vector<BYTE> before = Bytes(user);
  EXPECT_FALSE(ConsoleObjectFromJson(retyped, user, why));
  EXPECT_NE(why.find("\"Type\""), std::string::npos) << why;
  EXPECT_EQ(Bytes(user), before);

  CSysInfo plain;
  EXPECT_FALSE(HasConsoleJsonForm(plain));
  EXPECT_FALSE(ConsoleObjectToJson(plain, json, why));
  EXPECT_FALSE(ConsoleObjectFromJson(Json::array(), options, why));
}

// A locations array without its account test drops every location it loads: a change is then
// refused rather than losing them.
TEST(ConsoleJsonFormTest, RefusesAChangeTheObjectWouldLose) {
  RegisterEngineClasses();
  CLocationArray withTest([](const std::string&) { return TRUE; });
  auto* pLocation = new CLocation();
  pLocation->Username = "alice";
  withTest.Add(pLocation);
  const std::vector<BYTE> bytes = Bytes(withTest);
  CLocationArray without;
  LoadPlainPayload(bytes, without);
  Json json;
  std::string why;
  ASSERT_TRUE(ConsoleObjectToJson(without, json, why)) << why;
  json["Location0"]["Username"] = "bob";
  EXPECT_FALSE(ConsoleObjectFromJson(json, without, why));
  EXPECT_NE(why.find("Location"), std::string::npos) << why;
  EXPECT_EQ(Bytes(without), bytes);
}

// Neither direction reads or writes the process's store, and a process without one (the
// console program) never makes registry.db.
TEST(ConsoleJsonFormTest, LeavesTheProcessStoreAlone) {
  RegisterEngineClasses();
  TestHome home;
  RegistryCloseStore();  // as the console program: no store selected
  for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"})
    std::filesystem::remove(home.File(file));
  CConsumerAdvOpt options;
  Json json;
  std::string why;
  ASSERT_TRUE(ConsoleObjectToJson(options, json, why)) << why;
  json["EnableDNS"] = 0;
  ASSERT_TRUE(ConsoleObjectFromJson(json, options, why)) << why;
  EXPECT_EQ(options.EnableDNS, 0u);
  EXPECT_FALSE(std::filesystem::exists(home.File("registry.db")));
  EXPECT_FALSE(RegistryHasStore());

  // With a store open: what it holds stays as it was.
  ASSERT_TRUE(RegistryOpenStore(home.File("registry.db")));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Object", KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  const DWORD marker = 5;
  ASSERT_EQ(RegSetValueEx(key, "EnableDNS", REG_DWORD, reinterpret_cast<const BYTE*>(&marker),
                          sizeof marker),
            ERROR_SUCCESS);
  ASSERT_TRUE(ConsoleObjectFromJson(json, options, why)) << why;
  ASSERT_TRUE(ConsoleObjectToJson(options, json, why)) << why;
  DWORD stored = 0;
  DWORD size = sizeof stored;
  ASSERT_EQ(RegQueryValueEx(key, "EnableDNS", nullptr, reinterpret_cast<BYTE*>(&stored), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(stored, marker);
  char name[64];
  DWORD nameSize = sizeof name;
  EXPECT_EQ(RegEnumValue(key, 1, name, &nameSize, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

}  // namespace
