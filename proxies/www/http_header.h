// CHTTPHeader: one header line of a request or response, its name and its value; and the list
// of them in arrival order, whose lookups compare names without regard to case. The lines are
// read from the wire by the scanners of http_scanner.h.
#pragma once

#include <string>
#include <vector>

struct CHTTPHeader {
  CHTTPHeader() = default;
  CHTTPHeader(std::string name, std::string value)
      : name(std::move(name)), value(std::move(value)) {}

  std::string name;
  std::string value;
};

class CHTTPHeaderList {
 public:
  // Appends a header.
  void Add(const std::string& name, const std::string& value);
  void Add(std::string&& name, std::string&& value);
  // Deletes the first header of that name; FALSE when there is none.
  bool Remove(const std::string& name);
  // The first value of that name, or "" when there is none.
  std::string Get(const std::string& name) const;
  // Whether a header of that name is present.
  bool Has(const std::string& name) const;
  // Gives every header of that name the value; appends one when there is none.
  void Set(const std::string& name, const std::string& value);
  void Clear() { headers_.clear(); }

  // Each header as "name: value\r\n", in order.
  std::string Format() const;

  const std::vector<CHTTPHeader>& Entries() const { return headers_; }
  bool IsEmpty() const { return headers_.empty(); }

 private:
  std::vector<CHTTPHeader> headers_;
};
