#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KSLockManager.h"
#include "KSThread.h"
#include "LockTestSupport.h"
#include "QVTestSupport.h"

using namespace std::chrono;
using locktest::Actor;
using locktest::entriesOf;
using locktest::inspect;
using locktest::Row;
using locktest::setFlag;
using locktest::Table;
using qvtest::ChildResult;

namespace {

constexpr int kNone = -1;
constexpr int kShared = kKSSharedLockShared;
constexpr int kExclusive = kKSSharedLockExclusive;
constexpr int kPartial = kKSSharedLockPartial;
constexpr int kWaitFree = kKSSharedLockWaitFree;

// Everything a table lock counts, to compare before and after a refusal.
struct Counts {
  KSThread* exclusiveOwner;
  int32_t shared, partial, waitingShared, waitingExclusive, waitingPartial, waitingFree,
      waitingUpgrade;
  int entries;
  bool operator==(const Counts&) const = default;
};

Counts countsOf(const KSSharedLock& lock) {
  return inspect(&lock, [&] {
    return Counts{lock.exclusiveOwner, lock.sharedOwners,     lock.partialOwners,
                  lock.waitingShared,  lock.waitingExclusive, lock.waitingPartial,
                  lock.waitingFree,    lock.waitingUpgrade,   entriesOf(lock.owners)};
  });
}

// The holds of thread (all holds when NULL) in a lock of either type.
template <class Lock>
int holdsOf(const Lock* lock, const KSThread* thread = nullptr) {
  return inspect(lock, [&] { return entriesOf(lock->owners, thread); });
}

KSThread* upgraderOf(const KSSimpleLock* lock) {
  return inspect(lock, [&] { return lock->upgrader; });
}

KSThread* writerOf(const KSSimpleLock* lock) {
  return inspect(lock, [&] { return lock->writer; });
}

const char* kindName(int kind) {
  static const char* const names[] = {"none", "shared", "exclusive", "partial", "wait-free"};
  return names[kind + 1];
}

TEST(TableLock, CompatibilityOfRequestKinds) {
  struct Case {
    int held;  // the hold that exists before the request
    int request;
    bool granted;  // granted at once
  };
  const Case cases[] = {
      {kNone, kShared, true},        {kNone, kExclusive, true},
      {kNone, kPartial, true},       {kNone, kWaitFree, true},
      {kShared, kShared, true},      {kShared, kExclusive, false},
      {kShared, kPartial, false},    {kShared, kWaitFree, false},
      {kExclusive, kShared, false},  {kExclusive, kExclusive, false},
      {kExclusive, kPartial, false}, {kExclusive, kWaitFree, false},
      {kPartial, kShared, false},    {kPartial, kExclusive, false},
      {kPartial, kPartial, true},    {kPartial, kWaitFree, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kindName(c.held)) + " held, " + kindName(c.request) + " requested");
    Table table;
    Actor holder, requester;
    if (c.held != kNone) {
      ASSERT_EQ(holder.call([&] { return table.request(c.held); }), 1);
    }
    const Counts before = countsOf(table.lock);
    auto releaseRequest = [&](Actor& actor) {
      EXPECT_EQ(countsOf(table.lock) == before, c.request == kWaitFree)
          << "wait-free takes nothing";
      actor.call([&] {
        table.release(c.request);
        return 0;
      });
      EXPECT_TRUE(countsOf(table.lock) == before);
    };

    // Another thread with no-wait: granted, or refused without a trace.
    EXPECT_EQ(requester.call([&] { return table.request(c.request, 1); }), c.granted ? 1 : 0);
    if (c.granted)
      releaseRequest(requester);
    else
      EXPECT_TRUE(countsOf(table.lock) == before);

    // The holder itself, waiting allowed: a wait for its own hold is refused at once.
    if (c.held != kNone) {
      EXPECT_EQ(holder.call([&] { return table.request(c.request); }), c.granted ? 1 : 0);
      if (c.granted)
        releaseRequest(holder);
      else
        EXPECT_TRUE(countsOf(table.lock) == before);
    }

    // Another thread, waiting allowed: a blocked request is granted once the hold ends.
    if (!c.granted) {
      requester.start([&] { return table.request(c.request); });
      ASSERT_TRUE(requester.waitsFor(&table.lock));
      EXPECT_FALSE(requester.done());
      holder.call([&] {
        table.release(c.held);
        return 0;
      });
      EXPECT_EQ(requester.result(), 1);
      EXPECT_EQ(requester.waitingFor(), nullptr);
      requester.call([&] {
        table.release(c.request);
        return 0;
      });
    } else if (c.held != kNone) {
      holder.call([&] {
        table.release(c.held);
        return 0;
      });
    }
    EXPECT_EQ(holdsOf(&table.lock), 0);
    EXPECT_TRUE(countsOf(table.lock) == Counts{});
  }
}

