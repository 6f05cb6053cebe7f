// The disk B-tree of a B-tree file: fixed-size values in the order of a
// compare function, kept in pages of whole 512-byte blocks.
//
// Page on disk (docs/formats/disk-btree-page.md): an 8-byte header (used
// bytes, node flag and page size), then the entries. A leaf holds values; a
// node holds son 0, then [value, son] pairs; son references are block
// indexes carrying the son's size code. Inner nodes hold values of the file
// too: every value is stored once.
//
// Memory: one IOBTPage descriptor per page known, whose buffer comes and
// goes within the bounds of the file's IOBTCache; the descriptors of a path
// stay while the buffers are dropped. Descriptors and buffers come from the
// C++ heap.
//
// Copy-on-write: a committed page is never written over. The first change
// of a page since the last commit gives its blocks back to the connected
// storage transaction and leaves it at the nil index; every father on the
// path becomes dirty as well. The commit writes dirty pages sons before
// fathers (a father waits on its dirty-son count), the root last, and the
// descriptor written by the phased commit then names the new root. A crash
// before that write leaves the previous root in force, whose pages nobody
// wrote over.
//
// Page life: clean with blocks -> (change) dirty at the nil index, counted
// in its father -> (written by the cache or the commit) dirty and written
// with new blocks -> (changed again) dirty, unwritten, same blocks ->
// (commit) clean. A rollback turns every dirty page into a dead descriptor
// (freed when its last retain goes); clean unretained sons of rolled-back
// nodes wait in the detached-page tree until a new descriptor for their
// block takes them over.
//
// Locks: none of its own. The caller holds the file's mutex for every call;
// block allocation and release take the system mutex unless the caller says
// it holds it (the commit does). Cursors of one file are used by the thread
// that holds its mutex; callers reset them before the file's transaction
// rolls back. Inconsistencies end the process through ksBugCheck.
#pragma once

#include <cstdint>
#include <map>

#include "IOBlockIndex.h"
#include "IOFile.h"
#include "IOSystem.h"

// --- Size codes ------------------------------------------------------------------
// Code c < 32 is c blocks; c >= 32 is (16 + c % 16) << (c / 16 - 1) blocks.
uint32_t iobtSizeCodeBlocks(uint8_t code);
// The smallest code whose block count holds bytes (0 bytes count as one
// block); 255 beyond the largest.
uint8_t iobtSizeCode(uint64_t bytes);
inline uint32_t iobtCodeBytes(uint8_t code) { return iobtSizeCodeBlocks(code) * IOBlockSize; }

// --- Pages and the cache ---------------------------------------------------------
inline constexpr uint32_t IOBTHeaderSize = 8;
inline constexpr int IOBTMaxDepth = 16;

struct IOBTPage {
  IOBlockIndex index;  // bare address of its blocks, IONilIndex when none
  bool node;
  bool dirty;
  bool written;        // written since it last became dirty
  bool detachOnRelease;
  bool freeOnRelease;
  uint8_t zeroList;    // which zero list holds it (IOBTNoList when none)
  uint16_t retainCount;
  uint16_t dirtySons;  // dirty sons still at the nil index
  uint32_t size;       // bytes
  int64_t knownUsed;   // used word as last read or written, -1 unknown
  IOBTPage* zeroPrevious;
  IOBTPage* zeroNext;
  IOBTPage* dirtyNext;
  IOBTPage* dirtyPrevious;
  IOBTPage** sons;  // capacity + 1 slots for a node, made on first use
  IOBTPage* father;
  uint8_t* buffer;
};

enum : uint8_t { IOBTDetachedList = 0, IOBTCleanList = 1, IOBTDirtyList = 2, IOBTNoList = 3 };

struct IOBTCache {
  IOFile* file;
  uint64_t allocatedBlocks;
  uint32_t minimum, maximum, percent;
  IOBTPage* lists[3];  // detached, clean, dirty zero lists (circular)
  std::map<IOBlockIndex, IOBTPage*> detached;
  uint64_t descriptorCount, bufferCount, sonSlotCount;
  uint64_t pageHits, nodeHits, reads, writes, drops, lookats, accesses;
};

// The tree fields of a B-tree file (depth, root index, size and changed
// flag are the IOFile's own).
struct IOBTree {
  uint32_t valueSize;
  uint32_t valueShift;  // log2 of a power-of-two value size up to 128, else 0
  uint32_t pageSize;
  uint8_t reservePercent;
  uint64_t valueCount;
  IOCompareFunction compare;
  void* compareArgument;
  IOBTPage* rootPage;
  uint32_t stamp;
  uint64_t dirtyCount;
  IOBTPage* dirtyHead;  // queue of dirty pages whose dirty-son count is 0
  IOBTCache cache;
  uint64_t inserts, updates, removes;
};

struct IOBTStatistics {
  uint32_t depth, pageSize;
  uint64_t valueCount, inserts, updates, removes;
  uint32_t minimum, maximum, percent, allocatedBlocks, allocatedPages, allocatedNodes, allocatedSonRefs, totalSize;
  uint64_t detachedCached, detachedPages, cleanPages, dirtyPages;
  uint64_t pageHits, nodeHits, reads, writes, drops, lookats, accesses;
};

