/*
 * Ties one browser's console connection to a fan-out that copies each engine notification to every
 * event stream the browser holds open. The stream list changes only under the fan-out's lock.
 * Deliver and End work on a copy of it outside the lock, so pushing to queues never blocks Open or
 * Close. Once ended, the fan-out opens no new stream.
 */
#include "console/web/web_session.h"

#include <algorithm>

#include "console/web/web_events.h"

// --- CWebEventFanout ---------------------------------------------------------------------------

std::shared_ptr<CWebEventQueue> CWebEventFanout::Open() {
  std::lock_guard<std::mutex> guard(m_lock);
  // After End no stream can join, so a late caller gets nullptr rather than a queue that End would
  // never reach.
  if (m_ended) return nullptr;
  m_streams.push_back(std::make_shared<CWebEventQueue>(m_limits));
  return m_streams.back();
}

void CWebEventFanout::Close(const std::shared_ptr<CWebEventQueue>& stream) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::erase(m_streams, stream);
}

void CWebEventFanout::Deliver(const ConsoleNotification& notification) {
  std::vector<std::shared_ptr<CWebEventQueue>> streams;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    streams = m_streams;
  }
  // With no stream open, the event is not even built.
  if (streams.empty()) return;
  const WebEvent event = NotificationEvent(notification);
  for (const auto& stream : streams) stream->Push(event);
}

void CWebEventFanout::End(const std::string& why) {
  std::vector<std::shared_ptr<CWebEventQueue>> streams;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ended = true;
    // Swapping empties the list, so a later Close finds nothing to erase and StreamCount reads
    // zero.
    streams.swap(m_streams);
  }
  for (const auto& stream : streams) stream->End(why);
}

size_t CWebEventFanout::StreamCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_streams.size();
}

size_t CWebEventFanout::QueuedBytes() {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t bytes = 0;
  for (const auto& stream : m_streams) bytes += stream->QueuedBytes();
  return bytes;
}

size_t CWebEventFanout::Resyncs() {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t resyncs = 0;
  for (const auto& stream : m_streams) resyncs += stream->Resyncs();
  return resyncs;
}

// --- CWebSession -------------------------------------------------------------------------------

CWebSession::CWebSession(std::string token, std::string csrfToken,
                         std::unique_ptr<CConsoleClient> client,
                         std::shared_ptr<CWebEventFanout> events, DWORD now)
    : m_token(std::move(token)),
      m_csrfToken(std::move(csrfToken)),
      m_user(client->UserName()),
      m_client(std::move(client)),
      m_events(std::move(events)),
      m_lastActive(now) {}

// A session dropped without End still disconnects here; after an earlier End this does nothing.
CWebSession::~CWebSession() { End("the session ended"); }

ConsoleResult CWebSession::Register() { return m_client->RegisterForNotifications(); }

void CWebSession::End(const std::string& why) {
  std::lock_guard<std::mutex> guard(m_ending);
  // The mutex makes a concurrent End wait until the first has finished, and the exchange lets only
  // the first one go on.
  if (m_ended.exchange(true)) return;
  // The connection first: its callback delivers nothing more once Disconnect returns.
  m_client->Disconnect();
  m_events->End(why);
}
