// CConsoleClient: the owner's console as a library. One object is one connection to an engine's
// remote-administration service: it logs in through the secure channel as a console, and then
// makes one request at a time with a blocking call per request code. The objects that travel
// are the engine's own classes (CUser, CServiceManager, CRight, CDialer, ...), written and read
// with their own serialization, so that console and engine never disagree on a byte.
//
//   CConsoleClient console;
//   console.SetNotificationCallback([](const ConsoleNotification& n) { ... });
//   ConsoleResult login = console.Connect("127.0.0.1", 808, "Administrator", "");
//   if (login.ok() && console.MustChangePassword())
//     login = console.ChangePassword("Administrator", "", "s3cret");
//   CGroupMemberDatabase accounts;
//   ConsoleResult got = console.GetUsers(accounts);
//   if (got.outcome == ConsoleOutcome::kRefused) puts(got.text.c_str());  // "it needs the UserAdd right"
//
// Each call carries one exchange: the request, reply 1 (accepted) or 2 (refused), the objects
// it uploads after reply 1 or downloads before reply 3, then reply 3 (done) or 4 (failed inside
// the engine). Everything else the engine sends -- replies 5 and 120, message boxes (90), the
// relays of other consoles' changes and every notification with its records -- is handed to the
// notification callback, in the order it came, on a thread of the library's own. The callback
// may make requests of its own.
//
// Every read is bounded: a frame longer than kMaxConsolePayload is refused before anything is
// allocated, each frame must come whole within the read time-out, and each object is decoded
// from its frame's bytes only. A server that breaks the protocol ends the connection with a
// connection error that says what went wrong; after that every call answers the same error.
//
// Calls are made from one thread at a time (they are serialised); the object must outlive the
// callback's runs (Disconnect and the destructor wait for the callback thread).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/right.h"
#include "access/right_type.h"
#include "framework/lockable_map.h"
#include "platform/win_types.h"

class CConsumerAdvOpt;
class CDialer;
class CGroup;
class CGroupMemberDatabase;
class CHistoryDatabase;
class CLocationArray;
class CLockableStringMap;
class CMachine;
class CObject;
class CScheduler;
class CService;
class CServiceManager;
class CSession;
class CSysInfo;
class CUser;
class CWWWCache;

// How one call ended.
enum class ConsoleOutcome {
  kDone,             // reply 3 (for a login: reply 5 or 120)
  kRefused,          // reply 2: the user may not make this request
  kFailed,           // reply 4: the request failed inside the engine
  kMessageBox,       // the engine answered with a message box (90) in place of the change
  kConnectionError,  // no connection, no login, a time-out, or a server that broke the protocol
};

// The result of one call. text: for kRefused what the request needs, in words ("it needs the
// UserAdd right"); for kFailed the engine's text ("Internal server error"); for kMessageBox the
// box's text (title in title); for kConnectionError what went wrong. neededRight: for kRefused
// the RightType the engine's rights test asks of the request, -1 when it is not one global
// right (its own password, a service's own right, the engine's own machine, never allowed).
struct ConsoleResult {
  ConsoleOutcome outcome = ConsoleOutcome::kConnectionError;
  std::string text;
  std::string title;
  LONG neededRight = -1;
  // For a login that the engine's secure channel refused (kConnectionError): the verdict's code
  // (107 no such user, 108 a failed password, ...); 0 for anything else.
  int loginRefusal = 0;

  bool ok() const { return outcome == ConsoleOutcome::kDone; }
};

// A service made from a stream is taken down the way its class is (DestroyService).
struct ConsoleServiceDeleter {
  void operator()(CService* pService) const;
};
using ConsoleServicePtr = std::unique_ptr<CService, ConsoleServiceDeleter>;

// One message the engine sent on its own (a notification, a relay, a reply 5/120 or a message
// box), with the frames of the records its code carries, undecoded; Load decodes one of them
// into an object of the right class (see ConsoleNotificationClass).
struct ConsoleNotification {
  WORD code = 0;
  std::string text1;
  std::string text2;
  std::string text3;
  std::vector<std::vector<BYTE>> objects;

  // Loads objects[index] into object with its own serialization; FALSE (with why) when there is
  // no such frame or it does not read as one of the object's class. Code 32 carries its service
  // in tagged form: use LoadService.
  bool Load(size_t index, CObject& object, std::string* why = nullptr) const;
  // The service of a relayed 32 (tagged form), created from its class name; nullptr (with why)
  // when it does not read.
  ConsoleServicePtr LoadService(std::string* why = nullptr) const;
};

