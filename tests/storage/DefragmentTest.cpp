// Disk-zone check and defragmentation on an open database file: which
// blocks move, where they go, that the data stays, and the messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "IOBTree.h"
#include "IODefragment.h"
#include "IODevice.h"
#include "IODiskZone.h"
#include "IOFile.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "KSZone.h"
#include "BytePattern.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

using iotest::pattern;
std::string take(char* message) { return iotest::takeText(message); }

struct Database {
  qvtest::TempDir dir;
  IOSystem* system = nullptr;
  Database() {
    char* m = nullptr;
    system = ioCreateSystem(dir.file("Sales").c_str(), IOServerUserMagic, nullptr, 0, &m);
    EXPECT_NE(system, nullptr) << take(m);
  }
  ~Database() { IOReleaseSystem(system); }

  // A second device on the database file, cut into partitions of 2000
  // blocks each with the given numbers.
  void addPartitions(std::initializer_list<uint16_t> numbers) {
    char* m = nullptr;
    IODevice* device = iodDeviceAdd(system->driver, "EXTRA", dir.file("Sales").c_str(), "Extra", true, 4000, &m);
    ASSERT_NE(device, nullptr) << take(m);
    {
      KSMutexGuard guard(system->mutex);
      system->descriptorAreaDirty = system->changed = true;
    }
    uint64_t base = 0;
    for (uint16_t number : numbers) {
      const std::string name = "P" + std::to_string(number);
      EXPECT_NE(IOCreatePartition(system, device, number, name.c_str(), base, 2000, &m), IODNoPartition) << take(m);
      base += 2000;
    }
    iodReleaseDevice(device);
  }
  IOFile* create(uint16_t zone) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, zone);
    EXPECT_NE(file, nullptr);
    IOCommitTransaction(t, 1);
    return file;
  }
  void append(IOFile* file, const Bytes& bytes) {
    IOTransaction* t = IONewTransaction(system);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(IOWrite(file, IOFileSize(file), bytes.data(), bytes.size()));
    IOCommitTransaction(t, 1);
  }
  // A block to each of two files in one commit: each file's blocks then
  // alternate with the other's wherever the allocator places them.
  void appendBoth(IOFile* first, const Bytes& bytesFirst, IOFile* second, const Bytes& bytesSecond) {
    IOTransaction* t = IONewTransaction(system);
    EXPECT_EQ(IOConnect(t, first), 1);
    EXPECT_EQ(IOConnect(t, second), 1);
    EXPECT_TRUE(IOWrite(first, IOFileSize(first), bytesFirst.data(), bytesFirst.size()));
    EXPECT_TRUE(IOWrite(second, IOFileSize(second), bytesSecond.data(), bytesSecond.size()));
    IOCommitTransaction(t, 1);
  }
  Bytes read(IOFile* file) {
    Bytes bytes(IOFileSize(file));
    EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
    return bytes;
  }
  std::vector<IOBlockIndex> blocks(IOFile* file) {
    KSMutexGuard guard(file->mutex);
    std::vector<IOBlockIndex> indexes;
    for (uint64_t b = 0; b < (file->size + 511) / 512; ++b) {
      IOBlockIndex index;
      EXPECT_TRUE(ioBlockIndexOf(file, b, false, &index));
      indexes.push_back(index);
    }
    return indexes;
  }
};

