/*
 * Serializes the text map under its lock through RecordFailureOf, so no failure leaves Serialize;
 * a load reads all pairs into a scratch map before replacing the entries.
 */
#include "framework/lockable_string_map.h"

#include "framework/archive.h"

IMPLEMENT_SERIAL(CLockableStringMap, CObject, 1)

namespace {
// Each pair takes at least the length bytes of its two texts.
constexpr size_t kMinBytesPerPair = 2;
}  // namespace

BOOL CLockableStringMap::Lookup(const std::string& key, std::string& rValue) const {
  auto it = collection_.find(key);
  if (it == collection_.end()) return FALSE;
  rValue = it->second;
  return TRUE;
}

void CLockableStringMap::Serialize(CArchive& ar) {
  CLockGuard<CLockableStringMap> guard(*this);
  RecordFailureOf(
      [&] {
        if (ar.IsStoring()) {
          ar.WriteCount(collection_.size());
          for (const auto& [key, value] : collection_) ar << key << value;
          return;
        }
        const DWORD count = ar.ReadCountBounded(kMinBytesPerPair);
        LoadWhole(
            [&](Entries& scratch) {
              for (DWORD i = 0; i < count; ++i) {
                std::string key;
                std::string value;
                ar >> key >> value;
                // Assigning rather than inserting makes a repeated key keep its last value: pairs
                // k=a then k=b leave b.
                scratch[key] = std::move(value);
              }
            },
            [](Entries&) {});
      },
      "the string map could not be serialized");
}
