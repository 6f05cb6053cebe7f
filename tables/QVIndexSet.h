// The index set interface: every index of a table lives in one set of one
// of two kinds, the expanded kind (a file per index, magic 0x6BBE6BBE) and
// the paged kind (one shared file, magic 0x3BBE3BBE). Sets, members and
// cursors begin with a pointer to their kind's QVIndexOperations, whose
// first word is the kind's magic; every interface function dispatches
// through it, so callers never look inside a set.
//
// A kind registers its table with qvixRegisterKind when it is built; until
// then a file of that kind opens as no set (null, with a logged reason), the
// same answer as for a file of neither magic.
//
// Nothing checks for an empty slot: a caller that may meet either kind
// tests qvixKind before calling a slot only one kind fills.
//
// Locking: none here; callers hold the owning physical table's mutex.
#pragma once

#include <cstdint>

struct IOSnapshot;
struct IOSystem;
struct IOTransaction;
struct QVPhysicalTable;

constexpr uint32_t kQVExpandedIndexMagic = 0x6BBE6BBE;
constexpr uint32_t kQVPagedIndexMagic = 0x3BBE3BBE;

struct KSVoidBTree;
struct QVIndexCacheInfo;
struct QVIndexCacheParameters;
struct QVIndexMember;
struct QVIndexSetCursor;
struct QVPhysicalRow;
struct QVTableIndex;

// One key value as positioning and comparing take them: address and length
// of the value's bytes, pointer-sized; a NULL value is (null, 0).
struct QVIndexKeyItem {
  const uint8_t* value;
  uintptr_t length;
};

// Results of the row-index operations.
constexpr uint32_t kQVIndexNoRow = 0x40000000;
constexpr uint32_t kQVIndexSkipRow = 0x40000001;

// Test of slots 37 and 38: collation, first byte, past the last byte, the
// two caller words and 0; 0 match, 1 skip, anything else no match.
typedef int (*QVIndexTestFunction)(int32_t collation, const uint8_t* first, const uint8_t* end, void* word1,
                                   void* word2, int zero);

