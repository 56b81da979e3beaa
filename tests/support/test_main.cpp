#include <gtest/gtest.h>

#include "net/r4_socket.h"
#include "framework/session_login.h"
#include "support/fake_engine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A binary with the engine object has it installed already; the others get the fake. Sockets
  // log in over the secure channel, as in the engine.
  InstallFakeEngineUnlessEngine();
  R4Socket::SetSecureChannel(&EngineSecureChannel());
  return RUN_ALL_TESTS();
}
