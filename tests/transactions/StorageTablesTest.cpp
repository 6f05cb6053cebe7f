// The storage administration forwarders and the storage description tables
// over a real database file: the initial layout, empty slots of partitions,
// zones and zone lists, the cache counters and the value-store listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "IODiskZone.h"
#include "KSByteOrder.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVValueStore.h"
#include "QVTRow.h"
#include "QVTStorageAdmin.h"
#include "QVTStorageTables.h"
#include "QVTTableHandle.h"
#include "TemporaryTable.h"

namespace {

// A row as texts: numbers in decimal, texts as they stand.
using Row = std::vector<std::string>;

// Each test gets its own storage file, one read-write database handle on it and one open
// transaction. The builders under test return a table id within that transaction, and rows() turns
// the table into text so that whole tables can be compared as vectors.
class StorageTables : public testing::Test {
 protected:
  void SetUp() override {
    database_ = qvtNewDatabase(storage_.system, QVTAccessReadWrite);
    ASSERT_NE(database_, nullptr);
    transaction_ = qvtBeginTransaction(database_, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
    ASSERT_NE(transaction_, nullptr);
  }
  void TearDown() override {
    // The transaction was begun on the database, so it ends before the database is released.
    // Rolling back also drops whatever tables the test built in it.
    qvtRollbackTransaction(transaction_);
    qvtReleaseDatabase(database_);
  }
  // Reads a built table; VARCHAR columns are the ones whose layout says varying.
  std::vector<Row> rows(int32_t id) {
    std::vector<Row> result;
    // A builder that has nothing to build returns -1. This check is non-fatal because a fatal one
    // cannot be used in a function that returns a value, hence the separate early return with no
    // rows.
    EXPECT_GE(id, 0);
    if (id < 0) return result;
    QVTTableHandle* table = qvtOpenTable(transaction_, uint32_t(id), 0);
    EXPECT_NE(table, nullptr);
    QVTScan cursor;
    // The scan keeps its own position in cursor, so each row can be released before the next one
    // is asked for.
    for (QVTRow* row = qvtFirstRow(&cursor, table); row; row = qvtNextRow(&cursor)) {
      Row r;
      for (uint32_t c = 0; c < table->layout->columnCount; c++) {
        // Numbers are stored big-endian, and the length picks the reader: 8 bytes are read as 64
        // bits, any other length as 32, so the bytes 00 00 00 02 become "2". A null pointer stands
        // for NULL and must be tested before either reading.
        uint32_t length = 0;
        const uint8_t* v = qvtGetColumnValue(row, c, &length);
        if (!v)
          r.push_back("NULL");
        else if (table->layout->columns[c].varying)
          r.emplace_back(reinterpret_cast<const char*>(v), length);
        else
          r.push_back(std::to_string(length == 8 ? load_be64(v) : load_be32(v)));
      }
      result.push_back(r);
      qvtReleaseRow(row);
    }
    return result;
  }
  // Copies the message and frees it, with null giving an empty text. The caller's pointer is left
  // as it was, so each message may be taken only once. After "<<" in an assertion it runs only if
  // that assertion fails.
  std::string take(char* message) {
    std::string s = message ? message : "";
    ksZoneFree(nullptr, message);
    return s;
  }

  qvttest::StorageFile storage_;
  QVTDatabase* database_ = nullptr;
  QVTTransaction* transaction_ = nullptr;
};

TEST_F(StorageTables, NewDatabaseHasOneOfEach) {
  const std::vector<Row> devices = rows(qvtDevicesTable(transaction_));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0][0], "0");
  EXPECT_EQ(devices[0][1], "SYSTEM");
  EXPECT_FALSE(devices[0][2].empty());

  const std::vector<Row> partitions = rows(qvtPartitionsTable(transaction_));
  ASSERT_EQ(partitions.size(), 1u);
  EXPECT_EQ((Row{partitions[0][0], partitions[0][1], partitions[0][2]}), (Row{"0", "SYSTEM", "0"}));
  // Capacity and used extent are compared with the forwarders' answers instead of constants, so
  // the test does not depend on the size of a new file.
  EXPECT_EQ(partitions[0][4], std::to_string(qvtPartitionCapacity(database_, 0)));
  EXPECT_EQ(partitions[0][6], std::to_string(qvtPartitionUsedExtent(database_, 0)));

