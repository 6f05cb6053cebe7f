#include "IOPartition.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSZone.h"

namespace {

// The block number of the nil index: as a size key it matches every area of
// the key's count.
constexpr uint64_t kNilBlock = indexBlock(IONilIndex);
constexpr uint64_t kTreeRun = 16;

uint64_t field64(const IOPartition* p, uint32_t offset) { return load_be64(p->record + offset); }
void setField64(IOPartition* p, uint32_t offset, uint64_t v) { store_be64(p->record + offset, v); }
uint16_t field16(const IOPartition* p, uint32_t offset) { return load_be16(p->record + offset); }

int order(uint64_t a, uint64_t b) { return (a > b) - (a < b); }

struct AreaBytes {
  uint8_t bytes[IOPAreaSize];
  explicit AreaBytes(const IOPArea& a) { IOPStoreArea(bytes, a); }
};

bool allows(IOPartition* p) { return p && field16(p, IOPRecordAllowed) != 0; }

// what ends with the place of the area in the message.
[[noreturn]] void fatalArea(const char* what, const IOPArea& area) {
  char text[64];
  ksBugCheck("%s%s", what, IOPFormatArea(area, text));
}

// The trees' given-up blocks become free only after the next commit: they
// wait in the system's freed-block list. Entering one may itself allocate
// (a new list page), so both trees are drained until neither has any left.
void handOffFreedBlocks(IOPartition* p) {
  IOBlockIndex blocks[IOPBTFreeIndexLimit];
  for (;;) {
    uint32_t total = 0;
    for (IOPartitionBTree* tree : {p->sizeTree, p->positionTree}) {
      uint32_t n = IOPBTTakeFreeIndices(tree, blocks);
      if (n > 0 && (!p->system || !p->system->ioPut)) ksBugCheck("ioPut: No freed-block list");
      for (uint32_t i = 0; i < n; ++i) p->system->ioPut(p->system, blocks[i], 1);
      total += n;
    }
    if (total == 0) return;
  }
}

void settleSize(IOPartition* p) {
  if (p->sizePending.count == 0) return;
  AreaBytes rest(p->sizePending);
  p->sizePending = IOPArea{};
  IOPBTInsert(p->sizeTree, rest.bytes, rest.bytes);
}

// Whether the area is the rest of the last cut, kept out of the size tree.
bool isPending(const IOPartition* p, const IOPArea& area) {
  if (p->sizePending.count == 0 || p->sizePending.first != area.first) return false;
  if (p->sizePending.count != area.count) fatalArea("cutArea: Pending area changed: ", area);
  return true;
}

// Takes count blocks from the front of the area the position cursor stands
// on, in the size tree under the size cursor unless it is the waiting rest
// (any other rest was entered before). Its own rest waits in turn when it
// may and sizes are held.
void cutArea(IOPartition* p, const IOPArea& area, uint64_t count, bool mayHold) {
  if (!isPending(p, area)) IOPBTRemoveCurrent(p->sizeCursor);
  p->sizePending = IOPArea{};
  if (area.count == count) {
    IOPBTRemoveCurrent(p->positionCursor);
    return;
  }
  AreaBytes rest(IOPArea{area.first + count, area.count - count});
  IOPBTReplaceCurrent(p->positionCursor, rest.bytes);
  if (mayHold && p->holdSizes) p->sizePending = IOPLoadArea(rest.bytes);
  else IOPBTInsert(p->sizeTree, rest.bytes, rest.bytes);
}

IOBlockIndex allocated(IOPartition* p, uint64_t first, uint64_t count) {
  setField64(p, IOPRecordAllocated, field64(p, IOPRecordAllocated) + count);
  return makeIndex(field16(p, IOPRecordNumber), first);
}

// The last free area in position order, when it reaches the capacity.
bool lastAreaAtEnd(IOPartition* p, IOPArea* area) {
  const uint8_t* last = IOPBTLast(p->positionCursor);
  if (!last) return false;
  *area = IOPLoadArea(last);
  return area->first + area->count == field64(p, IOPRecordCapacity);
}

// Reserves blocks of the tree partition until the reservoir holds enough
// for every changed page of this partition's trees. When the partition
// holds its own trees, each reservation changes them and may raise the need.
void allocateBlocks(IOPartition* p, IOPBlockReservoir* r) {
  auto need = [p] {
    return uint64_t(IOPBTDirtyCount(p->sizeTree)) + IOPBTDirtyCount(p->positionTree);
  };
  if (!p->treePartition) {
    if (p->system && p->system->findPartition)
      p->treePartition = p->system->findPartition(p->system, field16(p, IOPRecordTreePartition));
    if (!p->treePartition) ksBugCheck("allocateBlocks: No descriptor partition");
  }
  bool single = false;
  while (r->reserved - r->handedOut < need()) {
    uint64_t ask = single ? 1 : std::min<uint64_t>(kTreeRun, need() - (r->reserved - r->handedOut));
    IOBlockIndex first = IOPBlockAlloc(p->treePartition, ask);
    if (first == IONilIndex) {
      if (single) ksBugCheck("allocateBlocks: No more blocks");
      single = true;
      continue;
    }
    if (r->slot == 0) {
      auto* chunk = static_cast<IOPReservoirChunk*>(ksZoneCalloc(r->zone, 1, sizeof(IOPReservoirChunk)));
      chunk->next = r->current;
      r->current = chunk;
      r->slot = IOPReservoirChunkEntries;
    }
    r->current->entries[--r->slot] = IOPReservoirEntry{first, ask};
    r->reserved += static_cast<uint32_t>(ask);
  }
}

}  // namespace

