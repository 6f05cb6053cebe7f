/*
 * Sixteen threads lock, upgrade and release a small set of tables and rows at random, to show
 * whether the lock manager ever grants conflicting holds or leaves a request waiting for ever.
 * Each worker keeps its own record of what it holds and mirrors it in shared shadow counters,
 * which it checks right after a grant. Requests are made in random order while other locks are
 * held, so wait cycles can form, and random cancel flags disturb the waits. The test then stops
 * the workers, waits for them to release everything, and checks that no owner or waiter is left in
 * any lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "KSLockManager.h"
#include "KSThread.h"
#include "LockTestSupport.h"
#include "QVTestSupport.h"

using namespace std::chrono;
using locktest::Row;
using locktest::setFlag;
using locktest::Table;

namespace {

constexpr int kWorkers = 16;
constexpr int kTables = 8;
constexpr int kRows = 64;
// A soft cap: a step adds at most one hold, so a worker with 7 may reach 8 and then makes no
// requests until it is below 8 again.
constexpr int kMaxHolds = 8;

// What the workers believe is held, counted after a grant and before a
// release: two holds that the lock manager must keep apart seen at once
// means both were really held at once.
struct TableShadow {
  std::atomic<int> shared{0}, exclusive{0}, partial{0};
  // Exclusive must stand alone, while shared and partial may each have many holds but not side by
  // side. A second exclusive hold counts as a conflict even if the same worker has it.
  bool consistent() const {
    if (exclusive.load() > 1) return false;
    if (exclusive.load() == 1) return shared.load() == 0 && partial.load() == 0;
    return shared.load() == 0 || partial.load() == 0;
  }
};

// Counts threads, not holds, so a worker that locks a row three times adds one to holders.
struct RowShadow {
  std::atomic<int> holders{0};  // threads with at least one hold
  std::atomic<int> writers{0};
};

struct World {
  Table tables[kTables];
  Row rows[kRows];
  TableShadow tableShadows[kTables];
  RowShadow rowShadows[kRows];
  int32_t cancel[kWorkers] = {};
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelStorm{true};
  std::atomic<int> finished{0};
  std::atomic<int> violations{0};
  std::atomic<long> grants{0}, refusals{0}, upgrades{0}, operations{0};
};

class Worker {
 public:
  // Gives each worker its own nonzero seed: worker 0 gets 1, worker 2 gets 15839.
  Worker(World* world, int index) : world_(world), index_(index), random_(index * 7919 + 1) {}

  static void* run(void* argument) {
    auto* self = static_cast<Worker*>(argument);
    while (!self->world_->stop.load()) self->step();
    self->releaseAll();
    // Comes after releaseAll and is the thread's last use of the world, so once all workers are
    // counted the test can inspect the locks.
    self->world_->finished++;
    return nullptr;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  int32_t* flag() { return &world_->cancel[index_]; }
  void violation(const char* what, int lock) {
    fprintf(stderr, "worker %d: %s on lock %d\n", index_, what, lock);
    world_->violations++;
  }
  void count(int result) { (result ? world_->grants : world_->refusals)++; }

  int holds() const {
    int total = 0;
    for (int t = 0; t < kTables; t++) total += tableCount_[t];
    for (int r = 0; r < kRows; r++) total += rowCount_[r];
    return total;
  }
  // A random index i in [0, n) with has(i), or -1.
  template <class Has>
  int pickHeld(int n, Has has) {
    // Starts at a random index and wraps round: with n = 8 and start 6 it tries 6, 7, 0, 1 and so
    // on.
    int start = pick(n);
    for (int k = 0; k < n; k++)
      if (has((start + k) % n)) return (start + k) % n;
    return -1;
  }

  void step() {
    world_->operations++;
    // Drops a cancel left from an earlier step, so that it doesn't hit the next request.
    setFlag(flag(), 0);
    // At the cap the draw is 28 to 44, which always lands in the release branch below; otherwise 0
    // to 99 reads as percentages.
    int op = holds() >= kMaxHolds ? 28 + pick(17) : pick(100);
    if (op < 20) {
      requestTable(pick(kTables), pick(4), pick(3) == 0);
    } else if (op < 28) {
      int t = pickHeld(kTables, [&](int i) {
        // Only a single shared hold qualifies, because upgradeTable moves exactly one count from
        // shared to exclusive.
        return tableKind_[i] == kKSSharedLockShared && tableCount_[i] == 1;
      });
      if (t >= 0) upgradeTable(t, pick(3) == 0);
    } else if (op < 45) {
      int t = pickHeld(kTables, [&](int i) { return tableCount_[i] > 0; });
      if (t >= 0) releaseTable(t);
      int r = pickHeld(kRows, [&](int i) { return rowCount_[i] > 0; });
      if (r >= 0 && op >= 36) releaseRow(r, pick(3) == 0);
    } else if (op < 60) {
      lockRow(pick(kRows), 0);
    } else if (op < 70) {
      lockRow(pick(kRows), 1);
    } else if (op < 75) {
      lockRow(pick(kRows), 2);
    } else if (op < 95) {
      int r = pickHeld(kRows, [&](int i) { return rowCount_[i] > 0; });
      if (r >= 0) releaseRow(r, op >= 90);
    } else if (world_->cancelStorm.load()) {
      setFlag(&world_->cancel[pick(kWorkers)], 1);
    }
  }

  void requestTable(int t, int kind, bool noWait) {
    Table& table = world_->tables[t];
    int result;
    {
      KSMutexGuard guard(table.mutex);
      result = ksslLock(&table.lock, table.mutex, kind, noWait, flag());
    }
    count(result);
    // A wait-free grant leaves no hold to record or release later.
    if (!result || kind == kKSSharedLockWaitFree) return;
    if (tableCount_[t] > 0 && tableKind_[t] != kind) violation("granted beside own other hold", t);
    tableKind_[t] = kind;
    tableCount_[t]++;
    TableShadow& shadow = world_->tableShadows[t];
    (kind == kKSSharedLockShared      ? shadow.shared
     : kind == kKSSharedLockExclusive ? shadow.exclusive
                                      : shadow.partial)++;
    if (!shadow.consistent()) violation("incompatible holds at once", t);
  }

  void upgradeTable(int t, bool noWait) {
    Table& table = world_->tables[t];
    int result;
    {
      KSMutexGuard guard(table.mutex);
      result = ksslUpgrade(&table.lock, table.mutex, noWait, flag());
    }
    count(result);
    if (!result) return;
    world_->upgrades++;
    tableKind_[t] = kKSSharedLockExclusive;
    TableShadow& shadow = world_->tableShadows[t];
    // Any other shared holder took itself out of the shadow before unlocking, so a correct upgrade
    // finds shared at 1 and leaves exclusive 1, shared 0.
    shadow.exclusive++;
    shadow.shared--;
    if (!shadow.consistent()) violation("upgrade beside other holds", t);
  }

  void releaseTable(int t) {
    TableShadow& shadow = world_->tableShadows[t];
    int kind = tableKind_[t];
    (kind == kKSSharedLockShared      ? shadow.shared
     : kind == kKSSharedLockExclusive ? shadow.exclusive
                                      : shadow.partial)--;
    // Both counts drop before the unlock. Done afterwards, another worker could be granted the
    // lock first and report a false conflict.
    tableCount_[t]--;
    ksslUnlock(&world_->tables[t].lock, kind);
  }

  // how: 0 read, 1 write, 2 write without waiting.
  void lockRow(int r, int how) {
    KSSimpleLock* lock = world_->rows[r].lock;
    int result = how == 0   ? kssllLockRead(lock, flag())
                 : how == 1 ? kssllLockWrite(lock, flag())
                            : kssllTryLockWrite(lock) == kKSSimpleLockGranted;
    count(result);
    if (!result) return;
    RowShadow& shadow = world_->rowShadows[r];
    // A reader that gains a write hold goes from count 1 to 2, but holders stays 1 and writers
    // becomes 1, which passes the check below.
    if (rowCount_[r]++ == 0) shadow.holders++;
    if (how != 0 && !rowWriter_[r]) {
      rowWriter_[r] = true;
      shadow.writers++;
    }
    if (shadow.writers.load() > 1 || (shadow.writers.load() == 1 && shadow.holders.load() != 1) ||
        (shadow.writers.load() == 1 && !rowWriter_[r]))
      violation("row holds beside a writer", r);
  }

  void releaseRow(int r, bool all) {
    RowShadow& shadow = world_->rowShadows[r];
    // The shadow changes only when the last hold goes: after a read and a write, releasing one
    // leaves the worker counted as writer.
    if (all || rowCount_[r] == 1) {
      if (rowWriter_[r]) shadow.writers--;
      shadow.holders--;
      rowWriter_[r] = false;
    }
    if (all) {
      rowCount_[r] = 0;
      kssllUnlockAll(world_->rows[r].lock, 1);
    } else {
      rowCount_[r]--;
      kssllUnlockOwner(world_->rows[r].lock);
    }
  }

  void releaseAll() {
    for (int t = 0; t < kTables; t++)
      while (tableCount_[t] > 0) releaseTable(t);
    for (int r = 0; r < kRows; r++)
      if (rowCount_[r] > 0) releaseRow(r, true);
  }

  World* world_;
  int index_;
  std::minstd_rand random_;
  // Only the owning thread uses these records, so they need no atomics. A tableKind_ entry has
  // meaning only while its tableCount_ is above zero.
  int tableKind_[kTables] = {};
  int tableCount_[kTables] = {};
  int rowCount_[kRows] = {};
  bool rowWriter_[kRows] = {};
};

TEST(LockManagerStress, RandomLocksUnlocksAndUpgrades) {
  World world;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; i++) {
    workers.push_back(std::make_unique<Worker>(&world, i));
    ksthCreate(Worker::run, workers.back().get());
  }
  // The run is bounded in time; then no new request is made and every
  // worker lets go of all it holds. Only a request that waits for ever (a
  // wait cycle the lock manager let through) keeps a worker from ending.
  qvtest::WaitUntil([&] { return world.operations.load() >= 400000; }, milliseconds(1500));
  world.cancelStorm = false;
  world.stop = true;
  for (int32_t& flag : world.cancel) setFlag(&flag, 0);
  bool drained = qvtest::WaitUntil([&] { return world.finished.load() == kWorkers; }, seconds(20));
  EXPECT_TRUE(drained) << "workers hang: " << kWorkers - world.finished.load() << " left";
  if (!drained) {
    // Free them so the process can end cleanly.
    qvtest::WaitUntil([&] {
      // The flags are set again on every poll, since a worker just starting a step clears its own
      // flag and would miss a single cancel.
      for (int32_t& flag : world.cancel) setFlag(&flag, 1);
      return world.finished.load() == kWorkers;
    });
    return;
  }
  EXPECT_EQ(world.violations.load(), 0);
  // Without any grant the violation check would pass while proving nothing.
  EXPECT_GT(world.grants.load(), 0);
  printf("operations %ld, grants %ld, refusals %ld, upgrades %ld\n", world.operations.load(),
         world.grants.load(), world.refusals.load(), world.upgrades.load());
  // With every worker drained, a remaining owner or waiter count means the lock manager lost track
  // of a release, a cancelled wait or an upgrade.
  for (Table& table : world.tables) {
    EXPECT_EQ(table.lock.owners, nullptr);
    EXPECT_EQ(table.lock.exclusiveOwner, nullptr);
    EXPECT_EQ(table.lock.sharedOwners, 0);
    EXPECT_EQ(table.lock.partialOwners, 0);
    EXPECT_EQ(table.lock.waitingShared + table.lock.waitingExclusive + table.lock.waitingPartial +
                  table.lock.waitingFree + table.lock.waitingUpgrade,
              0);
  }
  for (Row& row : world.rows) {
    EXPECT_EQ(row.lock->owners, nullptr);
    EXPECT_EQ(row.lock->writer, nullptr);
    EXPECT_EQ(row.lock->upgrader, nullptr);
  }
}

}  // namespace
