// The API's calls of the operations pages: the history figures and their CSV, the rights in
// words (the global ones and each service's Access right) with a recipient's locations, the
// locations and DHCP assumptions in words, the scheduler's calendar, the WWW cache (settings,
// space used, purge, removal of one URL, index rebuild) and the dialer (profiles, settings,
// dial and hang-up). Each speaks to the engine through the session's console connection, like
// the calls of web_api.h, and answers JSON.
#pragma once

#include <vector>

#include "console/web/web_api.h"

// The routes of these calls (WebApiRoutes includes them).
const std::vector<WebRoute>& WebOpsRoutes();