void IOPStoreArea(uint8_t* at, const IOPArea& area) {
  store_be64(at, area.first);
  store_be64(at + 8, area.count);
}

IOPArea IOPLoadArea(const uint8_t* at) { return IOPArea{load_be64(at), load_be64(at + 8)}; }

int IOPComparePosition(void*, const void* key, const void* area) {
  return order(load_be64(key), load_be64(area));
}

int IOPCompareSize(void*, const void* key, const void* area) {
  auto k = static_cast<const uint8_t*>(key), a = static_cast<const uint8_t*>(area);
  int r = order(load_be64(k + 8), load_be64(a + 8));
  if (r != 0) return r;
  uint64_t first = load_be64(k);
  return first == kNilBlock ? 0 : order(first, load_be64(a));
}

void IOPInitPartitionRecord(uint8_t* record, uint64_t firstFree, uint64_t capacity, uint16_t number,
                            uint16_t treePartition, uint16_t treePageSize) {
  store_be32(record + IOPRecordSizeTree + 8, IOPFreshDepth);
  store_be32(record + IOPRecordPositionTree + 8, IOPFreshDepth);
  store_be64(record + IOPRecordFirstFree, firstFree);
  store_be64(record + IOPRecordCapacity, capacity);
  store_be64(record + IOPRecordUsedEnd, firstFree);
  store_be64(record + IOPRecordAllocated, 0);
  store_be16(record + IOPRecordNumber, number);
  store_be16(record + IOPRecordTreePartition, treePartition);
  store_be16(record + IOPRecordPageSize, treePageSize);
  store_be16(record + IOPRecordAllowed, 1);
}

bool IOPCheckPartitionRecord(const uint8_t* record, uint16_t number) {
  IOPBTHandle trees[2] = {IOPBTLoadHandle(record + IOPRecordSizeTree),
                          IOPBTLoadHandle(record + IOPRecordPositionTree)};
  bool fresh = trees[0].depth == IOPFreshDepth;
  for (const IOPBTHandle& h : trees) {
    if ((h.depth == IOPFreshDepth) != fresh) return false;
    if (fresh) continue;
    if (h.depth > uint32_t(IOPBTCursorSlots)) return false;
    if ((h.depth == 0) != (h.count == 0) || (h.depth == 0) != (h.root == IONilIndex)) return false;
  }
  uint64_t capacity = load_be64(record + IOPRecordCapacity);
  uint16_t pageSize = load_be16(record + IOPRecordPageSize);
  return capacity < IOMaxBlockNumber && load_be64(record + IOPRecordFirstFree) <= capacity &&
         load_be64(record + IOPRecordUsedEnd) <= capacity && pageSize >= 512 && pageSize % 512 == 0 &&
         load_be16(record + IOPRecordAllowed) <= 1 && load_be16(record + IOPRecordNumber) == number;
}

