#include "net/socket_errors.h"

#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"

namespace {

constexpr char kSocketErrorsKey[] = "ErrorStrings\\SocketErrors";
constexpr char kHostnameLookupFailedValue[] = "HostnameLookupFailed";
constexpr char kHostnameLookupFailedDefault[] = "Host name lookup for '%s' failed";

struct BuiltInText {
  int code;
  const char* text;
};

constexpr BuiltInText kBuiltInTexts[] = {
    {0, "You should never get this error"},
    {10022, "Could not connect to remote host"},
    {10050, "Remote Network Down"},
    {10051, "Remote Network Unreachable"},
    {10053, "Timed Out"},
    {10054, "Connection Reset by Remote Host"},
    {10055, "Out of buffers"},
    {10060, "Connection to Remote Host timed out"},
    {10061, "Connection refused by Remote Host"},
    {10065, "Host unreachable"},
};

// The owner's text of that name, else the default. A process with no store to read (a console
// program, a tool) takes the default: reading the registry there would make a store in the
// current directory only to find nothing in it.
std::string ConfiguredText(const char* name, const char* defaultText) {
  if (!RegistryHasStore()) return defaultText;
  return RegGetString(kSocketErrorsKey, name, defaultText);
}

}  // namespace

std::string GetSocketErrorText(int code) {
  const std::string name = FormatString("%u", static_cast<unsigned>(code));
  std::string text = ConfiguredText(name.c_str(), "");
  if (!text.empty()) return text;
  for (const BuiltInText& entry : kBuiltInTexts) {
    if (entry.code == code) return entry.text;
  }
  return FormatString("Socket Error %i", code);
}

std::string GetHostnameLookupFailedText(const std::string& host) {
  return FillConfiguredText(
      ConfiguredText(kHostnameLookupFailedValue, kHostnameLookupFailedDefault),
      host);
}
