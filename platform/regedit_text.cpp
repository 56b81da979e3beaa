/*
 * Reads and writes the REGEDIT4 text of export and import. Reader splits the text into
 * right-trimmed lines, and Read walks them: a section line sets the current key, and each value
 * line is stamped with that key. HexData can consume continuation lines by advancing the shared
 * next_ index. Any error throws a Mistake, which RegeditText::Parse turns into a RegeditError. On
 * the writing side, FormatKey calls FormatValue for each value, and FormatValue chooses between
 * quoted text, dword: and hex data laid out by HexLines.
 */
#include "platform/regedit_text.h"

#include <cstdio>

#include "platform/ascii_text.h"

namespace {

const char kRootName[] = "HKEY_LOCAL_MACHINE";
const char kRootShortName[] = "HKLM";
const char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kLineLimit = 80;

// Ends the parse: the first mistake of the text.
struct Mistake {
  int line;
  std::string message;
};

// Also strips '\r', so CRLF line ends vanish here. A line of only blanks becomes an empty view.
std::string_view TrimRight(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view TrimLeft(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Escapes only backslash and quote, exactly the two escapes Quoted accepts, so written names and
// texts read back unchanged: C:\a is written "C:\\a".
std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// A REG_SZ that the quoted form carries exactly: one NUL at its end and no line breaks.
bool IsPlainText(const std::string& data) {
  // find('\0') == size()-1 means the first NUL is the last byte. The empty case is excluded first,
  // since size()-1 would wrap. Line breaks are excluded because the reader splits at '\n' before
  // it looks at quotes.
  return !data.empty() && data.find('\0') == data.size() - 1 &&
         data.find_first_of("\r\n") == std::string::npos;
}

// `prefix` followed by the bytes as "xx,xx", broken into lines of at most kLineLimit characters.
std::string HexLines(const std::string& prefix, const std::string& data) {
  // Each piece is "xx," (the last is "xx"). A break is taken when the piece plus the continuation
  // backslash would pass kLineLimit. For the prefix "Blob"=hex: (11 characters), 22 bytes give 77
  // characters; the 23rd would need 77+3+1=81, so it starts a new line. The i>0 test never breaks
  // straight after the prefix.
  std::string text = prefix;
  size_t lineLength = prefix.size();
  for (size_t i = 0; i < data.size(); ++i) {
    std::string piece;
    AppendHex(piece, reinterpret_cast<const BYTE*>(&data[i]), 1, HexLetters::kLower);
    if (i + 1 < data.size()) piece += ',';
    if (i > 0 && lineLength + piece.size() + 1 > kLineLimit) {
      text += "\\\n  ";
      lineLength = 2;
    }
    text += piece;
    lineLength += piece.size();
  }
  return text;
}

// Reads the lines of one text into the changes it asks for; a mistake throws Mistake.
class Reader {
 public:
  // lines_ holds views into `text`, so the text must outlive the Reader. A trailing '\n' adds no
  // empty line, because the loop stops once the text is empty. Only the first line can carry the
  // byte-order mark.
  explicit Reader(std::string_view text) {
    while (!text.empty()) {
      size_t end = text.find('\n');
      lines_.push_back(TrimRight(text.substr(0, end)));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    if (!lines_.empty() && lines_[0].substr(0, 3) == kByteOrderMark) lines_[0].remove_prefix(3);
  }

  std::vector<RegImportStep> Read() {
    std::vector<RegImportStep> steps;
    bool header = false;
    bool inKey = false;
    RegKeyName current;
    // next_ is a member so that HexData can take continuation lines. number is computed before the
    // increment, giving 1-based line numbers. Blank and comment lines are skipped even before the
    // header.
    for (next_ = 0; next_ < lines_.size();) {
      int number = static_cast<int>(next_) + 1;
      std::string_view line = TrimLeft(lines_[next_++]);
      if (line.empty() || line[0] == ';') continue;
      if (!header) {
        if (line != "REGEDIT4") throw Mistake{number, "the file does not begin with REGEDIT4"};
        header = true;
        continue;
      }
      if (line[0] == '[') {
        RegImportStep step = Section(line, number);
        // A [-key] section clears inKey, so a value line after it is a mistake.
        inKey = step.kind == RegImportStep::Kind::kCreateKey;
        current = step.key;
        steps.push_back(std::move(step));
      } else if (line[0] == '"' || line[0] == '@') {
        if (!inKey) throw Mistake{number, "a value stands outside a key section"};
        RegImportStep step = ValueLine(line, number);
        step.key = current;
        steps.push_back(std::move(step));
      } else {
        throw Mistake{number, "neither a [key] section nor a \"name\"=value line"};
      }
    }
    // Reached for an empty text or one holding only blanks and comments.
    if (!header) throw Mistake{1, "the file does not begin with REGEDIT4"};
    return steps;
  }

 private:
  RegImportStep Section(std::string_view line, int number) {
    if (line.back() != ']') throw Mistake{number, "the key section does not end with ]"};
    bool remove = line.size() > 1 && line[1] == '-';
    // For "[X]" of size n the name runs from 1 for n-2 characters; for "[-X]", from 2 for n-3.
    // "[]" and "[-]" give "", which RegKeyName::Parse rejects.
    std::string_view name = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
    std::optional<RegKeyName> key = RegKeyName::Parse(name);
    if (!key) throw Mistake{number, "the key does not begin with HKEY_LOCAL_MACHINE"};
    // Parse drops empty components, so "HKLM\" also ends up here.
    if (key->path.empty()) {
      throw Mistake{number, "HKEY_LOCAL_MACHINE itself cannot be created or deleted"};
    }
    RegImportStep step;
    step.kind = remove ? RegImportStep::Kind::kDeleteKey : RegImportStep::Kind::kCreateKey;
    step.line = number;
    step.key = *key;
    return step;
  }

  // A quoted text with \\ and \" escapes at text[*pos]; *pos ends past the closing quote.
  static std::string Quoted(std::string_view text, size_t* pos, int number) {
    std::string result;
    size_t i = *pos + 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
          throw Mistake{number, "only \\\\ and \\\" may follow a backslash in a quoted text"};
        }
        ++i;
      }
      result += text[i];
    }
    if (i >= text.size()) throw Mistake{number, "a quoted text is not closed"};
    *pos = i + 1;
    return result;
  }

  RegImportStep ValueLine(std::string_view line, int number) {
    RegImportStep step;
    step.kind = RegImportStep::Kind::kSetValue;
    step.line = number;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else {
      step.value.name = Quoted(line, &pos, number);
      // The empty name is how RegValue spells the default value, which only @ may write.
      if (step.value.name.empty()) {
        throw Mistake{number, "an empty value name; the default value is written @"};
      }
    }
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos || line[pos] != '=') {
      throw Mistake{number, "= is missing after the value name"};
    }
    // Only the left side needs trimming, since the constructor already trimmed every line's right
    // end.
    std::string_view data = TrimLeft(line.substr(pos + 1));

    if (data == "-") {
      step.kind = RegImportStep::Kind::kDeleteValue;
    } else if (!data.empty() && data[0] == '"') {
      size_t end = 0;
      step.value.type = REG_SZ;
      // Appends the NUL that a stored REG_SZ carries, matching what IsPlainText expects when
      // writing.
      step.value.data = Quoted(data, &end, number) + '\0';
      // Anything other than trailing blanks after the closing quote (those were trimmed) is
      // rejected.
      if (end != data.size()) throw Mistake{number, "text follows the closing quote"};
    } else if (data.substr(0, 6) == "dword:") {
      step.value.type = REG_DWORD;
      step.value.data = RegValue::DwordBytes(HexNumber(data.substr(6), "dword:", number));
    } else if (data.substr(0, 3) == "hex") {
      HexData(data, number, &step.value);
    } else {
      throw Mistake{number, "the data is neither \"text\", dword:, hex: nor hex(n):"};
    }
    return step;
  }

