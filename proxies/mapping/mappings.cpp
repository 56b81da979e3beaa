/*
 * Keeps the ordered mapping rules and the default target under the list's lock. FindMapping walks
 * the rules from the head and falls back to the default. Saves rewrite the key from scratch with
 * rules numbered from 0. Loads sort the "Mapping" subkeys by their number. An archive load takes
 * the default's fields only after the list has been read without error.
 */
#include "proxies/mapping/mappings.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CMappings, CLockableList, 1)

namespace {

const char kRulePrefix[] = "Mapping";
// The length without the terminating null, 7.
constexpr size_t kRulePrefixLength = sizeof kRulePrefix - 1;

// The number after "Mapping" in a rule's subkey name; ULLONG_MAX when none follows.
unsigned long long RuleNumber(const std::string& name) {
  const std::string digits = name.substr(kRulePrefixLength);
  // At most 18 digits keeps stoull below ULLONG_MAX, so it cannot overflow; "Mapping" alone or
  // "MappingA" gets ULLONG_MAX and sorts last.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return ULLONG_MAX;
  return std::stoull(digits);
}

// The rule subkeys of keyPath in list order.
std::vector<std::string> RuleKeysInOrder(const std::string& keyPath) {
  std::vector<std::pair<unsigned long long, std::string>> rules;
  for (const std::string& name : RegGetSubKeyNames(keyPath)) {
    // The prefix is compared with case, so "mapping0" is not a rule.
    if (name.compare(0, kRulePrefixLength, kRulePrefix) != 0) continue;
    rules.emplace_back(RuleNumber(name), name);
  }
  // stable_sort keeps the store's order among equal numbers, such as "Mapping01" and "Mapping1",
  // both 1, or all unnumbered names.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& rule : rules) names.push_back(std::move(rule.second));
  return names;
}

}  // namespace

CMappings::CMappings() : CLockableList(RUNTIME_CLASS(CMapping)) {}

CMappings::~CMappings() { DeleteAll(); }

void CMappings::DeleteAll() {
  CLockGuard<CLockableList> guard(*this);
  // The list owns its rules, so each is deleted before the pointers are dropped.
  for (CObject* pRule : collection_) delete pRule;
  collection_.clear();
}

void CMappings::AddMapping(CMapping* pRule) {
  CLockGuard<CLockableList> guard(*this);
  AddTail(pRule);
}

BOOL CMappings::FindMapping(IRequestSession& session, CHostPort& target) {
  BOOL allowDefault = FALSE;
  CHostPort fallback;
  {
    // The default is copied while the lock is held and handed out after it is released.
    CLockGuard<CLockableList> guard(*this);
    try {
      for (CObject* pObject : collection_) {
        auto* pRule = static_cast<CMapping*>(pObject);
        if (pRule == nullptr || !pRule->Matches(session)) continue;
        target.Host = pRule->Target.Host;
        target.Port = pRule->Target.Port;
        return TRUE;
      }
    } catch (...) {
      return FALSE;
    }
    allowDefault = AllowDefault;
    fallback.Host = Default.Host;
    fallback.Port = Default.Port;
  }
  if (!allowDefault) return FALSE;
  target.Host = fallback.Host;
  target.Port = fallback.Port;
  return TRUE;
}

void CMappings::Serialize(CArchive& ar) {
  CLockGuard<CLockableList> guard(*this);
  if (ar.IsStoring()) {
    ar << AllowDefault << Default.Host << Default.Port;
    CLockableList::Serialize(ar);
    return;
  }
  BOOL allowDefault = FALSE;
  CHostPort fallback;
  // Read into locals so that the held default is only replaced after the list reports no serialize
  // error.
  ar >> allowDefault >> fallback.Host >> fallback.Port;
  CLockableList::Serialize(ar);
  const std::string error = GetSerializeError();
  if (!error.empty()) throw CArchiveException(CArchiveException::generic, error);
  AllowDefault = allowDefault;
  Default.Host = fallback.Host;
  Default.Port = fallback.Port;
}

void CMappings::SaveToRegistry(const std::string& keyPath) {
  CLockGuard<CLockableList> guard(*this);
  const char* key = keyPath.c_str();
  // The whole tree is removed first so rules deleted since the last save vanish; null entries are
  // skipped without taking a number, so numbers stay contiguous.
  RegDeleteTree(key);
  RegSetInt(key, "AllowDefault", static_cast<DWORD>(AllowDefault));
  Default.SaveToRegistry(keyPath);
  unsigned number = 0;
  for (CObject* pObject : collection_) {
    if (pObject == nullptr) continue;
    static_cast<CMapping*>(pObject)->SaveToRegistry(keyPath + "\\" + kRulePrefix +
                                                     std::to_string(number++));
  }
}

void CMappings::LoadFromRegistry(const std::string& keyPath) {
  CLockGuard<CLockableList> guard(*this);
  // A missing value allows the default, unlike the member's FALSE.
  AllowDefault = static_cast<BOOL>(RegGetInt(keyPath.c_str(), "AllowDefault", 1));
  Default.LoadFromRegistry(keyPath);
  // DeleteAll takes the list's lock again while this call holds it.
  DeleteAll();
  for (const std::string& name : RuleKeysInOrder(keyPath)) {
    auto* pRule = new CMapping();
    pRule->LoadFromRegistry(keyPath + "\\" + name);
    AddTail(pRule);
  }
}
