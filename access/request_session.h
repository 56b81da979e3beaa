// IRequestSession: what request criteria, request filters and rights ask of a session. Every
// session of the engine answers it: the request variables and header fields of its protocol,
// its user and authentication level, and the end of its allowed time window, which rights set.
#pragma once

#include <string>

#include "platform/ole_types.h"
#include "platform/win_types.h"

// The level that no session reaches: what a rule that refuses answers.
constexpr int kNoLevel = 3;

class CKVDataObject;

class IRequestSession {
 public:
  virtual ~IRequestSession() = default;

  // Fills value with request variable `index` (see RequestVariable); a variable the session
  // does not know leaves the default answer (DataType 0, nData 0, strData empty). Yes/no
  // variables are answered as signed numbers.
  virtual void GetVariable(DWORD index, CKVDataObject& value) = 0;
  // Fills value with the request header that `name` names; sessions without request headers
  // leave it as it is.
  virtual void GetHeaderField(const std::string& name, CKVDataObject& value) = 0;

  // The account name the session runs as.
  virtual std::string GetSessionUserName() = 0;
  // The session's authentication level: 0 no known user, 1 assumed or plain password, 2
  // challenge digest or console.
  virtual DWORD GetAuthLevel() = 0;
  virtual void SetAuthLevel(DWORD level) = 0;
  // The highest level a client can log in at through the session's own protocol.
  virtual DWORD GetLoginLevel() = 0;
  // The client's dotted address.
  virtual std::string GetClientAddress() = 0;

  // The session's allowed time window ends at `until` (local time); the session ends then.
  virtual void SetAllowedUntil(const COleDateTime& until) = 0;
  // The session's allowed time has no end.
  virtual void ClearAllowedUntil() = 0;
};