// File object side: loading the tree fields from a descriptor, storing them
// back, rollback and freeing (file mutex held).
void iobtLoadFile(IOFile* file, const IOFileDescr& descr, void* compareArgument, IOCompareFunction compare);
void iobtStoreDescr(IOFile* file, IOFileDescr* descr);
void iobtRollbackFile(IOFile* file, const IOFileDescr& descr);
void pageFreeTree(IOFile* file);

void cacheSetParameters(IOFile* file, uint32_t minimum, uint32_t maximum, uint32_t percent);
void cacheGetParameters(IOFile* file, uint32_t* minimum, uint32_t* maximum, uint32_t* percent);
void cacheFlushPages(IOFile* file);
uint32_t cachePreload(IOFile* file);
bool cacheStatistics(IOFile* file, IOBTStatistics* statistics);
bool ioSetPageSize(IOFile* file, uint32_t bytes);

// --- Dirty pages, commit, rollback -----------------------------------------------
// systemLocked: the caller holds the system mutex (the phased commit).
bool IOBTCommitPages(IOFile* file);
bool IOBTRollbackPages(IOFile* file);
// Gives back every block of a committed tree (caller holds the system mutex).
void IOBTFreeBlocks(IOFile* file);
uint64_t IOBTMovePages(IOFile* file);
bool IOBTRewritePages(IOFile* file, const volatile int* cancel);

// --- Cursors ------------------------------------------------------------------------
struct IOBTSlot {
  IOBTPage* page;  // retained while on the stack
  uint32_t offset;
};

// Positions run from the root (slots[0]) to the top (slots[depth - 1]).
struct IOBTCursor {
  IOFile* file;
  bool atLast;
  bool afterLast;
  bool beforeFirst;
  uint32_t stamp;
  bool hasValue;
  uint8_t* value;  // valueSize bytes after the record
  int depth;
  IOBTSlot slots[IOBTMaxDepth];
};

IOBTCursor* iobtNewCursor(IOFile* file);
void iobtFreeCursor(IOBTCursor* cursor);
IOFile* iobtCursorFile(IOBTCursor* cursor);
void iobtResetCursor(IOBTCursor* cursor);
bool iobtSearch(IOBTCursor* cursor, void* compareArgument, const void* key);
const uint8_t* iobtFirst(IOBTCursor* cursor);
const uint8_t* iobtFirstRun(IOBTCursor* cursor, uint32_t* bytes);
const uint8_t* iobtLast(IOBTCursor* cursor);
const uint8_t* iobtNext(IOBTCursor* cursor);
const uint8_t* iobtPrev(IOBTCursor* cursor);
const uint8_t* iobtNextRun(IOBTCursor* cursor, uint32_t* bytes);
const uint8_t* iobtCurrent(IOBTCursor* cursor);
uint64_t iobtCount(IOFile* file);
uint64_t iobtEstimatePosition(IOBTCursor* cursor);

// --- Insertion and removal ---------------------------------------------------------
bool iobtInsert(IOBTCursor* cursor, const void* value);
bool iobtInsertKey(IOFile* file, void* compareArgument, const void* key, const void* value);
// The in-order append for a cursor past the end of the tree.
void IOBTInsertNext(IOBTCursor* cursor, const void* value);
bool iobtRemoveCurrent(IOBTCursor* cursor);
bool iobtRemoveKey(IOFile* file, void* compareArgument, const void* key);
// Rebuilds the tree for a new page size; *cancel (set by another thread)
// stops it and keeps the old tree.
bool ioChangePageSize(IOFile* file, uint32_t bytes, const volatile int* cancel);

// --- Locked API (takes the file's mutex) --------------------------------------------
// Each answers 0, false or null for a file that is not a B-tree file;
// changes also need the file connected to a storage transaction.
uint64_t IOBTCount(IOFile* file);
uint32_t IOBTValueSize(IOFile* file);
bool IOBTInsert(IOFile* file, void* compareArgument, const void* key, const void* value);
bool IOBTRemove(IOFile* file, void* compareArgument, const void* key);
bool IOBTSetPageSize(IOFile* file, uint32_t bytes);
bool IOBTChangePageSize(IOFile* file, uint32_t bytes, const volatile int* cancel);
bool IOBTSetCacheParameters(IOFile* file, uint32_t minimum, uint32_t maximum, uint32_t percent);
uint32_t IOBTPreload(IOFile* file);
IOBTCursor* IOBTNewCursor(IOFile* file);
void IOBTFreeCursor(IOBTCursor* cursor);
bool IOBTSearch(IOBTCursor* cursor, void* compareArgument, const void* key);
const uint8_t* IOBTNext(IOBTCursor* cursor);
const uint8_t* IOBTPrev(IOBTCursor* cursor);
bool IOBTInsertWithCursor(IOBTCursor* cursor, const void* value);
bool IOBTRemoveCurrent(IOBTCursor* cursor);
