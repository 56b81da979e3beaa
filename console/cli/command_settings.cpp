// cache, schedule, history and advanced: the settings objects of the WWW cache, the scheduler,
// the history database and the advanced options; the history table's figures.
#include <iostream>

#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "console/cli/cli_commands.h"
#include "console/history_report.h"
#include "console/schedule_calendar.h"
#include "engine/consumer_adv_opt.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "proxies/cache/www_cache.h"

namespace {

// The arguments of `history report`.
struct HistoryReportArguments {
  // Filled by --from, --to and --top. The callback sets its utcOffsetMinutes before the period is
  // used.
  ConsoleHistoryPeriod period;
  std::string table;  // the table's path; empty: the engine's, from its settings
  // When set, it is one of HistoryFigureTables(); CLI11 checks that before the callback runs.
  std::string csv;    // one table as CSV
};

// A number of the figures as a table's cell.
std::string Cell(const nlohmann::ordered_json& value) {
  // A string cell keeps its text without the quotes dump() would add. A number such as 1234
  // becomes "1234".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The figures for a person: the totals, then the days, users, services and servers.
std::string FormatHistoryFigures(const nlohmann::ordered_json& figures) {
  // The header line reads the Period and Totals objects. The four tables then read the arrays
  // named by their keys.
  const nlohmann::ordered_json& period = figures["Period"];
  const nlohmann::ordered_json& totals = figures["Totals"];
  std::string text = "History " + Cell(period["From"]) + " to " + Cell(period["To"]) + ": " +
                     Cell(totals["Sessions"]) + " sessions, " + Cell(totals["BytesIn"]) +
                     " bytes in, " + Cell(totals["BytesOut"]) + " bytes out, " +
                     Cell(totals["Users"]) + " users\n";
  // key names an array in figures. columns lists the keys read from each row, matching headings
  // one by one. none is what FormatTable shows for an empty array.
  struct Table {
    const char* key;
    ConsoleTableRow headings;
    std::vector<std::string> columns;
    const char* none;
  };
  // The printed order is days, users, services, servers. Only the users table has a Seconds
  // column.
  const Table tables[] = {
      {"Days", {"Date", "Sessions", "Bytes in", "Bytes out"},
       {"Date", "Sessions", "BytesIn", "BytesOut"}, "No day of the period has records."},
      {"Users", {"User", "Sessions", "Bytes in", "Bytes out", "Seconds"},
       {"User", "Sessions", "BytesIn", "BytesOut", "Seconds"}, "No user has records in the period."},
      {"Services", {"Service", "Sessions", "Bytes in", "Bytes out"},
       {"Service", "Sessions", "BytesIn", "BytesOut"}, "No service has records in the period."},
      {"Servers", {"Server", "Sessions", "Bytes in", "Bytes out"},
       {"Server", "Sessions", "BytesIn", "BytesOut"}, "No server has records in the period."},
  };
  for (const Table& table : tables) {
    std::vector<ConsoleTableRow> rows;
    for (const nlohmann::ordered_json& row : figures[table.key]) {
      ConsoleTableRow cells;
      for (const std::string& column : table.columns) cells.push_back(Cell(row[column]));
      // Every table's first column names the row. An empty name shows as "(none)", so the row does
      // not start blank. cells[0] exists because every table lists columns.
      if (cells[0].empty()) cells[0] = "(none)";
      rows.push_back(cells);
    }
    // Each table is set off from what comes before it by a blank line.
    text += "\n" + FormatTable(table.headings, rows, table.none);
  }
  return text;
}

void AddHistoryReport(CLI::App& history, CConsoleSession& session) {
  // Held by a shared_ptr so the options and the callback write and read one object that outlives
  // this function.
  auto arguments = std::make_shared<HistoryReportArguments>();
  CLI::App* report = history.add_subcommand(
      "report", "Traffic per day, user, service and server, from the history table");
  report->add_option("--from", arguments->period.from, "First day (YYYY-MM-DD)");
  report->add_option("--to", arguments->period.to, "Last day (YYYY-MM-DD)");
  report->add_option("--table", arguments->table,
                     "The table's path (default: the engine's, from its settings)");
  // CLI11 refuses a value outside 1 to 1000 before the callback runs.
  report->add_option("--top", arguments->period.topServers, "How many servers to list")
      ->check(CLI::Range(1, 1000));
  // An unknown table name is a usage error raised by CLI11, before anything is read.
  report->add_option("--csv", arguments->csv, "Write one table as CSV")
      ->check(CLI::IsMember(HistoryFigureTables()));
  report->callback([&session, arguments] {
    // The offset is the negated GetTimeZoneBias() of the machine running this command.
    arguments->period.utcOffsetMinutes = -GetTimeZoneBias();
    nlohmann::ordered_json figures;
    std::string why, csv;
    // A period that is no period is the command line's fault, whatever the table holds.
    if (!HistoryFigures({}, arguments->period, figures, why)) ThrowBadUsage(why);
    std::string path = arguments->table;
    // Without --table, the path comes from the engine's history settings: their directory, or "."
    // when that is empty, then "/" and kHistoryTableName. This process opens that path itself, so
    // an engine path means something only on the engine's machine.
    if (path.empty()) {
      CHistoryDatabase settings;
      session.Check(session.Client().GetHistorySettings(settings),
                    "read the history database settings");
      path = (settings.GetPath().empty() ? std::string(".") : settings.GetPath()) + "/" +
             kHistoryTableName;
    }
    // The period already passed the check above, so a table that cannot be read is a refusal, not
    // a usage error.
    if (!ReadHistoryFigures(path, arguments->period, figures, why)) ThrowRefused(why);
    // CSV goes straight to std::cout, not through the session, and wins over --json.
    if (!arguments->csv.empty()) {
      if (!HistoryFiguresCsv(figures, arguments->csv, csv, why)) ThrowBadUsage(why);
      std::cout << csv << std::flush;
    } else if (session.Json()) {
      session.PrintJson(figures);
    } else {
      session.Print(FormatHistoryFigures(figures));
    }
  });
}

// The day a "YYYY-MM-DD" names, at 00:00; the run ends for anything else.
COleDateTime DayNamed(const std::string& text) {
  COleDateTime day;
  // Only text ParseConsoleDay accepts returns; anything else ends the run as a usage error.
  if (!ParseConsoleDay(text, day))
    ThrowBadUsage("bad date \"" + text + "\": give a day as YYYY-MM-DD");
  return day;
}

void AddScheduleCalendar(CLI::App& schedule, CConsoleSession& session) {
  auto from = std::make_shared<std::string>();
  // Seven days unless --days gives 1 to kCalendarMaxDays.
  auto days = std::make_shared<int>(7);
  CLI::App* calendar =
      schedule.add_subcommand("calendar", "When the scheduled events run, minute by minute");
  calendar->add_option("--from", *from, "First day (YYYY-MM-DD; default today)");
  calendar->add_option("--days", *days, "How many days")->check(CLI::Range(1, kCalendarMaxDays));
  calendar->callback([&session, from, days] {
    const COleDateTime now = GetCurrentLocalTime();
    // Without --from the first day is today's local date at midnight. With it, the named day, also
    // from 00:00.
    const COleDateTime first =
        from->empty() ? COleDateTime(now.GetYear(), now.GetMonth(), now.GetDay(), 0, 0, 0)
                      : DayNamed(*from);
    CScheduler scheduler;
    session.Check(session.Client().GetScheduler(scheduler), "read the scheduler");
    nlohmann::ordered_json runs;
    std::string why;
    // The end is `first` plus *days whole days, e.g. the default 7 runs from midnight to the
    // midnight one week later.
    if (!ScheduleCalendar(scheduler, first, first + COleDateTimeSpan(*days, 0, 0, 0), runs, why))
      ThrowBadUsage(why);
    // JSON output is the whole object, including From, To and Truncated, and no table is printed.
    if (session.Json()) {
      session.PrintJson(runs);
      return;
    }
    std::vector<ConsoleTableRow> rows;
    for (const nlohmann::ordered_json& run : runs["Runs"])
      rows.push_back({run["At"], std::to_string(run["ID"].get<DWORD>()), run["Description"]});
    std::string text =
        FormatTable({"At", "Event", "Description"}, rows,
                    "No scheduled event runs from " + runs["From"].get<std::string>() + " to " +
                        runs["To"].get<std::string>() + ".");
    // When the calendar was cut short, a note after the table says how many runs were listed.
    if (runs["Truncated"] == true)
      text += "(only the first " + std::to_string(kCalendarMaxRuns) + " runs)\n";
    session.Print(text);
  });
}

}  // namespace

// Each of the four families demands exactly one subcommand. AddShowAndSet gives each family show
// and set commands from the client's getter and setter for its settings object.
void AddSettingsCommands(CLI::App& app, CConsoleSession& session) {
  CLI::App* cache = app.add_subcommand("cache", "The WWW cache");
  cache->require_subcommand(1);
  AddShowAndSet<CWWWCache>(*cache, session, "the cache settings",
                           &CConsoleClient::GetCacheSettings, &CConsoleClient::SetCacheSettings);
  // The call only starts the purge; the engine carries on, which is why the message says "is being
  // purged".
  cache->add_subcommand("purge", "Empty the cache (it goes on in the engine)")
      ->callback([&session] {
        session.Check(session.Client().PurgeCache(), "purge the cache");
        session.PrintDone("The cache is being purged.");
      });
  auto url = std::make_shared<std::string>();
  CLI::App* remove = cache->add_subcommand("remove", "Remove one URL from the cache");
  remove->add_option("URL", *url, "The cached URL")->required();
  remove->callback([&session, url] {
    // An empty URL argument still counts as given for a required option; this refuses it before
    // any call.
    if (url->empty()) ThrowBadUsage("give the URL to remove from the cache");
    session.Check(session.Client().RemoveCacheEntry(*url), "remove " + *url + " from the cache");
    session.PrintDone("Removed " + *url + " from the cache.");
  });
  cache->add_subcommand("rebuild", "Rebuild the cache's index (it goes on in the engine)")
      ->callback([&session] {
        session.Check(session.Client().RebuildCacheIndex(), "rebuild the cache index");
        session.PrintDone("The cache index is being rebuilt.");
      });

  CLI::App* schedule = app.add_subcommand("schedule", "The scheduler's events");
  schedule->require_subcommand(1);
  AddShowAndSet<CScheduler>(*schedule, session, "the scheduler", &CConsoleClient::GetScheduler,
                            &CConsoleClient::SetScheduler);
  auto eventId = std::make_shared<DWORD>(0);
  CLI::App* run = schedule->add_subcommand("run", "Run one scheduled event now");
  run->add_option("ID", *eventId, "The event's ID (see \"schedule show\")")->required();
  run->callback([&session, eventId] {
    const std::string id = std::to_string(*eventId);
    // The engine does nothing for an ID that names no event, and says done.
    CScheduler known;
    // The ID is checked only when the scheduler can be read. Otherwise the request goes out
    // unchecked.
    if (session.Client().GetScheduler(known).ok()) {
      CLockGuard<CLockableMap> guard(known.Events());
      // The events are locked while FindEvent looks. Their keys are ten zero-padded digits, e.g.
      // 42 becomes "0000000042", the form RunScheduleEvent sends.
      if (known.FindEvent(FormatString("%010u", *eventId)) == nullptr)
        ThrowRefused("no schedule event " + id + " (see \"schedule show\")");
    }
    session.Check(session.Client().RunScheduleEvent(*eventId), "run schedule event " + id);
    session.PrintDone("Ran schedule event " + id + ".");
  });
  AddScheduleCalendar(*schedule, session);

  CLI::App* history = app.add_subcommand(
      "history", "The history database (only from a console on the engine's machine)");
  history->require_subcommand(1);
  AddShowAndSet<CHistoryDatabase>(*history, session, "the history database settings",
                                  &CConsoleClient::GetHistorySettings,
                                  &CConsoleClient::SetHistorySettings);
  // The report reads the history table on this machine; the settings above come from the engine.
  AddHistoryReport(*history, session);

  CLI::App* advanced = app.add_subcommand("advanced", "The advanced options");
  advanced->require_subcommand(1);
  AddShowAndSet<CConsumerAdvOpt>(*advanced, session, "the advanced options",
                                 &CConsoleClient::GetAdvancedOptions,
                                 &CConsoleClient::SetAdvancedOptions);
}
