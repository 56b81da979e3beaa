// users, groups and password: the engine's account database.
#include "access/group.h"
#include "access/group_member_database.h"
#include "access/user.h"
#include "console/cli/cli_commands.h"
#include "platform/ascii_text.h"

namespace {

const char kReadAccounts[] = "read the accounts";

// The readable form of an account as shown: a user's password (scrambled in its registry form)
// stays out of sight.
nlohmann::ordered_json ShownForm(CFilterComponent& account) {
  nlohmann::ordered_json json = ReadableForm(account);
  json.erase("Password");
  return json;
}

// A `set` or `add` may not carry a password: it has a command of its own.
void RefusePasswordSetting(const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments) {
    if (assignment.rfind("Password=", 0) == 0)
      ThrowBadUsage("a password is not a setting: use \"korvane-console password USER\"");
  }
}

// The account database, read.
void ReadAccounts(CConsoleSession& session, CGroupMemberDatabase& accounts) {
  session.Check(session.Client().GetUsers(accounts), kReadAccounts);
}

// The account of that name and kind, or the end of the run ("no user bob").
template <class Account>
Account& FindAccount(CGroupMemberDatabase& accounts, const std::string& name, const char* kind) {
  auto* account = dynamic_cast<Account*>(accounts.Lookup(name));
  if (account == nullptr) ThrowRefused(std::string("no ") + kind + " " + name);
  return *account;
}

// Ends the run for a name that some account has already (in any case of its letters).
[[noreturn]] void RefuseTakenName(const std::string& name, CObject* existing,
                                  const std::string& kind) {
  const std::string existingKind = dynamic_cast<CUser*>(existing) != nullptr ? "user" : "group";
  const std::string what = "there is a " + existingKind + " " + name + " already";
  if (existingKind == kind) ThrowRefused(what + ": change it with \"" + kind + "s set\"");
  ThrowRefused(what + ": a user and a group cannot share a name, whatever its letters' case");
}

// Ends the run when the new account's name cannot be one, or already names a user or a group:
// the engine would put the new account in the old one's place, its settings and members lost,
// or refuse it without saying why. Where this user may not read the accounts, the engine's own
// refusal of the addition says why.
void RequireNewName(CConsoleSession& session, const std::string& name, const std::string& kind) {
  std::string why;
  if (!CGroupMemberDatabase::IsValidAccountName(name, &why)) ThrowBadUsage(why);
  CGroupMemberDatabase accounts;
  if (!session.Client().GetUsers(accounts).ok()) return;
  for (auto& [existingName, existing] : accounts) {
    if (AsciiEqualsNoCase(existingName, name)) RefuseTakenName(existingName, existing, kind);
  }
}

