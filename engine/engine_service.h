// The engine's NT service: takes the single-instance mutex, starts the engine and waits while
// it runs; a stop or shutdown control shuts the engine down.
#pragma once

#include "engine/nt_service.h"

class CEngineService : public CNTService {
 public:
  // The service "KorvaneEngine", displayed as "Pelmor Korvane Engine".
  CEngineService();

  void Run() override;
  BOOL OnInit() override;
  void OnStop() override;
  void OnShutdown() override;
  BOOL OnUserControl(DWORD dwOpcode) override;

 private:
  // A service set to interact with the desktop is set back to a plain service for its next
  // start; failures are passed over.
  void DisableDesktopInteraction();
};
