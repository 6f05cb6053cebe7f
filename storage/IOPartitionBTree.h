// The partition B-tree: an ordered set of fixed-size values (V = 8 or 16
// bytes) whose pages lie in blocks of the database's partitions. The free
// space of every partition is two of these trees (IOPartition.h).
//
// Pages are kept whole in memory: a page read once stays, linked from its
// parent's child array, until the tree is released; so after the first
// touch no operation reads. Changes are copy-on-write: the first change of
// a page since the last commit hands its block to the tree's freed-block
// list (the owner takes them with IOPBTTakeFreeIndices after each of its
// operations) and leaves the page without a block. At commit the owner calls
// getIndex (blocks for every changed page, from an allocator it supplies),
// IOPBTCommitPages (writes them) and IOPBTCommitHandle (the new handle).
// Changed pages cannot be rolled back.
//
// Page (P bytes, big-endian): bytes 0-7 n, the bytes in use after the
// header. A leaf holds n / V values from byte 8. An inner node with k keys
// has n = 8 + k (V + 8): child 0's block index at 8, then for j = 0..k-1
// key j at 16 + j (V + 8) and child j + 1's block index after it. A cursor
// position x counts from byte 8: value x / V in a leaf; child j at
// x = j (V + 8) and key j at x = j (V + 8) + 8 in a node.
//
// Capacities: Cn = (P - 16) / (V + 8) keys, Cl = (P - 8) / V values; the
// partition block allocation uses V = 16, P = 512: Cn = 20, Cl = 31.
//
// A cursor holds 16 levels (memory only; the stored form has no depth
// limit), so even a badly fragmented partition stays walkable.
//
// Nothing here locks: the one owner (the partition block allocation)
// serialises every call on a tree and its cursors. Value pointers point into
// in-memory pages and stay valid until the tree changes. Every failure ends
// the process through ksBugCheck: the tree's state has no user input.
#pragma once

#include <cstdint>
#include <vector>

#include "IOBlockIndex.h"

struct IOPartitionSystem;

// The stored handle: root block index, depth, value count (four big-endian
// 32-bit words on disk, 16 bytes).
struct IOPBTHandle {
  IOBlockIndex root;
  uint32_t depth;
  uint32_t count;
};
inline constexpr uint32_t IOPBTHandleSize = 16;
void IOPBTStoreHandle(uint8_t* at, const IOPBTHandle& handle);
IOPBTHandle IOPBTLoadHandle(const uint8_t* at);

inline constexpr int IOPBTCursorSlots = 16;
inline constexpr uint32_t IOPBTFreeIndexLimit = 24;

struct IOPBTPage {
  IOBlockIndex blockIndex;         // IONilIndex while new or changed
  bool dirty;
  uint32_t height;                 // 0 for a leaf
  IOPBTPage* newer;                // dirty list (inner pages only)
  IOPBTPage* older;
  std::vector<IOPBTPage*> children;  // Cn + 1 entries; null = not loaded
  std::vector<uint8_t> bytes;        // P bytes
};

using IOPBTCompare = int (*)(void* context, const void* key, const void* value);
using IOPBTAllocate = IOBlockIndex (*)(void* context);

struct IOPartitionBTree;

struct IOPBTSlot {
  int32_t link;
  IOPBTPage* page;
  uint32_t position;
};

struct IOPBTCursor {
  IOPartitionBTree* tree;
  uint32_t timeStamp;
  bool atLast;
  bool atEnd;
  bool atBeginning;
  int32_t freeSlot;
  int32_t stackDepth;
  int32_t stackTop;
  int32_t stackBottom;
  IOPBTSlot slots[IOPBTCursorSlots];
};