// One table per kind, in slot order. A bitmap of changed columns has bit c
// at the most significant end of 32-bit word c / 32; null means every column.
struct QVIndexOperations {
  uint32_t magic;
  QVTableIndex* (*create)(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table);        // 0
  QVTableIndex* (*open)(IOSystem* system, QVPhysicalTable* table, int32_t fileNumber);                // 1
  QVTableIndex* (*openInSnapshot)(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t fileNumber);  // 2
  void (*setCacheParameters)(QVIndexMember* member, QVIndexCacheParameters* parameters);              // 3
  void (*getCacheParameters)(QVIndexMember* member, QVIndexCacheInfo* info);                          // 4
  QVIndexMember* (*findIndex)(QVTableIndex* set, int32_t id);                                         // 5
  QVIndexMember* (*firstIndex)(QVTableIndex* set);                                                    // 6
  QVIndexMember* (*nextIndex)(QVIndexMember* member);                                                 // 7
  int32_t (*indexId)(QVIndexMember* member);                                                          // 8
  uint32_t (*columnCount)(QVIndexMember* member);                                                     // 9
  const uint32_t* (*columns)(QVIndexMember* member);                                                  // 10
  uint32_t (*distinctValues)(QVIndexMember* member, uint32_t prefix);                                 // 11
  void (*columnDropped)(QVTableIndex* set, uint32_t column);                                          // 12
  QVIndexMember* (*addIndex)(IOTransaction* transaction, uint16_t zone, QVTableIndex* set, int32_t id,
                             uint32_t columnCount, const uint32_t* columns, int32_t flag);            // 13
  bool (*dropIndex)(QVTableIndex* set, int32_t id);                                                   // 14
  int32_t (*fileNumber)(QVTableIndex* set);                                                           // 15
  bool (*unlink)(QVTableIndex* set);                                                                  // 16
  void (*release)(QVTableIndex* set);                                                                 // 17
  bool (*connect)(QVTableIndex* set, IOTransaction* transaction);                                     // 18
  bool (*commit)(QVTableIndex* set);                                                                  // 19
  bool (*rollback)(QVTableIndex* set);                                                                // 20
  bool (*loadSorted)(QVIndexMember* member, KSVoidBTree* rows, const uint32_t* counts,
                     const volatile int* cancel);                                                     // 21
  bool (*insertRow)(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed);                  // 22
  bool (*removeRow)(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed);                  // 23
  QVIndexSetCursor* (*openCursor)(void* lockRecord, QVTableIndex* set, int32_t id);                   // 24
  bool (*position)(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values, uint32_t mode); // 25
  uint32_t (*nextRow)(QVIndexSetCursor* cursor);                                                      // 26
  uint32_t (*compareCurrent)(QVIndexSetCursor* cursor, int32_t code, uint32_t n, const QVIndexKeyItem* values,
                             int32_t* nullFlag);                                                      // 27
  void (*closeCursor)(QVIndexSetCursor* cursor);                                                      // 28
  bool (*check)(QVTableIndex* set);                                                                   // 29
  void (*cacheStatistics)(QVTableIndex* set, uint32_t* pageCount, uint32_t* cached, uint32_t* reads,
                          uint32_t* requests, uint32_t* evictions, uint32_t* written);                // 30
  uint32_t (*defaultCacheMaximum)(QVIndexMember* member);                                             // 31
  uint32_t (*defaultCacheMinimum)(QVIndexMember* member);                                             // 32
  bool (*removeRowIndex)(QVIndexMember* member, QVPhysicalRow* row, const uint32_t* changed);         // 33
  bool (*commitIndex)(QVIndexMember* member);                                                         // 34
  bool (*deleteAllRows)(QVTableIndex* set);                                                           // 35
  uint32_t (*currentIfBelow)(QVIndexSetCursor* cursor, int32_t inclusive, uint32_t n,
                             const QVIndexKeyItem* values, const QVIndexKeyItem* bound);              // 36
  uint32_t (*currentIfMatches)(QVIndexSetCursor* cursor, QVIndexTestFunction test, void* word1,
                               void* word2);                                                          // 37
  uint32_t (*currentIfPrefixMatches)(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values,
                                     QVIndexTestFunction test, void* word1, void* word2);             // 38
  bool (*setDiskZone)(QVTableIndex* set, uint16_t zone, uint16_t oldZone);                            // 39
  uint32_t (*estimatePosition)(QVIndexSetCursor* cursor, uint32_t ignored);                           // 40
  int (*setCipher)(QVTableIndex* set, int kind, int random, const uint8_t* key, const volatile int* cancel);  // 41
  int (*clearCipher)(QVTableIndex* set, const volatile int* cancel);                                  // 42
  void (*preload)(QVTableIndex* set);                                                                 // 43
  uint32_t (*currentRowIndex)(QVIndexSetCursor* cursor, uint32_t ignored);                            // 44
  uint32_t (*last)(QVIndexSetCursor* cursor);                                                         // 45
  QVPhysicalRow* (*fillRow)(QVIndexSetCursor* cursor);                                                // 46
  // Past the numbered slots: key column i of the entry at the cursor, as
  // the row gives it (null for NULL, length 0), for a key column held in
  // the row image; null without a current entry.
  const uint8_t* (*currentKeyValue)(QVIndexSetCursor* cursor, uint32_t key, uint32_t* length);
};

struct QVTableIndex {
  const QVIndexOperations* operations;
};
struct QVIndexMember {
  const QVIndexOperations* operations;
};
struct QVIndexSetCursor {
  const QVIndexOperations* operations;
};

// Installs the table of a kind (by its magic); null takes it away.
void qvixRegisterKind(uint32_t magic, const QVIndexOperations* operations);

// Kind flag 0: the paged kind; any other value: the expanded kind. Null when
// the kind is not built.
QVTableIndex* qvixCreate(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table, int kindFlag);
QVTableIndex* qvixOpen(IOSystem* system, QVPhysicalTable* table, int32_t fileNumber);
QVTableIndex* qvixOpenInSnapshot(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t fileNumber);
uint32_t qvixKind(const void* object);

