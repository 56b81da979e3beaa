// Whether a response is already stale when it arrives, so that storing it would only replay an
// answer that its server wants asked again: a shared cache's freshness from Cache-Control
// (s-maxage before max-age) or else from Expires against Date.
#pragma once

#include <cstdint>
#include <string>

// True when the response's freshness lifetime is nothing: "s-maxage=0", or without s-maxage
// "max-age=0"; without either, an Expires that is not a valid date (such as "0") or that is not
// later than Date (the server's own clock; `now` when Date is missing or invalid). A directive
// whose value is not a number is ignored; a response with none of these is not stale.
bool ArrivesStale(const std::string& cacheControl, const std::string& expires,
                  const std::string& date, int64_t now);
