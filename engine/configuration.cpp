// The engine's whole configuration: loading it from the product key in its fixed order, saving
// it back as one transaction of the store, the one-time installation of the services that the
// "Setup" key asks for, and the copy of an older product's key into the current one.
#include <memory>
#include <string>

#include "engine/registry_helpers.h"
#include "access/right_type.h"
#include "engine/korvane_engine.h"
#include "engine/setup_mappings.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "engine/log_file_scheme.h"
#include "platform/file_system.h"
#include "proxies/www/www_service.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "res/message_table.h"

namespace {

const char kSetupKey[] = "Setup";
const char kSettingsKey[] = "Settings";
const char kUserDatabaseKey[] = "UserDatabase";
const char kLocationsKey[] = "Locations";
const char kAssumptionsKey[] = "DHCP\\Assumptions";
const char kServicesKey[] = "Services";
const char kCacheKey[] = "Cache";
const char kLeasesKey[] = "DHCP\\Leases";
const char kHistoryKey[] = "HistoryDB";
const char kSchedulerKey[] = "Scheduler";

constexpr DWORD kLayoutVersion = 0x300;
constexpr DWORD kDefaultDownstreamSOCKSConnectTimeout = 30000;

const char kSaveErrorTitle[] = "Korvane Internal Error";
const char kSaveErrorText[] =
    "There was an error writing Korvane configuration\nto the registry.  Korvane may be in an "
    "unstable state\n";

// One line of the event log under the engine's service name.
void LogConfigurationEvent(WORD type, const std::string& text) {
  HEVENTSOURCE source = RegisterEventSource("KorvaneEngine");
  if (source == nullptr) return;
  const char* strings[] = {text.c_str()};
  ReportEvent(source, type, 0, EVMSG_TEXT, 1, strings);
  DeregisterEventSource(source);
}

// A service that "Setup" asks for: the flag that asks, the class, and for the proxies that can
// forward non-proxy requests to an internal server, the values naming that server, its port
// (with the default) and the proxy's own port (nullptr: the class's port).
struct SetupService {
  const char* flag;
  const char* className;
  const char* internalServerValue;
  const char* internalPortValue;
  DWORD defaultInternalPort;
  const char* proxyPortValue;
  DWORD defaultProxyPort;
};
constexpr SetupService kSetupServices[] = {
    {"InstallFTP", "CFTPService", "InternalFTPServer", "InternalFTPPort", 21, "FTPProxyPort", 21},
    {"InstallPOP3", "CPOP3Service", "InternalPOP3Server", "InternalPOP3Port", 110, nullptr, 0},
    {"InstallRealAudio", "CRealAudioService", nullptr, nullptr, 0, nullptr, 0},
    {"InstallSOCKS", "CSOCKSService", nullptr, nullptr, 0, nullptr, 0},
    {"InstallTelnet", "CTelnetService", nullptr, nullptr, 0, nullptr, 0},
    {"InstallVDOLive", "CVDOLiveService", nullptr, nullptr, 0, nullptr, 0},
    {"InstallWWW", "CWWWService", "InternalWWWServer", "InternalWWWPort", 80, "WWWProxyPort", 80},
};
constexpr SetupService kExtraSetupServices[] = {
    {"InstallXDMA", "CXDMAService", nullptr, nullptr, 0, nullptr, 0},
};

// A new service of the registered class of that name, or nullptr when this build has none.
CService* NewServiceOfClass(const char* className) {
  const CRuntimeClass* pClass = CRuntimeClass::FromName(className);
  if (pClass == nullptr || !pClass->IsDerivedFrom(RUNTIME_CLASS(CService))) return nullptr;
  return static_cast<CService*>(pClass->CreateObject());
}

void InstallSetupServices(CServiceManager& services, const SetupService* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const SetupService& row = rows[i];
    if (RegGetInt(kSetupKey, row.flag, 0) == 0) continue;
    CService* pService = NewServiceOfClass(row.className);
    if (pService == nullptr) continue;
    if (row.internalServerValue != nullptr) {
      const std::string server = RegGetString(kSetupKey, row.internalServerValue, "");
      if (!server.empty()) {
        pService->NonProxyRequestAction = 1;
        pService->NonProxyRequestHost = server;
        pService->NonProxyRequestPort =
            RegGetInt(kSetupKey, row.internalPortValue, row.defaultInternalPort);
      }
    }
    if (auto* pWWW = dynamic_cast<CWWWService*>(pService)) {
      pWWW->UseLoadingDefaults();
      pWWW->KeepClientConnections = RegGetInt(kSetupKey, "WWWKeepClientConnections", 0) != 0;
    }
    if (row.proxyPortValue != nullptr) {
      pService->PortNumber = RegGetInt(kSetupKey, row.proxyPortValue, row.defaultProxyPort);
    }
    DestroyService(services.Add(pService));
  }
}

