// The descriptors kept in reserve. A flood of new sessions must not take the process's last
// descriptors: the console, the sessions already running (their server ends, their files) and
// the engine's own threads need some to go on. The kernel hands out the lowest free
// descriptor, so a new descriptor numbered within the top DescriptorReserveSize() of the soft
// open-file limit means that every one below it is taken. A service lets go at once of a new
// session's socket that lands there unless that session may use the reserve (see
// CService::MayKeepDescriptor): ordinary sessions so never hold a reserved number, and those
// stay for the rest. The test costs no system call beyond reading the limit.
//
//   if (DescriptorWithinReserve(accepted) && !console) closesocket(accepted);
#pragma once

#include "platform/win_types.h"

// How many descriptors are kept: a twentieth of the soft open-file limit (1,000 of 20,000), at
// least 32 and at most 4096, and never more than half the limit.
DWORD DescriptorReserveSize();
// Whether the descriptor is numbered within the reserve: from the soft open-file limit less
// DescriptorReserveSize() up.
BOOL DescriptorWithinReserve(int descriptor);