// The class of record `index` that a notification of that code carries, for a caller that
// decodes them generically; nullptr when there is none, and for the records whose class only
// the engine knows: a service (32 tagged: LoadService; 34 and 35: load it into the service of
// that name from GetServices) and a session (74 and 75: its own class; load it into a CSession).
const struct CRuntimeClass* ConsoleNotificationClass(WORD code, size_t index = 0);

// The request refused by the rights test, in words a person can act on: what the engine's own
// table of console rights asks of the request ("it needs the UserAdd right", "it needs the
// Edit right of service WWW Proxy", "it can only be made from the engine's own machine").
std::string DescribeConsoleRefusal(WORD code, const std::string& text1);
// The name of a global right ("UserAdd"), "" for a number that is none.
std::string ConsoleRightName(LONG rightType);

// The thirteen global rights in RightType order (the reserved twelfth included).
using ConsoleRights = std::array<CRight, kRightTypeCount>;

// One client machine of the activity listing (command 70) with its live sessions.
struct ConsoleMachineActivity {
  std::string address;
  std::string userName;
  DWORD loginState = 0;
  std::vector<BYTE> machineRecord;  // the CMachine frame; empty when the machine had gone
  struct Session {
    DWORD id = 0;
    std::string description;
    std::vector<BYTE> record;  // the session's frame (its own class: load into a CSession)
  };
  std::vector<Session> sessions;
};

// The engine's interface list as command 30 sends it: CInterface entries by interface name.
// The map owns its entries: those a load creates are deleted with the map (and those a later
// load does not name, at that load). A load takes CInterface entries only; an entry of any
// other class stops it, and the call that loaded it answers an error.
class CConsoleInterfaceMap : public CLockableMap {
 public:
  CConsoleInterfaceMap();
  ~CConsoleInterfaceMap() override;
  CConsoleInterfaceMap(const CConsoleInterfaceMap&) = delete;
  CConsoleInterfaceMap& operator=(const CConsoleInterfaceMap&) = delete;
};

struct ConsoleClientOptions {
  // How long one frame may take to come whole, and a reply to come at all; a login waits as
  // long for the connection to be made and for the engine's first reply.
  DWORD readTimeoutMs = 15000;
};

class CConsoleClient {
 public:
  using NotificationCallback = std::function<void(const ConsoleNotification&)>;

  explicit CConsoleClient(ConsoleClientOptions options = {});
  ~CConsoleClient();
  CConsoleClient(const CConsoleClient&) = delete;
  CConsoleClient& operator=(const CConsoleClient&) = delete;

  // Set before Connect: called for every message the engine sends on its own, on the library's
  // notification thread, one at a time and in order.
  void SetNotificationCallback(NotificationCallback callback);

  // Connects to host:port (a dotted address or a name), logs in as a console with the user and
  // password, and waits for the engine's first reply: kDone with MustChangePassword() FALSE
  // (reply 5) or TRUE (reply 120: only ChangePassword is taken until it succeeds); kMessageBox
  // when the engine refused the login with a box ("Access Denied"); kConnectionError with the
  // secure channel's refusal or the socket's failure otherwise.
  ConsoleResult Connect(const std::string& host, UINT port, const std::string& user,
                        const std::string& password);
  // Closes the connection and waits for the notification thread; calls then answer a
  // connection error. Harmless when not connected.
  void Disconnect();
  bool IsConnected() const;
  // TRUE after reply 120 until a password change has brought reply 5.
  bool MustChangePassword() const;
  const std::string& UserName() const;

  // --- System and configuration (10, 12, 13, 140) ---
  ConsoleResult GetSystemInfo(CSysInfo& info);           // 10
  ConsoleResult CommitConfiguration();                    // 12: the whole configuration saved
  ConsoleResult ReloadConfiguration();                    // 13: reread from the registry
  // 140: the engine shuts down after reply 3; the connection then ends.
  ConsoleResult Shutdown();