IOPartition* IOPOpenPartition(IOPartitionSystem* system, const uint8_t* record) {
  auto* p = new IOPartition{};
  p->retainCount = 1;
  p->system = system;
  std::memcpy(p->record, record, IOPartitionRecordSize);
  uint32_t pageSize = field16(p, IOPRecordPageSize);
  IOPBTHandle sizeHandle = IOPBTLoadHandle(p->record + IOPRecordSizeTree);
  if (sizeHandle.depth == IOPFreshDepth) {
    p->sizeTree = IOPBTCreate(system, pageSize, IOPAreaSize, nullptr, IOPCompareSize);
    p->positionTree = IOPBTCreate(system, pageSize, IOPAreaSize, nullptr, IOPComparePosition);
    uint64_t first = field64(p, IOPRecordFirstFree), capacity = field64(p, IOPRecordCapacity);
    if (capacity > first) {
      AreaBytes area(IOPArea{first, capacity - first});
      IOPBTInsert(p->sizeTree, area.bytes, area.bytes);
      IOPBTInsert(p->positionTree, area.bytes, area.bytes);
    }
    IOPBTHandle handle;
    IOPBTCommitHandle(p->sizeTree, &handle);
    IOPBTStoreHandle(p->record + IOPRecordSizeTree, handle);
    IOPBTCommitHandle(p->positionTree, &handle);
    IOPBTStoreHandle(p->record + IOPRecordPositionTree, handle);
  } else {
    p->sizeTree = IOPBTOpen(system, pageSize, IOPAreaSize, nullptr, IOPCompareSize, sizeHandle);
    p->positionTree = IOPBTOpen(system, pageSize, IOPAreaSize, nullptr, IOPComparePosition,
                                IOPBTLoadHandle(p->record + IOPRecordPositionTree));
  }
  p->sizeCursor = IOPBTCreateCursor(p->sizeTree);
  p->positionCursor = IOPBTCreateCursor(p->positionTree);
  p->previousCursor = IOPBTCreateCursor(p->positionTree);
  p->holdSizes = true;
  return p;
}

void IOPReleasePartition(IOPartition* partition) {
  if (partition->retainCount == 0) ksBugCheck("IOPReleasePartition: retainCount == 0");
  if (--partition->retainCount > 0) return;
  IOPBTReleaseCursor(partition->sizeCursor);
  IOPBTReleaseCursor(partition->positionCursor);
  IOPBTReleaseCursor(partition->previousCursor);
  IOPBTRelease(partition->sizeTree);
  IOPBTRelease(partition->positionTree);
  delete partition;
}

IOBlockIndex IOPBlockAlloc(IOPartition* partition, uint64_t count) {
  if (count == 0) ksBugCheck("IOPBlockAlloc: Allocating 0 blocks!");
  if (!allows(partition)) return IONilIndex;
  IOPartition* p = partition;
  settleSize(p);
  AreaBytes key(IOPArea{kNilBlock, count});
  IOPBTFind(p->sizeCursor, key.bytes);
  const uint8_t* best = IOPBTCurrent(p->sizeCursor);
  if (!best) return IONilIndex;
  IOPArea area = IOPLoadArea(best);
  if (!IOPBTFind(p->positionCursor, best)) fatalArea("IOPBlockAlloc: Not in freeBtree: ", area);
  // Its rest is entered at once: the trees' commit takes its pages this way.
  cutArea(p, area, count, false);
  handOffFreedBlocks(p);
  return allocated(p, area.first, count);
}

namespace {

enum class Near { orEndFromHint, notEnd, atHint };
// How far a run placed after the last one may lie from it: past at most
// this many holes too small, within 64 KB. Further on it would share no
// page or write with it, and the best fit leaves fewer small holes.
constexpr int kPlaceAreas = 8;
constexpr uint64_t kPlaceReach = 128;

// Cuts count blocks from the free area at or after hint when it has them
// and is one which is taken: any but the one that ends the partition, that
// one too when the hint continues into it (orEndFromHint), or only an area
// starting at the hint (atHint). Gives its first block in *first.
bool cutAfter(IOPartition* p, IOBlockIndex hint, uint64_t count, Near which, uint64_t* first) {
  // A run placed after the last one is cut from the rest of the same area,
  // on which the cursor still stands when the tree has not changed since:
  // the search would find that area again.
  const uint8_t* near = IOPBTCursorIsValid(p->positionCursor) ? IOPBTCurrent(p->positionCursor) : nullptr;
  if (!near || load_be64(near) != indexBlock(hint)) {
    AreaBytes key(IOPArea{indexBlock(hint), 0});
    IOPBTFind(p->positionCursor, key.bytes);
    near = IOPBTCurrent(p->positionCursor);
  }
  if (!near) return false;
  IOPArea area = IOPLoadArea(near);
  const uint64_t reach = indexBlock(hint) + kPlaceReach;
  if (which == Near::notEnd)
    for (int step = 0; step < kPlaceAreas && area.count < count && area.first < reach; ++step) {
      near = IOPBTNext(p->positionCursor);
      if (!near) return false;
      area = IOPLoadArea(near);
    }
  const bool last = area.first + area.count == field64(p, IOPRecordCapacity);
  const bool atHint = area.first == indexBlock(hint);
  if (area.count < count || (which == Near::atHint && !atHint) || (which == Near::notEnd && area.first >= reach) ||
      (last && (which == Near::notEnd || !atHint)))
    return false;
  if (!isPending(p, area)) {
    settleSize(p);
    if (!IOPBTFind(p->sizeCursor, near)) fatalArea("IOPBlockAllocCloseTo: Not in allocTree: ", area);
  }
  cutArea(p, area, count, true);
  *first = area.first;
  return true;
}

}  // namespace

