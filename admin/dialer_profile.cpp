/*
 * Drives one dial-up account through RAS. Dial runs up to Retries calls to Attempt; each one dials
 * from a locked snapshot of the settings, either asynchronously (the dialer's callback routes
 * progress to OnDialProgress) or synchronously, and then checks the result with UpdateStatus.
 * Three locks split the state: the object lock guards settings and StatusText, statusLock_ guards
 * the IP address and last RASCONNSTATUS, and doneLock_ guards the dial flags. Two condition
 * variables on doneLock_ signal the end of one dial step and the end of the whole dial. HangUp and
 * Reset set flags that a running attempt reads, and CheckIdle hangs up engine-dialed links after a
 * quiet period.
 */
#include "admin/dialer_profile.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "admin/dialer.h"
#include "engine/engine_interface.h"
#include "engine/password_scramble.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "framework/machine_map.h"
#include "framework/session.h"

IMPLEMENT_SERIAL(CDialerProfile, CFilterComponent, 1)

namespace {

// Message code passed to NotifyAdminSessions, with the profile name, state and text, on each
// status change.
constexpr WORD kNotifyDialerProfileStatus = 63;
// Option bits given to RASDIALEXTENSIONS on every attempt.
constexpr DWORD kDialOptions = 0x3C1;
// HangUp makes up to three passes. Each pass polls every 500 ms for up to 3000 ms, which is about
// seven polls, until RAS drops the handle.
constexpr DWORD kHangUpPasses = 3;
constexpr DWORD kHangUpPoll = 500;
constexpr DWORD kHangUpWait = 3000;
// Pause between the two RasHangUp calls made after a failed RasDial that still returned a handle.
constexpr DWORD kSecondHangUpPause = 2000;

// Takes a copy, so the stored field is untouched. Writing and reading the password both use this
// same scrambling call.
std::string Scrambled(std::string text) {
  ScramblePassword(text);
  return text;
}

// The status texts of the progress states that have a fixed text.
struct StateText {
  DWORD state;
  const char* text;
};
// Progress states with a fixed text. OnDialProgress handles errors, ConnectDevice, Connected and
// Disconnected separately.
constexpr StateText kStateTexts[] = {
    {RASCS_OpenPort, "Opening Port"},
    {RASCS_PortOpened, "Port Opened"},
    {RASCS_DeviceConnected, "Connected"},
    {RASCS_AllDevicesConnected, "All devices connected"},
    {RASCS_Authenticate, "Verifying username and password"},
    {RASCS_AuthRetry, "Retry Authentication"},
    {RASCS_PasswordExpired, "Change Password"},
    {RASCS_AuthProject, "Registering your computer on the network"},
    {RASCS_AuthLinkSpeed, "Calculating Link Speed"},
    {RASCS_ReAuthenticate, "Re-authenticating"},
};

// What a device type says while the device connects.
struct DeviceText {
  const char* type;
  const char* format;
};
// Matched against szDeviceType by exact, case-sensitive strcmp. A device type that is not listed
// leaves the status text as it was; %s receives the device name.
constexpr DeviceText kDeviceTexts[] = {
    {"modem", "Connecting to %s"},
    {"pad", "Connecting to %s"},
    {"null", "Connecting to %s"},
    {"isdn", "Connecting (ISDN) to %s"},
    {"switch", "Postconnecting through %s"},
};

}  // namespace

CDialerProfile::CDialerProfile() {
  AccessRights.RightType = 0;
  AccessRights.Description = "Users can use this dialer account";
  AccessRights.IncludeDefaultRights = 0;
}

CDialerProfile::~CDialerProfile() = default;

// Takes one consistent snapshot under the object lock, so a dial is not affected by settings that
// change while it runs.
CDialerProfile::Account CDialerProfile::GetAccount() {
  CLockGuard<CDialerProfile> guard(*this);
  return {ProfileName, Username, Password, Domain, Retries, DisconnectAfter};
}

std::string CDialerProfile::GetIPAddress() {
  std::lock_guard<std::mutex> guard(statusLock_);
  return m_IPAddress;
}

void CDialerProfile::SetIPAddress(const std::string& address) {
  std::lock_guard<std::mutex> guard(statusLock_);
  m_IPAddress = address;
}

std::string CDialerProfile::GetStatusText() {
  CLockGuard<CDialerProfile> guard(*this);
  return StatusText;
}

// --- DialDone

