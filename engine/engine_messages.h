// Thread messages that the engine's own threads exchange (beyond the socket notifications of
// the platform). Each one's wParam and lParam are told beside it.
#pragma once

#include "platform/thread_messages.h"

// One line for the log thread: wParam 0, lParam a CLogEntry* that the log thread then owns.
constexpr UINT WM_LOG_ENTRY = WM_USER + 8;
