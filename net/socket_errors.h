// The texts that socket errors are shown and logged with. Each text can be replaced by the owner:
// a non-empty string value under "ErrorStrings\SocketErrors" of the product key, named by the
// code in decimal, takes the place of the built-in text. A process with no registry store open
// or selected (RegistryHasStore) takes the built-in texts and never makes a store for them.
#pragma once

#include <string>

// The text for a Winsock error number, a secure-channel code or 0.
std::string GetSocketErrorText(int code);

// The text for a host name that cannot be resolved: the value "HostnameLookupFailed" under the
// same key, or "Host name lookup for '%s' failed", filled with the name.
std::string GetHostnameLookupFailedText(const std::string& host);