void CDialerProfile::ResetDialDone() {
  // Must be cleared before each attempt; otherwise a flag left over from the last attempt would
  // end the wait at once.
  std::lock_guard<std::mutex> guard(doneLock_);
  m_DialDone = false;
}

void CDialerProfile::SetDialDone() {
  std::lock_guard<std::mutex> guard(doneLock_);
  m_DialDone = true;
  doneChanged_.notify_all();
}

// Returns true if DialDone was set before the timeout. The predicate makes a signal sent before
// the wait count, and it ignores spurious wakeups.
bool CDialerProfile::WaitDialDone(DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(doneLock_);
  return doneChanged_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                [this] { return m_DialDone; });
}

// Clears both dial flags under doneLock_, which lets Dial accept a new request, and wakes
// WaitWhileDialing.
void CDialerProfile::EndDial() {
  std::lock_guard<std::mutex> guard(doneLock_);
  Dialing = 0;
  dialRunning_ = false;
  dialEnded_.notify_all();
}

// TRUE when the whole dial ended within the time given, or had already ended.
BOOL CDialerProfile::WaitWhileDialing(DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(doneLock_);
  return dialEnded_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                              [this] { return !dialRunning_; });
}

// --- Status report

void CDialerProfile::SetStatus(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string name;
  {
    CLockGuard<CDialerProfile> guard(*this);
    if (StatusText == text) return;
    StatusText = text;
    name = Name;
  }
  if (dialer_ != nullptr) dialer_->Log(2, "%s: %s", name.c_str(), text);
  Engine().NotifyAdminSessions(kNotifyDialerProfileStatus, name,
                               FormatString("%u", State.load()), text);
}

// Returns "Error <code>" when there is no dialer, RAS is not loaded or the lookup fails; for
// example, code 5 gives "Error 5". On success the buffer is trimmed at its first NUL.
std::string CDialerProfile::ErrorText(DWORD error, DWORD size) {
  std::string text(size, '\0');
  if (dialer_ == nullptr || !dialer_->IsRasLoaded() ||
      dialer_->Ras().RasGetErrorString(error, text.data(), size) != 0)
    return FormatString("Error %u", error);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// --- Connection handle and status

DWORD CDialerProfile::GetConnectStatus() {
  const HRASCONN handle = ConnectionHandle;
  if (handle == kNoRasConnection || dialer_ == nullptr || !dialer_->IsRasLoaded())
    return ERROR_INVALID_HANDLE;
  RASCONNSTATUS status;
  const DWORD rc = dialer_->Ras().RasGetConnectStatus(handle, &status);
  if (rc == 0) {
    std::lock_guard<std::mutex> guard(statusLock_);
    m_ConnectStatus = status;
  }
  return rc;
}

// Keeps the cached handle while RAS still accepts it. Otherwise it looks the connection up by
// entry name and caches the result, which is kNoRasConnection when none is found.
HRASCONN CDialerProfile::GetConnectionHandle() {
  if (ConnectionHandle != kNoRasConnection && GetConnectStatus() != ERROR_INVALID_HANDLE)
    return ConnectionHandle;
  RASCONN connection;
  const std::string entry = GetAccount().profileName;
  const HRASCONN found = dialer_ != nullptr && dialer_->FindConnection(entry, connection)
                             ? connection.hrasconn
                             : kNoRasConnection;
  ConnectionHandle = found;
  return found;
}

bool CDialerProfile::ReadAddress() {
  std::string address;
  // On failure the address is cleared and Online drops to 0, so GetAddress reports 0.0.0.0.
  const bool read = dialer_ != nullptr && dialer_->GetPppAddress(ConnectionHandle, address);
  SetIPAddress(read ? address : std::string());
  Online = read ? 1 : 0;
  return read;
}

bool CDialerProfile::IsConnectedWithoutError() {
  std::lock_guard<std::mutex> guard(statusLock_);
  return m_ConnectStatus.rasconnstate == RASCS_Connected && m_ConnectStatus.dwError == 0;
}

// Returns FALSE at once while Dialing, so an attempt in progress is not judged. A stale handle
// leads to a lookup by entry name; the address is read only in that branch. A connected state with
// an error counts as failed. Any other state is off line without a new status text.
BOOL CDialerProfile::UpdateStatus() {
  if (Dialing) return FALSE;
  DWORD rc = GetConnectStatus();
  if (rc == ERROR_INVALID_HANDLE) {
    RASCONN connection;
    const std::string entry = GetAccount().profileName;
    if (dialer_ == nullptr || !dialer_->FindConnection(entry, connection)) {
      State = kProfileOffLine;
      Online = 0;
      SetStatus("Off Line");
      return FALSE;
    }
    ConnectionHandle = connection.hrasconn;
    rc = GetConnectStatus();
    if (rc == 0 && IsConnectedWithoutError()) ReadAddress();
  }
  if (rc != 0) {
    State = kProfileFailed;
    SetStatus("%s", ErrorText(rc, 1023).c_str());
    Online = 0;
    return FALSE;
  }
  DWORD state = 0;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    state = m_ConnectStatus.rasconnstate;
    error = m_ConnectStatus.dwError;
  }
  if (IsConnectedWithoutError()) {
    State = kProfileConnected;
    SetStatus("Connected");
    return TRUE;
  }
  if (state == RASCS_Connected) {
    State = kProfileFailed;
    SetStatus("%s", ErrorText(error, 1023).c_str());
    Online = 0;
    return FALSE;
  }
  State = kProfileOffLine;
  Online = 0;
  return FALSE;
}

