// Table attributes reached through a table handle: the seven cached
// settings, disk zones, statistics, unique numbers and the value store's
// cache figures.
//
// The seven settings (cache minimum, maximum, percentage, preload,
// keep-open, minimum isolation, minimum locking) are read from the physical
// table when the handle opens and kept in the handle; a setter that changes
// one marks it pending (bits 31 down to 25, in that order) and the handle's
// write-back (qvtReleaseRows) hands the marked ones to the physical table,
// with the table mutex held. Preload and keep-open stay pending until the
// transaction ends; a rollback of the table puts back what was committed.
// Every setter needs write access and changes nothing without it.
//
// Disk zones are recorded in the physical table at once and applied by its
// commit.
//
// Unique numbers change the physical table's counter at once (under its
// mutex), for every transaction; the handle's header-dirty flag makes its
// write-back mark the header, which carries the counter to the file at the
// next commit. The value-store cache figures apply at once through the
// store, under the store's own mutex.
//
// Fatal: unique numbers of a temporary table, or drawn in a read-only
// transaction.
#pragma once

#include <cstdint>

struct QVPhysicalTableStatistics;
struct QVTTableHandle;

enum : uint32_t {
  QVTAttributeCacheMinimum = 0,
  QVTAttributeCacheMaximum,
  QVTAttributeCachePercent,
  QVTAttributePreload,
  QVTAttributeKeepOpen,
  QVTAttributeIsolation,
  QVTAttributeLocking,
  QVTAttributeCount,
};
// The pending bit of an attribute: 31 for the cache minimum down to 25.
inline constexpr uint32_t qvtAttributeBit(uint32_t attribute) { return 0x80000000u >> attribute; }
inline constexpr uint32_t QVTAllAttributesPending = 0xFE000000u;

// Each answers whether the handle has (or obtained) write access.
bool qvtSetTableCacheMinimum(QVTTableHandle* handle, uint32_t value);
bool qvtSetTableCacheMaximum(QVTTableHandle* handle, uint32_t value);
// Values above 100 become 100.
bool qvtSetTableCachePercent(QVTTableHandle* handle, uint32_t value);
bool qvtSetTablePreload(QVTTableHandle* handle, uint32_t flag);
bool qvtSetTableKeepOpen(QVTTableHandle* handle, uint32_t flag);
// Levels above 3 are refused (false, nothing changes).
bool qvtSetTableIsolation(QVTTableHandle* handle, uint32_t level);
bool qvtSetTableLocking(QVTTableHandle* handle, uint32_t discipline);
uint32_t qvtTableAttribute(const QVTTableHandle* handle, uint32_t attribute);
uint32_t qvtTableIsolation(const QVTTableHandle* handle);
uint32_t qvtTableLocking(const QVTTableHandle* handle);
// The handle's values as its table has them now (at open).
void qvtReadTableAttributes(QVTTableHandle* handle);
// Hands the pending attributes to the physical table (the table mutex
// held) and clears the pending bits of all but preload and keep-open.
void qvtWritePendingAttributes(QVTTableHandle* handle);

// Zones: 0xFFFF becomes 0. Each answers whether the handle has write
// access; the getters answer 0xFFFF for an in-core table.
bool qvtSetTableZone(QVTTableHandle* handle, uint16_t zone);
bool qvtSetValueStoreZone(QVTTableHandle* handle, uint16_t zone);
bool qvtSetIndexZone(QVTTableHandle* handle, uint16_t zone);
bool qvtSetBlobZone(QVTTableHandle* handle, uint16_t zone);
uint16_t qvtTableZone(QVTTableHandle* handle);
uint16_t qvtValueStoreZone(QVTTableHandle* handle);
uint16_t qvtIndexZone(QVTTableHandle* handle);

// A new record (free with ::free). An in-core table has only its row count.
QVPhysicalTableStatistics* qvtTableStatistics(QVTTableHandle* handle);

uint32_t qvtNextUniqueNumber(QVTTableHandle* handle);
uint32_t qvtUniqueNumber(QVTTableHandle* handle);
void qvtSetUniqueNumber(QVTTableHandle* handle, uint32_t value);

// Each answers 1, also without a value store; a change sets the handle's
// and the transaction's changed flags.
int qvtSetValueStoreCacheMinimum(QVTTableHandle* handle, uint32_t value);
int qvtSetValueStoreCacheMaximum(QVTTableHandle* handle, uint32_t value);
int qvtSetValueStoreCachePercent(QVTTableHandle* handle, uint32_t value);
// 0 without a value store.
uint32_t qvtValueStoreCacheMinimum(QVTTableHandle* handle);
uint32_t qvtValueStoreCacheMaximum(QVTTableHandle* handle);
uint32_t qvtValueStoreCachePercent(QVTTableHandle* handle);
