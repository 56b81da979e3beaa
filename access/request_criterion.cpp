/*
 * Evaluates one request criterion: it takes a fact for DataIndex from the session, a header field,
 * group membership or a dialer's state, compares it with Value by Comparison and applies Not.
 * IsUsable gates Evaluate, so a comparison unsuited to the value's kind answers FALSE before
 * anything is fetched. RequiredLevel turns a criterion on the authentication level into the lowest
 * level that meets it, and any other criterion into 0 or kNoLevel. Describe rebuilds Description
 * from the variable table.
 */
#include "access/request_criterion.h"

#include <algorithm>

#include "access/group_member_database.h"
#include "access/request_session.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CRequestCriterion, CFilterComponent, 1)

namespace {

// The level that no session can reach.

int ClampLevel(LONGLONG level) {
  // A LONGLONG argument lets callers pass v + 1 without overflow at the LONG maximum; the result
  // always lies in 0 to kNoLevel.
  return static_cast<int>(std::clamp<LONGLONG>(level, 0, kNoLevel));
}

// The first n characters of the text, or all of it when it is shorter.
std::string Left(const std::string& text, size_t n) { return text.substr(0, n); }
std::string Right(const std::string& text, size_t n) {
  // A suffix longer than the fact gives the whole fact, which then cannot equal that longer
  // suffix.
  return n >= text.size() ? text : text.substr(text.size() - n);
}

}  // namespace

void CRequestCriterion::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    // Value follows these four fields in both directions, after the base class's state.
    ar << Comparison << DataIndex << VariableName << Not;
  } else {
    ar >> Comparison >> DataIndex >> VariableName >> Not;
  }
  Value.Serialize(ar);
}

void CRequestCriterion::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // The class name is written as "Type" before the base values; LoadFromRegistry does not read it
  // back.
  RegSetString(key, "Type", GetRuntimeClass()->m_lpszClassName);
  CFilterComponent::SaveToRegistry(keyPath);
  RegSetInt(key, "Comparison", Comparison);
  RegSetInt(key, "DataIndex", DataIndex);
  RegSetString(key, "VariableName", VariableName.c_str());
  RegSetInt(key, "Not", static_cast<DWORD>(Not));
  Value.SaveToRegistry(keyPath);
}

void CRequestCriterion::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  CFilterComponent::LoadFromRegistry(keyPath);
  Comparison = RegGetInt(key, "Comparison", 0);
  DataIndex = RegGetInt(key, "DataIndex", 0);
  VariableName = RegGetString(key, "VariableName", "");
  Not = static_cast<BOOL>(RegGetInt(key, "Not", 0));
  Value.LoadFromRegistry(keyPath);
}

BOOL CRequestCriterion::IsUsable() const {
  const DWORD type = Value.DataType;
  // Group and dialer profile names are usable with any comparison: they do not compare.
  if (type > KindYesNo) return TRUE;
  switch (Comparison) {
    case CompareEquals: return type <= KindDouble;
    case CompareGreaterThan:
    // Ordering needs a number: texts are not usable with greater or less, though GreaterThan could
    // order them.
    case CompareLessThan: return type == KindSigned || type == KindUnsigned || type == KindDouble;
    case CompareContains:
    case CompareBeginsWith:
    case CompareEndsWith:
    case CompareIsEmpty: return type == KindText;
    case CompareIsTrue:
    case CompareIsFalse: return type == KindYesNo;
    default: return FALSE;
  }
}

BOOL CRequestCriterion::Compare(const CKVDataObject& s, DWORD maxComparison) const {
  // A code beyond the bound fails; Evaluate passes CompareIsFalse as the bound.
  if (Comparison > maxComparison) return FALSE;
  const std::string& v = Value.strData;
  switch (Comparison) {
    case CompareEquals: return s.Equals(Value);
    case CompareGreaterThan: return s.GreaterThan(Value);
    case CompareLessThan: return s.LessThan(Value);
    case CompareContains:
      // Both sides are upper-cased so the search ignores case; an empty value is found in every
      // text.
      return TextUpperCase(s.strData).find(TextUpperCase(v)) != std::string::npos;
    // Compares the fact's first v.size() characters: fact "Alpha-7" begins with "alp".
    case CompareBeginsWith: return TextEqualsNoCase(Left(s.strData, v.size()), v);
    case CompareEndsWith: return TextEqualsNoCase(Right(s.strData, v.size()), v);
    // The text and yes/no tests read strData or nData whatever the fact's DataType is.
    case CompareIsEmpty: return s.strData.empty();
    case CompareIsTrue: return s.nData != 0;
    case CompareIsFalse: return s.nData == 0;
    default: return FALSE;
  }
}

