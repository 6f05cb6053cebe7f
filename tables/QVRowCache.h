// Physical rows and the row cache of a physical table.
//
// Every row of a stored table that a transaction touches is one shared
// QVPhysicalRow in its table's cache: a hash by row index (chain =
// index x 1023 mod hash size) plus the zero list of rows nobody retains,
// oldest release first, from whose head rows are evicted while the cache
// holds more than its target:
//   target = (row count x percent + 99) / 100, raised to the minimum, then
//            lowered to the maximum (the maximum wins).
// Rows a bulk insert writes are the exception: once more rows than the
// minimum were inserted since the table's last commit or rollback, each
// further new row leaves the cache at its first release while the cache
// holds more than its minimum, instead of pushing out the rows readers use
// (it is read back from the table file if asked for again).
//
// A row points to a retained data buffer:
//   u32 retain count, u32 row index,
//   one native pointer per out-of-line column (its loaded large value),
//   the physical row image, big-endian, exactly as in the table file.
// The pointer slots are 8 bytes where the stored arithmetic counted 4, so a
// buffer is 8 + the layout's in-memory row size bytes.
//
// A row's loaded-column bitmap: bit 0 (most significant bit of the first
// byte) the whole image is loaded; bit c + 1 column c is. A row made by
// qvptGetRowUnloaded has none loaded and reads its image on the first
// column access.
//
// Locking: every operation runs under the table mutex, taken by the
// operation when its take-mutex flag is set, else held by the caller.
//
// A slot that cannot be read marks the table damaged and reads as unused;
// a length word past the column's room is cut to it and marks the table
// damaged (QVPhysicalTable.h).
//
// Fatal (ksBugCheck): releasing a row or buffer at count
// 0, a buffer count above 0x1000000, broken list or chain links, emptying a
// cache that holds a retained row.
#pragma once

#include <cstdint>
#include <cstring>

#include "QVTRowLayout.h"

struct KSSimpleLock;
struct QVPhysicalTable;

struct QVPhysicalRow {
  uint32_t retainCount;
  // The row index its buffers carry, kept beside the pointer so that a
  // cache probe reads only the row.
  uint32_t index;
  uint8_t* data;
  QVPhysicalRow* zeroNext;
  QVPhysicalRow* zeroPrevious;
  QVPhysicalRow* hashNext;
  QVPhysicalRow* hashPrevious;
  uint32_t version;
  // A bulk insert's new row not yet released (see above); in the padding
  // before rowLock, so the record stays 64 bytes.
  uint32_t bulkInserted;
  KSSimpleLock* rowLock;
  uint8_t loaded[];  // the layout's null-bitmap bytes
};

constexpr uint32_t kQVRowCacheHashFactor = 1023;
constexpr uint32_t kQVRowRetainLimit = 0x1000000;
constexpr uint32_t kQVPreloadHintBytes = 1048576;

uint32_t qvptCacheTarget(const QVPhysicalTable* table);
uint32_t qvptHashSizeFor(const QVPhysicalTable* table);
// Empty chains of ksPrimeAtLeast(min(row count, maximum)).
void qvptInitCache(QVPhysicalTable* table);

QVPhysicalRow* qvptLoadRow(QVPhysicalTable* table, uint32_t index, int reload);
// A hint only: starts fetching the hash chain a probe for this index reads
// first, so a caller can overlap it with other work. Changes nothing.
void qvptPrefetchRow(const QVPhysicalTable* table, uint32_t index);
QVPhysicalRow* qvptFetchRow(QVPhysicalTable* table, uint32_t index, int reload, int takeMutex, int* loaded);
QVPhysicalRow* qvptGetRowUnloaded(QVPhysicalTable* table, uint32_t index);
// The cached row of that index, or null; retains nothing, counts nothing.
// Valid only while the caller holds the table mutex.
QVPhysicalRow* qvptCachedRow(const QVPhysicalTable* table, uint32_t index);
QVPhysicalRow* qvptRetainPhysicalRow(QVPhysicalTable* table, QVPhysicalRow* row);
void qvptReleasePhysicalRow(QVPhysicalTable* table, QVPhysicalRow* row, int takeMutex);
int qvptMakeColumnLoaded(QVPhysicalTable* table, QVPhysicalRow* row, uint32_t column, int takeMutex);
void qvptMakeAllColumnsLoaded(QVPhysicalTable* table, QVPhysicalRow* row);
void qvptFillColumn(QVPhysicalTable* table, QVPhysicalRow* row, uint32_t column, const void* bytes,
                    uint32_t length);
