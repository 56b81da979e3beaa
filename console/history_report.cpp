/*
 * Sums the history records of a period into one JSON object of figures, and turns one of its
 * tables into CSV. CHistoryFigures is begun with the period, which checks its dates and fixes its
 * closed ends. It is then fed records one at a time, from a vector or streamed by
 * ReadHistoryTable, and finished into the ordered JSON of Period, Totals, Days, Hours, Users,
 * Services and Servers. Each record counts on the local day and hour it started, and the server is
 * read from its description by HistoryServerOf. HistoryFiguresCsv then writes one of the JSON's
 * arrays using kCsvTables, which maps a table name to its figures key and columns.
 */
#include "console/history_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include "platform/ole_types.h"

namespace {

constexpr LONGLONG kSecondsPerDay = 86400;

// The session types with a name, by their number.
const std::map<unsigned, std::string> kSessionTypeNames = {
    {0, "None"},      {1, "Remote control"}, {2, "DNS"},        {3, "Winsock redirector"},
    {4, "Mapping"},   {5, "WWW"},            {6, "FTP"},        {7, "POP3"},
    {8, "SMTP"},      {9, "NNTP"},           {10, "Telnet"},    {11, "RealAudio"},
    {12, "VDOLive"},  {14, "SOCKS"},         {15, "XDMA"},
};

// The day number (days since 1970-01-01) of a "YYYY-MM-DD" date; nullopt when it is not one.
std::optional<LONGLONG> DayOfDate(const std::string& date) {
  // ParseConsoleDay sets the day at 00:00, so the seconds divided by kSecondsPerDay give the day
  // number directly.
  COleDateTime day;
  LONGLONG seconds = 0;
  if (!ParseConsoleDay(date, day) || !day.GetAsUnixTime(seconds)) return std::nullopt;
  return seconds / kSecondsPerDay;
}

std::string DateOfDay(LONGLONG day) {
  const COleDateTime date = COleDateTime::FromUnixTime(day * kSecondsPerDay);
  // "YYYY-MM-DD" and its NUL need 11 bytes, so 16 is enough for any four-digit year.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.GetYear(), date.GetMonth(),
                date.GetDay());
  return text;
}

// The local seconds of a start time, in the period's zone.
LONGLONG LocalSeconds(DWORD start, int utcOffsetMinutes) {
  // For example, a start of 82800 (23:00 UTC on day 0) with an offset of 60 gives 86400, which is
  // 00:00 local on day 1.
  return static_cast<LONGLONG>(start) + static_cast<LONGLONG>(utcOffsetMinutes) * 60;
}

// Rounds toward minus infinity, where / truncates toward zero: FloorDiv(-1, 86400) is 0 - 1 = -1.
// So a local time one second before 1970 falls on day -1 at hour 23, not on day 0.
LONGLONG FloorDiv(LONGLONG a, LONGLONG b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// What one row of a table adds up.
struct Sums {
  ULONGLONG sessions = 0, bytesIn = 0, bytesOut = 0, seconds = 0;
  void Add(const CHistoryRecord& r) {
    ++sessions;
    bytesIn += r.BytesIn;
    bytesOut += r.BytesOut;
    seconds += r.Duration;
  }
};

// Seconds are left out; the totals and the user rows add them on their own.
nlohmann::ordered_json Traffic(const Sums& sums) {
  return {{"Sessions", sums.sessions}, {"BytesIn", sums.bytesIn}, {"BytesOut", sums.bytesOut}};
}

// Always returns false, so that callers can refuse with `return LengthRefused(...)`.
bool LengthRefused(LONGLONG first, LONGLONG last, std::string& why) {
  why = "the period from " + DateOfDay(first) + " to " + DateOfDay(last) + " is longer than " +
        std::to_string(kHistoryMaxDays) + " days: give --from and --to";
  return false;
}

// The period's ends as day numbers (an end not given: nullopt); FALSE (with why) when refused.
bool PeriodEnds(const ConsoleHistoryPeriod& period, std::optional<LONGLONG>& from,
                std::optional<LONGLONG>& to, std::string& why) {
  // An empty text leaves that end nullopt, an open end fixed later in Finish from the records
  // counted.
  for (auto [text, day] : {std::pair{&period.from, &from}, std::pair{&period.to, &to}}) {
    if (text->empty()) continue;
    *day = DayOfDate(*text);
    if (!*day) {
      why = "bad date \"" + *text + "\": give a day as YYYY-MM-DD";
      return false;
    }
  }
  if (from && to && *to < *from) {
    why = "the period ends (" + period.to + ") before it starts (" + period.from + ")";
    return false;
  }
  // The count is inclusive: 2026-12-01 to 2026-12-07 is 6 + 1 = 7 days.
  if (from && to && *to - *from + 1 > kHistoryMaxDays) return LengthRefused(*from, *to, why);
  return true;
}

// Rows sorted by a key of Sums, most first, then by their name.
template <class Key>
std::vector<std::pair<Key, Sums>> MostFirst(const std::map<Key, Sums>& rows, bool bySessions) {
  std::vector<std::pair<Key, Sums>> sorted(rows.begin(), rows.end());
  // Pairs compare first element first: users weigh by bytes then sessions, and servers by sessions
  // then bytes.
  auto weight = [bySessions](const Sums& s) {
    return bySessions ? std::pair{s.sessions, s.bytesIn + s.bytesOut}
                      : std::pair{s.bytesIn + s.bytesOut, s.sessions};
  };
  // The sort is stable, so rows of equal weight keep the map's ascending order by name.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
    return weight(a.second) > weight(b.second);
  });
  return sorted;
}

