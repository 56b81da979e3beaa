/*
 * Fetches every service through the console, picks the one whose PortNumber matches `port`, adds
 * the recipient to that service's Access right and sends the service back with ModifyService.
 */
#include "support/console_service_rights.h"

#include <memory>

#include "access/recipient.h"
#include "console/console_client.h"
#include "framework/service.h"
#include "framework/service_manager.h"

bool GiveServiceAccessRight(CConsoleClient& console, DWORD port, CRecipient* recipient,
                            std::string& name, std::string& why) {
  // Owned here so the recipient is freed on every early return; it is released only when the
  // service's list takes it.
  std::unique_ptr<CRecipient> owned(recipient);
  CConsoleInterfaceMap interfaces;
  CServiceManager services;
  ConsoleResult result = console.GetServices(interfaces, services);
  if (!result.ok()) {
    why = "the services do not come: " + result.text;
    return false;
  }
  CService* found = nullptr;
  for (auto& [key, object] : services) {
    auto* service = dynamic_cast<CService*>(object);
    // There is no break, so when several services share the port the last one found is changed.
    if (service != nullptr && service->PortNumber == port) found = service;
  }
  if (found == nullptr) {
    why = "no service listens on port " + std::to_string(port);
    return false;
  }
  name = found->GetName();
  found->AccessRight.IncludeDefaultRights = 0;
  found->AccessRight.Recipients.AddTail(owned.release());
  result = console.ModifyService(name, *found);
  if (!result.ok()) {
    why = "the engine refused the change of " + name + ": " + result.text;
    return false;
  }
  return true;
}
