// The free-space record of one partition: which of its 512-byte blocks are
// free, and the operations that hand out and take back runs of them.
//
// Free areas (first block, block count; 16 bytes big-endian as values) are
// kept in two partition B-trees: the size tree orders them by count, then
// first block, and serves best-fit allocation; the position tree orders them
// by first block and serves allocation near a hint (the first area at or
// after it that is large enough, the one that ends the partition only when
// it starts at the hint; else best fit) and merging on free. Two
// free areas never overlap and never touch. Allocation cuts blocks from the
// front of an area; freeing merges with both neighbours.
//
// The trees' pages live in blocks of the tree partition (partition 0) and
// change copy-on-write: after every operation the blocks the trees gave up
// go to the system's freed-block list (IOPartitionSystem::ioPut), and at the
// system write IOPCommitPartition takes blocks for the changed pages from a
// reservoir (IOPBlockReservoir) filled from the tree partition, writes them,
// and copies the 72-byte stored record out.
//
// Stored record (72 bytes, big-endian) — one slot of the partition table:
//   0 size-tree handle (16)   16 position-tree handle (16); depth word
//   0xFFFFFFFF in both marks a fresh record
//   32 first free block of a fresh partition   40 capacity in blocks
//   48 used end (as of the last commit)        56 allocated blocks
//   64 partition number  66 tree partition  68 tree page size  70 allocation allowed
//
// Memory: records and trees come from the C++ heap (nothing of them outlives
// the open database, so its zone is not needed to free them together); the
// chunks a reservoir adds come from the reservoir's zone.
//
// Locking: none here. The storage system serialises every call on a
// partition, its trees and the reservoir under the system mutex. Every
// inconsistency (a zero count, an area in one tree and not the other, a
// double or overlapping free, a reservoir in an unexpected state, no blocks
// left for the trees' own pages) ends the process through ksBugCheck; a
// partition without room is not an error: allocation returns IONilIndex.
#pragma once

#include <cstdint>

#include "IOBlockIndex.h"
#include "IOPartitionBTree.h"
#include "IOPartitionSystem.h"

struct KSZone;

inline constexpr uint32_t IOPartitionRecordSize = 72;
inline constexpr uint32_t IOPAreaSize = 16;
inline constexpr uint32_t IOPFreshDepth = 0xFFFFFFFF;
inline constexpr uint16_t IOPDefaultTreePageSize = 512;

// Byte offsets in the stored record.
enum : uint32_t {
  IOPRecordSizeTree = 0,
  IOPRecordPositionTree = 16,
  IOPRecordFirstFree = 32,
  IOPRecordCapacity = 40,
  IOPRecordUsedEnd = 48,
  IOPRecordAllocated = 56,
  IOPRecordNumber = 64,
  IOPRecordTreePartition = 66,
  IOPRecordPageSize = 68,
  IOPRecordAllowed = 70,
};

struct IOPArea {
  uint64_t first;
  uint64_t count;
};
void IOPStoreArea(uint8_t* at, const IOPArea& area);
IOPArea IOPLoadArea(const uint8_t* at);

// Both take a key and an area (16 stored bytes each); -1, 0 or 1.
int IOPComparePosition(void* context, const void* key, const void* area);
// A key whose first block is the nil block number equals every area of its count.
int IOPCompareSize(void* context, const void* key, const void* area);

// Writes a fresh record into the 72 bytes at record (which the caller cleared).
void IOPInitPartitionRecord(uint8_t* record, uint64_t firstFree, uint64_t capacity, uint16_t number,
                            uint16_t treePartition, uint16_t treePageSize);

struct IOPartition {
  int32_t retainCount;
  IOPartitionSystem* system;
  IOPartitionBTree* sizeTree;
  IOPBTCursor* sizeCursor;
  IOPartitionBTree* positionTree;
  IOPBTCursor* positionCursor;
  IOPBTCursor* previousCursor;  // the neighbour before, when freeing
  // The rest of the last cut, in the position tree but not yet in the size
  // tree (count 0: none), while sizes are held. Runs placed one after
  // another come from it, each then changing the rest alone; anything else
  // that uses the size tree enters it first.
  IOPArea sizePending;
  bool holdSizes;
  IOPartition* treePartition;   // looked up on first commit
  uint8_t record[IOPartitionRecordSize];
};