// Copies every value and subkey below `from` to `to` (both opened with full access), in the
// order they enumerate. Throws a text when the store fails.
void CopyKeyTree(HKEY from, HKEY to) {
  for (DWORD index = 0;; ++index) {
    char name[16384];
    DWORD nameSize = sizeof name;
    DWORD type = 0;
    DWORD dataSize = 0;
    LONG rc = RegEnumValue(from, index, name, &nameSize, &type, nullptr, &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) throw std::string("cannot read a value");
    std::string data(dataSize, '\0');
    rc = RegQueryValueEx(from, name, &type, reinterpret_cast<BYTE*>(data.data()), &dataSize);
    if (rc != ERROR_SUCCESS ||
        RegSetValueEx(to, name, type, reinterpret_cast<const BYTE*>(data.data()), dataSize) !=
            ERROR_SUCCESS) {
      throw std::string("cannot copy the value \"") + name + "\"";
    }
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameSize = sizeof name;
    LONG rc = RegEnumKeyEx(from, index, name, &nameSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    HKEY childFrom = nullptr;
    HKEY childTo = nullptr;
    if (rc != ERROR_SUCCESS || RegOpenKeyEx(from, name, KEY_READ, &childFrom) != ERROR_SUCCESS)
      throw std::string("cannot read a key");
    if (RegCreateKeyEx(to, name, KEY_ALL_ACCESS, &childTo) != ERROR_SUCCESS) {
      RegCloseKey(childFrom);
      throw std::string("cannot create the key \"") + name + "\"";
    }
    try {
      CopyKeyTree(childFrom, childTo);
    } catch (...) {
      RegCloseKey(childFrom);
      RegCloseKey(childTo);
      throw;
    }
    RegCloseKey(childFrom);
    RegCloseKey(childTo);
  }
}

}  // namespace

BOOL CKorvaneEngine::CopyConfigurationTree(const char* fromPath, const char* toPath) {
  RegTransaction transaction;
  if (!transaction.IsOpen()) return FALSE;
  HKEY from = nullptr;
  HKEY to = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, fromPath, KEY_READ, &from) != ERROR_SUCCESS) return FALSE;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, toPath, KEY_ALL_ACCESS, &to) != ERROR_SUCCESS) {
    RegCloseKey(from);
    return FALSE;
  }
  BOOL copied = TRUE;
  try {
    CopyKeyTree(from, to);
  } catch (const std::string& why) {
    LogConfigurationEvent(EVENTLOG_ERROR_TYPE, "Configuration not copied from \"" +
                                                   std::string(fromPath) + "\": " + why);
    copied = FALSE;
  }
  RegCloseKey(from);
  RegCloseKey(to);
  return copied && transaction.Commit();
}

