// A table of host names that tests put in place of the system's resolver, so that a test of
// name lookups never sends a query off the machine. While a table is set, a name is looked up
// in it alone (without regard to case): a name it lacks is not found.
#pragma once

#include <map>
#include <string>

#include "platform/win_types.h"

// Names and their IPv4 addresses (host order).
void SetHostTableForTests(const std::map<std::string, DWORD>& table);
void ClearHostTableForTests();
// How long each lookup answered from the table takes (0 unless set; cleared with the table), so
// that tests can hold a lookup in flight.
void SetHostTableDelayForTests(DWORD milliseconds);
DWORD HostTableDelayForTests();

// TRUE when a table is set; then *found tells whether the name is in it and *address its
// address.
BOOL LookUpInHostTableForTests(const char* name, BOOL* found, DWORD* address);