  // One to eight hex digits, the number of `what` ("dword:" or "hex(n):").
  static DWORD HexNumber(std::string_view digits, const char* what, int number) {
    const std::string message = std::string(what) + " needs one to eight hex digits";
    if (digits.empty() || digits.size() > 8) throw Mistake{number, message};
    DWORD value = 0;
    for (char c : digits) {
      int digit = HexDigitValue(c);
      if (digit < 0) throw Mistake{number, message};
      value = value * 16 + static_cast<DWORD>(digit);
    }
    return value;
  }

  void HexData(std::string_view data, int number, RegValue* value) {
    size_t colon = data.find(':');
    if (colon == std::string_view::npos) throw Mistake{number, "hex data lacks its colon"};
    std::string_view kind = data.substr(0, colon);
    if (kind == "hex") {
      value->type = REG_BINARY;
    } else if (kind.size() > 5 && kind.substr(0, 4) == "hex(" && kind.back() == ')') {
      value->type = HexNumber(kind.substr(4, kind.size() - 5), "hex(n):", number);
    } else {
      throw Mistake{number, "hex data must begin hex: or hex(n):"};
    }
    std::string bytes(data.substr(colon + 1));
    // A line ending in a backslash goes on in the next one.
    while (!bytes.empty() && bytes.back() == '\\') {
      bytes.pop_back();
      if (next_ >= lines_.size()) throw Mistake{number, "the hex data continues past the end"};
      bytes += TrimLeft(lines_[next_++]);
    }
    // An empty byte list is valid and gives zero bytes of data.
    if (TrimLeft(TrimRight(bytes)).empty()) return;
    std::string_view rest(bytes);
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // An empty last item means a trailing comma. An empty item in the middle ("01,,02") fails
      // below as "not a hex byte".
      if (comma == std::string_view::npos && TrimLeft(item).empty()) {
        throw Mistake{number, "the hex data ends with a comma"};
      }
      std::string_view digits = TrimLeft(TrimRight(item));
      // One digit is taken as a byte of that value ("f" gives 15); two give high*16+low ("ff"
      // gives 255); three or more are rejected.
      int high = digits.empty() || digits.size() > 2 ? -1 : HexDigitValue(digits[0]);
      int low = digits.size() == 2 ? HexDigitValue(digits[1]) : 0;
      if (high < 0 || low < 0) {
        throw Mistake{number, "\"" + std::string(item) + "\" is not a hex byte"};
      }
      value->data += static_cast<char>(digits.size() == 2 ? high * 16 + low : high);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  std::vector<std::string_view> lines_;
  size_t next_ = 0;
};

}  // namespace

