// CDialerProfile: one dial-up profile of the dialer, made for one phonebook entry: the account
// to dial it with, who may use it, and when it is hung up again; and what it does with dial-up
// networking: dial with retries, follow the dial's progress in status texts, hang up, tell
// whether it is on line, report every change of its status to the consoles, and hang an idle
// link up.
//
// Profiles are shared: the dialer's map holds one reference, and every thread that works on a
// profile (a dial worker, a session dialling on demand, the dial callback) holds its own, so a
// console upload or a restart that drops the profile never frees it under a running dial.
//
// Serialized form (after the base's Name and Description): AutoConnect, AutoDisconnect,
// DisconnectAfter (32-bit), ProfileName, Username, the scrambled Password, Domain (texts),
// Retries (32-bit), StatusText (text), AccessRights. Registry form under the profile's key:
// "Name", "Description", DWORDs "AutoConnect" (default 1), "AutoDisconnect" (1),
// "DisconnectAfter" (180), strings "ProfileName", "Username", the scrambled "Password",
// "Domain", DWORD "Retries" (3), and the right under "<key>\AccessRights".
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "access/filter_component.h"
#include "access/right.h"
#include "platform/ras_api.h"

class CDialer;

// Profile states.
constexpr DWORD kProfileOffLine = 0;
constexpr DWORD kProfileConnected = 1;
constexpr DWORD kProfileFailed = 2;

class CDialerProfile : public CFilterComponent,
                       public std::enable_shared_from_this<CDialerProfile> {
  DECLARE_SERIAL(CDialerProfile)

 public:
  CDialerProfile();
  ~CDialerProfile() override;

  // The dialer whose dial-up networking, settings and log the profile uses; set when the
  // profile is made by its dialer.
  void SetDialer(CDialer* pDialer) { dialer_ = pDialer; }
  // The lock of the settings (recursive).
  void Lock(DWORD timeout = kLockTimeout) { mutex_.Lock(timeout); }
  void Unlock() { mutex_.Unlock(); }

  // Dials ProfileName with up to Retries attempts; the outcome is the profile's state. An entry
  // that is not in the phonebook ends the dial at its first attempt. FALSE (nothing done) when a
  // dial of this profile was already running or its link is up.
  BOOL Dial();
  // Whether a dial runs: from its start to its end, its attempts and the pauses between them
  // (Dialing covers each attempt only).
  bool IsDialRunning() const { return dialRunning_; }
  // Waits until no dial of this profile runs, at most milliseconds; TRUE when none runs.
  BOOL WaitWhileDialing(DWORD milliseconds);
  // Hangs the link up (three passes), then marks the profile off line. A dial that is running
  // ends: at once, or, when the hang-up came before its attempt had a link, as soon as RasDial
  // returns, hanging that link up.
  void Reset();
  void HangUpIfDialedByEngine();
  // Refreshes the state; TRUE when the link is connected without error. FALSE while dialling.
  BOOL UpdateStatus();
  // Online, with IPAddress, or "0.0.0.0" when not on line.
  BOOL GetAddress(std::string& address);
  HRASCONN GetConnectionHandle();
  // Reads the status of ConnectionHandle into ConnectStatus; the dial-up result.
  DWORD GetConnectStatus();
  // Formats the status; a text that differs from StatusText is kept, logged and sent to the
  // consoles (notification 63).
  void SetStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The automatic hang-up rule, run by the dialer's timer for a profile on line.
  void CheckIdle();
  // The dial callback's share: one progress notification of this profile's dial.
  void OnDialProgress(DWORD state, DWORD error);

  // "Account <Username> at <ProfileName> (disabled)" (the last word only when AutoConnect is 0).
  std::string Describe() override;
  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& keyPath) override;
  void LoadFromRegistry(const std::string& keyPath) override;

  // Settings, guarded by the profile's lock (CLockableObject).
  std::string StatusText;
  CRight AccessRights;
  BOOL AutoConnect = 0;
  BOOL AutoDisconnect = 1;
  DWORD DisconnectAfter = 180;
  std::string ProfileName;
  std::string Username;
  std::string Password;
  std::string Domain;
  DWORD Retries = 3;

  // Status: written by whichever thread reads the status; readers take the last values.
  DWORD DisconnectAt = 0;  // the dialer clock's tick when an idle link is due
  std::atomic<BOOL> IdleTiming{0};
  std::atomic<DWORD> State{kProfileOffLine};
  std::atomic<BOOL> DialedByEngine{0};
  std::atomic<BOOL> Dialing{0};
  std::atomic<BOOL> HangUpRequested{0};
  std::atomic<BOOL> Online{0};
  std::atomic<HRASCONN> ConnectionHandle{kNoRasConnection};

  // A copy of the fields that a dial reads, taken under the lock.
  struct Account {
    std::string profileName, username, password, domain;
    DWORD retries = 0;
    DWORD disconnectAfter = 0;
  };
  Account GetAccount();
  std::string GetIPAddress();
  std::string GetStatusText();

 private:
  // How an attempt ended.
  enum class AttemptEnd {
    kFailed,     // another attempt may follow
    kConnected,
    kNoEntry,    // the entry is not in the phonebook: no attempt can succeed
    kRestart,    // the dial must end at once (the dialer restarts)
  };
  AttemptEnd Attempt(const Account& account);
  // The hang-up of Reset; the dial's own resets between attempts use it, since they must not
  // end the dial.
  void HangUp();
  void FillDialParameters(const Account& account, RASDIALPARAMS& params);
  // The text of a dial-up error, up to size bytes.
  std::string ErrorText(DWORD error, DWORD size);
  void SetIPAddress(const std::string& address);
  bool ReadAddress();
  bool IsConnectedWithoutError();
  // Whether some session on a client machine uses the link.
  bool IsBusy();

  CDialer* dialer_ = nullptr;
  CRecursiveMutex mutex_;
  // The status fields that are texts or records, and the end of a dial.
  std::mutex statusLock_;
  std::string m_IPAddress;
  RASCONNSTATUS m_ConnectStatus{};
  // DialDone: set when an asynchronous dial finishes or a hang-up ends.
  std::mutex doneLock_;
  std::condition_variable doneChanged_;
  bool m_DialDone = false;
  std::condition_variable dialEnded_;  // under doneLock_: the dial ended
  std::atomic<bool> dialRunning_{false};
  // A hang-up came in while the dial ran: the dial ends at its next step.
  std::atomic<bool> stopDial_{false};

  void ResetDialDone();
  void SetDialDone();
  // Waits for DialDone at most milliseconds; TRUE when it was set.
  bool WaitDialDone(DWORD milliseconds);
  void EndDial();
};
