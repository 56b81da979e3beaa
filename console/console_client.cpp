/*
 * Speaks the engine's remote-administration protocol over a CConsoleConnection for CConsoleClient.
 * Each public call takes the recursive call lock and goes through State::Run: it sends the request
 * message, waits for the first reply, sends any uploads, then waits for the last reply and hands
 * back the object frames that came with it. Download and Upload wrap Run to load or store objects,
 * Simple sends text only, and Marker sends a no-op request whose reply shows that earlier queued
 * messages have arrived. Login, password change and the activity listing install a temporary
 * connection observer to catch queued notifications, and remove it before they return.
 */
#include "console/console_client.h"

#include <atomic>
#include <mutex>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/location_array.h"
#include "access/user.h"
#include "admin/console_commands.h"
#include "admin/console_frame.h"
#include "admin/console_rights.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/kvrcp_message.h"
#include "admin/scheduler.h"
#include "console/console_connection.h"
#include "engine/consumer_adv_opt.h"
#include "engine/engine_classes.h"
#include "engine/sys_info.h"
#include "engine/text_helpers.h"
#include "framework/interface.h"
#include "framework/lockable_map.h"
#include "framework/lockable_string_map.h"
#include "framework/machine.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "framework/session.h"
#include "proxies/cache/www_cache.h"

