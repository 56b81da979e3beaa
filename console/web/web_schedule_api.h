// The API's calls of the scheduler page: the scheduler's settings and its events in words a
// page can edit (an event's time as "YYYY-MM-DD HH:MM" or "HH:MM", its actions by code with
// their names), an event added, replaced, deleted or run now, and today's scheduler log as the
// web console finds it on the engine's machine. Each change reads the scheduler from the
// engine, changes that copy and sends it back whole (command 151), so every other console
// hears of it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/web/web_api.h"

class CScheduleEvent;

// The event's JSON as the page shows it (its key, the fields, the time in text, the schedule
// in words and the actions with their names).
nlohmann::ordered_json ScheduleEventJson(CScheduleEvent& event);
// Reads an event the page sent into `event` (its ID untouched): FALSE with why, the key named,
// for a value of the wrong type or range, a time that is not the schedule's form, or an action
// the scheduler does not know.
bool ReadScheduleEvent(const nlohmann::ordered_json& body, CScheduleEvent& event,
                       std::string& why);

// The routes of these calls (WebOpsRoutes includes them).
const std::vector<WebRoute>& WebScheduleRoutes();
