// A database file's free space across crashes: partition 0's trees are
// committed copy-on-write, the record goes to a fresh partition-table block,
// and the description naming it is written to the copy that alternates with
// the commit version. Whatever a power cut leaves of the writes at any
// point, the file then opens at the last synced commit, or the one under
// way, with exactly the free space that commit had.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "DriverFixture.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IOSystemDescr.h"
#include "IOTestDriver.h"
#include "KSByteOrder.h"
#include "PartitionTestSystem.h"

using partitiontest::MemorySystem;

namespace {

using Areas = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t kCapacity = 100000;

Areas areasOf(IOPartition* p) {
  Areas areas;
  IOPBTCursor* c = IOPBTCreateCursor(p->positionTree);
  for (const uint8_t* v = IOPBTFirst(c); v; v = IOPBTNext(c)) {
    IOPArea a = IOPLoadArea(v);
    areas.emplace_back(a.first, a.count);
  }
  IOPBTReleaseCursor(c);
  return areas;
}

// Four commits of random allocations and frees; the free space of every
// commit version, as the process saw it.
std::map<uint64_t, Areas> runCommits(iotest::DriverFixture& db) {
  IODriver* driver = db.driver();
  KSUniqueId id{};
  std::vector<uint8_t> image = ioNewSystemImage(IONewSystem{IOServerUserMagic, 0, id, "Sales", kCapacity});
  IODriverWrite(driver, image.data(), image.size(), makeIndex(0, 0));
  std::vector<uint8_t> descr(image.begin(), image.begin() + IOSystemDescrSize);
  EXPECT_EQ(IODriverSync(driver, descr.data(), IOSystemDescrSize, makeIndex(0, 0), nullptr), 1);

  MemorySystem sys;
  IOPartitionSystemUseDriver(&sys.services, driver);
  IOPartition* p = IOPOpenPartition(&sys.services, image.data() + 10 * 512);
  sys.partitions[0] = p;
  std::map<uint64_t, Areas> committed{{0, areasOf(p)}};
  std::mt19937_64 random(5);
  std::vector<IOBlockIndex> held;
  for (uint64_t version = 1; version <= 4; ++version) {
    for (int i = 0; i < 400; ++i) {
      if (held.empty() || random() % 100 < 60) {
        held.push_back(IOPBlockAlloc(p, 1 + random() % 8));
      } else {
        size_t k = random() % held.size();
        IOPBlockFree(p, held[k]);
        held[k] = held.back();
        held.pop_back();
      }
    }
    IOBlockIndex table = IOPBlockAlloc(p, 1);
    uint8_t page[512] = {};
    IOPBlockReservoir reservoir;
    IOPInitBlockReservoir(&reservoir, nullptr);
    IOPCommitPartition(p, page + ioPartitionRecordPosition(0), &reservoir);
    IOPFreeBlockReservoir(&reservoir);
    committed[version] = areasOf(p);
    IODriverWrite(driver, page, 512, table);
    ioStoreIndex(descr.data() + IOSDPartitionTable, ioMakeExtent(indexBlock(table), 1));
    store_be64(descr.data() + IOSDCommitVersion, version);
    EXPECT_EQ(IODriverSync(driver, descr.data(), IOSystemDescrSize,
                           makeIndex(0, ioSystemDescrCopyOffset(version) / 512), nullptr),
              1);
  }
  IOPReleasePartition(p);
  return committed;
}

TEST(PartitionCrash, FreeSpaceOpensAtASyncedCommit) {
  uint64_t events;
  {
    iotest::DriverFixture dry(kCapacity, iotest::IOTestDriverCreate);
    runCommits(dry);
    events = iotest::testDriverOf(dry.driver()).eventCount();
  }
  ASSERT_GT(events, 20u);
  for (uint64_t at = 0; at < events; ++at) {
    SCOPED_TRACE(at);
    iotest::DriverFixture db(kCapacity, iotest::IOTestDriverCreate);
    iotest::IOTestDriver& t = iotest::testDriverOf(db.driver());
    t.crashAt(at, iotest::CrashPlan::powerLoss(at));
    std::map<uint64_t, Areas> committed = runCommits(db);
    ASSERT_TRUE(t.crashed());
    uint64_t synced = t.syncsCompleted();
    db.reopen(IOPlainDriverCreate);

    uint8_t descr[IOSystemDescrSize];
    int copy = ioReadSystemDescr(db.path().c_str(), descr);
    if (synced == 0) continue;  // the database was never made durable
    ASSERT_GE(copy, 0) << "a synced database always has a valid copy";
    uint64_t version = load_be64(descr + IOSDCommitVersion);
    ASSERT_GE(version + 1, synced) << "the last synced commit survives";
    ASSERT_LE(version, synced) << "at most the commit under way";

    uint8_t page[512];
    IOBlockIndex table = ioLoadIndex(descr + IOSDPartitionTable);
    ASSERT_EQ(IODriverRead(db.driver(), page, 512, makeIndex(0, ioExtentBlock(table))), 1);
    ASSERT_TRUE(IOPCheckPartitionRecord(page + ioPartitionRecordPosition(0), 0));
    MemorySystem sys;
    IOPartitionSystemUseDriver(&sys.services, db.driver());
    IOPartition* p = IOPOpenPartition(&sys.services, page + ioPartitionRecordPosition(0));
    EXPECT_EQ(areasOf(p), committed.at(version)) << "version " << version;
    IOPReleasePartition(p);
  }
}

}  // namespace
