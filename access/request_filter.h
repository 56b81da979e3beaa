// CRequestFilter: a named list of request criteria that it owns. As a request filter it holds
// when all its criteria hold; as a recipient's ban filter, when any one does; as a cache filter
// (of cache-purge criteria), it picks the cached objects for which all hold.
//
// While a session does not know its server's address yet (it answers "255.255.255.255" for
// variable 34), criteria on that variable are passed over.
//
// Serialized form: the base's Name and Description, then the criteria as a list of objects
// with their class names. Registry form: "Name", "Description", and each criterion under
// "<key>\Criterion<i>", i counted from 0.
#pragma once

#include <string>

#include "access/filter_component.h"
#include "framework/lockable_list.h"

class CRequestCriterion;
class IPurgeEntry;
class IRequestSession;

class CRequestFilter : public CFilterComponent {
  DECLARE_SERIAL(CRequestFilter)

 public:
  CRequestFilter();
  // Deletes every criterion.
  ~CRequestFilter() override;
  CRequestFilter(const CRequestFilter&) = delete;
  CRequestFilter& operator=(const CRequestFilter&) = delete;

  // A load that fails throws the archive's exception and leaves the criteria as they were.
  void Serialize(CArchive& ar) override;
  // Replaces the key with everything below it.
  void SaveToRegistry(const std::string& keyPath) override;
  // The base's values, then every subkey whose "Type" is "CRequestCriterion" or
  // "CCachePurgeCriterion" (with case) as a criterion of that class, in the registry's order,
  // in place of the criteria held; subkeys of another type are passed over.
  void LoadFromRegistry(const std::string& keyPath) override;

  // Appends the criterion, which the filter then owns, unless that very object is listed.
  void AddCriterion(CRequestCriterion* pCriterion);

  // The largest level its criteria ask of the session (0 for no criteria); 3 when no level
  // will do.
  virtual int RequiredLevel(IRequestSession& session);
  // TRUE unless some criterion does not hold for the cached object. A criterion that is not a
  // cache-purge criterion cannot be tested on an object and does not hold.
  virtual BOOL EntryMatches(IPurgeEntry& entry);
  // all TRUE: whether every criterion holds (TRUE for none); all FALSE: whether some
  // criterion holds (FALSE for none).
  virtual BOOL Evaluate(IRequestSession& session, BOOL all);

  CLockableList Criteria;

 private:
  // Whether criteria on variable 34 are passed over for this session.
  static bool SkipsServerAddress(IRequestSession& session);
};
