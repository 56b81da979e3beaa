/*
 * Reads and writes a little-endian binary archive. A storing archive appends to an output byte
 * vector; a loading archive reads an input buffer from a position that only moves forward. Texts
 * and counts carry short length prefixes with escapes for larger values. Each object is written
 * once and is then named again by index: storing numbers each new class and object in the order
 * written, and loading appends each class and object it reads to loaded_ in the same order, so the
 * indices agree. Every failure throws a CArchiveException with a cause and a text naming what was
 * being read or written.
 */
#include "framework/archive.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// Object tags: 0 is a null pointer, 0xFFFF starts a new class record, and 0x7FFF says a DWORD
// index follows. The top bit marks an index as naming a class rather than an object.
constexpr WORD kNullTag = 0x0000;
constexpr WORD kNewClassTag = 0xFFFF;
constexpr WORD kBigIndexTag = 0x7FFF;  // a DWORD index follows
constexpr WORD kClassTagBit = 0x8000;
constexpr DWORD kBigClassTagBit = 0x80000000;
// Indices must leave the top bit of the DWORD escape free.
constexpr DWORD kMaxIndex = 0x7FFFFFFE;
// Checked both when a class is written and when a class record is read.
constexpr size_t kMaxClassNameLength = 63;

// Text length prefixes: one byte up to 254; 0xFF then a WORD up to 0xFFFD; 0xFF, 0xFFFF and then a
// DWORD beyond that. A WORD of 0xFFFE after 0xFF marks UTF-16 text, which is why the WORD range
// stops at 0xFFFD.
constexpr BYTE kByteLengthEscape = 0xFF;
constexpr WORD kWordLengthEscape = 0xFFFF;
constexpr WORD kWideTextMarker = 0xFFFE;
constexpr size_t kMaxByteLength = 0xFE;    // longest text with a one-byte length
constexpr size_t kMaxWordLength = 0xFFFD;  // longest text with a WORD length
// Counts use a WORD up to 0xFFFE, and 0xFFFF followed by a DWORD above that.
constexpr WORD kMaxWordCount = 0xFFFE;     // largest count written as a WORD

std::string ClassName(const CRuntimeClass* pClass) {
  return pClass == nullptr ? std::string("(none)") : std::string(pClass->m_lpszClassName);
}

}  // namespace

CArchiveException::CArchiveException(Cause cause, std::string text)
    : m_cause(cause), text_(std::move(text)) {}

// ---- byte access ----

void CArchive::RequireStoring(const char* what) const {
  if (!IsStoring()) {
    throw CArchiveException(CArchiveException::readOnly,
                            std::string("cannot write ") + what + " to an archive that is loading");
  }
}

void CArchive::RequireLoading(const char* what) const {
  if (!IsLoading()) {
    throw CArchiveException(CArchiveException::writeOnly, std::string("cannot read ") + what +
                                                              " from an archive that is storing");
  }
}

void CArchive::Need(ULONGLONG nBytes, const char* what) const {
  // pos_ never passes in_.size(), because Take moves it only after this check.
  const size_t left = in_.size() - pos_;
  if (nBytes > left) {
    throw CArchiveException(CArchiveException::endOfFile,
                            std::string("end of archive: ") + what + " needs " +
                                std::to_string(nBytes) + " bytes but " + std::to_string(left) +
                                (left == 1 ? " is" : " are") + " left at offset " +
                                std::to_string(pos_));
  }
}

void CArchive::Put(const void* pData, size_t nBytes, const char* what) {
  RequireStoring(what);
  const BYTE* p = static_cast<const BYTE*>(pData);
  out_->insert(out_->end(), p, p + nBytes);
}

// The mode and the bytes left are checked before the position moves, so a failed read leaves the
// position where it was.
const BYTE* CArchive::Take(size_t nBytes, const char* what) {
  RequireLoading(what);
  Need(nBytes, what);
  const BYTE* p = in_.data() + pos_;
  pos_ += nBytes;
  return p;
}

