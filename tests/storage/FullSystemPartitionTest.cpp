// Steps that free blocks while partition 0 has none left: the run they free
// waits in memory for a list page instead of failing the database, commits
// go on once room returns, and nothing freed is lost or handed out twice.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "IODiskZone.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t length, uint32_t seed) {
  Bytes bytes(length);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

IOSystem* open(const std::string& path) {
  char* m = nullptr;
  IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  EXPECT_NE(system, nullptr) << iotest::takeMessage(m);
  return system;
}

// Writes and syncs until every block freed so far is back in the partitions.
void drain(IOSystem* system) {
  for (int i = 0; i < 12; ++i) {
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
}

uint64_t commitWrite(IOSystem* system, IOFile* file, const Bytes& bytes) {
  IOTransaction* t = IONewTransaction(system);
  EXPECT_EQ(IOConnect(t, file), 1);
  EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
  return IOCommitTransaction(t, 1);
}

// Partition 0 with no free block at all (its end cut to what is in use, its
// holes taken), and room again.
class FullPartition {
 public:
  explicit FullPartition(IOSystem* system) : system_(system) {
    KSMutexGuard guard(system->mutex);
    IOPartition* zero = ioSystemPartition(system, 0);
    capacity_ = IOPCapacity(zero);
    EXPECT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero)));
    IOReserveScope reserve(system);
    for (IOBlockIndex b = ioGetInSystemPartition(system, 1); !isNilIndex(b); b = ioGetInSystemPartition(system, 1))
      taken_.push_back(b);
  }
  void giveBack() {
    KSMutexGuard guard(system_->mutex);
    IOPartition* zero = ioSystemPartition(system_, 0);
    for (IOBlockIndex b : taken_) IOPBlocksFree(zero, b, 1);
    taken_.clear();
    EXPECT_TRUE(IOPSetCapacity(zero, capacity_));
  }
  ~FullPartition() {
    if (!taken_.empty()) giveBack();
  }

 private:
  IOSystem* system_;
  uint64_t capacity_ = 0;
  std::vector<IOBlockIndex> taken_;
};

void holdFlusher(IOSystem* system, int by) {
  KSMutexGuard guard(system->flusherMutex);
  system->freeingHolds += by;
}

uint64_t keptBlocks(IOSystem* system) {
  KSMutexGuard guard(system->mutex);
  return system->keptBlocks;
}

// One database with a committed file of 2 MiB rewritten twice, and the
// snapshots a step may release.
struct Scene {
  IOSystem* system = nullptr;
  IOFile* file = nullptr;
  IOSnapshot* older = nullptr;
  IOSnapshot* newer = nullptr;
  IOTransaction* open = nullptr;
};

struct Step {
  const char* name;
  // Runs before partition 0 is filled.
  std::function<void(Scene&)> prepare;
  // Runs with partition 0 full; frees blocks that need a list page.
  std::function<void(Scene&)> free;
};

constexpr size_t kFileBytes = 2 << 20;

const Step kSteps[] = {
    {"a flusher turn reads a list page",
     [](Scene& s) {
       // The rewrite's freed blocks reach the free list, the flusher held.
       holdFlusher(s.system, 1);
       ASSERT_NE(commitWrite(s.system, s.file, pattern(kFileBytes, 7)), 0u);
       for (int i = 0; i < 3; ++i) IOSyncSystem(s.system);
     },
     [](Scene& s) {
       holdFlusher(s.system, -1);
       for (int turn = 0; turn < 4; ++turn) ioFreePendingBlock(s.system, true);
     }},
    {"a released snapshot's list joins an older one's",
     [](Scene& s) {
       s.older = IORetainSnapshot(s.system);
       ASSERT_NE(commitWrite(s.system, s.file, pattern(kFileBytes, 8)), 0u);
       s.newer = IORetainSnapshot(s.system);
       ASSERT_NE(commitWrite(s.system, s.file, pattern(kFileBytes, 9)), 0u);
       for (int i = 0; i < 3; ++i) IOSyncSystem(s.system);
     },
     [](Scene& s) {
       EXPECT_TRUE(IOReleaseSnapshot(s.newer));
       s.newer = nullptr;
     }},
    {"a refused commit gives back what its transaction took",
     [](Scene& s) {
       IOTransaction* t = IONewTransaction(s.system);
       ASSERT_EQ(IOConnect(t, s.file), 1);
       const Bytes bytes = pattern(kFileBytes, 10);
       ASSERT_TRUE(IOWrite(s.file, kFileBytes, bytes.data(), bytes.size()));
       // Kept open past the fill: the rollback below runs on a full partition.
       s.open = t;
     },
     [](Scene& s) {
       // Refused as disk full, the commit rolls back.
       EXPECT_EQ(IOCommitTransaction(s.open, 1), 0u);
       s.open = nullptr;
     }},
};

