/*
 * Holds one stream's events behind m_lock. Push and End add through Append, which keeps m_bytes at
 * the sum of names and data and wakes a waiting Take. Take moves out every queued event at once
 * and sets the count back to zero. Once End has set m_ending, later Push and End calls do nothing.
 * m_over is set by the Take that collects `ended`, and it makes every later Take return FALSE at
 * once.
 */
#include "console/web/web_event_queue.h"

#include <chrono>

#include "console/web/web_json.h"

namespace {

const char kResyncEvent[] = "resync";
const char kEndedEvent[] = "ended";

}  // namespace

std::string FormatServerSentEvent(const WebEvent& event) {
  std::string text = "event: " + event.name + "\n";
  size_t start = 0;
  while (true) {
    const size_t end = event.data.find('\n', start);
    // The last piece runs to the end of the text, hence npos as its length; an empty data still
    // gives one empty data line, and "a\nb" gives "data: a" then "data: b".
    text += "data: " + event.data.substr(start, end == std::string::npos ? end : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return text + "\n";
}

CWebEventQueue::CWebEventQueue(WebEventQueueLimits limits) : m_limits(limits) {}

void CWebEventQueue::Append(WebEvent event) {
  m_bytes += SizeOf(event);
  m_events.push_back(std::move(event));
  m_arrived.notify_all();
}

void CWebEventQueue::Push(WebEvent event) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_ending) return;
  // With the default bound of 1000 events, the push that would make a 1001st drops all 1000 and
  // queues the resync in their place.
  if (m_events.size() + 1 > m_limits.maxEvents || m_bytes + SizeOf(event) > m_limits.maxBytes) {
    m_events.clear();
    m_bytes = 0;
    ++m_resyncs;
    Append({kResyncEvent, "{}"});
    // An event bigger than the whole bound is itself lost: the resync stands for it.
    if (SizeOf(event) + m_bytes > m_limits.maxBytes || m_limits.maxEvents < 2) return;
  }
  Append(std::move(event));
}

void CWebEventQueue::End(const std::string& why) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_ending) return;
  m_ending = true;
  // `ended` goes past the bound: it is the last event of the stream.
  Append({kEndedEvent, WebJsonText({{"error", why}})});
}

bool CWebEventQueue::Take(std::vector<WebEvent>& events, DWORD timeoutMs) {
  events.clear();
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_over) return false;
  m_arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !m_events.empty(); });
  for (WebEvent& event : m_events) events.push_back(std::move(event));
  m_events.clear();
  m_bytes = 0;
  if (m_ending) m_over = true;
  // The Take that collects `ended` still returns TRUE with it; only the call after that returns
  // FALSE.
  return !events.empty() || !m_over;
}

bool CWebEventQueue::Ended() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_ending;
}

size_t CWebEventQueue::QueuedBytes() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bytes;
}

size_t CWebEventQueue::Resyncs() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_resyncs;
}
