#include "proxies/www/http_header.h"

#include <utility>

#include "engine/text_helpers.h"

namespace {

// Room made at a list's first header: a message's usual headers fit without the list growing.
constexpr size_t kUsualHeaderCount = 16;

}  // namespace

void CHTTPHeaderList::Add(const std::string& name, const std::string& value) {
  Add(std::string(name), std::string(value));
}

void CHTTPHeaderList::Add(std::string&& name, std::string&& value) {
  if (m_Headers.capacity() == 0) m_Headers.reserve(kUsualHeaderCount);
  m_Headers.emplace_back(std::move(name), std::move(value));
}

bool CHTTPHeaderList::Remove(const std::string& name) {
  for (auto it = m_Headers.begin(); it != m_Headers.end(); ++it) {
    if (TextEqualsNoCase(it->m_Name, name)) {
      m_Headers.erase(it);
      return true;
    }
  }
  return false;
}

std::string CHTTPHeaderList::Get(const std::string& name) const {
  for (const CHTTPHeader& header : m_Headers) {
    if (TextEqualsNoCase(header.m_Name, name)) return header.m_Value;
  }
  return "";
}

bool CHTTPHeaderList::Has(const std::string& name) const {
  for (const CHTTPHeader& header : m_Headers) {
    if (TextEqualsNoCase(header.m_Name, name)) return true;
  }
  return false;
}

void CHTTPHeaderList::Set(const std::string& name, const std::string& value) {
  bool found = false;
  for (CHTTPHeader& header : m_Headers) {
    if (TextEqualsNoCase(header.m_Name, name)) {
      header.m_Value = value;
      found = true;
    }
  }
  if (!found) Add(name, value);
}

std::string CHTTPHeaderList::Format() const {
  size_t length = 0;
  for (const CHTTPHeader& header : m_Headers) {
    length += header.m_Name.size() + header.m_Value.size() + 4;  // ": " and "\r\n"
  }
  std::string text;
  text.reserve(length);
  for (const CHTTPHeader& header : m_Headers) {
    text += header.m_Name;
    text += ": ";
    text += header.m_Value;
    text += "\r\n";
  }
  return text;
}
