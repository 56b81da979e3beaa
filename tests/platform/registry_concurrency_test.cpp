/*
 * Stress-tests the registry store from many threads at once. The first test runs four writers on
 * their own keys and one shared key, two readers enumerating the shared key, two threads creating
 * and deleting one key, and one thread using the engine's RegSetInt and RegGetInt. Every thread
 * counts unexpected results in one atomic that must stay zero, and the writers' values are checked
 * after all threads join. The second test reopens the store on alternating files while a worker
 * keeps writing. Each test uses its own TestHome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry_helpers.h"
#include "platform/registry.h"
#include "support/test_home.h"

namespace {

// Four writers of 60 values each. Writer t stores t * 1000 + i, so writer 2's Value5 holds 2005
// and no two writers store the same number.
constexpr int kWriters = 4;
constexpr int kWritesEach = 60;

// Opens or creates a key under HKEY_LOCAL_MACHINE and returns null on any failure, so callers can
// count it.
HKEY CreateKey(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

}  // namespace

TEST(RegistryConcurrency, ThreadsWriteAndReadAtOnce) {
  TestHome home;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;

  for (int t = 0; t < kWriters; ++t) {
    // Only this writer uses its own key, so reading a value back must always match. The shared key
    // gets the same names from every writer, so only its count is checked later, not its values.
    threads.emplace_back([t, &failures] {
      HKEY own = CreateKey("SOFTWARE\\Load\\Writer" + std::to_string(t));
      HKEY shared = CreateKey("SOFTWARE\\Load\\Shared");
      if (own == nullptr || shared == nullptr) {
        ++failures;
        return;
      }
      for (DWORD i = 0; i < kWritesEach; ++i) {
        std::string name = "Value" + std::to_string(i);
        DWORD value = t * 1000 + i;
        if (RegSetValueEx(own, name.c_str(), REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) !=
                ERROR_SUCCESS ||
            RegSetValueEx(shared, name.c_str(), REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) !=
                ERROR_SUCCESS) {
          ++failures;
        }
        DWORD read = 0;
        DWORD size = sizeof read;
        if (RegQueryValueEx(own, name.c_str(), nullptr, reinterpret_cast<BYTE*>(&read), &size) !=
                ERROR_SUCCESS ||
            read != value) {
          ++failures;
        }
      }
      RegCloseKey(own);
      RegCloseKey(shared);
    });
  }

  // Readers enumerate the shared key while it grows.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&failures, &writing] {
      // Readers loop until the writers have joined. Every value they see must be 4 bytes, since
      // each writer stores DWORDs.
      while (writing) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Load\\Shared", KEY_READ, &key) !=
            ERROR_SUCCESS) {
          continue;  // not created yet
        }
        for (DWORD i = 0;; ++i) {
          char name[64];
          DWORD nameSize = sizeof name;
          DWORD value = 0;
          DWORD size = sizeof value;
          LONG error = RegEnumValue(key, i, name, &nameSize, nullptr,
                                    reinterpret_cast<BYTE*>(&value), &size);
          if (error == ERROR_NO_MORE_ITEMS) break;
          if (error != ERROR_SUCCESS || size != 4) {
            ++failures;
            break;
          }
        }
        RegCloseKey(key);
      }
    });
  }

  // Two threads create and delete the same keys; a handle may see its key vanish.
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&failures, &writing] {
      int rounds = 0;
      // Keeps churning while writing is true and for at least 20 rounds, so the churn still runs
      // if the writers finish first.
      while (writing || rounds < 20) {
        ++rounds;
        HKEY key = CreateKey("SOFTWARE\\Load\\Churn\\Item");
        if (key == nullptr) {
          ++failures;  // creating never fails, whoever deletes meanwhile
          continue;
        }
        DWORD one = 1;
        LONG set = RegSetValueEx(key, "V", REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
        // The other churner may delete the key between the create and the set, so
        // ERROR_KEY_DELETED is allowed here and ERROR_FILE_NOT_FOUND on the delete.
        if (set != ERROR_SUCCESS && set != ERROR_KEY_DELETED) ++failures;
        RegCloseKey(key);
        LONG deleted = RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Load\\Churn\\Item");
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) ++failures;
      }
    });
  }

  // The engine's helpers from one more thread.
  threads.emplace_back([&failures, &writing] {
    // Only this thread writes Counter, so each i must read straight back. The ~0u default never
    // equals an i the loop reaches, so a missing value counts as a failure.
    SetRegistryRoot("Pelmor Software", "Korvane");
    for (DWORD i = 0; writing || i < 20; ++i) {
      if (!RegSetInt("Settings", "Counter", i) || RegGetInt("Settings", "Counter", ~0u) != i) {
        ++failures;
      }
    }
  });

  // The writers join first, and only then is writing cleared so the readers, churners and helper
  // thread leave their loops. Joining those before clearing the flag would never return.
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(0, failures.load());

  // Every writer's 60 values must survive, each with its own number.
  for (int t = 0; t < kWriters; ++t) {
    HKEY key = nullptr;
    std::string path = "SOFTWARE\\Load\\Writer" + std::to_string(t);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key));
    for (DWORD i = 0; i < kWritesEach; ++i) {
      DWORD value = 0;
      DWORD size = sizeof value;
      std::string name = "Value" + std::to_string(i);
      ASSERT_EQ(ERROR_SUCCESS,
                RegQueryValueEx(key, name.c_str(), nullptr, reinterpret_cast<BYTE*>(&value), &size));
      EXPECT_EQ(t * 1000 + i, value);
    }
    RegCloseKey(key);
  }
  HKEY shared = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Load\\Shared", KEY_READ, &shared));
  char name[64];
  DWORD size = sizeof name;
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name, &size));
  size = sizeof name;
  // The shared key must hold exactly kWritesEach values, since all writers used the same 60 names:
  // index 59 exists and index 60 does not.
  EXPECT_EQ(ERROR_SUCCESS, RegEnumValue(shared, kWritesEach - 1, name, &size, nullptr, nullptr, nullptr));
  size = sizeof name;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValue(shared, kWritesEach, name, &size, nullptr, nullptr, nullptr));
  RegCloseKey(shared);
}

// RegistryOpenStore switches between a.db and b.db twenty times while the worker writes. A create
// that fails during a switch is skipped, and a set may get ERROR_INVALID_HANDLE once its store was
// replaced. Any other error counts as a failure.
TEST(RegistryConcurrency, ReopeningTheStoreWhileOthersWork) {
  TestHome home;
  std::atomic<bool> running{true};
  std::atomic<int> failures{0};
  std::thread worker([&] {
    while (running) {
      HKEY key = CreateKey("SOFTWARE\\Reopen");
      if (key == nullptr) continue;  // the store may be between files
      DWORD one = 1;
      LONG error = RegSetValueEx(key, "V", REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
      if (error != ERROR_SUCCESS && error != ERROR_INVALID_HANDLE) ++failures;
      RegCloseKey(key);
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(RegistryOpenStore(home.File(i % 2 == 0 ? "a.db" : "b.db")));
  }
  running = false;
  worker.join();
  EXPECT_EQ(0, failures.load());
}
