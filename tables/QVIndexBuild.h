// Index builds of a stored table: the rows sorted by an index key in
// memory (with the uniqueness checks a unique index needs), a new index
// added to the table's index set and filled, and an index dropped.
//
// Sort (qvptSortRows). Every row slot below the free-row handler's first
// unused index is read once, in slot order; each row in use gets a key
// record (its row index, then its key columns) in one array, and the record
// enters a KSVoidBTree ordered by qvptSortCompare: the key columns through
// the table's key-compare function, then the row index. Rows arrive in
// ascending row-index order, so a row equal to an earlier one on the whole
// key always sorts after it and its search has compared it with that
// earlier row, which is how equal keys and distinct counts are found
// without a second pass: before each insertion every differs flag is set,
// a comparison that finds column c equal clears flag c, and each column
// whose flag survived counts one more distinct value of that key prefix.
// Time: n log n comparisons; memory: one record a row plus the tree.
// A key of one INT column is sorted as numbers after the scan instead
// (std::sort of value and entry, then appended to the tree in order, each
// repeat reported as its insertion would have been); a NULL among its
// values sends it the general way.
//
// Key record (qvptSortKeyLayout): the row index (4 bytes, host order, as
// the paged kind's loadSorted reads it), then each key column at the next
// multiple of 4: a column kept in the row takes its stored bytes (a varying
// one its big-endian length word first); an out-of-line column takes the
// length word when varying and then a native pointer to the retained large
// value. The pointer is 8 bytes here where the described record counted 4,
// so records of such keys are 4 bytes a column longer; nothing is stored.
// Pointers in records are read and written with memcpy (records are only
// 4-aligned).
//
// Checks: kind 1 (unique, no NULL) reports a key with a NULL column or one
// equal to an earlier key and sets 358; kind 2 (unique) reports a key
// without NULL equal to an earlier one and sets 360. Both doom the
// transaction and clear the valid flag; the scan goes on so that every
// clashing row is reported. A report answering 0 takes the row back out of
// the tree.
//
// Ownership: the QVSortedRows is one allocation (record, key layout, null
// bitmap, key records, differs flags, distinct counts) plus its tree; the
// records hold one retain of each large value they point to, given back by
// qvptFreeSortedRows.
//
// Locking: qvptSortRows runs with the table mutex held by its caller;
// qvptCreateIndex and qvptDropIndex take it themselves. The caller holds
// the table lock exclusively (the transaction layer checks this first), and
// the table is connected for writing to the transaction's storage
// transaction.
//
// Fatal (ksBugCheck): an unknown check kind ("qvptSortRows: Unknown index
// check"), a set of neither kind ("Unknown index tag").
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVTDatabase.h"  // QVTCompareFunction

struct KSVoidBTree;
struct QVCompactDope;
struct QVIndexCacheParameters;
struct QVPhysicalTable;
struct QVTRowLayout;
struct QVTTransaction;

// Rows an index build reports: callback(context, has NULL, duplicate,
// other row index, row index); 0 takes the row out of the build.
typedef int32_t (*QVTIndexReportCallback)(void* context, int32_t hasNull, int32_t duplicate, uint32_t otherRow,
                                          uint32_t row);

// Check kinds of an index build.
enum : uint32_t {
  kQVIndexCheckNone = 0,
  kQVIndexCheckUniqueNotNull = 1,  // 358
  kQVIndexCheckUnique = 2,         // 360
};

// One key column of a sort key record.
struct QVSortKeyColumn {
  uint32_t column;
  uint32_t offset;  // in the key record
  uint32_t bytes;   // in the key record
  uint32_t size;    // declared
  uint32_t storage;
  uint32_t varying;
  int32_t collation;
  uint32_t type;
};

struct QVSortKeyLayout {
  uint32_t recordSize;
  uint32_t columnCount;
  uint32_t outOfLine;  // some key column is kept out of the row
  QVSortKeyColumn* columns;
};

struct QVSortedRows {
  int32_t valid;        // 0 after a uniqueness violation or a cancellation
  uint32_t otherRow;    // row index of the entry the last comparison found equal on the whole key
  QVPhysicalTable* table;
  uint32_t slotCount;   // slots scanned
  uint32_t entryCount;  // rows entered
  QVSortKeyLayout* layout;
  uint8_t* nullBitmap;  // entry e's column c at bit e x columns + c, from the top of byte 0
  uint8_t* records;     // entry e at records + e x record size
  uint32_t* differs;    // per key column
  uint32_t* distinct;   // per key column: distinct values of the first c + 1 columns
  KSVoidBTree* tree;
  QVTCompareFunction compare;
  uint32_t currentEntry;  // the entry being inserted
  uint8_t* currentRecord;
};

// Fills the layout for the key columns; false when a column is not one of
// the layout's or there is none.
bool qvptSortKeyLayout(const QVTRowLayout* rows, uint32_t keyCount, const uint32_t* keyColumns,
                       QVSortKeyLayout* layout);
// The tree's order (argument: the QVSortedRows; key: the record being
// inserted).
int32_t qvptSortCompare(void* sorted, const void* key, const void* element);
// Table mutex held. Never null; check the valid flag.
QVSortedRows* qvptSortRows(QVTTransaction* transaction, QVPhysicalTable* table, uint32_t keyCount,
                           const uint32_t* keyColumns, uint32_t checkKind, void* context,
                           QVTIndexReportCallback report, const volatile int32_t* cancel);
void qvptFreeSortedRows(QVCompactDope* valueStore, QVSortedRows* sorted);

// True when the index was added and filled. Failures set the transaction's
// error: 442 the set cannot take the index (or the key names no column),
// 358, 360 or 477 from the build. cacheParameters: four words (preload,
// maximum, percentage, minimum), a word of 0 leaves the default; null for
// all defaults.
bool qvptCreateIndex(QVTTransaction* transaction, QVPhysicalTable* table, int32_t indexId, uint32_t keyCount,
                     const uint32_t* keyColumns, int32_t keyOptions, int32_t kindFlag, uint32_t checkKind,
                     void* context, QVTIndexReportCallback report, const uint32_t* cacheParameters,
                     const volatile int32_t* cancel);
// qvixDropIndex's answer. The last index gone, the set's files are
// unlinked and the header records no index file (-1).
bool qvptDropIndex(QVPhysicalTable* table, int32_t indexId);
