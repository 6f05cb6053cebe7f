// The paged index kind: every index of a table in one file of 512-byte
// pages (docs/formats/index-file.md) whose trees hold row indexes only; a
// comparison reads the key values from the table's rows, or from the
// member's key cache of them (QVPagedKeyCache.h).
//
// Records. A set (QVPagedIndexSet) owns its file handle, its page cache and
// its members; a member (QVPagedIndexMember) is one allocation holding its
// key columns, distinct-value counts, new-prefix flags and search key. The
// set, its members and the paths of its searches are used under the owning
// physical table's mutex only; nothing here locks.
//
// Page cache. Every cached page is in the page tree (a KSIntBTree keyed by
// position / 512, so that the tree's order is the file's order for every
// 32-bit position) and in one list:
//   head -> retained or changed pages -> clean boundary -> clean pages
//           nobody retains, most recently released first -> tail
// Eviction takes the tail, so only clean unretained pages ever leave, and
// only down to the cache target:
//   target = (page count x limit + 99) / 100, raised to the minimum, then
//            lowered to the maximum.
// A page read from the file is clean; it becomes changed only when a tree
// operation writes into it (qvciPageChanged), so a set that is only read
// keeps no more than its target and its commit writes nothing.
//
// Commit order: the header, then the changed pages in ascending position.
// Both go through the storage transaction the set is connected to, which
// makes the whole commit durable or absent together.
//
// Damage (docs/formats/index-file.md): a header that does not describe a
// paged index file is refused with a logged message (no set). What pages
// say is met later: a position off the grid or past the file, a failed
// read, a count no tree page can have, an entry naming a row that cannot
// be read, a row already present on insert or absent on removal mark the
// table damaged (qvciMarkDamaged) and the walk goes on over what reads.
// A header that no longer reads when a rollback reads it again, or when a
// creation reads back what it wrote, marks the table damaged too: the
// rollback answers false with no members, the creation gives no set.
//
// Fatal (ksBugCheck): failed writes of the file, a page tree that refuses
// an insert, a new page already cached, evicting a changed page, a
// distinct-value index above the key column count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KSDiagnostics.h"
#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVTDatabase.h"  // QVTCompareFunction

struct IOFile;
struct IOSnapshot;
struct IOSystem;
struct IOTransaction;
struct KSIntBTree;
struct KSVoidBTree;
struct QVPhysicalRow;
struct QVPhysicalTable;

// File.
constexpr int32_t kQVIndexFileType = 6;
constexpr uint32_t kQVIndexHeaderBytes = 1024;
constexpr uint32_t kQVIndexPageBytes = 512;
constexpr uint32_t kQVIndexPageShift = 9;
constexpr uint32_t kQVIndexPageWords = 127;     // entry words after the count
constexpr uint32_t kQVIndexSplitWord = 63;      // moves up when a page splits
constexpr uint32_t kQVIndexDefinitionWords = 230;
constexpr uint32_t kQVIndexMaxDepth = 6;
constexpr uint32_t kQVIndexNewPageWord = 0xFFFFFFFF;  // fills new, freed and split-off words
constexpr uint32_t kQVIndexVacatedWord = 0x40000000;  // a word a leaf gives up
constexpr uint32_t kQVIndexPreloadFlag = 1000;        // added to the limit word
// Header byte offsets.
enum : uint32_t {
  kQVIndexHeaderMagic = 0,
  kQVIndexHeaderTable = 4,
  kQVIndexHeaderPageCount = 8,
  kQVIndexHeaderMaximum = 12,
  kQVIndexHeaderLimit = 16,
  kQVIndexHeaderMinimum = 20,
  kQVIndexHeaderFreePage = 24,  // 8 bytes
  kQVIndexHeaderDefinitionCount = 32,
  kQVIndexHeaderDefinitions = 36,
};
// Cache settings of a new file.
constexpr uint32_t kQVIndexNewMaximum = 158;
constexpr uint32_t kQVIndexNewLimit = 20;
constexpr uint32_t kQVIndexNewMinimum = 16;

// Reading rows for comparisons, named for the physical table's functions.
// Tests set their own; the default reads the table's row cache.
struct QVPagedIndexRowAccess {
  // A retained row, or null when the row cannot be read.
  QVPhysicalRow* (*fetchRowUnlocked)(void* lockRecord, QVPhysicalTable* table, uint32_t index, int reload);
  const uint8_t* (*columnValue)(QVPhysicalTable* table, QVPhysicalRow* row, uint32_t column, uint32_t* length);
  void (*releasePhysicalRow)(QVPhysicalTable* table, QVPhysicalRow* row, int takeMutex);
};
// Null restores the default. Taken by every set opened or created afterwards.
void qvciSetRowAccess(const QVPagedIndexRowAccess* access);
// Whether the set reads rows through the table's row cache (the default).
bool qvciReadsTableRows(const struct QVPagedIndexSet* set);