// The root is compared without regard to ASCII case. "hklm\SOFTWARE\\X" gives the path
// "SOFTWARE\X"; "" fails at the root test.
std::optional<RegKeyName> RegKeyName::Parse(std::string_view text) {
  size_t slash = text.find('\\');
  std::string_view root = text.substr(0, slash);
  if (!AsciiEqualsNoCase(root, kRootShortName) && !AsciiEqualsNoCase(root, kRootName)) {
    return std::nullopt;
  }
  RegKeyName key;
  if (slash == std::string_view::npos) return key;
  std::string_view rest = text.substr(slash + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\\');
    std::string_view component = rest.substr(0, end);
    if (!component.empty()) key = key.Child(std::string(component));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return key;
}

std::string RegKeyName::Full() const {
  return path.empty() ? kRootName : std::string(kRootName) + "\\" + path;
}

RegKeyName RegKeyName::Child(const std::string& name) const {
  return {path.empty() ? name : path + "\\" + name};
}

std::string RegValue::DwordBytes(DWORD value) {
  std::string bytes(4, '\0');
  // Byte i holds bits 8i to 8i+7, so 0x50 gives 50 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::optional<DWORD> RegValue::DwordData() const {
  if (data.size() != 4) return std::nullopt;
  DWORD value = 0;
  // The cast to BYTE comes before widening, so a high byte is not sign-extended.
  for (int i = 0; i < 4; ++i) value |= static_cast<DWORD>(static_cast<BYTE>(data[i])) << (8 * i);
  return value;
}

BOOL RegeditText::Parse(std::string_view text, std::vector<RegImportStep>* steps,
                        RegeditError* error) {
  // Cleared first so that a failed parse leaves *steps empty.
  steps->clear();
  try {
    *steps = Reader(text).Read();
    return TRUE;
  } catch (const Mistake& mistake) {
    *error = RegeditError{mistake.line, mistake.message};
    return FALSE;
  }
}

std::string RegeditText::FormatKey(const RegKeyName& key, const std::vector<RegValue>& values) {
  std::string text = "[";
  text.append(key.Full()).append("]\n");
  for (const RegValue& value : values) text.append(FormatValue(value)).append("\n");
  text.append("\n");
  return text;
}

std::string RegeditText::FormatValue(const RegValue& value) {
  std::string line = value.name.empty() ? "@=" : Quote(value.name) + "=";
  // The trailing NUL is dropped before quoting; the reader appends it again.
  if (value.type == REG_SZ && IsPlainText(value.data)) {
    return line + Quote(value.data.substr(0, value.data.size() - 1));
  }
  std::optional<DWORD> dword = value.DwordData();
  // A REG_DWORD without exactly 4 bytes falls through to hex(4). 80 is written as dword:00000050.
  if (value.type == REG_DWORD && dword) {
    char text[16];
    snprintf(text, sizeof text, "dword:%08x", *dword);
    return line + text;
  }
  if (value.type == REG_BINARY) return HexLines(line + "hex:", value.data);
  char type[32];
  // The type is written in lower-case hex, so REG_MULTI_SZ becomes hex(7) and a REG_SZ that is not
  // plain text becomes hex(1). HexNumber reads the number back.
  snprintf(type, sizeof type, "hex(%x):", value.type);
  return HexLines(line + type, value.data);
}
