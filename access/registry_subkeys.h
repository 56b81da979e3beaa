// The names of the subkeys of a product-key subkey, for lists that are reloaded by enumerating
// the subkeys of their key.
#pragma once

#include <string>
#include <vector>

// The names in the registry's enumeration order; names longer than 512 characters are passed
// over. Empty when the key is missing; the key is never created.
std::vector<std::string> RegGetSubKeyNames(const std::string& keyPath);