BOOL CRequestCriterion::UserIsMemberOfGroup(IRequestSession& session) const {
  const std::string userName = session.GetSessionUserName();
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  // A name that is not found includes nobody.
  CFilterComponent* pGroup = accounts.FindUserOrGroup(VariableName, TRUE);
  return pGroup != nullptr && pGroup->Includes(userName);
}

BOOL CRequestCriterion::Evaluate(IRequestSession& session) {
  // An unusable criterion answers FALSE even with Not set, since this return comes before the
  // negation.
  if (!IsUsable()) return FALSE;
  BOOL result = FALSE;
  if (DataIndex == VarUserIsMemberOf) {
    result = UserIsMemberOfGroup(session);
  } else if (DataIndex == VarDialerIsOnLine) {
    result = SessionEngine().IsDialerProfileOnline(VariableName);
  } else {
    CKVDataObject fact;
    // Header criteria name their field in VariableName; the other indexes fetch the fact by
    // number.
    if (DataIndex == VarHTTPHeaderField) {
      session.GetHeaderField(VariableName, fact);
    } else {
      session.GetVariable(DataIndex, fact);
    }
    result = Compare(fact, CompareIsFalse);
  }
  return Not ? !result : result;
}

int CRequestCriterion::RequiredLevel(IRequestSession& session) {
  // Criteria on other variables do not depend on the level: they pass at any level (0) or at none.
  if (DataIndex != VarAuthenticationLevel) return Evaluate(session) ? 0 : kNoLevel;
  // A level outside 0..3 answers as the nearest level that gives the same result.
  const LONGLONG v = Value.nData;
  switch (Comparison) {
    case CompareEquals:
      // With Not, "equals v" fails only at level v: v 0 makes 1 the lowest passing level, any
      // other v lets 0 pass.
      if (Not) return v == 0 ? 1 : 0;
      return v >= 0 && v <= kNoLevel ? static_cast<int>(v) : kNoLevel;
    case CompareGreaterThan: {
      // Greater than v needs at least v + 1: v 1 gives 2, v -5 clamps to 0 and a v beyond the
      // range clamps to kNoLevel.
      if (!Not) return ClampLevel(v + 1);
      CKVDataObject current;
      // Not greater than v means at most v, which no raise can reach, so the session's current
      // level decides: above v refuses, otherwise 0.
      session.GetVariable(VarAuthenticationLevel, current);
      return current.nData > v ? kNoLevel : 0;
    }
    // With Not, "less than v" means at least v, clamped to the level range.
    case CompareLessThan: return Not ? ClampLevel(v) : 0;
    default: return kNoLevel;
  }
}

void CRequestCriterion::DescribeAs(const VariableInfo& variable, bool namesHeader) {
  // The negation carries its own trailing space, so an unset Not leaves no gap: with Not, name N
  // and comparison C the text starts "Not N C".
  const char* negation = Not ? "Not " : "";
  const char* comparison = GetComparisonName(Comparison);
  switch (variable.kind) {
    case KindSigned:
      Description = FormatString("%s%s %s %i", negation, variable.name, comparison, Value.nData);
      break;
    case KindUnsigned:
      Description = FormatString("%s%s %s %u", negation, variable.name, comparison, Value.dwData);
      break;
    case KindText:
      // For header criteria the field name in VariableName sits between the variable's name and
      // the comparison; text values are quoted.
      Description = namesHeader ? FormatString("%s%s %s %s \"%s\"", negation, variable.name,
                                               VariableName.c_str(), comparison,
                                               Value.strData.c_str())
                                : FormatString("%s%s %s \"%s\"", negation, variable.name,
                                               comparison, Value.strData.c_str());
      break;
    case KindDouble:
      Description = FormatString("%s%s %s %g", negation, variable.name, comparison, Value.dData);
      break;
    case KindYesNo:
      Description = FormatString("%s%s %s", negation, variable.name, comparison);
      break;
    // Other kinds leave Description as it was.
    default: break;
  }
}

std::string CRequestCriterion::Describe() {
  if (DataIndex == VarUserIsMemberOf) {
    Description = FormatString("User is %smember of group %s", Not ? "not " : "",
                               VariableName.c_str());
  } else if (DataIndex == VarDialerIsOnLine) {
    Description = FormatString("Dialer %s is %son line", VariableName.c_str(), Not ? "not " : "");
  } else if (const VariableInfo* pVariable = FindRequestVariable(DataIndex)) {
    DescribeAs(*pVariable, DataIndex == VarHTTPHeaderField);
  }
  return Description;
}
