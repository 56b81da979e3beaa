// Scripting the simulated modem from tests: dial-up networking switched on in the test's store
// and phonebook entries with their behaviour (see platform/ras_api.h for the values).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ras_api.h"
#include "platform/registry.h"
#include "support/registry_values.h"

inline const std::string kDialupKeyForTests = "SYSTEM\\Dial-up";
inline const std::string kPhonebookKeyForTests = "SYSTEM\\Dial-up\\Phonebook";

// Dial-up networking installed (or not) in the current store; the modem forgets its links.
inline void InstallDialupForTests(bool installed = true) {
  RasResetSimulationForTests();
  RegSetDwordValue(kDialupKeyForTests, "Installed", installed ? 1 : 0);
}

// One value of an entry's script: a DWORD or a text.
struct EntryValue {
  const char* name;
  DWORD number;
  std::string text;
  EntryValue(const char* n, DWORD v) : name(n), number(v) {}
  EntryValue(const char* n, const char* t) : name(n), number(0), text(t) {}
};

// Takes the entry out of the phonebook.
inline void RemoveEntryForTests(const std::string& entry) {
  RegDeleteKey(HKEY_LOCAL_MACHINE, (kPhonebookKeyForTests + "\\" + entry).c_str());
}

// Creates the phonebook entry with those values (fast steps unless "Steps" is given).
inline void ScriptEntryForTests(const std::string& entry, const std::vector<EntryValue>& values) {
  const std::string path = kPhonebookKeyForTests + "\\" + entry;
  RegSetTextValue(path, "Steps", "0:1 1:1 2:1 5:1");
  for (const EntryValue& value : values) {
    if (value.text.empty())
      RegSetDwordValue(path, value.name, value.number);
    else
      RegSetTextValue(path, value.name, value.text);
  }
}
