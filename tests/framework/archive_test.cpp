/*
 * Checks the binary archive by writing values and objects through a storing CArchive into a byte
 * vector, comparing the bytes with hand-built layouts, and reading them back through a loading
 * CArchive. The test classes enter a live-object set when made and leave it when deleted, so tests
 * can see what a load created or deleted, and the fixture's TearDown frees whatever is left.
 * Failing reads are judged by the cause of the CArchiveException they throw, through FailureOf. A
 * replaced global operator new lets one test measure the largest allocation during a read, and a
 * seeded mutation loop checks that damaged streams only ever end in an archive exception.
 */
#include "framework/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/serializable.h"

// ---- allocation probe ----
// Records the largest single allocation made while a probe is active on this thread, so that a
// test can show that a hostile length is refused before anything is allocated for it.
namespace {
// Thread-local, so allocations made by other threads while a probe runs are never counted against
// the probing test.
thread_local bool t_probeActive = false;
// The largest size requested since the probe's constructor reset it to 0.
thread_local size_t t_largestAllocation = 0;

// Records the request only while a probe is active, then allocates with malloc; it returns null
// when malloc fails, and each operator new form decides what null means for it.
void* ProbedAllocate(std::size_t size) {
  if (t_probeActive && size > t_largestAllocation) t_largestAllocation = size;
  // A zero-byte request still gets a real block, so every successful new returns a distinct
  // non-null pointer.
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Replaces the throwing global new for the whole test binary, so every allocation the archive
// makes, such as a string growing for a text, passes through the probe.
void* operator new(std::size_t size) {
  if (void* p = ProbedAllocate(size)) return p;
  throw std::bad_alloc();
}
// The nothrow form hands malloc's null straight back instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return ProbedAllocate(size);
}
// Each delete form frees with free because every block came from malloc in ProbedAllocate; the
// sized form ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Scoped probe: the constructor resets the record and turns probing on, the destructor turns it
// off. Probes share one flag per thread, so a nested probe's destructor would end the outer probe
// as well.
class AllocationProbe {
 public:
  AllocationProbe() {
    t_largestAllocation = 0;
    t_probeActive = true;
  }
  ~AllocationProbe() { t_probeActive = false; }
  // Reads the shared record, so it reports every allocation since construction, including those of
  // the code under test.
  size_t Largest() const { return t_largestAllocation; }
};

// ---- test classes ----
// Every test object enters a set of live objects when it is made and leaves it when deleted,
// so tests can see what the archive created and deleted, and free whatever a hostile stream
// made without any object owning another.
std::set<CObject*> g_live;

// Base of the test classes that counts itself in g_live. Its constructor is protected and it is
// dynamic rather than serial, so it is never created on its own, yet the fuzz reader passes it as
// the expected base class.
class CTestCounted : public CObject {
  DECLARE_DYNAMIC(CTestCounted)

 public:
  // Leaving the set in the destructor is what lets FreeLiveObjects end: each delete removes the
  // object it just took from the set.
  ~CTestCounted() override { g_live.erase(this); }

 protected:
  // Joining the set in the base constructor covers every subclass, including objects a loading
  // archive creates.
  CTestCounted() { g_live.insert(this); }
};

// Its fields take 8 bytes in the stream, x then y, each a little-endian LONG.
class CTestPoint : public CTestCounted {
  DECLARE_SERIAL(CTestPoint)

 public:
  CTestPoint() = default;
  CTestPoint(LONG x, LONG y) : m_x(x), m_y(y) {}
  // Storing and loading walk the fields in the same order; the stream has no field names, so any
  // change of order here breaks every stored point.
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << m_x << m_y;
    } else {
      ar >> m_x >> m_y;
    }
  }
  LONG m_x = 0;
  LONG m_y = 0;
};

// The base point's fields come first and m_z follows, so a derived point takes 12 bytes; the
// escape test's d1Fields are these 12 bytes for a default object.
class CTestDerivedPoint : public CTestPoint {
  DECLARE_SERIAL(CTestDerivedPoint)

 public:
  // Calls the base first so the shared prefix lines up with what a plain CTestPoint reads.
  void Serialize(CArchive& ar) override {
    CTestPoint::Serialize(ar);
    if (ar.IsStoring()) {
      ar << m_z;
    } else {
      ar >> m_z;
    }
  }
  // Default 0, so a fresh derived point writes 12 zero bytes.
  LONG m_z = 0;
};

// A node with a bit of everything the stream carries and a child reference that it does not own.
class CTestNode : public CTestCounted {
  DECLARE_SERIAL(CTestNode)

