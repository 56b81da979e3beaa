// Start-up of the process's sockets.
#pragma once

#include "platform/win_types.h"

// Raises the open-file limit to its hard maximum (many sessions hold two sockets each) and
// ignores SIGPIPE (a peer that went away shows as a failed send, not a signal). FALSE when
// either could not be done.
BOOL WSAStartupPlatform();