TEST(DiskZoneCheck, MovesExactlyTheBlocksOutsideTheZone) {
  Database db;
  char* m = nullptr;
  ASSERT_NO_FATAL_FAILURE(db.addPartitions({5, 6}));
  IODiskZone* zone = IOCreateDiskZone(db.system, "FAST", 3, &m);
  ASSERT_NE(zone, nullptr) << take(m);
  ASSERT_TRUE(IODiskZoneAddPartition(zone, 5, &m)) << take(m);

  IOFile* file = db.create(3);
  const Bytes first = pattern(1024, 1), second = pattern(1536, 2);
  db.append(file, first);
  // The zone moves to partition 6 while the file grows, then back.
  ASSERT_TRUE(IODiskZoneAddPartition(zone, 6, &m)) << take(m);
  ASSERT_TRUE(IODiskZoneRemovePartition(zone, 5, &m)) << take(m);
  db.append(file, second);
  // A B-tree of the zone, made while the zone is partition 6 alone.
  IOTransaction* setup = IONewTransaction(db.system);
  IOFile* tree = IOCreateBTreeFile(setup, 4, 40, nullptr, [](void*, const void* l, const void* r) {
    return std::memcmp(l, r, 4);
  }, 3);
  EXPECT_NE(tree, nullptr);
  std::vector<Bytes> values;
  for (uint32_t k = 0; k < 300; ++k) {
    values.push_back(pattern(40, k));
    store_be32(values.back().data(), k);
    EXPECT_TRUE(IOBTInsert(tree, nullptr, values.back().data(), values.back().data()));
  }
  IOCommitTransaction(setup, 1);

  ASSERT_TRUE(IODiskZoneAddPartition(zone, 5, &m)) << take(m);
  ASSERT_TRUE(IODiskZoneRemovePartition(zone, 6, &m)) << take(m);
  const std::vector<IOBlockIndex> before = db.blocks(file);
  ASSERT_EQ(before.size(), 5u);
  for (int b = 0; b < 5; ++b) EXPECT_EQ(indexPartition(before[size_t(b)]), b < 2 ? 5 : 6) << b;

  EXPECT_EQ(indexPartition(tree->root), 6) << "the tree starts outside its zone";
  IOZoneCheckRecord record{db.system, 0, uint32_t(IOFileNumber(file)), 64, 1, nullptr, 0, 0};
  IOCheckDiskZone(&record, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(record.blocksMoved, 3u);
  EXPECT_EQ(record.filesChecked, 1u);
  // All files: the tree's pages move too, its values stay.
  record.fileNumber = UINT32_MAX;
  IOCheckDiskZone(&record, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_GT(record.blocksMoved, 0u);
  EXPECT_EQ(record.filesChecked, 3u) << "two files and the descriptor file";
  {
    KSMutexGuard guard(tree->mutex);
    IOBTCursor* cursor = iobtNewCursor(tree);
    size_t k = 0;
    for (const uint8_t* v = iobtFirst(cursor); v; v = iobtNext(cursor), ++k) {
      ASSERT_LT(k, values.size());
      EXPECT_EQ(Bytes(v, v + 40), values[load_be32(v)]);
    }
    EXPECT_EQ(k, values.size());
    EXPECT_EQ(indexPartition(tree->root), 5);
    iobtFreeCursor(cursor);
  }
  const std::vector<IOBlockIndex> after = db.blocks(file);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  for (int b = 2; b < 5; ++b) {
    EXPECT_EQ(indexPartition(after[size_t(b)]), 5);
    EXPECT_EQ(indexBlock(after[size_t(b)]), indexBlock(after[2]) + uint64_t(b - 2)) << "consecutive";
  }
  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  EXPECT_EQ(db.read(file), whole);

  // In its zone now: checked, nothing moved.
  IOCheckDiskZone(&record, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(record.blocksMoved, 0u);
  EXPECT_EQ(record.filesChecked, 3u) << "two files and the descriptor file";

  const struct {
    uint32_t number;
    bool stop;
    const char* message;
  } cases[] = {
      {9999, false, "Unknown file: 9999"},
      {UINT32_MAX, true, "Operation interrupted prior to completion"},
  };
  for (const auto& c : cases) {
    volatile int32_t stop = c.stop;
    IOZoneCheckRecord r{db.system, 0, c.number, 64, 1, &stop, 0, 0};
    IOCheckDiskZone(&r, &m);
    EXPECT_EQ(take(m), c.message);
  }
  IOCloseFile(file);
  IOCloseFile(tree);
}

// A file given another zone: the counts move at once, its blocks move into
// the zone's partition with the commit; a rollback keeps the old zone and
// its count.
TEST(DiskZoneCheck, SetFileDiskZoneMovesTheFileAndItsCount) {
  Database db;
  char* m = nullptr;
  ASSERT_NO_FATAL_FAILURE(db.addPartitions({5}));
  IODiskZone* zone = IOCreateDiskZone(db.system, "FAST", 3, &m);
  ASSERT_NE(zone, nullptr) << take(m);
  ASSERT_TRUE(IODiskZoneAddPartition(zone, 5, &m)) << take(m);

  IOFile* file = db.create(0);
  const Bytes data = pattern(9 * 512 + 100, 7);
  db.append(file, data);
  auto counts = [&] {
    KSMutexGuard guard(db.system->mutex);
    return std::make_pair(db.system->zoneFileCounts[0], db.system->zoneFileCounts[3]);
  };
  const auto before = counts();

  EXPECT_FALSE(IOSetFileDiskZone(file, 3)) << "not connected";
  EXPECT_FALSE(IOSetFileDiskZone(nullptr, 3));
  IOTransaction* t = IONewTransaction(db.system);
  ASSERT_EQ(IOConnect(t, file), 1);
  EXPECT_FALSE(IOSetFileDiskZone(file, 9)) << "no such zone";
  EXPECT_EQ(counts(), before);
  ASSERT_TRUE(IOSetFileDiskZone(file, 3));
  IOCommitTransaction(t, 0);
  EXPECT_EQ(file->diskZone, 0) << "rolled back";
  EXPECT_EQ(counts(), before);
  for (IOBlockIndex index : db.blocks(file)) EXPECT_EQ(indexPartition(index), 0);

  t = IONewTransaction(db.system);
  ASSERT_EQ(IOConnect(t, file), 1);
  ASSERT_TRUE(IOSetFileDiskZone(file, 3));
  IOCommitTransaction(t, 1);
  EXPECT_EQ(file->diskZone, 3);
  const std::vector<IOBlockIndex> blocks = db.blocks(file);
  ASSERT_EQ(blocks.size(), 10u);
  for (IOBlockIndex index : blocks) EXPECT_EQ(indexPartition(index), 5);
  EXPECT_EQ(db.read(file), data);
  EXPECT_EQ(counts(), std::make_pair(before.first - 1, before.second + 1));
  IOCloseFile(file);
}

// Two files grown a block at a time, together: each one's blocks alternate
// with the other's.
TEST(Defragment, ScatteredStepsBecomeOneRunAndUnchangedFilesAreSkipped) {
  Database db;
  IOFile* a = db.create(0);
  IOFile* b = db.create(0);
  Bytes contentA, contentB;
  for (uint32_t i = 0; i < 12; ++i) {
    const Bytes pa = pattern(512, i), pb = pattern(512, 100 + i);
    db.appendBoth(a, pa, b, pb);
    contentA.insert(contentA.end(), pa.begin(), pa.end());
    contentB.insert(contentB.end(), pb.begin(), pb.end());
  }
  const std::vector<IOBlockIndex> scattered = db.blocks(a);
  uint64_t gaps = 0;
  for (size_t i = 1; i < scattered.size(); ++i) gaps += indexBlock(scattered[i]) != indexBlock(scattered[i - 1]) + 1;
  ASSERT_GT(gaps, 5u) << "the fixture scatters";

  const uint64_t version = IOCommitVersion(db.system);
  IODefragRecord record{db.system, 1, 0, uint32_t(IOFileNumber(a)), 8, 10, nullptr, 0, 0};
  char* m = nullptr;
  IODefragment(&record, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(record.filesDefragmented, 1u);
  EXPECT_EQ(IOCommitVersion(db.system) - version, 2u) << "12 blocks in steps of 8: two steps";
  const std::vector<IOBlockIndex> runs = db.blocks(a);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(indexBlock(runs[i]), indexBlock(runs[0]) + i);
  for (size_t i = 9; i < 12; ++i) EXPECT_EQ(indexBlock(runs[i]), indexBlock(runs[8]) + i - 8);
  EXPECT_EQ(db.read(a), contentA);
  EXPECT_EQ(db.read(b), contentB);

  // Not committed since: skipped, not counted.
  IODefragment(&record, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(record.filesDefragmented, 0u);
  EXPECT_EQ(record.blocksMoved, 0u);

  // Connected to logged commits (the transaction version rises) that
  // changed another file, and left as stored: no change of its own, so
  // still skipped.
  const uint64_t logged = IOTransactionVersion(db.system);
  for (int i = 0; i < 2; ++i) {
    IOTransaction* t = IONewTransaction(db.system);
    EXPECT_EQ(IOConnect(t, a), 1);
    EXPECT_EQ(IOConnect(t, b), 1);
    EXPECT_TRUE(IOWrite(b, 0, contentB.data(), 512));
    EXPECT_NE(IOPhasedCommit(t, 1, nullptr, [](void*, uint32_t, uint8_t*, uint32_t) { return 2; }, nullptr), 0u);
  }
  EXPECT_EQ(IOTransactionVersion(db.system), logged + 2);
  IODefragment(&record, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(record.filesDefragmented, 0u);
  EXPECT_EQ(db.read(a), contentA);

  // Step 8 and 9 blocks: one step (9 is within 8 + 8 / 8); all files.
  IOFile* c = db.create(0);
  for (uint32_t i = 0; i < 9; ++i) {
    db.appendBoth(c, pattern(512, 200 + i), b, pattern(512, 300 + i));
  }
  const uint64_t before = IOCommitVersion(db.system);
  IODefragRecord all{db.system, 1, 0, UINT32_MAX, 8, 10, nullptr, 0, 0};
  IODefragment(&all, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(all.filesDefragmented, 2u) << "b and c changed since";
  const std::vector<IOBlockIndex> one = db.blocks(c);
  for (size_t i = 1; i < 9; ++i) EXPECT_EQ(indexBlock(one[i]), indexBlock(one[0]) + i);
  EXPECT_GE(IOCommitVersion(db.system) - before, 1u + 3u);

  const struct {
    int32_t running;
    uint32_t number;
    bool stop;
    const char* message;
  } cases[] = {
      {1, UINT32_MAX, false, "Defragmentation is already active (exceeds limit)"},
      {0, 9999, false, "Unknown file: 9999"},
      {0, UINT32_MAX, true, "Operation interrupted prior to completion"},
  };
  for (const auto& k : cases) {
    {
      KSMutexGuard guard(db.system->flusherMutex);
      db.system->runningDefragmentations = k.running;
    }
    volatile int32_t stop = k.stop;
    IODefragRecord r{db.system, 1, 0, k.number, 8, 10, &stop, 0, 0};
    IODefragment(&r, &m);
    EXPECT_EQ(take(m), k.message);
  }
  {
    KSMutexGuard guard(db.system->flusherMutex);
    db.system->runningDefragmentations = 0;
  }
  IOCloseFile(a);
  IOCloseFile(b);
  IOCloseFile(c);
}

// A file that grows while a defragmentation waits for it: the blocks
// the writer added are copied with the rest, not mapped to blocks that
// never received their bytes.
TEST(Defragment, BlocksAddedWhileThePassWaitsKeepTheirBytes) {
  Database db;
  IOFile* a = db.create(0);
  IOFile* b = db.create(0);
  Bytes contentA;
  for (uint32_t i = 0; i < 12; ++i) {
    const Bytes pa = pattern(512, i);
    db.appendBoth(a, pa, b, pattern(512, 100 + i));
    contentA.insert(contentA.end(), pa.begin(), pa.end());
  }
  // The writer holds the file from before the pass looks at its size
  // until after it grew by four blocks, written beside b's.
  IOTransaction* writer = IONewTransaction(db.system);
  ASSERT_EQ(IOConnect(writer, a), 1);
  ASSERT_EQ(IOConnect(writer, b), 1);
  uint32_t stamp;
  {
    KSMutexGuard guard(db.system->mutex);
    stamp = db.system->waitStamp;
  }
  // One step over the whole file, taken once the writer commits.
  IODefragRecord record{db.system, 1, 0, uint32_t(IOFileNumber(a)), 64, 10, nullptr, 0, 0};
  char* m = nullptr;
  std::atomic<bool> ended{false};
  std::thread pass([&] {
    IODefragment(&record, &m);
    ended = true;
  });
  // The pass stamps its wait for the file after it read the size; it holds
  // the file's mutex until it sleeps, so the writes and commit below wake it.
  bool waiting = false;
  while (!waiting && !ended.load()) {
    {
      KSMutexGuard guard(db.system->mutex);
      waiting = db.system->waitStamp != stamp;
    }
    if (!waiting) usleep(1000);
  }
  if (!waiting) {
    pass.join();
    IOCommitTransaction(writer, 1);
    IOCloseFile(a);
    IOCloseFile(b);
    FAIL() << "the pass ended without waiting for the file";
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const Bytes pa = pattern(512, 50 + i), pb = pattern(512, 150 + i);
    EXPECT_TRUE(IOWrite(a, IOFileSize(a), pa.data(), pa.size()));
    EXPECT_TRUE(IOWrite(b, IOFileSize(b), pb.data(), pb.size()));
    contentA.insert(contentA.end(), pa.begin(), pa.end());
  }
  IOCommitTransaction(writer, 1);
  pass.join();
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(record.blocksMoved, 16u);
  EXPECT_EQ(db.read(a), contentA);
  IOCloseFile(a);
  IOCloseFile(b);
}

}  // namespace
