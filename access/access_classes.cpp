/*
 * Hands RegisterSerialClasses the runtime class of each serializable access type in a single call,
 * from the filter component base through users, groups, the account database, criteria, filters,
 * recipients and rights.
 */
#include "access/access_classes.h"

#include "access/cache_purge_criterion.h"
#include "access/filter_component.h"
#include "access/group.h"
#include "access/group_member_database.h"
#include "access/ip_filter.h"
#include "access/kv_data_object.h"
#include "access/location.h"
#include "access/location_array.h"
#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/request_filter.h"
#include "access/request_filter_collection.h"
#include "access/right.h"
#include "access/time_filter.h"
#include "access/time_slice.h"
#include "access/user.h"

// One class per line, so that each folder's developer adds theirs with a one-line edit.
void RegisterAccessClasses() {
  // A new serializable access class needs its own RUNTIME_CLASS line in this list to be registered
  // with the others; nothing else in this function has to change.
  RegisterSerialClasses({
      RUNTIME_CLASS(CFilterComponent),
      RUNTIME_CLASS(CTimeSlice),
      RUNTIME_CLASS(CTimeFilter),
      RUNTIME_CLASS(CIPFilter),
      RUNTIME_CLASS(CLocation),
      RUNTIME_CLASS(CLocationArray),
      RUNTIME_CLASS(CUser),
      RUNTIME_CLASS(CGroup),
      RUNTIME_CLASS(CGroupMemberDatabase),
      RUNTIME_CLASS(CKVDataObject),
      RUNTIME_CLASS(CRequestCriterion),
      RUNTIME_CLASS(CCachePurgeCriterion),
      RUNTIME_CLASS(CRequestFilter),
      RUNTIME_CLASS(CRequestFilterCollection),
      RUNTIME_CLASS(CRecipient),
      RUNTIME_CLASS(CRight),
  });
}
