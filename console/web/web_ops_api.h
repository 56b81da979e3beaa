// The API's calls of the operations pages: the history figures and their CSV, the rights in
// words, and the scheduler's calendar. Each speaks to the engine through the session's console
// connection, like the calls of web_api.h, and answers JSON.
#pragma once

#include <vector>

#include "console/web/web_api.h"

// The routes of these calls (WebApiRoutes includes them).
const std::vector<WebRoute>& WebOpsRoutes();