TEST(TableLock, IsLockedSeesExclusiveAndOptionallyShared) {
  struct Case {
    int held;
    int withoutShared, withShared;
  };
  const Case cases[] = {{kNone, 0, 0}, {kShared, 0, 1}, {kExclusive, 1, 1}, {kPartial, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kindName(c.held));
    Table table;
    if (c.held != kNone) {
      ASSERT_EQ(table.request(c.held), 1);
    }
    EXPECT_EQ(ksslIsLocked(&table.lock, 0), c.withoutShared);
    EXPECT_EQ(ksslIsLocked(&table.lock, 1), c.withShared);
    if (c.held != kNone) table.release(c.held);
  }
}

TEST(TableLock, RecursiveSharedHolds) {
  Table table;
  ASSERT_EQ(table.request(kShared), 1);
  ASSERT_EQ(table.request(kShared), 1);
  EXPECT_EQ(countsOf(table.lock).shared, 2);
  EXPECT_EQ(holdsOf(&table.lock, ksthCurrent()), 2);
  table.release(kShared);
  EXPECT_EQ(countsOf(table.lock).shared, 1);
  EXPECT_EQ(holdsOf(&table.lock), 1);
  table.release(kShared);
  EXPECT_EQ(countsOf(table.lock).shared, 0);
  EXPECT_EQ(holdsOf(&table.lock), 0);
  table.release(kWaitFree);  // does nothing
  EXPECT_EQ(table.request(7), 0);
}

// Only a waiting exclusive request holds newcomers back (see below); a
// request that waits until the lock is free does not.
TEST(TableLock, WaitersDoNotHoldBackCompatibleNewcomers) {
  Table table;
  Actor holder, waiter, newcomer;
  ASSERT_EQ(holder.call([&] { return table.request(kPartial); }), 1);
  waiter.start([&] { return table.request(kWaitFree); });
  ASSERT_TRUE(waiter.waitsFor(&table.lock));
  EXPECT_EQ(countsOf(table.lock).waitingFree, 1);
  EXPECT_TRUE(table.mutexFree()) << "the caller's mutex is released while waiting";
  EXPECT_EQ(newcomer.call([&] { return table.request(kPartial); }), 1);
  EXPECT_EQ(countsOf(table.lock).partial, 2);
  for (Actor* actor : {&holder, &newcomer}) {
    EXPECT_FALSE(waiter.done());
    actor->call([&] {
      table.release(kPartial);
      return 0;
    });
  }
  EXPECT_EQ(waiter.result(), 1);
  EXPECT_TRUE(countsOf(table.lock) == Counts{});
}

