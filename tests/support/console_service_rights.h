// A service's own Access right replaced through a running engine's console, for tests whose
// sources include the system's socket headers (which the services' headers cannot meet).
#pragma once

#include <string>

#include "platform/win_types.h"

class CConsoleClient;
class CRecipient;

// Gives the service that listens on `port` an Access right of the one recipient (which it
// takes over) that does not consult the global right, and sends the service back (34). FALSE
// with why when the services do not come, none listens there or the engine refuses; `name`
// is the service's name.
bool GiveServiceAccessRight(CConsoleClient& console, DWORD port, CRecipient* recipient,
                            std::string& name, std::string& why);
