// A thread of the system (started with ksthCreate, so it has a KSThread
// record) that runs one job at a time on request, for tests in which several
// threads take turns on locks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "KSThread.h"
#include "QVTestSupport.h"

namespace locktest {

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
  void* waitingFor() const { return __atomic_load_n(&record_->waitLock, __ATOMIC_RELAXED); }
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

inline void setFlag(int32_t* flag, int32_t value) {
  __atomic_store_n(flag, value, __ATOMIC_RELAXED);
}

}  // namespace locktest