  EXPECT_EQ(rows(qvtDiskZonesTable(transaction_)), (std::vector<Row>{{"0", "SYSTEM"}}));
  EXPECT_EQ(rows(qvtDiskZonePartitionsTable(transaction_)), (std::vector<Row>{{"0", "0", "0"}}));
}

// A storage table by its name, whatever its case; other names build nothing.
TEST_F(StorageTables, ByName) {
  const struct {
    const char* name;
    int32_t (*build)(QVTTransaction*);
  } cases[] = {
      {"devices", qvtDevicesTable},
      {"Disk_Zones", qvtDiskZonesTable},
      {"PARTITIONS", qvtPartitionsTable},
      {"disk_zone_partitions", qvtDiskZonePartitionsTable},
      {"driver_cache_STATISTICS", qvtDriverCacheStatisticsTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The contents are compared, not the ids, since the two calls may build separate tables.
    EXPECT_EQ(rows(qvtStorageTable(transaction_, c.name)), rows(c.build(transaction_)));
  }
  // Near misses: a name cut short, one with a trailing blank, an empty one and a doubled one. The
  // whole name has to match, not just a prefix.
  for (const char* other : {"DEVICE", "DEVICES ", "", "DISK_ZONE", "DEVICESDEVICES"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(qvtStorageTable(transaction_, other), -1);
  }
  EXPECT_EQ(qvtStorageTable(transaction_, nullptr), -1);
}

TEST_F(StorageTables, EmptySlotsAreSkippedAndPositionsCountFilledSlots) {
  char* m = nullptr;
  IODevice* extra = qvtAddDevice(database_, "EXTRA", "Extra", 4000, &m);
  ASSERT_NE(extra, nullptr) << take(m);
  ASSERT_EQ(qvtAddPartition(extra, 1, "P1", 0, 100, &m), 1) << take(m);
  // QVTNoPartition as the number lets the call choose, and 2 is expected because 1 has just been
  // taken. As a result, the same constant means failure, as in the next call, which asks for the
  // occupied number 2.
  ASSERT_EQ(qvtAddPartition(extra, QVTNoPartition, "P2", 100, 100, &m), 2) << take(m);
  EXPECT_EQ(qvtAddPartition(extra, 2, "P2B", 300, 100, &m), QVTNoPartition);
  EXPECT_FALSE(take(m).empty());
  IODiskZone* gone = qvtAddDiskZone(database_, "GONE", QVTNoPartition, &m);
  ASSERT_NE(gone, nullptr) << take(m);
  IODiskZone* data = qvtAddDiskZone(database_, "DATA", QVTNoPartition, &m);
  ASSERT_NE(data, nullptr) << take(m);
  ASSERT_TRUE(qvtDiskZoneAddPartition(data, 1, &m)) << take(m);
  ASSERT_TRUE(qvtDiskZoneAddPartition(data, 2, &m)) << take(m);
  // The zone's first list slot empties, and its partition goes.
  ASSERT_TRUE(qvtDiskZoneRemovePartition(data, 1, &m)) << take(m);
  // Partition 1 leaves the zone's list before it is removed itself, so no list still names it.
  ASSERT_TRUE(qvtRemovePartition(database_, 1, &m)) << take(m);
  ASSERT_TRUE(qvtRemoveDiskZone(gone, &m)) << take(m);
  // Removing the zone from the database does not give up the pointer the test holds; that is
  // released separately.
  qvtReleaseDiskZone(gone);

  const std::vector<Row> partitions = rows(qvtPartitionsTable(transaction_));
  ASSERT_EQ(partitions.size(), 2u);
  // Row 1 holds partition 2: the empty slot 1 yields no row, yet the number shown remains the
  // slot's own.
  EXPECT_EQ((Row{partitions[1][0], partitions[1][1], partitions[1][2], partitions[1][3], partitions[1][4]}),
            (Row{"2", "P2", "1", "100", "100"}));
  const std::vector<Row> zones = rows(qvtDiskZonesTable(transaction_));
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[1][1], "DATA");  // after the emptied slot of GONE
  EXPECT_EQ(zones[1][0], std::to_string(data->number));
  const std::vector<Row> listed = rows(qvtDiskZonePartitionsTable(transaction_));
  ASSERT_EQ(listed.size(), 2u);
  // Partition 2 was added second to the list, but its position reads 0 because the emptied slot
  // before it is not counted.
  EXPECT_EQ(listed[1], (Row{zones[1][0], "2", "0"}));
  EXPECT_EQ(rows(qvtDevicesTable(transaction_)).size(), 2u);

  // A partition that does not exist has no device.
  EXPECT_EQ(qvtPartitionDeviceNumber(database_, 1), 0xFFFFu);
  EXPECT_EQ(qvtPartitionName(database_, 1), nullptr);
  EXPECT_EQ(qvtPartitionDeviceNumber(database_, 2), 1u);

  // Partition 2 is still on the device, so the removal must fail and leave the device usable.
  EXPECT_FALSE(qvtRemoveDevice(extra, &m));
  EXPECT_EQ(take(m), "The device has active partitions");
  qvtReleaseDiskZone(data);
  qvtReleaseDevice(extra);
  EXPECT_EQ(qvtSyncStorage(database_), 1);
}

TEST_F(StorageTables, DriverCacheStatisticsIsOneRowWithItsSum) {
  const std::vector<Row> stats = rows(qvtDriverCacheStatisticsTable(transaction_));
  ASSERT_EQ(stats.size(), 1u);
  ASSERT_EQ(stats[0].size(), 19u);
  // The cells are decimal texts, so they are converted before adding; the last column must equal
  // the two before it.
  EXPECT_EQ(std::stoull(stats[0][18]), std::stoull(stats[0][16]) + std::stoull(stats[0][17]));
  EXPECT_EQ(stats[0][5], "5000");
  EXPECT_EQ(stats[0][6], "10");
  EXPECT_EQ(stats[0][7], "1");
}

TEST_F(StorageTables, ValueStoreListing) {
  QVTRowLayout* layout = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, 2);
  QVTTableHandle* incore = qvtCreateTable(transaction_, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
  ASSERT_NE(incore, nullptr);
  // rows() also fails on a negative id, so this shows that a table was built and is empty, unlike
  // the unknown id below, which builds none.
  EXPECT_TRUE(rows(qvtValueStoreTable(transaction_, incore->tableId)).empty());
  EXPECT_EQ(qvtValueStoreTable(transaction_, 4242), -1);
}

// A stored table whose value store holds shared values, written beside the
// table layer: the listing shows each once with its reference count. The
// bytes column is out of the row, which in-core rows cannot hold yet, so it
// is NULL in every row.
TEST_F(StorageTables, ValueStoreListingOfAStoredTable) {
  const std::string longValue(3000, 'v');
  IOTransaction* io = IONewTransaction(storage_.system);
  QVTRowLayout* layout = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(layout, 0, 100000, 1, QVTStorageSeparate, 10);
  QVPhysicalTable* stored = qvptCreate(io, layout, nullptr, 0, 0, 0, 0);
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(stored->valueStore, nullptr);
  // "beta" is entered twice and must end up as one shared value with count 2. The 3000-byte value
  // checks that a long text comes back whole.
  for (const std::string& v : {std::string("beta"), std::string("alpha"), std::string("beta"), longValue}) {
    uint8_t* value = qvtdNewValue(stored->valueStore, v.data(), uint32_t(v.size()));
    qvtdIndex(stored->valueStore, value, true);
    // The reference from qvtdNewValue is given back once the value has been indexed.
    qvtdReleaseValue(stored->valueStore, value);
  }
  // The table's header and pages go into the storage transaction first, and only then is that
  // committed; the listing below reads through another transaction.
  qvptMarkHeaderDirty(stored);
  QVFreeIndexTransaction f{0, &stored->freeRows, {}, {}};
  qvptCommit(stored, &f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  // The file number serves as the table id for the listing, and is read while the table is still
  // held.
  const uint32_t id = uint32_t(qvptFileNumber(stored));
  ASSERT_TRUE(qvptReleaseTable(stored));

  std::vector<Row> listed = rows(qvtValueStoreTable(transaction_, id));
  // Sorting makes the comparison independent of the listing's order. Rows compare as texts, count
  // first, so "1" with "alpha" precedes "1" with the run of v, and "2" comes last.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<Row>{{"1", "alpha"}, {"1", longValue}, {"2", "beta"}}));
}

}  // namespace
