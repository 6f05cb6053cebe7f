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

// The getters answer the recorded next zone (the current one when nothing
// is pending).
uint16_t qvptTableZone(QVPhysicalTable* table);
uint16_t qvptValueStoreZone(QVPhysicalTable* table);
uint16_t qvptIndexZone(QVPhysicalTable* table);
uint16_t qvptBlobZone(QVPhysicalTable* table);