bool IsHostByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// The host of "host[:port]" (a port of digits only), lower case; empty when it is not one.
std::string HostOf(const std::string& word, bool needPort) {
  // Only the first colon splits the word, so a word with a second colon fails the digit test on
  // its port and gives "".
  const size_t colon = word.find(':');
  const std::string host = word.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = word.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      return "";
  } else if (needPort) {
    return "";
  }
  // For example, "Host.Example:80" gives "host.example"; "a:" gives ""; "host" gives "" when
  // needPort is set.
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostByte)) return "";
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The first word of text (up to a blank).
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

std::string CsvCell(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return value.dump();
  std::string text = value.get<std::string>();
  // The apostrophe goes in before the quoting test. Numbers are dumped above and never get one;
  // only strings starting with =, +, - or @ do.
  if (!text.empty() && std::string("=+-@").find(text[0]) != std::string::npos) text = "'" + text;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Each CSV table: the figures' key of its rows and its columns.
struct CsvTable {
  std::string key;
  std::vector<std::string> columns;
};
// A std::map, so HistoryFigureTables lists the names in alphabetical order.
const std::map<std::string, CsvTable> kCsvTables = {
    {"days", {"Days", {"Date", "Sessions", "BytesIn", "BytesOut"}}},
    {"hours", {"Hours", {"Hour", "Sessions"}}},
    {"users", {"Users", {"User", "Sessions", "BytesIn", "BytesOut", "Seconds"}}},
    {"services", {"Services", {"Type", "Service", "Sessions", "BytesIn", "BytesOut"}}},
    {"servers", {"Servers", {"Server", "Sessions", "BytesIn", "BytesOut"}}},
};

}  // namespace

bool ParseConsoleDay(const std::string& text, COleDateTime& day) {
  // Only the shape and the digits are checked here; SetDateTime judges whether the year, month and
  // day make a real date.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return day.SetDateTime(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
                         std::stoi(text.substr(8, 2)), 0, 0, 0) == 0;
}

std::string HistorySessionTypeName(unsigned type) {
  const auto named = kSessionTypeNames.find(type);
  return named != kSessionTypeNames.end() ? named->second : "type " + std::to_string(type);
}