struct IOPartitionBTree {
  int32_t retainCount;
  uint32_t timeStamp;
  IOPartitionSystem* system;  // page reads and writes; may be null for a tree never read or written
  IOPBTHandle saved;
  uint32_t valueSize;
  uint32_t pageSize;
  IOPBTPage* rootPage;
  uint32_t depth;
  uint32_t count;
  uint32_t nodeCapacity;
  uint32_t leafCapacity;
  uint32_t valueShift;
  void* compareContext;
  IOPBTCompare compare;
  IOPBTCursor* cursor;
  std::vector<uint8_t> buffer;
  IOPBTPage* dirtyList;  // newest changed inner page
  uint32_t dirtyCount;
  bool emptied;
  uint32_t freeCount;
  IOBlockIndex freeIndices[IOPBTFreeIndexLimit];
};

IOPartitionBTree* IOPBTOpen(IOPartitionSystem* system, uint32_t pageSize, uint32_t valueSize,
                            void* context, IOPBTCompare compare, const IOPBTHandle& handle);
IOPartitionBTree* IOPBTCreate(IOPartitionSystem* system, uint32_t pageSize, uint32_t valueSize,
                              void* context, IOPBTCompare compare);
void IOPBTRetain(IOPartitionBTree* tree);
void IOPBTRelease(IOPartitionBTree* tree);
// Reads every stored page of a tree just opened and checks what it names:
// depth within a cursor's reach, each count fitting its page and level,
// every son readable, the values found equal to the handle's count. False
// instead of ending the process on a damaged tree (the one exception to the
// rule above: a database file is outside input). Afterwards no operation
// on the tree reads.
bool IOPBTLoadAll(IOPartitionBTree* tree);

int IOPBTInsert(IOPartitionBTree* tree, const void* key, const void* value);
int IOPBTRemove(IOPartitionBTree* tree, const void* key);
void IOPBTForEach(IOPartitionBTree* tree, void (*visit)(IOPartitionBTree*, const void*, void*),
                  void* context);
void IOPBTCopyValue(IOPartitionBTree* tree, void* destination, const void* source);
int IOPBTIsDirty(IOPartitionBTree* tree);
uint32_t IOPBTDirtyCount(IOPartitionBTree* tree);
// Moves the freed blocks into array (IOPBTFreeIndexLimit entries) and
// empties the list; returns their number.
uint32_t IOPBTTakeFreeIndices(IOPartitionBTree* tree, IOBlockIndex* array);
void getIndex(IOPartitionBTree* tree, IOPBTAllocate allocate, void* allocateContext);
void IOPBTCommitPages(IOPartitionBTree* tree);
void IOPBTCommitHandle(IOPartitionBTree* tree, IOPBTHandle* handleOut);
[[noreturn]] void IOPBTRollbackPages(IOPartitionBTree* tree);
void IOPBTStatistics(IOPartitionBTree* tree, uint32_t* countOut, uint32_t* pages, uint32_t* maximum,
                     uint32_t* current);
void IOPBTPrintStatistics(IOPartitionBTree* tree, int printPages);

IOPBTCursor* IOPBTCreateCursor(IOPartitionBTree* tree);
void IOPBTReleaseCursor(IOPBTCursor* cursor);
void IOPBTCopyCursor(const IOPBTCursor* source, IOPBTCursor* destination);
int IOPBTFind(IOPBTCursor* cursor, const void* key);
const uint8_t* IOPBTFirst(IOPBTCursor* cursor);
const uint8_t* IOPBTLast(IOPBTCursor* cursor);
const uint8_t* IOPBTNext(IOPBTCursor* cursor);
const uint8_t* IOPBTPrevious(IOPBTCursor* cursor);
const uint8_t* IOPBTCurrent(IOPBTCursor* cursor);
int IOPBTAtEnd(IOPBTCursor* cursor);
int IOPBTAtBeginning(IOPBTCursor* cursor);
int IOPBTAtLast(IOPBTCursor* cursor);
void IOPBTInsertCurrent(IOPBTCursor* cursor, const void* value);
void IOPBTReplaceCurrent(IOPBTCursor* cursor, const void* value);
int IOPBTRemoveCurrent(IOPBTCursor* cursor);
int IOPBTCursorIsValid(IOPBTCursor* cursor);
