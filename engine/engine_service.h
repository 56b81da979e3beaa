// The engine's NT service: takes the single-instance mutex, starts the engine and waits while
// it runs; a stop or shutdown control shuts the engine down.
#pragma once

#include <mutex>

#include "engine/korvane_engine.h"
#include "engine/nt_service.h"

class CEngineService : public CNTService {
 public:
  // The service "KorvaneEngine", displayed as "Pelmor Korvane Engine", that runs `engine`.
  explicit CEngineService(CKorvaneEngine& engine = theEngine);

  void Run() override;
  BOOL OnInit() override;
  void OnStop() override;
  void OnShutdown() override;
  BOOL OnUserControl(DWORD dwOpcode) override;
  // TRUE while some process of this home holds the single-instance mutex.
  BOOL IsOtherCopyRunning() override;

 private:
  // A service set to interact with the desktop is set back to a plain service for its next
  // start; failures are passed over.
  void DisableDesktopInteraction();
  // Starts the engine unless a stop or shutdown control came first (the service reports
  // RUNNING before its engine starts, so a stop can arrive in between); FALSE then.
  BOOL StartEngine();
  // Shuts the engine down once a start under way has returned; an engine that was never
  // started is not started any more and needs no shutdown. Anything thrown is ignored.
  void StopEngine();

  CKorvaneEngine& m_Engine;
  std::mutex startLock_;  // a start and the stop's decision, one after the other
  bool stopRequested_ = false;
  bool engineStarted_ = false;
};