std::string MemberList(CGroup& group) {
  std::string text;
  for (const auto& [name, flag] : group.GetMembers()) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

template <class Account>
void ListAccounts(CConsoleSession& session, const char* plural) {
  CGroupMemberDatabase accounts;
  ReadAccounts(session, accounts);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<ConsoleTableRow> rows;
  for (auto& [name, object] : accounts) {
    auto* account = dynamic_cast<Account*>(object);
    if (account == nullptr) continue;
    list.push_back(ShownForm(*account));
    if constexpr (std::is_same_v<Account, CUser>) {
      rows.push_back({name, account->RealName, account->AccountEnabled ? "yes" : "no",
                      account->Description});
    } else {
      rows.push_back({name, MemberList(*account), account->Description});
    }
  }
  if (session.Json()) {
    session.PrintJson({{plural, list}});
  } else if constexpr (std::is_same_v<Account, CUser>) {
    session.Print(FormatTable({"Name", "Real name", "Enabled", "Description"}, rows, "No users."));
  } else {
    session.Print(FormatTable({"Name", "Members", "Description"}, rows, "No groups."));
  }
}

// The requests of one kind of account.
template <class Account>
struct AccountRequests {
  const char* kind;    // "user"
  const char* plural;  // "users"
  ConsoleResult (CConsoleClient::*add)(Account&);
  ConsoleResult (CConsoleClient::*remove)(const std::string&);
  ConsoleResult (CConsoleClient::*modify)(const std::string&, Account&);
};

template <class Account>
void AddAccountFamily(CLI::App& app, CConsoleSession& session,
                      const AccountRequests<Account> requests) {
  const std::string kind = requests.kind;
  const std::string plural = requests.plural;
  CLI::App* family = app.add_subcommand(plural, "The engine's " + plural);
  family->require_subcommand(1);
  family->add_subcommand("list", "List the " + plural)->callback([&session, requests] {
    ListAccounts<Account>(session, requests.plural);
  });

  auto name = std::make_shared<std::string>();
  CLI::App* show = family->add_subcommand("show", "Show one " + kind);
  show->add_option("NAME", *name, "The " + kind)->required();
  show->callback([&session, name, kind] {
    CGroupMemberDatabase accounts;
    ReadAccounts(session, accounts);
    Account& account = FindAccount<Account>(accounts, *name, kind.c_str());
    if (session.Json())
      session.PrintJson(ShownForm(account));
    else
      session.Print(FormatSettings(ShownForm(account)));
  });

  CLI::App* add = family->add_subcommand("add", "Add a " + kind);
  add->add_option("NAME", *name, "The new " + kind + "'s name")->required();
  auto addArguments = AddSetArguments(*add, "the " + kind);
  auto withPassword = std::make_shared<bool>(false);
  if constexpr (std::is_same_v<Account, CUser>) {
    add->add_flag("--password", *withPassword,
                  "Give the user a password (--new-password-file, or asked on the terminal)");
  }
  add->callback([&session, name, addArguments, withPassword, requests, kind] {
    RefusePasswordSetting(addArguments->assignments);
    RequireNewName(session, *name, kind);
    Account account;
    ApplySettings(account, addArguments->assignments, addArguments->fromFile);
    account.Name = *name;
    if constexpr (std::is_same_v<Account, CUser>) {
      if (*withPassword) account.Password = session.NewPassword(*name);
    }
    session.Check((session.Client().*requests.add)(account), "add " + kind + " " + *name);
    session.PrintDone("Added " + kind + " " + *name + ".");
  });

  CLI::App* set = family->add_subcommand("set", "Change a " + kind);
  set->add_option("NAME", *name, "The " + kind)->required();
  auto setArguments = AddSetArguments(*set, "the " + kind);
  set->callback([&session, name, setArguments, requests, kind] {
    RequireSettings(*setArguments);
    RefusePasswordSetting(setArguments->assignments);
    CGroupMemberDatabase accounts;
    ReadAccounts(session, accounts);
    Account& account = FindAccount<Account>(accounts, *name, kind.c_str());
    ApplySettings(account, setArguments->assignments, setArguments->fromFile);
    // The engine keeps the name an account has, whatever the change says.
    if (account.Name != *name)
      ThrowBadUsage("a " + kind + "'s name cannot be changed: add one under the new name and "
                    "delete this one");
    session.Check((session.Client().*requests.modify)(*name, account),
                  "change " + kind + " " + *name);
    session.PrintDone("Changed " + kind + " " + *name + ".");
  });

  CLI::App* remove = family->add_subcommand("delete", "Delete a " + kind);
  remove->add_option("NAME", *name, "The " + kind)->required();
  remove->callback([&session, name, requests, kind] {
    CGroupMemberDatabase accounts;
    ReadAccounts(session, accounts);
    FindAccount<Account>(accounts, *name, kind.c_str());
    session.Check((session.Client().*requests.remove)(*name), "delete " + kind + " " + *name);
    session.PrintDone("Deleted " + kind + " " + *name + ".");
  });
}

// The logged-in user's own password (120), or another user's given by a change of the account.
void ChangePassword(CConsoleSession& session, const std::string& user) {
  CConsoleClient& client = session.Client();
  const std::string& self = session.Options().user;
  if (user.empty() || user == self) {
    if (session.PasswordChangedAtLogin()) {
      session.PrintDone("The password of " + self + " was changed at the login.");
      return;
    }
    const std::string fresh = session.NewPassword(self);
    session.Check(client.ChangePassword(self, session.LoginPassword(), fresh),
                  "change the password of " + self);
    session.PrintDone("Changed the password of " + self + ".");
    return;
  }
  CGroupMemberDatabase accounts;
  ReadAccounts(session, accounts);
  CUser& account = FindAccount<CUser>(accounts, user, "user");
  account.Password = session.NewPassword(user);
  if (account.Password.empty())
    ThrowBadUsage("an empty password would keep the old one: give a password");
  session.Check(client.ModifyUser(user, account), "change the password of " + user);
  session.PrintDone("Changed the password of " + user + ".");
}

}  // namespace

void AddAccountCommands(CLI::App& app, CConsoleSession& session) {
  AddAccountFamily<CUser>(app, session,
                          {"user", "users", &CConsoleClient::AddUser, &CConsoleClient::DeleteUser,
                           &CConsoleClient::ModifyUser});
  AddAccountFamily<CGroup>(app, session,
                           {"group", "groups", &CConsoleClient::AddGroup,
                            &CConsoleClient::DeleteGroup, &CConsoleClient::ModifyGroup});
  CLI::App* password = app.add_subcommand(
      "password",
      "Change your own password, or (with the UserAdd right) another user's: the new one is "
      "asked twice on the terminal, or read from --new-password-file");
  auto user = std::make_shared<std::string>();
  password->add_option("USER", *user, "The user (yourself when not given)");
  password->callback([&session, user] { ChangePassword(session, *user); });
}
