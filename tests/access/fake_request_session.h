// Doubles for the tests of request criteria and rights, and the typed values they answer. The
// session answers the request variables and header fields it was given, its user, levels and
// client address, and records what a right does to the end of its allowed time window; the
// cached object answers the purge variables it was given.
#pragma once

#include <map>
#include <string>

#include "access/kv_data_object.h"
#include "access/purge_entry.h"
#include "access/request_session.h"
#include "access/request_variable.h"

inline CKVDataObject Int(LONG n) {
  CKVDataObject value;
  value.SetInt(n);
  return value;
}
inline CKVDataObject Dword(DWORD n) {
  CKVDataObject value;
  value.SetDWORD(n);
  return value;
}
inline CKVDataObject Text(const std::string& text) {
  CKVDataObject value;
  value.SetString(text);
  return value;
}
inline CKVDataObject Double(double d) {
  CKVDataObject value;
  value.SetDouble(d);
  return value;
}
// A value of one of the variable kinds beyond the four basic types.
inline CKVDataObject OfKind(DWORD kind, LONG n = 0, const std::string& text = "") {
  CKVDataObject value;
  value.DataType = kind;
  value.nData = n;
  value.strData = text;
  return value;
}

class FakeRequestSession : public IRequestSession {
 public:
  void GetVariable(DWORD index, CKVDataObject& value) override {
    switch (index) {
      case VarClientIPNumber: value.SetString(clientAddress); return;
      case VarUserName: value.SetString(userName); return;
      case VarAuthenticationLevel: value.SetInt(static_cast<LONG>(authLevel)); return;
      case VarServerIPAddress: value.SetString(serverAddress); return;
      default: break;
    }
    auto it = variables.find(index);
    if (it != variables.end()) value = it->second;
  }
  void GetHeaderField(const std::string& name, CKVDataObject& value) override {
    auto it = headers.find(name);
    if (it != headers.end()) value.SetString(it->second);
  }
  std::string GetSessionUserName() override { return userName; }
  DWORD GetAuthLevel() override { return authLevel; }
  void SetAuthLevel(DWORD level) override { authLevel = level; }
  DWORD GetLoginLevel() override { return loginLevel; }
  std::string GetClientAddress() override { return clientAddress; }
  void SetAllowedUntil(const COleDateTime& until) override {
    hasEndTime = true;
    allowedUntil = until;
  }
  void ClearAllowedUntil() override { hasEndTime = false; }

  void SetText(DWORD index, const std::string& text) { variables[index].SetString(text); }
  void SetInt(DWORD index, LONG number) { variables[index].SetInt(number); }
  void SetDWORD(DWORD index, DWORD number) { variables[index].SetDWORD(number); }

  std::map<DWORD, CKVDataObject> variables;
  std::map<std::string, std::string> headers;
  std::string userName = "alice";
  DWORD authLevel = 0;
  DWORD loginLevel = 0;
  std::string clientAddress = "192.168.1.10";
  std::string serverAddress = kNoServerAddress;
  bool hasEndTime = false;
  COleDateTime allowedUntil;
};

// A cached object for cache-purge criteria: it answers the purge variables it was given.
class FakePurgeEntry : public IPurgeEntry {
 public:
  void GetVariable(DWORD index, CKVDataObject& value) override {
    auto it = variables.find(index);
    if (it != variables.end()) value = it->second;
  }
  std::map<DWORD, CKVDataObject> variables;
};
