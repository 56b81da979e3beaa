// The engine's service object: its stop and the start of its engine, which the service thread
// makes after the service already reports RUNNING.
#include "engine/engine_service.h"

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

// A stop handled before the service thread got to start the engine (a stop sent as soon as the
// service ran) ends the service without starting the engine behind the stop's back.
TEST(EngineServiceTest, StopBeforeTheEngineStartedKeepsItFromStarting) {
  TestHome home;
  CKorvaneEngine engine;
  CEngineService service(engine);
  service.m_bIsRunning = TRUE;
  CNTService::Handler(SERVICE_CONTROL_STOP);
  service.Run();

  EXPECT_FALSE(engine.IsStartupFinished());
  EXPECT_FALSE(RegKeyPresent("SOFTWARE\\Pelmor Software\\Korvane\\Settings"));  // nothing loaded
  const std::string log = ReadWholeFile(home.File("eventlog.txt"));
  const size_t stop = log.find(" Information 8 Stop command received from Service Control "
                               "Manager - stopping Engine.\n");
  const size_t ended = log.find(" Information 8 Engine stopped.\n");
  ASSERT_NE(stop, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(stop, ended);
}

}  // namespace