 public:
  // Writes the name, a count and that many bytes, a date, an amount and finally the child as an
  // object tag. Because the child goes through WriteObject, a child that is also written elsewhere
  // is stored once and referred back to after that.
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << m_name;
      ar.WriteCount(m_values.size());
      for (BYTE b : m_values) ar << b;
      ar << m_when << m_amount;
      ar.WriteObject(m_pChild);
    } else {
      ar >> m_name;
      // With an element size of 1, a count larger than the bytes left is refused before the
      // reserve below, so a damaged count cannot drive a huge allocation.
      const DWORD n = ar.ReadCountBounded(1);
      m_values.clear();
      // Safe to size by n only because n already passed the bounded check.
      m_values.reserve(n);
      for (DWORD i = 0; i < n; ++i) {
        BYTE b = 0;
        ar >> b;
        m_values.push_back(b);
      }
      ar >> m_when >> m_amount;
      // Accepts any class; the node never deletes this child, so what a load creates is freed
      // through g_live.
      m_pChild = ar.ReadObject(nullptr);
    }
  }
  std::string m_name;
  std::vector<BYTE> m_values;
  COleDateTime m_when;
  COleCurrency m_amount;
  // Not owned: the node neither creates nor deletes the object it points to.
  CObject* m_pChild = nullptr;
};

// Reads one flag byte and fails when it is set: an object whose fields cannot be read.
class CTestFailing : public CTestCounted {
  DECLARE_SERIAL(CTestFailing)

 public:
  // Storing writes a single flag byte of 0, which is always the last byte of a stored
  // CTestFailing, so a test can flip it to make loading fail after the object has been created.
  void Serialize(CArchive& ar) override {
    BYTE fail = 0;
    if (ar.IsStoring()) {
      ar << fail;
      return;
    }
    ar >> fail;
    // The throw comes after the archive has already created this object and given it an index,
    // which is the case the failed-object test examines.
    if (fail != 0) throw CArchiveException(CArchiveException::generic, "asked to fail");
  }
};

// A CObject that can never be written to a stream.
class CTestUnwritable : public CObject {
  // Dynamic only: it has no schema and cannot be created by name, so WriteObject refuses it and
  // FromName does not find it.
  DECLARE_DYNAMIC(CTestUnwritable)
};

// Each serial class is given schema 1, the WORD that follows the 0xFFFF tag in every new class
// record the tests expect.
IMPLEMENT_DYNAMIC(CTestCounted, CObject)
IMPLEMENT_SERIAL(CTestPoint, CTestCounted, 1)
IMPLEMENT_SERIAL(CTestDerivedPoint, CTestPoint, 1)
IMPLEMENT_SERIAL(CTestNode, CTestCounted, 1)
IMPLEMENT_SERIAL(CTestFailing, CTestCounted, 1)
IMPLEMENT_DYNAMIC(CTestUnwritable, CObject)

void FreeLiveObjects() {
  while (!g_live.empty()) delete *g_live.begin();
}

// ---- helpers ----

using Bytes = std::vector<BYTE>;

// Runs the writer against a fresh storing archive, so every call starts with empty class and
// object tables and its own byte vector.
Bytes Store(const std::function<void(CArchive&)>& write) {
  Bytes out;
  CArchive ar = CArchive::ForStoring(out);
  write(ar);
  return out;
}

// Appends the parts in order, to build an expected stream from a prefix, a class record and
// fields.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Raw characters with no length prefix, for placing a text or class name after a prefix written
// out by hand.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The cause of the archive error that reading `bytes` with `read` throws, or none.
CArchiveException::Cause FailureOf(const Bytes& bytes, const std::function<void(CArchive&)>& read) {
  // A fresh loading archive per call, so indices from an earlier case never leak into this one.
  CArchive ar = CArchive::ForLoading(bytes);
  try {
    read(ar);
  } catch (const CArchiveException& e) {
    // Every archive error must carry a non-empty message, whatever its cause.
    EXPECT_STRNE(e.what(), "");
    return e.m_cause;
  }
  // A read that completes returns none, which makes a case that expects a cause fail on the
  // comparison.
  return CArchiveException::none;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Frees every test object still alive, including those made by a load that a failed assertion
  // cut short.
  void TearDown() override { FreeLiveObjects(); }
};

// ---- primitives, dates and currency ----

