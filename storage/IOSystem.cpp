#include "IOSystem.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "IODiskZone.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOMessage.h"
#include "IOPartition.h"
#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "IOSystemCheck.h"

namespace {

// The pages the trees give up must be recorded, or they are lost for
// good: their list's pages may come from the reserve above the claim, and
// with none left there the pages are kept until a later step lists them.
void partitionPut(IOPartitionSystem* services, IOBlockIndex index, uint64_t count) {
  auto* system = static_cast<IOSystem*>(services->context);
  IOReserveScope reserve(system, IOReserveUse::aboveClaim);
  ioPutOrKeep(system, index, count);
}

IOPartition* partitionFind(IOPartitionSystem* services, uint16_t number) {
  return ioSystemPartition(static_cast<IOSystem*>(services->context), number);
}

bool readExtent(IODriver* driver, IOBlockIndex extent, std::vector<uint8_t>& bytes) {
  if (isNilIndex(extent)) return true;
  bytes.assign(uint64_t(ioExtentLength(extent)) * IOBlockSize, 0);
  return bytes.empty() || IODriverRead(driver, bytes.data(), bytes.size(), makeIndex(0, ioExtentBlock(extent))) == 1;
}

// Whether count blocks may come from partition: in partition 0, outside
// a step that holds the reserve open, the blocks the commit under way
// claimed stay free, and the reserve too unless the step may take it.
bool mayTake(IOSystem* system, IOPartition* partition, uint64_t count) {
  if (system->reserveOpen > 0 || IOPPartitionNumber(partition) != 0) return true;
  const uint64_t free = ioSystemFreeBlocks(system);
  const uint64_t floor = system->claimedBlocks + (system->reserveAboveClaim > 0 ? 0 : ioSystemReserve(system));
  return free >= count && free - count >= floor;
}

// Notes a run just allocated as born since the last cut.
void noteBorn(IOSystem* system, IOBlockIndex run, uint64_t count) {
  if (!system->trackBorn || system->writeFailure.load() || count == 0) return;
  system->bornBlocks.note(stripIndex(run), count);
}

// The parts of [first, first + count) noted as born, appended to out.
void bornParts(const IOSystem* system, IOBlockIndex first, uint64_t count,
               std::vector<std::pair<IOBlockIndex, uint64_t>>& out) {
  system->bornBlocks.parts(first, count, out);
}

// A run of count blocks from the free area after cursor (the end of the
// last run handed out there), when that lies in the first of the zone's
// partitions that may give them and has room; nil otherwise.
IOBlockIndex takeAtCursor(IOSystem* system, IODiskZone* z, uint64_t count, IOBlockIndex cursor) {
  if (isNilIndex(cursor)) return IONilIndex;
  for (IOPartition* partition : z->partitions) {
    if (!partition || !mayTake(system, partition, count)) continue;
    if (IOPPartitionNumber(partition) != indexPartition(cursor)) return IONilIndex;
    return IOPBlockAllocAfter(partition, stripIndex(cursor), count, false);
  }
  return IONilIndex;
}

// The first run of count blocks the partitions of a zone give, in the
// zone's order (after cursor, the place cursor unless another is given,
// when it has room there); nil when none has room.
IOBlockIndex allocateInZone(IOSystem* system, uint16_t zone, uint64_t count, const char* operation,
                           IOBlockIndex* cursor = nullptr) {
  IODiskZone* z = zone < system->zones.size() ? system->zones[zone] : nullptr;
  if (!z) return IONilIndex;
  if (!cursor) cursor = &system->placeCursor;
  IOBlockIndex run = takeAtCursor(system, z, count, *cursor);
  for (IOPartition* partition : z->partitions) {
    if (!isNilIndex(run)) break;
    if (partition && mayTake(system, partition, count)) run = IOPBlockAlloc(partition, count);
  }
  if (isNilIndex(run)) return IONilIndex;
  if (isSuperblockIndex(run)) ksBugCheck("%s: Returning superblock", operation);
  noteBorn(system, run, count);
  *cursor = run + count;
  return run;
}

}  // namespace

