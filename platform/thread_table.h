// A table from thread id to an object that each thread enters for itself and takes out again as
// it ends (its message queue, its socket notifier), in shards by id with shared look-ups: every
// session's thread enters and leaves such tables, and posts to other threads look them up.
// Never destroyed by its users, so that threads still running while the process exits can use it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/win_types.h"

template <typename T>
class ThreadTable {
 public:
  std::shared_ptr<T> Find(DWORD threadId) {
    Shard& shard = ShardOf(threadId);
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    auto it = shard.entries.find(threadId);
    return it == shard.entries.end() ? nullptr : it->second;
  }

  // Enters value for the thread; returns the entry it replaced, for the caller to let go of
  // outside the shard's lock.
  [[nodiscard]] std::shared_ptr<T> Put(DWORD threadId, std::shared_ptr<T> value) {
    Shard& shard = ShardOf(threadId);
    std::lock_guard<std::shared_mutex> lock(shard.mutex);
    std::shared_ptr<T>& slot = shard.entries[threadId];
    std::shared_ptr<T> replaced = std::move(slot);
    slot = std::move(value);
    return replaced;
  }

  // Takes the thread's entry out when it is still that object; returns the table's reference,
  // for the caller to let go of outside the shard's lock (null when the entry was another's).
  [[nodiscard]] std::shared_ptr<T> Remove(DWORD threadId, const T* value) {
    Shard& shard = ShardOf(threadId);
    std::lock_guard<std::shared_mutex> lock(shard.mutex);
    auto it = shard.entries.find(threadId);
    if (it == shard.entries.end() || it->second.get() != value) return nullptr;
    std::shared_ptr<T> removed = std::move(it->second);
    shard.entries.erase(it);
    return removed;
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::shared_mutex mutex;  // shared by the look-ups
    std::unordered_map<DWORD, std::shared_ptr<T>> entries;
  };

  Shard& ShardOf(DWORD threadId) { return shards_[threadId % kShards]; }

  Shard shards_[kShards];
};
