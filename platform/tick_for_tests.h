// Test hook for the tick count: shifts GetTickCount() by an offset so that a test can put the
// tick just before its wrap from 0xFFFFFFFF to 0 and check that callers measure across it.
// Timers do not use the tick, so they are not affected.
#pragma once

#include "platform/win_types.h"

// GetTickCount() returns the real tick plus `offset` (modulo 2^32) from now on; 0 restores it.
void SetTickCountOffsetForTests(DWORD offset);