IOSystem* ioLoadSystemState(IODriver* driver, const uint8_t* descr, KSCipher* cipher, KSZone* zone, char** error) {
  auto* system = new IOSystem{};
  system->mutex = ksMutexCreate(nullptr);
  system->zone = zone;
  system->driver = driver;
  system->accessMode = 2;
  std::memcpy(system->descr, descr, IOSystemDescrSize);
  system->cipher = kscRetainCipher(cipher);
  system->partitionServices = IOPartitionSystem{system, nullptr, nullptr, nullptr, partitionPut, partitionFind};
  IOPartitionSystemUseDriver(&system->partitionServices, driver);
  system->freedList = ioNewBlockList();
  system->nextTransactionId = 1;
  system->retainCount = 1;
  system->stateMutex = ksMutexCreate(nullptr);
  system->lockFile = -1;
  system->flusherMutex = ksMutexCreate(nullptr);
  system->workCondition = ksCondCreate(nullptr);
  system->idleCondition = ksCondCreate(nullptr);
  system->exitCondition = ksCondCreate(nullptr);
  system->commitMutex = ksMutexCreate(nullptr);
  system->describeDone = ksCondCreate(nullptr);
  system->flusherIdle = true;

  std::vector<uint8_t> area, counts;
  if (!readExtent(driver, ioLoadIndex(descr + IOSDPartitionTable), system->partitionTable) ||
      !readExtent(driver, ioLoadIndex(descr + IOSDZoneFileCounts), counts) ||
      !readExtent(driver, ioLoadIndex(descr + IOSDDescriptorArea), area)) {
    ioSetMessage(error, "Cannot read the system tables");
    ioFreeSystemState(system);
    return nullptr;
  }
  const size_t slots = system->partitionTable.size() / IOPartitionRecordSize;
  system->partitions.assign(slots, nullptr);
  for (size_t k = 0; k < slots; ++k) {
    const uint8_t* record = system->partitionTable.data() + ioPartitionRecordPosition(uint16_t(k));
    bool empty = true;
    for (uint32_t i = 0; i < IOPartitionRecordSize && empty; ++i) empty = record[i] == 0;
    if (empty) continue;
    if (!IOPCheckPartitionRecord(record, uint16_t(k))) {
      ioSetMessage(error, "The partition record %zu is damaged", k);
      ioFreeSystemState(system);
      return nullptr;
    }
    system->partitions[k] = IOPOpenPartition(&system->partitionServices, record);
  }
  system->zoneFileCounts.assign(counts.size() / 4, 0);
  for (size_t i = 0; i < system->zoneFileCounts.size(); ++i) system->zoneFileCounts[i] = load_be32(&counts[i * 4]);

  IODescrBuffer reader;
  iodBufferInit(&reader, nullptr);
  iodBufferReserve(&reader, uint32_t(area.size()));
  if (!area.empty()) std::memcpy(reader.bytes, area.data(), area.size());
  char* path = iodFirstDevicePath(driver);
  bool ok = iodReadDescription(driver, path, &reader, false, false, error) && ioReadDiskZones(system, &reader, error);
  ksZoneFree(nullptr, path);
  iodBufferFree(&reader);
  if (!ok) {
    ioFreeSystemState(system);
    return nullptr;
  }
  system->descriptorAreaDirty = false;
  system->zoneCountsDirty = false;
  system->changed = false;
  // The descriptor file's descriptor comes from the file: checked as any
  // stored file's before its map is read, and plain, as every writer makes it.
  const IOFileDescr descriptors = ioLoadFileDescr(descr + IOSDDescriptorFile);
  if (descriptors.organisation != IOFilePlain) ioMarkDamaged(system, "the descriptor file is not a plain file");
  else system->descriptorFile = ioNewStoredFile(system, nullptr, nullptr, descriptors);
  if (!system->descriptorFile) {
    ioSetMessage(error, "%s", ioDamageMessage(system).c_str());
    ioFreeSystemState(system);
    return nullptr;
  }
  return system;
}

