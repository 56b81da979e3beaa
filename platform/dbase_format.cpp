/*
 * Converts between dBASE III bytes and values. DBaseHeader::Parse checks a header and all of its
 * descriptors before it keeps the fields, and Build writes them back with a date and the record
 * count. EncodeDBaseRecord and DecodeDBaseRecord turn one fixed-width record into values and back
 * against a header's fields. ParseDBaseNumber decides both whether a numeric value can be stored
 * and what a stored one means.
 */
#include "platform/dbase_format.h"

#include <cctype>
#include <cstring>

namespace {

// Fields are assembled byte by byte, so the result does not depend on the host's byte order.
DWORD ReadLE32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
// Example: the bytes 0x41 0x01 give 0x0141, which is 321.
WORD ReadLE16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
void WriteLE32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void WriteLE16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}

// Sets *why only when the caller asked for it; returning false lets a check end with a single
// return Fail(...).
bool Fail(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

// A numeric field's text: right-aligned digits, or blank when the number does not fit.
std::string NumericText(const std::string& value, size_t width) {
  LONGLONG number = 0;
  // Anything ParseDBaseNumber rejects, the empty value included, is stored as blanks. Examples:
  // "123" in width 5 gives "  123", "-12" in width 3 gives "-12", and "123456" in width 5 gives
  // five blanks.
  if (!ParseDBaseNumber(value, number)) return std::string(width, ' ');
  std::string digits = std::to_string(number);
  if (digits.size() > width) return std::string(width, ' ');
  return std::string(width - digits.size(), ' ') + digits;
}

}  // namespace

BOOL DBaseHeader::Parse(const BYTE* data, size_t size, std::string* why) {
  // The 32 fixed bytes must be present before offsets 4 to 11 are read.
  if (size < kDBaseHeaderSize) return Fail(why, "shorter than a dBASE header");
  if (data[0] != kDBaseVersion) return Fail(why, "not a dBASE III table");
  const size_t headerLength = ReadLE16(data + 8);
  const size_t recordLength = ReadLE16(data + 10);
  // The length must be 32 + 32k + 1. Two fields give 97, while 96 or 98 fail here. k = 0 passes
  // this check and is rejected later as "no fields".
  if (headerLength < kDBaseHeaderSize + 1 ||
      (headerLength - kDBaseHeaderSize - 1) % kDBaseDescriptorSize != 0)
    return Fail(why, "header length does not fit its field descriptors");
  if (headerLength > size) return Fail(why, "header cut short");
  if (data[headerLength - 1] != kDBaseHeaderEnd) return Fail(why, "field descriptors not ended");
  std::vector<DBaseField> fields;
  size_t width = 1;
  // A descriptor is read only while all 32 of its bytes lie before the terminator. With a length
  // of 97 it reads at 32 and 64 and stops at 96.
  for (size_t at = kDBaseHeaderSize; at + kDBaseDescriptorSize < headerLength;
       at += kDBaseDescriptorSize) {
    const BYTE* d = data + at;
    DBaseField field;
    // strnlen is capped at 11, so a name that fills its 11 bytes without a NUL measures 11 and is
    // rejected.
    const size_t nameLength = strnlen(reinterpret_cast<const char*>(d), kDBaseMaxNameLength + 1);
    if (nameLength == 0 || nameLength > kDBaseMaxNameLength) return Fail(why, "bad field name");
    field.name.assign(reinterpret_cast<const char*>(d), nameLength);
    field.type = static_cast<char>(d[11]);
    if (field.type != 'C' && field.type != 'N') return Fail(why, "unknown field type");
    field.width = d[16];
    // Numeric widths stop at 20, and byte 17 (decimals) must be zero.
    if (field.width == 0 || (field.type == 'N' && field.width > 20) || d[17] != 0)
      return Fail(why, "bad field width");
    // The sum starts at 1 for the deletion flag, matching the record length that is stored.
    width += field.width;
    fields.push_back(std::move(field));
  }
  if (fields.empty()) return Fail(why, "no fields");
  if (width != recordLength) return Fail(why, "record length does not match the fields");
  // The members change only after every check has passed, so a failed Parse leaves the header as
  // it was.
  fields_ = std::move(fields);
  // The count is taken as written; it is not checked against the file's size here.
  m_recordCount = ReadLE32(data + 4);
  return TRUE;
}

