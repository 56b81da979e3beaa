// CWebEventQueue: the events waiting for one browser's event stream. The console's notification
// thread pushes, the stream's writer takes. A browser that stops reading costs bounded memory:
// when one more event would take the queue past its bound of events or bytes, everything queued
// is dropped and one `resync` event takes its place, which tells the page to read its lists
// again; events after it queue as before. End closes the stream: an `ended` event with the
// reason comes after the events already queued, and then the stream is over.
//
//   CWebEventQueue queue;
//   queue.Push({"session-started", "{\"code\":74,...}"});    // on the notification thread
//   std::vector<WebEvent> events;
//   while (queue.Take(events, 15000)) { /* write them, or a keep-alive when none came */ }
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_types.h"

// One Server-Sent Event: its name and its data (one line of JSON).
struct WebEvent {
  std::string name;
  std::string data;
};

// The event as it goes on the wire: "event: NAME\ndata: DATA\n\n" (a data line break, which
// JSON text never holds, would start a further data line).
std::string FormatServerSentEvent(const WebEvent& event);

struct WebEventQueueLimits {
  size_t maxEvents = 1000;
  size_t maxBytes = 1u << 20;  // names and data
};

class CWebEventQueue {
 public:
  explicit CWebEventQueue(WebEventQueueLimits limits = {});

  // Queues the event (see above); nothing once the stream has ended.
  void Push(WebEvent event);
  // Ends the stream with `ended` and the reason (the first reason given holds).
  void End(const std::string& why);
  // Waits up to timeoutMs for events and takes every one queued (none after a time-out). FALSE
  // once the stream has ended and its last event has been taken.
  bool Take(std::vector<WebEvent>& events, DWORD timeoutMs);

  bool Ended();
  // The bytes queued now, and how many times the queue was dropped.
  size_t QueuedBytes();
  size_t Resyncs();

 private:
  static size_t SizeOf(const WebEvent& event) { return event.name.size() + event.data.size(); }
  void Append(WebEvent event);  // under the lock

  const WebEventQueueLimits m_limits;
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::deque<WebEvent> m_events;
  size_t m_bytes = 0;
  size_t m_resyncs = 0;
  bool m_ending = false;  // `ended` is queued
  bool m_over = false;    // and has been taken
};
