// CLockableCollection: what the four lockable containers share -- their collection with a
// recursive lock beside it, the record of why the last serialization failed, and the load that
// reads a whole collection into a scratch one and takes it only once the stream was read to
// its end, so that a bad stream never loses what the container held.
//
// A container derives from it with its collection type, declares its own class record and
// builds its Serialize from these steps, under its own lock:
//   void CLockableStringMap::Serialize(CArchive& ar) {
//     CLockGuard<CLockableStringMap> guard(*this);
//     RecordFailureOf([&] { ...; LoadWhole(ReadPairs, DropNothing); }, "...");
//   }
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "framework/lockable_object.h"

template <class Collection>
class CLockableCollection : public CObject {
 public:
  // The lock: recursive, waited on without limit (the time-out is not used).
  void Lock(DWORD timeout = kLockTimeout) { mutex_.Lock(timeout); }
  void Unlock() { mutex_.Unlock(); }

  // The collection. The caller holds the lock around any sequence that must see or leave it
  // consistent; these do not lock by themselves. Removing an object never deletes it.
  size_t GetCount() const { return collection_.size(); }
  BOOL IsEmpty() const { return collection_.empty(); }
  void RemoveAll() { collection_.clear(); }
  typename Collection::iterator begin() { return collection_.begin(); }
  typename Collection::iterator end() { return collection_.end(); }
  typename Collection::const_iterator begin() const { return collection_.begin(); }
  typename Collection::const_iterator end() const { return collection_.end(); }

 protected:
  CLockableCollection() = default;
  // Deletes none of the objects: their owner does.
  ~CLockableCollection() override = default;

  // Why the last serialization that records its failures failed; empty when it completed.
  // Containers that record their failures make it public.
  std::string GetSerializeError() const {
    CLockGuard<CRecursiveMutex> guard(mutex_);
    return serializeError_;
  }

  // Runs step, the caller holding the lock. What step throws is recorded for
  // GetSerializeError instead of passed on; unknownFailure names a failure that is not a
  // std::exception. A step that completes leaves no error.
  template <class Step>
  void RecordFailureOf(Step&& step, const char* unknownFailure) {
    serializeError_.clear();
    try {
      std::forward<Step>(step)();
    } catch (const std::exception& e) {
      serializeError_ = e.what();
    } catch (...) {
      serializeError_ = unknownFailure;
    }
  }
  // Records a refusal that was found without anything being thrown.
  void RecordSerializeError(std::string error) { serializeError_ = std::move(error); }

  // Reads a whole collection with read(scratch) into an empty scratch one and, once read
  // returns, puts it in place of the held one and returns what was held, for the caller to
  // keep or delete. When read throws, the held collection is untouched, dropPartial(scratch)
  // releases what the read made, and the failure is passed on. The caller holds the lock.
  template <class Read, class Drop>
  Collection LoadWhole(Read&& read, Drop&& dropPartial) {
    Collection scratch;
    try {
      std::forward<Read>(read)(scratch);
    } catch (...) {
      std::forward<Drop>(dropPartial)(scratch);
      throw;
    }
    collection_.swap(scratch);
    return scratch;
  }

  Collection collection_;

 private:
  mutable CRecursiveMutex mutex_;
  std::string serializeError_;
};
