/*
 * Holds the table of the thirteen global rights, indexed by right type, and answers one entry by
 * type after a bounds check; the table lives in an unnamed namespace, so FindGlobalRight is the
 * only way in.
 */
#include "access/right_type.h"

namespace {

constexpr char kAdministrators[] = "Administrators";

// Position k describes type k, so the rows must follow the RightType order; the reserved row at 11
// only keeps its slot, and Access is the one row with no named recipient.
constexpr GlobalRightInfo kGlobalRights[kRightTypeCount] = {
    {"DefaultRights\\Access", "Users can access services", nullptr},
    {"DefaultRights\\StartStop", "Users can start/stop services", kAdministrators},
    {"DefaultRights\\Edit", "Users can modify services", kAdministrators},
    {"SystemRights\\UserAdd", "Users can create and edit users", kAdministrators},
    {"SystemRights\\ServiceAdd", "Users can create/delete services", kAdministrators},
    {"SystemRights\\ActivityMonitor", "Users can monitor activity on this server",
     kAdministrators},
    {"SystemRights\\ActivityControl", "Users can delete sessions from this server",
     kAdministrators},
    {"SystemRights\\PolicyEdit", "Users can modify system policies", kAdministrators},
    {"SystemRights\\DialerEdit", "Users can modify and control Korvane Dialer", kAdministrators},
    {"SystemRights\\CacheManagement", "Users can modify and control Korvane cache",
     kAdministrators},
    {"SystemRights\\Shutdown", "Users can shutdown Korvane", kAdministrators},
    {nullptr, "Reserved right", kAdministrators},
    {"SystemRights\\Scheduler", "Users can change Korvane Scheduler", kAdministrators},
};

}  // namespace

// Negative numbers and numbers from kRightTypeCount up give nullptr, so callers check before
// reading; 12 gives the scheduler row, 13 gives nullptr.
const GlobalRightInfo* FindGlobalRight(LONG type) {
  return type >= 0 && type < kRightTypeCount ? &kGlobalRights[type] : nullptr;
}
