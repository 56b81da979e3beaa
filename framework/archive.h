// The object stream: the byte format in which configuration objects travel to and from the
// consoles and in which the cache index lies on disk. CArchive writes such a stream into a
// byte buffer or reads one from a byte range; the socket and file code hands it the bytes.
//
// Byte format (all numbers little-endian):
//   BYTE 1; WORD 2; LONG, int, DWORD, BOOL 4; float 4 and double 8 (IEEE 754).
//   CTime          DWORD seconds since 1970-01-01 00:00:00 UTC (read back as 0..4294967295).
//   COleDateTime   DWORD status (0 valid, 1 invalid, 2 null), double day count.
//   COleCurrency   DWORD status, LONG high 32 bits, DWORD low 32 bits of the amount.
//   text           length prefix, then the bytes, no NUL:
//                    < 255          BYTE length
//                    255..65533     BYTE 0xFF, WORD length
//                    >= 65534       BYTE 0xFF, WORD 0xFFFF, DWORD length
//                  read also: BYTE 0xFF, WORD 0xFFFE, a length prefix as above, then UTF-16
//                  code units; a unit below 256 becomes that byte, any other unit '?'.
//   count          < 0xFFFF: WORD; otherwise WORD 0xFFFF, DWORD count.
//   object         WORD tag, sometimes followed by a DWORD:
//                    0x0000               NULL
//                    0xFFFF               new class record (WORD schema, WORD name length
//                                         below 64, name), then the object's fields
//                    0x8000 | i (i<7FFF)  object of the class with index i, then its fields
//                    i (1..0x7FFE)        back reference to the object with index i
//                    0x7FFF + DWORD       0x80000000 | i for a class index, i for an object
//                  Indices count from 1 per archive, shared by classes and objects in the order
//                  their tags are written (a new class takes its index before its object).
//
// Reading never trusts the stream: every length and count is checked against the bytes left
// before anything is allocated, and every failure throws CArchiveException.
#pragma once

#include <cstddef>
#include <exception>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/serializable.h"
#include "platform/ole_types.h"
#include "platform/win_types.h"

// What a failed archive operation throws: the cause and a text that says what was being read.
class CArchiveException : public std::exception {
 public:
  enum Cause {
    none = 0,
    generic = 1,    // anything else: too large to write, creation of an object failed
    readOnly = 2,   // writing to a loading archive
    endOfFile = 3,  // the data ends before a value is complete
    writeOnly = 4,  // reading from a storing archive
    badIndex = 5,   // a class or object index that the archive has not seen
    badClass = 6,   // unknown class name, name too long, or not the expected class
    badSchema = 7,  // stored schema differs from the class's, or the class has none
  };

  CArchiveException(Cause cause, std::string text);
  const char* what() const noexcept override { return text_.c_str(); }

  Cause m_cause;

 private:
  std::string text_;
};

// One archive: written from its start into a buffer, or read from the start of a byte range.
class CArchive {
 public:
  enum Mode { store = 0, load = 1 };

  // Appends the stream to `out`, which must outlive the archive.
  static CArchive ForStoring(std::vector<BYTE>& out) { return CArchive(&out, {}); }
  // Reads `in` from its start; the bytes must outlive the archive.
  static CArchive ForLoading(std::span<const BYTE> in) { return CArchive(nullptr, in); }

  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  BOOL IsStoring() const { return out_ != nullptr; }
  BOOL IsLoading() const { return out_ == nullptr; }
  // Loading: bytes not read yet. Storing: 0.
  size_t GetBytesLeft() const { return IsLoading() ? in_.size() - pos_ : 0; }

  // Primitives. LONG and BOOL are int, UINT is DWORD: those share their operators. A bool is
  // written as a 4-byte 0 or 1 and read as nonzero.
  CArchive& operator<<(BYTE value);
  CArchive& operator<<(WORD value);
  CArchive& operator<<(int value);
  CArchive& operator<<(DWORD value);
  CArchive& operator<<(bool value);
  CArchive& operator<<(float value);
  CArchive& operator<<(double value);
  CArchive& operator<<(const std::string& text);
  CArchive& operator<<(const char* text);  // so that a literal is a text, never a bool
  CArchive& operator<<(const CTime& time);
  CArchive& operator<<(const COleDateTime& date);
  CArchive& operator<<(const COleCurrency& amount);