std::string HistoryServerOf(const std::string& description) {
  const size_t scheme = description.find("://");
  if (scheme != std::string::npos) {
    std::string rest = description.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?# "));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return HostOf(rest, false);
  }
  // rfind takes the last " at ", so a name that itself holds " at " does not hide the host.
  const size_t at = description.rfind(" at ");
  if (at != std::string::npos) return HostOf(FirstWord(description.substr(at + 4)), false);
  const size_t arrow = description.rfind("> ");
  // Only "-> " counts as an arrow; a "> " with no '-' before it falls through to the later forms.
  if (arrow != std::string::npos && arrow > 0 && description[arrow - 1] == '-')
    return HostOf(FirstWord(description.substr(arrow + 2)), false);
  std::string last;
  size_t start = 0;
  // Walks each blank-separated word, up to and including an empty last one, and keeps the last
  // that is a host with a port.
  while (start <= description.size()) {
    const size_t end = std::min(description.find(' ', start), description.size());
    const std::string host = HostOf(description.substr(start, end - start), true);
    if (!host.empty()) last = host;
    start = end + 1;
  }
  if (!last.empty()) return last;
  const size_t kind = description.find(": ");
  if (kind == std::string::npos) return "";
  const std::string rest = description.substr(kind + 2);
  // Only a single word after the first ": " is taken; "DNS: Address lookup for x" has blanks and
  // gives "".
  return rest.find(' ') == std::string::npos ? HostOf(rest, false) : "";
}

namespace {

// The figures summed one record at a time (a table is never held whole).
class CHistoryFigures {
 public:
  // FALSE (with why) for a period that is refused.
  bool Begin(const ConsoleHistoryPeriod& period, std::string& why) {
    // Kept for Finish, which needs the texts, the offset and topServers.
    period_ = period;
    return PeriodEnds(period, from_, to_, why);
  }

  void Add(const CHistoryRecord& r) {
    const LONGLONG local = LocalSeconds(r.Start, period_.utcOffsetMinutes);
    const LONGLONG day = FloorDiv(local, kSecondsPerDay);
    // Records outside a closed end are skipped; an open end accepts every record on its side.
    if ((from_ && day < *from_) || (to_ && day > *to_)) return;
    days_[day].Add(r);
    // The remainder local - day * 86400 lies in 0 to 86399, so the hour is 0 to 23. For example,
    // local 90000 is day 1, remainder 3600, hour 1.
    ++hours_[static_cast<size_t>((local - day * kSecondsPerDay) / 3600)];
    users_[r.UserName].Add(r);
    services_[r.SessionType].Add(r);
    const std::string server = HistoryServerOf(r.Description);
    // Sessions that name no server add to every other sum but to no server row.
    if (!server.empty()) servers_[server].Add(r);
    totals_.Add(r);
  }

  // FALSE (with why) when open ends made the period too long.
  bool Finish(nlohmann::ordered_json& figures, std::string& why) const {
    // An open end is the day of the first or last record counted.
    const std::optional<LONGLONG> first =
        from_ ? from_ : days_.empty() ? std::nullopt : std::optional(days_.begin()->first);
    const std::optional<LONGLONG> last =
        to_ ? to_ : days_.empty() ? std::nullopt : std::optional(days_.rbegin()->first);
    // Open ends are checked only here, once the first and last days counted are known.
    if (first && last && *last - *first + 1 > kHistoryMaxDays)
      return LengthRefused(*first, *last, why);
    figures = nlohmann::ordered_json::object();
    // With no records and open ends, the given texts (possibly empty) stand in the Period.
    figures["Period"] = {{"From", first ? DateOfDay(*first) : period_.from},
                         {"To", last ? DateOfDay(*last) : period_.to},
                         {"UtcOffsetMinutes", period_.utcOffsetMinutes}};
    nlohmann::ordered_json sums = Traffic(totals_);
    sums["Seconds"] = totals_.seconds;
    sums["Users"] = users_.size();
    figures["Totals"] = sums;
    nlohmann::ordered_json& days = figures["Days"] = nlohmann::ordered_json::array();
    // Runs only when both ends are known, and gives a row for every day in between, with zeros for
    // days without sessions; value_or(0) only seeds the loop.
    for (LONGLONG day = first.value_or(0); first && last && day <= *last; ++day) {
      const auto counted = days_.find(day);
      nlohmann::ordered_json row = {{"Date", DateOfDay(day)}};
      row.update(Traffic(counted != days_.end() ? counted->second : Sums{}));
      days.push_back(row);
    }
    nlohmann::ordered_json& hours = figures["Hours"] = nlohmann::ordered_json::array();
    // Always gives all 24 hours, zeros included.
    for (size_t hour = 0; hour < hours_.size(); ++hour)
      hours.push_back({{"Hour", hour}, {"Sessions", hours_[hour]}});
    nlohmann::ordered_json& users = figures["Users"] = nlohmann::ordered_json::array();
    for (const auto& [user, s] : MostFirst(users_, false)) {
      nlohmann::ordered_json row = {{"User", user}};
      row.update(Traffic(s));
      row["Seconds"] = s.seconds;
      users.push_back(row);
    }
    nlohmann::ordered_json& services = figures["Services"] = nlohmann::ordered_json::array();
    // In ascending type number, from the map's order.
    for (const auto& [type, s] : services_) {
      nlohmann::ordered_json row = {{"Type", type}, {"Service", HistorySessionTypeName(type)}};
      row.update(Traffic(s));
      services.push_back(row);
    }
    nlohmann::ordered_json& servers = figures["Servers"] = nlohmann::ordered_json::array();
    for (const auto& [server, s] : MostFirst(servers_, true)) {
      // A topServers of 0 gives an empty array.
      if (servers.size() >= period_.topServers) break;
      nlohmann::ordered_json row = {{"Server", server}};
      row.update(Traffic(s));
      servers.push_back(row);
    }
    return true;
  }

