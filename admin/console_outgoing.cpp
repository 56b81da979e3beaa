/*
 * Turns a queued console message into the payloads of its own frame and of the records that follow
 * it. A table maps each code that is written to a follow function and to the count of object
 * frames sent after the message; a code absent from the table is dropped. BuildOutgoingPayloads
 * first stores a fresh copy of the message. It then adds either the record copy posted with a
 * session message or what the follow function looks up, each stored under its container's lock at
 * that moment. A follow that no longer finds its record empties the payloads, so the whole message
 * is dropped.
 */
#include "admin/console_outgoing.h"

#include <string>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/location_array.h"
#include "access/right.h"
#include "access/right_type.h"
#include "access/user.h"
#include "admin/console_commands.h"
#include "admin/console_frame.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/kvrcp_message.h"
#include "admin/remote_control_session.h"
#include "admin/scheduler.h"
#include "engine/engine_interface.h"
#include "framework/lockable_string_map.h"
#include "framework/machine.h"
#include "framework/machine_map.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "framework/session.h"
#include "proxies/cache/www_cache.h"

namespace {

using Payloads = std::vector<std::vector<BYTE>>;

// What follows a message of a code. Each returns FALSE when the record it speaks of is gone,
// which drops the message.
using Follow = BOOL (*)(const CKVRCPMessage&, CRemoteControlSession&, Payloads&);

// Codes that carry no records still go out, as the bare message frame.
BOOL Nothing(const CKVRCPMessage&, CRemoteControlSession&, Payloads&) { return TRUE; }

BOOL SystemInfo(const CKVRCPMessage&, CRemoteControlSession&, Payloads& out) {
  out.push_back(StorePlainPayload(ConsoleEngine().SystemInfo()));
  return TRUE;
}

// The user's record as the console may see it: without its password unless the console may
// change accounts.
BOOL User(const CKVRCPMessage& m, CRemoteControlSession& console, Payloads& out) {
  // This is decided once, before the account lock is taken.
  const BOOL withPassword = console.MayReadPasswords();
  std::vector<BYTE> payload;
  {
    CLockGuard<CGroupMemberDatabase> guard(Engine().Accounts());
    CUser* pUser = Engine().Accounts().FindUser(m.Text1);
    if (pUser == nullptr) return FALSE;
    // The user is stored while the lock is held; any password stripping below works on this
    // buffer, so the live record is not altered and the lock is not held meanwhile.
    payload = StorePlainPayload(*pUser);
  }
  if (!withPassword) {
    // The stored bytes are loaded into a scratch user, its password is emptied, and it is stored
    // again in the same plain form.
    CUser copy;
    LoadPlainPayload(payload, copy);
    copy.Password.clear();
    payload = StorePlainPayload(copy);
  }
  out.push_back(std::move(payload));
  return TRUE;
}

BOOL Group(const CKVRCPMessage& m, CRemoteControlSession&, Payloads& out) {
  CLockGuard<CGroupMemberDatabase> guard(Engine().Accounts());
  // A record found under that name that is not a CGroup casts to nullptr and drops the message,
  // just like a missing name.
  auto* pGroup = dynamic_cast<CGroup*>(Engine().Accounts().FindUserOrGroup(m.Text1, TRUE));
  if (pGroup == nullptr) return FALSE;
  out.push_back(StorePlainPayload(*pGroup));
  return TRUE;
}

// Code 32 uses the tagged form, whose receiver creates the service from its class record; codes 34
// and 35 send the plain form through Service.
BOOL ServiceTagged(const CKVRCPMessage& m, CRemoteControlSession&, Payloads& out) {
  CLockGuard<CServiceManager> guard(Engine().Services());
  CService* pService = Engine().Services().FindByName(m.Text1);
  if (pService == nullptr) return FALSE;
  out.push_back(StoreTaggedPayload(*pService));
  return TRUE;
}

BOOL Service(const CKVRCPMessage& m, CRemoteControlSession&, Payloads& out) {
  CLockGuard<CServiceManager> guard(Engine().Services());
  CService* pService = Engine().Services().FindByName(m.Text1);
  if (pService == nullptr) return FALSE;
  out.push_back(StorePlainPayload(*pService));
  return TRUE;
}

BOOL Rights(const CKVRCPMessage&, CRemoteControlSession&, Payloads& out) {
  // This yields one payload per right type, in type order, matching the kRightTypeCount object
  // frames of code 42; each right is locked only while it is stored.
  for (int type = 0; type < kRightTypeCount; ++type) {
    CRight& right = Engine().GlobalRight(type);
    CLockGuard<CRight> guard(right);
    out.push_back(StorePlainPayload(right));
  }
  return TRUE;
}

// This yields two payloads, locations then DHCP assumptions, each stored under its own lock,
// matching the count of 2 for code 51.
BOOL Assumptions(const CKVRCPMessage&, CRemoteControlSession&, Payloads& out) {
  {
    CLockGuard<CLocationArray> guard(ConsoleEngine().Locations());
    out.push_back(StorePlainPayload(ConsoleEngine().Locations()));
  }
  CLockGuard<CLockableStringMap> guard(ConsoleEngine().DHCPAssumptions());
  out.push_back(StorePlainPayload(ConsoleEngine().DHCPAssumptions()));
  return TRUE;
}

BOOL Machine(const CKVRCPMessage& m, CRemoteControlSession&, Payloads& out) {
  CLockGuard<CMachineMap> guard(Engine().Machines());
  CMachine* pMachine = Engine().Machines().Lookup(m.Text1);
  if (pMachine == nullptr) return FALSE;
  // Both locks are held, the map's first and then the machine's, while the machine is stored;
  // Session takes them in the same order.
  CLockGuard<CMachine> machineGuard(*pMachine);
  out.push_back(StorePlainPayload(*pMachine));
  return TRUE;
}

BOOL Session(const CKVRCPMessage& m, CRemoteControlSession&, Payloads& out) {
  DWORD id = 0;
  // Text2 must be a decimal session id; anything else drops the message, just like a session that
  // is gone.
  if (!ParseDecimalId(m.Text2, id)) return FALSE;
  CLockGuard<CMachineMap> guard(Engine().Machines());
  CMachine* pMachine = Engine().Machines().Lookup(m.Text1);
  if (pMachine == nullptr) return FALSE;
  CLockGuard<CMachine> machineGuard(*pMachine);
  CSession* pSession = pMachine->FindSession(id);
  if (pSession == nullptr) return FALSE;
  out.push_back(StorePlainPayload(*pSession));
  return TRUE;
}

BOOL Scheduler(const CKVRCPMessage&, CRemoteControlSession&, Payloads& out) {
  out.push_back(StorePlainPayload(ConsoleEngine().Scheduler()));
  return TRUE;
}

BOOL HistorySettings(const CKVRCPMessage&, CRemoteControlSession&, Payloads& out) {
  out.push_back(StorePlainPayload(ConsoleEngine().History()));
  return TRUE;
}

// The dialer as the console may see it: its profiles' passwords only for a console that may
// edit the dialer.
BOOL Dialer(const CKVRCPMessage&, CRemoteControlSession& console, Payloads& out) {
  std::vector<BYTE> payload = StorePlainPayload(ConsoleEngine().Dialer());
  // This is tested against the global dialer-edit right, not against the MayReadPasswords test
  // used for user records.
  if (!Engine().GlobalRight(RightDialerEdit).IsAllowed(console, FALSE)) {
    CDialer copy;
    LoadPlainPayload(payload, copy);
    // Only the scratch copy's profiles lose their passwords; the live dialer is untouched.
    for (const ProfilePtr& profile : copy.GetProfiles()) profile->Password.clear();
    payload = StorePlainPayload(copy);
  }
  out.push_back(std::move(payload));
  return TRUE;
}

BOOL ConsumerOptions(const CKVRCPMessage&, CRemoteControlSession&, Payloads& out) {
  out.push_back(StorePlainPayload(ConsoleEngine().ConsumerOptions()));
  return TRUE;
}

// The cache settings, after a console's change (the relay of 131) and after a purge that left
// the cache over its limit (notification 131).
BOOL CacheSettings(const CKVRCPMessage&, CRemoteControlSession&, Payloads& out) {
  out.push_back(StorePlainPayload(Engine().Cache()));
  return TRUE;
}

struct OutgoingRow {
  WORD code;
  Follow follow;
  // This must equal the number of payloads the follow pushes, because OutgoingObjectCount tells
  // the console how many frames to read after the message.
  int objects;  // the object frames that follow the message's own
  // Whether a copy of the record posted with the message stands for the follow (its one object).
  bool copyPosted = false;
};

// Every code that is written; any other is dropped (1 to 4, 6, 41, 61, ...).
constexpr OutgoingRow kOutgoing[] = {
    {5, Nothing, 0},
    {11, SystemInfo, 1},
    {22, User, 1},
    {23, Nothing, 0},
    {24, User, 1},
    {25, Group, 1},
    {26, Nothing, 0},
    {27, Group, 1},
    {32, ServiceTagged, 1},
    {33, Nothing, 0},
    {34, Service, 1},
    {35, Service, 1},
    {42, Rights, kRightTypeCount},
    {51, Assumptions, 2},
    {62, Dialer, 1},
    {63, Nothing, 0},
    {71, Machine, 1},
    {72, Machine, 1},
    {73, Nothing, 0},
    {74, Session, 1, true},
    {75, Session, 1, true},
    {76, Nothing, 0},
    {90, Nothing, 0},
    {91, Nothing, 0},
    {100, Nothing, 0},
    {101, Nothing, 0},
    {104, Nothing, 0},
    {110, Nothing, 0},
    {111, Nothing, 0},
    {120, Nothing, 0},
    {131, CacheSettings, 1},
    {151, Scheduler, 1},
    {161, HistorySettings, 1},
    {171, ConsumerOptions, 1},
};

}  // namespace

