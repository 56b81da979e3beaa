// The right types: what each of the engine's thirteen global rights allows, where the engine
// keeps it in the registry, and what a right of that type gets when it has no description at
// start. Types 0 to 2 are also the types of every service's own rights, which may include the
// global right of their type.
#pragma once

#include "platform/win_types.h"

enum RightType : LONG {
  RightAccess = 0,
  RightStartStop = 1,
  RightEdit = 2,
  RightUserAdd = 3,
  RightServiceAdd = 4,
  RightActivityMonitor = 5,
  RightActivityControl = 6,
  RightPolicyEdit = 7,
  RightDialerEdit = 8,
  RightCacheManagement = 9,
  RightShutdown = 10,
  RightReserved = 11,  // keeps its place among the thirteen; consulted by nothing
  RightScheduler = 12,
};
constexpr int kRightTypeCount = 13;
// The types below this one have a global right that rights of the same type may include.
constexpr LONG kDefaultRightTypeCount = 3;

struct GlobalRightInfo {
  // The right's subkey of the product key; nullptr for the reserved right, which is neither
  // loaded nor saved.
  const char* registryKey;
  const char* defaultDescription;
  // The user or group that the default recipient covers; nullptr for a recipient that covers
  // everyone.
  const char* defaultRecipient;
};

// The entry of a right type 0 to 12; nullptr for any other number.
const GlobalRightInfo* FindGlobalRight(LONG type);