IOBlockIndex IOPBlockAllocCloseTo(IOPartition* partition, IOBlockIndex hint, uint64_t count) {
  if (count == 0) ksBugCheck("IOPBlockAllocCloseTo: Allocating 0 blocks!");
  if (!allows(partition)) return IOPBlockAlloc(partition, count);
  // The free area that ends the partition is taken here only when the hint
  // continues into it. A jump there would grow the used end while holes lie
  // behind it: copies placed after a block copied there before would chase
  // the end, and the holes their old copies leave stay free.
  uint64_t first = 0;
  const bool found = cutAfter(partition, hint, count, Near::orEndFromHint, &first);
  handOffFreedBlocks(partition);
  return found ? allocated(partition, first, count) : IOPBlockAlloc(partition, count);
}

IOBlockIndex IOPBlockAllocAfter(IOPartition* partition, IOBlockIndex hint, uint64_t count, bool atHint) {
  if (count == 0) ksBugCheck("IOPBlockAllocAfter: Allocating 0 blocks!");
  if (!allows(partition)) return IONilIndex;
  uint64_t first = 0;
  const bool found = cutAfter(partition, hint, count, atHint ? Near::atHint : Near::notEnd, &first);
  handOffFreedBlocks(partition);
  return found ? allocated(partition, first, count) : IONilIndex;
}

void IOPBlockFree(IOPartition* partition, IOBlockIndex index) {
  areaFree(partition, IOPArea{indexBlock(index), 1});
}

void IOPBlocksFree(IOPartition* partition, IOBlockIndex index, uint64_t count) {
  if (count == 0) ksBugCheck("IOPBlocksFree: Freeing 0 blocks!");
  areaFree(partition, IOPArea{indexBlock(index), count});
}

namespace {

// Frees the area, joined with the free areas beside it. With refuse, an
// area outside the partition or over a free one changes nothing and gives
// false; without, that is the caller's fault.
bool freeArea(IOPartition* partition, const IOPArea& area, bool refuse) {
  if (!partition) ksBugCheck("areaFree: Null partition");
  IOPartition* p = partition;
  settleSize(p);
  if (refuse && (area.count == 0 || area.first >= IOPCapacity(p) || area.count > IOPCapacity(p) - area.first))
    return false;
  AreaBytes freed(area);
  if (IOPBTFind(p->positionCursor, freed.bytes)) {
    if (refuse) return false;
    fatalArea("areaFree: Found in freeTree: ", area);
  }
  IOPBTCopyCursor(p->positionCursor, p->previousCursor);
  IOPBTPrevious(p->previousCursor);
  const uint8_t* next = IOPBTCurrent(p->positionCursor);
  const uint8_t* previous = IOPBTCurrent(p->previousCursor);
  char a[64], b[64];
  bool joinNext = false, joinPrevious = false;
  IOPArea following{}, preceding{};
  if (next) {
    following = IOPLoadArea(next);
    if (following.first < area.first + area.count) {
      if (refuse) return false;
      ksBugCheck("areaFree: %s overlaps with %s", IOPFormatArea(area, a), IOPFormatArea(following, b));
    }
    joinNext = following.first == area.first + area.count;
  }
  if (previous) {
    preceding = IOPLoadArea(previous);
    if (preceding.first + preceding.count > area.first) {
      if (refuse) return false;
      ksBugCheck("areaFree: %s overlaps with %s", IOPFormatArea(preceding, a), IOPFormatArea(area, b));
    }
    joinPrevious = preceding.first + preceding.count == area.first;
  }
  IOPArea merged = area;
  if (joinNext) {
    IOPBTRemove(p->sizeTree, AreaBytes(following).bytes);
    merged.count += following.count;
  }
  if (joinPrevious) {
    IOPBTRemove(p->sizeTree, AreaBytes(preceding).bytes);
    preceding.count += merged.count;
    AreaBytes grown(preceding);
    IOPBTInsert(p->sizeTree, grown.bytes, grown.bytes);
    IOPBTReplaceCurrent(p->previousCursor, grown.bytes);
    if (joinNext) IOPBTRemoveCurrent(p->positionCursor);
  } else if (joinNext) {
    AreaBytes grown(merged);
    IOPBTInsert(p->sizeTree, grown.bytes, grown.bytes);
    IOPBTReplaceCurrent(p->positionCursor, grown.bytes);
  } else {
    IOPBTInsert(p->sizeTree, freed.bytes, freed.bytes);
    IOPBTInsertCurrent(p->positionCursor, freed.bytes);
  }
  setField64(p, IOPRecordAllocated, field64(p, IOPRecordAllocated) - area.count);
  handOffFreedBlocks(p);
  return true;
}

}  // namespace