namespace {

// A request that the engine takes at any time once logged in and that does nothing: its reply
// comes after every message queued for this console before it.
constexpr WORD kMarkerRequest = 90;
// Request 70 makes the engine queue machine records (71) and session records (74). GetActivity
// collects them through an observer.
constexpr WORD kActivityRequest = 70;
constexpr WORD kMachineRecord = 71;
constexpr WORD kSessionRecord = 74;

using Payloads = std::vector<std::vector<BYTE>>;

ConsoleResult Outcome(ConsoleOutcome outcome, std::string text = "") {
  ConsoleResult result;
  result.outcome = outcome;
  result.text = std::move(text);
  return result;
}

ConsoleResult Done() { return Outcome(ConsoleOutcome::kDone); }

// Loads one of the engine's payloads into the object; "" when it read whole, else why not.
std::string LoadFromEngine(const std::vector<BYTE>& payload, CObject& object) {
  // An exception from LoadPlainPayload becomes its text. A load that did not throw can still have
  // kept an error, which KeptLoadError returns; it is empty when there is none.
  try {
    LoadPlainPayload(payload, object);
  } catch (const std::exception& e) {
    return e.what();
  }
  return KeptLoadError(object);
}

// The part after the last backslash, e.g. "Root\\Rights\\Name" gives "Name". A key with no
// backslash comes back whole.
std::string WithoutPrefix(const char* registryKey) {
  const std::string key = registryKey;
  const size_t slash = key.rfind('\\');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

// --- Free helpers of the header --------------------------------------------------------------

void ConsoleServiceDeleter::operator()(CService* pService) const { DestroyService(pService); }

// An index past the message's records gives a reason instead of throwing. why may be null when the
// caller only needs the bool.
bool ConsoleNotification::Load(size_t index, CObject& object, std::string* why) const {
  std::string failure = index < objects.size() ? LoadFromEngine(objects[index], object)
                                               : FormatString("message %u carries no record %zu",
                                                              code, index);
  if (failure.empty()) return true;
  if (why != nullptr) *why = failure;
  return false;
}

// Only the first record is read. It is in tagged form, so the payload itself says which service
// class to build. The result is owned by ConsoleServicePtr, whose deleter calls DestroyService.
ConsoleServicePtr ConsoleNotification::LoadService(std::string* why) const {
  if (objects.empty()) {
    if (why != nullptr) *why = FormatString("message %u carries no service", code);
    return nullptr;
  }
  try {
    return ConsoleServicePtr(
        static_cast<CService*>(LoadTaggedPayload(objects[0], RUNTIME_CLASS(CService))));
  } catch (const std::exception& e) {
    if (why != nullptr) *why = e.what();
  }
  return nullptr;
}

// The class of record `index` in a message with this code, or nullptr when there is none. For
// example, 51 holds a CLocationArray at 0, a CLockableStringMap at 1 and nothing at 2. For 42
// every index below kRightTypeCount is a CRight.
const CRuntimeClass* ConsoleNotificationClass(WORD code, size_t index) {
  switch (code) {
    case 11: return RUNTIME_CLASS(CSysInfo);
    case 22: case 24: return RUNTIME_CLASS(CUser);
    case 25: case 27: return RUNTIME_CLASS(CGroup);
    case 42: return index < kRightTypeCount ? RUNTIME_CLASS(CRight) : nullptr;
    case 51: return index == 0 ? RUNTIME_CLASS(CLocationArray)
                               : index == 1 ? RUNTIME_CLASS(CLockableStringMap) : nullptr;
    case 62: return RUNTIME_CLASS(CDialer);
    case 71: case 72: return RUNTIME_CLASS(CMachine);
    case 131: return RUNTIME_CLASS(CWWWCache);
    case 151: return RUNTIME_CLASS(CScheduler);
    case 161: return RUNTIME_CLASS(CHistoryDatabase);
    case 171: return RUNTIME_CLASS(CConsumerAdvOpt);
    default: return nullptr;
  }
}

// Gives "" for a right type FindGlobalRight does not know, "Reserved" for an entry without a
// registry key, and otherwise the key's last part.
std::string ConsoleRightName(LONG rightType) {
  const GlobalRightInfo* pInfo = FindGlobalRight(rightType);
  if (pInfo == nullptr) return "";
  if (pInfo->registryKey == nullptr) return "Reserved";
  return WithoutPrefix(pInfo->registryKey);
}

// The explanation follows how the engine tests rights for this request code. text1 is the
// request's first text, the user, group or service it names. The built-in names are compared
// exactly, so "administrator" gets the plain right message. A test matching no case gives "".
std::string DescribeConsoleRefusal(WORD code, const std::string& text1) {
  const ConsoleRightRow row = ConsoleRightFor(code);
  const std::string right = ConsoleRightName(row.right);
  const char* name = text1.c_str();
  switch (row.test) {
    case ConsoleRightTest::kRefused:
      return FormatString("the engine takes request %u from no console", code);
    case ConsoleRightTest::kAlways:
      return "the user's account is missing or disabled";
    case ConsoleRightTest::kGlobalRight:
      return FormatString("it needs the %s right", right.c_str());
    case ConsoleRightTest::kGlobalRightUnlessBuiltInUser:
      if (text1 == "Administrator" || text1 == "Guest")
        return FormatString("the built-in user %s cannot be deleted", name);
      return FormatString("it needs the %s right", right.c_str());
    case ConsoleRightTest::kGlobalRightUnlessBuiltInGroup:
      if (text1 == "Administrators" || text1 == "Users")
        return FormatString("the built-in group %s cannot be deleted", name);
      return FormatString("it needs the %s right", right.c_str());
    case ConsoleRightTest::kGlobalRightUnlessSystemService:
      return FormatString("it needs the %s right, and service %s must exist and not be a "
                          "built-in one", right.c_str(), name);
    case ConsoleRightTest::kServiceEditRight:
      return FormatString("it needs the Edit right of service %s (which must exist)", name);
    case ConsoleRightTest::kServiceStartStopRight:
      return FormatString("it needs the StartStop right of service %s (which must exist)", name);
    case ConsoleRightTest::kOwnPassword:
      return "the user name and the old password must be the logged-in user's own";
    case ConsoleRightTest::kLocalConsole:
      return "it can only be made from a console on the engine's own machine";
  }
  return "";
}

// --- The client ------------------------------------------------------------------------------

struct CConsoleClient::State {
  ConsoleClientOptions options;
  NotificationCallback callback;
  // Null while not connected. Connect creates it, and Disconnect moves it out.
  std::unique_ptr<CConsoleConnection> connection;
  std::recursive_mutex callLock;  // one call at a time; a call may make another
  // Set by Connect. UserName returns it by reference, without the call lock.
  std::string user;
  // Atomic because MustChangePassword reads it without taking the call lock.
  std::atomic<bool> mustChangePassword{false};

  // One request's exchange: the request, its uploads after reply 1, `downloads` object frames
  // into *pObjects, reply 3 or 4.
  ConsoleResult Run(WORD code, const std::string& text1, const std::string& text2,
                    const std::string& text3, const Payloads& uploads, int downloads,
                    Payloads* pObjects);
  ConsoleResult Refused(WORD code, const std::string& text1) const;
  ConsoleResult Broken(const std::string& why) const;
  // A request that reads `objects`, each loaded into its object.
  ConsoleResult Download(WORD code, std::initializer_list<CObject*> objects);
  // A request that uploads the objects (plain form) and reads nothing.
  ConsoleResult Upload(WORD code, const std::string& text1, std::initializer_list<CObject*> objects);
  // Text only: nothing uploaded, no object frames expected.
  ConsoleResult Simple(WORD code, const std::string& text1 = "", const std::string& text2 = "") {
    return Run(code, text1, text2, "", {}, 0, nullptr);
  }
  // A refused marker still counts as Done: only the arrival of its reply matters.
  ConsoleResult Marker() {
    ConsoleResult result = Simple(kMarkerRequest);
    return result.outcome == ConsoleOutcome::kRefused ? Done() : result;
  }
};

ConsoleResult CConsoleClient::State::Broken(const std::string& why) const {
  return Outcome(ConsoleOutcome::kConnectionError, why);
}

// While a password change is pending, every other refusal is explained by that instead of by
// rights. neededRight names a right only for the four global-right tests; otherwise it is -1.
ConsoleResult CConsoleClient::State::Refused(WORD code, const std::string& text1) const {
  ConsoleResult result = Outcome(ConsoleOutcome::kRefused);
  if (mustChangePassword && code != kCommandChangePassword) {
    result.text = "the password must be changed first (only a password change is taken)";
    return result;
  }
  result.text = DescribeConsoleRefusal(code, text1);
  const ConsoleRightRow row = ConsoleRightFor(code);
  const bool global = row.test == ConsoleRightTest::kGlobalRight ||
                      row.test == ConsoleRightTest::kGlobalRightUnlessBuiltInUser ||
                      row.test == ConsoleRightTest::kGlobalRightUnlessBuiltInGroup ||
                      row.test == ConsoleRightTest::kGlobalRightUnlessSystemService;
  result.neededRight = global ? row.right : -1;
  return result;
}

ConsoleResult CConsoleClient::State::Run(WORD code, const std::string& text1,
                                        const std::string& text2, const std::string& text3,
                                        const Payloads& uploads, int downloads,
                                        Payloads* pObjects) {
  // A call on a missing or already broken connection fails at once, without sending anything.
  if (connection == nullptr) return Broken("not connected");
  std::string why = connection->Broken();
  if (!why.empty()) return Broken(why);
  CKVRCPMessage request(code, text1, text2, text3);
  // Called before Send, so the exchange, with its count of object frames, is set up before any
  // reply can arrive.
  connection->BeginExchange(code, downloads);
  if (!connection->Send(StorePlainPayload(request))) return Broken(connection->Broken());
  WORD first = 0;
  // Reply 1 (or a refusal) sets the exchange's first code; this waits until it is nonzero.
  why = connection->WaitExchange([&first](const ConsoleExchange& e) {
    first = e.first;
    return first != 0;
  });
  if (!why.empty()) return Broken(why);
  // On refusal the exchange is taken and dropped, and no upload is sent.
  if (first == kReplyRefused) {
    connection->TakeExchange();
    return Refused(code, text1);
  }
  // Uploads go out only after a first reply that was not a refusal, in the order given.
  for (const std::vector<BYTE>& upload : uploads) {
    if (!connection->Send(upload)) return Broken(connection->Broken());
  }
  // The last reply is 3 or 4. Object frames that arrived meanwhile sit in the exchange.
  why = connection->WaitExchange([](const ConsoleExchange& e) { return e.last != 0; });
  if (!why.empty()) return Broken(why);
  ConsoleExchange exchange = connection->TakeExchange();
  // A failure carries the engine's own text from the last reply.
  if (exchange.last == kReplyFailed) return Outcome(ConsoleOutcome::kFailed, exchange.lastText);
  if (pObjects != nullptr) *pObjects = std::move(exchange.objects);
  return Done();
}

// Expects exactly objects.size() frames and loads frame i into the i-th object. A frame that does
// not load turns the call into a connection error naming the object's class.
ConsoleResult CConsoleClient::State::Download(WORD code, std::initializer_list<CObject*> objects) {
  Payloads payloads;
  ConsoleResult result = Run(code, "", "", "", {}, static_cast<int>(objects.size()), &payloads);
  if (!result.ok()) return result;
  size_t index = 0;
  for (CObject* pObject : objects) {
    const std::string why = LoadFromEngine(payloads.at(index++), *pObject);
    if (!why.empty())
      return Broken(FormatString("the engine's %s did not read: %s",
                                 pObject->GetRuntimeClass()->m_lpszClassName, why.c_str()));
  }
  return result;
}

ConsoleResult CConsoleClient::State::Upload(WORD code, const std::string& text1,
                                           std::initializer_list<CObject*> objects) {
  Payloads payloads;
  // Each object is stored in plain form, in the order of the list.
  for (CObject* pObject : objects) payloads.push_back(StorePlainPayload(*pObject));
  return Run(code, text1, "", "", payloads, 0, nullptr);
}

CConsoleClient::CConsoleClient(ConsoleClientOptions options) : state_(std::make_unique<State>()) {
  // The engine classes are registered before any payload can be loaded.
  RegisterEngineClasses();
  state_->options = std::move(options);
}

CConsoleClient::~CConsoleClient() { Disconnect(); }

void CConsoleClient::SetNotificationCallback(NotificationCallback callback) {
  std::lock_guard<std::recursive_mutex> guard(state_->callLock);
  state_->callback = std::move(callback);
}

ConsoleResult CConsoleClient::Connect(const std::string& host, UINT port, const std::string& user,
                                      const std::string& password) {
  // Drops any earlier connection first, so a client holds at most one.
  Disconnect();
  // A refused login's connection is closed after the call lock is let go (see Disconnect).
  std::unique_ptr<CConsoleConnection> refused;
  std::lock_guard<std::recursive_mutex> guard(state_->callLock);
  State& state = *state_;
  state.user = user;
  state.mustChangePassword = false;
  state.connection = std::make_unique<CConsoleConnection>(state.options.readTimeoutMs,
                                                          state.callback);
  // The first message tells how the login went: 5, 120, or a box that refuses it.
  struct Login {
    WORD code = 0;
    std::string title, text;
  };
  auto login = std::make_shared<Login>();
  // Keeps only the first login answer: 5 (logged in), 120 (password must change) or a message box.
  // Later notifications of those codes are ignored.
  state.connection->SetObserver([login](const ConsoleNotification& n) {
    if (login->code == 0 && (n.code == kReplyLoggedIn || n.code == kReplyMustChangePassword ||
                             n.code == kReplyMessageBox))
      *login = Login{n.code, n.text1, n.text2};
  });
  int refusal = 0;
  // If the connection does not open, it is dropped. loginRefusal carries what Open reported.
  std::string why = state.connection->Open(host, port, user, password, refusal);
  if (!why.empty()) {
    state.connection.reset();
    ConsoleResult result = state.Broken(why);
    result.loginRefusal = refusal;
    return result;
  }
  why = state.connection->WaitNotification([&] { return login->code != 0; });
  // The observer is removed before `login` is read, so nothing changes it afterwards.
  state.connection->SetObserver(nullptr);
  // A message box is reported even when the wait also returned an error.
  if (login->code == kReplyMessageBox) {
    ConsoleResult result = Outcome(ConsoleOutcome::kMessageBox, login->text);
    result.title = login->title;
    // `refused` was declared before `guard`, so it is destroyed after the lock is released, and
    // the connection closes outside it.
    refused = std::move(state.connection);
    return result;
  }
  if (!why.empty()) {
    refused = std::move(state.connection);
    return state.Broken(why);
  }
  // Reply 120 leaves the session able to do little until ChangePassword succeeds.
  state.mustChangePassword = login->code == kReplyMustChangePassword;
  return Done();
}

void CConsoleClient::Disconnect() {
  // The connection is taken out under the call lock and closed after it: the close waits for
  // the notification thread, whose callback may be waiting for that lock to make a call.
  std::unique_ptr<CConsoleConnection> connection;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->callLock);
    connection = std::move(state_->connection);
  }
  // Close runs without the call lock held.
  if (connection != nullptr) connection->Close();
}