BOOL CKorvaneEngine::LoadConfiguration() {
  const char* step = "Setup";
  try {
    const DWORD installProxies = RegGetInt(kSetupKey, "InstallProxies", 0);
    if (installProxies != 0) RegSetInt(kSetupKey, "InstallProxies", 0);

    step = kHistoryKey;
    m_History.LoadSettings(kHistoryKey);
    step = kDialerKey;
    m_Dialer.LoadFromRegistry(kDialerKey);
    step = kSchedulerKey;
    m_Scheduler.LoadFromRegistry(kSchedulerKey);
    step = kConsumerOptionsKey;
    m_ConsumerOptions.LoadFromRegistry(kConsumerOptionsKey);

    step = kUserDatabaseKey;
    m_UserDatabase.LoadFromRegistry(kUserDatabaseKey);
    step = kCacheKey;
    m_Cache.LoadFromRegistry(kCacheKey);
    step = kLocationsKey;
    m_Locations.LoadFromRegistry(kLocationsKey);

    step = kAssumptionsKey;
    {
      CLockGuard<CLockableStringMap> guard(m_DHCPAssumptions);
      m_DHCPAssumptions.RemoveAll();
      for (const std::string& computer : RegGetValueNames(kAssumptionsKey)) {
        const std::string user = RegGetString(kAssumptionsKey, computer.c_str(), "");
        if (!user.empty() && FindUserOrGroup(user, FALSE) != nullptr)
          m_DHCPAssumptions.SetAt(computer, user);
      }
    }

    step = "rights";
    for (LONG type = 0; type < kRightTypeCount; ++type) {
      const GlobalRightInfo* pInfo = FindGlobalRight(type);
      if (pInfo->registryKey != nullptr) m_Rights[type].LoadFromRegistry(pInfo->registryKey);
    }

    step = kSettingsKey;
    m_DownstreamSOCKSConnectTimeout = RegGetInt(kSettingsKey, "DownstreamSOCKSConnectTimeout",
                                                kDefaultDownstreamSOCKSConnectTimeout);
    m_bAutoSaveChanges = RegGetInt(kSettingsKey, "AutoSaveChanges", 0) != 0;

    step = kServicesKey;
    m_Services.LoadFromRegistry(kServicesKey);
    for (const std::string& error : m_Services.GetLoadErrors())
      LogConfigurationEvent(EVENTLOG_ERROR_TYPE, error);
    if (installProxies != 0) {
      InstallDefaultServices();
      m_Services.SaveToRegistry(kServicesKey);
    }

    step = kLeasesKey;
    for (const std::string& address : RegGetSubKeyNames(kLeasesKey)) {
      auto pLease = std::make_unique<CDHCPLease>();
      pLease->LoadFromRegistry(std::string(kLeasesKey) + "\\" + address);
      m_Leases.AddLease(pLease.release());
    }

    RegSetInt(kSettingsKey, "Version", kLayoutVersion);
  } catch (...) {
    // What was read stays, but it may be only part of the configuration: saving it would
    // overwrite the whole one in the store, so saves wait for a load that completes.
    configurationLoadFailed_ = TRUE;
    LogConfigurationEvent(EVENTLOG_ERROR_TYPE,
                          std::string("Configuration load failed while reading \"") + step +
                              "\" - configuration saves are disabled until a load succeeds");
    return FALSE;
  }
  configurationLoadFailed_ = FALSE;
  return TRUE;
}

BOOL CKorvaneEngine::ReloadConfiguration() {
  const BOOL loaded = LoadConfiguration();
  // What the start made beside the store stays: without it nobody could log in or hold a
  // right after a reload of a configuration that was never saved whole.
  CreateBuiltInAccounts();
  OpenAuditFiles();
  CreateDefaultRights();
  return loaded;
}