void ioFreeSystemState(IOSystem* system) {
  if (!system) return;
  if (system->descriptorFile) ioFreeFile(system->descriptorFile);
  system->newestSnapshot.store(nullptr);
  while (IOSnapshot* snapshot = system->snapshots) {
    system->snapshots = snapshot->next;
    if (snapshot->descriptorFile) ioFreeFile(snapshot->descriptorFile);
    ioFreeBlockList(snapshot->freed);
    delete snapshot;
  }
  for (IODiskZone* zone : system->zones)
    if (zone) IOReleaseDiskZone(zone);
  for (IODevice* device : system->truncations) iodReleaseDevice(device);
  for (IOPartition* partition : system->partitions)
    if (partition) IOPReleasePartition(partition);
  ioFreeBlockList(system->freedList);
  kscReleaseCipher(system->cipher);
  ksMutexDestroy(nullptr, system->mutex);
  ksMutexDestroy(nullptr, system->stateMutex);
  ksMutexDestroy(nullptr, system->flusherMutex);
  ksCondDestroy(nullptr, system->workCondition);
  ksCondDestroy(nullptr, system->idleCondition);
  ksCondDestroy(nullptr, system->exitCondition);
  ksMutexDestroy(nullptr, system->commitMutex);
  ksCondDestroy(nullptr, system->describeDone);
  if (system->lockFile >= 0) close(system->lockFile);
  delete system;
}

uint32_t ioSystemFileCount(const IOSystem* system) { return load_be32(system->descr + IOSDFileCount); }
uint64_t ioSystemCommitVersion(const IOSystem* system) { return load_be64(system->descr + IOSDCommitVersion); }
uint64_t ioSystemTransactionVersion(const IOSystem* system) {
  return load_be64(system->descr + IOSDTransactionVersion);
}

IOPartition* ioSystemPartition(IOSystem* system, uint16_t number) {
  return number < system->partitions.size() ? system->partitions[number] : nullptr;
}

// --- The system reserve ----------------------------------------------------------

namespace {

uint64_t partitionFreeBlocks(IOPartition* partition) {
  if (!partition) return 0;
  const uint64_t used = load_be64(partition->record + IOPRecordFirstFree) + IOPAllocatedBlocks(partition);
  const uint64_t capacity = IOPCapacity(partition);
  return capacity > used ? capacity - used : 0;
}

}  // namespace

uint64_t ioSystemFreeBlocks(IOSystem* system) { return partitionFreeBlocks(ioSystemPartition(system, 0)); }

uint64_t ioZoneFreeBlocks(IOSystem* system, uint16_t zone) {
  IODiskZone* z = zone < system->zones.size() ? system->zones[zone] : nullptr;
  if (!z) return 0;
  uint64_t free = 0;
  for (IOPartition* partition : z->partitions) free += partitionFreeBlocks(partition);
  return free;
}

uint64_t ioSystemReserve(IOSystem* system) {
  IOPartition* partition = ioSystemPartition(system, 0);
  const uint64_t sixteenth = partition ? IOPCapacity(partition) / 16 : 0;
  return sixteenth < 64 ? 64 : sixteenth > 1024 ? 1024 : sixteenth;
}

// --- Block lists ---------------------------------------------------------------

IOBlockList* ioNewBlockList() {
  auto* list = new IOBlockList{};
  list->closedRoot = IONilIndex;
  list->pageBlock = IONilIndex;
  for (IOBlockIndex& slot : list->page) slot = IONilIndex;
  return list;
}

void ioFreeBlockList(IOBlockList* list) { delete list; }

namespace {

// owner: the transaction whose failure a refused write is while it can
// still roll back, or null: then a refused write fails the database
// (ioDeviceWrite), as for a list closed into a description.
// Never in an owner's gather: a transaction's rollback list is named by
// every description written while it runs, which another thread's commit
// may write and sync while the owner's gather still holds the page.
// Written now, under the system mutex, the page reaches the driver before
// any close of the list that links to it, so that description's sync
// covers it. A page without an owner may join a version write's gather,
// which is sent before that mutex is given back.
// Kept for the flusher, which reads it back after the next description.
bool writePage(IOSystem* system, IOTransaction* owner, const IOBlockIndex* page, IOBlockIndex block) {
  uint8_t bytes[IOBlockSize];
  for (uint32_t i = 0; i < IOBlockListSlots; ++i) ioStoreIndex(bytes + i * 8, page[i]);
  return ioDeviceWrite(system, owner, bytes, IOBlockSize, block, IODeviceWrite::ListPage, !owner);
}

// A page block for list: from zone 0, after the last page rather than among
// the commit's copies, which it would split into two writes; entered into
// the other list (whose own page, if it needs one, goes back into list).
IOBlockIndex reservePage(IOSystem* system, IOBlockList* second, IOBlockList* list) {
  IOBlockIndex block = allocateInZone(system, 0, 1, "ioGet", &system->pageCursor);
  if (isNilIndex(block)) return block;
  if (second && !ioPut(system, list, second, block, 1)) {
    // The other list had no page of its own and none is left: the block,
    // recorded nowhere yet, goes straight back and the disk is full.
    IOPBlocksFree(ioSystemPartition(system, indexPartition(block)), stripIndex(block), 1);
    return IONilIndex;
  }
  return block;
}

}  // namespace

