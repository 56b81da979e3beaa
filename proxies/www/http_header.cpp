/*
 * Keeps header lines in a vector in the order they were added. Every lookup walks it from the
 * front, comparing names with TextEqualsNoCase, so duplicates stay in the list and the first match
 * wins for Get and Remove.
 */
#include "proxies/www/http_header.h"

#include <utility>

#include "engine/text_helpers.h"

namespace {

// Room made at a list's first header: a message's usual headers fit without the list growing.
constexpr size_t kUsualHeaderCount = 16;

}  // namespace

void CHTTPHeaderList::Add(const std::string& name, const std::string& value) {
  // Copies both strings and hands them to the moving overload, so the reserve happens in one
  // place.
  Add(std::string(name), std::string(value));
}

void CHTTPHeaderList::Add(std::string&& name, std::string&& value) {
  // This runs only while the vector has never allocated; Clear leaves the capacity, so a cleared
  // list does not reserve again.
  if (headers_.capacity() == 0) headers_.reserve(kUsualHeaderCount);
  headers_.emplace_back(std::move(name), std::move(value));
}

bool CHTTPHeaderList::Remove(const std::string& name) {
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (TextEqualsNoCase(it->name, name)) {
      headers_.erase(it);
      return true;
    }
  }
  return false;
}

std::string CHTTPHeaderList::Get(const std::string& name) const {
  for (const CHTTPHeader& header : headers_) {
    if (TextEqualsNoCase(header.name, name)) return header.value;
  }
  return "";
}

bool CHTTPHeaderList::Has(const std::string& name) const {
  for (const CHTTPHeader& header : headers_) {
    if (TextEqualsNoCase(header.name, name)) return true;
  }
  return false;
}

void CHTTPHeaderList::Set(const std::string& name, const std::string& value) {
  bool found = false;
  for (CHTTPHeader& header : headers_) {
    if (TextEqualsNoCase(header.name, name)) {
      // There is no break, so every duplicate gets the value, and found stops Add from appending
      // another.
      header.value = value;
      found = true;
    }
  }
  if (!found) Add(name, value);
}

std::string CHTTPHeaderList::Format() const {
  size_t length = 0;
  for (const CHTTPHeader& header : headers_) {
    length += header.name.size() + header.value.size() + 4;  // ": " and "\r\n"
  }
  std::string text;
  // Sized from the first pass so the appends never reallocate; for example, "Host" with "a" adds
  // 4+1+4 = 9 bytes.
  text.reserve(length);
  for (const CHTTPHeader& header : headers_) {
    text += header.name;
    text += ": ";
    text += header.value;
    text += "\r\n";
  }
  return text;
}
