// The HTML pieces of the directory listings that the WWW proxy writes itself: a folder of the
// local web server and a directory of an FTP server. Both pages share the line and the foot.
// Every name and path from outside is HTML-escaped where it stands as text and percent-encoded
// (then escaped) where it stands in a link, so a name cannot open markup of its own.
#pragma once

#include <cstdint>
#include <string>

// The HTTP head of a listing page, with the date in UTC ("Korvane Engine" as the server).
std::string ListingResponseHead(int64_t nowSeconds);

// "<HTML><HEAD><TITLE>Directory of <folder>..." for a local folder.
std::string LocalListingPageHead(const std::string& folder);

// The FTP directory page's head: title and heading with the path, the base address, the
// server's message (when not empty) between rules, and the parent-directory line.
std::string FTPListingPageHead(const std::string& path, const std::string& baseAddress,
                               const std::string& message, const std::string& directoryIcon);

// One line: the link, the icon, the name in bold, the padding to 20 characters and the details.
std::string ListingLine(const std::string& link, const std::string& icon,
                        const std::string& name, const std::string& details);

// "</PRE><HR>", the credit line and the end of the page.
std::string ListingPageFoot();

// The spaces that fill a name to 20 characters (none when it is longer).
std::string ListingPadding(const std::string& name);

// A path for a link: every byte that is not a letter, a digit, "/" or one of "-._~" becomes
// "%hh" (so a space is "%20").
std::string EncodeLinkPath(const std::string& path);
