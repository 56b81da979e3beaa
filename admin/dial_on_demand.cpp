// Dial on demand: before a session connects out, CDialer::CheckDialFirst brings the Internet
// link up when the session needs it and may use a profile for it.
#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "admin/dialer.h"
#include "engine/text_helpers.h"
#include "framework/session.h"
#include "framework/two_end_tcp_session.h"
#include "net/r4_socket_exception.h"

namespace {

const char kNoAccessText[] =
    "You do not have any access to any active dialers. Contact your system administrator";
const char kFailedText[] = "Korvane Dialer failed connection";
// This is the variable index asked of a session that connects directly or is not a two-ended TCP
// session.
constexpr DWORD kVarServerName = 2;

// The name the session connects to: its server, or its upstream proxy when it uses one.
std::string TargetName(CSession* pSession) {
  // A two-ended TCP session that goes through an upstream proxy dials for the proxy's name; any
  // other session uses its server-name variable.
  if (auto* pTwoEnd = dynamic_cast<CTwoEndTCPSession*>(pSession)) {
    if (pTwoEnd->m_ConnectMethod != kConnectDirect) return pTwoEnd->m_ProxyServer;
  }
  CKVDataObject value;
  pSession->GetVariable(kVarServerName, value);
  return value.strData;
}

}  // namespace

struct CDialer::DialChoice {
  ProfilePtr primary;
  ProfilePtr secondary;
  bool dialled = false;
  bool connected = false;
};

// A profile counts only when it is set to connect automatically and its access rights admit the
// session.
bool CDialer::IsUsable(CDialerProfile& profile, CSession* pSession) {
  return profile.AutoConnect && profile.AccessRights.IsAllowed(*pSession, FALSE);
}

bool CDialer::DialAndCheck(const ProfilePtr& profile, const std::string& logName) {
  if (!profile->Dial()) {
    // Another thread is dialling this profile: its outcome is this session's too.
    const DWORD bound = profile->Retries * (RasdialTimeout + TimeBetweenRetries) + 30000;
    profile->WaitWhileDialing(bound);
  }
  // Whether this thread dialled or waited, the profile's current status decides the outcome.
  if (profile->UpdateStatus()) return true;
  Log(2, "Profile %s failed connection", logName.c_str());
  return false;
}

void CDialer::CheckDialFirst(CSession* pSession) {
  // Without RAS loaded nothing is checked, and the session connects as it is.
  if (!m_RasLoaded) return;
  {
    std::lock_guard<std::recursive_mutex> guard(profilesLock_);
    // With EnablePrimary off, dial on demand is skipped altogether, secondary profile included.
    if (!EnablePrimary) return;
  }
  const bool binds = pSession->m_InterfaceMethod != 0;
  const CInterface& outgoing = pSession->m_OutgoingInterface;
  // A session bound to a named interface dials only when that interface is a dial-up one.
  if (binds && outgoing.InterfaceType != INTERFACE_TYPE_DIALUP) {
    Log(2, "Interface requested (%s) is LAN card - no dialling required",
        outgoing.InterfaceName.c_str());
    return;
  }
  const std::string target = TargetName(pSession);
  std::vector<std::string> sites;
  {
    std::lock_guard<std::recursive_mutex> guard(profilesLock_);
    // The sites are copied under the lock, so the matching below runs without holding it.
    sites = LocalSites;
  }
  for (const std::string& site : sites) {
    // This is a substring match: a site entry found anywhere in the target skips dialling; empty
    // entries are skipped because they would match every target.
    if (!site.empty() && target.find(site) != std::string::npos) {
      Log(2, "Local site %s not dialed - matched on %s", target.c_str(), site.c_str());
      return;
    }
  }

  DialChoice choice;
  {
    std::lock_guard<std::recursive_mutex> guard(profilesLock_);
    try {
      bool anyEnabled = false;
      // When no profile connects automatically, the function returns without dialling or throwing,
      // and the session connects without a link.
      for (auto& [name, profile] : m_Profiles) anyEnabled = anyEnabled || profile->AutoConnect;
      if (!anyEnabled) {
        Log(2, "No profiles enabled - not dialing");
        return;
      }
      for (auto& [name, profile] : m_Profiles) {
        if (binds && !TextEqualsNoCase(profile->GetAccount().profileName, outgoing.InterfaceName))
          continue;
        // A profile already online that admits the session ends the check; a bound session
        // considers only the profile named like its interface.
        if (profile->UpdateStatus() && profile->AccessRights.IsAllowed(*pSession, FALSE)) {
          Log(2, "Profile %s on line and grants access for %s", name.c_str(),
              pSession->GetDescription().c_str());
          return;
        }
      }
      ChooseAndDial(pSession, outgoing.InterfaceName, binds, choice);
    } catch (...) {
      Log(2, "Caught unknown exception in CDialer::CheckDialFirst - ignoring");
    }
  }
  // These are thrown after the lock is released: no usable profile gives the no-access text, and a
  // usable one that failed gives the failed-connection text.
  if (!choice.dialled) ThrowSocketException(0, kNoAccessText);
  if (!choice.connected) ThrowSocketException(0, kFailedText);
}

void CDialer::ChooseAndDial(CSession* pSession, const std::string& boundName, bool binds,
                            DialChoice& choice) {
  // An unbound session may use the primary; a bound one may only when the primary's name is the
  // interface's name.
  if (!binds || TextEqualsNoCase(Primary, boundName)) {
    ProfilePtr profile = FindProfile(Primary);
    if (profile == nullptr)
      Log(2, "Could not find primary dialer profile %s", Primary.c_str());
    else if (IsUsable(*profile, pSession))
      choice.primary = profile;
  }
  if (EnableSecondary && (!binds || TextEqualsNoCase(Secondary, boundName))) {
    ProfilePtr profile = FindProfile(Secondary);
    if (profile == nullptr)
      Log(2, "Could not find secondary dialer profile %s", Secondary.c_str());
    else if (IsUsable(*profile, pSession))
      choice.secondary = profile;
  }
  // A bound session with neither configured profile usable falls back to a profile named after the
  // interface itself.
  if (choice.primary == nullptr && choice.secondary == nullptr && binds) {
    ProfilePtr profile = FindProfile(boundName);
    if (profile != nullptr && IsUsable(*profile, pSession)) choice.primary = profile;
  }
  if (choice.primary != nullptr) {
    choice.dialled = true;
    choice.connected = DialAndCheck(choice.primary, choice.primary->Name);
  }
  // The secondary is tried only when the primary was unusable or failed to connect.
  if (!choice.connected && choice.secondary != nullptr) {
    choice.dialled = true;
    choice.connected = DialAndCheck(choice.secondary, Secondary);
  }
}

void EnsureOnlineThrough(CDialer& dialer, CSession* pSession) {
  // The checks stay suspended while dialling and are restored on every way out; on the
  // socket-exception path that happens before rethrowing.
  pSession->m_ChecksSuspended = TRUE;
  try {
    dialer.CheckDialFirst(pSession);
  } catch (R4SocketException* e) {
    SocketError error = TakeSocketException(e);
    pSession->m_ChecksSuspended = FALSE;
    ThrowSocketException(error.ErrorCode, std::move(error.ErrorText));
  } catch (...) {
    // Anything else the dialer throws does not keep the session from connecting.
  }
  // The deadline is reset only when no socket exception came out of the dial.
  pSession->ResetDeadline();
  pSession->m_ChecksSuspended = FALSE;
}
