// CHTTPHeader: one header line of a request or response, its name and its value; and the list
// of them in arrival order, whose lookups compare names without regard to case.
#pragma once

#include <string>
#include <vector>

class CHTTPHeader {
 public:
  CHTTPHeader() = default;
  CHTTPHeader(std::string name, std::string value)
      : m_Name(std::move(name)), m_Value(std::move(value)) {}

  std::string m_Name;
  std::string m_Value;
};

class CHTTPHeaderList {
 public:
  // Appends a header.
  void Add(const std::string& name, const std::string& value);
  // Deletes the first header of that name; FALSE when there is none.
  bool Remove(const std::string& name);
  // The first value of that name, or "" when there is none.
  std::string Get(const std::string& name) const;
  // Whether a header of that name is present.
  bool Has(const std::string& name) const;
  // Gives every header of that name the value; appends one when there is none.
  void Set(const std::string& name, const std::string& value);
  void Clear() { m_Headers.clear(); }

  // Each header as "name: value\r\n", in order.
  std::string Format() const;

  const std::vector<CHTTPHeader>& Entries() const { return m_Headers; }
  bool IsEmpty() const { return m_Headers.empty(); }

 private:
  std::vector<CHTTPHeader> m_Headers;
};

// The header lines of a request or response, fed one byte at a time after the first line: a
// name up to ":", then a value up to the line feed, whose leading blanks are dropped (trailing
// ones stay); carriage returns are ignored. A line without a colon stays in the name and starts
// the next header's name; a blank line adds nothing.
class CHeaderLineScanner {
 public:
  void Feed(char c, CHTTPHeaderList& headers);

 private:
  bool m_InValue = false;
  std::string m_Name;
  std::string m_Value;
};
