// Threads waiting on commit tickets with sync-commit on: committers of
// their own files and bystanders waiting on others' tickets. A waiter is
// woken when a description covers its ticket, or to write the next one
// when the one under way did not cover it; a waiter nobody wakes hangs the
// run (a watchdog ends it), and so does a committer queued behind a batch
// whose leader does not pass the lead on. A write that fails under them
// fails exactly the commits not yet described: the reopened files hold
// each thread's last reported commit, no later one.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOCommitSync.h"
#include "IODriver.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "IOSystemDescr.h"
#include "KSThread.h"
#include "QVTestSupport.h"
#include "SystemFixture.h"

namespace {

constexpr int kCommitters = 8;
constexpr int kBystanders = 3;

std::string contents(int thread, int commit) {
  std::string bytes(512, '.');
  std::snprintf(bytes.data(), 32, "thread %d commit %d", thread, commit);
  return bytes;
}

// Which write of a description the disk refuses once armed: its first
// sector (after the first sync), or the rest of the copy (written with the
// blocks, before it).
enum class Refused { None, FirstSector, Rest };
std::atomic<Refused> refusing{Refused::None};
ssize_t refusableWrite(int file, const void* bytes, size_t length, off_t position) {
  const bool copyStart = position == 0 || position == off_t(IOSystemDescrSize);
  const bool copyRest = position == off_t(IOBlockSize) || position == off_t(IOSystemDescrSize + IOBlockSize);
  const Refused refused = refusing.load();
  if ((refused == Refused::FirstSector && copyStart && length == IOBlockSize) ||
      (refused == Refused::Rest && copyRest)) {
    errno = EIO;
    return -1;
  }
  return pwrite(file, bytes, length, position);
}

// A log whose sync, run with no storage mutex held ahead of the
// description's own (or in place, kHeldInPlace), can be held there until
// let go.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool holding = false;
  bool released = false;
  int syncs = 0;
};
Hold* hold = nullptr;
int logged(void*, uint32_t, uint8_t*, uint32_t) { return 2; }
int logSynced(void*) { return 1; }
void logLost(void*) {}
void* beginLogSync(void* context, int* ok) {
  *ok = 1;
  return context;
}
int runLogSync(void*) {
  std::unique_lock<std::mutex> lock(hold->mutex);
  hold->syncs++;
  if (hold->armed) {
    hold->armed = false;
    hold->holding = true;
    hold->changed.notify_all();
    hold->changed.wait(lock, [] { return hold->released; });
  }
  return 1;
}
void endLogSync(void*, int, int) {}
const IOCommitSyncHooks kHeldLog = {logSynced, logLost, beginLogSync, runLogSync, endLogSync};
// A batch's own sync of the log (no outside steps), held the same way.
const IOCommitSyncHooks kHeldInPlace = {runLogSync, logLost, nullptr, nullptr, nullptr};

// Ends the process when the run outlives its bound: a waiter left asleep.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound)
      : thread_([this, bound] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, bound, [this] { return finished_; })) {
            std::fprintf(stderr, "a committer or a ticket's waiter was never woken\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// A new database with sync-commit on and a file for each committer, which
// holds its commit -1; null when it could not be made.
// A transaction that wrote commit i of thread k over its file; null, the
// transaction rolled back, when the connect or the write failed.
IOTransaction* writeCommit(IOSystem* system, IOFile* file, int k, int i) {
  IOTransaction* t = IONewTransaction(system);
  const std::string bytes = contents(k, i);
  if (IOConnect(t, file) == 1 && IOWrite(file, 0, bytes.data(), bytes.size())) return t;
  IOCommitTransaction(t, 0);
  return nullptr;
}

IOSystem* createWithFiles(const std::string& path, std::vector<IOFile*>* files) {
  char* m = nullptr;
  IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, IOPlainDriverCreate, &m);
  EXPECT_NE(system, nullptr) << iotest::takeMessage(m);
  if (!system) return nullptr;
  IOSetSyncCommit(system, 1);
  for (int k = 0; k < kCommitters; ++k) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    const std::string bytes = contents(k, -1);
    const bool made = file && IOWrite(file, 0, bytes.data(), bytes.size()) && IOCommitTransaction(t, 1) != 0;
    EXPECT_TRUE(made) << "file " << k;
    if (!made) return nullptr;
    files->push_back(file);
  }
  return system;
}

