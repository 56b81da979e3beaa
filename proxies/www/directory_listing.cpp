/*
 * Formats, with FormatString, the HTTP head and the HTML head, lines and foot of the listing
 * pages. Each outside string is passed through HTMLEscape before it is placed. Link paths are
 * percent-encoded by EncodeLinkPath first. The shared width of 20 comes from ListingPadding.
 */
#include "proxies/www/directory_listing.h"

#include <cctype>

#include "engine/text_helpers.h"
#include "proxies/cache/http_date.h"
#include "proxies/www/error_page.h"

std::string ListingResponseHead(int64_t nowSeconds) {
  return FormatString(
      "HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\nContent-Type: text/html\r\n\r\n",
      FormatHTTPDate(nowSeconds).c_str(), "Korvane Engine");
}

std::string LocalListingPageHead(const std::string& folder) {
  const std::string shown = HTMLEscape(folder);
  return FormatString(
      "<HTML><HEAD><TITLE>Directory of %s</TITLE></HEAD><BODY BGCOLOR=white>\r\n"
      "<H2>Directory of %s</H2><PRE>\r\n",
      shown.c_str(), shown.c_str());
}

std::string FTPListingPageHead(const std::string& path, const std::string& baseAddress,
                               const std::string& message, const std::string& directoryIcon) {
  const std::string shown = HTMLEscape(path);
  std::string rules;
  // An empty message gives no rules at all, so the page shows no empty bar between them.
  if (!message.empty())
    rules = FormatString("<HR><FONT SIZE=3>%s</FONT><HR>", HTMLEscape(message).c_str());
  return FormatString(
             "<HTML><HEAD><TITLE>Directory of %s</TITLE><BASE HREF=\"%s\"></HEAD>"
             "<BODY BGCOLOR=white>\r\n<H2>Directory of %s</H2><PRE>%s</PRE>\r\n",
             shown.c_str(), HTMLEscape(baseAddress).c_str(), shown.c_str(), rules.c_str()) +
         FormatString("<PRE><A HREF=\"../\"><IMG BORDER=0 ALIGN=absbottom SRC=\"%s\">"
                      "<B>Parent directory</B></A>\r\n",
                      HTMLEscape(directoryIcon).c_str());
}

std::string ListingLine(const std::string& link, const std::string& icon,
                        const std::string& name, const std::string& details) {
  return FormatString(
      "<A HREF=\"%s\"><IMG BORDER=0 ALIGN=absbottom SRC=\"%s\"><B>%s</B></A>%s\t%s\r\n",
      HTMLEscape(link).c_str(), HTMLEscape(icon).c_str(), HTMLEscape(name).c_str(),
      ListingPadding(name).c_str(), HTMLEscape(details).c_str());
}

std::string ListingPageFoot() {
  return "</PRE><HR><FONT SIZE=2 COLOR=blue><I><B>Pelmor Korvane Engine - "
         "<A HREF=\"/\">Korvane</A></B></I></FONT>\r\n</BODY></HTML>\r\n";
}

std::string ListingPadding(const std::string& name) {
  // A name of 5 bytes gets 15 spaces; the width is counted in bytes, not characters.
  return name.size() >= 20 ? std::string() : std::string(20 - name.size(), ' ');
}

std::string EncodeLinkPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // The high four bits, then the low four bits, each become one hex digit: "#" (0x23) becomes
      // "%23".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}
