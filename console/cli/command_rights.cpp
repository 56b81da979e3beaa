// rights: the engine's thirteen global rights.
#include "console/cli/cli_commands.h"
#include "console/right_words.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"

namespace {

const char kReadRights[] = "read the rights";

// The right's name, or its number where it has none (the reserved one).
std::string RightLabel(LONG type) {
  // A name from ConsoleRightName, else the type number as decimal text.
  const std::string name = ConsoleRightName(type);
  return name.empty() ? std::to_string(type) : name;
}

// The right type a name ("UserAdd", any case) or number names; the run ends for neither.
LONG RightTypeOf(const std::string& text) {
  // Names match in any case and numbers only as written: "useradd" matches UserAdd, and a type's
  // decimal text matches that type, but "07" does not match 7. The search covers 0 to
  // kRightTypeCount - 1, so a returned type always indexes the rights array.
  for (LONG type = 0; type < kRightTypeCount; ++type) {
    if (TextEqualsNoCase(RightLabel(type), text) ||
        std::to_string(type) == text) {
      return type;
    }
  }
  // The refusal lists every right's label so the user can pick one that exists.
  std::string names;
  for (LONG type = 0; type < kRightTypeCount; ++type) {
    if (!names.empty()) names += ", ";
    names += RightLabel(type);
  }
  ThrowBadUsage("no right " + text + ": one of " + names);
}

void ShowRights(CConsoleSession& session, const std::string& only) {
  ConsoleRights rights;
  session.Check(session.Client().GetRights(rights), kReadRights);
  // With a RIGHT given, only that right's readable form is printed. Its name is resolved after the
  // rights are read, so an unknown name still costs one request.
  if (!only.empty()) {
    PrintReadableForm(session, rights[static_cast<size_t>(RightTypeOf(only))]);
    return;
  }
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  std::vector<ConsoleTableRow> rows;
  // The JSON keys each right by its label and holds its full readable form; the table shows only
  // the number of recipients.
  for (LONG type = 0; type < kRightTypeCount; ++type) {
    CRight& right = rights[static_cast<size_t>(type)];
    json[RightLabel(type)] = ReadableForm(right);
    rows.push_back({RightLabel(type), std::to_string(right.Recipients.GetCount()),
                    right.Description});
  }
  if (session.Json())
    session.PrintJson(json);
  else
    session.Print(FormatTable({"Right", "Recipients", "Description"}, rows, "No rights."));
}

// The right in words, and with --json the week grid of this week of each timed recipient.
void ExplainRight(CConsoleSession& session, const std::string& name) {
  // The right is resolved before any request, so an unknown name fails without connecting.
  const LONG type = RightTypeOf(name);
  ConsoleRights rights;
  session.Check(session.Client().GetRights(rights), kReadRights);
  CGroupMemberDatabase accounts;
  session.Check(session.Client().GetUsers(accounts), "read the users and groups");
  RightWordsContext context;
  context.action = RightAction(type);
  // The accounts supply the user and group names that the words use, through AddAccountNames.
  AddAccountNames(accounts, context);
  CRight& right = rights[static_cast<size_t>(type)];
  if (session.Json()) {
    const COleDateTime now = GetCurrentLocalTime();
    // Steps back (day + 5) % 7 whole days, where day is GetDayOfWeek's number. Day 2 steps back 0
    // days, day 1 steps back 6 and day 5 steps back 3, so the week starts on the day numbered 2.
    const COleDateTime monday = now - COleDateTimeSpan((now.GetDayOfWeek() + 5) % 7, 0, 0, 0);
    session.PrintJson(RightWordsJson(right, context, monday.GetYear(), monday.GetMonth(),
                                     monday.GetDay()));
    return;
  }
  std::string text;
  for (const std::string& sentence : DescribeRight(right, context)) text += sentence + "\n";
  session.Print(text);
}

}  // namespace

void AddRightsCommands(CLI::App& app, CConsoleSession& session) {
  CLI::App* family = app.add_subcommand("rights", "The engine's global rights");
  family->require_subcommand(1);
  auto right = std::make_shared<std::string>();
  CLI::App* show = family->add_subcommand("show", "Show the rights, or one right's settings");
  show->add_option("RIGHT", *right, "The right's name (e.g. UserAdd) or number");
  show->callback([&session, right] { ShowRights(session, *right); });

  CLI::App* explain = family->add_subcommand("explain", "Say in words whom one right lets in");
  explain->add_option("RIGHT", *right, "The right's name (e.g. UserAdd) or number")->required();
  explain->callback([&session, right] { ExplainRight(session, *right); });

  CLI::App* set = family->add_subcommand("set", "Change one right's settings");
  set->add_option("RIGHT", *right, "The right's name (e.g. UserAdd) or number")->required();
  auto arguments = AddSetArguments(*set, "the right");
  set->callback([&session, right, arguments] {
    RequireSettings(*arguments);
    // The right is resolved before the request. The whole array that was read goes back with
    // ModifyRights, with only this one entry changed.
    const LONG type = RightTypeOf(*right);
    ConsoleRights rights;
    session.Check(session.Client().GetRights(rights), kReadRights);
    CRight& changed = rights[static_cast<size_t>(type)];
    ApplySettings(changed, arguments->assignments, arguments->fromFile);
    // The engine would keep it in this right's place, and the rights test would read it as the
    // other right.
    if (changed.RightType != type)
      ThrowBadUsage("\"RightType\" says which right this is: it cannot be changed");
    session.Check(session.Client().ModifyRights(rights),
                  "change the " + RightLabel(type) + " right");
    session.PrintDone("Changed the " + RightLabel(type) + " right.");
  });
}