BOOL CKorvaneEngine::SaveConfiguration() {
  std::lock_guard<std::mutex> saves(configurationSaveLock_);
  // Shutdown holds the started mutex for good: from then on nothing is saved.
  const bool holdsStarted = m_hStartedMutex != nullptr;
  if (holdsStarted) {
    const DWORD wait = WaitForSingleObject(m_hStartedMutex, 0);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return FALSE;
  }
  if (configurationLoadFailed_) {
    LogConfigurationEvent(EVENTLOG_ERROR_TYPE,
                          "Configuration not saved: the last configuration load failed");
    if (holdsStarted) ReleaseMutex(m_hStartedMutex);
    return FALSE;
  }

  BOOL saved = FALSE;
  try {
    RegTransaction transaction;
    if (transaction.IsOpen()) {
      m_History.SaveSettings(kHistoryKey);
      m_Dialer.SaveToRegistry(kDialerKey);
      m_Scheduler.SaveToRegistry(kSchedulerKey);
      SaveConsumerOptions();
      SaveLocationsAndAssumptions();
      m_UserDatabase.SaveToRegistry(kUserDatabaseKey);
      m_Cache.SaveToRegistry(kCacheKey);
      const BOOL servicesSaved = m_Services.SaveToRegistry(kServicesKey);
      SaveGlobalRights();

      RegSetInt(kSettingsKey, "AutoSaveChanges", m_bAutoSaveChanges ? 1 : 0);
      RegSetInt(kSettingsKey, "DownstreamSOCKSConnectTimeout", m_DownstreamSOCKSConnectTimeout);

      {
        CLockGuard<CLockableMap> guard(m_Leases.m_LeasesByAddress);
        for (auto& [address, pObject] : m_Leases.m_LeasesByAddress) {
          const CDHCPLease* pLease = static_cast<const CDHCPLease*>(pObject);
          if (pLease->ClientStatus == LEASESTATUS_BOUND ||
              pLease->ClientStatus == LEASESTATUS_RESERVED) {
            pLease->SaveToRegistry(CDHCPLease::RegistryKey(address));
          }
        }
      }
      if (servicesSaved) {
        saved = transaction.Commit();
      }
    }
  } catch (...) {
    saved = FALSE;  // the transaction has undone what was written
  }
  if (!saved) {
    LogConfigurationEvent(EVENTLOG_ERROR_TYPE,
                          "Configuration not saved: writing it to the registry failed");
    ShowConsoleMessage(kSaveErrorTitle, kSaveErrorText);
  }
  if (holdsStarted) ReleaseMutex(m_hStartedMutex);
  return saved;
}

void CKorvaneEngine::SaveLocationsAndAssumptions() {
  m_Locations.SaveToRegistry(kLocationsKey);
  CLockGuard<CLockableStringMap> guard(m_DHCPAssumptions);
  RegDeleteTree(kAssumptionsKey);
  for (const auto& [computer, user] : m_DHCPAssumptions)
    RegSetString(kAssumptionsKey, computer.c_str(), user.c_str());
}

void CKorvaneEngine::SaveGlobalRights() {
  for (LONG type = 0; type < kRightTypeCount; ++type) {
    const GlobalRightInfo* pInfo = FindGlobalRight(type);
    if (pInfo->registryKey != nullptr) m_Rights[type].SaveToRegistry(pInfo->registryKey);
  }
}

void CKorvaneEngine::InstallDefaultServices() {
  InstallSetupServices(m_Services, kSetupServices, std::size(kSetupServices));
  InstallSetupMappings(m_Services);
  InstallExtraDefaultServices();
}

void CKorvaneEngine::InstallExtraDefaultServices() {
  InstallSetupServices(m_Services, kExtraSetupServices, std::size(kExtraSetupServices));
  if (RegGetInt(kSetupKey, "InstallLogServer", 0) != 0) {
    // The log folder alone: made when missing, so that the server has its folder at once.
    const std::string folder = LogFileFolder(LogFileKind::ServiceLog);
    CreateDirectory(folder);
    DestroyService(m_Services.Add(CWWWService::NewLogFileServer(folder)));
  }
}