// Returns TRUE with the address when on line; otherwise returns FALSE with 0.0.0.0.
BOOL CDialerProfile::GetAddress(std::string& address) {
  if (Online) {
    address = GetIPAddress();
    return TRUE;
  }
  address = "0.0.0.0";
  return FALSE;
}

// --- Dial

void CDialerProfile::FillDialParameters(const Account& account, RASDIALPARAMS& params) {
  // snprintf cuts each field to its RAS buffer size. An empty domain is sent as "*".
  std::snprintf(params.szEntryName, sizeof params.szEntryName, "%s", account.profileName.c_str());
  params.szPhoneNumber[0] = '\0';
  std::snprintf(params.szCallbackNumber, sizeof params.szCallbackNumber, "*");
  std::snprintf(params.szUserName, sizeof params.szUserName, "%s", account.username.c_str());
  std::snprintf(params.szPassword, sizeof params.szPassword, "%s", account.password.c_str());
  std::snprintf(params.szDomain, sizeof params.szDomain, "%s",
                account.domain.empty() ? "*" : account.domain.c_str());
}

// Returns FALSE when RAS is missing, the profile is already on line or a dial is still running;
// otherwise it returns TRUE even if every attempt failed. The dialer request lock is taken before
// doneLock_.
BOOL CDialerProfile::Dial() {
  if (dialer_ == nullptr || !dialer_->IsRasLoaded()) return FALSE;
  // A profile that is on line already is not dialled a second time.
  if (UpdateStatus()) return FALSE;
  {
    std::lock_guard<std::mutex> requests(dialer_->DialerRequestsLock());
    std::lock_guard<std::mutex> guard(doneLock_);
    // Dialing is 0 between attempts; the dial still runs then.
    if (Dialing || dialRunning_) return FALSE;
    Dialing = 1;
    dialRunning_ = true;
    stopDial_ = false;
  }
  const Account account = GetAccount();
  SetStatus("Dialing %s", account.profileName.c_str());
  dialer_->Log(1, "%s: Dialing...", account.profileName.c_str());
  dialer_->Log(2, "%s: Dialing...", account.profileName.c_str());
  // A Retries of 0, or one that is negative as a signed value, makes no attempt. With 3, attempts
  // 0 to 2 run. A failed attempt hangs up and sleeps TimeBetweenRetries; a connection or a missing
  // entry ends the loop.
  for (DWORD attempt = 0; attempt < account.retries && static_cast<LONG>(account.retries) > 0;) {
    const AttemptEnd end = Attempt(account);
    if (end == AttemptEnd::kRestart) {
      EndDial();
      return TRUE;  // the dialer restarts
    }
    if (HangUpRequested || stopDial_) {
      HangUpRequested = 0;
      break;
    }
    if (end != AttemptEnd::kFailed) break;
    ++attempt;
    dialer_->Log(2, "%s: Dial unsuccessful - resetting", Name.c_str());
    HangUp();
    dialer_->Clock().Sleep(dialer_->TimeBetweenRetries);
  }
  DialedByEngine = 1;
  // Starts the idle deadline in milliseconds; the default DisconnectAfter of 180 gives 180000 ms.
  // IdleTiming is cleared so CheckIdle starts timing afresh.
  DisconnectAt = dialer_->Clock().Tick() + account.disconnectAfter * 1000;
  IdleTiming = 0;
  EndDial();
  return TRUE;
}

