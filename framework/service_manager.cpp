#include "framework/service_manager.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/binding.h"
#include "framework/interface_probe.h"
#include "framework/tcp_service.h"
#include "framework/udp_service.h"

IMPLEMENT_SERIAL(CServiceManager, CLockableMap, 1)

namespace {

// The built-in services, in the order they are created when missing. Each class registers
// itself with the class registry when it exists; one that is not registered is not created.
struct BuiltInService {
  const char* className;
  DWORD type;
};
constexpr BuiltInService kBuiltInServices[] = {
    {"CRemoteControlService", kServiceTypeRemoteControl},
    {"CDHCPService", kServiceTypeDHCP},
    {"CDNSService", kServiceTypeDNS},
    {"CZNPService", kServiceTypeZNP},
    {"CWRPService", kServiceTypeWinsockRedirector},
};

// What a ZNP service code asks for. A code that needs a version matches one of the two given;
// kAnyPort wants no particular port.
constexpr DWORD kAnyVersion = 0xFFFFFFFF;
constexpr DWORD kNoVersion = 0xFFFFFFFE;  // the second version of a code that needs only one
constexpr DWORD kAnyPort = 0;
struct ZNPServiceCode {
  DWORD code;
  DWORD version;
  DWORD otherVersion;
  DWORD type;
  DWORD port;
};
// Every code that is not here (3, 4, 0x104, 0x201 among them) gets no service.
constexpr ZNPServiceCode kZNPServiceCodes[] = {
    {0x001, 0x100, kNoVersion, kServiceTypeWinsockRedirector, kAnyPort},
    {0x002, 0x400, 0x500, kServiceTypeSOCKS, kAnyPort},
    {0x101, 0x100, kNoVersion, kServiceTypeWWW, kAnyPort},
    {0x102, 0x100, kNoVersion, kServiceTypeWWW, kAnyPort},
    {0x103, 0x100, kNoVersion, kServiceTypeWWW, kAnyPort},
    {0x105, 1, kNoVersion, kServiceTypeFTP, kAnyPort},
    {0x106, 1, kNoVersion, kServiceTypePOP3, kAnyPort},
    {0x202, kAnyVersion, kAnyVersion, kServiceTypeDNS, kAnyPort},
    {0x203, kAnyVersion, kAnyVersion, kServiceTypeDHCP, kAnyPort},
    {0x204, kAnyVersion, kAnyVersion, kServiceTypeMapping, 25},
    {0x205, kAnyVersion, kAnyVersion, kServiceTypeMapping, 119},
};

const ZNPServiceCode* FindZNPServiceCode(DWORD code, const DWORD* pVersion) {
  for (const ZNPServiceCode& entry : kZNPServiceCodes) {
    if (entry.code != code) continue;
    if (entry.version == kAnyVersion) return &entry;
    if (pVersion == nullptr) return nullptr;
    return *pVersion == entry.version || *pVersion == entry.otherVersion ? &entry : nullptr;
  }
  return nullptr;
}

CService* ServiceOf(CObject* pObject) { return static_cast<CService*>(pObject); }

// Registry key names compare without regard to ASCII case.
std::string FoldCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A new object of the registered service class of that name; nullptr (and *why) otherwise.
std::unique_ptr<CService> CreateServiceByName(const std::string& className, std::string* why) {
  const CRuntimeClass* pClass = CRuntimeClass::FromName(className);
  if (pClass == nullptr) {
    *why = className.empty() ? "no service type" : "unknown service type \"" + className + "\"";
    return nullptr;
  }
  if (!pClass->IsDerivedFrom(RUNTIME_CLASS(CService))) {
    *why = "\"" + className + "\" is not a service type";
    return nullptr;
  }
  std::unique_ptr<CObject> pObject(pClass->CreateObject());
  if (pObject == nullptr) {
    *why = "service type \"" + className + "\" cannot be created";
    return nullptr;
  }
  return std::unique_ptr<CService>(static_cast<CService*>(pObject.release()));
}

// The service's settings as its serialized form gives them, with what only running changes
// (the run state, the bindings' listening states, a pending restart) as a stopped service has
// it, so that a running service and one just loaded compare equal when configured alike.
std::vector<BYTE> SettingsFormOf(CService& service) {
  std::vector<BYTE> form;
  {
    CArchive ar = CArchive::ForStoring(form);
    service.Serialize(ar);
  }
  std::unique_ptr<CObject> pObject(service.GetRuntimeClass()->CreateObject());
  auto* pCopy = static_cast<CService*>(pObject.get());
  {
    CArchive ar = CArchive::ForLoading(form);
    pCopy->Serialize(ar);
  }
  pCopy->RunState = kServiceStopped;
  pCopy->RestartRequired = FALSE;
  {
    CLockGuard<CLockableMap> guard(pCopy->Bindings);
    for (auto& [name, pBinding] : pCopy->Bindings)
      static_cast<CBinding*>(pBinding)->BindingState = BINDING_NOT_LISTENING;
  }
  form.clear();
  CArchive ar = CArchive::ForStoring(form);
  pCopy->Serialize(ar);
  return form;
}

// A reload of a service that runs: when what was loaded differs from its settings, the
// service is stopped, takes the loaded settings in place (the object stays, so its sessions
// keep what they point at) and starts again; alike, it goes on running untouched.
void ReloadRunningService(CService& running, CService& loaded) {
  loaded.ValidateBindings();
  if (SettingsFormOf(loaded) == SettingsFormOf(running)) return;
  std::vector<BYTE> settings;
  {
    CArchive ar = CArchive::ForStoring(settings);
    loaded.Serialize(ar);
  }
  running.Stop();
  {
    CArchive ar = CArchive::ForLoading(settings);
    running.Serialize(ar);
  }
  running.RestartRequired = FALSE;
  running.OpenLogFile();
  running.Start();
  running.Log(kServiceLogConfiguration, "%s", "");
}

}  // namespace

