/*
 * Lists the text of each event message by its id and hands the whole table to the event log, so
 * every event written after registration takes its text from here, with each %1 filled from the
 * entry's insertion string.
 */
#include "res/message_table.h"

const EventMessage kEventMessages[] = {
    {EVMSG_INSTALLED, "The %1 service was installed successfully.\r\n"},
    {EVMSG_REMOVED, "The %1 service was removed successfully.\r\n"},
    {EVMSG_NOTREMOVED, "The %1 service was not removed successfully.\r\n"},
    {EVMSG_CTRLHANDLERNOTINSTALLED,
     "The control handler was not installed.  The service will terminate.\r\n"},
    {EVMSG_FAILEDINIT, "The service could not initialise.  The service will terminate.\r\n"},
    {EVMSG_STARTED, "The service has been started.\r\n"},
    {EVMSG_STOPPED, "The service has been stopped.\r\n"},
    {EVMSG_BADREQUEST, "Bad request sent to service.\r\n"},
    {EVMSG_TEXT, "%1.\r\n"},
};

// Derived from the array's size, so a row added above needs no other change.
const size_t kEventMessageCount = sizeof kEventMessages / sizeof kEventMessages[0];

void RegisterProgramMessageTable() {
  RegisterEventMessageTable(kEventMessages, kEventMessageCount);
}
