// The MIME type of a file name: an extension's own value under "MimeTypes" first, then the
// built-in table, then "DefaultMimeType"; names without an extension give "text/html" for "/"
// and "NoExtension" (default "text/plain") otherwise. The extension is the text after the
// last "." of the whole name; a name that ends in "." gives "DefaultMimeType".
#pragma once

#include <string>

void GetMimeType(const std::string& name, std::string& type);
std::string GetMimeType(const std::string& name);
