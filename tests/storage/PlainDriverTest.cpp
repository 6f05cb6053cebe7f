#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "IOPlainDriver.h"
#include "KSByteOrder.h"
#include "KSZone.h"

using iotest::DriverFixture;
using iotest::readFileAt;
using iotest::takeMessage;

namespace {

std::string pattern(size_t length, char seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 512);
  return bytes;
}

// Counts the read slot's calls, to see what the descriptor store spares.
int slotReads = 0;
int countingRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index) {
  ++slotReads;
  return iofdRead(driver, destination, length, index);
}

struct PartitionedDatabase {
  DriverFixture db{5000};
  IODevice* disk2 = nullptr;
  IODevicePartition* data = nullptr;
  PartitionedDatabase(uint64_t base = 100, uint64_t deviceCapacity = 1000) {
    disk2 = db.addDevice("disk2", deviceCapacity);
    char* message = nullptr;
    data = iodPartitionCreate(disk2, 1, "DATA", base, 500, &message);
    EXPECT_NE(data, nullptr) << takeMessage(message);
  }
  ~PartitionedDatabase() {
    iodReleasePartition(data);
    iodReleaseDevice(disk2);
  }
  IODriver* driver() const { return db.driver(); }
};

TEST(PlainDriver, BlocksLandAtTheirPartitionsPosition) {
  PartitionedDatabase base;
  const std::string bytes = pattern(1024, 'a');
  EXPECT_EQ(iofdWrite(base.driver(), bytes.data(), 1024, makeIndex(1, 5)), 1);
  EXPECT_EQ(readFileAt(base.db.file("disk2"), (100 + 5) * 512, 1024), bytes);
  EXPECT_EQ(readFileAt(base.db.file("disk2"), (100 + 5) * 512 - 1, 1), std::string(1, '\0'));
  EXPECT_EQ(readFileAt(base.db.path(), 0, 1), "") << "nothing went to the database file";
  std::string back(1024, '\0');
  EXPECT_EQ(iofdRead(base.driver(), back.data(), 1024, makeIndex(1, 5)), 1);
  EXPECT_EQ(back, bytes);
}

TEST(PlainDriver, PositionsBeyondFourGigabytesInASparseFile) {
  const uint64_t base = 1ull << 32;  // blocks: a position of 2 TiB
  PartitionedDatabase far(base, base + 1000);
  const std::string bytes = pattern(512, 'q');
  ASSERT_EQ(IODriverWrite(far.driver(), bytes.data(), 512, makeIndex(1, 16)), 1);
  EXPECT_EQ(readFileAt(far.db.file("disk2"), (base + 16) * 512, 512), bytes);
  std::string back(512, '\0');
  ASSERT_EQ(IODriverRead(far.driver(), back.data(), 512, makeIndex(1, 16)), 1);
  EXPECT_EQ(back, bytes);
}