 private:
  ConsoleHistoryPeriod period_;
  std::optional<LONGLONG> from_, to_;
  // Ordered by day number, so begin and rbegin are the first and last days counted.
  std::map<LONGLONG, Sums> days_;
  std::array<ULONGLONG, 24> hours_{};
  std::map<std::string, Sums> users_, servers_;
  std::map<unsigned, Sums> services_;
  Sums totals_;
};

}  // namespace

bool HistoryFigures(const std::vector<CHistoryEntry>& entries, const ConsoleHistoryPeriod& period,
                    nlohmann::ordered_json& figures, std::string& why) {
  CHistoryFigures sums;
  // Begin must succeed before any Add, since Add relies on the ends it sets.
  if (!sums.Begin(period, why)) return false;
  for (const CHistoryEntry& entry : entries) sums.Add(entry.Record);
  return sums.Finish(figures, why);
}

bool ReadHistoryFigures(const std::string& tablePath, const ConsoleHistoryPeriod& period,
                        nlohmann::ordered_json& figures, std::string& why) {
  CHistoryFigures sums;
  if (!sums.Begin(period, why)) return false;
  if (!ReadHistoryTable(
          tablePath, [&sums](const CHistoryEntry& entry) { sums.Add(entry.Record); }, why)) {
    // The reader's reason is prefixed with the table path.
    why = tablePath + ": " + why;
    return false;
  }
  return sums.Finish(figures, why);
}

const std::vector<std::string>& HistoryFigureTables() {
  // Built once, on the first call, from kCsvTables.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& [name, key] : kCsvTables) all.push_back(name);
    return all;
  }();
  return names;
}

bool HistoryFiguresCsv(const nlohmann::ordered_json& figures, const std::string& table,
                       std::string& csv, std::string& why) {
  const auto known = kCsvTables.find(table);
  // Also refused when the figures lack that table's key.
  if (known == kCsvTables.end() || !figures.contains(known->second.key)) {
    why = "no table \"" + table + "\": the tables are days, hours, users, services, servers";
    return false;
  }
  csv.clear();
  auto line = [&csv](const std::vector<std::string>& cells) {
    // Cells are joined by commas and each line ends in CRLF.
    for (size_t i = 0; i < cells.size(); ++i) csv += (i > 0 ? "," : "") + cells[i];
    csv += "\r\n";
  };
  const std::vector<std::string>& columns = known->second.columns;
  line(columns);
  for (const nlohmann::ordered_json& row : figures[known->second.key]) {
    std::vector<std::string> cells;
    for (const std::string& column : columns)
      cells.push_back(row.contains(column) ? CsvCell(row[column]) : "");
    line(cells);
  }
  return true;
}
