// The expanded index kind, its core: one index per file (type 7), whose
// paged B-tree holds key records that copy the row's key values, so that a
// search compares records and never reads a row
// (docs/formats/expanded-index-file.md).
//
// This module holds what a column index is made of: the key record layout
// (entry size E, page size P, column offsets), the records themselves, the
// tree order with its INT fast path, insertion with the uniqueness checks
// and removal, both keeping the distinct-value counters, and the stored
// header. A column index is used under the owning physical table's mutex
// only; nothing here locks. Out-of-line key columns are loaded through the
// value loader the owner gives (the table's value store), one value at a
// time, and released after each comparison.
//
// Inserting a row index already present ("Row already in index"), removing
// a row that is absent or that a deletion left behind (the tree and the
// rows disagree: damaged files) marks the member's page cache damaged,
// which tells the table, and leaves the tree as it was. A stored header
// that does not describe an expanded index file is refused with the reason
// (no column index).
//
// Fatal (ksBugCheck): an unknown check kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QVIndexSet.h"
#include "QVPagedBTree.h"
#include "QVPagesAccess.h"
#include "QVTDatabase.h"  // QVTCompareFunction

struct IOFile;
struct QVExpandedIndexSet;

constexpr int32_t kQVExpandedIndexFileType = 7;
constexpr uint32_t kQVExpandedHeaderBytes = 84;
constexpr uint32_t kQVExpandedColumnBytes = 12;  // per key column after the header
constexpr uint32_t kQVExpandedMaxColumns = 1024;
constexpr int32_t kQVExpandedNoFile = -1;
// Header byte offsets.
enum : uint32_t {
  kQVExpandedHeaderMagic = 0,
  kQVExpandedHeaderNextFile = 4,
  kQVExpandedHeaderTableFile = 8,
  kQVExpandedHeaderIndexId = 12,
  kQVExpandedHeaderCache = 16,  // kQVPagesAccessHeaderBytes
  kQVExpandedHeaderTree = 56,   // kQVPagedBTreeHandleBytes
  kQVExpandedHeaderColumnCount = 80,
};
// Cache settings of a new file.
constexpr uint32_t kQVExpandedNewMinimum = 200;
constexpr uint32_t kQVExpandedNewPercent = 20;
constexpr uint32_t kQVExpandedNewMaximum = 2000;
constexpr uint32_t kQVExpandedDefaultMinimum = 500;
constexpr uint64_t kQVExpandedCacheBytesLimit = 52428800;

// Word 0 of a key record: row index x 4 plus these NULL flags.
constexpr uint32_t kQVExpandedNullColumn0 = 2;
constexpr uint32_t kQVExpandedNullColumn1 = 1;

// Uniqueness checks of an insertion.
enum : int {
  kQVExpandedNoCheck = 0,
  kQVExpandedCheckWithNulls = 1,  // a key with a NULL column is reported too
  kQVExpandedCheckNoNulls = 2,    // only keys without NULL can clash
};

// Mode bits of comparisons and positioning.
constexpr uint32_t kQVExpandedModeLast = 1;    // the last match, not the first
constexpr uint32_t kQVExpandedModePrefix = 2;  // the last item may be a prefix of the value

constexpr uint32_t kQVTypeInt = 2;

// A key column as the row layout keeps it.
struct QVExpandedKeyColumn {
  uint32_t column;        // table column number
  uint32_t type;          // type code; kQVTypeInt compares without the compare function
  int32_t collation;
  uint32_t storedLength;  // bytes in the row: the declared size, or 4 + the most for a varying one
  bool varying;           // begins with its 4-byte length
  bool outOfLine;         // holds an 8-byte value index of the value store instead of the bytes
};

// E, P and the offsets (from byte 4 of a record) of a set of key columns.
struct QVExpandedLayout {
  uint32_t flagWords;  // NULL-flag words after word 0
  uint32_t entrySize;  // E
  uint32_t pageSize;   // P
  uint64_t pageEnd;    // of a new file: the header area rounded up to P
  std::vector<uint32_t> offsets;
};
// False when the columns cannot form a key record (no column, too many, a
// column whose stored length does not fit its kind).
bool qveiComputeLayout(const QVExpandedKeyColumn* columns, uint32_t n, QVExpandedLayout* layout);