inline constexpr int IOPReservoirChunkEntries = 32;
struct IOPReservoirEntry {
  IOBlockIndex first;
  uint64_t count;
};
struct IOPReservoirChunk {
  IOPReservoirChunk* next;
  IOPReservoirEntry entries[IOPReservoirChunkEntries];
};
// Blocks set aside for the trees' new pages during one system write.
// Entries fill from slot 31 down to 0; a full chain gets a new chunk in
// front. Runs are handed out newest first, each from its first block up.
struct IOPBlockReservoir {
  KSZone* zone;  // of the added chunks; null = the default zone
  uint32_t reserved;
  IOPReservoirChunk* current;
  uint32_t handedOut;
  int32_t slot;
  IOPReservoirChunk first;
};

// Whether 72 stored bytes can be the record of partition number: a fresh
// mark on both trees or on neither, handles that fit a tree (depth at most
// what a cursor walks, a root exactly when there are values), capacity and
// ends in range, a page size the trees accept, a flag of 0 or 1. The opener
// of a database refuses a file with a record that fails; opening one would
// end the process.
bool IOPCheckPartitionRecord(const uint8_t* record, uint16_t number);

IOPartition* IOPOpenPartition(IOPartitionSystem* system, const uint8_t* record);
void IOPReleasePartition(IOPartition* partition);

IOBlockIndex IOPBlockAlloc(IOPartition* partition, uint64_t count);
IOBlockIndex IOPBlockAllocCloseTo(IOPartition* partition, IOBlockIndex hint, uint64_t count);
// The free area at or after hint when it has count blocks and is not the
// one that ends the partition, or with atHint the area starting at hint
// (that one too); nil otherwise: nothing else is tried.
IOBlockIndex IOPBlockAllocAfter(IOPartition* partition, IOBlockIndex hint, uint64_t count, bool atHint);
void IOPBlockFree(IOPartition* partition, IOBlockIndex index);
void IOPBlocksFree(IOPartition* partition, IOBlockIndex index, uint64_t count);
void areaFree(IOPartition* partition, const IOPArea& area);
// Frees the area as IOPBlocksFree does when it lies inside the partition
// and overlaps no free area; false, changing nothing, otherwise: what frees
// blocks a damaged file may name twice.
bool IOPFreeAllocated(IOPartition* partition, const IOPArea& area);

// Whether a cut's rest may wait outside the size tree (on when opened).
// Off enters a waiting rest: the system write turns it off for its
// allocations and the trees' commit, and a caller that walks the trees
// itself before it does.
void IOPHoldSizes(IOPartition* partition, bool hold);
// At most the pages the entry of a waiting rest changes or adds.
uint64_t IOPHeldPages(IOPartition* partition);
// Free areas in the position tree: the size tree's count and a waiting rest.
uint64_t IOPAreaCount(IOPartition* partition);

bool IOPSetCapacity(IOPartition* partition, uint64_t capacity);
bool IOPIsFreeAbove(IOPartition* partition, uint64_t capacity);
bool IOPIsEmpty(IOPartition* partition);
uint64_t IOPAllocatedBlocks(IOPartition* partition);
uint64_t IOPUsedEnd(IOPartition* partition);
uint64_t IOPCapacity(IOPartition* partition);
bool IOPIsChanged(IOPartition* partition);

void IOPInitBlockReservoir(IOPBlockReservoir* reservoir, KSZone* zone);
// Frees the chunks a reservoir added; the caller owns the reservoir itself.
void IOPFreeBlockReservoir(IOPBlockReservoir* reservoir);
void IOPCommitPartition(IOPartition* partition, uint8_t* destination, IOPBlockReservoir* reservoir);
IOBlockIndex IOPGetBlock(void* reservoir);

// The 16 stored bytes of the area an allocation of count would use, or of
// the largest area when none is large enough; null without allocation.
const uint8_t* IOPBlockHint(IOPartition* partition, uint64_t count);

uint16_t IOPPartitionNumber(IOPartition* partition);
uint16_t IOPTreePartition(IOPartition* partition);
uint16_t IOPTreePageSize(IOPartition* partition);
bool IOPAllocationAllowed(IOPartition* partition);
bool IOPSetAllocationAllowed(IOPartition* partition, bool allowed);

// "Index: %llu. Size: %lld"; buffer of at least 64 bytes.
char* IOPFormatArea(const IOPArea& area, char* buffer);
