// The figures of the history table for a period: the numbers behind every chart of the
// console's history pages, as one JSON object, and each of its tables as CSV.
//
//   {
//     "Period":   { "From": "2026-12-01", "To": "2026-12-07", "UtcOffsetMinutes": 60 },
//     "Totals":   { "Sessions": 12, "BytesIn": 5000, "BytesOut": 700, "Seconds": 340,
//                   "Users": 3 },
//     "Days":     [ { "Date": "2026-12-01", "Sessions": 4, "BytesIn": 1000, "BytesOut": 100 },
//                   ... every day of the period, days without sessions as zeros ],
//     "Hours":    [ { "Hour": 0, "Sessions": 0 }, ... the 24 hours of the day ],
//     "Users":    [ { "User": "alice", "Sessions": 5, "BytesIn": ..., "BytesOut": ...,
//                     "Seconds": ... }, ... most traffic first ],
//     "Services": [ { "Type": 5, "Service": "WWW", "Sessions": ..., "BytesIn": ...,
//                     "BytesOut": ... }, ... by type ],
//     "Servers":  [ { "Server": "www.example.com", "Sessions": ..., "BytesIn": ...,
//                     "BytesOut": ... }, ... most visited first, at most TopServers ]
//   }
//
// A session counts wholly on the local day and hour it started, in the zone of the given offset
// (local time = UTC + UtcOffsetMinutes). "BytesIn" is what the client received, "BytesOut"
// what it sent, as the table holds them. "User" is the engine user ("" when the session had
// none). A server is the host the session's description names (HistoryServerOf); sessions that
// name none count in no server's row.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/history_database.h"
#include "platform/ole_types.h"

struct ConsoleHistoryPeriod {
  std::string from;  // "YYYY-MM-DD", first day counted; empty: the first record's day
  std::string to;    // "YYYY-MM-DD", last day counted; empty: the last record's day
  int utcOffsetMinutes = 0;
  size_t topServers = 10;
};

// The day that a "YYYY-MM-DD" names, at 00:00; FALSE for a text that is not a real day.
bool ParseConsoleDay(const std::string& text, COleDateTime& day);

// The longest period the figures cover, in days (about ten years).
constexpr long kHistoryMaxDays = 3660;

// The figures of the records that started within the period. FALSE (with why) for a date that is
// not a real YYYY-MM-DD day, a period that ends before it starts, or one longer than
// kHistoryMaxDays.
bool HistoryFigures(const std::vector<CHistoryEntry>& entries, const ConsoleHistoryPeriod& period,
                    nlohmann::ordered_json& figures, std::string& why);
// The same figures of the table at tablePath, read as it stands (ReadHistoryTable); FALSE (with
// why) when the table does not read or the period is refused.
bool ReadHistoryFigures(const std::string& tablePath, const ConsoleHistoryPeriod& period,
                        nlohmann::ordered_json& figures, std::string& why);

// The tables of the figures that CSV can give: "days", "hours", "users", "services", "servers".
const std::vector<std::string>& HistoryFigureTables();
// One table of the figures as CSV: a heading line of its keys, then one line per row, lines
// ended by CRLF. A text is quoted when it holds a comma, quote or line break (quotes doubled);
// a text that a spreadsheet would take for a formula (=, +, -, @ first) gets a leading "'".
// FALSE (with why) for a table it does not have.
bool HistoryFiguresCsv(const nlohmann::ordered_json& figures, const std::string& table,
                       std::string& csv, std::string& why);

// The server a session's description names, in lower case, from the first of these forms
// that it has: the host of a URL ("http://host:81/path"); the host after " at " of a login
// ("FTP: anne at ftp.example.com:2121"); the host after the last arrow of a relay
// ("UDPMapping: 10.0.0.5:1024 -> 10.0.0.1:53"); the last "host:port" word ("SOCKS5 Connect
// host:80"); the one word after "Kind: " ("Telnet: bbs.example.com"). Empty when it names none
// ("POP3:", "DNS: Address lookup for x", "WRP Control Session - app.exe").
std::string HistoryServerOf(const std::string& description);

// The name of a session type ("WWW", "FTP", ...; "type 13" for one without a name).
std::string HistorySessionTypeName(unsigned type);