void DestroyService(CService* pService) {
  if (pService == nullptr) return;
  if (pService->IsKindOf(RUNTIME_CLASS(CTCPService)) ||
      pService->IsKindOf(RUNTIME_CLASS(CUDPService))) {
    pService->Destroy();
  } else {
    delete pService;
  }
}

CServiceManager::CServiceManager() : CLockableMap(RUNTIME_CLASS(CService)) {}

CServiceManager::~CServiceManager() { DestroyAll(); }

void CServiceManager::DeleteObject(CObject* pObject) { DestroyService(ServiceOf(pObject)); }

CService* CServiceManager::Add(CService* pService) {
  CLockGuard<CServiceManager> guard(*this);
  const std::string name = pService->GetName();
  CObject* pOld = nullptr;
  CService* pReplaced = nullptr;
  if (Lookup(name, pOld) && pOld != pService) pReplaced = ServiceOf(pOld);
  SetAt(name, pService);
  return pReplaced;
}

void CServiceManager::Remove(const std::string& name) {
  CLockGuard<CServiceManager> guard(*this);
  RemoveKey(name);
}

void CServiceManager::DestroyAll() {
  std::vector<CService*> services;
  {
    CLockGuard<CServiceManager> guard(*this);
    for (auto& [name, pObject] : *this) services.push_back(ServiceOf(pObject));
    RemoveAll();
    launched_ = FALSE;
  }
  for (CService* pService : services) DestroyService(pService);
}

void CServiceManager::OpenLogFiles() {
  CLockGuard<CServiceManager> guard(*this);
  for (auto& [name, pObject] : *this) ServiceOf(pObject)->OpenLogFile();
}

void CServiceManager::LaunchAll() {
  CLockGuard<CServiceManager> guard(*this);
  launched_ = TRUE;
  for (auto& [name, pObject] : *this) ServiceOf(pObject)->Launch();
}

CService* CServiceManager::FindByName(const std::string& name) {
  CLockGuard<CServiceManager> guard(*this);
  CObject* pObject = nullptr;
  return Lookup(name, pObject) ? ServiceOf(pObject) : nullptr;
}

CService* CServiceManager::FindByType(DWORD id) {
  CLockGuard<CServiceManager> guard(*this);
  for (auto& [name, pObject] : *this) {
    if (ServiceOf(pObject)->ServiceTypeId == id) return ServiceOf(pObject);
  }
  return nullptr;
}

CService* CServiceManager::FindTCPServiceListeningOn(const std::string& address, UINT port) {
  CLockGuard<CServiceManager> guard(*this);
  for (auto& [name, pObject] : *this) {
    CService* pService = ServiceOf(pObject);
    if (pService->IsKindOf(RUNTIME_CLASS(CTCPService)) && pService->IsListeningOn(address, port))
      return pService;
  }
  return nullptr;
}

BOOL CServiceManager::SaveToRegistry(const std::string& keyPath) {
  // The transaction comes before the map's lock, as in the whole configuration's save.
  RegTransaction transaction;
  if (!transaction.IsOpen()) return FALSE;
  {
    CLockGuard<CServiceManager> guard(*this);
    HKEY key = RegOpenSubKey(keyPath.c_str());
    if (key == nullptr) return FALSE;
    RegCloseKey(key);

    std::set<std::string> names;
    for (auto& [name, pObject] : *this) names.insert(FoldCase(name));
    for (const std::string& subkey : RegGetSubKeyNames(keyPath)) {
      if (names.count(FoldCase(subkey)) == 0) RegDeleteTree((keyPath + "\\" + subkey).c_str());
    }
    for (auto& [name, pObject] : *this) {
      if (IsValidServiceName(name)) ServiceOf(pObject)->SaveSettings(keyPath + "\\" + name);
    }
  }
  return transaction.Commit();
}

