// Helpers for the lock tests: a thread that runs jobs on request, table and
// row locks with their set-up, and owner-list counting.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "KSLockManager.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace locktest {

// A thread of the system (started with ksthCreate, so it has a KSThread
// record) that runs one job at a time on request.
class Actor {
 public:
  Actor() { record_ = ksthCreate(&Actor::loop, this); }
  ~Actor() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    // The record is freed by the thread once loop returns.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return exited_.load(); })) << "actor did not end";
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Starts job on the actor's thread and returns at once.
  void start(std::function<int()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      job_ = std::move(job);
      done_ = false;
    }
    wake_.notify_one();
  }
  bool done() const { return done_.load(); }
  // Waits for the job started last and gives its result (-1 when it did not end).
  int result(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    bool ended = qvtest::WaitUntil([&] { return done_.load(); }, timeout);
    EXPECT_TRUE(ended) << "job did not end";
    return ended ? result_.load() : -1;
  }
  int call(std::function<int()> job) {
    start(std::move(job));
    return result();
  }
  KSThread* thread() const { return record_; }
  // The lock the actor waits for, as the lock manager recorded it.
  void* waitingFor() const { return ksslWaitingFor(record_); }
  // Waits until the actor waits for lock inside the lock manager.
  bool waitsFor(const void* lock) {
    return qvtest::WaitUntil([&] { return waitingFor() == lock; });
  }

 private:
  static void* loop(void* argument) {
    auto* self = static_cast<Actor*>(argument);
    std::unique_lock<std::mutex> guard(self->mutex_);
    for (;;) {
      self->wake_.wait(guard, [&] { return self->quit_ || self->job_; });
      if (self->quit_) break;
      std::function<int()> job = std::move(self->job_);
      self->job_ = nullptr;
      guard.unlock();
      self->result_ = job();
      self->done_ = true;
      guard.lock();
    }
    guard.unlock();
    self->exited_ = true;
    return nullptr;
  }

  KSThread* record_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<int()> job_;
  bool quit_ = false;
  std::atomic<bool> done_{true};
  std::atomic<bool> exited_{false};
  std::atomic<int> result_{0};
};

// A table lock with the table's mutex, which callers hold around requests.
struct Table {
  KSSharedLock lock;
  pthread_mutex_t* mutex;
  Table() : mutex(ksMutexCreate(nullptr)) { ksslInit(&lock); }
  ~Table() {
    ksslDestroy(&lock);
    ksMutexDestroy(nullptr, mutex);
  }
  int request(int kind, int noWait = 0, const int32_t* cancel = nullptr) {
    KSMutexGuard guard(mutex);
    return ksslLock(&lock, mutex, kind, noWait, cancel);
  }
  int upgrade(int noWait = 0, const int32_t* cancel = nullptr) {
    KSMutexGuard guard(mutex);
    return ksslUpgrade(&lock, mutex, noWait, cancel);
  }
  void release(int kind) { ksslUnlock(&lock, kind); }
  // Whether the calling thread could take the table's mutex just now.
  bool mutexFree() {
    if (pthread_mutex_trylock(mutex) != 0) return false;
    pthread_mutex_unlock(mutex);
    return true;
  }
};

struct Row {
  KSSimpleLock* lock = kssllCreateLock();
  ~Row() { kssllFreeLock(lock); }
};

// Reads fields of a lock under the mutex that guards them: other threads may
// be waiting for it and change them.
template <class Read>
auto inspect(const void* lock, Read read) {
  KSLockFieldsGuard guard(lock);
  return read();
}

inline int entriesOf(const KSLockOwner* owners, const KSThread* thread = nullptr) {
  int count = 0;
  for (; owners; owners = owners->next)
    if (!thread || owners->thread == thread) count++;
  return count;
}

inline void setFlag(int32_t* flag, int32_t value) {
  __atomic_store_n(flag, value, __ATOMIC_RELAXED);
}

}  // namespace locktest
