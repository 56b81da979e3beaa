// The local-time helpers that every log, audit, scheduler and history timestamp is taken from.
#pragma once

#include "platform/ole_types.h"
#include "platform/system_time.h"

// Minutes to subtract from UTC to get local time: the zone's bias plus the standard or daylight
// bias, whichever time is in force.
int GetTimeZoneBias();
// The current local date and time.
COleDateTime GetCurrentLocalTime();
// A file time (UTC) as local date and time.
COleDateTime FileTimeToLocalTime(const FILETIME& fileTime);