bool CConsoleClient::IsConnected() const {
  std::lock_guard<std::recursive_mutex> guard(state_->callLock);
  // A connection that exists but has broken counts as not connected.
  return state_->connection != nullptr && state_->connection->Broken().empty();
}

bool CConsoleClient::MustChangePassword() const { return state_->mustChangePassword; }

const std::string& CConsoleClient::UserName() const { return state_->user; }

// --- The calls -------------------------------------------------------------------------------

#define CONSOLE_CALL std::lock_guard<std::recursive_mutex> guard(state_->callLock)

ConsoleResult CConsoleClient::GetSystemInfo(CSysInfo& info) {
  CONSOLE_CALL;
  return state_->Download(10, {&info});
}

ConsoleResult CConsoleClient::CommitConfiguration() {
  CONSOLE_CALL;
  return state_->Simple(12);
}

ConsoleResult CConsoleClient::ReloadConfiguration() {
  CONSOLE_CALL;
  return state_->Simple(13);
}

ConsoleResult CConsoleClient::Shutdown() {
  CONSOLE_CALL;
  return state_->Simple(kCommandShutdown);
}

// Request codes come in tens per kind of object. The download is the round number (20 users, 30
// services, 130 cache, 150 scheduler); uploads, adds, deletes and changes take the next ones.
ConsoleResult CConsoleClient::GetUsers(CGroupMemberDatabase& accounts) {
  CONSOLE_CALL;
  return state_->Download(20, {&accounts});
}

