// CRight: who may do one thing (use a service, start and stop services, edit users, ...). A
// list of recipients that it owns, each covering sessions by user or group, address, time of
// day and request. A right of type 0 to 2 may include the engine's global right of its type:
// IncludeDefaultRights 1 grants when either grants, 2 only when both grant, 0 ignores it.
// A global right never consults a default itself.
//
// Evaluating a right reads its configuration and changes nothing in it; what it changes is
// the session: the end of the allowed time window, taken from the recipients whose grant
// decided the answer, and, for a session at level 1 that can log in only at level 1 and is
// not covered, its level, lowered to 0.
//
// Serialized form: RightType, Description, IncludeDefaultRights, then the recipients as a list
// of objects with their class names. Registry form: DWORD "RightType", string "Description",
// DWORD "IncludeDefaultRights", and each recipient under "<key>\Recipient<i>", i from 0.
#pragma once

#include <string>

#include "access/recipient.h"
#include "access/right_type.h"
#include "framework/lockable_list.h"

class IRequestSession;

class CRight : public CObject {
  DECLARE_SERIAL(CRight)

 public:
  CRight();
  // Deletes every recipient.
  ~CRight() override;
  CRight(const CRight&) = delete;
  CRight& operator=(const CRight&) = delete;

  // The lock of the recipient list, which also guards the right's own fields.
  void Lock(DWORD timeout = kLockTimeout) { Recipients.Lock(timeout); }
  void Unlock() { Recipients.Unlock(); }

  // The level, 0 to 3, the session needs to be granted the right; 3 when no level will do.
  // With skipFilters the recipients' ban and request filters are not applied (the session's
  // request is not known yet). When a level below 3 is answered, the session's end time is
  // set from the recipients that gave that level, or cleared when one of them has no time
  // test.
  int GetRequiredLevel(IRequestSession& session, BOOL skipFilters);
  // Whether the right is granted to the session as it is: its user must be an enabled account
  // and some recipient must cover it. The recipient that grants it sets the session's end
  // time when it has a time test.
  BOOL IsAllowed(IRequestSession& session, BOOL skipFilters);

  // Appends the recipient, which the right then owns, unless that very object is listed.
  void AddRecipient(CRecipient* pRecipient);
  // Appends a new recipient for the user or group of that name.
  void AddRecipientCopy(const std::string& name);

  // A load that fails throws the archive's exception and leaves the right as it was.
  void Serialize(CArchive& ar) override;
  // Replaces the key with everything below it.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Missing values give type 0, an empty description and IncludeDefaultRights 1; every
  // subkey becomes a recipient, in the registry's order, in place of the recipients held.
  virtual void LoadFromRegistry(const std::string& keyPath);

  LONG RightType = 0;
  std::string Description;
  LONG IncludeDefaultRights = 1;  // 0 alone, 1 either grants, 2 both must grant
  CLockableList Recipients;

 private:
  // The global right that this right includes (for types 0 to 2 and IncludeDefaultRights 1
  // or 2), with the way it combines; for the global right itself none, combining as 0.
  CRight* IncludedDefault(LONG& combine);
  // The answers with the window of the grant; consultDefault FALSE for a default right.
  int AssessLevel(IRequestSession& session, BOOL skipFilters, bool consultDefault,
                  CAllowedWindow& window);
  BOOL AssessAllowed(IRequestSession& session, BOOL skipFilters, bool consultDefault,
                     CAllowedWindow& window);
  // The recipients' own answers, walked under the list's lock.
  int RecipientsLevel(IRequestSession& session, BOOL skipFilters, CAllowedWindow& window);
  BOOL RecipientsAllow(IRequestSession& session, BOOL skipFilters, CAllowedWindow& window);
};

// The start-up step on the global rights (kRightTypeCount of them, by type): a right that has
// no description gets its type, its default description and its default recipient; a right
// that has a description is left as it is.
void CreateDefaultRights(CRight* rights);