// One cached page. The image is the page exactly as in the file. The two
// counts share one 8-byte word: 552 bytes take a 560-byte malloc block,
// where the padding after each made 560 bytes take 576.
struct QVIndexPage {
  int32_t retainCount;
  int32_t changed;
  uint64_t position;
  QVIndexPage* next;
  QVIndexPage* previous;
  QVIndexPage* hashNext;  // in its bucket of the set's page hash
  uint8_t image[kQVIndexPageBytes];
};
static_assert(sizeof(QVIndexPage) == 40 + kQVIndexPageBytes);

struct QVPagedIndexMember;
struct QVPagedKeyCache;

struct QVPagedIndexSet {
  const QVIndexOperations* operations;
  QVPhysicalTable* table;
  IOFile* file;
  uint64_t freePage;
  uint64_t fileSize;
  int32_t changed;
  int32_t reload;
  uint32_t pageCount;
  uint32_t pageReads, evictions, pageRequests, pagesWritten, cacheHits;
  int32_t preload;
  uint32_t cacheMinimum, cacheLimit, cacheMaximum;
  QVIndexPage* head;
  QVIndexPage* boundary;
  QVIndexPage* tail;
  KSIntBTree* pages;  // by page number: the order a commit writes in
  // The same pages by page number for lookups, which the tree would answer
  // by reading a page record at every step of its search.
  QVIndexPage** buckets;
  uint32_t bucketMask;  // buckets - 1, a power of two less one; 0: none yet
  QVPagedIndexMember* first;
  QVPagedIndexMember* last;
  const QVPagedIndexRowAccess* rows;
};

struct QVPagedIndexMember {
  const QVIndexOperations* operations;
  QVPagedIndexSet* set;
  QVTCompareFunction compare;
  QVPagedIndexMember* next;
  QVPagedIndexMember* previous;
  uint64_t root;
  uint32_t depth;
  uint32_t* distinct;
  uint32_t changeCounter;
  int32_t* newPrefix;
  int32_t id;
  uint32_t columnCount;
  uint32_t* columns;
  uint32_t searchRow;  // kQVIndexNoRow: the search has none
  uint32_t searchColumns;
  QVIndexKeyItem* searchKey;
  // Key values by row index (QVPagedKeyCache.h); made at the first search,
  // null when the key columns cannot be cached.
  QVPagedKeyCache* keys;
  int32_t keysChecked;
  // Rows fetched for comparisons since the cache was made; past a share of
  // the table the cache is filled from the table file in one pass
  // (keysFilled), after which comparisons fetch no row.
  uint32_t keyMisses;
  int32_t keysFilled;
};

// A path from the root: one retained page and an entry-word index a level.
// In a node the index names a child pointer (even) or, where a search ended
// on it, a row index (odd).
struct QVPagedPath {
  uint32_t levels;
  struct {
    QVIndexPage* page;
    uint32_t index;
  } level[kQVIndexMaxDepth];
};

// Page words: word 0 is the count, entry word i is word i + 1.
uint32_t qvciPageCount(const QVIndexPage* page);
// A page's count as its level allows; a damaged one marks the table
// damaged and reads (in memory) as an empty leaf or a node of one key.
uint32_t qvciLeafCount(QVPagedIndexSet* set, QVIndexPage* page);
uint32_t qvciNodeCount(QVPagedIndexSet* set, QVIndexPage* page);
// Marks the set's table damaged with what is wrong in the index file.
void qvciMarkDamaged(QVPagedIndexSet* set, const char* format, ...) KS_PRINTF(2, 3);
uint32_t qvciEntry(const QVIndexPage* page, uint32_t i);
void qvciSetEntry(QVIndexPage* page, uint32_t i, uint32_t value);
void qvciSetPageCount(QVIndexPage* page, uint32_t count);

// Page cache.
uint32_t qvciCacheTarget(const QVPagedIndexSet* set);
uint32_t qvciCachedPages(const QVPagedIndexSet* set);
QVIndexPage* qvciGetPage(QVPagedIndexSet* set, uint64_t position);
void qvciReleasePage(QVPagedIndexSet* set, QVIndexPage* page);
QVIndexPage* qvciNewPage(QVPagedIndexSet* set);
void qvciFreePage(QVPagedIndexSet* set, QVIndexPage* page);
void qvciTrimCache(QVPagedIndexSet* set);
// Every write into a cached page goes through here: the page and the set
// are then written by the next commit.
void qvciPageChanged(QVPagedIndexSet* set, QVIndexPage* page);