TEST(FullSystemPartition, FreedRunsWaitForRoomAndAreNeverLost) {
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    qvtest::TempDir dir;
    const std::string path = dir.file("Sales");
    char* m = nullptr;
    Scene s;
    s.system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, IOPlainDriverCreate, &m);
    ASSERT_NE(s.system, nullptr) << iotest::takeMessage(m);
    // What a database holds with one file made and deleted, all given back.
    IOTransaction* once = IONewTransaction(s.system);
    IOFile* gone = IOCreateFile(once, 1, 0);
    ASSERT_NE(IOCommitTransaction(once, 1), 0u);
    once = IONewTransaction(s.system);
    ASSERT_EQ(IOConnect(once, gone), 1);
    ASSERT_TRUE(IOUnlinkFile(gone));
    ASSERT_NE(IOCommitTransaction(once, 1), 0u);
    IOCloseFile(gone);
    drain(s.system);
    const uint64_t empty = IOPartitionAllocated(s.system, 0);
    IOTransaction* setup = IONewTransaction(s.system);
    s.file = IOCreateFile(setup, 1, 0);
    const Bytes first = pattern(kFileBytes, 1);
    ASSERT_TRUE(IOWrite(s.file, 0, first.data(), first.size()));
    ASSERT_NE(IOCommitTransaction(setup, 1), 0u);
    drain(s.system);
    step.prepare(s);
    {
      FullPartition full(s.system);
      step.free(s);
      // The database goes on: nothing failed it, nothing marked it damaged.
      EXPECT_EQ(IOWriteFailure(s.system), 0);
      EXPECT_EQ(ioDamageMessage(s.system), "");
      full.giveBack();
    }
    // Room again: the next commit takes its claim and lists what was kept.
    const Bytes last = pattern(kFileBytes, 2);
    EXPECT_NE(commitWrite(s.system, s.file, last), 0u);
    EXPECT_EQ(keptBlocks(s.system), 0u);
    if (s.older) EXPECT_TRUE(IOReleaseSnapshot(s.older));
    drain(s.system);
    const int32_t number = IOFileNumber(s.file);
    IOCloseFile(s.file);
    IOReleaseSystem(s.system);

    // Reopened, the lists pass the open's check and the flusher's, and once
    // the file is gone every block it or a list ever held is free again.
    s.system = open(path);
    ASSERT_NE(s.system, nullptr);
    drain(s.system);
    EXPECT_EQ(ioDamageMessage(s.system), "");
    s.file = IOOpenFile(s.system, number);
    ASSERT_NE(s.file, nullptr);
    Bytes read(kFileBytes);
    EXPECT_TRUE(IORead(s.file, 0, read.data(), read.size()));
    EXPECT_EQ(read, last);
    IOTransaction* end = IONewTransaction(s.system);
    ASSERT_EQ(IOConnect(end, s.file), 1);
    ASSERT_TRUE(IOUnlinkFile(s.file));
    ASSERT_NE(IOCommitTransaction(end, 1), 0u);
    IOCloseFile(s.file);
    drain(s.system);
    EXPECT_EQ(ioDamageMessage(s.system), "");
    // The partition trees' own pages vary with how the free space is cut
    // up; anything kept and then lost would be thousands of blocks here.
    EXPECT_LE(IOPartitionAllocated(s.system, 0), empty + 16);
    IOReleaseSystem(s.system);
  }
}

// Who may take the last blocks of partition 0 while a commit has claimed
// some: steps that cannot turn back take anything, steps that can wait
// (the flusher, a snapshot's release, a freed tree page) the reserve but
// never the claim, a transaction's allocation neither.
TEST(FullSystemPartition, OnlyStepsThatCannotTurnBackTakeTheClaim) {
  struct Case {
    const char* name;
    int scope;  // -1 none, else an IOReserveUse
    uint64_t left;
    bool granted;
  };
  constexpr uint64_t kClaim = 4;
  const int whole = int(IOReserveUse::whole), aboveClaim = int(IOReserveUse::aboveClaim);
  const Case cases[] = {
      {"a transaction, inside the reserve", -1, 40, false},
      {"a step that waits, the claim left", aboveClaim, kClaim + 1, true},
      {"a step that waits, only the claim left", aboveClaim, kClaim, false},
      {"a step that cannot turn back, only the claim left", whole, kClaim, true},
      {"a step that cannot turn back, nothing left", whole, 0, false},
  };
  qvtest::TempDir dir;
  char* m = nullptr;
  IOSystem* system = ioCreateSystemWithDriver(dir.file("Sales").c_str(), IOServerUserMagic, nullptr,
                                              IOPlainDriverCreate, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  IOWaitFlusherIdle(system);
  holdFlusher(system, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullPartition full(system);
    KSMutexGuard guard(system->mutex);
    IOPartition* zero = ioSystemPartition(system, 0);
    ASSERT_LT(c.left, ioSystemReserve(system));
    ASSERT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero) + c.left));
    ASSERT_EQ(ioSystemFreeBlocks(system), c.left);
    system->claimedBlocks += kClaim;
    IOBlockIndex got = IONilIndex;
    if (c.scope < 0) {
      got = ioGetInZone(system, nullptr, nullptr, 0, 1);
    } else {
      IOReserveScope reserve(system, IOReserveUse(c.scope));
      got = ioGetInZone(system, nullptr, nullptr, 0, 1);
    }
    system->claimedBlocks -= kClaim;
    EXPECT_EQ(!isNilIndex(got), c.granted);
    if (!isNilIndex(got)) IOPBlocksFree(zero, got, 1);
  }
  holdFlusher(system, -1);
  IOReleaseSystem(system);
}

}  // namespace
