// CIPFilter: a set of IPv4 addresses written as a dotted pattern with the wildcards * and ?
// (192.168.1.*, 10.*). The pattern is compiled to three characters per dotted part, digits and
// ? for any character, and an address matches when its own compiled text agrees with every
// position of the compiled pattern: a shorter pattern is a prefix, an empty one matches all.
#pragma once

#include <string>

#include "framework/serializable.h"

class CIPFilter : public CObject {
  DECLARE_SERIAL(CIPFilter)

 public:
  CIPFilter() = default;

  // Sets InternalFilter from Filter.
  void Compile();
  // Whether the dotted address matches InternalFilter as it stands (nothing is compiled here).
  BOOL Match(const std::string& address) const;

  // InternalFilter, then Filter, as texts.
  void Serialize(CArchive& ar) override;
  // String values "InternalFilter", then "Filter", under the subkey keyPath of the product key.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Reads "InternalFilter" and "Filter", each defaulting to an empty text.
  virtual void LoadFromRegistry(const std::string& keyPath);

  // The pattern as the administrator wrote it.
  std::string Filter;
  // The compiled pattern.
  std::string InternalFilter;
};