bool ioCloseBlockList(IOSystem* system, IOBlockList* list) {
  if (!isNilIndex(list->closedRoot) || list->count == 0) return true;
  if (isNilIndex(list->pageBlock)) return false;
  writePage(system, nullptr, list->page, list->pageBlock);
  if (list->pageBlock == 0) ksBugCheck("makeAccessIndex(0)");
  list->closedRoot = list->pageBlock;
  list->pageBlock = IONilIndex;
  // The written page now stands for its entries; keeping them in the page
  // as well would enter them twice once the closed root joins the list.
  for (IOBlockIndex& slot : list->page) slot = IONilIndex;
  list->count = 0;
  return true;
}

IOBlockIndex ioBlockListRoot(const IOBlockList* list) {
  return isNilIndex(list->closedRoot) ? IONilIndex : makeAccessIndex(list->closedRoot);
}

bool ioPut(IOSystem* system, IOBlockList* second, IOBlockList* list, IOBlockIndex index, uint64_t count) {
  if (isSuperblockIndex(index)) ksBugCheck("ioPut: Freeing superblock");
  if (isNilIndex(index)) return true;
  // A list holding entries always owns the block its page will go to, so a
  // full disk is met before an entry is taken, never while a page is due.
  list->nesting++;
  if (list->nesting == 1 && list->count == 0 && isNilIndex(list->pageBlock)) {
    list->pageBlock = reservePage(system, second, list);
    if (isNilIndex(list->pageBlock)) {
      list->nesting--;
      return false;
    }
  }
  bool ok = true;
  for (uint64_t i = 0; i < count && ok; ++i) {
    if (!isNilIndex(list->closedRoot)) {
      IOBlockIndex root = makeAccessIndex(list->closedRoot);
      list->closedRoot = IONilIndex;
      ok = ioPut(system, second, list, root, 1);
      if (!ok) break;
    }
    if (list->count > 62) {
      // A list with no second one takes the page after this one before it
      // writes this one: a full disk then leaves it as it was, instead of
      // holding only the link to its written page, which no close records.
      IOBlockIndex next = IONilIndex;
      if (!second && list->nesting == 1 && !isNilIndex(list->pageBlock)) {
        next = reservePage(system, nullptr, list);
        if (isNilIndex(next)) {
          ok = false;
          break;
        }
      }
      IOBlockIndex full[IOBlockListSlots];
      std::memcpy(full, list->page, sizeof full);
      for (IOBlockIndex& slot : list->page) slot = IONilIndex;
      list->count = 0;
      IOBlockIndex block = list->pageBlock;
      list->pageBlock = IONilIndex;
      if (isNilIndex(block)) block = reservePage(system, second, list);
      if (isNilIndex(block)) {
        std::memcpy(list->page, full, sizeof full);
        list->count = 63;
        ok = false;
        break;
      }
      // A transaction's own list page that the device refuses fails that
      // transaction: the list stays as it was, page and block its own.
      if (!writePage(system, list->owner, full, block)) {
        if (!isNilIndex(next)) IOPBlocksFree(ioSystemPartition(system, indexPartition(next)), stripIndex(next), 1);
        std::memcpy(list->page, full, sizeof full);
        list->count = 63;
        list->pageBlock = block;
        ok = false;
        break;
      }
      list->page[63] = makeAccessIndex(block);
      list->pageBlock = next;
    }
    if (list->nesting == 1 && isNilIndex(list->pageBlock)) {
      list->pageBlock = reservePage(system, second, list);
      if (isNilIndex(list->pageBlock)) {
        ok = false;
        break;
      }
    }
    list->page[list->count++] = index + i;
  }
  list->nesting--;
  return ok;
}

