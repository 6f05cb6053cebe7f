/*
 * Checks a lock that its owning thread may take repeatedly: taking it returns the new depth,
 * releasing it returns the depth that remains, and the owner field is cleared at zero. Contention
 * is tested with a helper thread and with a crowd of rivals. The single-level variant refuses a
 * second take by its holder. Misuse aborts the process, so those cases run in child processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KSSystemsLock.h"
#include "KSThread.h"
#include "KSZone.h"
#include "LockTestSupport.h"
#include "QVTestSupport.h"

using locktest::Actor;
using qvtest::ChildResult;

namespace {

TEST(SystemsLock, NestedHoldsReleaseOnlyAtTheLastUnlock) {
  KSSystemsLock lock;
  InitSystemsLock(&lock);
  EXPECT_EQ(LockSystems(&lock), 1);
  EXPECT_EQ(LockSystems(&lock), 2);
  EXPECT_EQ(LockSystems(&lock), 3);

  Actor other;
  // This take has to wait, because the main thread holds the lock three levels deep.
  other.start([&] { return LockSystems(&lock); });
  for (int remaining : {2, 1}) {
    EXPECT_EQ(UnlockSystems(&lock), remaining);
    // Still ours, so the other thread cannot have gone on.
    EXPECT_EQ(lock.owner, ksthCurrent());
    EXPECT_FALSE(other.done());
  }
  EXPECT_EQ(UnlockSystems(&lock), 0);
  EXPECT_EQ(other.result(), 1);
  EXPECT_EQ(lock.owner, other.thread());
  // The release has to run on the helper's own thread, because a release by a thread that is not
  // the owner is fatal.
  EXPECT_EQ(other.call([&] { return UnlockSystems(&lock); }), 0);
  EXPECT_EQ(lock.owner, nullptr);
  DestroySystemsLock(&lock);
}

// Rivals that take the lock, nested, at once: never two inside, and
// nothing written inside is lost (ThreadSanitizer sees the order too).
// Threads of std::thread have no KSThread record and hold it all the same.
TEST(SystemsLock, RivalsTakeItOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  KSSystemsLock lock;
  InitSystemsLock(&lock);
  // Plain variables on purpose: they stay correct only if the lock keeps the threads apart, so a
  // failure of the lock shows up as a wrong count or a reported race.
  int inside = 0;
  int overlaps = 0;
  long counted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        LockSystems(&lock);
        LockSystems(&lock);
        if (inside++ != 0) overlaps++;
        counted++;
        inside--;
        UnlockSystems(&lock);
        UnlockSystems(&lock);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counted, long(kThreads) * kRounds);
  EXPECT_EQ(lock.owner, nullptr);
  DestroySystemsLock(&lock);
}

TEST(SystemsLock, LockInItsOwnZone) {
  KSZone* zone = ksZoneCreate("LockZone", 65536, 65536, 4096);
  KSSystemsLock lock;
  InitSystemsLockInZone(zone, &lock);
  EXPECT_EQ(LockSystems(&lock), 1);
  EXPECT_EQ(LockSystems(&lock), 2);
  EXPECT_EQ(UnlockSystems(&lock), 1);
  EXPECT_EQ(UnlockSystems(&lock), 0);
  // The lock was set up in this zone, so it is destroyed before the zone is released.
  DestroySystemsLock(&lock);
  DestroySystemsLock(nullptr);
  ksZoneRelease(zone);
}

TEST(SystemsLock, SingleLevelLockIsTakenAgainAfterRelease) {
  KSSystemsLock lock;
  InitSingleLevelSystemsLock(nullptr, &lock);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(LockSystems(&lock), 1);
    EXPECT_EQ(UnlockSystems(&lock), 0);
  }
  DestroySystemsLock(&lock);
}

// Has the signature ksthCreate wants for a thread body; the unlock is expected to abort before the
// return is reached.
void* unlockFromOtherThread(void* argument) {
  UnlockSystems(static_cast<KSSystemsLock*>(argument));
  return nullptr;
}

TEST(SystemsLock, MisuseIsFatal) {
  struct Case {
    const char* what;
    bool singleLevel;
    std::function<void(KSSystemsLock*)> body;
    const char* message;
  };
  const Case cases[] = {
      {"unlock of a free lock", false, [](KSSystemsLock* lock) { UnlockSystems(lock); },
       "Bug check: Unbalanced UnlockSystems"},
      {"one unlock too many", false,
       [](KSSystemsLock* lock) {
         // This balanced pair brings the depth back to zero, so it is the second unlock that
         // fails.
         LockSystems(lock);
         UnlockSystems(lock);
         UnlockSystems(lock);
       },
       "Bug check: Unbalanced UnlockSystems"},
      {"unlock by a thread that does not hold it", false,
       [](KSSystemsLock* lock) {
         LockSystems(lock);
         ksthCreate(unlockFromOtherThread, lock);
         for (;;) pause();  // the other thread ends the process
       },
       "Bug check: Not owned"},
      {"recursive take of a single-level lock", true,
       [](KSSystemsLock* lock) {
         LockSystems(lock);
         LockSystems(lock);
       },
       "Bug check: Gotscha!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult result = qvtest::RunInChild([&] {
      // The lock is made inside the child, so the abort cannot leave a held lock behind in the
      // test process.
      KSSystemsLock lock;
      if (c.singleLevel)
        InitSingleLevelSystemsLock(nullptr, &lock);
      else
        InitSystemsLock(&lock);
      c.body(&lock);
    });
    EXPECT_TRUE(result.killedBy(SIGABRT)) << result.status;
    auto lines = result.errLines();
    // Exactly one line on the error stream: the message must be neither missing nor repeated.
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
  }
}

}  // namespace
