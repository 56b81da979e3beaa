// CMapping: one rule of a port mapping. A session that the rule fits goes to its Target. A rule
// may be limited to the times when a dial-up entry is connected, to one user (or the members of
// one group) and to client addresses that match one of its included patterns and none of its
// excluded ones (patterns as CIPFilter takes them: 192.168.1.*, 10.?.*). A disabled rule fits
// no session.
//
// Serialized form: Enabled, SpecifyUser, SpecifyLocation (DWORD each), UserName (text),
// DialerDependent (DWORD), DUNConnectoid (text), the target's Host (text) and Port (DWORD), then
// IncludedLocations and ExcludedLocations, each a count and that many texts.
// Registry form, in the key its owner names: DWORD "Enabled", "SpecifyUser", "SpecifyLocation",
// string "UserName", DWORD "DialerDependent", string "DUNConnectoid", string "Host", DWORD
// "Port"; subkeys "IncludedLocations" and "ExcludedLocations" with one DWORD value 0 per
// pattern, named by the pattern.
#pragma once

#include <string>
#include <vector>

#include "framework/serializable.h"
#include "proxies/mapping/host_port.h"

class IRequestSession;

class CMapping : public CObject {
  DECLARE_SERIAL(CMapping)

 public:
  CMapping() = default;

  // Whether the rule fits the session, tested in this order: enabled; when DialerDependent, the
  // dial-up entry DUNConnectoid connected; when SpecifyUser, UserName an account of the account
  // database (under its lock) that includes the session's user; when SpecifyLocation, the
  // client address matching an included pattern (an empty list matches nothing) and no
  // excluded one.
  BOOL Matches(IRequestSession& session);

  void Serialize(CArchive& ar) override;
  // Writes the eight values, then each pattern list's subkey afresh.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Reads the values (Enabled 1 and the rest 0 or empty when missing) and refills both lists
  // from their subkeys; a missing subkey leaves its list empty.
  virtual void LoadFromRegistry(const std::string& keyPath);

  CHostPort Target;
  BOOL DialerDependent = FALSE;
  std::string DUNConnectoid;
  BOOL Enabled = TRUE;
  BOOL SpecifyUser = FALSE;
  BOOL SpecifyLocation = FALSE;
  std::string UserName;
  std::vector<std::string> IncludedLocations;
  std::vector<std::string> ExcludedLocations;

 private:
  bool UserFits(const std::string& sessionUser) const;
  bool LocationFits(const std::string& clientAddress) const;
};