void qvptTrimCache(QVPhysicalTable* table);
void qvptEmptyCache(QVPhysicalTable* table);
// Frees the rows nobody retains; the retained ones stay.
void qvptEvictReleased(QVPhysicalTable* table);
void qvptPreloadRows(QVPhysicalTable* table);
uint32_t qvptRowIndexLimit(QVPhysicalTable* table);
// Whether the row's whole image is loaded. A loaded image of a buffer is
// never written again (a reload after a rollback gives the row a new
// buffer), so whoever holds the buffer may read its in-row bytes without
// the table mutex once it saw this under the mutex.
inline bool qvptImageLoaded(const QVPhysicalRow* row) { return (row->loaded[0] & 0x80) != 0; }
uint32_t qvptRowVersion(const QVPhysicalRow* row);
void qvptInsertInHash(QVPhysicalTable* table, QVPhysicalRow* row);
void qvptRemoveFromHash(QVPhysicalTable* table, QVPhysicalRow* row);
// Frees every cached row; fatal message when one is still retained.
void qvptFreeCache(QVPhysicalTable* table, const char* retainedMessage);

// Data buffers.
uint8_t* qvptAllocRowData(const QVTRowLayout* layout);
void qvptInitRowData(const QVTRowLayout* layout, uint8_t* buffer, uint32_t index);
uint8_t* qvptCopyRowData(const QVTRowLayout* layout, const uint8_t* buffer);
void qvptRetainRowData(QVPhysicalTable* table, uint8_t* buffer, int takeMutex);
void qvptReleaseRowData(QVPhysicalTable* table, const QVTRowLayout* layout, uint8_t* buffer, void* valueStore,
                        int takeMutex);
void qvptFreeRowBuffer(uint8_t* buffer);
// Inline: every cache lookup reads them.
inline uint32_t qvptRowDataIndex(const uint8_t* buffer) {
  uint32_t index;
  memcpy(&index, buffer + 4, 4);
  return index;
}
inline uint8_t* qvptRowImage(const QVTRowLayout* layout, uint8_t* buffer) {
  return buffer + 8 + sizeof(void*) * layout->outOfLineCount;
}
uint8_t* qvptColumnAddress(const QVTRowLayout* layout, uint8_t* buffer, uint32_t column);
// A varying in-row column's length is cut to its declared size; an
// out-of-line column's is its length word as stored.
uint32_t qvptColumnValueLength(const QVTRowLayout* layout, uint8_t* buffer, uint32_t column);
// The length of an in-row column's value; a varying column's length word
// past its declared size marks the table damaged and is cut to that size.
uint32_t qvptInRowLength(QVPhysicalTable* table, const QVTRowLayout* layout, uint8_t* buffer, uint32_t column);
// The same without the table: false, and *length untouched, when the
// length word is past the declared size (qvptInRowLength then marks it).
bool qvptSoundInRowLength(const QVTRowLayout* layout, const uint8_t* buffer, uint32_t column, uint32_t* length);
// The length of a loaded out-of-line value: its length word (the declared
// size when fixed) when it agrees with the value store's length, else the
// smaller of the two, and the table is marked damaged.
uint32_t qvptOutOfLineLength(QVPhysicalTable* table, const QVTRowLayout* layout, uint8_t* buffer, uint32_t column,
                             const uint8_t* value);
void qvptSetColumnPointer(const QVTRowLayout* layout, uint8_t* buffer, uint32_t column, void* pointer);
uint32_t qvptKeyColumnSize(const QVTRowLayout* layout, uint32_t column);
bool qvptColumnIsNull(const QVTRowLayout* layout, uint8_t* buffer, uint32_t column);
uint8_t* qvptLoadLargeValue(QVPhysicalTable* table, uint8_t* buffer, uint32_t column);
uint8_t* qvptLargeColumnValue(QVPhysicalTable* table, uint8_t* buffer, uint32_t column, int takeMutex);
const uint8_t* qvptColumnValue(QVPhysicalTable* table, QVPhysicalRow* row, uint32_t column, uint32_t* length);