// Shared or partial holds that keep overlapping must not keep an exclusive
// request (or an upgrade) waiting for ever: a newcomer waits behind it, its
// wait recorded so that the cycle test sees it, while a thread that already
// holds the lock is never held back.
TEST(TableLock, WaitingExclusiveRequestIsNotOvertaken) {
  struct Case {
    const char* what;
    int held, newcomer;
    bool upgrade;  // the exclusive request is an upgrade of a shared hold
  };
  const Case cases[] = {
      {"shared newcomer behind exclusive", kShared, kShared, false},
      {"partial newcomer behind exclusive", kPartial, kPartial, false},
      {"shared newcomer behind upgrade", kShared, kShared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table table;
    Row row;
    Actor holder, exclusive, newcomer;
    ASSERT_EQ(holder.call([&] { return table.request(c.held); }), 1);
    if (c.upgrade) {
      ASSERT_EQ(exclusive.call([&] { return table.request(kShared); }), 1);
    }
    exclusive.start([&] { return c.upgrade ? table.upgrade() : table.request(kExclusive); });
    ASSERT_TRUE(exclusive.waitsFor(&table.lock));
    // The holder takes its kind again at once.
    EXPECT_EQ(holder.call([&] { return table.request(c.held); }), 1);
    holder.call([&] {
      table.release(c.held);
      return 0;
    });
    newcomer.start([&] { return kssllLockWrite(row.lock, nullptr) + table.request(c.newcomer); });
    ASSERT_TRUE(newcomer.waitsFor(&table.lock));
    // The holder now waiting for the newcomer would close a cycle through
    // the exclusive request.
    EXPECT_EQ(holder.call([&] { return kssllLockWrite(row.lock, nullptr); }), 0);
    EXPECT_FALSE(exclusive.done());
    holder.call([&] {
      table.release(c.held);
      return 0;
    });
    EXPECT_EQ(exclusive.result(), 1);
    EXPECT_FALSE(newcomer.done());
    exclusive.call([&] {
      table.release(kExclusive);
      return 0;
    });
    EXPECT_EQ(newcomer.result(), 2);
    newcomer.call([&] {
      table.release(c.newcomer);
      kssllUnlockOwner(row.lock);
      return 0;
    });
    EXPECT_TRUE(countsOf(table.lock) == Counts{});
  }
}

// The same for row locks: a reader that arrives while a writer (or an
// upgrading reader) waits, holding nothing of the row, waits behind it.
TEST(RowLock, WaitingWriterIsNotOvertaken) {
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "behind an upgrade" : "behind a writer");
    Row row, other;
    Actor reader, writer, newcomer;
    ASSERT_EQ(reader.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
    if (upgrade) {
      ASSERT_EQ(writer.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
    }
    writer.start([&] { return kssllLockWrite(row.lock, nullptr); });
    ASSERT_TRUE(writer.waitsFor(row.lock));
    EXPECT_EQ(reader.call([&] { return kssllLockRead(row.lock, nullptr); }), 1) << "a holder reads again";
    newcomer.start([&] { return kssllLockWrite(other.lock, nullptr) + kssllLockRead(row.lock, nullptr); });
    ASSERT_TRUE(newcomer.waitsFor(row.lock));
    // The reader now waiting for the newcomer would close a cycle through the writer.
    EXPECT_EQ(reader.call([&] { return kssllLockRead(other.lock, nullptr); }), 0);
    EXPECT_FALSE(writer.done());
    reader.call([&] {
      kssllUnlockAll(row.lock, 1);
      return 0;
    });
    EXPECT_EQ(writer.result(), 1);
    EXPECT_FALSE(newcomer.done());
    writer.call([&] {
      kssllUnlockAll(row.lock, 1);
      return 0;
    });
    EXPECT_EQ(newcomer.result(), 2);
    newcomer.call([&] {
      kssllUnlockAll(row.lock, 1);
      kssllUnlockAll(other.lock, 1);
      return 0;
    });
    EXPECT_EQ(kssllIsLocked(row.lock), 0);
  }
}

// A chain of threads, each holding its own table lock many times and
// waiting for the next one's; an outsider's request then finds no cycle.
// A test that follows each hold separately walks 40^5 paths before it can
// say so.
TEST(LockManager, CycleTestIsLinearInHoldsAndWaits) {
  constexpr int kChain = 5, kHolds = 40;
  std::vector<std::unique_ptr<Table>> tables;
  std::vector<std::unique_ptr<Actor>> actors;
  for (int i = 0; i < kChain; i++) {
    tables.push_back(std::make_unique<Table>());
    actors.push_back(std::make_unique<Actor>());
    ASSERT_EQ(actors[i]->call([&, i] {
      int granted = 0;
      for (int h = 0; h < kHolds; h++) granted += tables[i]->request(kShared);
      return granted;
    }),
              kHolds);
  }
  for (int i = 0; i + 1 < kChain; i++) {
    actors[i]->start([&, i] { return tables[i + 1]->request(kExclusive); });
    ASSERT_TRUE(actors[i]->waitsFor(&tables[i + 1]->lock));
  }
  Actor outsider;
  auto started = steady_clock::now();
  outsider.start([&] { return tables[0]->request(kExclusive); });
  ASSERT_TRUE(outsider.waitsFor(&tables[0]->lock));
  EXPECT_LT(steady_clock::now() - started, milliseconds(300));
  // Unwind from the end of the chain; the outsider gets the first lock last.
  for (int i = kChain - 1; i >= 0; i--) {
    if (i < kChain - 1) {
      EXPECT_EQ(actors[i]->result(), 1);
      actors[i]->call([&, i] {
        tables[i + 1]->release(kExclusive);
        return 0;
      });
    }
    actors[i]->call([&, i] {
      for (int h = 0; h < kHolds; h++) tables[i]->release(kShared);
      return 0;
    });
  }
  EXPECT_EQ(outsider.result(), 1);
  outsider.call([&] {
    tables[0]->release(kExclusive);
    return 0;
  });
}

// Locks that do not conflict never wait on one another: while one lock's
// fields are held, grants, refusals and releases of other locks go through.
TEST(LockManager, OtherLocksDoNotWaitForOneLocksFields) {
  Table held, other;
  Row row;
  Actor worker, holder;
  ASSERT_EQ(holder.call([&] { return other.request(kExclusive); }), 1);
  {
    KSLockFieldsGuard guard(&held.lock);
    worker.start([&] {
      int done = kssllLockRead(row.lock, nullptr) + kssllLockWrite(row.lock, nullptr);
      kssllUnlockAll(row.lock, 1);
      return done + other.request(kShared, 1) + other.request(kWaitFree, 1);
    });
    EXPECT_EQ(worker.result(std::chrono::seconds(5)), 2);
  }
  holder.call([&] {
    other.release(kExclusive);
    return 0;
  });
}

// --- Wait cycles ------------------------------------------------------------

// A lock of either type, taken exclusively (table) or for writing (row).
struct AnyLock {
  virtual ~AnyLock() = default;
  virtual int take() = 0;
  virtual void release() = 0;
  virtual void* address() = 0;
};

struct TableAsAny : AnyLock {
  Table table;
  int take() override { return table.request(kExclusive); }
  void release() override { table.release(kExclusive); }
  void* address() override { return &table.lock; }
};

struct RowAsAny : AnyLock {
  Row row;
  int take() override { return kssllLockWrite(row.lock, nullptr); }
  void release() override { kssllUnlockOwner(row.lock); }
  void* address() override { return row.lock; }
};

std::unique_ptr<AnyLock> makeLock(char type) {
  if (type == 't') return std::make_unique<TableAsAny>();
  return std::make_unique<RowAsAny>();
}

// Thread i holds lock i and waits for lock i+1; the last thread's request for
// lock 0 closes the cycle and is refused at once. Then the chain unwinds.
TEST(LockManager, RequestClosingAWaitCycleIsRefused) {
  const char* const cases[] = {"tt", "rr", "tr", "rt", "ttt", "trt", "rrr"};
  for (const char* types : cases) {
    SCOPED_TRACE(types);
    const int n = static_cast<int>(strlen(types));
    std::vector<std::unique_ptr<AnyLock>> locks;
    std::vector<std::unique_ptr<Actor>> actors;
    for (int i = 0; i < n; i++) {
      locks.push_back(makeLock(types[i]));
      actors.push_back(std::make_unique<Actor>());
      ASSERT_EQ(actors[i]->call([&] { return locks[i]->take(); }), 1);
    }
    for (int i = 0; i + 1 < n; i++) {
      actors[i]->start([&, i] { return locks[i + 1]->take(); });
      ASSERT_TRUE(actors[i]->waitsFor(locks[i + 1]->address()));
    }
    EXPECT_EQ(actors[n - 1]->call([&] { return locks[0]->take(); }), 0);
    EXPECT_EQ(actors[n - 1]->waitingFor(), nullptr);
    // Unwind from the end of the chain: each release lets the one before go on.
    for (int i = n - 1; i >= 0; i--) {
      if (i < n - 1) {
        EXPECT_EQ(actors[i]->result(), 1);
        actors[i]->call([&, i] {
          locks[i + 1]->release();
          return 0;
        });
      }
      actors[i]->call([&, i] {
        locks[i]->release();
        return 0;
      });
    }
  }
}

// A row-lock upgrade waits for the other readers; it must take part in the
// cycle test like every other wait. A and B read the row; A also holds the
// other lock, which B asks for.
TEST(LockManager, RowUpgradeAgainstAnotherWaitIsRefused) {
  struct Case {
    bool otherIsTable;
    bool upgradeFirst;  // A starts upgrading before B asks for the other lock
  };
  const Case cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.otherIsTable ? "table" : "row") +
                 (c.upgradeFirst ? ", upgrade first" : ", upgrade second"));
    Table table;
    Row otherRow, row;
    Actor a, b;
    void* other = c.otherIsTable ? static_cast<void*>(&table.lock) : otherRow.lock;
    auto holdOther = [&] {
      return c.otherIsTable ? table.request(kShared) : kssllLockRead(otherRow.lock, nullptr);
    };
    auto askOther = [&] {
      return c.otherIsTable ? table.request(kExclusive) : kssllLockWrite(otherRow.lock, nullptr);
    };
    auto releaseOther = [&] {
      if (c.otherIsTable)
        table.release(kShared);
      else
        kssllUnlockOwner(otherRow.lock);
    };
    auto releaseAskedOther = [&] {
      if (c.otherIsTable)
        table.release(kExclusive);
      else
        kssllUnlockOwner(otherRow.lock);
    };
    ASSERT_EQ(a.call([&] { return holdOther() + kssllLockRead(row.lock, nullptr); }), 2);
    ASSERT_EQ(b.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);

    if (!c.upgradeFirst) {
      b.start(askOther);
      ASSERT_TRUE(b.waitsFor(other));
      EXPECT_EQ(a.call([&] { return kssllLockWrite(row.lock, nullptr); }), 0);
      EXPECT_EQ(upgraderOf(row.lock), nullptr);
      EXPECT_EQ(writerOf(row.lock), nullptr);
      EXPECT_EQ(holdsOf(row.lock, a.thread()), 1);
      a.call([&] {
        releaseOther();
        return 0;
      });
      EXPECT_EQ(b.result(), 1);
      b.call([&] {
        releaseAskedOther();
        return 0;
      });
    } else {
      a.start([&] { return kssllLockWrite(row.lock, nullptr); });
      ASSERT_TRUE(a.waitsFor(row.lock));
      EXPECT_EQ(b.call(askOther), 0);
      b.call([&] {
        kssllUnlockOwner(row.lock);
        return 0;
      });
      EXPECT_EQ(a.result(), 1);
      EXPECT_EQ(writerOf(row.lock), a.thread());
      a.call([&] {
        releaseOther();
        return 0;
      });
    }
    a.call([&] {
      kssllUnlockAll(row.lock, 0);
      return 0;
    });
    b.call([&] {
      kssllUnlockAll(row.lock, 0);
      return 0;
    });
  }
}

