// CRecipient: whom one entry of a right covers. A session is covered when its user is (or is
// in) UserName, its client address matches the location patterns, the current time is inside
// the time filter, the ban filter does not refuse it and the request filter admits it, each
// test applying only when its Specify flag is set; the recipient may also demand a minimum
// authentication level.
//
// Serialized form: UserName, Description (texts); SpecifyUser, SpecifyLocation, SpecifyTime,
// SpecifyBan, SpecifyRequest, MinimumSecurityLevel (32-bit); IncludedLocations and
// ExcludedLocations, each a count and the patterns; then TimeFilter, BanFilter and
// RequestFilter, each in its own form.
// Registry form: strings "UserName", "Description"; DWORDs "SpecifyUser", "SpecifyLocation",
// "SpecifyTime", "SpecifyBan", "SpecifyRequest", "MinimumSecurityLevel"; the subkeys
// "IncludedLocations" and "ExcludedLocations" with one DWORD value 0 per pattern, named by the
// pattern; the subkeys "TimeFilter", "BanFilter" and "RequestFilter".
#pragma once

#include <string>
#include <vector>

#include "access/request_filter.h"
#include "access/request_filter_collection.h"
#include "access/time_filter.h"
#include "framework/serializable.h"
#include "platform/ole_types.h"

class IRequestSession;

// How long a grant lasts: without limit, or until a local time.
struct CAllowedWindow {
  bool limited = false;
  COleDateTime until;

  // The window of a grant that either of two grants gives (the later end).
  static CAllowedWindow Either(const CAllowedWindow& a, const CAllowedWindow& b);
  // The window of a grant that needs both grants (the earlier end).
  static CAllowedWindow Both(const CAllowedWindow& a, const CAllowedWindow& b);
  // Gives the session this window's end; a window without limit clears the session's end
  // when clearWhenUnlimited, else leaves it as it is.
  void ApplyTo(IRequestSession& session, bool clearWhenUnlimited) const;
};

class CRecipient : public CObject {
  DECLARE_SERIAL(CRecipient)

 public:
  // Covers everyone: "Everyone", "Unrestricted Rights", no test set.
  CRecipient();
  // Covers the user or group of that name (SpecifyUser set).
  explicit CRecipient(const std::string& name);
  CRecipient(const CRecipient&) = delete;
  CRecipient& operator=(const CRecipient&) = delete;

  // The level, 0 to 3, the session needs to be covered; 3 when no level will do. With
  // skipFilters the ban and request filters are not applied. A session whose own account is
  // missing or disabled, or that UserName does not cover, may still be asked for a level above
  // its own when its protocol lets it log in higher; a session at level 1 whose login reaches
  // only level 1 is then lowered to level 0. A recipient that answers a level also sets the
  // session's end time from the time filter, or clears it when it has no time test.
  int GetRequiredLevel(IRequestSession& session, BOOL skipFilters);
  // Whether the recipient covers the session as it is (its own account is not looked at);
  // with a time test, a covered session's end time is set from the time filter.
  BOOL Matches(IRequestSession& session, BOOL skipFilters);

  // The same two tests, answering the window of the grant instead of giving it to the session
  // (a right decides which of its recipients' windows the session gets).
  int AssessLevel(IRequestSession& session, BOOL skipFilters, CAllowedWindow& window);
  BOOL AssessMatch(IRequestSession& session, BOOL skipFilters, CAllowedWindow& window);

  // A load that fails throws the archive's exception.
  void Serialize(CArchive& ar) override;
  virtual void SaveToRegistry(const std::string& keyPath);
  // Missing texts give empty texts and missing numbers 0.
  virtual void LoadFromRegistry(const std::string& keyPath);

  std::string UserName = "Everyone";
  std::string Description = "Unrestricted Rights";
  BOOL SpecifyUser = FALSE;
  BOOL SpecifyLocation = FALSE;
  BOOL SpecifyTime = FALSE;
  BOOL SpecifyBan = FALSE;
  BOOL SpecifyRequest = FALSE;
  std::vector<std::string> IncludedLocations;  // address patterns of which one must match
  std::vector<std::string> ExcludedLocations;  // address patterns of which none may match
  LONG MinimumSecurityLevel = 0;
  CTimeFilter TimeFilter;
  CRequestFilter BanFilter;
  CRequestFilterCollection RequestFilter;

 private:
  // The account tests of a level: whether the session is covered, and whether it can become
  // covered at all. Under the account database's lock.
  void CheckAccounts(const std::string& userName, bool& covered, bool& canBecomeCovered) const;
  // Whether UserName names an account that includes the user. Under the account database's
  // lock.
  bool NamedAccountIncludes(const std::string& userName) const;
  // The location, time and ban tests that both answers share.
  bool PassesLocationTimeAndBan(IRequestSession& session, BOOL skipFilters);
  bool LocationAllows(const std::string& address) const;
  // The window of a grant now: the time filter's next change with a time test, else none.
  CAllowedWindow WindowNow();
};
