// The settings a statement changes on a physical table: the row-cache
// figures, preload and keep-open, the lowest isolation level and locking
// discipline (header words 28 to 52), and the disk zones of its files.
//
// Locking: the cache, flag and minimum setters and getters take no lock of
// their own; the caller holds the table mutex (the handle's write-back
// applies them with it held), because the cache setters trim the row cache.
// The zone setters and getters take the table mutex themselves: a zone is
// recorded as the next value and applied at commit (qvptCommit).
//
// Every setter marks the header dirty and records the words it changed, so
// that a rollback puts back the committed value (QVPhysicalTable.h).
#pragma once

#include <cstdint>

struct QVPhysicalTable;

void qvptSetCacheMinimum(QVPhysicalTable* table, uint32_t minimum);
// Values above 100 are stored as 100.
void qvptSetCachePercent(QVPhysicalTable* table, uint32_t percent);
void qvptSetCacheMaximum(QVPhysicalTable* table, uint32_t maximum);
void qvptSetPreload(QVPhysicalTable* table, uint32_t preload);
void qvptSetMinIsolation(QVPhysicalTable* table, uint32_t level);
void qvptSetMinLocking(QVPhysicalTable* table, uint32_t discipline);
uint32_t qvptCacheMinimum(const QVPhysicalTable* table);
uint32_t qvptCachePercent(const QVPhysicalTable* table);
uint32_t qvptCacheMaximum(const QVPhysicalTable* table);
uint32_t qvptPreload(const QVPhysicalTable* table);
uint32_t qvptKeepOpen(const QVPhysicalTable* table);
uint32_t qvptMinIsolation(const QVPhysicalTable* table);
uint32_t qvptMinLocking(const QVPhysicalTable* table);

// The statistics record, 26 words:
//   0 row count, 1 row start, 2 row length, 3 preload, 4 keep-open,
//   5-7 cache minimum, percentage, maximum, 8 loads, 9 lookups, 10 hits,
//   11 evictions, 12 cached rows, 13 memory (cache bytes, the hash's
//   pointer slots and the record itself), 14 large-object bytes,
//   15-25 the value store's figures (qvtdGetStatistics), 0 without one.
// Filled without the table mutex's own taking: the caller holds it, so the
// words are one moment's; the value store's part is read under its mutex.
enum : int {
  kQVStatRowCount = 0,
  kQVStatMemory = 13,
  kQVStatLargeObjectBytes = 14,
  kQVStatValueStore = 15,
  kQVStatWords = 26,
};
struct QVPhysicalTableStatistics {
  uint32_t words[kQVStatWords];
};
void qvptGetStatistics(QVPhysicalTable* table, QVPhysicalTableStatistics* statistics);

// A cipher of the table's own for every file of it: the table file, the
// free-row store, the value store, the index set, then each large-object
// file a used row names (once each; a reference that does not name a
// large-object file of its stamp and length is passed over, so a damaged
// row cannot have another file rewritten). Each step runs only when the
// earlier ones succeeded; false at the first refusal, the files already
// changed staying changed in the storage transaction, which the caller
// rolls back. The table is connected for writing and the caller holds the
// table mutex.
bool qvptSetEncryption(QVPhysicalTable* table, int kind, int random, const uint8_t* key, const volatile int* cancel);
bool qvptClearEncryption(QVPhysicalTable* table, const volatile int* cancel);
// Whether the table file has a cipher of its own.
bool qvptEncrypted(QVPhysicalTable* table);

// The getters answer the recorded next zone (the current one when nothing
// is pending).
uint16_t qvptTableZone(QVPhysicalTable* table);
uint16_t qvptValueStoreZone(QVPhysicalTable* table);
uint16_t qvptIndexZone(QVPhysicalTable* table);
uint16_t qvptBlobZone(QVPhysicalTable* table);