QVIndexMember* qvixFirstIndex(QVTableIndex* set);  // null for a null set
int32_t qvixFileNumber(QVTableIndex* set);
bool qvixUnlink(QVTableIndex* set);
void qvixRelease(QVTableIndex* set);
bool qvixConnect(QVTableIndex* set, IOTransaction* transaction);
bool qvixCommit(QVTableIndex* set);
bool qvixRollback(QVTableIndex* set);
bool qvixSetDiskZone(QVTableIndex* set, uint16_t zone, uint16_t oldZone);
int qvixSetCipher(QVTableIndex* set, int kind, int random, const uint8_t* key, const volatile int* cancel);  // 1 for null
int qvixClearCipher(QVTableIndex* set, const volatile int* cancel);  // 1 for null
void qvixPreload(QVTableIndex* set);

void qvixSetCacheParameters(QVIndexMember* member, QVIndexCacheParameters* parameters);
void qvixGetCacheParameters(QVIndexMember* member, QVIndexCacheInfo* info);
QVIndexMember* qvixFindIndex(QVTableIndex* set, int32_t id);
QVIndexMember* qvixNextIndex(QVIndexMember* member);
int32_t qvixIndexId(QVIndexMember* member);
uint32_t qvixColumnCount(QVIndexMember* member);
const uint32_t* qvixColumns(QVIndexMember* member);
uint32_t qvixDistinctValues(QVIndexMember* member, uint32_t prefix);
void qvixColumnDropped(QVTableIndex* set, uint32_t column);
QVIndexMember* qvixAddIndex(IOTransaction* transaction, uint16_t zone, QVTableIndex* set, int32_t id,
                            uint32_t columnCount, const uint32_t* columns, int32_t flag);
bool qvixDropIndex(QVTableIndex* set, int32_t id);
bool qvixLoadSorted(QVIndexMember* member, KSVoidBTree* rows, const uint32_t* counts, const volatile int* cancel);
bool qvixInsertRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed);
bool qvixRemoveRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed);
QVIndexSetCursor* qvixOpenCursor(void* lockRecord, QVTableIndex* set, int32_t id);
bool qvixPosition(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values, uint32_t mode);
uint32_t qvixNextRow(QVIndexSetCursor* cursor);
uint32_t qvixCompareCurrent(QVIndexSetCursor* cursor, int32_t code, uint32_t n, const QVIndexKeyItem* values,
                            int32_t* nullFlag);
void qvixCloseCursor(QVIndexSetCursor* cursor);
bool qvixCheck(QVTableIndex* set);
void qvixCacheStatistics(QVTableIndex* set, uint32_t* pageCount, uint32_t* cached, uint32_t* reads,
                         uint32_t* requests, uint32_t* evictions, uint32_t* written);
uint32_t qvixDefaultCacheMaximum(QVIndexMember* member);
uint32_t qvixDefaultCacheMinimum(QVIndexMember* member);
bool qvixRemoveRowIndex(QVIndexMember* member, QVPhysicalRow* row, const uint32_t* changed);
bool qvixCommitIndex(QVIndexMember* member);
bool qvixDeleteAllRows(QVTableIndex* set);
uint32_t qvixCurrentIfBelow(QVIndexSetCursor* cursor, int32_t inclusive, uint32_t n, const QVIndexKeyItem* values,
                            const QVIndexKeyItem* bound);
uint32_t qvixCurrentIfMatches(QVIndexSetCursor* cursor, QVIndexTestFunction test, void* word1, void* word2);
uint32_t qvixCurrentIfPrefixMatches(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values,
                                    QVIndexTestFunction test, void* word1, void* word2);
uint32_t qvixEstimatePosition(QVIndexSetCursor* cursor, uint32_t ignored);
uint32_t qvixCurrentRowIndex(QVIndexSetCursor* cursor, uint32_t ignored);
uint32_t qvixLast(QVIndexSetCursor* cursor);
QVPhysicalRow* qvixFillRow(QVIndexSetCursor* cursor);
const uint8_t* qvixCurrentKeyValue(QVIndexSetCursor* cursor, uint32_t key, uint32_t* length);
