/*
 * The constructor records the current directory, creates a unique temporary folder, sets
 * KORVANE_HOME to it, enters it and opens its registry.db store; the destructor undoes these steps
 * in reverse and deletes the folder.
 */
#include "support/test_home.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/registry.h"

TestHome::TestHome() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) previousCwd_ = buf;
  std::string pattern = std::filesystem::temp_directory_path().string() + "/korvane-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  setenv("KORVANE_HOME", path_.c_str(), 1);
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir to test home failed");
  RegistryOpenStore(path_ + "/registry.db");
}

TestHome::~TestHome() {
  RegistryCloseStore();
  if (!previousCwd_.empty() && chdir(previousCwd_.c_str()) != 0) {
  }
  unsetenv("KORVANE_HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