// Loads out-of-line key values (the table's value store).
struct QVExpandedValueLoader {
  void* context;
  // Null when the value cannot be read; it then compares as NULL.
  const uint8_t* (*get)(void* context, uint64_t valueIndex, uint32_t* length);
  void (*release)(void* context, const uint8_t* value);
};

// Column values of the record being inserted or looked for, as the row holds
// them: each item points at the column's stored bytes (storedLength of them)
// or is (null, 0) for NULL.
struct QVExpandedRowImage {
  uint32_t rowIndex;
  const QVIndexKeyItem* stored;
};

// The search key of the tree: k key items, the row index (kQVIndexNoRow for
// any row) and what the comparisons leave behind.
struct QVExpandedProbe {
  uint32_t count;  // k
  const QVIndexKeyItem* items;
  uint32_t rowIndex;
  uint32_t mode;
  uint32_t lastCompared;      // row index of the last entry whose k columns matched
  std::vector<uint8_t> prefix;  // per key column: still no entry equal on columns 0..i
};

typedef bool (*QVExpandedReport)(void* context, bool hasNull, bool duplicate, uint32_t otherRow, uint32_t row);

struct QVExpandedColumnIndex {
  const QVIndexOperations* operations;  // the kind's, first as in every member
  QVExpandedIndexSet* set;               // null for a column index outside a set
  QVPhysicalTable* table;                // null outside a stored table
  IOFile* ioFile;                        // owned; null over a file of another kind
  int32_t fileNumber;
  bool changed;  // header or counters to write at commit
  bool isNew;
  int32_t id;
  int32_t nextFile;
  int32_t tableFile;
  QVTCompareFunction compare;
  QVExpandedValueLoader loader;
  uint32_t entrySize;  // E
  QVPagesAccess* cache;
  QVPagedBTree* tree;
  QVPagedBTreeCursor* work;
  uint32_t n;
  uint32_t outOfLine;  // key columns kept in the value store
  std::vector<QVExpandedKeyColumn> columns;
  std::vector<uint32_t> columnNumbers;  // as qvixColumns gives them
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> counters;
  QVExpandedProbe probe;
};

// The stored header of a new file, with the n x 12 bytes that follow.
std::vector<uint8_t> qveiNewHeader(int32_t tableFile, int32_t id, const QVExpandedKeyColumn* columns, uint32_t n,
                                   const QVExpandedLayout& layout);
// Null when the bytes (the header and the n x 12 that follow, or more) are
// an expanded index header; otherwise what is wrong. Counts of the columns
// are checked against the bytes before anything is read.
const char* qveiCheckHeader(const uint8_t* bytes, size_t length);

// A column index over a cache file whose header bytes are given; the key
// columns' kinds come from the row layout (columns, n entries, in key order).
// Null (with reason) when the header or its columns are refused.
QVExpandedColumnIndex* qveiOpenColumnIndexFile(const uint8_t* header, size_t length, const QVPagesFile& file,
                                               const QVExpandedKeyColumn* columns, QVTCompareFunction compare,
                                               const QVExpandedValueLoader* loader, const char** reason);
void qveiFreeColumnIndex(QVExpandedColumnIndex* member);
// The header and the n x 12 bytes as the member now stands; the tree handle
// and cache record become the committed ones (pages are written).
std::vector<uint8_t> qveiCommitHeader(QVExpandedColumnIndex* member);
void qveiRollbackColumnIndex(QVExpandedColumnIndex* member, const uint8_t* columnBytes);

// Builds the key record of a row (E bytes).
void qveiBuildKeyRecord(const QVExpandedColumnIndex* member, const QVExpandedRowImage& row, uint8_t* record);
uint32_t qveiRecordRowIndex(const uint8_t* record);
bool qveiRecordColumnIsNull(const uint8_t* record, uint32_t column);
// The value of a key column of a record: its bytes and length (the length
// word of a varying column, cut to what the record holds).
QVIndexKeyItem qveiRecordValue(const QVExpandedColumnIndex* member, const uint8_t* record, uint32_t column,
                               uint64_t* valueIndex);

