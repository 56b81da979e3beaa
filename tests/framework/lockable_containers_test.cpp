/*
 * Checks the lockable map, string map, list and array: the bytes each writes, how a load updates
 * or replaces what a container holds, what a failed load leaves behind, and that each lock is
 * recursive for its owning thread. Test items enter g_live while alive, and the fixture deletes
 * what the test owns through m_owned and then expects g_live to be empty, so an object a load
 * leaked or deleted too early shows up. Bytes builds the expected streams by hand, Store and Load
 * run a container's Serialize, and OtherLocker checks from a second thread that a container's lock
 * was given back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "framework/lockable_array.h"
#include "framework/lockable_list.h"
#include "framework/lockable_map.h"
#include "framework/lockable_object.h"
#include "framework/lockable_string_map.h"

namespace {

// Every test object is in this set while it lives, so a test sees what a load created and
// deleted, and nothing a failed load made is left over.
std::set<CObject*> g_live;

// A configuration object with two fields: a text and a DWORD.
class CLockItem : public CLockableObject {
  // In the streams below an item's fields are its text with a one-byte length, then a
  // little-endian DWORD.
  DECLARE_SERIAL(CLockItem)

 public:
  // Both constructors join g_live, so objects a load creates by name are tracked like those a test
  // makes.
  CLockItem() { g_live.insert(this); }
  CLockItem(std::string text, DWORD value) : m_Text(std::move(text)), m_Value(value) {
    g_live.insert(this);
  }
  // Leaving the set here is what the teardown check and the live counts after loads rely on.
  ~CLockItem() override { g_live.erase(this); }
  // The base class is serialized before the item's own fields, in both directions.
  void Serialize(CArchive& ar) override {
    CLockableObject::Serialize(ar);
    if (ar.IsStoring())
      ar << m_Text << m_Value;
    else
      ar >> m_Text >> m_Value;
  }

  std::string m_Text;
  DWORD m_Value = 0;
};
IMPLEMENT_SERIAL(CLockItem, CLockableObject, 1)

// A subclass with one more field (a WORD), for collections of mixed classes.
class CLockItemPlus : public CLockItem {
  // Its WORD comes after all of CLockItem's fields, so a reader that stops after CLockItem's
  // fields would leave it unread.
  DECLARE_SERIAL(CLockItemPlus)

 public:
  CLockItemPlus() = default;
  CLockItemPlus(std::string text, DWORD value, WORD extra)
      : CLockItem(std::move(text), value), m_Extra(extra) {}
  void Serialize(CArchive& ar) override {
    CLockItem::Serialize(ar);
    if (ar.IsStoring())
      ar << m_Extra;
    else
      ar >> m_Extra;
  }

  // Written after m_Value, for example 0x0302 as 02 03.
  WORD m_Extra = 0;
};
IMPLEMENT_SERIAL(CLockItemPlus, CLockItem, 1)

// A registered class that is not a CLockItem.
class CLockStranger : public CObject {
  // Registered and serial, but not derived from CLockItem, so containers expecting CLockItem
  // refuse it by class.
  DECLARE_SERIAL(CLockStranger)

 public:
  CLockStranger() { g_live.insert(this); }
  ~CLockStranger() override { g_live.erase(this); }
  // Always a zero DWORD, 4 bytes, in both directions.
  void Serialize(CArchive& ar) override {
    DWORD value = 0;
    if (ar.IsStoring())
      ar << value;
    else
      ar >> value;
  }
};
IMPLEMENT_SERIAL(CLockStranger, CObject, 1)

// Builds a byte stream: little-endian numbers and short texts with a one-byte length.
class Bytes {
 public:
  // Each builder call appends and returns the builder, so a whole stream is one chained
  // expression.
  Bytes& U8(BYTE v) {
    m_bytes.push_back(v);
    return *this;
  }
  // Low byte first: 0x8001 becomes 01 80.
  Bytes& U16(WORD v) { return U8(v & 0xFF).U8(v >> 8); }
  // Low word first, so a DWORD is four little-endian bytes.
  Bytes& U32(DWORD v) { return U16(v & 0xFFFF).U16(v >> 16); }
  // The one-byte length suits only texts below 255 characters; from 255 the archive uses the 0xFF
  // prefix forms instead.
  Bytes& Text(const std::string& s) {
    U8(static_cast<BYTE>(s.size()));
    return Raw(s);
  }
  Bytes& Raw(const std::string& s) {
    m_bytes.insert(m_bytes.end(), s.begin(), s.end());
    return *this;
  }
  // A new class record: schema 1, WORD name length, name.
  Bytes& NewClass(const std::string& name) {
    // 0xFFFF tag, schema 1, then the name's length as a WORD, unlike the one-byte length the map
    // writes in front of its class names.
    U16(0xFFFF).U16(1).U16(static_cast<WORD>(name.size()));
    return Raw(name);
  }
  // The fields of a CLockItem.
  Bytes& Item(const std::string& text, DWORD value) { return Text(text).U32(value); }
  // Lets a built stream go wherever a byte vector is expected, including Load.
  operator std::vector<BYTE>() const { return m_bytes; }

 private:
  std::vector<BYTE> m_bytes;
};

// Runs the container's own Serialize on a fresh storing archive, so class and object indices start
// from 1 for each store.
template <class T>
std::vector<BYTE> Store(T& container) {
  std::vector<BYTE> out;
  CArchive ar = CArchive::ForStoring(out);
  container.Serialize(ar);
  return out;
}

// Any exception Serialize throws reaches the caller: the array tests expect one, while the other
// containers are checked through GetSerializeError.
template <class T>
void Load(T& container, const std::vector<BYTE>& bytes) {
  CArchive ar = CArchive::ForLoading(bytes);
  container.Serialize(ar);
}

// Another thread that takes the lock and gives it back at once. While this thread holds the
// lock when the locker goes, this thread gives it up until that thread got it, so that a
// failing test still ends.
template <class T>
class OtherLocker {
 public:
  // The thread starts last, after the promise and future exist, which depends on m_locked, m_done
  // and m_thread being declared in that order.
  explicit OtherLocker(T& lockable)
      : m_lockable(lockable), m_done(m_locked.get_future()), m_thread([this] {
          // The thread blocks here while the test thread holds the lock, so the promise is set
          // only once the lock was free for it.
          m_lockable.Lock(kLockTimeout);
          m_lockable.Unlock();
          m_locked.set_value();
        }) {}
  // Each Unlock gives up one level of a recursive hold, so a lock held twice takes two rounds
  // before the other thread can get it and this destructor can join it.
  ~OtherLocker() {
    while (WaitForLock(std::chrono::milliseconds(10)) != std::future_status::ready)
      m_lockable.Unlock();
    m_thread.join();
  }
  // Whether the other thread had the lock within the wait (ready) or not (timeout).
  std::future_status WaitForLock(std::chrono::milliseconds wait) { return m_done.wait_for(wait); }

 private:
  T& m_lockable;
  std::promise<void> m_locked;
  std::future<void> m_done;
  std::thread m_thread;
};

// TRUE when another thread can take the lock within a few seconds.
template <class T>
bool OtherThreadCanLock(T& lockable) {
  // The destructor of other runs after the wait, releasing the lock if it was still held so the
  // thread can be joined.
  OtherLocker<T> other(lockable);
  return other.WaitForLock(std::chrono::seconds(5)) == std::future_status::ready;
}

// Null when the key is absent; otherwise the entry is cast to CLockItem, which the callers use
// only for maps of items.
CLockItem* ItemAt(CLockableMap& map, const std::string& key) {
  CObject* pObject = nullptr;
  return map.Lookup(key, pObject) ? static_cast<CLockItem*>(pObject) : nullptr;
}

// Keys only, in a set, so a test compares which entries exist regardless of their objects.
std::set<std::string> KeysOf(const CLockableMap& map) {
  std::set<std::string> keys;
  for (const auto& [key, pObject] : map) keys.insert(key);
  return keys;
}

class LockableContainersTest : public ::testing::Test {
 protected:
  // Runs before every test, so the framework classes are registered for each one.
  void SetUp() override { RegisterFrameworkClasses(); }
  // Deletes what the test owns first; anything still live after that was made by a load and left
  // behind or not owned, and fails the test. The set is cleared so one test's leftovers do not
  // fail the next.
  void TearDown() override {
    for (CObject* pObject : m_owned) delete pObject;
    EXPECT_TRUE(g_live.empty()) << g_live.size() << " objects left over";
    g_live.clear();
  }

  // Deletes the objects at the end of the test, as their owner would.
  template <class T>
  T* Own(T* pObject) {
    // A set, so an object owned twice, for example through both Own and OwnElements, is deleted
    // once.
    m_owned.insert(pObject);
    return pObject;
  }
  template <class C>
  void OwnElements(C& container) {
    // Takes the object out of each element, whether the container yields object pointers or key
    // and object pairs.
    for (auto& element : container) m_owned.insert(ElementObject(element));
  }
  // List and array elements are object pointers; map entries are pairs whose second member is the
  // object.
  static CObject* ElementObject(CObject* pObject) { return pObject; }
  static CObject* ElementObject(const std::pair<const std::string, CObject*>& entry) {
    return entry.second;
  }

  std::set<CObject*> m_owned;
};

// ---- serialized forms ----

TEST_F(LockableContainersTest, EmptyContainersHaveTheirFixedForms) {
  // An empty map writes a DWORD count of 0; the string map, list and array each write a WORD count
  // of 0.
  struct Case {
    const char* name;
    std::function<std::vector<BYTE>()> store;
    std::vector<BYTE> expected;
  };
  const std::vector<Case> cases = {
      {"map: a DWORD count", [] { CLockableMap m; return Store(m); }, {0, 0, 0, 0}},
      {"string map: a WORD count", [] { CLockableStringMap m; return Store(m); }, {0, 0}},
      {"list: a WORD count", [] { CLockableList l; return Store(l); }, {0, 0}},
      {"array: a WORD count", [] { CLockableArray a; return Store(a); }, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.store(), c.expected) << c.name;
}

// Entries are written in key order whatever order they were added in: a DWORD count, then for each
// entry its key, its class name and its fields, the class name as a text rather than an object
// tag.
TEST_F(LockableContainersTest, MapNamesEachEntrysClassInKeyOrder) {
  CLockableMap map;
  map.SetAt("beta", Own(new CLockItem("b", 2)));
  map.SetAt("alpha", Own(new CLockItemPlus("a", 1, 0x0302)));
  const std::vector<BYTE> expected = Bytes()
                                         .U32(2)
                                         .Text("alpha").Text("CLockItemPlus").Item("a", 1).U16(0x0302)
                                         .Text("beta").Text("CLockItem").Item("b", 2);
  EXPECT_EQ(Store(map), expected);

  // Read into an empty map, the stream re-creates each object of its own class.
  CLockableMap copy;
  // Into an empty map, so each entry is new and its object is created from the class name the
  // stream gives.
  Load(copy, expected);
  // The created objects belong to the test from here, so teardown deletes them.
  OwnElements(copy);
  EXPECT_EQ(copy.GetSerializeError(), "");
  ASSERT_EQ(copy.GetCount(), 2u);
  auto* alpha = dynamic_cast<CLockItemPlus*>(ItemAt(copy, "alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->m_Text, "a");
  EXPECT_EQ(alpha->m_Extra, 0x0302);
  EXPECT_EQ(ItemAt(copy, "beta")->GetRuntimeClass(), RUNTIME_CLASS(CLockItem));
  // Writing the loaded copy again gives the same bytes.
  EXPECT_EQ(Store(copy), expected);
}

// A WORD count, then key and value texts in key order; the empty value is a single 0 length byte.
TEST_F(LockableContainersTest, StringMapWritesPairsInKeyOrder) {
  CLockableStringMap map;
  map.SetAt("PC2", "bob");
  map.SetAt("PC1", "");
  const std::vector<BYTE> expected =
      Bytes().U16(2).Text("PC1").Text("").Text("PC2").Text("bob");
  EXPECT_EQ(Store(map), expected);
}

TEST_F(LockableContainersTest, ListAndArrayWriteObjectsWithClassRecordsAndBackReferences) {
  // Indices: class CLockItem 1, first item 2, second item 3, class CLockItemPlus 4, its item 5.
  CLockItem* first = Own(new CLockItem("x", 7));
  CLockItem* second = Own(new CLockItem("y", 8));
  CLockItemPlus* plus = Own(new CLockItemPlus("z", 9, 1));
  const std::vector<BYTE> body = Bytes()
                                     .NewClass("CLockItem").Item("x", 7)
                                     .U16(0x8001).Item("y", 8)
                                     .NewClass("CLockItemPlus").Item("z", 9).U16(1)
                                     .U16(0x0002);  // the first item once more
  // The list's WORD count 4 counts the repeated first item as well.
  std::vector<BYTE> listBytes = Bytes().U16(4);
  listBytes.insert(listBytes.end(), body.begin(), body.end());

  CLockableList list;
  // The first item is added twice, so its second appearance is written as the back reference
  // 0x0002.
  for (CObject* p : {static_cast<CObject*>(first), static_cast<CObject*>(second),
                     static_cast<CObject*>(plus), static_cast<CObject*>(first)})
    list.AddTail(p);
  EXPECT_EQ(Store(list), listBytes);

  CLockableArray array;
  for (CObject* p : {static_cast<CObject*>(first), static_cast<CObject*>(second),
                     static_cast<CObject*>(plus), static_cast<CObject*>(first)})
    array.Add(p);
  // A null slot is written as the null tag 0, so the array's count becomes 5 and its stream ends
  // with two zero bytes.
  array.Add(nullptr);  // an empty slot
  std::vector<BYTE> arrayBytes = Bytes().U16(5);
  arrayBytes.insert(arrayBytes.end(), body.begin(), body.end());
  arrayBytes.push_back(0);
  arrayBytes.push_back(0);
  EXPECT_EQ(Store(array), arrayBytes);
}

// ---- map loads ----

// A map of three items a, b, c, owned by the test.
class MapLoadTest : public LockableContainersTest {
 protected:
  // The map expects CLockItem, which decides whether a new entry's class is accepted.
  void SetUp() override {
    LockableContainersTest::SetUp();
    a = new CLockItem("a", 1);
    b = new CLockItem("b", 2);
    c = new CLockItem("c", 3);
    map.SetAt("a", a);
    map.SetAt("b", b);
    map.SetAt("c", c);
  }
  // Hands the map's remaining objects to the fixture before its TearDown runs, so the live check
  // sees them deleted.
  void TearDown() override {
    OwnElements(map);
    LockableContainersTest::TearDown();
  }

  CLockableMap map{RUNTIME_CLASS(CLockItem)};
  CLockItem* a = nullptr;
  CLockItem* b = nullptr;
  CLockItem* c = nullptr;
};

TEST_F(MapLoadTest, UpdatesInPlaceCreatesNewKeysAndDeletesMissingOnes) {
  // Three entries: two existing keys and one new one, while b is left out of the stream.
  Load(map, Bytes()
                .U32(3)
                .Text("a").Text("CLockItem").Item("a2", 10)
                // An existing key reads into its object, whatever class the stream names.
                .Text("c").Text("CLockStranger").Item("c2", 30)
                .Text("d").Text("CLockItemPlus").Item("d", 40).U16(5));
  EXPECT_EQ(map.GetSerializeError(), "");
  EXPECT_EQ(KeysOf(map), (std::set<std::string>{"a", "c", "d"}));
  EXPECT_EQ(ItemAt(map, "a"), a);  // same objects, new values
  EXPECT_EQ(a->m_Text, "a2");
  EXPECT_EQ(a->m_Value, 10u);
  EXPECT_EQ(ItemAt(map, "c"), c);
  EXPECT_EQ(c->m_Text, "c2");
  EXPECT_EQ(g_live.count(b), 0u) << "the entry the stream lacks is deleted";
  auto* d = dynamic_cast<CLockItemPlus*>(ItemAt(map, "d"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->m_Value, 40u);
  EXPECT_EQ(d->m_Extra, 5);
}

// A new entry whose class is unknown or not a CLockItem stops the load at that entry: earlier
// entries keep their new values, later ones are not read, and no key is added or deleted.
TEST_F(MapLoadTest, AClassThatCannotBeCreatedHereStopsTheLoadBeforeThatEntry) {
  struct Case {
    const char* name;
    std::string className;
    std::string errorNames;
  };
  const std::vector<Case> cases = {
      {"misspelt", "CLockItm", "CLockItm"},
      {"registered but not the expected base", "CLockStranger", "not a CLockItem"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Taken per case, since the first entry's update changes nothing in the live count.
    const size_t liveBefore = g_live.size();
    // The first item's text is the case name, so each case's update can be seen even though a is
    // the same object.
    Load(map, Bytes()
                  .U32(3)
                  .Text("a").Text("CLockItem").Item(k.name, 11)
                  .Text("new").Text(k.className).Item("n", 0)
                  .Text("c").Text("CLockItem").Item("not read", 33));
    EXPECT_NE(map.GetSerializeError().find(k.errorNames), std::string::npos)
        << map.GetSerializeError();
    EXPECT_EQ(a->m_Text, k.name) << "the entry before is updated";
    EXPECT_EQ(c->m_Text, "c") << "the entry after is not read";
    EXPECT_EQ(KeysOf(map), (std::set<std::string>{"a", "b", "c"})) << "nothing deleted or added";
    EXPECT_EQ(g_live.size(), liveBefore) << "no object was created for the refused entry";
    // The failed load gave the lock back.
    EXPECT_TRUE(OtherThreadCanLock(map));
  }
}

// Every strict prefix of a valid stream, including the empty one, fails and leaves the same three
// keys and no extra object alive.
TEST_F(MapLoadTest, AShortStreamAnywhereDeletesNothingAndAddsNoHalfReadObject) {
  const std::vector<BYTE> full = Bytes()
                                     .U32(2)
                                     .Text("a").Text("CLockItem").Item("a2", 10)
                                     .Text("d").Text("CLockItemPlus").Item("d", 40).U16(5);
  // Each length is at least one byte short, so every round ends inside a count, a text or an
  // item's fields.
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    Load(map, std::vector<BYTE>(full.begin(), full.begin() + static_cast<ptrdiff_t>(length)));
    EXPECT_NE(map.GetSerializeError(), "");
    EXPECT_EQ(KeysOf(map), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(g_live.size(), 3u);
  }
  EXPECT_TRUE(OtherThreadCanLock(map));
}

// A count of 0xFFFFFFFF cannot fit the few bytes after it, so the load fails before the first
// entry is read and a keeps its text.
TEST_F(MapLoadTest, ACountBeyondTheBytesLeftIsRefusedAtOnce) {
  Load(map, Bytes().U32(0xFFFFFFFF).Text("a").Text("CLockItem"));
  EXPECT_NE(map.GetSerializeError().find("end of archive"), std::string::npos)
      << map.GetSerializeError();
  EXPECT_EQ(a->m_Text, "a");
  EXPECT_EQ(map.GetCount(), 3u);
}

// ---- string map, list and array loads ----

TEST_F(LockableContainersTest, StringMapLoadReplacesEverythingOrNothing) {
  // A successful load replaces every pair: the old key is gone, and the key PC1 read twice keeps
  // its second value, leaving 2 pairs from a count of 3.
  CLockableStringMap map;
  map.SetAt("old", "x");
  Load(map, Bytes().U16(3).Text("PC1").Text("ann").Text("PC2").Text("bob").Text("PC1").Text("cy"));
  EXPECT_EQ(map.GetSerializeError(), "");
  std::string value;
  EXPECT_FALSE(map.Lookup("old", value));
  ASSERT_TRUE(map.Lookup("PC1", value));
  EXPECT_EQ(value, "cy") << "a key read twice keeps its last value";
  EXPECT_EQ(map.GetCount(), 2u);

  // A stream that ends early, or whose count cannot fit, leaves the map as it was.
  for (const std::vector<BYTE>& bad :
       {std::vector<BYTE>(Bytes().U16(2).Text("PC9").Text("zed").Text("PC")),
        std::vector<BYTE>(Bytes().U16(0xFFFF).U32(0x7FFFFFFF).Text("k").Text("v"))}) {
    // One stream ends before its second value; the other uses the 0xFFFF escape and a DWORD count
    // of 0x7FFFFFFF that cannot fit. Either way the two pairs loaded before stay.
    Load(map, bad);
    EXPECT_NE(map.GetSerializeError(), "");
    EXPECT_EQ(map.GetCount(), 2u);
    EXPECT_FALSE(map.Lookup("PC9", value));
  }
}

// A successful load deletes the list's old elements and fills it from the stream: two items, the
// second by its class tag 0x8001, then a null tag that becomes a null element.
TEST_F(LockableContainersTest, ListLoadReplacesAndDeletesItsElements) {
  CLockableList list(RUNTIME_CLASS(CLockItem));
  CLockItem* old = new CLockItem("old", 0);
  list.AddTail(old);
  Load(list, Bytes().U16(3).NewClass("CLockItem").Item("x", 1).U16(0x8001).Item("y", 2).U16(0));
  EXPECT_EQ(list.GetSerializeError(), "");
  EXPECT_EQ(g_live.count(old), 0u);
  ASSERT_EQ(list.GetCount(), 3u);
  EXPECT_EQ(static_cast<CLockItem*>(list.GetHead())->m_Text, "x");
  EXPECT_EQ(list.GetTail(), nullptr);
  // The new elements are the test's to delete from here.
  OwnElements(list);
}

// Each bad stream fails as a whole: the list reports an error and the array throws, yet both keep
// their one old element, give their lock back, and leave no object alive that the load created.
TEST_F(LockableContainersTest, ListAndArrayRefuseABadStreamWholeAndKeepWhatTheyHeld) {
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
  };
  const std::vector<Case> cases = {
      {"a class that is not the expected one",
       Bytes().U16(2).NewClass("CLockItem").Item("x", 1).NewClass("CLockStranger").U32(0)},
      {"one object twice: the container would own it twice",
       Bytes().U16(2).NewClass("CLockItem").Item("x", 1).U16(0x0002)},
      {"a stream that ends inside an element",
       Bytes().U16(2).NewClass("CLockItem").Item("x", 1).U16(0x8001).Text("y")},
      {"a count beyond the bytes left", Bytes().U16(0xFFFF).U32(0x10000000).U16(0)},
  };
  // Owned by the test and put into every list and array of the loop, so only it may remain in
  // g_live after each failed load.
  CLockItem* kept = Own(new CLockItem("kept", 0));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CLockableList list(RUNTIME_CLASS(CLockItem));
    list.AddTail(kept);
    Load(list, k.bytes);
    EXPECT_NE(list.GetSerializeError(), "");
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.GetHead(), kept);
    EXPECT_TRUE(OtherThreadCanLock(list));

    CLockableArray array(RUNTIME_CLASS(CLockItem));
    array.Add(kept);
    // Unlike the list, the array lets the archive's exception out of Serialize.
    EXPECT_THROW(Load(array, k.bytes), CArchiveException);
    ASSERT_EQ(array.GetSize(), 1u);
    EXPECT_EQ(array.GetAt(0), kept);
    EXPECT_TRUE(OtherThreadCanLock(array));

    // Only the kept item is left: every object the failed loads created was deleted.
    EXPECT_EQ(g_live.size(), 1u) << "what the failed loads created is deleted";
  }
}

// An array load fills its slots from the stream but leaves deleting its old objects to their
// owner: old stays live, slot 0 is the null tag and slot 1 a new CLockItemPlus.
TEST_F(LockableContainersTest, ArrayLoadFillsItsSlotsAndLeavesTheOldObjectsToTheirOwner) {
  CLockableArray array(RUNTIME_CLASS(CLockItem));
  CLockItem* old = Own(new CLockItem("old", 0));
  array.Add(old);
  Load(array, Bytes().U16(2).U16(0).NewClass("CLockItemPlus").Item("p", 3).U16(4));
  ASSERT_EQ(array.GetSize(), 2u);
  EXPECT_EQ(array.GetAt(0), nullptr);
  EXPECT_EQ(static_cast<CLockItemPlus*>(array.GetAt(1))->m_Extra, 4);
  EXPECT_EQ(g_live.count(old), 1u);
  // The created object is handed to the fixture so teardown deletes it.
  Own(array.GetAt(1));
}

// ---- locks ----

// Locked twice and unlocked once, the lock is still held; unlocked twice, it is free.
template <class T>
void ExpectRecursive(T& lockable) {
  // Locked twice by this thread; the second Lock must not block on the first.
  lockable.Lock(kLockTimeout);
  lockable.Lock(kLockTimeout);
  lockable.Unlock();
  OtherLocker<T> other(lockable);
  // The other thread must still be locked out after one Unlock; 100 ms is only a short wait, and
  // if this fails the OtherLocker destructor releases the remaining hold.
  EXPECT_EQ(other.WaitForLock(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "one unlock of two released the lock";
  lockable.Unlock();
  EXPECT_EQ(other.WaitForLock(std::chrono::seconds(5)), std::future_status::ready)
      << "two unlocks of two left the lock held";
}

// The same recursion check on each of the four container types.
TEST_F(LockableContainersTest, LockIsRecursiveForItsOwner) {
  CLockableMap map;
  CLockableStringMap stringMap;
  CLockableList list;
  CLockableArray array;
  ExpectRecursive(map);
  ExpectRecursive(stringMap);
  ExpectRecursive(list);
  ExpectRecursive(array);
}

}  // namespace