TEST_F(ArchiveTest, PrimitivesAreLittleEndianInTheirWidths) {
  // Each case stores one value on its own and compares the exact bytes. A bool takes 4 bytes, so
  // true then false gives 1,0,0,0,0,0,0,0. Dates and amounts take 12 bytes: a 4-byte status, then
  // the value; an amount's value is its high DWORD then its low DWORD, so
  // FromAmount(0x0000000100000002) gives status 0, then 1,0,0,0, then 2,0,0,0.
  struct Case {
    const char* what;
    std::function<void(CArchive&)> write;
    Bytes expected;
  } cases[] = {
      {"BYTE", [](CArchive& ar) { ar << BYTE{0xAB}; }, {0xAB}},
      {"WORD", [](CArchive& ar) { ar << WORD{0x1234}; }, {0x34, 0x12}},
      {"LONG", [](CArchive& ar) { ar << LONG{-2}; }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"DWORD", [](CArchive& ar) { ar << DWORD{0x01020304}; }, {4, 3, 2, 1}},
      {"bool", [](CArchive& ar) { ar << true << false; }, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"float", [](CArchive& ar) { ar << 1.0f; }, {0, 0, 0x80, 0x3F}},
      {"double", [](CArchive& ar) { ar << 1.0; }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"CTime", [](CArchive& ar) { ar << CTime(0x5F5E1000); }, {0x00, 0x10, 0x5E, 0x5F}},
      {"COleDateTime 1970-01-01",
       [](CArchive& ar) { ar << COleDateTime(1970, 1, 1, 0, 0, 0); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xF8, 0xD8, 0x40}},
      {"COleDateTime null",
       [](CArchive& ar) {
         // A null date keeps its status 2 in the first four bytes and all zero value bytes.
         COleDateTime d;
         d.SetStatus(COleDateTime::null);
         ar << d;
       },
       {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"COleCurrency -1",
       [](CArchive& ar) { ar << COleCurrency::FromAmount(-1); },
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // The high half comes first, so the amount is not one little-endian 8-byte number.
      {"COleCurrency high before low",
       [](CArchive& ar) { ar << COleCurrency::FromAmount(0x0000000100000002LL); },
       {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
  };
  // Store gives each case its own archive, so only that case's value is in the output.
  for (const Case& c : cases) {
    EXPECT_EQ(Store(c.write), c.expected) << c.what;
  }
}

// Every type written in sequence and read back in the same sequence into its own variable.
TEST_F(ArchiveTest, ValuesReadBackAsWritten) {
  const COleDateTime when(2000, 2, 29, 6, 30, 15);
  const COleCurrency amount = COleCurrency::FromParts(-5, 123);
  Bytes bytes = Store([&](CArchive& ar) {
    ar << BYTE{7} << WORD{0xFFFE} << LONG{-100000} << DWORD{0xDEADBEEF} << true << 2.5f
       << -0.125 << CTime(0xFFFFFFFF) << when << amount;
  });
  CArchive ar = CArchive::ForLoading(bytes);
  BYTE b = 0;
  WORD w = 0;
  LONG l = 0;
  DWORD d = 0;
  bool flag = false;
  float f = 0;
  double x = 0;
  CTime t;
  COleDateTime readWhen;
  COleCurrency readAmount;
  // The reads must follow the writes type by type; reading any value with another width would
  // shift everything after it.
  ar >> b >> w >> l >> d >> flag >> f >> x >> t >> readWhen >> readAmount;
  EXPECT_EQ(b, 7);
  EXPECT_EQ(w, 0xFFFE);
  EXPECT_EQ(l, -100000);
  EXPECT_EQ(d, 0xDEADBEEFu);
  EXPECT_TRUE(flag);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(x, -0.125);
  EXPECT_EQ(t.GetTime(), 0xFFFFFFFFLL);  // read back as unsigned seconds
  EXPECT_EQ(readWhen.m_dt, when.m_dt);
  EXPECT_EQ(readWhen.GetStatus(), COleDateTime::valid);
  EXPECT_EQ(readAmount, amount);
  // Zero bytes left shows that each reader consumed exactly the width its writer produced.
  EXPECT_EQ(ar.GetBytesLeft(), 0u);
}

// Statuses other than the known ones are mapped to invalid instead of being kept as they are.
TEST_F(ArchiveTest, UnknownStatusReadsAsInvalid) {
  // Twelve bytes of date with status 7, then twelve bytes of amount with status 9, all values
  // zero.
  Bytes bytes = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  CArchive ar = CArchive::ForLoading(bytes);
  COleDateTime date;
  COleCurrency amount;
  ar >> date >> amount;
  EXPECT_EQ(date.GetStatus(), COleDateTime::invalid);
  EXPECT_EQ(amount.GetStatus(), COleCurrency::invalid);
}

// ---- texts ----

TEST_F(ArchiveTest, TextLengthPrefixes) {
  // A length below 255 is one byte. From 255 it is 0xFF then a WORD, up to 65533 (0xFD 0xFF). The
  // WORD 0xFFFE is not used for a length, so from 65534 it is 0xFF, 0xFFFF, then a DWORD: 70000 is
  // 0x00011170, written 0x70, 0x11, 0x01, 0x00.
  struct Case {
    size_t length;
    Bytes prefix;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {65533, {0xFF, 0xFD, 0xFF}},
      {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Cycling through the alphabet means a character dropped or moved at a form's boundary changes
    // the compared text.
    std::string text(c.length, 'x');
    for (size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
    const Bytes bytes = Store([&](CArchive& ar) { ar << text; });
    EXPECT_EQ(bytes, Concat({c.prefix, Text(text)}));

    CArchive ar = CArchive::ForLoading(bytes);
    // Starting from a non-empty string checks that reading replaces the old content rather than
    // appending to it.
    std::string back = "previous";
    ar >> back;
    EXPECT_EQ(back, text);
    EXPECT_EQ(ar.GetBytesLeft(), 0u);
  }
}

// A text's length comes from its prefix, so an embedded NUL is kept as a character.
TEST_F(ArchiveTest, TextWithNulsAndLiteralsAreTexts) {
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(Store([&](CArchive& ar) { ar << withNul; }), (Bytes{3, 'a', 0, 'b'}));
  // A string literal is written with a text prefix, like a std::string.
  EXPECT_EQ(Store([](CArchive& ar) { ar << "hi"; }), (Bytes{2, 'h', 'i'}));
}

// The prefix 0xFF, 0xFE, 0xFF marks a wide text whose length, in the same forms, counts 2-byte
// units. Each unit is read into one char: units up to 0xFF keep their value and others become '?',
// so the euro unit 0x20AC reads as '?'.
TEST_F(ArchiveTest, WideTextsAreReadAsSingleBytes) {
  std::string many(300, 'x');
  Bytes manyUnits;
  // Three hundred units of 'x', 0: more than one length byte can say, so the case below uses the
  // WORD form 0x012C.
  for (int i = 0; i < 300; ++i) manyUnits.insert(manyUnits.end(), {'x', 0});
  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      // A, e-acute (Latin-1), the euro sign (beyond one byte): A, 0xE9, '?'.
      {"byte length", {0xFF, 0xFE, 0xFF, 3, 'A', 0, 0xE9, 0, 0xAC, 0x20}, "A\xE9?"},
      {"word length", Concat({{0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01}, manyUnits}), many},
      {"dword length", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'o', 0, 'k', 0}, "ok"},
      {"empty", {0xFF, 0xFE, 0xFF, 0}, ""},
  };
  for (const Case& c : cases) {
    CArchive ar = CArchive::ForLoading(c.bytes);
    std::string text;
    ar >> text;
    EXPECT_EQ(text, c.expected) << c.what;
    EXPECT_EQ(ar.GetBytesLeft(), 0u) << c.what;
  }
}

// ---- counts ----

TEST_F(ArchiveTest, CountForms) {
  // A count below 0xFFFF is one WORD; 0xFFFF itself and anything larger is 0xFFFF then a DWORD, so
  // 0x10000 becomes FF FF 00 00 01 00.
  struct Case {
    size_t count;
    Bytes bytes;
  } cases[] = {
      {0, {0, 0}},
      {0xFFFE, {0xFE, 0xFF}},
      {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
      {0x10000, {0xFF, 0xFF, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    // Each count is checked both ways: its bytes when written and its value when read back.
    EXPECT_EQ(Store([&](CArchive& ar) { ar.WriteCount(c.count); }), c.bytes) << c.count;
    CArchive ar = CArchive::ForLoading(c.bytes);
    EXPECT_EQ(ar.ReadCount(), c.count);
  }
}

// The bounded form checks the count against the bytes left after it: four elements of 1 byte fit
// the 4 bytes that remain, while four of 2 bytes would need 8, so the stream is refused as ended.
TEST_F(ArchiveTest, BoundedCountRefusesWhatCannotFit) {
  const Bytes fourLeft = {4, 0, 'a', 'b', 'c', 'd'};
  CArchive ok = CArchive::ForLoading(fourLeft);
  // Reads the count and leaves the four bytes after it for the caller.
  EXPECT_EQ(ok.ReadCountBounded(1), 4u);
  EXPECT_EQ(FailureOf(fourLeft, [](CArchive& ar) { ar.ReadCountBounded(2); }),
            CArchiveException::endOfFile);

  // The 0xFFFF escape then a DWORD of 0xFFFFFFFF, with only three bytes after it.
  const Bytes hugeCount = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  CArchive plain = CArchive::ForLoading(hugeCount);
  EXPECT_EQ(plain.ReadCount(), 0xFFFFFFFFu);  // the plain form reports what the stream says
  EXPECT_EQ(FailureOf(hugeCount, [](CArchive& ar) { ar.ReadCountBounded(1); }),
            CArchiveException::endOfFile);
}

// ---- objects ----

TEST_F(ArchiveTest, ObjectTagsClassRecordsAndBackReferences) {
  // Indices are given from 1 in tag order, one for each new class record and each new object, so
  // the class is 1, first is 2 and second is 3. A tag with the 0x8000 bit names a known class, a
  // plain WORD refers back to an object, and 0 is null.
  CTestPoint first(1, 2), second(3, 4);
  const Bytes bytes = Store([&](CArchive& ar) {
    ar.WriteObject(&first);
    ar.WriteObject(&second);
    ar.WriteObject(&first);
    ar.WriteObject(nullptr);
  });
  const Bytes expected = Concat({
      {0xFF, 0xFF, 1, 0, 10, 0},  // new class record: schema 1, name of 10 characters
      Text("CTestPoint"),
      {1, 0, 0, 0, 2, 0, 0, 0},         // first's fields; class index 1, object index 2
      {0x01, 0x80, 3, 0, 0, 0, 4, 0, 0, 0},  // class 1 again; second gets index 3
      {0x02, 0x00},                      // back reference to object 2
      {0x00, 0x00},                      // NULL
  });
  EXPECT_EQ(bytes, expected);

  // Loading rebuilds the same index table in the same order, which is how the third read returns
  // the very pointer the first read made.
  CArchive ar = CArchive::ForLoading(bytes);
  auto* a = ar.ReadObjectOf<CTestPoint>();
  auto* b = ar.ReadObjectOf<CTestPoint>();
  CObject* again = ar.ReadObject(nullptr);
  // A null tag passes any expected class and returns null.
  EXPECT_EQ(ar.ReadObject(RUNTIME_CLASS(CTestPoint)), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->m_x, 1);
  EXPECT_EQ(b->m_y, 4);
  EXPECT_EQ(ar.GetBytesLeft(), 0u);
}

// The child's record and fields are written inside the node's own, before the second top-level
// write, which is why that write can only be a back reference.
TEST_F(ArchiveTest, NestedObjectsTakeIndicesInTagOrder) {
  CTestPoint child(5, 6);
  CTestNode node;
  node.m_name = "n";
  node.m_pChild = &child;
  const Bytes bytes = Store([&](CArchive& ar) {
    ar.WriteObject(&node);
    ar.WriteObject(&child);
  });
  // Node: class 1, object 2; child: class 3, object 4; the second write refers back to 4.
  ASSERT_GE(bytes.size(), 2u);
  // Only the tail is compared: the final two bytes hold the back reference to object 4.
  EXPECT_EQ(Bytes(bytes.end() - 2, bytes.end()), (Bytes{0x04, 0x00}));

  CArchive ar = CArchive::ForLoading(bytes);
  auto* readNode = ar.ReadObjectOf<CTestNode>();
  ASSERT_NE(readNode, nullptr);
  // The top-level read and the node's child pointer are the same object, since both go through the
  // archive's one index table.
  EXPECT_EQ(ar.ReadObject(RUNTIME_CLASS(CTestPoint)), readNode->m_pChild);
  EXPECT_TRUE(readNode->m_pChild->IsKindOf(RUNTIME_CLASS(CTestPoint)));
}

// Indices from 0x7FFF on no longer fit in a tag's 15 bits and go into the DWORD escape.
TEST_F(ArchiveTest, IndicesPast0x7FFEUseTheDwordEscape) {
  // 0x7FFC points fill indices up to 0x7FFD, so the next class and object cross the 15-bit limit.
  std::vector<CTestPoint> points(0x7FFC);  // class 1, objects 2..0x7FFD
  for (size_t i = 0; i < points.size(); ++i) points[i].m_x = static_cast<LONG>(i);
  CTestDerivedPoint d1, d2;
  CTestNode n1, n2;

  Bytes out;
  std::vector<Bytes> steps;
  {
    CArchive ar = CArchive::ForStoring(out);
    for (CTestPoint& p : points) ar.WriteObject(&p);
    // Records only the bytes each single write appends, for comparison step by step.
    auto step = [&](const CObject* object) {
      const size_t before = out.size();
      ar.WriteObject(object);
      steps.emplace_back(out.begin() + before, out.end());
    };
    step(&d1);              // new class index 0x7FFE, object 0x7FFF
    step(&d2);              // class tag 0x8000|0x7FFE, object 0x8000
    step(&points.back());   // back reference 0x7FFD, still a WORD
    step(&d1);              // back reference 0x7FFF: escaped
    step(&d2);              // back reference 0x8000: escaped
    step(&n1);              // new class index 0x8001, object 0x8002
    step(&n2);              // class index 0x8001: escaped with the class bit
  }
  // Three zero LONGs: the x, y and z of a default derived point.
  const Bytes d1Fields = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(steps[0], Concat({{0xFF, 0xFF, 1, 0, 17, 0}, Text("CTestDerivedPoint"), d1Fields}));
  EXPECT_EQ(steps[1], Concat({{0xFE, 0xFF}, d1Fields}));
  EXPECT_EQ(steps[2], (Bytes{0xFD, 0x7F}));
  // The tag 0x7FFF announces a DWORD index, here 0x7FFF itself, which a plain WORD tag cannot name
  // because 0x7FFF is the escape.
  EXPECT_EQ(steps[3], (Bytes{0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x00}));
  EXPECT_EQ(steps[4], (Bytes{0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00}));
  EXPECT_EQ(Bytes(steps[5].begin(), steps[5].begin() + 6), (Bytes{0xFF, 0xFF, 1, 0, 9, 0}));
  // A known class past 0x7FFF goes into the DWORD with its top bit as the class bit: 0x80000000 |
  // 0x8001 is written 0x01, 0x80, 0x00, 0x80.
  EXPECT_EQ(Bytes(steps[6].begin(), steps[6].begin() + 6),
            (Bytes{0xFF, 0x7F, 0x01, 0x80, 0x00, 0x80}));

  // Reading everything back gives the same results whether an index came as a WORD or behind the
  // escape.
  CArchive ar = CArchive::ForLoading(out);
  std::vector<CTestPoint*> readPoints;
  for (size_t i = 0; i < points.size(); ++i) readPoints.push_back(ar.ReadObjectOf<CTestPoint>());
  auto* r1 = ar.ReadObjectOf<CTestDerivedPoint>();
  auto* r2 = ar.ReadObjectOf<CTestDerivedPoint>();
  EXPECT_EQ(ar.ReadObject(nullptr), readPoints.back());
  EXPECT_EQ(ar.ReadObject(nullptr), r1);
  EXPECT_EQ(ar.ReadObject(nullptr), r2);
  auto* rn1 = ar.ReadObjectOf<CTestNode>();
  auto* rn2 = ar.ReadObjectOf<CTestNode>();
  EXPECT_NE(r1, r2);
  EXPECT_NE(rn1, rn2);
  // One point among thousands keeps its value, so the indices did not drift on the way.
  EXPECT_EQ(readPoints[0x1234]->m_x, 0x1234);
  EXPECT_EQ(ar.GetBytesLeft(), 0u);
}

// ReadNewObject takes new objects and null but refuses a back reference with badIndex instead of
// handing out an object that is already in use.
TEST_F(ArchiveTest, ReadNewObjectRefusesBackReferences) {
  CTestPoint p(1, 1);
  const Bytes bytes = Store([&](CArchive& ar) {
    ar.WriteObject(&p);
    ar.WriteObject(&p);
    ar.WriteObject(nullptr);
  });
  CArchive ar = CArchive::ForLoading(bytes);
  EXPECT_NE(ar.ReadNewObject(RUNTIME_CLASS(CTestPoint)), nullptr);
  try {
    ar.ReadNewObject(RUNTIME_CLASS(CTestPoint));
    ADD_FAILURE() << "a back reference was handed out as a new object";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::badIndex);
  }
  // The refused back reference was consumed, so the next read finds the null tag.
  EXPECT_EQ(ar.ReadNewObject(nullptr), nullptr);
}

// ---- failures ----

const Bytes kPointRecord = Concat({{0xFF, 0xFF, 1, 0, 10, 0}, Text("CTestPoint")});

// Each case reads a damaged stream and checks the one cause it fails with.
TEST_F(ArchiveTest, DamagedStreamsFailWithTheirCause) {
  auto readText = [](CArchive& ar) {
    std::string s;
    ar >> s;
  };
  auto readObject = [](CArchive& ar) { ar.ReadObject(nullptr); };
  auto readTwoPoints = [](CArchive& ar) {
    ar.ReadObject(RUNTIME_CLASS(CTestPoint));
    ar.ReadObject(RUNTIME_CLASS(CTestPoint));
  };
  // A complete valid stream for one point: class index 1, object index 2.
  const Bytes point = Concat({kPointRecord, {1, 0, 0, 0, 2, 0, 0, 0}});

  using C = CArchiveException;
  // The index cases cover class tag 0x8000 (index 0), class tags and back references past the
  // table, a back reference to index 1 (a class), a class tag naming index 2 (an object), and the
  // same checks behind the 0x7FFF escape. Names of 64 characters or more are refused before any
  // name bytes are read.
  struct Case {
    const char* what;
    Bytes bytes;
    std::function<void(CArchive&)> read;
    C::Cause cause;
  } cases[] = {
      {"text stops inside its characters", {5, 'a', 'b'}, readText, C::endOfFile},
      {"text stops inside its WORD length", {0xFF, 0x10}, readText, C::endOfFile},
      {"text of 0xFFFFFFFF with 3 bytes left",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, readText, C::endOfFile},
      {"wide text of 0xFFFFFFFF units with 3 bytes left",
       {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, readText,
       C::endOfFile},
      {"wide text with an odd byte", {0xFF, 0xFE, 0xFF, 1, 'a'}, readText, C::endOfFile},
      {"tag cut short", {0x01}, readObject, C::endOfFile},
      {"object fields cut short", Concat({kPointRecord, {1, 0, 0}}), readObject, C::endOfFile},
      {"unknown class name", Concat({{0xFF, 0xFF, 1, 0, 5, 0}, Text("CNope")}), readObject,
       C::badClass},
      {"class names compare with case",
       Concat({{0xFF, 0xFF, 1, 0, 10, 0}, Text("CTESTPOINT"), {0, 0, 0, 0, 0, 0, 0, 0}}),
       readObject, C::badClass},
      // Refused on its length alone, before the name is read.
      {"class name of 64 characters", {0xFF, 0xFF, 1, 0, 64, 0}, readObject, C::badClass},
      {"class name of 65535 characters", {0xFF, 0xFF, 1, 0, 0xFF, 0xFF}, readObject, C::badClass},
      {"schema mismatch",
       Concat({{0xFF, 0xFF, 2, 0, 10, 0}, Text("CTestPoint"), {0, 0, 0, 0, 0, 0, 0, 0}}),
       readObject, C::badSchema},
      {"not the expected class", point,
       [](CArchive& ar) { ar.ReadObject(RUNTIME_CLASS(CTestNode)); }, C::badClass},
      {"base class where a derived one is expected", point,
       [](CArchive& ar) { ar.ReadObject(RUNTIME_CLASS(CTestDerivedPoint)); }, C::badClass},
      {"back reference of the wrong class", Concat({point, {0x02, 0x00}}),
       [](CArchive& ar) {
         ar.ReadObject(nullptr);
         ar.ReadObject(RUNTIME_CLASS(CTestNode));
       },
       C::badClass},
      {"class index 0", {0x00, 0x80}, readObject, C::badIndex},
      {"class index beyond the table", {0x05, 0x80}, readObject, C::badIndex},
      {"back reference beyond the table", {0x03, 0x00}, readObject, C::badIndex},
      {"back reference to a class", Concat({point, {0x01, 0x00}}), readTwoPoints, C::badIndex},
      {"class tag naming an object", Concat({point, {0x02, 0x80}}), readTwoPoints, C::badIndex},
      {"escaped class index 0", {0xFF, 0x7F, 0, 0, 0, 0x80}, readObject, C::badIndex},
      {"escaped index beyond the table", {0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00}, readObject,
       C::badIndex},
      {"escape cut short", {0xFF, 0x7F, 0x01}, readObject, C::endOfFile},
  };
  // FailureOf gives every case its own loading archive.
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(c.bytes, c.read), c.cause) << c.what;
  }

  // A storing archive refuses reads with the writeOnly cause.
  Bytes out;
  CArchive storing = CArchive::ForStoring(out);
  try {
    storing.ReadObject(nullptr);
    ADD_FAILURE() << "read from a storing archive";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, C::writeOnly);
  }
}

// The text claims 0xFFFFFFFF characters with three bytes left, so reading it must fail on its
// length before reserving room for it.
TEST_F(ArchiveTest, AHugeLengthIsRefusedBeforeAnythingIsAllocated) {
  const Bytes bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
  CArchive ar = CArchive::ForLoading(bytes);
  std::string text;
  // Started after the archive and the string exist, so only what the read allocates is measured.
  AllocationProbe probe;
  EXPECT_THROW(ar >> text, CArchiveException);
  // A small bound allows incidental allocations but nothing sized from the hostile length.
  EXPECT_LT(probe.Largest(), 4096u);
}

// A class without a schema is refused with badSchema.
TEST_F(ArchiveTest, WritingRefusesWhatTheStreamCannotHold) {
  CTestUnwritable unwritable;
  Bytes out;
  CArchive ar = CArchive::ForStoring(out);
  try {
    ar.WriteObject(&unwritable);
    ADD_FAILURE() << "a class without schema was written";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::badSchema);
  }
  // The refusal comes before any tag is written, so the output stays empty.
  EXPECT_TRUE(out.empty());

  const Bytes in = {1, 2};
  CArchive loading = CArchive::ForLoading(in);
  // A loading archive refuses to write.
  EXPECT_THROW(loading << BYTE{1}, CArchiveException);
}

// An object whose fields fail is deleted, and the archive forgets it: a later back reference
// to its index is a bad index, never a dangling pointer.
TEST_F(ArchiveTest, AFailedObjectIsDeletedAndForgotten) {
  CTestFailing failing;
  // A stored CTestFailing ends with its flag byte, so the last byte of this stream is that flag.
  Bytes bytes = Store([&](CArchive& ar) { ar.WriteObject(&failing); });
  bytes.back() = 1;  // its flag: fail while reading
  bytes.insert(bytes.end(), {0x02, 0x00});  // then a back reference to it

  const std::set<CObject*> before = g_live;
  CArchive ar = CArchive::ForLoading(bytes);
  EXPECT_THROW(ar.ReadObject(nullptr), CArchiveException);
  // The object the archive created before its fields failed has been deleted again.
  EXPECT_EQ(g_live, before);
  try {
    ar.ReadObject(nullptr);
    ADD_FAILURE() << "the failed object was handed out";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::badIndex);
  }
}

// The child is written inside the node, so the last 8 bytes are the child point's fields.
TEST_F(ArchiveTest, AStreamCutInsideANestedObjectLeavesNoObjectBehind) {
  CTestPoint child(5, 6);
  CTestNode node;
  node.m_pChild = &child;
  Bytes bytes = Store([&](CArchive& ar) { ar.WriteObject(&node); });
  // Cuts into the child's y, after both the node and the child have been created.
  bytes.resize(bytes.size() - 3);  // inside the child's fields

  const std::set<CObject*> before = g_live;
  EXPECT_EQ(FailureOf(bytes, [](CArchive& ar) { ar.ReadObject(nullptr); }),
            CArchiveException::endOfFile);
  // Both the half-read child and the node holding it are deleted when the load fails.
  EXPECT_EQ(g_live, before);
}

// ---- registry ----

TEST_F(ArchiveTest, ClassesAreFoundByTheirExactName) {
  // Lookup by name is exact, case included.
  EXPECT_EQ(CRuntimeClass::FromName("CTestPoint"), RUNTIME_CLASS(CTestPoint));
  EXPECT_EQ(CRuntimeClass::FromName("ctestpoint"), nullptr);
  EXPECT_EQ(CRuntimeClass::FromName("CTestUnwritable"), nullptr);  // cannot be created
  // Registering classes already known leaves each name pointing to the same class.
  RegisterSerialClasses({RUNTIME_CLASS(CTestPoint), RUNTIME_CLASS(CTestNode)});  // again: harmless
  EXPECT_EQ(CRuntimeClass::FromName("CTestNode"), RUNTIME_CLASS(CTestNode));

  // Creates a fresh object of the named class; it joins g_live and is deleted below, which removes
  // it again.
  CObject* made = CRuntimeClass::FromName("CTestDerivedPoint")->CreateObject();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(CTestPoint)));
  EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(CObject)));
  EXPECT_FALSE(made->IsKindOf(RUNTIME_CLASS(CTestNode)));
  EXPECT_STREQ(made->GetRuntimeClass()->m_lpszClassName, "CTestDerivedPoint");
  EXPECT_EQ(made->GetRuntimeClass()->m_wSchema, 1u);
  delete made;
}