// Compares a key item with column i of a record: negative, 0 or positive as
// the item sorts before, equal to or after the record's value.
int qveiCompareColumn(QVExpandedColumnIndex* member, const QVIndexKeyItem& item, const uint8_t* record, uint32_t i,
                      uint32_t mode);
// The tree order: argument a member, key a QVExpandedProbe.
int qveiCompareKey(void* member, const void* probe, const void* entry, uint32_t flags);

// Returns false when the report was called. changed: null, or the bitmap of
// changed columns (bit c at the top end of word c / 32).
bool qveiInsertRowInColumnIndex(QVExpandedColumnIndex* member, const QVExpandedRowImage& row,
                                const uint32_t* changed, int check, void* context, QVExpandedReport report);
bool qveiRemoveRowFromColumnIndex(QVExpandedColumnIndex* member, const QVExpandedRowImage& row,
                                  const uint32_t* changed);
// Counter m - 1, or the whole key's for m = 0.
uint32_t qveiDistinctValues(const QVExpandedColumnIndex* member, uint32_t m);
uint32_t qveiKeySize(const QVExpandedColumnIndex* member);
void qveiAllowWriteBack(QVExpandedColumnIndex* member);
// Pages for the whole index and a fifth, between 500 and 50 MB of pages.
uint32_t qveiDefaultCacheMaximumFor(uint64_t rowCount, uint32_t entrySize, uint32_t pageSize);

// Cursors (QVExpandedIndexCursor.cpp). A cursor walks one column index in
// key order and keeps a copy of its current record, so that a step after
// the tree changed finds its place again from that copy (with the loaded
// out-of-line values, which is why only a cursor that loads values can
// follow a tree with out-of-line key columns through a change).
// Relational operator codes of qveiCompareCurrent; the entry's value stands
// on the left.
enum : int32_t {
  kQVExpandedBelow = 0,
  kQVExpandedBelowOrEqual = 1,
  kQVExpandedEqual = 2,
  kQVExpandedNotEqual = 3,
  kQVExpandedAboveOrEqual = 4,
  kQVExpandedAbove = 5,
  kQVExpandedBeginsWith = 6,
};

struct QVExpandedCursor {
  const QVIndexOperations* operations;
  QVExpandedColumnIndex* member;
  QVPagedBTreeCursor* tree;
  bool loadValues;
  uint32_t currentRow;  // kQVIndexNoRow at the end
  std::vector<uint8_t> record;
  std::vector<const uint8_t*> loaded;  // per key column: its loaded out-of-line value
  std::vector<uint32_t> loadedLengths;
  QVExpandedProbe probe;
};

QVExpandedCursor* qveiOpenCursorOn(QVExpandedColumnIndex* member, bool loadValues);
void qveiCloseCursor(QVExpandedCursor* cursor);
// mode bit 0: among equal entries the last; bit 1: the last item is a prefix.
// k = 0 stands on the first entry, or the last with bit 0.
bool qveiPosition(QVExpandedCursor* cursor, uint32_t k, const QVIndexKeyItem* items, uint32_t mode);
uint32_t qveiNextRow(QVExpandedCursor* cursor);
uint32_t qveiLast(QVExpandedCursor* cursor);
uint32_t qveiCurrentRowIndex(const QVExpandedCursor* cursor);
const uint8_t* qveiCurrentKey(const QVExpandedCursor* cursor);  // null at the end
// Key column i of the current entry from its record (null for NULL, at the
// end, and for a column held out of line).
const uint8_t* qveiCurrentKeyValue(const QVExpandedCursor* cursor, uint32_t key, uint32_t* length);
uint32_t qveiEstimatePosition(const QVExpandedCursor* cursor);
// The current row index when columns 0..k-2 equal their items and column
// k-1 stands in the relation to item k-1; else kQVIndexNoRow. nullFlag
// (codes 0 to 5) receives whether column k-1 is NULL.
uint32_t qveiCompareCurrent(QVExpandedCursor* cursor, int32_t code, uint32_t k, const QVIndexKeyItem* items,
                            int32_t* nullFlag);
