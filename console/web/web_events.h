// The engine's messages as the browser's events: one Server-Sent Event per notification, named
// after what it means ("session-started" for 74, "notification" for a code without a name), its
// data the code, the three texts and, where the message carries one that the page shows, the
// record decoded into the same JSON the API's lists answer (a machine, a session, a user, a
// group, a service's summary, the dialer, ...). A record that does not decode is left out; the
// event still goes.
#pragma once

#include "console/console_client.h"
#include "console/web/web_event_queue.h"

// The event's name for a notification code.
std::string WebEventName(WORD code);
// The event of one message the engine sent.
WebEvent NotificationEvent(const ConsoleNotification& notification);
