// The event log and the debugger's output, as the Win32 calls offer them.
//
// Each event becomes one line of "<home>/eventlog.txt":
//   "<yyyy-mm-dd hh:mm:ss> <source> <type> <id> <text>"
// with the local time, the type as a word ("Error", "Warning", "Information", ...) and the text of
// the event's id from the program's message table, its %1..%99 replaced by the insertion strings
// (an id that the table lacks gives the strings joined by spaces). Line ends and other control
// characters become spaces, so an event is always one line. When standard error is the system
// journal (a service under systemd) the event also goes there as "<source>: <text>" with its
// type's priority; else, where a syslog socket exists (/dev/log), to syslog. Insertion strings are only ever copied, never read
// as a format.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// One entry of a program's message table.
struct EventMessage {
  DWORD id;
  const char* text;
};

// Makes `table` the message table of this process's events (it must stay valid for the life of
// the process; a later call replaces it).
void RegisterEventMessageTable(const EventMessage* table, size_t count);

struct EventSourceObject;
using HEVENTSOURCE = EventSourceObject*;

// A source under whose name events are written; NULL with ERROR_INVALID_PARAMETER for an empty
// name.
HEVENTSOURCE RegisterEventSource(const char* sourceName);
BOOL DeregisterEventSource(HEVENTSOURCE source);

// Writes one event with `numStrings` insertion strings (NULL ones count as empty). FALSE with the
// last error set when the line could not be written.
BOOL ReportEvent(HEVENTSOURCE source, WORD type, WORD category, DWORD eventId, WORD numStrings,
                 const char** strings);

// A trace line for the debugger: written as it is to standard error when the environment
// variable KORVANE_TRACE is set, dropped otherwise.
void OutputDebugString(const char* text);
