// cache, schedule, history and advanced: the settings objects of the WWW cache, the scheduler,
// the history database and the advanced options.
#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "console/cli/cli_commands.h"
#include "engine/consumer_adv_opt.h"
#include "engine/text_helpers.h"
#include "proxies/cache/www_cache.h"

void AddSettingsCommands(CLI::App& app, CConsoleSession& session) {
  CLI::App* cache = app.add_subcommand("cache", "The WWW cache");
  cache->require_subcommand(1);
  AddShowAndSet<CWWWCache>(*cache, session, "the cache settings",
                           &CConsoleClient::GetCacheSettings, &CConsoleClient::SetCacheSettings);
  cache->add_subcommand("purge", "Empty the cache (it goes on in the engine)")
      ->callback([&session] {
        session.Check(session.Client().PurgeCache(), "purge the cache");
        session.PrintDone("The cache is being purged.");
      });
  auto url = std::make_shared<std::string>();
  CLI::App* remove = cache->add_subcommand("remove", "Remove one URL from the cache");
  remove->add_option("URL", *url, "The cached URL")->required();
  remove->callback([&session, url] {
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
    if (session.Client().GetScheduler(known).ok()) {
      CLockGuard<CLockableMap> guard(known.Events());
      if (known.FindEvent(FormatString("%010u", *eventId)) == nullptr)
        ThrowRefused("no schedule event " + id + " (see \"schedule show\")");
    }
    session.Check(session.Client().RunScheduleEvent(*eventId), "run schedule event " + id);
    session.PrintDone("Ran schedule event " + id + ".");
  });

  CLI::App* history = app.add_subcommand(
      "history", "The history database (only from a console on the engine's machine)");
  history->require_subcommand(1);
  AddShowAndSet<CHistoryDatabase>(*history, session, "the history database settings",
                                  &CConsoleClient::GetHistorySettings,
                                  &CConsoleClient::SetHistorySettings);

  CLI::App* advanced = app.add_subcommand("advanced", "The advanced options");
  advanced->require_subcommand(1);
  AddShowAndSet<CConsumerAdvOpt>(*advanced, session, "the advanced options",
                                 &CConsoleClient::GetAdvancedOptions,
                                 &CConsoleClient::SetAdvancedOptions);
}
