// services: the engine's services, their settings and their run states.
#include "console/cli/cli_commands.h"
#include "console/console_forms.h"
#include "framework/service.h"
#include "framework/service_manager.h"

namespace {

const char kReadServices[] = "read the services";

// The services as the engine sent them (30), with its interface map.
struct EngineServices {
  explicit EngineServices(CConsoleSession& session) {
    session.Check(session.Client().GetServices(interfaces, services), kReadServices);
  }
  // The service of that name, or the end of the run ("no service X").
  CService& Find(const std::string& name) {
    CService* service = services.FindByName(name);
    if (service == nullptr) ThrowRefused("no service " + name);
    return *service;
  }

  CConsoleInterfaceMap interfaces;
  CServiceManager services;
};

void ListServices(CConsoleSession& session) {
  EngineServices engine(session);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<ConsoleTableRow> rows;
  for (auto& [name, object] : engine.services) {
    auto* service = dynamic_cast<CService*>(object);
    if (service == nullptr) continue;
    nlohmann::ordered_json summary = ServiceSummaryJson(*service);
    rows.push_back({name, summary["ServiceType"], std::to_string(service->PortNumber),
                    summary["Bindings"], service->Enabled ? "yes" : "no", summary["RunState"]});
    list.push_back(std::move(summary));
  }
  if (session.Json())
    session.PrintJson({{"services", list}});
  else
    session.Print(
        FormatTable({"Name", "Class", "Port", "Bindings", "Enabled", "Run state"}, rows,
                    "No services."));
}

// A new service of the registered class of that name; the run ends when there is none.
ConsoleServicePtr NewService(const std::string& className) {
  std::string why;
  ConsoleServicePtr service = NewConsoleService(className, why);
  if (service == nullptr) ThrowBadUsage(why + " (for one, see \"services list\")");
  return service;
}

// What "services start|stop" learns of the service afterwards: its run state, or that there
// is no such service, or nothing (the user may not read the services: that needs the
// ServiceAdd right).
constexpr long kRunStateUnknown = -1;
constexpr long kNoSuchService = -2;

long RunStateNow(CConsoleSession& session, const std::string& name) {
  CConsoleInterfaceMap interfaces;
  CServiceManager services;
  if (!session.Client().GetServices(interfaces, services).ok()) return kRunStateUnknown;
  CService* service = services.FindByName(name);
  return service == nullptr ? kNoSuchService : static_cast<long>(service->RequestedRunState);
}

// Ends the run with `failed` when the service's run state, where this user may read it, is
// not the one wanted.
void RequireRunState(CConsoleSession& session, const std::string& name, DWORD wanted,
                     const std::string& failed) {
  const long state = RunStateNow(session, name);
  if (state >= 0 && static_cast<DWORD>(state) != wanted) {
    ThrowRefused(failed + ": it is " + ServiceRunStateName(static_cast<DWORD>(state)) +
                 " (the service's log says why)");
  }
}

// 35, and then the run state it left: a start that left the service stopped is no success.
void StartOrStop(CConsoleSession& session, const std::string& name, bool start) {
  const std::string verb = start ? "start" : "stop";
  const ConsoleResult result = session.Client().StartService(name, start);
  if (result.outcome == ConsoleOutcome::kRefused && RunStateNow(session, name) == kNoSuchService)
    ThrowRefused("no service " + name);
  session.Check(result, verb + " service " + name);
  RequireRunState(session, name, start ? kServiceStarted : kServiceStopped,
                  "service " + name + " did not " + verb);
  session.PrintDone((start ? "Started service " : "Stopped service ") + name + ".");
}

}  // namespace

void AddServiceCommands(CLI::App& app, CConsoleSession& session) {
  CLI::App* family = app.add_subcommand("services", "The engine's services");
  family->require_subcommand(1);
  family->add_subcommand("list", "List the services with their ports and run states")
      ->callback([&session] { ListServices(session); });

  auto name = std::make_shared<std::string>();
  CLI::App* show = family->add_subcommand("show", "Show one service's settings");
  show->add_option("NAME", *name, "The service")->required();
  show->callback([&session, name] {
    EngineServices engine(session);
    PrintReadableForm(session, engine.Find(*name));
  });

  auto className = std::make_shared<std::string>();
  CLI::App* add = family->add_subcommand("add", "Add a service of a class (e.g. CTCPMappingService)");
  add->add_option("TYPE", *className, "The service's class name")->required();
  add->add_option("NAME", *name, "The new service's name")->required();
  auto addArguments = AddSetArguments(*add, "the service");
  add->callback([&session, className, name, addArguments] {
    ConsoleServicePtr service = NewService(*className);
    ApplySettings(*service, addArguments->assignments, addArguments->fromFile);
    if (!service->SetName(*name)) ThrowBadUsage("\"" + *name + "\" cannot be a service's name");
    session.Check(session.Client().AddService(*service), "add service " + *name);
    // The engine launches an enabled service as it adds it.
    if (service->Enabled)
      RequireRunState(session, *name, kServiceStarted,
                      "added service " + *name + ", but it did not start");
    session.PrintDone("Added service " + *name + ".");
  });

  CLI::App* set = family->add_subcommand("set", "Change a service's settings");
  set->add_option("NAME", *name, "The service")->required();
  auto setArguments = AddSetArguments(*set, "the service");
  set->callback([&session, name, setArguments] {
    RequireSettings(*setArguments);
    EngineServices engine(session);
    CService& service = engine.Find(*name);
    ApplySettings(service, setArguments->assignments, setArguments->fromFile);
    // The engine keeps the name a service has, whatever the change says.
    if (service.GetName() != *name)
      ThrowBadUsage("a service's name cannot be changed: add one under the new name and delete "
                    "this one");
    session.Check(session.Client().ModifyService(*name, service), "change service " + *name);
    session.PrintDone("Changed service " + *name + ".");
  });

  CLI::App* remove = family->add_subcommand("delete", "Delete a service");
  remove->add_option("NAME", *name, "The service")->required();
  remove->callback([&session, name] {
    EngineServices engine(session);
    engine.Find(*name);
    session.Check(session.Client().DeleteService(*name), "delete service " + *name);
    session.PrintDone("Deleted service " + *name + ".");
  });

  for (const bool start : {true, false}) {
    const std::string verb = start ? "start" : "stop";
    CLI::App* command = family->add_subcommand(verb, start ? "Start a service" : "Stop a service");
    command->add_option("NAME", *name, "The service")->required();
    command->callback([&session, name, start] { StartOrStop(session, *name, start); });
  }
}
