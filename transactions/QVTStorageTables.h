// The storage description tables: in-core temporary tables, made in a
// transaction, that show the storage layout (one row per device, partition,
// disk zone or listed zone partition), the counters of the storage driver's
// descriptor cache, and the shared values of a table's value store.
//
// Columns (INT 4 bytes, LONGINT 8, both big-endian in the row; VARCHAR kept
// out of the row, with its length and no terminating zero):
//   DEVICES                 index INT, name VARCHAR(128), path VARCHAR(1048), size LONGINT
//   PARTITIONS              number INT, name VARCHAR(128), device INT (65535 none),
//                           base, capacity, allocated, used extent LONGINT
//   DISK_ZONES              index INT, name VARCHAR(128)
//   DISK_ZONE_PARTITIONS    zone index INT, partition INT, position INT (from 0
//                           over the filled slots of the zone's list)
//   DRIVER_CACHE_STATISTICS one row: 8 INT then 11 LONGINT counters, the last
//                           the sum of the two before it
//   value store             references INT, bytes VARCHAR(2147483647); the
//                           bytes stay NULL until in-core rows hold values
//                           out of the row
// Empty slots of every storage table are skipped; every slot is walked, so
// entries after an empty slot are shown. A table is a snapshot taken slot by
// slot: a change by another connection between two slots may show in one
// table and not in another.
//
// Each builder returns the new table's id, or -1 when the table cannot be
// made. The transaction's thread calls them; stored passwords and other
// secrets never appear in these tables.
#pragma once

#include <cstdint>

struct QVCompactDope;
struct QVTTableHandle;
struct QVTTransaction;

int32_t qvtDevicesTable(QVTTransaction* transaction);
int32_t qvtPartitionsTable(QVTTransaction* transaction);
int32_t qvtDiskZonesTable(QVTTransaction* transaction);
int32_t qvtDiskZonePartitionsTable(QVTTransaction* transaction);
int32_t qvtDriverCacheStatisticsTable(QVTTransaction* transaction);
// The table of the name, compared without regard to case ("DEVICES",
// "DISK_ZONES", "PARTITIONS", "DISK_ZONE_PARTITIONS",
// "DRIVER_CACHE_STATISTICS"); -1 for any other name.
int32_t qvtStorageTable(QVTTransaction* transaction, const char* name);

// The shared values of the table's value store, in content order; empty
// for a table without a value store, -1 for a table that cannot be opened.
int32_t qvtValueStoreTable(QVTTransaction* transaction, uint32_t tableId);
// One row of that table (the walk's callback; context is the handle).
void qvtAddValueStoreRow(void* handle, uint32_t length, const uint8_t* bytes, uint32_t references);
// Adds a row for every shared value of the store (under the store's mutex).
void qvtAddValueStoreRows(QVTTableHandle* handle, QVCompactDope* store);
