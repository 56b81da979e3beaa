#include "proxies/www/http_header.h"

#include "engine/text_helpers.h"

void CHTTPHeaderList::Add(const std::string& name, const std::string& value) {
  m_Headers.emplace_back(name, value);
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
  std::string text;
  for (const CHTTPHeader& header : m_Headers) {
    text += header.m_Name;
    text += ": ";
    text += header.m_Value;
    text += "\r\n";
  }
  return text;
}