// Each file's first 512 bytes as the reopened database holds them; empty
// when it cannot be opened or read.
std::vector<std::string> reopenedContents(const std::string& path, const std::vector<int32_t>& numbers) {
  char* m = nullptr;
  IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  EXPECT_NE(system, nullptr) << iotest::takeMessage(m);
  std::vector<std::string> held;
  for (size_t k = 0; system && k < numbers.size(); ++k) {
    IOFile* file = IOOpenFile(system, numbers[k]);
    std::string bytes(512, '\0');
    const bool read = file && IORead(file, 0, bytes.data(), bytes.size());
    EXPECT_TRUE(read) << "file " << numbers[k];
    held.push_back(read ? bytes : std::string());
    if (file) IOCloseFile(file);
  }
  if (system) IOReleaseSystem(system);
  return held;
}

struct Outcome {
  int lastReported = -1;  // the last commit whose wait answered 0
  bool failed = false;    // the last one answered an error
};

// kCommitters threads each commit `commits` rewrites of a file of their
// own, waiting for every ticket, while bystanders wait on the newest
// ticket given out. With a failure, each thread's last commit is applied,
// then every thread waits at a barrier whose completion arms the refusal,
// and only then for its ticket: a description not written before fails
// every commit it would have covered. No bystander runs then: the last
// thread to park applied after every description began, so at least its
// commit meets the failure.
void run(int commits, Refused failure) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  std::vector<IOFile*> files;
  IOSystem* system = createWithFiles(path, &files);
  ASSERT_NE(system, nullptr);
  std::vector<int32_t> numbers;
  for (IOFile* file : files) numbers.push_back(IOFileNumber(file));

  std::vector<Outcome> outcomes(kCommitters);
  std::atomic<uint64_t> newestTicket{0};
  std::atomic<int> running{kCommitters};
  std::atomic<int> bystanderWaits{0};
  std::barrier parked(kCommitters, [failure]() noexcept { refusing.store(failure); });
  {
    Watchdog watchdog(std::chrono::seconds(240));
    std::vector<std::thread> threads;
    for (int k = 0; k < kCommitters; ++k)
      threads.emplace_back([&, k] {
        for (int i = 0; i < commits; ++i) {
          IOTransaction* t = writeCommit(system, files[k], k, i);
          ASSERT_NE(t, nullptr);
          uint64_t ticket = 0;
          ASSERT_NE(IOPhasedCommitWithSync(t, 1, nullptr, nullptr, nullptr, nullptr, nullptr, &ticket), 0u);
          ASSERT_NE(ticket, 0u);
          newestTicket.store(ticket);
          const bool last = i == commits - 1;
          if (last && failure != Refused::None) parked.arrive_and_wait();
          const int error = IOWaitCommitTicket(system, ticket);
          EXPECT_TRUE(IOCommitTicketSettled(system, ticket));
          if (error) {
            EXPECT_TRUE(last && failure != Refused::None) << "thread " << k << " commit " << i;
            outcomes[k].failed = true;
            break;
          }
          outcomes[k].lastReported = i;
        }
        --running;
      });
    for (int b = 0; failure == Refused::None && b < kBystanders; ++b)
      threads.emplace_back([&] {
        while (running.load() > 0) {
          const uint64_t ticket = newestTicket.load();
          if (ticket == 0) {
            std::this_thread::yield();
            continue;
          }
          const int error = IOWaitCommitTicket(system, ticket);
          ++bystanderWaits;
          EXPECT_TRUE(IOCommitTicketSettled(system, ticket));
          if (failure == Refused::None) EXPECT_EQ(error, 0) << "ticket " << ticket;
        }
      });
    for (std::thread& thread : threads) thread.join();
  }
  refusing.store(Refused::None);
  if (failure == Refused::None) EXPECT_GT(bystanderWaits.load(), 0);
  int failed = 0;
  for (const Outcome& outcome : outcomes) failed += outcome.failed;
  if (failure == Refused::None) {
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(IOWriteFailure(system), 0);
  } else {
    EXPECT_GE(failed, 1);
    EXPECT_NE(IOWriteFailure(system), 0);
  }
  for (IOFile* file : files) IOCloseFile(file);
  IOReleaseSystem(system);

  const std::vector<std::string> held = reopenedContents(path, numbers);
  ASSERT_EQ(held.size(), numbers.size());
  for (int k = 0; k < kCommitters; ++k) {
    const int expected = failure == Refused::None ? commits - 1 : outcomes[k].lastReported;
    EXPECT_EQ(outcomes[k].lastReported, outcomes[k].failed ? commits - 2 : commits - 1) << "thread " << k;
    EXPECT_EQ(held[k], contents(k, expected)) << "thread " << k << ": the last reported commit";
  }
}

}  // namespace