void CServiceManager::LoadFromRegistry(const std::string& keyPath) {
  std::vector<std::string> errors;
  std::vector<CService*> replaced;
  std::vector<CService*> launched;
  {
    CLockGuard<CServiceManager> guard(*this);
    std::set<std::string> namesLoaded;
    for (const std::string& subkey : RegGetSubKeyNames(keyPath)) {
      const std::string path = keyPath + "\\" + subkey;
      const std::string className = RegGetString(path.c_str(), "ServiceType", "");
      std::string why;
      std::unique_ptr<CService> pService = CreateServiceByName(className, &why);
      if (pService == nullptr) {
        errors.push_back("Service \"" + subkey + "\" not loaded: " + why);
        continue;
      }
      // At most one service of each system type: a second key is passed over (on a reload,
      // the one that runs stays as it is).
      if (pService->IsSystemService()) {
        CService* pSame = FindByType(pService->ServiceTypeId);
        if (pSame != nullptr) {
          if (namesLoaded.count(pSame->GetName()) != 0)
            errors.push_back("Service \"" + subkey + "\" not loaded: a second " + className);
          continue;
        }
      }
      pService->LoadSettings(path);
      const std::string name = pService->GetName();
      if (!IsValidServiceName(name)) {
        errors.push_back("Service \"" + subkey + "\" not loaded: its name cannot be a key");
        continue;
      }
      if (namesLoaded.count(name) != 0) {
        errors.push_back("Service \"" + subkey + "\" not loaded: the name \"" + name +
                         "\" is taken");
        continue;
      }
      namesLoaded.insert(name);
      CService* pRunning = launched_ ? FindByName(name) : nullptr;
      if (pRunning != nullptr && pRunning->GetRuntimeClass() == pService->GetRuntimeClass()) {
        ReloadRunningService(*pRunning, *pService);
        continue;
      }
      CService* pAdded = pService.release();
      CService* pOld = Add(pAdded);
      if (pOld != nullptr) replaced.push_back(pOld);
      // Once the services run, a service loaded in place of another, or new, starts at once.
      if (launched_) {
        pAdded->OpenLogFile();
        pAdded->ValidateBindings();
        launched.push_back(pAdded);
      }
    }
    loadErrors_ = errors;
  }
  for (CService* pOld : replaced) DestroyService(pOld);
  CLockGuard<CServiceManager> guard(*this);
  for (CService* pAdded : launched) {
    // Still there: no console deleted it meanwhile.
    for (auto& [name, pObject] : *this) {
      if (pObject == pAdded) pAdded->Launch();
    }
  }
}

std::vector<std::string> CServiceManager::GetLoadErrors() {
  CLockGuard<CServiceManager> guard(*this);
  return loadErrors_;
}

void CServiceManager::CreateDefaultServices() {
  CLockGuard<CServiceManager> guard(*this);
  for (const BuiltInService& builtIn : kBuiltInServices) {
    CService* pExisting = FindByType(builtIn.type);
    if (pExisting != nullptr) {
      if (builtIn.type == kServiceTypeRemoteControl) pExisting->Enabled = TRUE;
      continue;
    }
    std::string why;
    std::unique_ptr<CService> pService = CreateServiceByName(builtIn.className, &why);
    if (pService == nullptr) continue;  // that service does not exist in this build
    pService->TakeBuiltInDefaults();
    CService* pOld = Add(pService.release());
    DestroyService(pOld);
  }

  const BOOL secure = RegGetInt("Setup", "SecureInstall", 0) != 0;
  for (auto& [name, pObject] : *this) {
    if (secure) ServiceOf(pObject)->BindToInternalInterfaces();
    ServiceOf(pObject)->ValidateBindings();
  }
}

CService* CServiceManager::FindServiceForZNP(DWORD client, DWORD code, const DWORD* pVersion,
                                             CInterfaceProbe* pProbe) {
  const ZNPServiceCode* pWanted = FindZNPServiceCode(code, pVersion);
  if (pWanted == nullptr) return nullptr;
  CSystemInterfaceProbe systemProbe;
  CInterfaceProbe& probe = pProbe != nullptr ? *pProbe : systemProbe;

  CLockGuard<CServiceManager> guard(*this);
  for (auto& [name, pObject] : *this) {
    CService* pService = ServiceOf(pObject);
    if (pService->ServiceTypeId != pWanted->type) continue;
    if (pWanted->port != kAnyPort && pService->PortNumber != pWanted->port) continue;
    if (!pService->Enabled) continue;
    if (IsReachableFrom(pService, client, probe)) return pService;
  }
  return nullptr;
}

BOOL CServiceManager::IsReachableFrom(CService* pService, DWORD client, CInterfaceProbe& probe) {
  switch (pService->BindingOption) {
    case kBindAllInterfaces:
      return TRUE;
    case kBindSpecific:
      return probe.CanReachFromInterface(pService->SpecificBinding, client, kZNPProbeSeconds,
                                         kZNPProbePort);
    case kBindPerInterface: {
      CLockGuard<CLockableMap> bindings(pService->Bindings);
      for (auto& [bindingName, pBinding] : pService->Bindings) {
        if (probe.CanReachFromInterface(bindingName, client, kZNPProbeSeconds, kZNPProbePort))
          return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}
