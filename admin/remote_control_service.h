// CRemoteControlService: the remote-administration service, where administration consoles
// connect (TCP port 808 by default). Each connection becomes one CRemoteControlSession. It is
// one of the built-in services: one per engine, never deleted by a console.
//
// While the account "Administrator" is missing or has an empty password, anyone on the machine
// could log in as it: the service then listens on the loopback address only, whatever bindings
// were configured. Once the Administrator has a password, a loopback binding that the engine
// itself put in place (this rule, or the built-in service's creation) is lifted: the service
// listens on every interface again. A loopback binding that the owner configured
// (BindingOption 1, SpecificBinding "127.0.0.1") is the owner's and stays.
//
// Settings and serialized form: those of CTCPService. One registry value of its own marks the
// engine's binding: "LoopbackRuleBinding" (DWORD 1) stands beside BindingOption 1 and
// SpecificBinding "127.0.0.1" while that binding is the engine's; it is absent otherwise.
#pragma once

#include <string>

#include "framework/tcp_service.h"

class CRemoteControlService : public CTCPService {
  DECLARE_SERIAL(CRemoteControlService)

 public:
  // "Remote Control Service", port 808, service type 0.
  CRemoteControlService();

  BOOL IsSystemService() override { return TRUE; }
  // As the engine creates the service when none is configured: only on 127.0.0.1 (the
  // engine's binding), sessions not timed out, enabled, the default rights included.
  void TakeBuiltInDefaults() override;
  // Those of CTCPService, with "LoopbackRuleBinding" written while the binding is the
  // engine's and removed otherwise (read back at load).
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  // That of CTCPService; a console's upload that binds the service anywhere but 127.0.0.1
  // makes the binding the owner's.
  void Serialize(CArchive& ar) override;
  // The loopback rule (or, once the Administrator has a password, the lift of the engine's
  // loopback binding), then Enabled and ReuseAddr set whatever was configured, then the base
  // validation.
  void ValidateBindings() override;
  // The loopback rule's first part again (a console may have changed the bindings meanwhile),
  // then the base's start.
  void Start() override;
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsProxyService() override { return FALSE; }
  // Consoles may take the descriptors kept in reserve: a flood elsewhere never locks them out.
  BOOL MayUseDescriptorReserve() override { return TRUE; }
  CSession* CreateSession(SOCKET handle) override;

  // After an account change: when the Administrator now has a password and the service's
  // loopback binding is the engine's, it listens on every interface from now on (and is saved
  // so). Run under no lock but the caller's own.
  static void LiftLoopbackRuleOfEngine();

  // Whether the account "Administrator" exists with a password.
  static BOOL AdministratorHasPassword();

 private:
  // Binds the service to 127.0.0.1 alone when the Administrator has no password; TRUE when so.
  // A binding that was 127.0.0.1 already keeps its owner (the engine or the owner).
  BOOL ApplyLoopbackRule();
  void LiftLoopbackRule();
  // Every binding deleted; BindingOption 1 with SpecificBinding "127.0.0.1".
  void BindToLoopback();
  BOOL HasLoopbackBinding() const;

  // The loopback binding is the engine's (the rule's or the built-in default), not the owner's.
  BOOL loopbackImposed_ = FALSE;
};
