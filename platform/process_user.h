// Who the process runs as, in the form a login record names the user of its client process.
#pragma once

#include <string>

// The name of the user the process runs as (its effective user); when the system knows no
// name for it, the user's number in decimal.
std::string GetProcessUserName();