// Column k-1 below the bound, or equal to it when mode is 1.
uint32_t qveiCurrentIfBelow(QVExpandedCursor* cursor, int32_t mode, uint32_t k, const QVIndexKeyItem* items,
                            const QVIndexKeyItem* bound);
// The test on key column 0 (or k-1 after 0..k-2 equal their items): 0 gives
// the current row index, 1 kQVIndexSkipRow, anything else kQVIndexNoRow.
uint32_t qveiCurrentIfMatches(QVExpandedCursor* cursor, QVIndexTestFunction test, void* word1, void* word2);
uint32_t qveiCurrentIfPrefixMatches(QVExpandedCursor* cursor, uint32_t k, const QVIndexKeyItem* items,
                                    QVIndexTestFunction test, void* word1, void* word2);

// A set: the column indexes of one table, in chain (creation) order.
struct QVExpandedIndexSet {
  const QVIndexOperations* operations;
  QVPhysicalTable* table;  // null outside a stored table
  std::vector<QVExpandedColumnIndex*> members;
};

// What opening a chain needs of the storage system and the table.
struct QVExpandedFiles {
  void* context;
  // False when no file has that number.
  bool (*open)(void* context, int32_t fileNumber, QVPagesFile* file);
  // The row layout's key columns for stored column numbers; false when one
  // is not a column of the table.
  bool (*keyColumns)(void* context, const uint32_t* numbers, uint32_t n, std::vector<QVExpandedKeyColumn>* out);
  QVTCompareFunction compare;
  QVExpandedValueLoader loader;
  // Null, or gives back a file that open gave and no member took.
  void (*close)(void* context, QVPagesFile* file);
};

// Opens the chain from its first file. A file that cannot be opened, is
// refused, or comes round again ends the chain with a log line; the set
// holds the members read so far.
QVExpandedIndexSet* qveiOpenChain(int32_t firstFile, const QVExpandedFiles& files);
void qveiReleaseSet(QVExpandedIndexSet* set);
QVExpandedColumnIndex* qveiFindIndex(QVExpandedIndexSet* set, int32_t id);

// Commit of a set: every changed member in chain order writes its pages,
// then its header with the link to the following member. The storage
// transaction the files are connected to makes the writes durable together.
void qveiCommitSet(QVExpandedIndexSet* set);
// The same for one member of its set.
void qveiCommitColumnIndex(QVExpandedColumnIndex* member);
// Every changed member drops its pages and reads its counters back.
void qveiRollbackSet(QVExpandedIndexSet* set);

// The kind over the storage system (QVExpandedIndexKind.cpp): sets of a
// stored table whose files are storage files, the table's row layout giving
// the key columns and its value store the out-of-line key values. Files of
// a set: each member owns its open file; a member added in a transaction
// has a file created in that storage transaction, which a rollback of it
// takes away again (the member is then freed).
const QVIndexOperations* qveiOperations();
// Makes the expanded kind the one qvixCreate (kind flag other than 0) and
// qvixOpen (magic 0x6BBE6BBE) use.
void qveiRegisterKind();
// Key columns of a stored table for table column numbers; false when a
// number is not a column of its layout.
bool qveiTableKeyColumns(QVPhysicalTable* table, const uint32_t* numbers, uint32_t n,
                         std::vector<QVExpandedKeyColumn>* out);
// Inserts a physical row with a uniqueness check (an index build's), as
// qveiInsertRowInColumnIndex does with a row image.
bool qveiInsertPhysicalRow(QVExpandedColumnIndex* member, QVPhysicalRow* row, const uint32_t* changed, int check,
                           void* context, QVExpandedReport report);
QVPhysicalRow* qveiFillRow(QVExpandedCursor* cursor);
