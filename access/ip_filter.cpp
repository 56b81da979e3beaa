#include "access/ip_filter.h"

#include <cctype>

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CIPFilter, CObject, 1)

namespace {

// Every dotted part takes this many characters in the compiled form.
constexpr size_t kPartWidth = 3;

// A part without wildcards, padded with leading zeros to three characters; a part of any other
// length contributes nothing.
std::string PaddedPart(const std::string& part) {
  if (part.empty() || part.size() > kPartWidth) return "";
  return std::string(kPartWidth - part.size(), '0') + part;
}

// A pattern's part that holds a *.
std::string WildcardPart(std::string part) {
  if (part == "*") return "???";
  if (part.size() == 2) {
    if (part[0] == '*' && std::isdigit(static_cast<unsigned char>(part[1]))) {
      return "??" + part.substr(1);
    }
    return part.substr(0, 1) + "??";
  }
  if (part.size() == kPartWidth) {
    for (char& c : part) {
      if (c == '*') c = '?';
    }
    return part;
  }
  return "";
}

// The text cut at each "." with each part compiled by `compilePart`, in order.
template <class CompilePart>
std::string CompileParts(const std::string& text, CompilePart compilePart) {
  std::string compiled;
  size_t begin = 0;
  for (;;) {
    const size_t dot = text.find('.', begin);
    compiled += compilePart(text.substr(begin, dot - begin));
    if (dot == std::string::npos) return compiled;
    begin = dot + 1;
  }
}

}  // namespace

void CIPFilter::Compile() {
  InternalFilter = CompileParts(Filter, [](const std::string& part) {
    return part.find('*') == std::string::npos ? PaddedPart(part) : WildcardPart(part);
  });
}

BOOL CIPFilter::Match(const std::string& address) const {
  const std::string compiled = CompileParts(address, PaddedPart);
  for (size_t i = 0; i < InternalFilter.size(); ++i) {
    if (InternalFilter[i] == '?') continue;
    if (i >= compiled.size() || compiled[i] != InternalFilter[i]) return FALSE;
  }
  return TRUE;
}

void CIPFilter::Serialize(CArchive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar << InternalFilter << Filter;
  } else {
    ar >> InternalFilter >> Filter;
  }
}

void CIPFilter::SaveToRegistry(const std::string& keyPath) {
  RegSetString(keyPath.c_str(), "InternalFilter", InternalFilter.c_str());
  RegSetString(keyPath.c_str(), "Filter", Filter.c_str());
}

void CIPFilter::LoadFromRegistry(const std::string& keyPath) {
  InternalFilter = RegGetString(keyPath.c_str(), "InternalFilter", "");
  Filter = RegGetString(keyPath.c_str(), "Filter", "");
}
