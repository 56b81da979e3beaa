/*
 * Forwards each watch request to the calling thread's message queue, which owns the epoll
 * instance. On a thread without a queue, watch and modify return false and unwatch does nothing.
 */
#include "platform/reactor.h"

#include <cerrno>

#include "platform/message_queue.h"

bool ReactorWatch(int fd, uint32_t epollEvents, std::function<void(uint32_t revents)> handler) {
  MessageQueue* queue = MessageQueue::Current();
  if (queue == nullptr) return false;
  return queue->Watch(fd, epollEvents, std::move(handler));
}

bool ReactorModify(int fd, uint32_t epollEvents) {
  MessageQueue* queue = MessageQueue::Current();
  if (queue == nullptr) return false;
  return queue->Modify(fd, epollEvents);
}

void ReactorUnwatch(int fd) {
  MessageQueue* queue = MessageQueue::Current();
  if (queue != nullptr) queue->Unwatch(fd);
}