namespace {

// Enters count blocks from index into the freed list one at a time (a put
// of one entry into a system list enters it or leaves the list as it was),
// and keeps exactly those it found no page for. False when it kept any.
bool putEachOrKeep(IOSystem* system, IOBlockIndex index, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (!ioPut(system, nullptr, system->freedList, index + i, 1)) {
      system->keptRuns.emplace_back(index + i, count - i);
      system->keptBlocks += count - i;
      return false;
    }
  return true;
}

}  // namespace

void ioPutOrKeep(IOSystem* system, IOBlockIndex index, uint64_t count) {
  if (!isNilIndex(index)) putEachOrKeep(system, index, count);
}

// The runs are taken out first: a put may free a tree page, which comes
// back here through the partitions (partitionPut) and may be kept itself.
bool ioListKeptRuns(IOSystem* system) {
  if (system->keptRuns.empty()) return true;
  std::vector<std::pair<IOBlockIndex, uint64_t>> runs;
  runs.swap(system->keptRuns);
  system->keptBlocks = 0;
  system->changed = true;
  size_t k = 0;
  while (k < runs.size() && putEachOrKeep(system, runs[k].first, runs[k].second)) ++k;
  for (size_t rest = k + 1; rest < runs.size(); ++rest) {
    system->keptRuns.push_back(runs[rest]);
    system->keptBlocks += runs[rest].second;
  }
  return system->keptRuns.empty();
}

void ioReleaseBlockTree(IOSystem* system, IOBlockIndex root) {
  if (isNilIndex(root)) return;
  if (isAccessIndex(root)) {
    const IOBlockIndex block = makeDataIndex(root);
    uint8_t bytes[IOBlockSize];
    if (IODriverRead(system->driver, bytes, IOBlockSize, stripIndex(block)) != 1) ksBugCheck("Driver call failed");
    for (uint32_t i = 0; i < IOBlockListSlots; ++i) ioReleaseBlockTree(system, ioLoadIndex(bytes + i * 8));
    root = block;
  }
  IOPartition* partition = ioSystemPartition(system, indexPartition(root));
  if (!partition) ksBugCheck("ioReleaseBlockTree: No such partition");
  IODriverForgetDescr(system->driver, stripIndex(root));
  IOPBlockFree(partition, stripIndex(root));
}

// --- Copies no description names --------------------------------------------------

void ioTrackBorn(IOSystem* system, bool on) {
  system->trackBorn = on && system->driver->dropWrites != nullptr;
  if (!system->trackBorn) system->bornBlocks.clear();
}

void ioCutBorn(IOSystem* system) { system->bornBlocks.clear(); }

bool ioBornWhole(IOSystem* system, IOBlockIndex first, uint64_t count) {
  if (!system->trackBorn || system->bornBlocks.empty() || system->writeFailure.load() || isNilIndex(first)) return false;
  std::vector<std::pair<IOBlockIndex, uint64_t>> parts;
  bornParts(system, stripIndex(first), count, parts);
  return parts.size() == 1 && parts[0].first == stripIndex(first) && parts[0].second == count;
}

void ioDropDeadCopies(IOSystem* system, const std::vector<std::pair<IOBlockIndex, uint64_t>>& runs) {
  if (!system->trackBorn || system->bornBlocks.empty() || system->writeFailure.load()) return;
  std::vector<std::pair<IOBlockIndex, uint64_t>> dead;
  for (const auto& [first, count] : runs) bornParts(system, first, count, dead);
  IODriverDropWrites(system->driver, dead);
}

// --- Allocation ------------------------------------------------------------------

IOBlockIndex ioGet(IOSystem* system, IOTransaction* transaction, uint16_t zone, uint64_t count) {
  IOBlockIndex run = allocateInZone(system, zone, count, "ioGet");
  if (isNilIndex(run)) {
    if (transaction) transaction->diskFull = true;
    return run;
  }
  if (transaction && transaction->rollbackList &&
      !ioPut(system, transaction->commitList, transaction->rollbackList, run, count)) {
    // Without its record a rollback could not free the run: give it back now.
    IOPBlocksFree(ioSystemPartition(system, indexPartition(run)), stripIndex(run), count);
    transaction->diskFull = true;
    return IONilIndex;
  }
  return run;
}

IOBlockIndex ioGetInZone(IOSystem* system, IOBlockList* second, IOBlockList* list, uint16_t zone, uint64_t count) {
  IOBlockIndex run = allocateInZone(system, zone, count, "ioGet");
  if (!isNilIndex(run) && list && !ioPut(system, second, list, run, count)) {
    IOPBlocksFree(ioSystemPartition(system, indexPartition(run)), stripIndex(run), count);
    return IONilIndex;
  }
  return run;
}

