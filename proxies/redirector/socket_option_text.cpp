/*
 * Turns a socket option number and its raw value into a log line by looking the number up in a
 * fixed table of names and display kinds. The value is first reduced to its first 32-bit word,
 * which is used both in the table's formats and in the text for an unknown option.
 */
#include "proxies/redirector/socket_option_text.h"

#include "engine/text_helpers.h"

namespace {

// OnOff prints "ON" for any nonzero word, Number prints the word in unsigned decimal, and Nothing
// prints the name alone.
enum class Shown { OnOff, Number, Nothing };

struct OptionText {
  DWORD option;
  const char* name;
  Shown shown;
};

// Entries are matched on the exact option number, in table order; the first match decides.
constexpr OptionText kOptionTexts[] = {
    {0xFFFFFF7F, "SO_DONTLINGER", Shown::OnOff}, {0x0001, "TCP_NODELAY", Shown::OnOff},
    {0x0002, "SO_ACCEPTCONN", Shown::OnOff},     {0x0004, "SO_REUSEADDR", Shown::OnOff},
    {0x0008, "SO_KEEPALIVE", Shown::OnOff},      {0x0010, "SO_DONTROUTE", Shown::OnOff},
    {0x0020, "SO_BROADCAST", Shown::OnOff},      {0x0080, "SO_LINGER", Shown::Nothing},
    {0x0100, "SO_OOBINLINE", Shown::OnOff},      {0x1001, "SO_SNDBUF", Shown::Number},
    {0x1002, "SO_RCVBUF", Shown::Number},        {0x1003, "SO_SNDLOWAT", Shown::Number},
    {0x1004, "SO_RCVLOWAT", Shown::Number},      {0x1005, "SO_SNDTIMEO", Shown::Number},
    {0x1006, "SO_RCVTIMEO", Shown::Number},      {0x1007, "SO_ERROR", Shown::Number},
    {0x1008, "SO_TYPE", Shown::Number},
};

// The value's first word; missing bytes count as 0.
DWORD FirstWord(const std::vector<BYTE>& value) {
  DWORD word = 0;
  // Bytes {0x01, 0x02} give 0x0201 (513); bytes past the fourth are ignored, and an empty value
  // gives 0, shown as "OFF".
  for (size_t i = 0; i < 4 && i < value.size(); ++i)
    word |= static_cast<DWORD>(value[i]) << (8 * i);
  return word;
}

}  // namespace

std::string DescribeSocketOption(DWORD option, const std::vector<BYTE>& value) {
  const DWORD word = FirstWord(value);
  for (const OptionText& entry : kOptionTexts) {
    if (entry.option != option) continue;
    switch (entry.shown) {
      case Shown::OnOff: return FormatString("%s %s", entry.name, word != 0 ? "ON" : "OFF");
      case Shown::Number: return FormatString("%s %u", entry.name, static_cast<unsigned>(word));
      case Shown::Nothing: return entry.name;
    }
  }
  // Option 0x2000 with value {5} gives "UNKNOWN OPTION 2000 VALUE 5".
  return FormatString("UNKNOWN OPTION %X VALUE %u", static_cast<unsigned>(option),
                      static_cast<unsigned>(word));
}