TEST(TicketWaiters, EveryWaiterReturnsOnceADescriptionCoversItsTicket) {
  run(150, Refused::None);
}

// The failure lands on whatever runs then: a committer's own writes, a
// description's blocks or its first sector.
TEST(TicketWaiters, AFailedDescriptionFailsEveryCommitItCoveredAndNoLaterSyncReportsThem) {
  iodSetWriteCall(refusableWrite);
  for (Refused failure : {Refused::FirstSector, Refused::Rest}) {
    SCOPED_TRACE(failure == Refused::FirstSector ? "the first sector refused" : "the rest of the copy refused");
    run(30, failure);
  }
  iodSetWriteCall(nullptr);
}

// A member's hooks' context is its caller's until the member's ticket
// settles; then the caller may return and free it. Here another commit's
// batch syncs the log ahead of its description (which the member's batch
// waits for too), then the description's own log sync fails and settles
// the member's batch as lost: no hook may be given that context afterwards.
struct Member {
  IOSystem* system = nullptr;
  uint64_t ticket = 0;
  int syncs = 0;
  int givenAfterSettled = 0;
};
void countIfSettled(void* context) {
  auto* m = static_cast<Member*>(context);
  if (m->ticket && IOCommitTicketSettled(m->system, m->ticket)) m->givenAfterSettled++;
}
int failingLogSync(void* context) {
  countIfSettled(context);
  return ++static_cast<Member*>(context)->syncs == 1;
}
const IOCommitSyncHooks kFailingLog = {failingLogSync, countIfSettled, nullptr, nullptr, nullptr};

