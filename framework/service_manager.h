// CServiceManager: the engine's one registry of services, a lockable map of every CService by
// the name it was added under; the manager owns the services. It re-creates services from the
// registry by the class name in their "ServiceType" value, saves them back, makes sure the
// built-in services exist, and finds services by name, by numeric type, by the address and port
// a TCP service listens on, and by the code with which a client machine asks ZNP for a service.
//
// Every lookup holds the map's lock (recursive, waited on without limit); a service's bindings
// lock is taken inside it where a lookup needs the bindings.
#pragma once

#include <string>
#include <vector>

#include "framework/lockable_map.h"
#include "framework/service.h"

class CInterfaceProbe;

// The numeric service types that services, consoles and the discovery protocol share; each
// service class's constructor sets its own. 6, 8 and 12 are not used.
enum ServiceTypeId : DWORD {
  kServiceTypeRemoteControl = 0,
  kServiceTypeMapping = 1,  // TCP and UDP mappings, and the UDP relays' base
  kServiceTypeWWW = 2,
  kServiceTypePOP3 = 3,
  kServiceTypeTelnet = 4,
  kServiceTypeFTP = 5,
  kServiceTypeSOCKS = 7,
  kServiceTypeDNS = 9,
  kServiceTypeRealAudio = 10,
  kServiceTypeVDOLive = 11,
  kServiceTypeXDMA = 13,
  kServiceTypeDHCP = 14,
  kServiceTypeWinsockRedirector = 15,
  kServiceTypeZNP = 16,
};

class CServiceManager : public CLockableMap {
  DECLARE_SERIAL(CServiceManager)

 public:
  // The port and wait of the reachability test for a client that asks ZNP for a service.
  static constexpr WORD kZNPProbePort = 20000;
  static constexpr DWORD kZNPProbeSeconds = 1;

  CServiceManager();
  // Destroys the services that are still in the map (DestroyAll).
  ~CServiceManager() override;

  // Enters the service under its GetName(). A different service that had that name is taken
  // out and returned (the caller destroys it); nullptr when there was none.
  CService* Add(CService* pService);
  // Takes the entry of that name out when there is one; the service is not destroyed.
  void Remove(const std::string& name);
  // Destroys every service (CService::Destroy: listeners closed, threads ended, objects
  // deleted) and empties the map. The services are taken out under the lock and destroyed
  // outside it.
  void DestroyAll();
  // Opens the log file of every service (CService::OpenLogFile).
  void OpenLogFiles();
  // Launches every service in map order (a TCP service opens its listeners, a UDP service
  // starts its thread); from then on the services count as running, until DestroyAll.
  void LaunchAll();

  // The service added under exactly that name, or nullptr.
  CService* FindByName(const std::string& name);
  // The first service in map order whose ServiceTypeId is id, or nullptr.
  CService* FindByType(DWORD id);
  // The first TCP service that listens on that address and port (CService::IsListeningOn).
  CService* FindTCPServiceListeningOn(const std::string& address, UINT port);

  // Opens or creates keyPath (normally "Services"), removes every subkey that names no service
  // of the map with everything below it, then saves each service under "<keyPath>\<name>".
  // All of it is one transaction of the store: FALSE (and nothing written) when that could not
  // be begun or committed; a throw undoes what was written and is passed on.
  BOOL SaveToRegistry(const std::string& keyPath);
  // For each subkey of keyPath: the registered class named by its "ServiceType" (exact case)
  // is created and loads the subkey; it is added under the Name it loaded. A key whose class is
  // unknown or not a service, whose loaded name cannot be a service's name or is already taken,
  // or that holds a second system service of one type, is passed over; GetLoadErrors says why.
  // Before LaunchAll, a service that replaces one of its name has the old one destroyed. Once
  // the services run (a reload), a service of the same name and class keeps running: untouched
  // when its loaded settings are its own, else stopped, given them in place and started again;
  // one of a new name or another class is launched at once (the one it replaces destroyed).
  // The built-in services that run stay as they are. What a service's load throws is passed on
  // after the new object is deleted.
  void LoadFromRegistry(const std::string& keyPath);
  // Why keys of the last LoadFromRegistry were passed over; empty when none was.
  std::vector<std::string> GetLoadErrors();

  // Creates the built-in services whose classes are registered and that are missing, each
  // with CService::TakeBuiltInDefaults: remote control (only on 127.0.0.1, sessions not timed
  // out, the default rights included; an existing one is enabled again), then DHCP, DNS, ZNP
  // and the Winsock redirector with their classes' defaults. Then every service is bound to the internal interfaces when "Setup"
  // "SecureInstall" is set, and has its bindings validated.
  void CreateDefaultServices();

  // The service that a client (address in host order) asking ZNP with that code and version
  // is sent to: the first in map order of the code's type (and port, for the mapping codes)
  // that is enabled and reachable from the client, or nullptr. A code that needs a version
  // gets nothing for any other (or for none, pVersion nullptr). Reachability is tested with
  // the probe given, else the system's.
  CService* FindServiceForZNP(DWORD client, DWORD code, const DWORD* pVersion,
                              CInterfaceProbe* pProbe = nullptr);

 protected:
  // A service that a load drops is taken down the way its class is (DestroyService).
  void DeleteObject(CObject* pObject) override;

 private:
  // Whether the client can reach the service where it listens.
  static BOOL IsReachableFrom(CService* pService, DWORD client, CInterfaceProbe& probe);

  std::vector<std::string> loadErrors_;
  BOOL launched_ = FALSE;  // LaunchAll has run
};

// Destroys one service the way its class is taken down: TCP and UDP services through Destroy,
// any other service (which runs nothing) by deleting it.
void DestroyService(CService* pService);
