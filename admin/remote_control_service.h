// CRemoteControlService: the remote-administration service, where administration consoles
// connect (TCP port 808 by default). Each connection becomes one CRemoteControlSession. It is
// one of the built-in services: one per engine, never deleted by a console.
//
// While the account "Administrator" is missing or has an empty password, anyone on the machine
// could log in as it: the service then listens on the loopback address only, whatever bindings
// were configured. Once a console gives the Administrator a password, a loopback binding that
// this rule imposed is lifted: the service listens on every interface again.
//
// Settings, registry values and serialized form: those of CTCPService.
#pragma once

#include "framework/tcp_service.h"

class CRemoteControlService : public CTCPService {
  DECLARE_SERIAL(CRemoteControlService)

 public:
  // "Remote Control Service", port 808, service type 0.
  CRemoteControlService();

  BOOL IsSystemService() override { return TRUE; }
  // The loopback rule, then Enabled and ReuseAddr set whatever was configured, then the base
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
  // loopback binding was imposed by the rule, it listens on every interface from now on (and
  // is saved so). Run under no lock but the caller's own.
  static void LiftLoopbackRuleOfEngine();

  // Whether the account "Administrator" exists with a password.
  static BOOL AdministratorHasPassword();

 private:
  // Binds the service to 127.0.0.1 alone when the Administrator has no password; TRUE when so.
  BOOL ApplyLoopbackRule();
  void LiftLoopbackRule();

  BOOL m_bLoopbackImposed = FALSE;  // the current binding is the rule's
};
