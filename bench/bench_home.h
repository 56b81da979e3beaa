// The benchmarks' home: a fresh folder under the temporary folder that becomes the current
// folder and holds the registry store, with the tests' small engine installed, the built-in
// accounts (Guest among them, whom the services' rights admit) and its log thread started.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "access/group_member_database.h"
#include "engine/registry_helpers.h"
#include "platform/registry.h"
#include "support/fake_engine.h"

// home gets the folder's path (its name starts with prefix); false when it cannot be made.
inline bool OpenBenchHome(const std::string& prefix, std::string& home) {
  home = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) return false;
  setenv("KORVANE_HOME", home.c_str(), 1);
  if (::chdir(home.c_str()) != 0) return false;
  RegistryOpenStore(home + "/registry.db");
  SetRegistryRoot("Pelmor Software", "Korvane");
  InstallFakeEngineUnlessEngine();
  Engine().Accounts().CreateBuiltIns();
  FakeEngine().m_LogManager.Start();
  return true;
}
