// The byte layout of a dBASE III table (".dbf"), as value code on buffers: the 32-byte header,
// the 32-byte field descriptors ended by 0x0D, and fixed-width records that start with a
// deletion flag (' ' live, '*' deleted). No file is opened here; CDBaseTable does the file.
//
//   header  0     version 0x03 (dBASE III, no memo)
//           1..3  date of the last change: year - 1900, month, day
//           4..7  record count, little-endian
//           8..9  header length: 32 + 32 per field + 1
//           10..11 record length: 1 + the fields' widths
//           12..31 zero
//   field   0..10 name, upper case, NUL-padded; 11 type 'C' or 'N'; 16 width; 17 decimals (0)
//   records follow the header; 0x1A ends the file.
//
// Character fields are blank-padded on the right and cut to the width; numeric fields are
// decimal text right-aligned in their width, no decimals. A number that does not fit its width
// is stored blank (no value), never as another number.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

constexpr BYTE kDBaseVersion = 0x03;
constexpr BYTE kDBaseHeaderEnd = 0x0D;
constexpr BYTE kDBaseFileEnd = 0x1A;
constexpr BYTE kDBaseLiveFlag = ' ';
constexpr BYTE kDBaseDeletedFlag = '*';
constexpr size_t kDBaseHeaderSize = 32;
constexpr size_t kDBaseDescriptorSize = 32;
constexpr size_t kDBaseMaxNameLength = 10;

struct DBaseField {
  std::string name;  // at most 10 characters, upper case
  char type = 'C';   // 'C' characters or 'N' numeric
  BYTE width = 1;
  bool operator==(const DBaseField& other) const = default;
};

// A record's values, one text per field in field order.
using DBaseValues = std::vector<std::string>;

class DBaseHeader {
 public:
  DBaseHeader() = default;
  explicit DBaseHeader(std::vector<DBaseField> fields) : fields_(std::move(fields)) {}

  // Reads a header and its field descriptors from the start of a file. FALSE (with *why) when
  // the bytes are not a dBASE III table this layer writes: another version, a length that does
  // not match the descriptors, an unknown field type, a zero width, a missing 0x0D.
  BOOL Parse(const BYTE* data, size_t size, std::string* why);
  // The header, descriptors and 0x0D, with the date (year, month 1-12, day 1-31).
  std::vector<BYTE> Build(int year, int month, int day) const;

  const std::vector<DBaseField>& Fields() const { return fields_; }
  // The index of the field of that name (case-blind), or -1.
  int FieldIndex(const std::string& name) const;
  size_t HeaderLength() const { return kDBaseHeaderSize + kDBaseDescriptorSize * fields_.size() + 1; }
  size_t RecordLength() const;

  DWORD m_recordCount = 0;

 private:
  std::vector<DBaseField> fields_;
};

// One record's bytes from its values (each one cut or padded to its field), flag ' '.
std::vector<BYTE> EncodeDBaseRecord(const DBaseHeader& header, const DBaseValues& values);
// The values of one record of RecordLength() bytes: character fields without their trailing
// blanks, numeric fields without their blanks. FALSE when the deletion flag is neither ' ' nor
// '*' (a record that was never written whole); *deleted tells which.
BOOL DecodeDBaseRecord(const DBaseHeader& header, const BYTE* data, DBaseValues& values,
                       bool* deleted);
// A numeric field's value as a number; FALSE when it is blank or not decimal digits (an
// optional leading '-').
BOOL ParseDBaseNumber(const std::string& text, LONGLONG& value);