// ---- fuzz ----

// Reads what BuildFuzzSeed writes; on a damaged stream it may stop anywhere.
void ReadFuzzStream(CArchive& ar) {
  std::string text;
  ar >> text;
  // Every text takes at least one byte, so a count bounded at one byte each cannot run the loop
  // past the stream.
  const DWORD n = ar.ReadCountBounded(1);
  for (DWORD i = 0; i < n; ++i) ar >> text;
  // Six reads for the six writes; odd reads require a CTestCounted, so a damaged class name or tag
  // can hit the class checks too.
  for (int i = 0; i < 6; ++i) ar.ReadObject(i % 2 == 0 ? nullptr : RUNTIME_CLASS(CTestCounted));
  COleDateTime date;
  COleCurrency amount;
  CTime time;
  double x = 0;
  ar >> date >> amount >> time >> x;
  // Formatting and the day of week run on whatever date was read, invalid ones included, so
  // damaged date values reach that code too.
  date.Format("%a %d%b%y %H:%M:%S %j %U");
  date.GetDayOfWeek();
  ar >> text;
}

// Variant 0 keeps every text short; variant 1 gives the inner name 97 characters and the last text
// the DWORD length form (70000); variant 2 gives the inner name 194 characters and the first text
// the WORD form (300). Outer holds inner and inner holds p, so the later top-level writes of p,
// inner and d are back references.
Bytes BuildFuzzSeed(int variant) {
  CTestPoint p(1, 2);
  CTestDerivedPoint d;
  CTestNode inner, outer;
  // Longer inner names move every later byte, giving the mutations different offsets to hit.
  inner.m_name = std::string(static_cast<size_t>(variant) * 97, 'i');
  inner.m_values = {1, 2, 3};
  inner.m_pChild = &p;
  outer.m_name = "outer";
  outer.m_pChild = &inner;
  outer.m_amount = COleCurrency::FromAmount(-1);
  return Store([&](CArchive& ar) {
    // 255 characters below is the first length that needs the 0xFF prefix with a WORD.
    ar << std::string(variant == 2 ? 300 : 7, 't');
    ar.WriteCount(3);
    ar << "a" << std::string(255, 'b') << "";
    ar.WriteObject(&outer);
    ar.WriteObject(&d);
    ar.WriteObject(&p);
    ar.WriteObject(&inner);
    ar.WriteObject(nullptr);
    ar.WriteObject(&d);
    ar << COleDateTime(1997, 3, 5, 1, 2, 3) << COleCurrency(12, 34) << CTime(1000) << 0.5;
    ar << std::string(variant == 1 ? 70000 : 3, 'e');
  });
}

