// The names of the values of a product-key subkey, for lists that are kept as value names.
#pragma once

#include <string>
#include <vector>

// The names in the registry's enumeration order (the key's default value, whose name is
// empty, included); names longer than 512 characters are passed over. Empty when the key is
// missing; the key is never created.
std::vector<std::string> RegGetValueNames(const std::string& keyPath);