// The kind's operations (slots of QVIndexOperations).
QVTableIndex* qvciCreate(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table);
QVTableIndex* qvciOpen(IOSystem* system, QVPhysicalTable* table, int32_t fileNumber);
QVTableIndex* qvciOpenInSnapshot(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t fileNumber);
void qvciSetCacheParameters(QVIndexMember* member, QVIndexCacheParameters* parameters);
void qvciGetCacheParameters(QVIndexMember* member, QVIndexCacheInfo* info);
QVIndexMember* qvciAddIndex(IOTransaction* transaction, uint16_t zone, QVTableIndex* set, int32_t id,
                            uint32_t columnCount, const uint32_t* columns, int32_t flag);
bool qvciDropIndex(QVTableIndex* set, int32_t id);
bool qvciCommit(QVTableIndex* set);
bool qvciRollback(QVTableIndex* set);
void qvciRelease(QVTableIndex* set);
void qvciPreload(QVTableIndex* set);
uint32_t qvciDistinctValues(QVIndexMember* member, uint32_t prefix);

// Trees (QVPagedIndexTree.cpp).
int32_t qvciCompare(QVPagedIndexMember* member, uint32_t rowIndex);
// Leaves the path on the entry where the search ended; the caller releases it.
bool qvciSearch(QVPagedIndexMember* member, QVPagedPath* path, uint32_t mode);
void qvciReleasePath(QVPagedIndexSet* set, QVPagedPath* path);
bool qvciInsertRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed);
bool qvciRemoveRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed);
bool qvciRemoveRowIndex(QVIndexMember* member, QVPhysicalRow* row, const uint32_t* changed);
// The elements of rows begin with their row index in host order (the key
// records of the table's sort).
bool qvciLoadSorted(QVIndexMember* member, KSVoidBTree* rows, const uint32_t* counts, const volatile int* cancel);

// Cursors and the check (QVPagedIndexCursor.cpp).
QVIndexSetCursor* qvciOpenCursor(void* lockRecord, QVTableIndex* set, int32_t id);
bool qvciPosition(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values, uint32_t mode);
uint32_t qvciNextRow(QVIndexSetCursor* cursor);
uint32_t qvciCompareCurrent(QVIndexSetCursor* cursor, int32_t code, uint32_t n, const QVIndexKeyItem* values,
                            int32_t* nullFlag);
void qvciCloseCursor(QVIndexSetCursor* cursor);
bool qvciCheck(QVTableIndex* set);
bool qvciCheckIndex(QVTableIndex* set, int32_t id);
uint32_t qvciCurrentIfBelow(QVIndexSetCursor* cursor, int32_t inclusive, uint32_t n, const QVIndexKeyItem* values,
                            const QVIndexKeyItem* bound);
uint32_t qvciCurrentIfMatches(QVIndexSetCursor* cursor, QVIndexTestFunction test, void* word1, void* word2);
uint32_t qvciCurrentIfPrefixMatches(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values,
                                    QVIndexTestFunction test, void* word1, void* word2);
uint32_t qvciEstimatePosition(QVIndexSetCursor* cursor, uint32_t ignored);
uint32_t qvciCurrentRowIndex(QVIndexSetCursor* cursor, uint32_t ignored);
uint32_t qvciLast(QVIndexSetCursor* cursor);
QVPhysicalRow* qvciFillRow(QVIndexSetCursor* cursor);
const uint8_t* qvciCurrentKeyValue(QVIndexSetCursor* cursor, uint32_t key, uint32_t* length);

// Across a rollback that reopens a table's set: the member key caches of
// the set before (the slots of rows entered since the last commit emptied;
// caches that cannot tell them freed) go to the members of the same id and
// key columns of the set after. Keep takes them from a set about to be
// released (null for another kind); restore hands them over and frees what
// no member takes, and the record.
struct QVPagedKeptKeys;
QVPagedKeptKeys* qvciKeepKeyCaches(QVTableIndex* set);
void qvciRestoreKeyCaches(QVTableIndex* set, QVPagedKeptKeys* kept);

// Makes the paged kind the one qvixCreate and qvixOpen use.
void qvciRegisterKind();
const QVIndexOperations* qvciOperations();