// Returns kRestart for the three phonebook and buffer errors, kConnected when UpdateStatus
// confirms the link, kNoEntry for a missing phonebook entry, and kFailed otherwise, including
// after any hang-up request.
CDialerProfile::AttemptEnd CDialerProfile::Attempt(const Account& account) {
  CDialer& dialer = *dialer_;
  ConnectionHandle = kNoRasConnection;
  Dialing = 1;
  HangUpRequested = 0;
  Online = 0;
  RASDIALPARAMS params;
  FillDialParameters(account, params);
  RASDIALEXTENSIONS extensions;
  extensions.dwfOptions = kDialOptions;
  HRASCONN handle = kNoRasConnection;
  DWORD rc = 0;
  ResetDialDone();
  // A hang-up that came before this attempt: no dial. One that comes later sets DialDone.
  if (stopDial_) {
    Dialing = 0;
    return AttemptEnd::kFailed;
  }
  if (!dialer.UseSynchronousRasdial) {
    {
      // The handle is registered before the first notification of the dial can be handled.
      std::lock_guard<std::mutex> owners(dialer.ConnectionOwnersLock());
      rc = dialer.Ras().RasDial(&extensions, nullptr, &params, &CDialer::RasDialCallback,
                                &dialer, &handle);
      ConnectionHandle = handle;
      if (rc == 0 && handle != kNoRasConnection) {
        ProfilePtr self = weak_from_this().lock();
        if (self != nullptr) dialer.RegisterConnection(handle, self);
      }
    }
    if (rc == 0) {
      // A callback that never reports completion within RasdialTimeout is ended by hanging the
      // handle up.
      if (!WaitDialDone(dialer.RasdialTimeout)) {
        dialer.Log(2, "%s: RasDial call timed out waiting for connect", Name.c_str());
        dialer.Ras().RasHangUp(handle);
      }
      // Unregisters the handle whether the wait finished or timed out.
      dialer.UnregisterConnection(handle);
    }
  } else {
    dialer.Log(2, "%s: Dialing Synchronous...", Name.c_str());
    rc = dialer.Ras().RasDial(&extensions, nullptr, &params, nullptr, nullptr, &handle);
    ConnectionHandle = handle;
    // In this path PENDING is treated as success, and the status check below decides the outcome.
    if (rc == PENDING) rc = 0;
  }
  if (rc != 0) {
    dialer.Log(2, "%s: RasDial call failed error %u", Name.c_str(), rc);
    if (handle != kNoRasConnection) {
      dialer.Log(2, "%s: RasDial call failed but non-null handle - resetting", Name.c_str());
      dialer.Ras().RasHangUp(handle);
      dialer.Clock().Sleep(kSecondHangUpPause);
      dialer.Ras().RasHangUp(handle);
    }
    // These codes mean RAS itself needs a restart, so the dialer thread is restarted instead of
    // retried.
    const char* restart = rc == ERROR_OUT_OF_BUFFERS          ? "ERROR_OUT_OF_BUFFERS"
                          : rc == ERROR_CORRUPT_PHONEBOOK     ? "ERROR_CORRUPT_PHONEBOOK"
                          : rc == ERROR_CANNOT_LOAD_PHONEBOOK ? "ERROR_CANNOT_LOAD_PHONEBOOK"
                                                              : nullptr;
    if (restart != nullptr) {
      dialer.Log(2, "%s: RasDial failed %s - restarting dialer thread", Name.c_str(), restart);
      dialer.RequestRestart();
      return AttemptEnd::kRestart;
    }
    // The entry is not in the phonebook (it was taken out, or the profile names none): dialling
    // it again cannot help.
    if (rc == ERROR_CANNOT_FIND_PHONEBOOK_ENTRY) {
      dialer.Log(2, "%s: RasDial failed ERROR_CANNOT_FIND_PHONEBOOK_ENTRY - no further attempts",
                 Name.c_str());
    }
  }
  if (stopDial_ && !HangUpRequested && rc == 0 && handle != kNoRasConnection) {
    // The hang-up found no link, for RasDial had not yet given it: it goes now.
    dialer.Ras().RasHangUp(handle);
  }
  // Cleared before UpdateStatus, which would otherwise return FALSE at once because Dialing is
  // set.
  Dialing = 0;
  if (HangUpRequested || stopDial_) return AttemptEnd::kFailed;
  if (UpdateStatus()) {
    dialer.Log(2, "%s: Dial succeeded", Name.c_str());
    ReadAddress();
    return AttemptEnd::kConnected;
  }
  // kNoEntry is not kFailed, so Dial stops retrying.
  return rc == ERROR_CANNOT_FIND_PHONEBOOK_ENTRY ? AttemptEnd::kNoEntry : AttemptEnd::kFailed;
}