TEST(PlainDriver, MisuseEndsTheProcess) {
  DriverFixture db(5000);
  struct Case {
    const char* what;
    std::function<void()> body;
    const char* text;
  };
  char page[1024] = {};
  IODriver* driver = db.driver();
  const Case cases[] = {
      {"write of a partial block", [&] { iofdWrite(driver, page, 1000, makeIndex(0, 10)); }, "Bug check: Illegal size"},
      {"read of a partial block", [&] { iofdRead(driver, page, 511, makeIndex(0, 10)); }, "Bug check: Illegal size"},
      {"write without a driver", [&] { iofdWrite(nullptr, page, 512, makeIndex(0, 10)); }, "Bug check: Write block 0 10"},
      {"read without a driver", [&] { iofdRead(nullptr, page, 512, makeIndex(0, 10)); }, "Bug check: Read block 0 10"},
      {"descriptor write of two blocks", [&] { IODriverWriteDescr(driver, page, 1024, makeIndex(0, 10)); },
       "Bug check: IODriverWriteDescr: Descr write illegal size 1024"},
      {"descriptor read of two blocks", [&] { IODriverReadDescr(driver, page, 1024, makeIndex(0, 10)); },
       "Bug check: IODriverReadDescr: Descr read illegal size 1024"},
      {"undefined partition", [&] { IODWrite(driver, makeIndex(4, 0), page, 512); },
       "Bug check: IODWrite: Undefined partition 4"},
      {"short read past the file's end", [&] { IODRead(driver, makeIndex(0, 10), page, 512); },
       "Bug check: IODRead: failed 0 0000000a 00000200 vs 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = qvtest::RunInChild(c.body);
    EXPECT_TRUE(result.killedBy(SIGABRT));
    EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
  }
}

TEST(PlainDriver, CountersAndStatistics) {
  PartitionedDatabase base;
  IODriver* driver = base.driver();
  const std::string bytes = pattern(2048, 'c');
  std::string back(2048, '\0');
  ASSERT_EQ(IODriverWrite(driver, bytes.data(), 2048, makeIndex(1, 0)), 1);
  ASSERT_EQ(IODriverRead(driver, back.data(), 2048, makeIndex(1, 0)), 1);
  ASSERT_EQ(IODriverReadDescr(driver, back.data(), 512, makeIndex(1, 0)), 1);
  ASSERT_EQ(IODriverReadDescr(driver, back.data(), 512, makeIndex(1, 0)), 1);
  ASSERT_EQ(IODriverWriteDescr(driver, bytes.data(), 512, makeIndex(1, 1)), 1);
  IOStorageStatistics statistics;
  memset(&statistics, 0xEE, sizeof statistics);
  IODriverStatistics(driver, &statistics);
  EXPECT_EQ(statistics.writes, 1u);
  EXPECT_EQ(statistics.blocksWritten, 4u);
  EXPECT_EQ(statistics.reads, 1u);
  EXPECT_EQ(statistics.blocksRead, 4u);
  EXPECT_EQ(statistics.descriptorReads, 2u);
  EXPECT_EQ(statistics.descriptorHits, 1u);
  EXPECT_EQ(statistics.descriptorWrites, 1u);
  EXPECT_EQ(statistics.descriptorCacheEntries, 2u);
  EXPECT_GT(statistics.descriptorCacheBytes, 2u * 520);
  EXPECT_EQ(statistics.descriptorCacheSize, 0u);
  EXPECT_EQ(statistics.syncs, 0u);
  EXPECT_EQ(statistics.driverEnabled, 0u);
  EXPECT_EQ(statistics.freeBlocks, 0u);
  EXPECT_EQ(statistics.allocatedBlocks, 6000u) << "the sum of the device capacities";
  EXPECT_EQ(IODriverSize(driver), 6000u);

  for (int flag : {0, 1, 0}) {
    IODriverSetSyncCommit(driver, flag);
    EXPECT_EQ(IODriverSyncCommit(driver), 1);
  }
  EXPECT_EQ(driver->memorySize(driver), sizeof(IOPlainDriver));
  IODriverHint(driver, 512, makeIndex(1, 0));
}

TEST(PlainDriver, DescriptorStoreSparesDeviceReads) {
  PartitionedDatabase base;
  IODriver* driver = base.driver();
  driver->read = countingRead;
  slotReads = 0;
  const IOBlockIndex block = makeIndex(1, 7);
  const std::string first = pattern(512, 'x');
  std::string back(512, '\0');

  ASSERT_EQ(IODriverWriteDescr(driver, first.data(), 512, block), 1);
  EXPECT_EQ(readFileAt(base.db.file("disk2"), (100 + 7) * 512, 512), first) << "written through";
  EXPECT_EQ(IODriverReadDescr(driver, back.data(), 512, block), 1);
  EXPECT_EQ(back, first);
  EXPECT_EQ(slotReads, 0) << "a hit reads no device";

  // A block write starting there makes the cached copy stale.
  const std::string second = pattern(1024, 'y');
  ASSERT_EQ(IODriverWrite(driver, second.data(), 1024, block), 1);
  EXPECT_EQ(IODriverReadDescr(driver, back.data(), 512, block), 1);
  EXPECT_EQ(slotReads, 1);
  EXPECT_EQ(back, second.substr(0, 512));
  EXPECT_EQ(IODriverReadDescr(driver, back.data(), 512, block), 1);
  EXPECT_EQ(slotReads, 1);

  // Forgetting drops it too; forgetting an absent block is harmless.
  IODriverForgetDescr(driver, block);
  IODriverForgetDescr(driver, makeIndex(1, 8));
  EXPECT_EQ(IODriverReadDescr(driver, back.data(), 512, block), 1);
  EXPECT_EQ(slotReads, 2);
  driver->read = iofdRead;
}

TEST(PlainDriver, SyncWritesTheDescriptionLastAndCutsFiles) {
  PartitionedDatabase base;
  IODriver* driver = base.driver();
  const std::string description = pattern(2048, 'd');
  ASSERT_EQ(IODriverWrite(driver, pattern(512, 'e').data(), 512, makeIndex(1, 400)), 1);
  EXPECT_EQ(readFileAt(base.db.file("disk2"), 0, 1 << 20).size(), (100u + 401) * 512);

  auto* cut = static_cast<IODTruncation*>(ksZoneCalloc(nullptr, 1, sizeof(IODTruncation)));
  iodRetainDevice(base.disk2);  // the entry's reference
  *cut = {nullptr, base.disk2, base.disk2->file, 200};
  EXPECT_EQ(IODriverSync(driver, description.data(), 2048, makeIndex(0, 4), cut), 1);
  EXPECT_EQ(readFileAt(base.db.path(), 4 * 512, 2048), description);
  EXPECT_EQ(readFileAt(base.db.file("disk2"), 0, 1 << 20).size(), 200u * 512);
  IOStorageStatistics statistics{};
  IODriverStatistics(driver, &statistics);
  EXPECT_EQ(statistics.syncs, 1u);
}

TEST(PlainDriver, AFailedFlushWritesNoDescription) {
  PartitionedDatabase base;
  IODriver* driver = base.driver();
  // A pipe cannot be flushed: the first flush of the sync fails.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int deviceFile = base.disk2->file;
  base.disk2->file = pipeEnds[0];
  auto* cut = static_cast<IODTruncation*>(ksZoneCalloc(nullptr, 1, sizeof(IODTruncation)));
  iodRetainDevice(base.disk2);  // the entry's reference
  *cut = {nullptr, base.disk2, deviceFile, 0};
  const std::string description = pattern(2048, 'f');
  EXPECT_EQ(IODriverSync(driver, description.data(), 2048, makeIndex(0, 4), cut), 0);
  base.disk2->file = deviceFile;
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(readFileAt(base.db.path(), 4 * 512, 2048), "") << "the description was not written";

  errno = 0;
  EXPECT_EQ(iofdSync(nullptr, description.data(), 2048, makeIndex(0, 4), nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  auto result = qvtest::RunInChild([] {
    if (iofdSize(nullptr) != UINT64_MAX) _exit(3);
  });
  EXPECT_TRUE(result.exitedWith(0));
  EXPECT_NE(result.err.find("Driver call failed size called"), std::string::npos);
}

TEST(PlainDriver, ReleaseDropsTheLockAndReopenKeepsData) {
  PartitionedDatabase base;
  const std::string bytes = pattern(512, 'r');
  ASSERT_EQ(IODriverWrite(base.driver(), bytes.data(), 512, makeIndex(1, 3)), 1);
  iodReleasePartition(base.data);
  iodReleaseDevice(base.disk2);
  base.db.reopen();
  base.data = iodGetPartition(base.driver(), 1);
  base.disk2 = iodFindDevice(base.driver(), "disk2");
  ASSERT_TRUE(base.data && base.disk2);
  std::string back(512, '\0');
  ASSERT_EQ(IODriverRead(base.driver(), back.data(), 512, makeIndex(1, 3)), 1);
  EXPECT_EQ(back, bytes);
}

}  // namespace

namespace {

// Transfers of several threads, and descriptor-store traffic beside them,
// must neither mix bytes nor lose the cache's consistency.
TEST(PlainDriver, ConcurrentTransfersKeepTheirBytes) {
  PartitionedDatabase base;
  IODriver* driver = base.driver();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string mine(2048, static_cast<char>('a' + t));
      std::string back(2048, '\0');
      for (int round = 0; round < kRounds; ++round) {
        const IOBlockIndex index = makeIndex(1, static_cast<uint64_t>(t) * 100 + (round % 20) * 4);
        mine[round % 2048] = static_cast<char>(round);
        IODriverWrite(driver, mine.data(), mine.size(), index);
        IODriverRead(driver, back.data(), back.size(), index);
        if (back != mine) ++mismatches;
        const IOBlockIndex descr = makeIndex(1, 450 + static_cast<uint64_t>(t));
        IODriverWriteDescr(driver, mine.data(), 512, descr);
        IODriverReadDescr(driver, back.data(), 512, descr);
        if (back.compare(0, 512, mine, 0, 512) != 0) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  IOStorageStatistics statistics{};
  IODriverStatistics(driver, &statistics);
  EXPECT_EQ(statistics.descriptorHits, uint64_t{kThreads} * kRounds);
}

}  // namespace

namespace {

// A block that names itself: its partition, its block number and the round
// that wrote it, then bytes that follow from those three, so that a read of
// a torn block, of another block or of another file shows.
struct Stamp {
  uint16_t partition;
  uint32_t block;
  uint32_t round;
};

std::string stampedBlock(const Stamp& stamp) {
  std::string bytes(512, '\0');
  store_be16(reinterpret_cast<uint8_t*>(bytes.data()), stamp.partition);
  store_be32(reinterpret_cast<uint8_t*>(bytes.data()) + 2, stamp.block);
  store_be32(reinterpret_cast<uint8_t*>(bytes.data()) + 6, stamp.round);
  const uint32_t seed = stamp.partition * 131u + stamp.block * 31u + stamp.round * 7u;
  for (size_t i = 10; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i);
  return bytes;
}

// Whether the block at byte at of bytes is a whole stamped block of that
// partition and block number (from any round).
bool isBlock(const std::string& bytes, size_t at, uint16_t partition, uint32_t block) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
  const Stamp found{load_be16(b), load_be32(b + 2), load_be32(b + 6)};
  return found.partition == partition && found.block == block &&
         bytes.compare(at, 512, stampedBlock(found)) == 0;
}

void writeStamped(IODriver* driver, uint16_t partition, uint32_t first, uint32_t count, uint32_t round) {
  std::string bytes;
  for (uint32_t b = first; b < first + count; ++b) bytes += stampedBlock({partition, b, round});
  ASSERT_EQ(IODriverWrite(driver, bytes.data(), bytes.size(), makeIndex(partition, first)), 1);
}

// Reads run without the driver's lock. Readers on threads read blocks that
// nobody writes while, beside them, the same device file grows and is cut
// by syncs, and a second device is added, filled, given a partition,
// emptied and removed again and again (its descriptor closed and the
// number taken by the next one, at another base). Every read of the first
// partition gets its whole, right blocks; one of the changing partition
// either fails (no such partition then) or gets its own blocks, never
// bytes of another file or another place.
TEST(PlainDriver, ReadsBesideGrowthCutsSyncsAndDeviceChanges) {
  PartitionedDatabase base;
  IODriver* driver = base.driver();
  constexpr uint32_t kRead = 64;      // blocks of partition 1 the readers read
  constexpr uint32_t kSwapped = 8;    // blocks of partition 2 on each new device
  for (uint32_t b = 0; b < kRead; b += 8) writeStamped(driver, 1, b, 8, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, failed{0}, swappedReads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::string back(2048, '\0');
      uint32_t next = uint32_t(t) * 17;
      for (int n = 0; !stop.load() || n < 500; ++n) {
        next = next * 1103515245u + 12345u;
        const uint32_t first = (next >> 8) % (kRead - 3);
        if (IODriverRead(driver, back.data(), back.size(), makeIndex(1, first)) != 1) {
          ++failed;
        } else {
          for (uint32_t i = 0; i < 4; ++i)
            if (!isBlock(back, i * 512, 1, first + i)) ++wrong;
        }
        const uint32_t swapped = (next >> 16) % kSwapped;
        if (IODriverRead(driver, back.data(), 512, makeIndex(2, swapped)) == 1) {
          ++swappedReads;
          if (!isBlock(back, 0, 2, swapped)) ++wrong;
        }
      }
    });
  }

  std::thread grower([&] {
    // Blocks far above the readers' ones, past the cut: each sync cuts the
    // file below them and the next writes make it grow again.
    for (uint32_t round = 1; round <= 400; ++round) {
      writeStamped(driver, 1, 150 + (round * 8) % 300, 8, round);
      if (round % 25 != 0) continue;
      auto* cut = static_cast<IODTruncation*>(ksZoneCalloc(nullptr, 1, sizeof(IODTruncation)));
      iodRetainDevice(base.disk2);  // the entry's reference
      *cut = {nullptr, base.disk2, base.disk2->file, 100 + 150};
      const std::string description = pattern(2048, char(round));
      EXPECT_EQ(IODriverSync(driver, description.data(), description.size(), makeIndex(0, 4), cut), 1);
    }
  });

  std::thread changer([&] {
    for (uint32_t round = 1; round <= 60; ++round) {
      IODevice* device = base.db.addDevice("disk3", 400);
      ASSERT_NE(device, nullptr);
      // The file holds blocks of no partition but at this round's base,
      // so that a read at the last round's base in this file is seen; they
      // are in place before the partition is, as a commit's would be.
      const uint32_t at = round % 2 ? 50 : 150;
      std::string whole;
      for (uint32_t b = 0; b < 300; ++b)
        whole += b >= at && b < at + kSwapped ? stampedBlock({2, b - at, round}) : stampedBlock({0xFFFF, b, round});
      ASSERT_EQ(pwrite(device->file, whole.data(), whole.size(), 0), ssize_t(whole.size()));
      char* message = nullptr;
      IODevicePartition* partition = iodPartitionCreate(device, 2, "SWAP", at, 100, &message);
      ASSERT_NE(partition, nullptr) << takeMessage(message);
      iodPartitionRemove(partition);
      iodReleasePartition(partition);
      EXPECT_TRUE(iodDeviceRemove(device, &message)) << takeMessage(message);
      iodReleaseDevice(device);
    }
  });

  grower.join();
  changer.join();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0) << "the first partition was there all along";
  EXPECT_EQ(readFileAt(base.db.file("disk2"), 0, 1 << 20).size(), (100u + 150) * 512) << "the last sync cut the file";
}

}  // namespace
