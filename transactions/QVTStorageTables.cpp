/*
 * Builds temporary tables that describe the storage layout, the driver's cache counters and a
 * table's shared values. A builder makes an empty table from a column list, walks the storage
 * slots through the QVTStorageAdmin calls and writes one row per filled slot with a RowWriter,
 * then returns the table's id. The RowWriter calls must follow the column list in order and width,
 * since nothing here checks one against the other. An insertion that fails leaves its error on the
 * transaction; the walk goes on and the id is still returned.
 */
#include "QVTStorageTables.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "IODriver.h"
#include "IOSystem.h"
#include "KSByteOrder.h"
#include "KSCache.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVTDatabase.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTStorageAdmin.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVValueStore.h"

namespace {

// These two share one number space with VARCHAR lengths in a column list, so a VARCHAR of length 0
// or 1 cannot be declared there.
constexpr uint32_t kInt = 0, kLong = 1;
constexpr uint32_t kNameLength = 128, kPathLength = 1048, kValueLength = 2147483647;
constexpr uint32_t kTypeInt = 2, kTypeVarchar = 10, kTypeLongInt = 23;
constexpr uint32_t kNoDevice = 65535;

// A column: kInt, kLong, or the length of a VARCHAR.
QVTTableHandle* newTable(QVTTransaction* transaction, std::initializer_list<uint32_t> columns) {
  // The position in the list becomes the column number. {kInt, kNameLength} gives column 0 as 4
  // fixed bytes in the row and column 1 as a varying value of up to 128 bytes kept outside it.
  QVTRowLayout* layout = qvtNewRowLayout(uint32_t(columns.size()), 0);
  uint32_t i = 0;
  for (uint32_t c : columns) {
    if (c == kInt)
      qvtSetLayoutColumn(layout, i, 4, 0, QVTStorageInRow, kTypeInt);
    else if (c == kLong)
      qvtSetLayoutColumn(layout, i, 8, 0, QVTStorageInRow, kTypeLongInt);
    else
      qvtSetLayoutColumn(layout, i, c, 1, QVTStorageSeparate, kTypeVarchar);
    i++;
  }
  return qvtCreateTable(transaction, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
}

// Fills a new row column by column; a failed insertion has set the
// transaction's error, and the rest of the row is skipped.
class RowWriter {
 public:
  // Used as a temporary: the row is inserted here and released when the full statement ends, after
  // the last chained call has written its column.
  explicit RowWriter(QVTTableHandle* table) : row_(qvtInsertRow(table)) {}
  ~RowWriter() {
    if (row_) qvtReleaseRow(row_);
  }
  RowWriter& integer(uint32_t value) {
    uint8_t bytes[4];
    store_be32(bytes, value);
    return put(bytes, 4);
  }
  RowWriter& longInteger(uint64_t value) {
    uint8_t bytes[8];
    store_be64(bytes, value);
    return put(bytes, 8);
  }
  // Takes the text (a new string of the default zone, or null) and frees it.
  RowWriter& text(char* value) {
    // A null text is written as an empty string, not as a null pointer. The write comes before the
    // free because it reads the text, and the free happens even when the row is already lost, so a
    // failed row leaks no names.
    put(value ? value : "", value ? uint32_t(std::strlen(value)) : 0);
    ksZoneFree(nullptr, value);
    return *this;
  }
  RowWriter& bytes(const uint8_t* value, uint32_t length) { return put(value, length); }

 private:
  RowWriter& put(const void* value, uint32_t length) {
    // Clearing row_ after the release keeps the destructor from releasing the row twice and turns
    // the remaining calls of the chain into no-ops.
    if (row_ && !qvtSetColumnValue(row_, column_, value, length)) {
      qvtReleaseRow(row_);
      row_ = nullptr;
    }
    column_++;
    return *this;
  }
  QVTRow* row_;
  uint32_t column_ = 0;
};

// Every occupied slot of the zone table, the zone retained for the call.
template <typename Visit>
void forEachZone(QVTDatabase* database, Visit visit) {
  // The visitor gets the slot index, not a running count: with slots 0 and 2 filled it sees 0 and
  // 2. It must not release the zone, and needs a reference of its own to keep it beyond the call.
  const uint32_t count = qvtDiskZoneCount(database);
  for (uint32_t i = 0; i < count; i++) {
    IODiskZone* zone = qvtDiskZoneAt(database, i);
    if (!zone) continue;
    visit(i, zone);
    qvtReleaseDiskZone(zone);
  }
}

int32_t tableId(QVTTableHandle* table) { return table ? int32_t(table->tableId) : -1; }

}  // namespace

int32_t qvtDevicesTable(QVTTransaction* transaction) {
  QVTTableHandle* table = newTable(transaction, {kInt, kNameLength, kPathLength, kLong});
  if (!table) return -1;
  QVTDatabase* database = transaction->database;
  const uint32_t count = qvtDeviceCount(database);
  for (uint32_t i = 0; i < count; i++) {
    IODevice* device = qvtDevice(database, i);
    if (!device) continue;
    // The name, path and size are all read from the device, so its reference is given back only
    // after this statement.
    RowWriter(table).integer(i).text(qvtDeviceName(device)).text(qvtDevicePath(device)).longInteger(
        qvtDeviceSize(device));
    qvtReleaseDevice(device);
  }
  return tableId(table);
}

int32_t qvtPartitionsTable(QVTTransaction* transaction) {
  QVTTableHandle* table = newTable(transaction, {kInt, kNameLength, kInt, kLong, kLong, kLong, kLong});
  if (!table) return -1;
  QVTDatabase* database = transaction->database;
  const uint32_t count = qvtPartitionCount(database);
  // The second bound matters because numbers are 16 bits wide: 65535 would become QVTNoPartition,
  // and 65536 would wrap round to partition 0. The last number tried is therefore 65534.
  for (uint32_t n = 0; n < count && n < QVTNoPartition; n++) {
    const auto number = uint16_t(n);
    if (!qvtPartitionExists(database, number)) continue;
    const uint32_t device = qvtPartitionDeviceNumber(database, number);
    RowWriter(table)
        .integer(n)
        .text(qvtPartitionName(database, number))
        .integer(device == QVTNoPartition ? kNoDevice : device)
        .longInteger(qvtPartitionBase(database, number))
        .longInteger(qvtPartitionCapacity(database, number))
        .longInteger(qvtPartitionAllocatedBlocks(database, number))
        .longInteger(qvtPartitionUsedExtent(database, number));
  }
  return tableId(table);
}

int32_t qvtDiskZonesTable(QVTTransaction* transaction) {
  QVTTableHandle* table = newTable(transaction, {kInt, kNameLength});
  if (!table) return -1;
  forEachZone(transaction->database, [&](uint32_t i, IODiskZone* zone) {
    RowWriter(table).integer(i).text(qvtDiskZoneName(zone));
  });
  return tableId(table);
}

int32_t qvtDiskZonePartitionsTable(QVTTransaction* transaction) {
  QVTTableHandle* table = newTable(transaction, {kInt, kInt, kInt});
  if (!table) return -1;
  forEachZone(transaction->database, [&](uint32_t i, IODiskZone* zone) {
    const uint32_t slots = qvtDiskZonePartitionCount(zone);
    uint32_t position = 0;
    for (uint32_t slot = 0; slot < slots; slot++) {
      // Empty slots are passed over before position moves on: slots holding 5, empty, 7 give
      // partition 5 position 0 and partition 7 position 1. The count restarts for the next zone.
      const uint16_t partition = qvtDiskZonePartition(zone, slot);
      if (partition == QVTNoPartition) continue;
      RowWriter(table).integer(i).integer(partition).integer(position++);
    }
  });
  return tableId(table);
}

int32_t qvtDriverCacheStatisticsTable(QVTTransaction* transaction) {
  QVTTableHandle* table = newTable(transaction, {kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kLong, kLong,
                                                 kLong, kLong, kLong, kLong, kLong, kLong, kLong, kLong, kLong});
  if (!table) return -1;
  // The eight integer calls below fill the 4-byte columns 0 to 7 and the eleven longInteger calls
  // the 8-byte columns 8 to 18; a counter added or moved must change the column list too.
  KSCacheStatistics s{};
  IODriverDescrStatistics(transaction->database->system->driver, &s);
  // The cache's record orders its counters differently: mapped by meaning.
  RowWriter(table)
      .integer(uint32_t(s.bytesHeld))
      .integer(s.entryCount)
      .integer(s.bucketCount)
      .integer(s.shrinkThreshold)
      .integer(s.growThreshold)
      .integer(s.capacity)
      .integer(s.useFactor)
      .integer(s.ageFactor)
      .longInteger(s.nonEmptyLookups)
      .longInteger(s.comparisons)
      .longInteger(s.lookups)
      .longInteger(s.adds)
      .longInteger(s.removals)
      .longInteger(s.evictions)
      .longInteger(s.hits)
      .longInteger(s.resizes)
      .longInteger(s.unusedUseSum)
      .longInteger(s.unusedCount)
      .longInteger(s.unusedUseSum + s.unusedCount);
  return tableId(table);
}

// The walk passes the handle as an untyped pointer, so it must be the QVTTableHandle of a table
// whose columns are references, then bytes. The bytes stay with the store and are not freed here.
void qvtAddValueStoreRow(void* handle, uint32_t length, const uint8_t* bytes, uint32_t references) {
  RowWriter(static_cast<QVTTableHandle*>(handle)).integer(references).bytes(bytes, length);
}

void qvtAddValueStoreRows(QVTTableHandle* handle, QVCompactDope* store) {
  if (store) qvtdForEachSharedValue(store, handle, qvtAddValueStoreRow);
}

int32_t qvtValueStoreTable(QVTTransaction* transaction, uint32_t tableId) {
  QVTTableHandle* source = qvtOpenTable(transaction, tableId, 0);
  if (!source) return -1;
  QVTTableHandle* listing = newTable(transaction, {kInt, kValueLength});
  if (!listing) return -1;
  // An in-core table keeps no value store. The table's mutex keeps a
  // rollback from replacing the store during the walk.
  if (QVPhysicalTable* table = source->physical) {
    // The listing was created before this lock, so the mutex covers just the walk. The store is
    // fetched after locking and not used past the unlock, when a rollback may replace it.
    qvptLock(table);
    qvtAddValueStoreRows(listing, qvptValueStore(table));
    qvptUnlock(table);
  }
  // The parameter tableId hides the helper of the same name, hence the leading colons.
  return ::tableId(listing);
}

int32_t qvtStorageTable(QVTTransaction* transaction, const char* name) {
  static constexpr struct {
    const char* name;
    int32_t (*build)(QVTTransaction*);
  } kTables[] = {
      {"DEVICES", qvtDevicesTable},
      {"DISK_ZONES", qvtDiskZonesTable},
      {"PARTITIONS", qvtPartitionsTable},
      {"DISK_ZONE_PARTITIONS", qvtDiskZonePartitionsTable},
      {"DRIVER_CACHE_STATISTICS", qvtDriverCacheStatisticsTable},
  };
  if (!name) return -1;
  // The first match builds its table at once. A -1 can thus mean an unknown name or a table that
  // could not be made. The value store listing is absent because its builder also needs a table
  // id.
  for (const auto& t : kTables)
    if (strcasecmp(name, t.name) == 0) return t.build(transaction);
  return -1;
}