ConsoleResult CConsoleClient::UploadUsers(CGroupMemberDatabase& accounts) {
  CONSOLE_CALL;
  return state_->Upload(21, "", {&accounts});
}

ConsoleResult CConsoleClient::AddUser(CUser& user) {
  CONSOLE_CALL;
  // The user's Name goes as text1 along with the object. ModifyUser instead sends the present name
  // apart from the object.
  return state_->Upload(22, user.Name, {&user});
}

ConsoleResult CConsoleClient::DeleteUser(const std::string& name) {
  CONSOLE_CALL;
  return state_->Simple(23, name);
}

ConsoleResult CConsoleClient::ModifyUser(const std::string& name, CUser& user) {
  CONSOLE_CALL;
  return state_->Upload(24, name, {&user});
}

ConsoleResult CConsoleClient::AddGroup(CGroup& group) {
  CONSOLE_CALL;
  return state_->Upload(25, group.Name, {&group});
}

ConsoleResult CConsoleClient::DeleteGroup(const std::string& name) {
  CONSOLE_CALL;
  return state_->Simple(26, name);
}

ConsoleResult CConsoleClient::ModifyGroup(const std::string& name, CGroup& group) {
  CONSOLE_CALL;
  return state_->Upload(27, name, {&group});
}

ConsoleResult CConsoleClient::ChangePassword(const std::string& user,
                                             const std::string& oldPassword,
                                             const std::string& newPassword) {
  CONSOLE_CALL;
  State& state = *state_;
  // A missing connection is checked here because the observer is set before Run.
  if (state.connection == nullptr) return state.Broken("not connected");
  // What the change queues for this console: reply 5 (it took, and the login is complete) or a
  // box that refuses it.
  struct Answer {
    WORD code = 0;
    std::string title, text;
  };
  auto answer = std::make_shared<Answer>();
  // The change's outcome arrives as a queued notification, not as the reply.
  state.connection->SetObserver([answer](const ConsoleNotification& n) {
    if (answer->code == 0 && (n.code == kReplyLoggedIn || n.code == kReplyMessageBox))
      *answer = Answer{n.code, n.text1, n.text2};
  });
  ConsoleResult result =
      state.Run(kCommandChangePassword, user, oldPassword, newPassword, {}, 0, nullptr);
  // With a pending change, this waits for reply 5 or a box. Otherwise the marker's reply shows
  // that any box the change queued has already reached the observer.
  if (result.ok()) {
    if (state.mustChangePassword) {
      const std::string why = state.connection->WaitNotification([&] { return answer->code != 0; });
      if (!why.empty()) result = state.Broken(why);
    } else {
      result = state.Marker();
    }
  }
  // The observer is removed whether or not the request went well.
  state.connection->SetObserver(nullptr);
  if (!result.ok()) return result;
  if (answer->code == kReplyMessageBox) {
    result = Outcome(ConsoleOutcome::kMessageBox, answer->text);
    result.title = answer->title;
    return result;
  }
  // Only reply 5 clears the pending password change.
  if (answer->code == kReplyLoggedIn) state.mustChangePassword = false;
  return result;
}