template <class T>
T CArchive::TakeLittleEndian(const char* what) {
  const BYTE* p = Take(sizeof(T), what);
  T value = 0;
  // Byte i is shifted up by 8*i, so the bytes 34 12 read as 0x1234 whatever the host's byte order.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

template <class T>
void CArchive::PutLittleEndian(T value, const char* what) {
  BYTE bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
  Put(bytes, sizeof(T), what);
}

// ---- primitives ----

CArchive& CArchive::operator<<(BYTE value) {
  Put(&value, 1, "a BYTE");
  return *this;
}

CArchive& CArchive::operator<<(WORD value) {
  PutLittleEndian<WORD>(value, "a WORD");
  return *this;
}

CArchive& CArchive::operator<<(int value) {
  // An int is written as its 32-bit two's-complement pattern, so -1 becomes FF FF FF FF.
  PutLittleEndian<DWORD>(static_cast<DWORD>(value), "a LONG");
  return *this;
}

CArchive& CArchive::operator<<(DWORD value) {
  PutLittleEndian<DWORD>(value, "a DWORD");
  return *this;
}

CArchive& CArchive::operator<<(bool value) {
  // A bool takes four bytes, 1 or 0; reading treats any nonzero value as true.
  PutLittleEndian<DWORD>(value ? 1 : 0, "a BOOL");
  return *this;
}

CArchive& CArchive::operator<<(float value) {
  // Floats and doubles travel as their IEEE bit patterns.
  PutLittleEndian<DWORD>(std::bit_cast<DWORD>(value), "a float");
  return *this;
}

CArchive& CArchive::operator<<(double value) {
  PutLittleEndian<ULONGLONG>(std::bit_cast<ULONGLONG>(value), "a double");
  return *this;
}

CArchive& CArchive::operator>>(BYTE& value) {
  value = *Take(1, "a BYTE");
  return *this;
}

CArchive& CArchive::operator>>(WORD& value) {
  value = TakeLittleEndian<WORD>("a WORD");
  return *this;
}

CArchive& CArchive::operator>>(int& value) {
  value = static_cast<int>(TakeLittleEndian<DWORD>("a LONG"));
  return *this;
}

CArchive& CArchive::operator>>(DWORD& value) {
  value = TakeLittleEndian<DWORD>("a DWORD");
  return *this;
}

CArchive& CArchive::operator>>(bool& value) {
  value = TakeLittleEndian<DWORD>("a BOOL") != 0;
  return *this;
}

CArchive& CArchive::operator>>(float& value) {
  value = std::bit_cast<float>(TakeLittleEndian<DWORD>("a float"));
  return *this;
}

CArchive& CArchive::operator>>(double& value) {
  value = std::bit_cast<double>(TakeLittleEndian<ULONGLONG>("a double"));
  return *this;
}

// ---- dates, times and currency ----

CArchive& CArchive::operator<<(const CTime& time) {
  // Written as the seconds value cast to a DWORD; reading builds a CTime from that unsigned count.
  return *this << static_cast<DWORD>(time.GetTime());
}

CArchive& CArchive::operator>>(CTime& time) {
  DWORD seconds = 0;
  *this >> seconds;
  time = CTime(static_cast<LONGLONG>(seconds));
  return *this;
}

CArchive& CArchive::operator<<(const COleDateTime& date) {
  // The status goes first as a DWORD, then the day count as a double.
  return *this << static_cast<DWORD>(date.m_status) << date.m_dt;
}

CArchive& CArchive::operator>>(COleDateTime& date) {
  DWORD status = 0;
  double days = 0.0;
  *this >> status >> days;
  date.m_dt = days;
  // Any stored status above null is read as invalid, so the enum never holds an undefined value.
  date.m_status = status <= COleDateTime::null ? static_cast<COleDateTime::DateTimeStatus>(status)
                                               : COleDateTime::invalid;
  return *this;
}

CArchive& CArchive::operator<<(const COleCurrency& amount) {
  // The status, then the signed high part and the unsigned low part; loading rebuilds the amount
  // from the two parts and checks the status as it does for dates.
  return *this << static_cast<DWORD>(amount.m_status) << amount.GetHighPart()
               << amount.GetLowPart();
}

CArchive& CArchive::operator>>(COleCurrency& amount) {
  DWORD status = 0;
  LONG high = 0;
  DWORD low = 0;
  *this >> status >> high >> low;
  amount = COleCurrency::FromParts(high, low);
  amount.m_status = status <= COleCurrency::null ? static_cast<COleCurrency::CurrencyStatus>(status)
                                                 : COleCurrency::invalid;
  return *this;
}

// ---- texts ----

CArchive& CArchive::operator<<(const std::string& text) {
  RequireStoring("a text");
  const size_t length = text.size();
  // Example: 10 characters give the byte 0A; 300 give FF 2C 01; 70000 give FF FF FF followed by 70
  // 11 01 00.
  if (length <= kMaxByteLength) {
    *this << static_cast<BYTE>(length);
  } else if (length <= kMaxWordLength) {
    *this << kByteLengthEscape << static_cast<WORD>(length);
  } else {
    if (length > 0xFFFFFFFFu) {
      throw CArchiveException(
          CArchiveException::generic,
          "a text of " + std::to_string(length) + " characters is too long for an archive");
    }
    *this << kByteLengthEscape << kWordLengthEscape << static_cast<DWORD>(length);
  }
  Put(text.data(), length, "a text");
  return *this;
}

CArchive& CArchive::operator<<(const char* text) {
  return *this << std::string(text == nullptr ? "" : text);
}

ULONGLONG CArchive::ReadTextLength(bool allowWide, size_t& charSize) {
  BYTE byteLength = 0;
  *this >> byteLength;
  if (byteLength != kByteLengthEscape) return byteLength;
  WORD wordLength = 0;
  *this >> wordLength;
  // After the bytes FF FE FF, the length prefix is read once more; with allowWide false, a second
  // marker counts as the length 0xFFFE.
  if (wordLength == kWideTextMarker && allowWide) {
    charSize = 2;
    return ReadTextLength(false, charSize);
  }
  if (wordLength != kWordLengthEscape) return wordLength;
  DWORD dwordLength = 0;
  *this >> dwordLength;
  return dwordLength;
}

CArchive& CArchive::operator>>(std::string& text) {
  RequireLoading("a text");
  size_t charSize = 1;
  const ULONGLONG length = ReadTextLength(true, charSize);
  // Checked as a ULONGLONG before the cast below, because a DWORD length times 2 can exceed a
  // 32-bit size_t.
  Need(length * charSize, charSize == 1 ? "a text" : "a wide text");
  const BYTE* p = Take(static_cast<size_t>(length * charSize), "a text");
  if (charSize == 1) {
    text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
    return *this;
  }
  // UTF-16 to single bytes: units below 256 are their own byte, others cannot be shown.
  text.assign(static_cast<size_t>(length), '?');
  for (size_t i = 0; i < length; ++i) {
    // Each unit is two bytes, low byte first; a unit of 256 or more stays '?', so U+00E9 survives
    // and characters beyond Latin-1 do not.
    const WORD unit = static_cast<WORD>(p[2 * i] | (p[2 * i + 1] << 8));
    if (unit < 0x100) text[i] = static_cast<char>(unit);
  }
  return *this;
}

// ---- counts and raw bytes ----

void CArchive::WriteCount(size_t count) {
  RequireStoring("a count");
  // Example: 5 is written as 05 00; 70000 as FF FF followed by 70 11 01 00.
  if (count <= kMaxWordCount) {
    *this << static_cast<WORD>(count);
    return;
  }
  if (count > 0xFFFFFFFFu) {
    throw CArchiveException(CArchiveException::generic,
                            "a count of " + std::to_string(count) + " is too large for an archive");
  }
  *this << kWordLengthEscape << static_cast<DWORD>(count);
}

DWORD CArchive::ReadCount() {
  WORD wordCount = 0;
  *this >> wordCount;
  if (wordCount != kWordLengthEscape) return wordCount;
  DWORD count = 0;
  *this >> count;
  return count;
}

// For loaders of collections: a count is refused before anything is allocated when the bytes left
// could not hold that many elements.
DWORD CArchive::ReadCountBounded(size_t minBytesPerElement) {
  const DWORD count = ReadCount();
  CheckCountFits(count, minBytesPerElement, "the elements of a collection");
  return count;
}

void CArchive::CheckCountFits(ULONGLONG count, size_t minBytesPerElement, const char* what) const {
  RequireLoading(what);
  const size_t left = GetBytesLeft();
  // Example: 1000 elements of at least 4 bytes with 100 bytes left fail, since 1000 > 100 / 4 =
  // 25. A minimum of zero turns the check off.
  if (minBytesPerElement != 0 && count > left / minBytesPerElement) {
    throw CArchiveException(CArchiveException::endOfFile,
                            std::string("end of archive: ") + std::to_string(count) + " of " +
                                what + " need at least " + std::to_string(minBytesPerElement) +
                                " bytes each but " + std::to_string(left) + " are left");
  }
}

void CArchive::WriteBytes(const void* pData, size_t nBytes) { Put(pData, nBytes, "raw bytes"); }

void CArchive::ReadBytes(void* pData, size_t nBytes) {
  const BYTE* p = Take(nBytes, "raw bytes");
  if (nBytes != 0) std::memcpy(pData, p, nBytes);
}

// ---- objects: storing ----

DWORD CArchive::NextStoreIndex() {
  // Keeps every index at or below 0x7FFFFFFE, so the DWORD form always leaves its top bit free for
  // the class mark.
  if (nextStoreIndex_ > kMaxIndex) {
    throw CArchiveException(CArchiveException::generic,
                            "too many objects and classes for one archive");
  }
  return nextStoreIndex_++;
}

void CArchive::WriteTag(DWORD index, bool isClass) {
  // A WORD tag carries only indices below 0x7FFF: the class form of 0x7FFF would be 0xFFFF, the
  // new-class tag, and its object form would be the escape itself. Example: class 5 is 0x8005;
  // object 40000 is 7FFF followed by the DWORD 40000.
  if (index < kBigIndexTag) {
    *this << static_cast<WORD>(isClass ? (kClassTagBit | index) : index);
  } else {
    *this << kBigIndexTag << (isClass ? (kBigClassTagBit | index) : index);
  }
}

void CArchive::WriteObject(const CObject* pObject) {
  RequireStoring("an object");
  if (pObject == nullptr) {
    *this << kNullTag;
    return;
  }
  // An object already written to this archive is written again only as its index, which keeps
  // shared objects shared and ends cycles.
  if (auto it = storedObjects_.find(pObject); it != storedObjects_.end()) {
    WriteTag(it->second, false);
    return;
  }
  const CRuntimeClass* pClass = pObject->GetRuntimeClass();
  const size_t nameLength = std::strlen(pClass->m_lpszClassName);
  // A class without a usable schema cannot be written, because loading matches the schema exactly.
  if (pClass->m_wSchema >= kNoSchema) {
    throw CArchiveException(CArchiveException::badSchema,
                            "class " + ClassName(pClass) + " has no schema and cannot be written");
  }
  if (nameLength > kMaxClassNameLength) {
    throw CArchiveException(CArchiveException::badClass,
                            "class name " + ClassName(pClass) + " is 64 characters or longer");
  }
  if (auto it = storedClasses_.find(pClass); it != storedClasses_.end()) {
    WriteTag(it->second, true);
  } else {
    *this << kNewClassTag << static_cast<WORD>(pClass->m_wSchema) << static_cast<WORD>(nameLength);
    // The name follows the schema and the length, without a terminator.
    Put(pClass->m_lpszClassName, nameLength, "a class name");
    // The class takes its index before the object does, matching the order in which loading
    // appends them. If the next index is 1, a first object of a new class makes the class 1 and
    // the object 2; a second object of that class then starts with tag 0x8001 and becomes 3.
    storedClasses_.emplace(pClass, NextStoreIndex());
  }
  // Registered before Serialize runs, so an object that refers back to itself while it is written
  // appears as a back reference.
  storedObjects_.emplace(pObject, NextStoreIndex());
  const_cast<CObject*>(pObject)->Serialize(*this);
}

// ---- objects: loading ----

const CRuntimeClass* CArchive::ReadNewClassRecord() {
  WORD schema = 0;
  WORD nameLength = 0;
  *this >> schema >> nameLength;
  if (nameLength > kMaxClassNameLength) {
    throw CArchiveException(
        CArchiveException::badClass,
        "class record names a class of " + std::to_string(nameLength) + " characters (64 or more)");
  }
  const BYTE* p = Take(nameLength, "a class name");
  const std::string name(reinterpret_cast<const char*>(p), nameLength);
  // The class must be registered under exactly this name, and its schema must equal the stored
  // one; no other schema is accepted.
  const CRuntimeClass* pClass = CRuntimeClass::FromName(name);
  if (pClass == nullptr) {
    throw CArchiveException(CArchiveException::badClass,
                            "no class is registered as \"" + name + "\"");
  }
  if (pClass->m_wSchema != schema) {
    throw CArchiveException(CArchiveException::badSchema,
                            "class " + name + " has schema " + std::to_string(pClass->m_wSchema) +
                                " but the archive holds schema " + std::to_string(schema));
  }
  // The class entry takes the next loading index, just as NextStoreIndex gave it one when it was
  // written.
  loaded_.push_back(LoadEntry{pClass, nullptr});
  return pClass;
}

const CRuntimeClass* CArchive::ClassAt(DWORD index) const {
  // Index 0, an index past what has been read, and the index of an object are all rejected.
  if (index == 0 || index >= loaded_.size() || loaded_[index].pClass == nullptr) {
    throw CArchiveException(CArchiveException::badIndex,
                            "class index " + std::to_string(index) + " names no class read so far");
  }
  return loaded_[index].pClass;
}

CObject* CArchive::ReadBackReference(DWORD index, const CRuntimeClass* pClassExpected) {
  // Rejects the indices of classes as well as indices not yet read.
  if (index >= loaded_.size() || loaded_[index].pObject == nullptr) {
    throw CArchiveException(CArchiveException::badIndex, "object index " + std::to_string(index) +
                                                             " names no object read so far");
  }
  CObject* pObject = loaded_[index].pObject;
  // A back reference is checked with IsKindOf on the object itself, while a new object is checked
  // by its class before it is created.
  if (pClassExpected != nullptr && !pObject->IsKindOf(pClassExpected)) {
    throw CArchiveException(CArchiveException::badClass,
                            "object " + std::to_string(index) + " is a " +
                                ClassName(pObject->GetRuntimeClass()) + ", not a " +
                                ClassName(pClassExpected));
  }
  return pObject;
}

CObject* CArchive::CreateAndRead(const CRuntimeClass* pClass) {
  std::unique_ptr<CObject> object;
  try {
    // Allocation failure becomes an archive exception that names the class.
    object.reset(pClass->CreateObject());
  } catch (const std::bad_alloc&) {
    throw CArchiveException(CArchiveException::generic,
                            "out of memory creating an object of class " + ClassName(pClass));
  }
  if (object == nullptr) {
    throw CArchiveException(CArchiveException::generic,
                            "class " + ClassName(pClass) + " cannot be created by name");
  }
  const size_t index = loaded_.size();
  // Listed before Serialize runs, so back references to it from its own members resolve while it
  // is being read.
  loaded_.push_back(LoadEntry{nullptr, object.get()});
  try {
    object->Serialize(*this);
  } catch (...) {
    // The object is deleted below; nothing read from here on may be named again.
    loaded_.resize(index);
    throw;
  }
  // The caller takes ownership of the returned object.
  return object.release();
}

// May return an object that an earlier read already returned.
CObject* CArchive::ReadObject(const CRuntimeClass* pClassExpected) {
  return ReadReference(pClassExpected, true);
}

// Refuses back references, so it never returns an object that was read earlier.
CObject* CArchive::ReadNewObject(const CRuntimeClass* pClassExpected) {
  return ReadReference(pClassExpected, false);
}

CObject* CArchive::ReadReference(const CRuntimeClass* pClassExpected, bool allowBackReference) {
  RequireLoading("an object");
  WORD tag = 0;
  *this >> tag;
  if (tag == kNullTag) return nullptr;

  const CRuntimeClass* pClass = nullptr;
  if (tag == kNewClassTag) {
    pClass = ReadNewClassRecord();
  } else {
    bool isClass = (tag & kClassTagBit) != 0;
    DWORD index = tag & ~kClassTagBit;
    // Tag 0x7FFF says the index and the class mark come in the following DWORD.
    if (tag == kBigIndexTag) {
      DWORD bigTag = 0;
      *this >> bigTag;
      isClass = (bigTag & kBigClassTagBit) != 0;
      index = bigTag & ~kBigClassTagBit;
    }
    if (!isClass) {
      // Object index 0 also reads as null, even where a new object is required.
      if (index == 0) return nullptr;
      if (!allowBackReference) {
        throw CArchiveException(CArchiveException::badIndex, "a back reference to object " +
                                                                 std::to_string(index) +
                                                                 " where a new object is required");
      }
      return ReadBackReference(index, pClassExpected);
    }
    pClass = ClassAt(index);
  }
  // The class must be the expected one or derive from it before any object is created.
  if (pClassExpected != nullptr && !pClass->IsDerivedFrom(pClassExpected)) {
    throw CArchiveException(CArchiveException::badClass,
                            "the archive holds a " + ClassName(pClass) + " where a " +
                                ClassName(pClassExpected) + " is expected");
  }
  return CreateAndRead(pClass);
}