// --- Cancel -----------------------------------------------------------------

enum WaitKind { kTableShared, kTableWaitFree, kTableUpgrade, kRowRead, kRowWrite, kRowUpgrade };

// One waiter blocked by one holder, with the waiter's cancel flag.
struct CancelScene {
  WaitKind kind;
  Table table;
  Row row;
  Actor holder, waiter;
  int32_t cancel = 0;
  std::atomic<bool> mutexHeldAgain{false};

  bool onTable() const { return kind <= kTableUpgrade; }
  void* lockAddress() { return onTable() ? static_cast<void*>(&table.lock) : row.lock; }

  void setUp() {
    int hold = holder.call([&] {
      switch (kind) {
        case kTableShared:
          return table.request(kExclusive);
        case kTableWaitFree:
        case kTableUpgrade:
          return table.request(kShared);
        case kRowRead:
          return kssllLockWrite(row.lock, nullptr);
        default:
          return kssllLockRead(row.lock, nullptr);
      }
    });
    ASSERT_EQ(hold, 1);
    if (kind == kTableUpgrade) {
      ASSERT_EQ(waiter.call([&] { return table.request(kShared); }), 1);
    }
    if (kind == kRowUpgrade) {
      ASSERT_EQ(waiter.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
    }
    waiter.start([this] {
      switch (kind) {
        case kRowRead:
          return kssllLockRead(row.lock, &cancel);
        case kRowWrite:
        case kRowUpgrade:
          return kssllLockWrite(row.lock, &cancel);
        default:
          break;
      }
      pthread_mutex_lock(table.mutex);
      int result = kind == kTableUpgrade
                       ? ksslUpgrade(&table.lock, table.mutex, 0, &cancel)
                       : ksslLock(&table.lock, table.mutex,
                                  kind == kTableShared ? kShared : kWaitFree, 0, &cancel);
      mutexHeldAgain = pthread_mutex_trylock(table.mutex) == EBUSY;
      pthread_mutex_unlock(table.mutex);
      return result;
    });
    ASSERT_TRUE(waiter.waitsFor(lockAddress()));
  }

  void checkAfterCancel() {
    EXPECT_EQ(waiter.waitingFor(), nullptr);
    if (onTable()) {
      EXPECT_TRUE(mutexHeldAgain);
      Counts counts = countsOf(table.lock);
      EXPECT_EQ(counts.waitingShared + counts.waitingFree + counts.waitingUpgrade, 0);
      if (kind == kTableUpgrade) {  // the shared hold remains
        EXPECT_EQ(counts.shared, 2);
        EXPECT_EQ(counts.exclusiveOwner, nullptr);
        EXPECT_EQ(holdsOf(&table.lock, waiter.thread()), 1);
      }
    } else {
      EXPECT_EQ(upgraderOf(row.lock), nullptr);
      EXPECT_EQ(writerOf(row.lock), kind == kRowRead ? holder.thread() : nullptr);
      EXPECT_EQ(holdsOf(row.lock, waiter.thread()), kind == kRowUpgrade ? 1 : 0);
    }
  }

  void tearDown() {
    holder.call([&] {
      if (onTable())
        table.release(kind == kTableShared ? kExclusive : kShared);
      else
        kssllUnlockAll(row.lock, 1);
      return 0;
    });
    waiter.call([&] {
      if (kind == kTableUpgrade) table.release(kShared);
      if (kind == kRowUpgrade) kssllUnlockAll(row.lock, 1);
      return 0;
    });
  }
};

TEST(LockManager, CancelledWaitsReturnWithinAboutASecond) {
  const std::pair<WaitKind, const char*> cases[] = {
      {kTableShared, "table shared behind exclusive"},
      {kTableWaitFree, "table wait-free behind shared"},
      {kTableUpgrade, "table upgrade beside another shared hold"},
      {kRowRead, "row read behind a writer"},
      {kRowWrite, "row write behind a reader"},
      {kRowUpgrade, "row upgrade beside another reader"},
  };
  // All scenes wait at once and are cancelled together, so the one-second
  // steps are waited out only once.
  std::vector<std::unique_ptr<CancelScene>> scenes;
  for (auto [kind, what] : cases) {
    SCOPED_TRACE(what);
    scenes.push_back(std::make_unique<CancelScene>());
    scenes.back()->kind = kind;
    scenes.back()->setUp();
    if (HasFatalFailure()) return;
  }
  for (auto& scene : scenes)
    if (scene->onTable()) {
      EXPECT_TRUE(scene->table.mutexFree()) << "mutex kept while waiting";
    }
  auto cancelledAt = steady_clock::now();
  for (auto& scene : scenes) setFlag(&scene->cancel, 1);
  bool allEnded = qvtest::WaitUntil([&] {
    for (auto& scene : scenes)
      if (!scene->waiter.done()) return false;
    return true;
  });
  // A waiter looks at its flag at its next time-out, at most a second away.
  EXPECT_LT(steady_clock::now() - cancelledAt, milliseconds(2500));
  ASSERT_TRUE(allEnded);
  for (size_t i = 0; i < scenes.size(); i++) {
    SCOPED_TRACE(cases[i].second);
    EXPECT_EQ(scenes[i]->waiter.result(), 0);
    scenes[i]->checkAfterCancel();
    scenes[i]->tearDown();
  }
}

// --- Upgrades ---------------------------------------------------------------

TEST(TableLock, SecondConcurrentUpgradeFailsAndKeepsItsHold) {
  Table table;
  Actor first, second;
  ASSERT_EQ(first.call([&] { return table.request(kShared); }), 1);
  ASSERT_EQ(second.call([&] { return table.request(kShared); }), 1);
  // With no-wait an upgrade beside another reader is refused and changes nothing.
  const Counts before = countsOf(table.lock);
  EXPECT_EQ(first.call([&] { return table.upgrade(1); }), 0);
  EXPECT_TRUE(countsOf(table.lock) == before);

  first.start([&] { return table.upgrade(); });
  ASSERT_TRUE(first.waitsFor(&table.lock));
  EXPECT_EQ(second.call([&] { return table.upgrade(); }), 0);
  EXPECT_EQ(countsOf(table.lock).shared, 2);
  EXPECT_EQ(holdsOf(&table.lock, second.thread()), 1);
  second.call([&] {
    table.release(kShared);
    return 0;
  });
  EXPECT_EQ(first.result(), 1);
  EXPECT_EQ(countsOf(table.lock).exclusiveOwner, first.thread());
  EXPECT_EQ(countsOf(table.lock).shared, 0);
  EXPECT_EQ(holdsOf(&table.lock), 1);
  EXPECT_EQ(countsOf(table.lock).waitingUpgrade, 0);
  first.call([&] {
    table.release(kExclusive);
    return 0;
  });
  // A sole reader upgrades at once.
  ASSERT_EQ(table.request(kShared), 1);
  EXPECT_EQ(table.upgrade(1), 1);
  EXPECT_EQ(countsOf(table.lock).exclusiveOwner, ksthCurrent());
  table.release(kExclusive);
  EXPECT_TRUE(countsOf(table.lock) == Counts{});
}

TEST(RowLock, SecondConcurrentUpgradeFailsAndKeepsItsHold) {
  Row row;
  Actor first, second;
  ASSERT_EQ(first.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
  ASSERT_EQ(second.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
  first.start([&] { return kssllLockWrite(row.lock, nullptr); });
  ASSERT_TRUE(first.waitsFor(row.lock));
  EXPECT_EQ(upgraderOf(row.lock), first.thread());
  EXPECT_EQ(second.call([&] { return kssllLockWrite(row.lock, nullptr); }), 0);
  EXPECT_EQ(holdsOf(row.lock, second.thread()), 1);
  second.call([&] {
    kssllUnlockOwner(row.lock);
    return 0;
  });
  EXPECT_EQ(first.result(), 1);
  EXPECT_EQ(writerOf(row.lock), first.thread());
  EXPECT_EQ(upgraderOf(row.lock), nullptr);
  EXPECT_EQ(holdsOf(row.lock), 2);  // the reader hold and the writer hold
  // Releasing one of two holds keeps the writer; the last release ends it.
  first.call([&] {
    kssllUnlockOwner(row.lock);
    return 0;
  });
  EXPECT_EQ(writerOf(row.lock), first.thread());
  first.call([&] {
    kssllUnlockOwner(row.lock);
    return 0;
  });
  EXPECT_EQ(writerOf(row.lock), nullptr);
  EXPECT_EQ(kssllIsLocked(row.lock), 0);
}

// A lock lends its own entry to one hold at a time; the other holds' entries
// come from their threads. Whatever the order of the holds' ends, each
// thread's holds are counted right and the lock's entry is lent again.
TEST(RowLock, HoldsOfSeveralThreadsEndInAnyOrder) {
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
  for (const auto& order : orders) {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    Row row;
    Actor actors[3];
    // Thread 1 reads twice; a reader that ends first frees the lock's entry
    // for the next.
    for (int round = 0; round < 2; round++) {
      for (int a = 0; a < 3; a++)
        for (int n = 0; n < (a == 1 ? 2 : 1); n++)
          ASSERT_EQ(actors[a].call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
      for (int a = 0; a < 3; a++) EXPECT_EQ(holdsOf(row.lock, actors[a].thread()), a == 1 ? 2 : 1);
      for (int i = 0; i < 3; i++) {
        int a = order[i];
        actors[a].call([&] {
          kssllUnlockOwner(row.lock);
          return 0;
        });
        EXPECT_EQ(holdsOf(row.lock, actors[a].thread()), a == 1 ? 1 : 0);
        // The second read hold of thread 1 is ended with all of them.
        if (a == 1)
          actors[a].call([&] {
            kssllUnlockAll(row.lock, 1);
            return 0;
          });
        EXPECT_EQ(holdsOf(row.lock, actors[a].thread()), 0);
      }
      EXPECT_EQ(holdsOf(row.lock), 0);
    }
    // The writer after them all, holding twice.
    EXPECT_EQ(kssllLockWrite(row.lock, nullptr), 1);
    EXPECT_EQ(kssllLockWrite(row.lock, nullptr), 1);
    EXPECT_EQ(holdsOf(row.lock, ksthCurrent()), 2);
    kssllUnlockOwner(row.lock);
    EXPECT_EQ(writerOf(row.lock), ksthCurrent());
    kssllUnlockOwner(row.lock);
    EXPECT_EQ(writerOf(row.lock), nullptr);
    EXPECT_EQ(holdsOf(row.lock), 0);
  }
}

// Row locks that the lock manager makes are written by their holders on
// every hold: none shares its lines with anything else (each starts a line
// and has two to itself).
TEST(RowLock, MadeLocksHaveLinesOfTheirOwn) {
  std::vector<std::unique_ptr<Row>> rows;
  for (int i = 0; i < 16; i++) rows.push_back(std::make_unique<Row>());
  for (const auto& row : rows) EXPECT_EQ(reinterpret_cast<uintptr_t>(row->lock) % 64, 0u);
  for (size_t i = 0; i < rows.size(); i++)
    for (size_t j = i + 1; j < rows.size(); j++) {
      auto a = reinterpret_cast<uintptr_t>(rows[i]->lock), b = reinterpret_cast<uintptr_t>(rows[j]->lock);
      EXPECT_GE(a > b ? a - b : b - a, 128u);
    }
}

TEST(RowLock, TryLockWriteCodes) {
  enum { kNoHold, kReader, kWriter, kUpgrading };
  struct Case {
    const char* what;
    int self, other;
    int code;
    bool selfBecomesWriter;
  };
  const Case cases[] = {
      {"free lock", kNoHold, kNoHold, kKSSimpleLockGranted, true},
      {"again by the writer", kWriter, kNoHold, kKSSimpleLockGranted, true},
      {"sole reader", kReader, kNoHold, kKSSimpleLockGranted, true},
      {"reader beside another reader", kReader, kReader, kKSSimpleLockOtherReaders, false},
      {"reader while another upgrades", kReader, kUpgrading, kKSSimpleLockOtherUpgrader, false},
      {"nothing, another reads", kNoHold, kReader, kKSSimpleLockHeldByOthers, false},
      {"nothing, another writes", kNoHold, kWriter, kKSSimpleLockHeldByOthers, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Row row;
    Actor self, other;
    if (c.other == kWriter) {
      ASSERT_EQ(other.call([&] { return kssllLockWrite(row.lock, nullptr); }), 1);
    }
    if (c.other == kReader || c.other == kUpgrading) {
      ASSERT_EQ(other.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
    }
    if (c.self == kReader) {
      ASSERT_EQ(self.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
    }
    if (c.self == kWriter) {
      ASSERT_EQ(self.call([&] { return kssllTryLockWrite(row.lock); }), 0);
    }
    if (c.other == kUpgrading) {
      other.start([&] { return kssllLockWrite(row.lock, nullptr); });
      ASSERT_TRUE(other.waitsFor(row.lock));
    }
    int entriesBefore = holdsOf(row.lock, self.thread());
    EXPECT_EQ(self.call([&] { return kssllTryLockWrite(row.lock); }), c.code);
    EXPECT_EQ(writerOf(row.lock) == self.thread(), c.selfBecomesWriter);
    EXPECT_EQ(holdsOf(row.lock, self.thread()),
              entriesBefore + (c.code == kKSSimpleLockGranted ? 1 : 0));
    EXPECT_EQ(kssllIsLocked(row.lock), 1);
    self.call([&] {
      kssllUnlockAll(row.lock, 0);
      return 0;
    });
    if (c.other == kUpgrading) {
      EXPECT_EQ(other.result(), 1);
    }
    other.call([&] {
      kssllUnlockAll(row.lock, 0);
      return 0;
    });
    EXPECT_EQ(kssllIsLocked(row.lock), 0);
  }
}

TEST(RowLock, ReadersShareAndWaitForTheWriter) {
  Row row;
  Actor writer, reader;
  ASSERT_EQ(kssllLockRead(row.lock, nullptr), 1);
  ASSERT_EQ(reader.call([&] { return kssllLockRead(row.lock, nullptr); }), 1);
  writer.start([&] { return kssllLockWrite(row.lock, nullptr); });
  ASSERT_TRUE(writer.waitsFor(row.lock));
  // A reader that already holds the lock is granted again even now.
  EXPECT_EQ(kssllLockRead(row.lock, nullptr), 1);
  kssllUnlockAll(row.lock, 1);
  EXPECT_FALSE(writer.done());
  reader.call([&] {
    kssllUnlockOwner(row.lock);
    return 0;
  });
  EXPECT_EQ(writer.result(), 1);
  reader.start([&] { return kssllLockRead(row.lock, nullptr); });
  ASSERT_TRUE(reader.waitsFor(row.lock));
  writer.call([&] {
    kssllUnlockOwner(row.lock);
    return 0;
  });
  EXPECT_EQ(reader.result(), 1);
  EXPECT_EQ(writerOf(row.lock), nullptr);
  reader.call([&] {
    kssllUnlockAll(row.lock, 1);
    return 0;
  });
  // In place, without a record of its own.
  KSSimpleLock inPlace;
  kssllInitLock(&inPlace);
  EXPECT_EQ(kssllTryLockWrite(&inPlace), 0);
  kssllUnlockOwner(&inPlace);
  kssllClearLock(&inPlace);
}

// --- Misuse -----------------------------------------------------------------

std::function<void(Table&, Row&)> takeThenRelease(int taken, int released) {
  return [=](Table& t, Row&) {
    t.request(taken);
    t.release(released);
  };
}

// The row's holder frees it while another thread waits for it.
std::function<void(Table&, Row&)> freeWhileWaiting(bool clearOnly) {
  return [=](Table&, Row& r) {
    Actor holder, waiter;
    holder.call([&] { return kssllLockWrite(r.lock, nullptr); });
    waiter.start([&] { return kssllLockRead(r.lock, nullptr); });
    waiter.waitsFor(r.lock);
    holder.call([&] {
      if (clearOnly)
        kssllClearLock(r.lock);
      else
        kssllFreeLock(r.lock);
      return 0;
    });
  };
}

TEST(LockManager, MisuseIsFatal) {
  struct Case {
    const char* what;
    std::function<void(Table&, Row&)> body;
    const char* message;
  };
  const Case cases[] = {
      {"exclusive release by a shared holder", takeThenRelease(kShared, kExclusive),
       "Illegal owner"},
      {"shared release by the exclusive owner", takeThenRelease(kExclusive, kShared),
       "Illegal owner"},
      {"partial release of a shared hold", takeThenRelease(kShared, kPartial),
       "Illegal shared owners for KSSharedLock"},
      {"shared release of a partial hold", takeThenRelease(kPartial, kShared),
       "Illegal shared owners for KSSharedLock"},
      {"table release without a hold", [](Table& t, Row&) { t.release(kShared); },
       "Owner not found"},
      {"upgrade by the exclusive owner",
       [](Table& t, Row&) {
         t.request(kExclusive);
         t.upgrade();
       },
       "Illegal lock upgrade - owner by self"},
      {"upgrade of a free lock", [](Table& t, Row&) { t.upgrade(); },
       "Illegal lock upgrade - not locked"},
      {"upgrade of a partial hold",
       [](Table& t, Row&) {
         t.request(kPartial);
         t.upgrade();
       },
       "Illegal lock upgrade - not locked"},
      {"upgrade of two shared holds",
       [](Table& t, Row&) {
         t.request(kShared);
         t.request(kShared);
         t.upgrade();
       },
       "Illegal lock upgrade - not read locked by self"},
      {"row release without a hold", [](Table&, Row& r) { kssllUnlockOwner(r.lock); },
       "Owner not found"},
      {"row release of all that must be owned", [](Table&, Row& r) { kssllUnlockAll(r.lock, 1); },
       "Owner not found"},
      {"clearing a held row lock",
       [](Table&, Row& r) {
         kssllLockRead(r.lock, nullptr);
         kssllClearLock(r.lock);
       },
       "kssllClearLock: Owner not null"},
      {"freeing a row lock a thread waits for", freeWhileWaiting(false),
       "kssllClearLock: Waiters not 0"},
      {"clearing a row lock a thread waits for", freeWhileWaiting(true),
       "kssllClearLock: Waiters not 0"},
      {"destroying a table lock a thread waits for",
       [](Table& t, Row&) {
         Actor holder, waiter;
         holder.call([&] { return t.request(kExclusive); });
         waiter.start([&] { return t.request(kShared); });
         waiter.waitsFor(&t.lock);
         ksslDestroy(&t.lock);
       },
       "ksslDestroy: Waiters not 0"},
      {"freeing a held row lock",
       [](Table&, Row& r) {
         kssllLockWrite(r.lock, nullptr);
         kssllFreeLock(r.lock);
       },
       "kssllClearLock: Owner not null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult result = qvtest::RunInChild([&] {
      Table table;
      Row row;
      c.body(table, row);
    });
    EXPECT_TRUE(result.killedBy(SIGABRT)) << result.status;
    auto lines = result.errLines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find(std::string("Bug check: ") + c.message), std::string::npos) << lines[0];
  }
  // A row lock nobody holds is cleared quietly, and unlocking all of nothing
  // is allowed when ownership is not required.
  Row row;
  kssllUnlockAll(row.lock, 0);
}

}  // namespace
