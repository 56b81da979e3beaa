// The program's event message table: the texts of its event-log entries by event id, and the
// event types they are written with.
#pragma once

#include <cstddef>

#include "platform/event_log.h"

// Event ids; the insertion string %1 is the service name for 0-2, the event's whole text for 8.
constexpr DWORD EVMSG_INSTALLED = 0;
constexpr DWORD EVMSG_REMOVED = 1;
constexpr DWORD EVMSG_NOTREMOVED = 2;
constexpr DWORD EVMSG_CTRLHANDLERNOTINSTALLED = 3;
constexpr DWORD EVMSG_FAILEDINIT = 4;
constexpr DWORD EVMSG_STARTED = 5;
constexpr DWORD EVMSG_STOPPED = 6;
constexpr DWORD EVMSG_BADREQUEST = 7;
constexpr DWORD EVMSG_TEXT = 8;

// The event types (EVENTLOG_ERROR_TYPE 1, EVENTLOG_WARNING_TYPE 2, EVENTLOG_INFORMATION_TYPE 4)
// come with platform/event_log.h.

extern const EventMessage kEventMessages[];
extern const size_t kEventMessageCount;

// Makes this table the one the process's events are written from.
void RegisterProgramMessageTable();