namespace {

// A run of count blocks of the zone, at or after hint when its partition
// has one there; recorded nowhere yet.
IOBlockIndex allocateCloseTo(IOSystem* system, uint16_t zone, uint64_t count, IOBlockIndex hint) {
  IODiskZone* z = zone < system->zones.size() ? system->zones[zone] : nullptr;
  if (!z) return IONilIndex;
  // The zone's partition of a block, when it may give count blocks.
  auto partitionOf = [&](IOBlockIndex block) -> IOPartition* {
    if (isNilIndex(block)) return nullptr;
    for (IOPartition* partition : z->partitions)
      if (partition && IOPPartitionNumber(partition) == indexPartition(block))
        return mayTake(system, partition, count) ? partition : nullptr;
    return nullptr;
  };
  // Right at the hint, continuing the caller's run; else after the last
  // run handed out; else after the hint; else wherever the zone has room.
  IOBlockIndex run = IONilIndex;
  IOPartition* near = partitionOf(hint);
  if (near) run = IOPBlockAllocAfter(near, stripIndex(hint), count, true);
  if (isNilIndex(run)) run = takeAtCursor(system, z, count, system->placeCursor);
  if (isNilIndex(run) && near) run = IOPBlockAllocCloseTo(near, stripIndex(hint), count);
  if (!isNilIndex(run)) {
    noteBorn(system, run, count);
    system->placeCursor = run + count;
  }
  if (isNilIndex(run)) run = allocateInZone(system, zone, count, "ioGet");
  if (!isNilIndex(run) && isSuperblockIndex(run)) ksBugCheck("ioGet: Returning superblock");
  return run;
}

// Enters a run just allocated into the transaction's rollback list.
IOBlockIndex recordRun(IOTransaction* transaction, IOBlockIndex run, uint64_t count) {
  IOSystem* system = transaction->system;
  if (transaction->rollbackList && !ioPut(system, transaction->commitList, transaction->rollbackList, run, count)) {
    IOPBlocksFree(ioSystemPartition(system, indexPartition(run)), stripIndex(run), count);
    transaction->diskFull = true;
    return IONilIndex;
  }
  return run;
}

}  // namespace

IOBlockIndex ioGetCloseTo(IOTransaction* transaction, uint16_t zone, uint64_t count, IOBlockIndex hint) {
  const IOBlockIndex run = allocateCloseTo(transaction->system, zone, count, hint);
  return isNilIndex(run) ? run : recordRun(transaction, run, count);
}

IOBlockIndex ioGetAlignedCloseTo(IOTransaction* transaction, uint16_t zone, uint64_t count, uint64_t alignment,
                                 IOBlockIndex hint) {
  if (alignment <= 1) return ioGetCloseTo(transaction, zone, count, hint);
  IOSystem* system = transaction->system;
  IOBlockIndex run = allocateCloseTo(system, zone, count + alignment - 1, hint);
  if (isNilIndex(run)) return run;
  uint64_t lead = 0;
  if (isNilIndex(hint) || stripIndex(run) != stripIndex(hint))
    lead = (alignment - indexBlock(stripIndex(run)) % alignment) % alignment;
  // Neither recorded nor written: the blocks around the aligned run go
  // straight back, so no transaction ever holds them.
  IOPartition* partition = ioSystemPartition(system, indexPartition(run));
  if (lead) IOPBlocksFree(partition, stripIndex(run), lead);
  if (alignment - 1 - lead) IOPBlocksFree(partition, stripIndex(run) + lead + count, alignment - 1 - lead);
  return recordRun(transaction, run + lead, count);
}

IOBlockIndex ioGetInSystemPartition(IOSystem* system, uint64_t count) {
  IOPartition* partition = ioSystemPartition(system, 0);
  IOBlockIndex run = partition ? IOPBlockAlloc(partition, count) : IONilIndex;
  if (!isNilIndex(run) && isSuperblockIndex(run)) ksBugCheck("ioGetInSystemPartition: Returning superblock");
  return run;
}

