// The HTML pages that WWW sessions send on their own, and the texts they show. The titles and
// descriptions are read from "ErrorStrings\HTTP" under the product key, each with a default.
#pragma once

#include <string>

// One configured text of "ErrorStrings\HTTP" by its value name ("AccessDeniedTitle", ...);
// a value missing from the store gives the built-in default of that name, and a name that
// has no default gives "".
std::string GetHTTPErrorString(const char* valueName);

// The whole reply of an error page: status line with the given status ("400 Malformed
// Request"), the no-cache and content-type headers, and the HTML body with the title (twice)
// and the text. Title and text are put in as they stand: callers that show outside text
// (an exception's message, a host name) escape it first with HTMLEscape.
std::string BuildErrorPage(const std::string& status, const std::string& title,
                           const std::string& text);

// The text with &, <, >, " and ' written as character references.
std::string HTMLEscape(const std::string& text);
