// The web console's event queues under threads: the console library's notification thread
// delivers while browsers' streams open, take and close and a session ends; every queue stays
// within its bound, and every stream that was open when the session ended is told so.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "console/web/web_session.h"

namespace {

TEST(WebEventsConcurrencyTest, DeliveriesStreamsAndTheEndRunAtOnce) {
  const WebEventQueueLimits limits{50, 4096};
  CWebEventFanout fanout(limits);
  std::atomic<bool> delivering{true};
  std::atomic<bool> overBound{false};
  std::thread deliverer([&] {
    ConsoleNotification notification;
    notification.code = 91;
    notification.text3 = std::string(100, 'm');
    while (delivering) fanout.Deliver(notification);
  });
  std::vector<std::thread> browsers;
  std::atomic<int> ended{0};
  for (int b = 0; b < 4; ++b) {
    browsers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::shared_ptr<CWebEventQueue> stream = fanout.Open();
        if (stream == nullptr) return;
        std::vector<WebEvent> events;
        for (int take = 0; take < 5; ++take) {
          if (!stream->Take(events, 5)) {
            ++ended;
            return;
          }
          if (events.size() > limits.maxEvents + 1) overBound = true;
          for (const WebEvent& event : events) {
            if (event.name == "ended") {
              ++ended;
              return;
            }
          }
          if (stream->QueuedBytes() > limits.maxBytes) overBound = true;
        }
        fanout.Close(stream);
      }
    });
  }
  // The last streams open when the session ends are told so.
  std::shared_ptr<CWebEventQueue> last = fanout.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fanout.End("signed out");
  delivering = false;
  deliverer.join();
  for (std::thread& browser : browsers) browser.join();
  EXPECT_FALSE(overBound);
  EXPECT_EQ(fanout.Open(), nullptr);
  std::vector<WebEvent> events;
  bool sawEnded = false;
  while (last->Take(events, 0)) {
    for (const WebEvent& event : events) sawEnded = sawEnded || event.name == "ended";
  }
  EXPECT_TRUE(sawEnded);
  EXPECT_EQ(fanout.StreamCount(), 0u);
}

}  // namespace