  // --- Accounts (20 to 27, 120) ---
  ConsoleResult GetUsers(CGroupMemberDatabase& accounts);        // 20: users and groups
  ConsoleResult UploadUsers(CGroupMemberDatabase& accounts);     // 21: replaces them all
  ConsoleResult AddUser(CUser& user);                            // 22: under user.Name
  ConsoleResult DeleteUser(const std::string& name);            // 23
  // 24: the user `name` takes the record (and keeps its name; an empty password keeps its own).
  ConsoleResult ModifyUser(const std::string& name, CUser& user);
  ConsoleResult AddGroup(CGroup& group);                         // 25: under group.Name
  ConsoleResult DeleteGroup(const std::string& name);           // 26
  ConsoleResult ModifyGroup(const std::string& name, CGroup& group);  // 27
  // 120: the logged-in user's own password. kMessageBox when the engine refused the change
  // ("Invalid Password", "Password change denied"); kDone when it took it (after reply 120 the
  // engine's reply 5 has then come and MustChangePassword() is FALSE).
  ConsoleResult ChangePassword(const std::string& user, const std::string& oldPassword,
                               const std::string& newPassword);

  // --- Services (30 to 35) ---
  // 30: the engine's interface list and the service manager. Both keep what they loaded,
  // and own it, also when the call fails half way.
  ConsoleResult GetServices(CConsoleInterfaceMap& interfaces, CServiceManager& services);
  ConsoleResult UploadServices(CServiceManager& services);       // 31: the whole list
  ConsoleResult AddService(const CService& service);             // 32: tagged, under its Name
  ConsoleResult DeleteService(const std::string& name);         // 33
  ConsoleResult ModifyService(const std::string& name, CService& service);  // 34
  // 35: starts (true) or stops (false) the service; its run state comes as notification 35.
  ConsoleResult StartService(const std::string& name, bool start);

  // --- Rights (40 to 42) ---
  ConsoleResult GetRights(ConsoleRights& rights);                // 40
  ConsoleResult UploadRights(ConsoleRights& rights);             // 41 (other consoles not told)
  ConsoleResult ModifyRights(ConsoleRights& rights);             // 42 (relayed with the rights)

  // --- Locations and DHCP assumptions (50, 51) ---
  ConsoleResult GetAssumptions(CLocationArray& locations, CLockableStringMap& assumptions);
  ConsoleResult SetAssumptions(CLocationArray& locations, CLockableStringMap& assumptions);

  // --- The dialer (60 to 63) ---
  ConsoleResult GetDialer(CDialer& dialer);                      // 60
  ConsoleResult UploadDialer(CDialer& dialer);                   // 61
  ConsoleResult ModifyDialer(CDialer& dialer);                   // 62 (relayed)
  ConsoleResult Dial(const std::string& profile, bool dial);    // 63: dial (true) or hang up

  // --- Activity (70, 73, 76, 80 to 84) ---
  // 70: every client machine with its user, login state and live sessions.
  ConsoleResult GetActivity(std::vector<ConsoleMachineActivity>& machines);
  ConsoleResult EndMachine(const std::string& address);         // 73: all its sessions
  ConsoleResult EndSession(const std::string& address, DWORD sessionId);  // 76
  // 80 (everything; 81 to 84 register the same): from now on every notification comes.
  ConsoleResult RegisterForNotifications(WORD code = 80);

  // --- Messages (91, 100) ---
  ConsoleResult SendMessage(const std::string& address, const std::string& text);  // 91
  ConsoleResult SendEmptyMessage(const std::string& address);                      // 100

  // --- The WWW cache (130 to 134) ---
  ConsoleResult GetCacheSettings(CWWWCache& cache);              // 130
  ConsoleResult SetCacheSettings(CWWWCache& cache);              // 131
  ConsoleResult PurgeCache();                                    // 132 (runs on in the engine)
  ConsoleResult RemoveCacheEntry(const std::string& url);       // 133
  ConsoleResult RebuildCacheIndex();                             // 134 (runs on in the engine)

  // --- Scheduler, history database, advanced options (150 to 171) ---
  ConsoleResult GetScheduler(CScheduler& scheduler);             // 150
  ConsoleResult SetScheduler(CScheduler& scheduler);             // 151
  ConsoleResult RunScheduleEvent(DWORD eventId);                 // 152
  // 160 and 161 are taken only from a console on the engine's own machine.
  ConsoleResult GetHistorySettings(CHistoryDatabase& history);   // 160
  ConsoleResult SetHistorySettings(CHistoryDatabase& history);   // 161
  ConsoleResult GetAdvancedOptions(CConsumerAdvOpt& options);    // 170
  ConsoleResult SetAdvancedOptions(CConsumerAdvOpt& options);    // 171

  // Waits until every message the engine queued for this console before now has reached the
  // callback's queue (a request that changes nothing, answered after them).
  ConsoleResult Synchronize();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