// The map is typed to hold CInterface objects.
CConsoleInterfaceMap::CConsoleInterfaceMap() : CLockableMap(RUNTIME_CLASS(CInterface)) {}

CConsoleInterfaceMap::~CConsoleInterfaceMap() {
  // The map owns its values: each one is deleted before the entries are removed.
  for (const auto& [name, pObject] : *this) delete pObject;
  RemoveAll();
}

ConsoleResult CConsoleClient::GetServices(CConsoleInterfaceMap& interfaces,
                                          CServiceManager& services) {
  CONSOLE_CALL;
  // Two objects come, in this order: the interface map, then the service manager.
  return state_->Download(30, {&interfaces, &services});
}

ConsoleResult CConsoleClient::UploadServices(CServiceManager& services) {
  CONSOLE_CALL;
  return state_->Upload(31, "", {&services});
}

ConsoleResult CConsoleClient::AddService(const CService& service) {
  CONSOLE_CALL;
  // The service goes in tagged form, the same form LoadService reads, rather than the plain form
  // of the other uploads.
  return state_->Run(32, service.Name, "", "", {StoreTaggedPayload(service)}, 0, nullptr);
}

ConsoleResult CConsoleClient::DeleteService(const std::string& name) {
  CONSOLE_CALL;
  return state_->Simple(33, name);
}

