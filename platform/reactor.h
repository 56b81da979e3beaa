// The calling thread's reactor: descriptors watched by the thread's own epoll instance, whose
// handlers run on that thread inside GetMessage and PeekMessage (typically to post a message to
// the same queue). Internal to platform/; the socket layer shares the same epoll instance
// through the queue's socket host (message_queue.h).
// An exception from a handler leaves GetMessage/PeekMessage; the other events of that wait are
// reported again only for level-triggered descriptors.
#pragma once

#include <cstdint>
#include <functional>

// Watches fd for the epoll events given (EPOLLIN, EPOLLOUT, EPOLLET, ...) in the calling thread's
// reactor; false (errno set) when fd is already watched there or epoll refuses it.
bool ReactorWatch(int fd, uint32_t epollEvents, std::function<void(uint32_t revents)> handler);
// Changes the events a watched descriptor waits for; false (errno set) when it is not watched.
bool ReactorModify(int fd, uint32_t epollEvents);
// Stops watching fd; call it before closing fd. Safe from inside any handler, for its own
// descriptor or another one: an event of the same wait that is not yet handled is dropped.
void ReactorUnwatch(int fd);
