// CTimeFilter: when something is allowed. The filter matches a time that some inclusion window
// contains and no exclusion window contains; with no inclusions it never matches.
#pragma once

#include <string>

#include "access/filter_component.h"
#include "framework/lockable_list.h"
#include "platform/ole_types.h"

class CTimeSlice;

class CTimeFilter : public CFilterComponent {
  DECLARE_SERIAL(CTimeFilter)

 public:
  CTimeFilter();
  // Deletes every slice of both lists, under their locks.
  ~CTimeFilter() override;
  CTimeFilter(const CTimeFilter&) = delete;
  CTimeFilter& operator=(const CTimeFilter&) = delete;

  // The base, then Inclusions, then Exclusions, each as a list of objects with class names.
  void Serialize(CArchive& ar) override;
  // Replaces the key with everything below it: the base's values, then each inclusion under
  // "<key>\Inclusion<i>" and each exclusion under "<key>\Exclusion<i>", i counted from 0.
  void SaveToRegistry(const std::string& keyPath) override;
  // The base's values, then every subkey as a slice: names beginning "Incl" go to Inclusions,
  // "Excl" to Exclusions, in the registry's order; other subkeys are ignored.
  void LoadFromRegistry(const std::string& keyPath) override;

  // Whether the filter matches the time t. A slice whose test throws counts as not containing
  // t among the inclusions and ends the test with a match among the exclusions.
  virtual BOOL Match(const COleDateTime& t);
  // For a filter that matches now (the current local time): when it stops matching. Never
  // earlier than now.
  COleDateTime NextChange();

  // Append the slice, which the filter then owns, unless that very object is already listed.
  void AddInclusion(CTimeSlice* pSlice);
  void AddExclusion(CTimeSlice* pSlice);

  CLockableList Inclusions;
  CLockableList Exclusions;

 private:
  // The earliest time from now on at which an exclusion takes effect; FALSE when none does.
  BOOL EarliestExclusionStart(const COleDateTime& now, COleDateTime& start);
};