IOBlockIndex IOGetBlocks(IOSystem* system, IOTransaction* transaction, uint16_t zone, uint64_t count, bool locked) {
  if (locked) return ioGet(system, transaction, zone, count);
  KSMutexGuard guard(system->mutex);
  return ioGet(system, transaction, zone, count);
}

IOBlockIndex IOGetBlocksCloseTo(IOTransaction* transaction, uint16_t zone, uint64_t count, IOBlockIndex hint) {
  KSMutexGuard guard(transaction->system->mutex);
  return ioGetCloseTo(transaction, zone, count, hint);
}

bool ioPutForTransaction(IOSystem* system, IOTransaction* transaction, IOBlockIndex index, uint64_t count) {
  if (!transaction) {
    if (!ioPut(system, nullptr, system->freedList, index, count)) return false;
    // A file connected to no transaction (the descriptor file) frees at
    // once: its next image no longer names the run.
    if (system->trackBorn && !isNilIndex(index) && isDataIndex(index))
      ioDropDeadCopies(system, {{stripIndex(index), count}});
    return true;
  }
  bool ok = ioPut(system, transaction->rollbackList, transaction->commitList, index, count);
  if (!ok) {
    transaction->diskFull = true;
  } else if (system->trackBorn && !system->bornBlocks.empty() && !isNilIndex(index) && isDataIndex(index)) {
    // Still named by the committed version until the commit: dropped
    // there, if no cut came between.
    bornParts(system, stripIndex(index), count, transaction->freedCopies);
  }
  return ok;
}

bool IOPutBlocks(IOTransaction* transaction, IOBlockIndex index, uint64_t count) {
  KSMutexGuard guard(transaction->system->mutex);
  return ioPutForTransaction(transaction->system, transaction, index, count);
}

// --- Transactions ------------------------------------------------------------------

IOTransaction* ioNewTransaction(IOSystem* system, bool commitOnly) {
  auto* transaction = new IOTransaction{};
  transaction->system = system;
  transaction->id = system->nextTransactionId++;
  transaction->commitList = ioNewBlockList();
  transaction->rollbackList = commitOnly ? nullptr : ioNewBlockList();
  // A commit-only transaction cannot roll back: its list pages fail the database.
  if (!commitOnly) transaction->commitList->owner = transaction->rollbackList->owner = transaction;
  if (!system->transactions) {
    transaction->ringNext = transaction->ringPrevious = transaction;
  } else {
    IOTransaction* first = system->transactions;
    transaction->ringNext = first;
    transaction->ringPrevious = first->ringPrevious;
    first->ringPrevious->ringNext = transaction;
    first->ringPrevious = transaction;
  }
  system->transactions = transaction;
  return transaction;
}

bool ioEndTransactionLists(IOTransaction* transaction, bool commit) {
  IOSystem* system = transaction->system;
  if (!commit && !transaction->rollbackList) ksBugCheck("IOPhasedCommit: Rollback of a commit-only transaction");
  IOBlockList* keep = commit ? transaction->commitList : transaction->rollbackList;
  bool ok = true;
  if (keep->count > 0 && isNilIndex(keep->closedRoot) && isNilIndex(keep->page[IOBlockListSlots - 1]) &&
      !isNilIndex(keep->pageBlock)) {
    // A list that never filled a page: its entries, and the block its page
    // would have gone to, join the freed list itself, which the next
    // description writes. A commit then writes no page of its own.
    for (uint64_t i = 0; i < keep->count; ++i) ioPutOrKeep(system, keep->page[i], 1);
    ioPutOrKeep(system, keep->pageBlock, 1);
  } else {
    // The kept list's root may wait for a page of the freed list (kept).
    ok = ioCloseBlockList(system, keep);
    if (ok) ioPutOrKeep(system, ioBlockListRoot(keep), 1);
  }
  if (ok && commit) ioDropDeadCopies(system, transaction->freedCopies);
  // The dropped list's page block is recorded in the kept list, which frees it.
  ioFreeBlockList(transaction->commitList);
  ioFreeBlockList(transaction->rollbackList);
  if (transaction->ringNext == transaction) {
    system->transactions = nullptr;
  } else {
    transaction->ringPrevious->ringNext = transaction->ringNext;
    transaction->ringNext->ringPrevious = transaction->ringPrevious;
    if (system->transactions == transaction) system->transactions = transaction->ringNext;
  }
  delete transaction;
  return ok;
}
