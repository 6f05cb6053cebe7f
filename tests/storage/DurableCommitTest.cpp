// The edges of a durable commit: a system partition at the brink of full,
// the lock on a database file from its creation through its open, and the
// folder entry of a new database file across a power cut.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BytePattern.h"
#include "DriverFixture.h"
#include "IODiskZone.h"
#include "IOBTree.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOTestDriver.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iotest::pattern;

IOSystem* open(const std::string& path) {
  char* m = nullptr;
  IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  EXPECT_NE(system, nullptr) << iotest::takeMessage(m);
  return system;
}

uint64_t freeBlocks(IOSystem* system) {
  KSMutexGuard guard(system->mutex);
  return ioSystemFreeBlocks(system);
}

// Many small files, a data file that fills the system partition to the
// brink in committed steps, and the count of files.
struct BrinkDatabase {
  static constexpr int kFiles = 3000;
  qvtest::TempDir dir;
  std::string path = dir.file("Sales");
  IOSystem* system = nullptr;
  int32_t data = -1;
  Bytes dataBytes;

  void make() {
    char* m = nullptr;
    system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m);
    ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
    for (int made = 0; made < kFiles; made += 100) {
      IOTransaction* t = IONewTransaction(system);
      for (int i = 0; i < 100; ++i) {
        IOFile* file = IOCreateFile(t, 1, 0);
        ASSERT_NE(file, nullptr);
        IOCloseFile(file);
      }
      ASSERT_NE(IOCommitTransaction(t, 1), 0u);
    }
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    data = IOFileNumber(file);
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);
    // A small system partition: 8000 blocks past what is in use.
    {
      KSMutexGuard guard(system->mutex);
      IOPartition* zero = ioSystemPartition(system, 0);
      ASSERT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero) + 8000));
    }
    // Committed steps until one is refused (its write, or the map blocks
    // its commit writes first): that transaction is rolled back and the
    // partition stays at the brink.
    for (uint32_t step = 0;; ++step) {
      IOTransaction* u = IONewTransaction(system);
      ASSERT_EQ(IOConnect(u, file), 1);
      Bytes chunk = pattern(32768, step);
      const bool written = IOWrite(file, dataBytes.size(), chunk.data(), chunk.size());
      errno = 0;
      const uint64_t version = IOCommitTransaction(u, 1);
      if (!written || version == 0) {
        EXPECT_EQ(version, 0u) << "a commit refused for a full disk";
        EXPECT_EQ(errno, ENOSPC);
        break;
      }
      dataBytes.insert(dataBytes.end(), chunk.begin(), chunk.end());
      ASSERT_LT(step, 1000u) << "the partition never filled";
      // Freed blocks reach the partition a version or two after their
      // commit, through the flusher: let them all arrive before the next
      // step, so that the brink is the same however the flusher is timed.
      settle();
    }
    IOCloseFile(file);
    settle();
  }

  void settle() {
    for (int i = 0; i < 2; ++i) {
      IOSyncSystem(system);
      IOWaitFlusherIdle(system);
    }
  }

  // Every file as committed, then everything deleted in small commits:
  // the blocks come back.
  void checkAndEmpty() {
    // Numbers past the committed files were taken by creations rolled back.
    for (int32_t number = kFiles + 1; number < int32_t(IOFileCount(system)); ++number) {
      errno = 0;
      EXPECT_EQ(IOOpenFile(system, number), nullptr) << "file " << number;
      EXPECT_EQ(errno, ENOENT);
    }
    IOFile* file = IOOpenFile(system, data);
    ASSERT_NE(file, nullptr);
    Bytes bytes(IOFileSize(file));
    ASSERT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
    EXPECT_TRUE(bytes == dataBytes);
    IOTransaction* t = IONewTransaction(system);
    ASSERT_EQ(IOConnect(t, file), 1);
    ASSERT_TRUE(IOUnlinkFile(file));
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);
    IOCloseFile(file);
    for (int i = 0; i < 4; ++i) {
      IOSyncSystem(system);
      IOWaitFlusherIdle(system);
    }
    for (int32_t first = 0; first < kFiles; first += 100) {
      IOTransaction* u = IONewTransaction(system);
      for (int32_t number = first; number < first + 100; ++number) {
        IOFile* small = IOOpenFile(system, number);
        ASSERT_NE(small, nullptr) << "file " << number;
        ASSERT_EQ(IOConnect(u, small), 1);
        ASSERT_TRUE(IOUnlinkFile(small));
        IOCloseFile(small);
      }
      ASSERT_NE(IOCommitTransaction(u, 1), 0u);
    }
    for (int i = 0; i < 8; ++i) {
      IOSyncSystem(system);
      IOWaitFlusherIdle(system);
    }
    // What stays: the descriptor file (the numbers stay, as free
    // descriptors) with its map, and the system's own blocks.
    const uint64_t descriptors = (uint64_t(kFiles + 1) * IOFileDescrSize + IOBlockSize - 1) / IOBlockSize;
    EXPECT_LT(IOPartitionAllocated(system, 0), descriptors + descriptors / 63 + 48) << "every block comes back";
  }
};