  CArchive& operator>>(BYTE& value);
  CArchive& operator>>(WORD& value);
  CArchive& operator>>(int& value);
  CArchive& operator>>(DWORD& value);
  CArchive& operator>>(bool& value);
  CArchive& operator>>(float& value);
  CArchive& operator>>(double& value);
  CArchive& operator>>(std::string& text);
  CArchive& operator>>(CTime& time);
  CArchive& operator>>(COleDateTime& date);  // a status other than 0..2 reads as invalid
  CArchive& operator>>(COleCurrency& amount);

  // The number of elements of a collection, in the count form.
  void WriteCount(size_t count);
  DWORD ReadCount();
  // A count whose elements take at least minBytesPerElement bytes each: refused with end of
  // file when that many elements cannot fit in the bytes left, so that a caller may reserve
  // room for them. Use it for every count that sizes a container.
  DWORD ReadCountBounded(size_t minBytesPerElement);
  // Throws end of file unless `count` elements of at least minBytesPerElement bytes each fit
  // in the bytes left; `what` names them in the error text. For counts read in other forms.
  void CheckCountFits(ULONGLONG count, size_t minBytesPerElement, const char* what) const;

  // Raw bytes with no prefix; reading fewer than asked for fails with end of file.
  void WriteBytes(const void* pData, size_t nBytes);
  void ReadBytes(void* pData, size_t nBytes);

  // An object reference with its class record or back reference (see the top of the file).
  // An object already written in this archive is written as a back reference. A class
  // without schema, or with a name of 64 characters or more, is refused.
  void WriteObject(const CObject* pObject);
  // The object the next reference names: nullptr for NULL, the object already read for a back
  // reference, otherwise a new object of the named class whose fields are read at once; the
  // caller owns a new object. With pClassExpected, an object of any other class is refused
  // (bad class) before anything is created. When reading a new object's fields fails, that
  // object is deleted, the archive forgets it and every object created after it, and the
  // error is passed on.
  CObject* ReadObject(const CRuntimeClass* pClassExpected);
  // ReadObject expecting a T (or a class derived from it).
  template <class T>
  T* ReadObjectOf() {
    return static_cast<T*>(ReadObject(T::ThisClass()));
  }
  // ReadObject for a caller that takes ownership of what it reads (a collection that owns its
  // elements): a back reference names an object that some earlier reader already owns, so it
  // is refused (bad index) rather than handed out to be deleted twice. NULL is still NULL.
  CObject* ReadNewObject(const CRuntimeClass* pClassExpected);

 private:
  CArchive(std::vector<BYTE>* pOut, std::span<const BYTE> in) : out_(pOut), in_(in) {}

  void RequireStoring(const char* what) const;
  void RequireLoading(const char* what) const;
  // Throws end of file unless nBytes are left; `what` names the value in the error text.
  void Need(ULONGLONG nBytes, const char* what) const;
  void Put(const void* pData, size_t nBytes, const char* what);
  const BYTE* Take(size_t nBytes, const char* what);
  template <class T>
  T TakeLittleEndian(const char* what);
  template <class T>
  void PutLittleEndian(T value, const char* what);

  ULONGLONG ReadTextLength(bool allowWide, size_t& charSize);
  void WriteTag(DWORD index, bool isClass);
  DWORD NextStoreIndex();
  const CRuntimeClass* ReadNewClassRecord();
  CObject* ReadReference(const CRuntimeClass* pClassExpected, bool allowBackReference);
  CObject* ReadBackReference(DWORD index, const CRuntimeClass* pClassExpected);
  const CRuntimeClass* ClassAt(DWORD index) const;
  CObject* CreateAndRead(const CRuntimeClass* pClass);

  std::vector<BYTE>* out_;
  std::span<const BYTE> in_;
  size_t pos_ = 0;

  // Storing: the index given to each object and class written so far.
  std::unordered_map<const CObject*, DWORD> storedObjects_;
  std::unordered_map<const CRuntimeClass*, DWORD> storedClasses_;
  DWORD nextStoreIndex_ = 1;

  // Loading: what each index stands for; entry 0 is NULL. Exactly one of the two is set.
  struct LoadEntry {
    const CRuntimeClass* pClass;
    CObject* pObject;
  };
  std::vector<LoadEntry> loaded_{LoadEntry{nullptr, nullptr}};
};