int OutgoingObjectCount(WORD code) {
  for (const OutgoingRow& row : kOutgoing) {
    // The first matching row wins; each code appears in the table once.
    if (row.code == code) return row.objects;
  }
  return 0;
}

BOOL BuildOutgoingPayloads(const CKVRCPMessage& message, const ConsoleRecord& record,
                           CRemoteControlSession& console,
                           std::vector<std::vector<BYTE>>& payloads) {
  payloads.clear();
  for (const OutgoingRow& row : kOutgoing) {
    if (row.code != message.Code) continue;
    // The message on the wire is rebuilt from only its code and its three texts.
    CKVRCPMessage copy(message.Code, message.Text1, message.Text2, message.Text3);
    payloads.push_back(StorePlainPayload(copy));
    // For 74 and 75 with a posted copy, that copy is the one record and is written even if the
    // session has ended; without a copy, the session is looked up as for any other code.
    if (row.copyPosted && record != nullptr) {
      payloads.push_back(*record);
      return TRUE;
    }
    // The message payload has already been pushed, so a failed follow clears everything, not just
    // its own part.
    if (!row.follow(message, console, payloads)) {
      payloads.clear();
      return FALSE;
    }
    return TRUE;
  }
  // This is reached only for codes that are not in the table.
  return FALSE;
}
