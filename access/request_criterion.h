// CRequestCriterion: one condition on a session, such as "the HTTP method equals POST", "the
// user is a member of group Staff" or "the client's address does not begin with 10.". It
// compares the session's answer for request variable DataIndex (or, for variable 18, the
// request header VariableName) with Value by Comparison, and Not inverts the result.
//
// Serialized form: the base's Name and Description, Comparison, DataIndex (32-bit),
// VariableName (text), Not (32-bit), then Value's own form.
// Registry form: "Type" (the class name), "Name", "Description", DWORDs "Comparison" and
// "DataIndex", string "VariableName", DWORD "Not", then Value's values in the same key.
#pragma once

#include <string>

#include "access/filter_component.h"
#include "access/kv_data_object.h"
#include "access/request_variable.h"

class IRequestSession;

class CRequestCriterion : public CFilterComponent {
  DECLARE_SERIAL(CRequestCriterion)

 public:
  CRequestCriterion() = default;
  CRequestCriterion(const CRequestCriterion&) = delete;
  CRequestCriterion& operator=(const CRequestCriterion&) = delete;

  void Serialize(CArchive& ar) override;
  // Rebuilds Description from the condition and answers it; a variable of no known kind leaves
  // Description as it is.
  std::string Describe() override;
  void SaveToRegistry(const std::string& keyPath) override;
  // Missing values give 0, 0, an empty text and 0, and Value's defaults.
  void LoadFromRegistry(const std::string& keyPath) override;

  // Whether the condition holds for the session. A criterion whose Comparison does not suit
  // its value's DataType is unusable: FALSE, also with Not.
  virtual BOOL Evaluate(IRequestSession& session);
  // The authentication level, 0 to 3, that the session must have for the condition to hold;
  // 3 means that no level will do. Only a criterion on the authentication level asks for a
  // level; any other asks 0 when it holds and 3 when it does not.
  virtual int RequiredLevel(IRequestSession& session);

  DWORD Comparison = CompareEquals;
  DWORD DataIndex = 0;
  std::string VariableName;  // header (18), group (32) or dialer profile (33) name
  CKVDataObject Value;
  BOOL Not = FALSE;

  // Whether Comparison suits Value's DataType at all.
  BOOL IsUsable() const;

 protected:
  // The comparison of the fact s with Value; comparisons past maxComparison are FALSE.
  BOOL Compare(const CKVDataObject& s, DWORD maxComparison) const;
  // Description := the condition on the variable in the form its kind gives (namesHeader: the
  // form that names the header VariableName); a variable of another kind leaves it unchanged.
  void DescribeAs(const VariableInfo& variable, bool namesHeader);

 private:
  // Whether the session's user is in the group VariableName of the account database.
  BOOL UserIsMemberOfGroup(IRequestSession& session) const;
};