std::vector<BYTE> DBaseHeader::Build(int year, int month, int day) const {
  // Zero-filled, so the reserved bytes and the padding after each name stay NUL.
  std::vector<BYTE> out(HeaderLength(), 0);
  out[0] = kDBaseVersion;
  // The year is stored as year - 1900, truncated to one byte by the cast.
  out[1] = static_cast<BYTE>(year - 1900);
  out[2] = static_cast<BYTE>(month);
  out[3] = static_cast<BYTE>(day);
  WriteLE32(&out[4], m_recordCount);
  WriteLE16(&out[8], static_cast<WORD>(HeaderLength()));
  WriteLE16(&out[10], static_cast<WORD>(RecordLength()));
  size_t at = kDBaseHeaderSize;
  for (const DBaseField& field : fields_) {
    // A longer name is cut to 10 bytes, and byte 10 of the descriptor stays NUL.
    memcpy(&out[at], field.name.data(), std::min(field.name.size(), kDBaseMaxNameLength));
    out[at + 11] = static_cast<BYTE>(field.type);
    out[at + 16] = field.width;
    at += kDBaseDescriptorSize;
  }
  out[at] = kDBaseHeaderEnd;
  return out;
}

int DBaseHeader::FieldIndex(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::string& own = fields_[i].name;
    if (own.size() != name.size()) continue;
    bool same = true;
    // Each character is upper-cased as an unsigned char, which keeps bytes above 127 valid for
    // toupper.
    for (size_t c = 0; c < own.size() && same; ++c)
      same = std::toupper(static_cast<unsigned char>(own[c])) ==
             std::toupper(static_cast<unsigned char>(name[c]));
    if (same) return static_cast<int>(i);
  }
  return -1;
}

size_t DBaseHeader::RecordLength() const {
  // Recomputed from the fields on every call: 1 for the flag plus each width.
  size_t length = 1;
  for (const DBaseField& field : fields_) length += field.width;
  return length;
}

std::vector<BYTE> EncodeDBaseRecord(const DBaseHeader& header, const DBaseValues& values) {
  std::vector<BYTE> out;
  out.reserve(header.RecordLength());
  out.push_back(kDBaseLiveFlag);
  const std::vector<DBaseField>& fields = header.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    // Fields without a value get the empty value, and values beyond the last field are ignored.
    const std::string value = i < values.size() ? values[i] : std::string();
    std::string text;
    if (fields[i].type == 'N') {
      text = NumericText(value, fields[i].width);
    } else {
      // Cut, then padded: "AB" in width 4 gives "AB  ", and "ABCDEF" gives "ABCD".
      text = value.substr(0, fields[i].width);
      text.resize(fields[i].width, ' ');
    }
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

BOOL DecodeDBaseRecord(const DBaseHeader& header, const BYTE* data, DBaseValues& values,
                       bool* deleted) {
  // data must hold RecordLength() bytes, because only the flag is checked before the fields are
  // read.
  if (data[0] != kDBaseLiveFlag && data[0] != kDBaseDeletedFlag) return FALSE;
  if (deleted != nullptr) *deleted = data[0] == kDBaseDeletedFlag;
  values.clear();
  size_t at = 1;
  for (const DBaseField& field : header.Fields()) {
    std::string text(reinterpret_cast<const char*>(data + at), field.width);
    at += field.width;
    const size_t last = text.find_last_not_of(' ');
    // Trailing blanks go; an all-blank field becomes the empty value.
    text.erase(last == std::string::npos ? 0 : last + 1);
    // Numeric fields also lose their alignment blanks, so "  -42" becomes "-42". Character fields
    // keep their leading blanks.
    if (field.type == 'N') text.erase(0, text.find_first_not_of(' '));
    values.push_back(std::move(text));
  }
  return TRUE;
}

BOOL ParseDBaseNumber(const std::string& text, LONGLONG& value) {
  size_t at = text.find_first_not_of(' ');
  if (at == std::string::npos) return FALSE;
  bool negative = false;
  if (text[at] == '-') {
    negative = true;
    ++at;
  }
  size_t end = text.find_last_not_of(' ') + 1;
  // This rejects a lone "-". At most 18 digits keeps the value below 10^18, within LONGLONG. Inner
  // blanks fail the digit test below.
  if (at >= end || end - at > 18) return FALSE;
  LONGLONG number = 0;
  for (size_t i = at; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return FALSE;
    number = number * 10 + (text[i] - '0');
  }
  value = negative ? -number : number;
  return TRUE;
}
