/*
 * Implements the time filter: two owned lists of time slices, inclusions and exclusions, each
 * walked under its own lock. Match tests a moment against both lists. NextChange starts at the
 * current local time, follows the ends of inclusion windows from one to the next, and stops early
 * at the earliest exclusion that takes effect. Persistence handles the base first, then
 * Inclusions, then Exclusions, in the stream and in the registry alike.
 */
#include "access/time_filter.h"

#include "engine/registry_helpers.h"
#include "access/time_slice.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CTimeFilter, CFilterComponent, 1)

namespace {

// How many window ends NextChange follows at most.
constexpr int kMaxNextChangeSteps = 100;

CTimeSlice* SliceOf(CObject* pObject) { return static_cast<CTimeSlice*>(pObject); }

void DeleteSlices(CLockableList& list) {
  CLockGuard<CLockableList> guard(list);
  // Deletes under the lock and then empties the list, so no deleted pointer stays listed.
  for (CObject* pObject : list) delete pObject;
  list.RemoveAll();
}

void AddOnce(CLockableList& list, CTimeSlice* pSlice) {
  CLockGuard<CLockableList> guard(list);
  // Compares pointers, not contents, so two equal slices may both be listed.
  if (!list.Contains(pSlice)) list.AddTail(pSlice);
}

// Whether some slice of the list contains t; a slice that throws answers `onThrow`.
bool AnyContains(CLockableList& list, const COleDateTime& t, bool onThrow) {
  CLockGuard<CLockableList> guard(list);
  try {
    for (CObject* pObject : list) {
      if (SliceOf(pObject)->Contains(t)) return true;
    }
  } catch (...) {
    // A throw from any slice ends the walk, even when a later slice would have answered otherwise.
    return onThrow;
  }
  return false;
}

void SerializeList(CArchive& ar, CLockableList& list) {
  list.Serialize(ar);
  const std::string error = list.GetSerializeError();
  // The list reports a failed load as a stored error text rather than throwing; raising it here
  // lets the failure reach the caller of Serialize.
  if (!error.empty()) throw CArchiveException(CArchiveException::generic, error);
}

void SaveSlices(CLockableList& list, const std::string& keyPath, const char* prefix) {
  CLockGuard<CLockableList> guard(list);
  unsigned index = 0;
  for (CObject* pObject : list) {
    // index++ numbers the slices in list order, giving Inclusion0, Inclusion1 and so on.
    SliceOf(pObject)->SaveToRegistry(keyPath + "\\" + prefix + std::to_string(index++));
  }
}

}  // namespace

CTimeFilter::CTimeFilter()
    : Inclusions(RUNTIME_CLASS(CTimeSlice)), Exclusions(RUNTIME_CLASS(CTimeSlice)) {}

CTimeFilter::~CTimeFilter() {
  DeleteSlices(Inclusions);
  DeleteSlices(Exclusions);
}

void CTimeFilter::AddInclusion(CTimeSlice* pSlice) { AddOnce(Inclusions, pSlice); }

void CTimeFilter::AddExclusion(CTimeSlice* pSlice) { AddOnce(Exclusions, pSlice); }

BOOL CTimeFilter::Match(const COleDateTime& t) {
  // Inclusions come first: with an empty inclusion list nothing matches, and the exclusions are
  // never consulted.
  if (!AnyContains(Inclusions, t, false)) return FALSE;
  return !AnyContains(Exclusions, t, true);
}

BOOL CTimeFilter::EarliestExclusionStart(const COleDateTime& now, COleDateTime& earliest) {
  CLockGuard<CLockableList> guard(Exclusions);
  BOOL found = FALSE;
  for (CObject* pObject : Exclusions) {
    CTimeSlice* pSlice = SliceOf(pObject);
    COleDateTime start;
    if (!pSlice->NextStart(start)) continue;
    // A start that has passed matters only while its window still holds now; it then takes
    // effect at once. A window that is over excludes nothing any more.
    if (!NotLaterInSeconds(now, start)) {
      if (!pSlice->Contains(now)) continue;
      start = now;
    }
    // The first start found is taken; a later one replaces it only when it lies strictly earlier.
    if (!found || !NotLaterInSeconds(earliest, start)) earliest = start;
    found = TRUE;
  }
  return found;
}

COleDateTime CTimeFilter::NextChange() {
  const COleDateTime now = GetCurrentLocalTime();
  COleDateTime exclusion;
  const BOOL hasExclusion = EarliestExclusionStart(now, exclusion);

  // Each step takes the end given by the first listed inclusion that contains cur; with 12:00 to
  // 17:00 listed before 9:00 to 12:00 and now 10:00, the walk gives 12:00, then 17:00.
  COleDateTime cur = now;
  {
    CLockGuard<CLockableList> guard(Inclusions);
    for (int step = 0; step < kMaxNextChangeSteps; ++step) {
      COleDateTime end;
      bool advanced = false;
      for (CObject* pObject : Inclusions) {
        if (SliceOf(pObject)->NextEnd(cur, end)) {
          advanced = true;
          break;
        }
      }
      if (!advanced) break;
      cur = end;
      // The filter stops matching once the chain reaches the first exclusion, so there is no need
      // to go further.
      if (hasExclusion && NotLaterInSeconds(exclusion, cur)) break;
    }
  }
  // The exclusion start is never earlier than now, and cur starts at now, so the answer is never
  // earlier than now.
  return hasExclusion && NotLaterInSeconds(exclusion, cur) ? exclusion : cur;
}

void CTimeFilter::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  SerializeList(ar, Inclusions);
  SerializeList(ar, Exclusions);
}

void CTimeFilter::SaveToRegistry(const std::string& keyPath) {
  // Deleting the key first drops the subkeys of slices removed since the last save, so a later
  // load does not bring them back.
  RegDeleteTree(keyPath.c_str());
  CFilterComponent::SaveToRegistry(keyPath);
  SaveSlices(Inclusions, keyPath, "Inclusion");
  SaveSlices(Exclusions, keyPath, "Exclusion");
}

void CTimeFilter::LoadFromRegistry(const std::string& keyPath) {
  CFilterComponent::LoadFromRegistry(keyPath);
  // Both locks are held for the whole walk; loaded slices are appended to whatever the lists
  // already hold.
  CLockGuard<CLockableList> inclusionsGuard(Inclusions);
  CLockGuard<CLockableList> exclusionsGuard(Exclusions);
  for (const std::string& name : RegGetSubKeyNames(keyPath)) {
    // A name shorter than four characters comes back whole, matches neither kind and is skipped.
    const std::string kind = name.substr(0, 4);
    CLockableList* pList = kind == "Incl" ? &Inclusions : kind == "Excl" ? &Exclusions : nullptr;
    if (pList == nullptr) continue;
    CTimeSlice* pSlice = new CTimeSlice;
    pSlice->LoadFromRegistry(keyPath + "\\" + name);
    pList->AddTail(pSlice);
  }
}