// Each seed must first read cleanly as written, so every failure later comes from a mutation.
TEST_F(ArchiveTest, DamagedAndTruncatedStreamsOnlyEverFailCleanly) {
  std::vector<Bytes> seeds;
  for (int v = 0; v < 3; ++v) {
    seeds.push_back(BuildFuzzSeed(v));
    CArchive ar = CArchive::ForLoading(seeds.back());
    EXPECT_NO_THROW(ReadFuzzStream(ar)) << "seed " << v << " must read cleanly as it is";
    // The loaded objects belong to no one, so they are freed before the next seed is built.
    FreeLiveObjects();
  }
  // Not a valid stream: wide text and escaped indices for the mutations to work on.
  seeds.push_back(Concat({{0xFF, 0xFE, 0xFF, 2, 'h', 0, 'i', 0, 0x01, 0x00, 0xFF, 0x7F, 2, 0},
                          {0, 0x80, 0xFF, 0x7F, 2, 0, 0, 0}, kPointRecord}));

  // A fixed seed repeats the same mutations on every run, so a failing iteration number can be
  // reproduced.
  std::mt19937 random(20240601);
  // Byte values such as 0xFF and 0x7F make up the tags, escapes and length markers when they land
  // in one.
  const BYTE interesting[] = {0x00, 0x01, 0x02, 0x3F, 0x40, 0x7F, 0x80, 0xFE, 0xFF};
  int failures = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    Bytes bytes = seeds[random() % seeds.size()];
    // Between 1 and 4 mutations, each on the bytes the previous one left.
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations && !bytes.empty(); ++m) {
      const size_t at = random() % bytes.size();
      // Overwrite a byte at random, write a chosen value, truncate, insert a chosen value, or
      // write two 0xFF bytes, which can turn a tag or prefix into the new-class tag or a length
      // escape.
      switch (random() % 5) {
        case 0: bytes[at] = static_cast<BYTE>(random()); break;
        case 1: bytes[at] = interesting[random() % sizeof interesting]; break;
        case 2: bytes.resize(at); break;
        case 3: bytes.insert(bytes.begin() + at, interesting[random() % sizeof interesting]); break;
        case 4:
          // Only when a following byte exists, so the pair stays inside the stream.
          if (at + 1 < bytes.size()) bytes[at] = bytes[at + 1] = 0xFF;
          break;
      }
    }
    CArchive ar = CArchive::ForLoading(bytes);
    try {
      ReadFuzzStream(ar);
    } catch (const CArchiveException&) {
      ++failures;
    } catch (const std::exception& e) {
      FAIL() << "iteration " << iteration << " threw " << e.what();
    }
    // Whatever the stream created, complete or not, is freed before the next iteration.
    FreeLiveObjects();
  }
  EXPECT_GT(failures, 10000);  // the mutations do reach the error paths
}

}  // namespace