// Runs once per progress notification. Each one is broadcast to clients first. An error,
// Connected, Disconnected or an exception sets DialDone, so Attempt's wait ends before its
// timeout.
void CDialerProfile::OnDialProgress(DWORD state, DWORD error) {
  const std::string entry = GetAccount().profileName;
  if (dialer_ != nullptr) dialer_->BroadcastDialState(state, error, entry);
  try {
    if (error != 0) {
      SetStatus("%s", ErrorText(error, 512).c_str());
      SetDialDone();
      return;
    }
    for (const StateText& row : kStateTexts) {
      if (row.state == state) {
        SetStatus("%s", row.text);
        return;
      }
    }
    if (state == RASCS_ConnectDevice) {
      // Device type and name come from a fresh connect status; if that call fails, the status text
      // stays as it was.
      if (GetConnectStatus() != 0) return;
      RASCONNSTATUS status;
      {
        std::lock_guard<std::mutex> guard(statusLock_);
        status = m_ConnectStatus;
      }
      for (const DeviceText& row : kDeviceTexts) {
        if (std::strcmp(row.type, status.szDeviceType) == 0) {
          SetStatus(row.format, status.szDeviceName);
          return;
        }
      }
    } else if (state == RASCS_Connected) {
      SetStatus("On line to %s", entry.c_str());
      SetDialDone();
    } else if (state == RASCS_Disconnected) {
      SetStatus("Disconnected");
      SetDialDone();
    }
  } catch (...) {
    SetDialDone();
  }
}

// --- Hang-up

void CDialerProfile::Reset() {
  // stopDial_ is set only while a dial runs, so Attempt either skips dialing or hangs up the
  // handle it gets back.
  if (dialRunning_) stopDial_ = true;
  HangUp();
}

// Each pass finds the handle from the cache or by name and sets HangUpRequested before RasHangUp,
// which stops Dial's retries. It then waits until RAS rejects the handle. A later pass normally
// finds no connection and logs nothing. SetDialDone at the end wakes any attempt that is waiting.
void CDialerProfile::HangUp() {
  const std::string entry = GetAccount().profileName;
  if (dialer_ == nullptr) return;
  CDialer& dialer = *dialer_;
  dialer.Log(1, "%s: Resetting %s", Name.c_str(), entry.c_str());
  dialer.Log(2, "%s: Resetting %s", Name.c_str(), entry.c_str());
  SetStatus("Disconnecting from %s", entry.c_str());
  for (DWORD pass = 0; pass < kHangUpPasses && dialer.IsRasLoaded(); ++pass) {
    const HRASCONN handle = GetConnectionHandle();
    if (handle == kNoRasConnection) {
      if (pass == 0) dialer.Log(2, "%s: Could not find connection to reset", Name.c_str());
      continue;
    }
    HangUpRequested = 1;
    const DWORD rc = dialer.Ras().RasHangUp(handle);
    if (rc != 0) {
      dialer.Log(2, "RasHangUp returned error code %u", rc);
      SetStatus("%s", ErrorText(rc, 256).c_str());
      continue;
    }
    const DWORD start = dialer.Clock().Tick();
    for (;;) {
      RASCONNSTATUS status;
      if (dialer.Ras().RasGetConnectStatus(handle, &status) == ERROR_INVALID_HANDLE) break;
      // Unsigned subtraction gives the right elapsed time even when the tick count wraps.
      if (dialer.Clock().Tick() - start > kHangUpWait) {
        dialer.Log(2, "%s: Timed out of Reset waiting for RAS", Name.c_str());
        break;
      }
      dialer.Clock().Sleep(kHangUpPoll);
    }
  }
  State = kProfileOffLine;
  SetStatus("Disconnected from %s", entry.c_str());
  Online = 0;
  SetDialDone();
}

void CDialerProfile::HangUpIfDialedByEngine() {
  // Links dialed from outside the engine are never hung up from here.
  if (DialedByEngine) Reset();
}

// --- Automatic hang-up