ConsoleResult CConsoleClient::ModifyService(const std::string& name, CService& service) {
  CONSOLE_CALL;
  return state_->Upload(34, name, {&service});
}

ConsoleResult CConsoleClient::StartService(const std::string& name, bool start) {
  CONSOLE_CALL;
  // The text "1" asks for a start, "0" for a stop.
  return state_->Simple(35, name, start ? "1" : "0");
}

namespace {

Payloads RightPayloads(ConsoleRights& rights) {
  Payloads payloads;
  // One plain payload per right, in the order of `rights`.
  for (CRight& right : rights) payloads.push_back(StorePlainPayload(right));
  return payloads;
}

}  // namespace

ConsoleResult CConsoleClient::GetRights(ConsoleRights& rights) {
  CONSOLE_CALL;
  Payloads payloads;
  // Expects one frame per right type; frame i loads into rights[i].
  ConsoleResult result = state_->Run(40, "", "", "", {}, kRightTypeCount, &payloads);
  if (!result.ok()) return result;
  for (int type = 0; type < kRightTypeCount; ++type) {
    const std::string why = LoadFromEngine(payloads.at(type), rights[type]);
    if (!why.empty())
      return state_->Broken(FormatString("the engine's right %d did not read: %s", type,
                                          why.c_str()));
  }
  return result;
}