// At the brink, a commit whose descriptor copies and system write could
// need more of the system partition than is free is rolled back as "disk
// full" before its first file step, and so is a file creation that could
// not write its descriptor: the database stays open, intact, and
// reopens with every block accounted for.
TEST(SystemReserve, CommitsThatMayNotFitAreRolledBackAtTheBrink) {
  BrinkDatabase db;
  db.make();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  IOSystem* system = db.system;
  const uint64_t free = freeBlocks(system);
  EXPECT_LT(free, ioSystemReserve(system) + 200) << "at the brink";

  // Every small file changed: each descriptor block is copied, more than is free.
  IOTransaction* t = IONewTransaction(system);
  std::vector<IOFile*> files;
  for (int32_t number = 0; number < BrinkDatabase::kFiles; ++number) {
    IOFile* file = IOOpenFile(system, number);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(IOConnect(t, file), 1);
    ASSERT_TRUE(IOLinkFile(file));
    files.push_back(file);
  }
  errno = 0;
  EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
  EXPECT_EQ(errno, ENOSPC);
  for (IOFile* file : files) {
    EXPECT_EQ(file->links, 1) << "rolled back";
    IOCloseFile(file);
  }

  // New files until a descriptor no longer fits: refused, nothing half made.
  IOTransaction* u = IONewTransaction(system);
  int made = 0;
  for (; made < 100000; ++made) {
    IOFile* file = IOCreateFile(u, 1, 0);
    if (!file) break;
    IOCloseFile(file);
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(IOTransactionDiskFull(u));
  EXPECT_EQ(IOCommitTransaction(u, 1), 0u);
  EXPECT_LT(made, 100) << "files made before one was refused";

  IOReleaseSystem(system);
  db.system = open(db.path);
  ASSERT_NE(db.system, nullptr);
  db.checkAndEmpty();
  IOReleaseSystem(db.system);
}

// A new database whose system partition has room blocks past what it uses.
IOSystem* smallDatabase(const std::string& path, uint64_t room) {
  char* m = nullptr;
  IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m);
  EXPECT_NE(system, nullptr) << iotest::takeMessage(m);
  if (!system) return nullptr;
  KSMutexGuard guard(system->mutex);
  IOPartition* zero = ioSystemPartition(system, 0);
  EXPECT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero) + room));
  return system;
}

// A file created under a number far past the file count needs a free
// descriptor for every number below it. When they cannot all be made the
// creation is refused as "disk full" before any is: no file count raised
// over descriptors never written (a later list change would read them and
// stop the process), and the database reopens whole.
TEST(SystemReserve, CreationUnderAFarNumberIsMadeWholeOrNotAtAll) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = smallDatabase(path, 600);
  ASSERT_NE(system, nullptr);
  const uint32_t count = IOFileCount(system);
  for (int32_t number : {1000000, int32_t(0x7FFFFFFE)}) {
    IOTransaction* t = IONewTransaction(system);
    errno = 0;
    EXPECT_EQ(IOCreateFileWithNumber(t, number, 1, 0), nullptr) << number;
    EXPECT_EQ(errno, ENOSPC) << number;
    EXPECT_TRUE(IOTransactionDiskFull(t)) << number;
    EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
    EXPECT_EQ(IOFileCount(system), count) << "nothing half made";
  }
  // A number within reach is made, and a file unlinked goes to the free list.
  IOTransaction* t = IONewTransaction(system);
  IOFile* near = IOCreateFileWithNumber(t, int32_t(count) + 40, 1, 0);
  ASSERT_NE(near, nullptr);
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, near), 1);
  ASSERT_TRUE(IOUnlinkFile(near));
  IOCloseFile(near);
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  IOReleaseSystem(system);
  system = open(path);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(IOFileCount(system), count + 41);
  IOReleaseSystem(system);
}

