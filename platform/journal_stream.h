// Lines for the system journal. A service that systemd runs has its standard error connected to
// the journal, which it names in the environment variable JOURNAL_STREAM ("<device>:<inode>" of
// that stream). Such a line may begin with a priority prefix ("<3>" error, "<4>" warning, "<5>"
// notice, "<6>" information: syslog's levels), which the journal takes as the line's priority
// and strips, so `journalctl -p err` finds the errors.
//
//   WriteJournalLine(LOG_ERR, "KorvaneEngine: cannot run ...");  // "<3>KorvaneEngine: ..." or
//                                                                // the plain line on a terminal
#pragma once

#include <string>

// Whether standard error is the stream that JOURNAL_STREAM names (looked at on each call).
bool StandardErrorIsJournal();

// Writes `text` and a line end to standard error in one write, led by the priority's prefix when
// standard error is the journal. Control characters in `text` become spaces.
void WriteJournalLine(int priority, const std::string& text);
