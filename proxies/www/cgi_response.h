// The head of a CGI program's answer. A program that starts with "HTTP/1." writes a whole
// response of its own; one that writes header lines, a blank line and a body (the CGI/1.1
// document form) gets its status line made here: the "Status" header's value, else "302
// Found" with a "Location", else "200 OK". Anything else is passed on as it came.
#pragma once

#include <string>

struct CCGIResponseHead {
  enum class Kind {
    kMore,       // header lines so far, no blank line yet
    kDocument,   // `head` is the HTTP/1.0 response head; the body starts at bodyStart
    kUnchanged,  // not the document form (or a whole response): pass the bytes on
  };
  Kind kind = Kind::kMore;
  std::string head;
  size_t bodyStart = 0;
};

CCGIResponseHead ReadCGIResponseHead(const char* data, size_t length);