void areaFree(IOPartition* partition, const IOPArea& area) { freeArea(partition, area, false); }

bool IOPFreeAllocated(IOPartition* partition, const IOPArea& area) { return freeArea(partition, area, true); }

void IOPHoldSizes(IOPartition* partition, bool hold) {
  partition->holdSizes = hold;
  if (hold || partition->sizePending.count == 0) return;
  settleSize(partition);
  handOffFreedBlocks(partition);
}

uint64_t IOPHeldPages(IOPartition* partition) {
  // The path to a leaf changed, and a split at every level.
  return partition->sizePending.count == 0 ? 0 : 2 * (uint64_t(partition->sizeTree->depth) + 1);
}

uint64_t IOPAreaCount(IOPartition* partition) {
  return uint64_t(partition->sizeTree->count) + (partition->sizePending.count != 0 ? 1 : 0);
}

bool IOPSetCapacity(IOPartition* partition, uint64_t capacity) {
  IOPartition* p = partition;
  settleSize(p);
  uint64_t old = field64(p, IOPRecordCapacity);
  if (capacity == old) return true;
  IOPArea last;
  if (lastAreaAtEnd(p, &last)) {
    if (capacity < last.first) return false;
    AreaBytes lastBytes(last);
    if (!IOPBTFind(p->sizeCursor, lastBytes.bytes)) fatalArea("IOPSetCapacity: Not in allocTree: ", last);
    IOPBTRemoveCurrent(p->sizeCursor);
    if (capacity == last.first) {
      IOPBTRemoveCurrent(p->positionCursor);
    } else {
      AreaBytes changed(IOPArea{last.first, capacity - last.first});
      IOPBTInsert(p->sizeTree, changed.bytes, changed.bytes);
      IOPBTReplaceCurrent(p->positionCursor, changed.bytes);
    }
  } else {
    if (capacity < old) return false;
    AreaBytes added(IOPArea{old, capacity - old});
    IOPBTInsert(p->sizeTree, added.bytes, added.bytes);
    IOPBTInsert(p->positionTree, added.bytes, added.bytes);
  }
  setField64(p, IOPRecordCapacity, capacity);
  handOffFreedBlocks(p);
  return true;
}

bool IOPIsFreeAbove(IOPartition* partition, uint64_t capacity) {
  if (capacity >= field64(partition, IOPRecordCapacity)) return true;
  IOPArea last;
  return lastAreaAtEnd(partition, &last) && last.first <= capacity;
}

bool IOPIsEmpty(IOPartition* partition) { return field64(partition, IOPRecordAllocated) == 0; }
uint64_t IOPAllocatedBlocks(IOPartition* partition) { return field64(partition, IOPRecordAllocated); }
uint64_t IOPCapacity(IOPartition* partition) { return field64(partition, IOPRecordCapacity); }

uint64_t IOPUsedEnd(IOPartition* partition) {
  IOPArea last;
  uint64_t end = lastAreaAtEnd(partition, &last) ? last.first : field64(partition, IOPRecordCapacity);
  setField64(partition, IOPRecordUsedEnd, end);
  return end;
}

bool IOPIsChanged(IOPartition* partition) {
  return IOPBTIsDirty(partition->sizeTree) || IOPBTIsDirty(partition->positionTree);
}

