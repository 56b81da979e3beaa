// CInterprocessLock: a named lock that threads of this process and other processes of the same
// home take in turn (a named mutex that really excludes across processes). Taking it waits
// without limit. The hold is an exclusive flock on "run/<name>.held" in the home, on a
// close-on-exec descriptor, so a process that dies lets go at once and a child never holds it.
//
//   CInterprocessLock lock("KV HistoryDB Lock");
//   { CInterprocessLock::Hold hold(lock); ...change the table... }
#pragma once

#include <mutex>
#include <string>

#include "platform/win_types.h"

class CInterprocessLock {
 public:
  // The name must be a file name (no "/", not empty).
  explicit CInterprocessLock(std::string name);
  ~CInterprocessLock();
  CInterprocessLock(const CInterprocessLock&) = delete;
  CInterprocessLock& operator=(const CInterprocessLock&) = delete;

  // Waits for the lock; FALSE when its file cannot be opened (the lock is then not held).
  BOOL Acquire();
  void Release();

  class Hold {
   public:
    explicit Hold(CInterprocessLock& lock) : lock_(lock), held_(lock.Acquire()) {}
    ~Hold() {
      if (held_) lock_.Release();
    }
    BOOL IsHeld() const { return held_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CInterprocessLock& lock_;
    const BOOL held_;
  };

 private:
  const std::string name_;
  std::mutex threads_;  // flock excludes open files, not threads: they take turns here first
  int fd_ = -1;
};