bool CDialerProfile::IsBusy() {
  CMachineMap& machines = Engine().Machines();
  CLockGuard<CMachineMap> mapGuard(machines);
  if (!Online) return !machines.IsEmpty();
  const std::string address = GetIPAddress();
  bool busy = false;
  for (auto& [key, pObject] : machines) {
    CMachine* pMachine = static_cast<CMachine*>(pObject);
    pMachine->ForEachSession([&](CSession& session) {
      if (!busy && session.IsOwnAddress(address)) busy = true;
    });
    if (busy) break;
  }
  return busy;
}

// The first idle call sets the deadline, and later idle calls compare against it; any busy call
// restarts the timing. Casting the difference to a signed value survives wrap: with DisconnectAt
// 0xFFFFFF00 and now 0x00000010, the difference is 0x110, which is positive, so the link is
// expired.
void CDialerProfile::CheckIdle() {
  if (IsBusy()) {
    IdleTiming = 0;
    return;
  }
  const DWORD now = dialer_->Clock().Tick();
  if (!IdleTiming) {
    DisconnectAt = now + GetAccount().disconnectAfter * 1000;
    IdleTiming = 1;
    return;
  }
  if (static_cast<LONG>(now - DisconnectAt) > 0) {
    dialer_->Log(2, "%s: Timing out connection", Name.c_str());
    HangUpIfDialedByEngine();
    IdleTiming = 0;
  }
}

// --- Settings

std::string CDialerProfile::Describe() {
  // Adds "(disabled)" when AutoConnect is off, and caches the text in Description.
  CLockGuard<CDialerProfile> guard(*this);
  Description = FormatString("Account %s at %s %s", Username.c_str(), ProfileName.c_str(),
                             AutoConnect ? "" : "(disabled)");
  return Description;
}

// Loading reads the fields in the same order that storing writes them, with both flags carried as
// DWORDs. StatusText is stored as well. The password is scrambled on write, and the same call is
// applied after reading.
void CDialerProfile::Serialize(CArchive& ar) {
  CLockGuard<CDialerProfile> guard(*this);
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(AutoConnect) << static_cast<DWORD>(AutoDisconnect) << DisconnectAfter
       << ProfileName << Username << Scrambled(Password) << Domain << Retries << StatusText;
    AccessRights.Serialize(ar);
  } else {
    DWORD autoConnect = 0;
    DWORD autoDisconnect = 0;
    ar >> autoConnect >> autoDisconnect >> DisconnectAfter >> ProfileName >> Username >> Password >>
        Domain >> Retries >> StatusText;
    ScramblePassword(Password);
    AutoConnect = autoConnect != 0;
    AutoDisconnect = autoDisconnect != 0;
    AccessRights.Serialize(ar);
  }
}

void CDialerProfile::SaveToRegistry(const std::string& keyPath) {
  CLockGuard<CDialerProfile> guard(*this);
  CFilterComponent::SaveToRegistry(keyPath);
  const char* key = keyPath.c_str();
  RegSetInt(key, "AutoConnect", AutoConnect ? 1 : 0);
  RegSetInt(key, "AutoDisconnect", AutoDisconnect ? 1 : 0);
  RegSetInt(key, "DisconnectAfter", DisconnectAfter);
  RegSetString(key, "ProfileName", ProfileName.c_str());
  RegSetString(key, "Username", Username.c_str());
  RegSetString(key, "Password", Scrambled(Password).c_str());
  RegSetString(key, "Domain", Domain.c_str());
  RegSetInt(key, "Retries", Retries);
  AccessRights.SaveToRegistry(keyPath + "\\AccessRights");
}

// Missing values default to AutoConnect and AutoDisconnect on, DisconnectAfter 180, Retries 3 and
// empty strings. AccessRights is kept in its own subkey.
void CDialerProfile::LoadFromRegistry(const std::string& keyPath) {
  CLockGuard<CDialerProfile> guard(*this);
  CFilterComponent::LoadFromRegistry(keyPath);
  const char* key = keyPath.c_str();
  AutoConnect = RegGetInt(key, "AutoConnect", 1) != 0;
  AutoDisconnect = RegGetInt(key, "AutoDisconnect", 1) != 0;
  DisconnectAfter = RegGetInt(key, "DisconnectAfter", 180);
  ProfileName = RegGetString(key, "ProfileName", "");
  Username = RegGetString(key, "Username", "");
  Password = Scrambled(RegGetString(key, "Password", ""));
  Domain = RegGetString(key, "Domain", "");
  Retries = RegGetInt(key, "Retries", 3);
  AccessRights.LoadFromRegistry(keyPath + "\\AccessRights");
}