void IOPInitBlockReservoir(IOPBlockReservoir* reservoir, KSZone* zone) {
  *reservoir = IOPBlockReservoir{};
  reservoir->zone = zone;
  reservoir->current = &reservoir->first;
  reservoir->slot = IOPReservoirChunkEntries;
}

void IOPFreeBlockReservoir(IOPBlockReservoir* reservoir) {
  while (reservoir->current && reservoir->current != &reservoir->first) {
    IOPReservoirChunk* next = reservoir->current->next;
    ksZoneFree(reservoir->zone, reservoir->current);
    reservoir->current = next;
  }
}

// Pages are written before the handles that name them are copied out; the
// destination reaches the disk only with the system description's write,
// which follows every page write (driver sync), so a crash before it leaves
// the previous record naming the previous, untouched pages.
void IOPCommitPartition(IOPartition* partition, uint8_t* destination, IOPBlockReservoir* reservoir) {
  IOPartition* p = partition;
  // The system write holds no sizes; a caller of its own may.
  settleSize(p);
  handOffFreedBlocks(p);
  allocateBlocks(p, reservoir);
  getIndex(p->sizeTree, IOPGetBlock, reservoir);
  getIndex(p->positionTree, IOPGetBlock, reservoir);
  IOPBTCommitPages(p->sizeTree);
  IOPBTCommitPages(p->positionTree);
  IOPBTHandle handle;
  IOPBTCommitHandle(p->sizeTree, &handle);
  IOPBTStoreHandle(p->record + IOPRecordSizeTree, handle);
  IOPBTCommitHandle(p->positionTree, &handle);
  IOPBTStoreHandle(p->record + IOPRecordPositionTree, handle);
  IOPUsedEnd(p);
  std::memcpy(destination, p->record, IOPartitionRecordSize);
}

IOBlockIndex IOPGetBlock(void* context) {
  auto* r = static_cast<IOPBlockReservoir*>(context);
  if (r->handedOut == r->reserved) {
    if (r->current != &r->first || r->slot != IOPReservoirChunkEntries)
      ksBugCheck("IOPGetBlock: Unexpected final state");
    return IONilIndex;
  }
  if (r->slot >= IOPReservoirChunkEntries) ksBugCheck("IOPGetBlock: Unexpected state");
  IOPReservoirEntry& e = r->current->entries[r->slot];
  IOBlockIndex result = e.first;
  e.first = makeIndex(indexPartition(e.first), indexBlock(e.first) + 1);
  e.count--;
  r->handedOut++;
  if (e.count == 0 && ++r->slot == IOPReservoirChunkEntries && r->current != &r->first) {
    IOPReservoirChunk* next = r->current->next;
    if (!next) ksBugCheck("IOPGetBlock: Unexpected state");
    ksZoneFree(r->zone, r->current);
    r->current = next;
    r->slot = 0;
  }
  return result;
}

const uint8_t* IOPBlockHint(IOPartition* partition, uint64_t count) {
  if (count == 0) ksBugCheck("IOPBlockHint: Hinting 0 blocks!");
  if (!allows(partition)) return nullptr;
  settleSize(partition);
  AreaBytes key(IOPArea{kNilBlock, count});
  IOPBTFind(partition->sizeCursor, key.bytes);
  const uint8_t* area = IOPBTCurrent(partition->sizeCursor);
  if (!area) area = IOPBTLast(partition->sizeCursor);
  handOffFreedBlocks(partition);
  return area;
}

uint16_t IOPPartitionNumber(IOPartition* partition) { return field16(partition, IOPRecordNumber); }
uint16_t IOPTreePartition(IOPartition* partition) { return field16(partition, IOPRecordTreePartition); }
uint16_t IOPTreePageSize(IOPartition* partition) { return field16(partition, IOPRecordPageSize); }
bool IOPAllocationAllowed(IOPartition* partition) { return field16(partition, IOPRecordAllowed) != 0; }

bool IOPSetAllocationAllowed(IOPartition* partition, bool allowed) {
  bool old = IOPAllocationAllowed(partition);
  store_be16(partition->record + IOPRecordAllowed, allowed ? 1 : 0);
  return old;
}

char* IOPFormatArea(const IOPArea& area, char* buffer) {
  snprintf(buffer, 64, "Index: %" PRIu64 ". Size: %" PRId64, area.first, static_cast<int64_t>(area.count));
  return buffer;
}