TEST(TicketWaiters, NoHookIsGivenTheContextOfABatchAFailedSyncSettled) {
  qvtest::TempDir dir;
  std::vector<IOFile*> files;
  IOSystem* system = createWithFiles(dir.file("Sales"), &files);
  ASSERT_NE(system, nullptr);
  Member member;
  member.system = system;
  IOTransaction* t = writeCommit(system, files[0], 0, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(IOPhasedCommitWithSync(t, 1, &member, logged, nullptr, &kFailingLog, nullptr, &member.ticket), 0u);
  ASSERT_NE(member.ticket, 0u);
  EXPECT_FALSE(IOCommitTicketSettled(system, member.ticket));
  IOTransaction* other = writeCommit(system, files[1], 1, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(IOCommitTransaction(other, 1), 0u) << "a commit whose description failed";
  EXPECT_TRUE(IOCommitTicketSettled(system, member.ticket));
  EXPECT_NE(IOWaitCommitTicket(system, member.ticket), 0);
  EXPECT_EQ(member.syncs, 2);
  EXPECT_EQ(member.givenAfterSettled, 0);
  EXPECT_NE(IOWriteFailure(system), 0);
  for (IOFile* file : files) IOCloseFile(file);
  IOReleaseSystem(system);
}

// One committer's sync is held while the others apply and wait:
// none of them is covered by it, and once it ends one of them must write
// the next, which covers the rest; nobody else comes to run it.
TEST(TicketWaiters, TheWaitersASyncDidNotCoverRunTheNext) {
  qvtest::TempDir dir;
  std::vector<IOFile*> files;
  IOSystem* system = createWithFiles(dir.file("Sales"), &files);
  ASSERT_NE(system, nullptr);
  Hold held;
  held.armed = true;
  hold = &held;
  std::vector<int> errors(kCommitters, -1);
  std::atomic<int> applied{0};
  {
    Watchdog watchdog(std::chrono::seconds(60));
    auto commit = [&](int k) {
      IOTransaction* t = writeCommit(system, files[k], k, 0);
      ASSERT_NE(t, nullptr);
      uint64_t ticket = 0;
      ASSERT_NE(IOPhasedCommitWithSync(t, 1, &held, logged, nullptr, &kHeldLog, nullptr, &ticket), 0u);
      ++applied;
      errors[k] = IOWaitCommitTicket(system, ticket);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(commit, 0);
    {
      std::unique_lock<std::mutex> lock(held.mutex);
      held.changed.wait(lock, [&] { return held.holding; });
    }
    for (int k = 1; k < kCommitters; ++k) threads.emplace_back(commit, k);
    while (applied.load() < kCommitters) std::this_thread::yield();
    // Time for the last of them to go to sleep on its ticket.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> guard(held.mutex);
      held.released = true;
    }
    held.changed.notify_all();
    for (std::thread& thread : threads) thread.join();
  }
  hold = nullptr;
  for (int k = 0; k < kCommitters; ++k) EXPECT_EQ(errors[k], 0) << "thread " << k;
  for (IOFile* file : files) IOCloseFile(file);
  IOReleaseSystem(system);
}

namespace {
std::atomic<bool> refuseAll{false};
ssize_t refuseAllWrites(int file, const void* bytes, size_t length, off_t position) {
  if (refuseAll.load()) {
    errno = EIO;
    return -1;
  }
  return pwrite(file, bytes, length, position);
}
}  // namespace

// The disk refuses every write from some point while committers go on:
// those queued or starting afterwards, whose files' stored state may name
// blocks the device never received, are refused with an error (the
// process goes on), and every commit reported before holds after a reopen.
TEST(TicketWaiters, CommitsAfterTheDiskFailedAreRefusedAndEveryReportedOneHolds) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  std::vector<IOFile*> files;
  IOSystem* system = createWithFiles(path, &files);
  ASSERT_NE(system, nullptr);
  std::vector<int32_t> numbers;
  for (IOFile* file : files) numbers.push_back(IOFileNumber(file));
  iodSetWriteCall(refuseAllWrites);
  std::vector<int> lastReported(kCommitters, -1);
  std::atomic<int> refusedAfter{0};
  {
    Watchdog watchdog(std::chrono::seconds(120));
    std::vector<std::thread> threads;
    for (int k = 0; k < kCommitters; ++k)
      threads.emplace_back([&, k] {
        for (int i = 0; i < 40; ++i) {
          if (k == 0 && i == 10) refuseAll.store(true);
          const bool failedBefore = refuseAll.load();
          IOTransaction* t = writeCommit(system, files[k], k, i);
          if (!t) continue;
          uint64_t ticket = 0;
          const bool applied = IOPhasedCommitWithSync(t, 1, nullptr, nullptr, nullptr, nullptr, nullptr, &ticket) != 0;
          if (applied && IOWaitCommitTicket(system, ticket) == 0) {
            EXPECT_FALSE(failedBefore) << "thread " << k << " commit " << i << " reported after the disk failed";
            lastReported[k] = i;
          } else if (failedBefore) {
            ++refusedAfter;
          }
        }
      });
    for (std::thread& thread : threads) thread.join();
  }
  refuseAll.store(false);
  iodSetWriteCall(nullptr);
  EXPECT_GT(refusedAfter.load(), 0);
  EXPECT_NE(IOWriteFailure(system), 0);
  for (IOFile* file : files) IOCloseFile(file);
  IOReleaseSystem(system);

  const std::vector<std::string> held = reopenedContents(path, numbers);
  ASSERT_EQ(held.size(), numbers.size());
  for (int k = 0; k < kCommitters; ++k) {
    // The last reported commit, or one the failure cut after it was applied.
    bool kept = false;
    for (int i = lastReported[k]; i < 40 && !kept; ++i) kept = held[k] == contents(k, i);
    EXPECT_TRUE(kept) << "thread " << k << ": lost its last reported commit " << lastReported[k];
  }
}


// The committers that queue while a batch is led form the next one: when
// it ends the lead passes to one of them, though nobody else comes to
// commit, and every one returns with its version (with a ticket, waits for
// it) and holds after a reopen. The first commit takes no ticket, so that
// its batch syncs the log itself.
TEST(TicketWaiters, CommittersQueuedBehindABatchAreLedNext) {
  for (const bool tickets : {false, true}) {
    SCOPED_TRACE(tickets ? "the queued ones wait for their tickets" : "each batch describes itself");
    qvtest::TempDir dir;
    const std::string path = dir.file("Sales");
    std::vector<IOFile*> files;
    IOSystem* system = createWithFiles(path, &files);
    ASSERT_NE(system, nullptr);
    std::vector<int32_t> numbers;
    for (IOFile* file : files) numbers.push_back(IOFileNumber(file));
    Hold held;
    held.armed = true;
    hold = &held;
    std::vector<uint64_t> versions(kCommitters, 0);
    std::vector<int> errors(kCommitters, -1);
    {
      Watchdog watchdog(std::chrono::seconds(60));
      auto commit = [&](int k) {
        IOTransaction* t = writeCommit(system, files[k], k, 0);
        ASSERT_NE(t, nullptr);
        uint64_t ticket = 0;
        versions[k] = IOPhasedCommitWithSync(t, 1, nullptr, logged, nullptr, &kHeldInPlace, nullptr,
                                             tickets && k > 0 ? &ticket : nullptr);
        errors[k] = IOWaitCommitTicket(system, ticket);
      };
      std::vector<std::thread> threads;
      threads.emplace_back(commit, 0);
      {
        std::unique_lock<std::mutex> lock(held.mutex);
        held.changed.wait(lock, [&] { return held.holding; });
      }
      for (int k = 1; k < kCommitters; ++k) threads.emplace_back(commit, k);
      for (size_t queued = 0; queued < size_t(kCommitters - 1); std::this_thread::yield()) {
        KSMutexGuard guard(system->commitMutex);
        queued = system->commitQueue.size();
      }
      {
        std::lock_guard<std::mutex> guard(held.mutex);
        held.released = true;
      }
      held.changed.notify_all();
      for (std::thread& thread : threads) thread.join();
    }
    hold = nullptr;
    // The held batch, and the queued ones' (with tickets, their sync).
    EXPECT_GE(held.syncs, 2);
    for (int k = 0; k < kCommitters; ++k) {
      EXPECT_NE(versions[k], 0u) << "thread " << k;
      EXPECT_EQ(errors[k], 0) << "thread " << k;
    }
    for (IOFile* file : files) IOCloseFile(file);
    IOReleaseSystem(system);
    const std::vector<std::string> reopened = reopenedContents(path, numbers);
    ASSERT_EQ(reopened.size(), numbers.size());
    for (int k = 0; k < kCommitters; ++k) EXPECT_EQ(reopened[k], contents(k, 0)) << "thread " << k;
  }
}