int compareKeys(void*, const void* key, const void* value) { return std::memcmp(key, value, 16); }

// A commit-only transaction (a restore's) cannot roll back: when one of
// its allocations meets a full disk the commit keeps what could be written,
// leaves a file whose buffers, map or B-tree pages found no blocks as it
// was stored, and fails with ENOSPC instead of ending the process.
TEST(SystemReserve, ACommitOnlyTransactionThatMetAFullDiskFails) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = smallDatabase(path, 2000);
  ASSERT_NE(system, nullptr);
  IOTransaction* before = IONewTransaction(system);
  IOFile* kept = IOCreateFile(before, 1, 0);
  ASSERT_NE(kept, nullptr);
  const Bytes keptBytes = pattern(20000, 3);
  ASSERT_TRUE(IOWrite(kept, 0, keptBytes.data(), keptBytes.size()));
  const int32_t keptNumber = IOFileNumber(kept);
  ASSERT_NE(IOCommitTransaction(before, 1), 0u);
  IOCloseFile(kept);

  IOTransaction* t = IONewCommitOnlyTransaction(system, 1);
  // B-tree pages and a write buffer that get their blocks only at the commit.
  IOFile* tree = IOCreateBTreeFile(t, 6, 16, nullptr, compareKeys, 0);
  ASSERT_NE(tree, nullptr);
  // More pages than the system reserve holds, all kept in the cache until
  // the commit.
  ASSERT_TRUE(IOBTSetCacheParameters(tree, 100000, 100000, 100));
  for (uint32_t k = 0; k < 40000; ++k) {
    uint8_t value[16] = {};
    store_be32(value, k);
    ASSERT_TRUE(IOBTInsert(tree, nullptr, value, value));
  }
  IOFile* buffered = IOCreateFile(t, 1, 0);
  ASSERT_NE(buffered, nullptr);
  ASSERT_TRUE(IOWrite(buffered, 0, "ten bytes.", 10));
  // Then the partition is filled to its last block.
  IOFile* filler = IOCreateFile(t, 1, 0);
  ASSERT_NE(filler, nullptr);
  const Bytes chunk = pattern(65536, 4);
  uint64_t at = 0;
  for (; at < (64u << 20) && IOWrite(filler, at, chunk.data(), chunk.size()); at += chunk.size()) {
  }
  ASSERT_TRUE(IOTransactionDiskFull(t)) << "the partition filled";
  for (uint64_t block = at / 512; IOWrite(filler, block * 512, chunk.data(), 512); ++block) {
  }
  errno = 0;
  EXPECT_EQ(IOCreateFileWithNumber(t, 5000000, 1, 0), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  IOCloseFile(tree);
  IOCloseFile(buffered);
  IOCloseFile(filler);
  errno = 0;
  EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
  EXPECT_EQ(errno, ENOSPC);
  IOReleaseSystem(system);

  system = open(path);
  ASSERT_NE(system, nullptr);
  IOFile* file = IOOpenFile(system, keptNumber);
  ASSERT_NE(file, nullptr);
  Bytes read(IOFileSize(file));
  ASSERT_TRUE(IORead(file, 0, read.data(), read.size()));
  EXPECT_TRUE(read == keptBytes);
  IOCloseFile(file);
  IOReleaseSystem(system);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void touch(const std::string& path) {
  const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (file >= 0) close(file);
}

// A child process tries to lock each new database file without pause from
// the moment its creator has written it (and so holds its lock) until the
// database is open; it must never get the lock, and no creation may fail.
TEST(CreationLock, HeldFromCreationThroughTheOpen) {
  qvtest::TempDir dir;
  constexpr int kRounds = 40;
  // Every path is made before the fork: a thread that allocates while the
  // child is forked can leave the child's allocator locked for ever.
  std::vector<std::string> sales, ready, done, ack;
  for (int round = 0; round < kRounds; ++round) {
    sales.push_back(dir.file("Sales" + std::to_string(round)));
    ready.push_back(dir.file("ready" + std::to_string(round)));
    done.push_back(dir.file("done" + std::to_string(round)));
    ack.push_back(dir.file("ack" + std::to_string(round)));
  }
  // Waits without allocating; false after 30 s.
  auto await = [](const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exists(path)) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(200);
    }
    return true;
  };
  std::thread creator([&] {
    for (int round = 0; round < kRounds; ++round) {
      const bool started = await(ready[size_t(round)]);
      EXPECT_TRUE(started);
      char* m = nullptr;
      IOSystem* system =
          started ? ioCreateSystem(sales[size_t(round)].c_str(), IOServerUserMagic, nullptr, 0, &m) : nullptr;
      EXPECT_NE(system, nullptr) << "round " << round << ": " << iotest::takeMessage(m);
      touch(done[size_t(round)]);
      // Released only once the prober has stopped, or it would take the lock then.
      EXPECT_TRUE(await(ack[size_t(round)]));
      if (system) IOReleaseSystem(system);
    }
  });
  const qvtest::ChildResult prober = qvtest::RunInChild([&] {
    for (int round = 0; round < kRounds; ++round) {
      const char* path = sales[size_t(round)].c_str();
      touch(ready[size_t(round)]);
      struct stat info;
      while (!exists(done[size_t(round)]) && (stat(path, &info) != 0 || info.st_size == 0)) {
      }
      while (!exists(done[size_t(round)])) {
        const int file = ::open(path, O_RDWR | O_CLOEXEC);
        if (file < 0) continue;
        if (flock(file, LOCK_EX | LOCK_NB) == 0) {
          std::printf("took the lock of round %d\n", round);
          std::fflush(stdout);
          while (!exists(done[size_t(round)])) usleep(100);
        }
        close(file);
      }
      touch(ack[size_t(round)]);
    }
  });
  creator.join();
  EXPECT_TRUE(prober.exitedWith(0));
  EXPECT_EQ(prober.out, "");
}