ConsoleResult CConsoleClient::UploadRights(ConsoleRights& rights) {
  CONSOLE_CALL;
  return state_->Run(41, "", "", "", RightPayloads(rights), 0, nullptr);
}

ConsoleResult CConsoleClient::ModifyRights(ConsoleRights& rights) {
  CONSOLE_CALL;
  return state_->Run(42, "", "", "", RightPayloads(rights), 0, nullptr);
}

ConsoleResult CConsoleClient::GetAssumptions(CLocationArray& locations,
                                             CLockableStringMap& assumptions) {
  CONSOLE_CALL;
  return state_->Download(50, {&locations, &assumptions});
}

ConsoleResult CConsoleClient::SetAssumptions(CLocationArray& locations,
                                             CLockableStringMap& assumptions) {
  CONSOLE_CALL;
  return state_->Upload(51, "", {&locations, &assumptions});
}

ConsoleResult CConsoleClient::GetDialer(CDialer& dialer) {
  CONSOLE_CALL;
  return state_->Download(60, {&dialer});
}

ConsoleResult CConsoleClient::UploadDialer(CDialer& dialer) {
  CONSOLE_CALL;
  return state_->Upload(61, "", {&dialer});
}

ConsoleResult CConsoleClient::ModifyDialer(CDialer& dialer) {
  CONSOLE_CALL;
  return state_->Upload(62, "", {&dialer});
}

ConsoleResult CConsoleClient::Dial(const std::string& profile, bool dial) {
  CONSOLE_CALL;
  // The text "1" dials the profile, "0" hangs it up.
  return state_->Simple(63, profile, dial ? "1" : "0");
}

ConsoleResult CConsoleClient::GetActivity(std::vector<ConsoleMachineActivity>& machines) {
  CONSOLE_CALL;
  State& state = *state_;
  if (state.connection == nullptr) return state.Broken("not connected");
  // The listing comes as queued records after reply 3; the marker's reply closes it.
  auto listing = std::make_shared<std::vector<ConsoleNotification>>();
  state.connection->SetObserver([listing](const ConsoleNotification& n) {
    if (n.code == kMachineRecord || n.code == kSessionRecord) listing->push_back(n);
  });
  ConsoleResult result = state.Simple(kActivityRequest);
  // The marker's reply comes after every record the activity request queued, so the listing is
  // complete once it returns.
  if (result.ok()) result = state.Marker();
  state.connection->SetObserver(nullptr);
  if (!result.ok()) return result;
  machines.clear();
  // Finds a machine by address, or appends a new one. Machines keep the order in which their
  // address first appeared.
  auto machineOf = [&](const std::string& address) -> ConsoleMachineActivity& {
    for (ConsoleMachineActivity& machine : machines) {
      if (machine.address == address) return machine;
    }
    machines.push_back(ConsoleMachineActivity{});
    machines.back().address = address;
    return machines.back();
  };
  for (const ConsoleNotification& n : *listing) {
    // A session record whose address has no machine record still creates a machine, with an empty
    // user name.
    ConsoleMachineActivity& machine = machineOf(n.text1);
    if (n.code == kMachineRecord) {
      machine.userName = n.text2;
      DWORD loginState = 0;
      // A login state that does not parse becomes 0.
      machine.loginState = ParseDecimalId(n.text3, loginState) ? loginState : 0;
      if (!n.objects.empty()) machine.machineRecord = n.objects[0];
      continue;
    }
    ConsoleMachineActivity::Session session;
    // A session whose ID does not parse is left out.
    if (!ParseDecimalId(n.text2, session.id)) continue;
    session.description = n.text3;
    if (!n.objects.empty()) session.record = n.objects[0];
    machine.sessions.push_back(std::move(session));
  }
  return result;
}