// A power cut loses the folder entries of files created since their
// folder was last synced. The database file and a device file the storage
// created are both there after one, with what was committed.
TEST(FolderSync, CreatedFilesSurviveAPowerCut) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  iotest::FolderCut cut(dir.path());
  auto powerCut = [&] {
    const std::vector<std::string> lost = cut.powerCut();
    EXPECT_TRUE(lost.empty()) << "lost " << lost.front();
  };
  char* m = nullptr;
  IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  IOTransaction* t = IONewTransaction(system);
  IOFile* file = IOCreateFile(t, 1, 0);
  const Bytes data = pattern(20000, 5);
  ASSERT_TRUE(IOWrite(file, 0, data.data(), data.size()));
  const int32_t number = IOFileNumber(file);
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  IOCloseFile(file);
  IOReleaseSystem(system);
  powerCut();

  system = open(path);
  ASSERT_NE(system, nullptr);
  file = IOOpenFile(system, number);
  ASSERT_NE(file, nullptr);
  Bytes read(IOFileSize(file));
  ASSERT_TRUE(IORead(file, 0, read.data(), read.size()));
  EXPECT_TRUE(read == data);
  IOCloseFile(file);
  IODevice* device = IOAddDevice(system, "DISK2", "disk2", 2000, true, &m);
  ASSERT_NE(device, nullptr) << iotest::takeMessage(m);
  EXPECT_NE(IOCreatePartition(system, device, IODNoPartition, "DATA", 0, 1000, &m), IODNoPartition)
      << iotest::takeMessage(m);
  IOReleaseDevice(device);
  IOReleaseSystem(system);
  powerCut();

  system = open(path);
  ASSERT_NE(system, nullptr);
  IODevice* named = IODeviceNamed(system, "DISK2");
  EXPECT_NE(named, nullptr);
  if (named) IOReleaseDevice(named);
  IOReleaseSystem(system);
}

}  // namespace