ConsoleResult CConsoleClient::EndMachine(const std::string& address) {
  CONSOLE_CALL;
  return state_->Simple(kCommandTerminateMachine, address);
}

ConsoleResult CConsoleClient::EndSession(const std::string& address, DWORD sessionId) {
  CONSOLE_CALL;
  // The session ID is sent as decimal text.
  return state_->Simple(kCommandTerminateSession, address, FormatString("%u", sessionId));
}

ConsoleResult CConsoleClient::RegisterForNotifications(WORD code) {
  CONSOLE_CALL;
  // The code itself is the request. It is sent like any text-only call.
  return state_->Simple(code);
}

ConsoleResult CConsoleClient::SendMessage(const std::string& address, const std::string& text) {
  CONSOLE_CALL;
  return state_->Simple(91, address, text);
}

ConsoleResult CConsoleClient::SendEmptyMessage(const std::string& address) {
  CONSOLE_CALL;
  return state_->Simple(100, address);
}

ConsoleResult CConsoleClient::GetCacheSettings(CWWWCache& cache) {
  CONSOLE_CALL;
  return state_->Download(130, {&cache});
}

ConsoleResult CConsoleClient::SetCacheSettings(CWWWCache& cache) {
  CONSOLE_CALL;
  return state_->Upload(131, "", {&cache});
}

ConsoleResult CConsoleClient::PurgeCache() {
  CONSOLE_CALL;
  return state_->Simple(132);
}

ConsoleResult CConsoleClient::RemoveCacheEntry(const std::string& url) {
  CONSOLE_CALL;
  return state_->Simple(133, url);
}

ConsoleResult CConsoleClient::RebuildCacheIndex() {
  CONSOLE_CALL;
  return state_->Simple(134);
}

ConsoleResult CConsoleClient::GetScheduler(CScheduler& scheduler) {
  CONSOLE_CALL;
  return state_->Download(150, {&scheduler});
}

ConsoleResult CConsoleClient::SetScheduler(CScheduler& scheduler) {
  CONSOLE_CALL;
  return state_->Upload(151, "", {&scheduler});
}

ConsoleResult CConsoleClient::RunScheduleEvent(DWORD eventId) {
  CONSOLE_CALL;
  // The event ID goes as ten zero-padded digits, e.g. 42 becomes "0000000042".
  return state_->Simple(kCommandForceEvent, FormatString("%010u", eventId));
}

ConsoleResult CConsoleClient::GetHistorySettings(CHistoryDatabase& history) {
  CONSOLE_CALL;
  return state_->Download(160, {&history});
}

ConsoleResult CConsoleClient::SetHistorySettings(CHistoryDatabase& history) {
  CONSOLE_CALL;
  return state_->Upload(161, "", {&history});
}

ConsoleResult CConsoleClient::GetAdvancedOptions(CConsumerAdvOpt& options) {
  CONSOLE_CALL;
  return state_->Download(170, {&options});
}

ConsoleResult CConsoleClient::SetAdvancedOptions(CConsumerAdvOpt& options) {
  CONSOLE_CALL;
  return state_->Upload(171, "", {&options});
}

ConsoleResult CConsoleClient::Synchronize() {
  CONSOLE_CALL;
  // Returns once the engine's reply shows that everything queued for this console before it has
  // arrived.
  return state_->Marker();
}
