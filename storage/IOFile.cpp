#include "IOFile.h"

#include "IOBTree.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "IODiskZone.h"
#include "IODriver.h"
#include "IOPlainFile.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "KSThread.h"

namespace {

constexpr uint64_t kNoKey = UINT64_MAX;

IOMapLevel* newLevel() {
  auto* level = new IOMapLevel{};
  level->key = kNoKey;
  for (IOBlockIndex& entry : level->entries) entry = IONilIndex;
  return level;
}

// --- Parked map blocks -------------------------------------------------------
//
// A read at random meets a different level-0 block almost every time, and
// the one the file held had to be read again from the map (and its parent
// with it): two look-ups in the driver's descriptor cache under its mutex
// and 64 entries decoded, per row. So a level's block that makes way for
// another is parked in a slot of its level, and taken back from there when
// its key comes round again.
//
// A parked block may be dirty: a commit that changes a row and its file's
// header at block 0 changes two level-0 blocks, and writing the one that
// made way cost an allocation, a write and a free, and a copy the flush
// made dead at once. A dirty block's parent still names its older copy;
// the flush writes every dirty block, parked or current, level by level
// (ioWriteMapLevels), and a dirty block that a slot cannot keep (another
// key takes the slot) goes out alone first, its address in its parent.
// Nothing reads a map block from the device while its key is parked, so
// the map in memory is always the file's. What drops the parked blocks:
// a rollback or load from the descriptor (freeLevels, ioLoadPlainFile),
// which forget the changes with the current blocks', a cut (IOSetFileSize,
// after writing the map) and the file's end. Slots follow the level's block
// count up to IOSystem::parkedSlotsMax; a key whose slot holds another takes
// it over.

void dropParked(IOFile* file) {
  for (IOMapParking& parking : file->parked) {
    for (IOMapLevel* level : parking.slots) delete level;
    std::vector<IOMapLevel*>().swap(parking.slots);
    std::vector<uint64_t>().swap(parking.dirtyKeys);
  }
}

// Blocks the map has at level for the file's mapped blocks.
uint64_t levelBlocks(const IOFile* file, int level) {
  uint64_t blocks = file->mappedBlocks;
  for (int i = 0; i <= level; ++i) blocks = (blocks + 63) >> 6;
  return std::max<uint64_t>(blocks, 1);
}

// The slot of key at level, grown first to the level's blocks.
IOMapLevel*& parkedSlot(IOFile* file, int level, uint64_t key) {
  std::vector<IOMapLevel*>& slots = file->parked[level].slots;
  const uint64_t want = std::bit_ceil(std::min(levelBlocks(file, level), file->system->parkedSlotsMax));
  if (slots.size() < want) {
    // Keys apart modulo the old size stay apart modulo a multiple of it.
    std::vector<IOMapLevel*> grown(want, nullptr);
    for (IOMapLevel* parked : slots)
      if (parked) grown[parked->key & (want - 1)] = parked;
    slots.swap(grown);
  }
  return slots[key & (slots.size() - 1)];
}

// The block parked for key at level, null when none.
IOMapLevel* parkedLevel(const IOFile* file, int level, uint64_t key) {
  const std::vector<IOMapLevel*>& slots = file->parked[level].slots;
  if (slots.empty()) return nullptr;
  IOMapLevel* parked = slots[key & (slots.size() - 1)];
  return parked && parked->key == key ? parked : nullptr;
}

void park(IOFile* file, int level, IOMapLevel* block) {
  if (block->key == kNoKey) {
    if (block->dirty) ksBugCheck("park: Dirty map level without a key");
    delete block;
    return;
  }
  IOMapLevel*& slot = parkedSlot(file, level, block->key);
  if (slot && slot->dirty) ksBugCheck("park: Dirty map level displaced");
  delete slot;
  slot = block;
  if (block->dirty && !block->listed) {
    IOMapParking& parking = file->parked[level];
    if (parking.dirtyKeys.size() < 2 * parking.slots.size()) {
      block->listed = true;
      parking.dirtyKeys.push_back(block->key);
      return;
    }
    // Keys of blocks that went out alone stay listed: a pass over the
    // slots bounds the list.
    parking.dirtyKeys.clear();
    for (IOMapLevel* parked : parking.slots) {
      if (!parked) continue;
      parked->listed = parked->dirty;
      if (parked->dirty) parking.dirtyKeys.push_back(parked->key);
    }
    if (file->levels[level]) file->levels[level]->listed = false;
  }
}

void freeLevels(IOFile* file) {
  for (IOMapLevel*& level : file->levels) {
    delete level;
    level = nullptr;
  }
  dropParked(file);
}

void makeCiphers(IOSystem* system, IOFile* file) {
  file->readCipher = file->writeCipher = nullptr;
  if (file->cipherKind != 0) {
    uint8_t key[32];
    ioCipherFileKey(system, file->cipherKind, file->number, file->creationVersion, file->storedKey, key, false);
    file->readCipher = kscCipherFromBytes(file->cipherKind, key, system->zone);
    file->writeCipher = kscRetainCipher(file->readCipher);
    std::memset(key, 0, sizeof key);
  } else if (file->number != -1) {
    file->readCipher = kscRetainCipher(system->cipher);
    file->writeCipher = kscRetainCipher(system->cipher);
  }
}

void resetClusters(IOFile* file) {
  file->readCluster = IONilCluster;
  file->writeCluster = IONilCluster;
  file->writeDirty = false;
  // Every mapped block belongs to the committed version, also those a cut
  // left between the size and the end of the allocation unit: an older
  // snapshot still reads them.
  file->committedBlocks = file->mappedBlocks;
}

// What a reset from the descriptor takes back even when the map stayed.
void copyStoredFields(IOFile* file, const IOFileDescr& descr) {
  file->number = descr.number;
  file->size = descr.size;
  file->depth = descr.depth;
  file->links = int16_t(descr.links);
  file->cipherKind = descr.cipherKind;
  std::memcpy(file->storedKey, descr.fileKey, sizeof file->storedKey);
}

// The fields every organisation loads from its descriptor.
void copyFileFields(IOFile* file, const IOFileDescr& descr) {
  copyStoredFields(file, descr);
  file->diskZone = descr.diskZone;
  file->type = int32_t(descr.type);
  file->commitCount = descr.commitCount;
  file->creationVersion = descr.creationVersion;
  file->transactionStamp = descr.transactionStamp;
}

uint32_t hashBucket(int32_t number) { return (uint32_t(number) * 1023u) % IOFileHashSize; }

// Holds the system mutex for the scope unless the caller already does.
class SystemLock {
 public:
  SystemLock(IOSystem* system, bool locked) : mutex_(locked ? nullptr : system->mutex) {
    if (mutex_) pthread_mutex_lock(mutex_);
  }
  ~SystemLock() {
    if (mutex_) pthread_mutex_unlock(mutex_);
  }
  SystemLock(const SystemLock&) = delete;
  SystemLock& operator=(const SystemLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

void storeLevel(const IOMapLevel* level, uint8_t* bytes) {
  for (uint32_t i = 0; i < IOBlockListSlots; ++i) ioStoreIndex(bytes + i * 8, level->entries[i]);
}

void loadLevel(IOMapLevel* level, const uint8_t* bytes) {
  for (uint32_t i = 0; i < IOBlockListSlots; ++i) level->entries[i] = ioLoadIndex(bytes + i * 8);
}

int32_t descrInt(const uint8_t* descr, uint32_t offset) { return int32_t(load_be32(descr + offset)); }
void setDescrInt(uint8_t* descr, uint32_t offset, int32_t value) { store_be32(descr + offset, uint32_t(value)); }

}  // namespace

uint32_t ioAllocationUnit(uint64_t size) {
  if ((size >> 32) != 0 || size > 0x20000) return 16;
  if (size > 0x10000) return 8;
  if (size > 0x8000) return 4;
  if (size > 8192) return 2;
  return 1;
}

uint64_t ioMappedBlockCount(uint64_t size) {
  if (size == 0) return 0;
  const uint64_t unit = ioAllocationUnit(size);
  const uint64_t units = (blockCountForSize(size) + unit - 1) / unit;
  return units * unit;
}

bool ioFileFree(IOFile* file, IOBlockIndex index, bool locked) {
  if (isNilIndex(index)) return true;
  SystemLock lock(file->system, locked);
  return ioPutForTransaction(file->system, file->transaction, index, 1);
}

IOBlockIndex ioFileAllocate(IOFile* file, uint64_t count, bool locked) {
  SystemLock lock(file->system, locked);
  IOBlockIndex run = file->transaction ? ioGet(file->system, file->transaction, file->diskZone, count)
                                       : ioGetInZone(file->system, nullptr, nullptr, file->diskZone, count);
  if (isNilIndex(run) && file->transaction) file->transaction->diskFull = true;
  return run;
}

// --- Runs for appends --------------------------------------------------------
//
// A file that grows by appends would otherwise take one run per write, and
// the map blocks its writes fill (one per 64 data blocks), written out as
// the writes go, would be taken from the same free area right after each
// run: the data would lie in pieces with map blocks between them, at any
// 512-byte offset. So an append in a transaction takes a longer run than
// it needs, growing with what the transaction appended to the file up to
// kAppendRunMax blocks, starts it on a kAppendAlign boundary unless it
// continues the file's last run, and keeps the rest for the next appends;
// map blocks then come after the run.
//
// Not with the file's size: the rest of a run comes back only after the
// commit's blocks are freed, which with descriptions far apart is after
// later commits took their runs further on. A run of a large file taken
// for one short append then leaves a hole of nearly its length, always
// just shorter than the next such run asks (its length and the alignment),
// and the database file grows by a run for every few appends.
//
// The whole run is in the transaction's rollback list (ioGetAlignedCloseTo
// put it there), so a rollback frees it with everything else and the file
// only forgets it. What is not mapped by the file's flush goes to the
// commit list there: nothing was written to it and no committed map names
// it, so after a crash it is free as every other block of a transaction
// that did not commit. Runs are taken longer only while the zone has
// plenty free, and what is kept is used before anything more is taken, so
// a file on a nearly full disk gets as many blocks as before.

namespace {

constexpr uint64_t kAppendRunMax = 2048;  // 1 MB
// Runs start on whole pages of the database file (8 KB), long runs on
// 64 KB: the system's file cache keeps a range written in large aligned
// pieces in large pages, and copies from them several times faster than
// from single pages. Runs shorter than kAppendAlignFrom are taken exactly.
constexpr uint64_t kAppendAlign = 16;
constexpr uint64_t kAppendAlignLong = 128;
constexpr uint64_t kAppendAlignFrom = 64;
constexpr uint64_t kAppendAlignLongFrom = 1024;
// A run is taken longer than asked only while the zone has this many times
// the run free, so that a nearly full disk allocates as it did before.
constexpr uint64_t kAppendFreeFactor = 64;

void forgetAppendRun(IOFile* file) {
  file->appendRun = IONilIndex;
  file->appendCount = 0;
}

// Gives the blocks of the run that are left to the commit list (system mutex held).
bool releaseAppendRun(IOFile* file) {
  if (file->appendCount == 0) return true;
  const IOBlockIndex run = file->appendRun;
  const uint64_t count = file->appendCount;
  forgetAppendRun(file);
  if (!file->transaction || file->transaction->id != file->appendOwner) return true;
  return ioPutForTransaction(file->system, file->transaction, run, count);
}

IOBlockIndex takeFromAppendRun(IOFile* file, uint64_t count, uint64_t* got) {
  const IOBlockIndex run = file->appendRun;
  *got = std::min(count, file->appendCount);
  file->appendRun = run + *got;
  file->appendCount -= *got;
  if (file->appendCount == 0) forgetAppendRun(file);
  return run;
}

}  // namespace

bool ioReleaseAppendRun(IOFile* file, bool locked) {
  SystemLock lock(file->system, locked);
  return releaseAppendRun(file);
}

void ioForgetAppendRun(IOFile* file) { forgetAppendRun(file); }

IOBlockIndex ioFileAllocateAppend(IOFile* file, uint64_t count, uint64_t fileBlocks, IOBlockIndex after,
                                  bool locked, uint64_t* got) {
  *got = count;
  IOTransaction* transaction = file->transaction;
  if (!transaction || !transaction->rollbackList) return ioFileAllocate(file, count, locked);
  SystemLock lock(file->system, locked);
  IOSystem* system = file->system;
  // A run taken in another transaction or zone was settled by that one's lists.
  if (file->appendCount && (file->appendOwner != transaction->id || file->appendZone != file->diskZone))
    forgetAppendRun(file);
  if (file->appendCount) return takeFromAppendRun(file, count, got);
  // A copy of blocks the file had (not a growth) goes beside the other
  // runs just handed out, with the commit's other copies, not beside its
  // file's neighbours.
  if (fileBlocks == 0) after = IONilIndex;

  const uint64_t appended = fileBlocks > file->committedBlocks ? fileBlocks - file->committedBlocks : 0;
  uint64_t want = std::max<uint64_t>(count, std::min<uint64_t>(appended, kAppendRunMax));
  const uint64_t alignment = want >= kAppendAlignLongFrom ? kAppendAlignLong : want >= kAppendAlignFrom ? kAppendAlign : 1;
  want = (want + alignment - 1) / alignment * alignment;
  IOBlockIndex run = IONilIndex;
  if (ioZoneFreeBlocks(system, file->diskZone) / kAppendFreeFactor >= want + alignment)
    run = ioGetAlignedCloseTo(transaction, file->diskZone, want, alignment, after);
  if (isNilIndex(run)) {
    // Too little room for more: exactly what is asked, as before.
    run = ioGetCloseTo(transaction, file->diskZone, count, after);
    if (isNilIndex(run)) transaction->diskFull = true;
    return run;
  }
  const uint64_t length = want;
  file->appendRun = run;
  file->appendCount = length;
  file->appendOwner = transaction->id;
  file->appendZone = file->diskZone;
  return takeFromAppendRun(file, count, got);
}

namespace {

// Puts the new address of the map block of key at level into its parent
// (loaded) or the root, and frees the block's old copy alone; with
// freeLater, leaves that copy there (nil when none) for the caller to free.
bool storeAddress(IOFile* file, int level, uint64_t key, IOBlockIndex address, bool locked,
                  IOBlockIndex* freeLater) {
  IOBlockIndex old;
  if (level == file->depth - 1) {
    old = file->root;
    file->root = address;
  } else {
    IOMapLevel* parent = file->levels[level + 1];
    if (parent->key != key >> 6) ksBugCheck("storeAddress: Parent not loaded");
    old = parent->entries[key & 63];
    parent->entries[key & 63] = address;
    parent->dirty = true;
  }
  file->changed = true;
  if (isNilIndex(old)) return true;
  if (old == 0) ksBugCheck("makeDataIndex(0)");
  // The old block of the map level alone: its entries live on.
  IODriverForgetDescr(file->system->driver, stripIndex(makeDataIndex(old)));
  if (freeLater) {
    *freeLater = makeDataIndex(old);
    return true;
  }
  return ioFileFree(file, makeDataIndex(old), locked);
}

}  // namespace

bool ioFileFreeEach(IOFile* file, const IOBlockIndex* indexes, size_t count, bool locked) {
  size_t first = 0;
  while (first < count && isNilIndex(indexes[first])) ++first;
  if (first == count) return true;
  SystemLock lock(file->system, locked);
  for (size_t i = first; i < count; ++i)
    if (!ioFileFree(file, indexes[i], true)) return false;
  return true;
}

// --- File objects ------------------------------------------------------------

namespace {

IOFile* makeFile(IOSystem* system, void* compareArgument, IOCompareFunction compare, const IOFileDescr& descr,
                 bool* loaded) {
  if (descr.organisation != IOFilePlain && descr.organisation != IOFileBTree)
    ksBugCheck("ioNewFile: Unknown file organization");
  auto* file = new IOFile{};
  file->referenceCount = 1;
  file->mutex = ksMutexCreate(nullptr);
  file->condition = ksCondCreate(nullptr);
  file->system = system;
  file->organisation = descr.organisation;
  *loaded = true;
  if (descr.organisation == IOFileBTree) {
    // The descriptor's root and depth are the tree's; no file map.
    copyFileFields(file, descr);
    iobtLoadFile(file, descr, compareArgument, compare);
  } else {
    *loaded = ioLoadPlainFile(system, file, descr);
    file->requestedClusterSize = file->clusterSize;
  }
  makeCiphers(system, file);
  return file;
}

}  // namespace

IOFile* ioNewFile(IOSystem* system, void* compareArgument, IOCompareFunction compare, const IOFileDescr& descr) {
  bool loaded = false;
  IOFile* file = makeFile(system, compareArgument, compare, descr, &loaded);
  if (!loaded) ksBugCheck("Driver call failed");
  return file;
}

IOFile* ioNewStoredFile(IOSystem* system, void* compareArgument, IOCompareFunction compare, const IOFileDescr& descr) {
  std::string why;
  if (!ioCheckFileDescr(system, descr, &why)) {
    ioMarkDamaged(system, why);
    errno = EIO;
    return nullptr;
  }
  bool loaded = false;
  IOFile* file = makeFile(system, compareArgument, compare, descr, &loaded);
  if (loaded) return file;
  ioFreeFile(file);
  ioMarkDamaged(system, "the map of file " + std::to_string(descr.number) + " cannot be read");
  errno = EIO;
  return nullptr;
}

bool ioLoadPlainFile(IOSystem* system, IOFile* file, const IOFileDescr& descr) {
  dropParked(file);
  copyFileFields(file, descr);
  file->changed = false;
  file->clusterSize = descr.pageBlocks ? descr.pageBlocks : 1;
  file->requestedClusterSize = file->clusterSize;
  file->mappedBlocks = ioMappedBlockCount(file->size);
  for (int i = 0; i < file->depth && i < IOMaxMapLevels; ++i) file->levels[i] = newLevel();
  file->root = IONilIndex;
  bool loaded = true;
  if (file->mappedBlocks == 1) {
    if (!file->levels[0]) file->levels[0] = newLevel();
    if (file->depth == 0) file->depth = 1;
    file->levels[0]->entries[0] = descr.root;
    file->levels[0]->key = 0;
  } else if (file->mappedBlocks > 1) {
    // A descriptor read back after a failed device write may be anything.
    if (descr.root == 0 || file->depth == 0 || file->depth > IOMaxMapLevels) {
      ioEmptyLostPlainFile(file);
      return false;
    }
    uint8_t bytes[IOBlockSize];
    loaded = IODriverReadDescr(system->driver, bytes, IOBlockSize, stripIndex(makeDataIndex(descr.root))) != 0;
    IOMapLevel* top = file->levels[file->depth - 1];
    if (loaded) loadLevel(top, bytes);
    top->key = 0;
    file->root = descr.root;
  }
  resetClusters(file);
  return loaded;
}

void ioEmptyLostPlainFile(IOFile* file) {
  freeLevels(file);
  file->size = 0;
  file->depth = 0;
  file->mappedBlocks = 0;
  file->root = IONilIndex;
  file->changed = false;
  resetClusters(file);
}

bool ioRollbackPlainFile(IOSystem* system, const IOFileDescr& descr, IOFile* file) {
  ioForgetAppendRun(file);
  bool loaded = true;
  if (file->changed) {
    freeLevels(file);
    loaded = ioLoadPlainFile(system, file, descr);
  } else {
    copyStoredFields(file, descr);
    file->mappedBlocks = ioMappedBlockCount(descr.size);
  }
  if (!loaded) ioEmptyLostPlainFile(file);
  resetClusters(file);
  kscReleaseCipher(file->readCipher);
  kscReleaseCipher(file->writeCipher);
  makeCiphers(system, file);
  return loaded;
}

void ioFreeFile(IOFile* file) {
  kscReleaseCipher(file->readCipher);
  kscReleaseCipher(file->writeCipher);
  if (file->organisation == IOFileBTree) {
    pageFreeTree(file);
    delete file->tree;
  } else if (file->organisation != IOFilePlain) {
    ksBugCheck("ioFreeFile: Unknown file organization");
  }
  freeLevels(file);
  delete file->exchanged;
  delete[] file->readBuffer;
  delete[] file->writeBuffer;
  ksCondDestroy(nullptr, file->condition);
  ksMutexDestroy(nullptr, file->mutex);
  delete file;
}

void ioHashFile(IOSystem* system, IOFile* file) {
  IOFile*& head = system->fileHash[hashBucket(file->number)];
  file->hashPrevious = nullptr;
  file->hashNext = head;
  if (head) head->hashPrevious = file;
  head = file;
}

IOFile* ioFindHashedFile(IOSystem* system, int32_t number) {
  for (IOFile* f = system->fileHash[hashBucket(number)]; f; f = f->hashNext)
    if (f->number == number) return f;
  return nullptr;
}

void ioUnhashFile(IOSystem* system, IOFile* file) {
  if (!file) return;
  IOFile*& head = system->fileHash[hashBucket(file->number)];
  // An unlinked file's object may outlive its number, which a new file
  // then takes: several objects of one number can share the bucket.
  IOFile* f = head;
  while (f && f != file) f = f->hashNext;
  if (!f) ksBugCheck("Inconsistent file map");
  if (file->hashPrevious) file->hashPrevious->hashNext = file->hashNext;
  if (file->hashNext) file->hashNext->hashPrevious = file->hashPrevious;
  if (head == file) head = file->hashNext;
  file->hashNext = file->hashPrevious = nullptr;
}

// Kept in file number order: the commit writes the files' descriptors in
// list order, four to a block of the descriptor file, and that file buffers
// one block; in connect order (a table's files are not connected in number
// order) a block was copied again for every return to it.
void ioAttachFile(IOTransaction* transaction, IOFile* file) {
  file->transaction = transaction;
  IOFile* before = transaction->lastFile;
  while (before && before->number > file->number) before = before->transactionPrevious;
  IOFile* after = before ? before->transactionNext : transaction->firstFile;
  file->transactionPrevious = before;
  file->transactionNext = after;
  if (before) before->transactionNext = file;
  else transaction->firstFile = file;
  if (after) after->transactionPrevious = file;
  else transaction->lastFile = file;
  file->referenceCount++;
}

// --- Descriptors -----------------------------------------------------------------

bool ioReadDescr(IOSystem* system, int32_t number, IOFileDescr* descr) {
  uint8_t bytes[IOFileDescrSize];
  IOFile* d = system->descriptorFile;
  if (number < 0 || ioFileDescrPosition(uint32_t(number)) + IOFileDescrSize > d->size) return false;
  if (!ioReadPlainFile(d, bytes, ioFileDescrPosition(uint32_t(number)), IOFileDescrSize, true)) return false;
  *descr = ioLoadFileDescr(bytes);
  return true;
}

bool ioWriteDescr(IOSystem* system, const IOFileDescr& descr) {
  uint8_t bytes[IOFileDescrSize];
  ioStoreFileDescr(bytes, descr);
  system->changed = true;
  return ioWritePlainFile(system->descriptorFile, bytes, ioFileDescrPosition(uint32_t(descr.number)),
                          IOFileDescrSize, true);
}

namespace {

// A descriptor a list names. The open checked the lists; a descriptor
// that no longer reads (a damaged block of the descriptor file) or names
// another number marks the database damaged, and the change that needed
// it fails.
bool readListed(IOSystem* system, int32_t number, IOFileDescr* descr) {
  if (ioReadDescr(system, number, descr) && descr->number == number) return true;
  ioMarkDamaged(system, "the descriptor of file " + std::to_string(number) + " cannot be read");
  return false;
}

// A list found in a state its writers never leave: the database is damaged.
bool listDamaged(IOSystem* system, const char* what) {
  ioMarkDamaged(system, std::string("the list of files ") + what);
  return false;
}

void raiseZoneCount(IOSystem* system, uint16_t zone, int delta) {
  if (zone >= system->zoneFileCounts.size()) system->zoneFileCounts.resize(((size_t(zone) + 128) >> 7) * 128, 0);
  system->zoneFileCounts[zone] = uint32_t(int64_t(system->zoneFileCounts[zone]) + delta);
  system->zoneCountsDirty = true;
}

bool checkList(IOSystem* system, uint32_t head) {
  const uint8_t* d = system->descr;
  if ((descrInt(d, head) == -1) != (descrInt(d, head + 4) == -1)) return listDamaged(system, "has a head without a tail");
  return true;
}

// Appends number to the list whose head is at offset head (tail at head + 4).
bool appendToList(IOSystem* system, uint32_t head, int32_t number) {
  uint8_t* d = system->descr;
  int32_t tail = descrInt(d, head + 4);
  if (tail != -1) {
    IOFileDescr last{};
    if (!readListed(system, tail, &last)) return false;
    if (last.next != -1) return listDamaged(system, "goes on past its tail");
    last.next = number;
    if (!ioWriteDescr(system, last)) return false;
  }
  if (descrInt(d, head) == -1) setDescrInt(d, head, number);
  setDescrInt(d, head + 4, number);
  return checkList(system, head);
}

// Takes a descriptor out of the list at head, fixing its neighbours.
bool unlinkFromList(IOSystem* system, uint32_t head, IOFileDescr* descr) {
  uint8_t* d = system->descr;
  if (descr->previous != -1) {
    IOFileDescr previous{};
    if (!readListed(system, descr->previous, &previous)) return false;
    previous.next = descr->next;
    if (!ioWriteDescr(system, previous)) return false;
  } else {
    setDescrInt(d, head, descr->next);
  }
  if (descr->next != -1) {
    IOFileDescr next{};
    if (!readListed(system, descr->next, &next)) return false;
    next.previous = descr->previous;
    if (!ioWriteDescr(system, next)) return false;
  } else {
    setDescrInt(d, head + 4, descr->previous);
  }
  descr->next = descr->previous = -1;
  return checkList(system, head);
}

void fillNew(IOSystem* system, IOFileDescr* descr, int32_t number, uint32_t valueSize, int32_t type, uint16_t zone) {
  *descr = IOFileDescr{};
  descr->state = IOFileNew;
  descr->organisation = valueSize ? IOFileBTree : IOFilePlain;
  descr->pageBlocks = 1;
  descr->type = uint32_t(type);
  descr->next = -1;
  descr->previous = descrInt(system->descr, IOSDNewFileTail);
  descr->number = number;
  descr->creationVersion = ioSystemCommitVersion(system);
  descr->root = IONilIndex;
  descr->diskZone = zone;
  descr->cachePercent = 80;
  descr->treeParameter = 2;
  descr->valueSize = valueSize;
  descr->cacheMinimum = 10;
  descr->cacheMaximum = 20;
}

}  // namespace

bool ioNewDescr(IOSystem* system, IOFileDescr* descr, uint32_t valueSize, int32_t type, uint16_t zone) {
  uint8_t* d = system->descr;
  int32_t number = descrInt(d, IOSDFreeFileHead);
  // Numbers below the unlink limit are the system's files, which never
  // unlink: one on the free list (a damaged list, or freed before the limit
  // was set) would give a file whose unlink ends the process. The list is
  // left as it is and the number comes from the end.
  if (number != -1 && uint32_t(number) < load_be32(d + IOSDUnlinkLimit)) number = -1;
  if (number != -1) {
    IOFileDescr head{}, next{};
    if (!readListed(system, number, &head) || (head.next != -1 && !readListed(system, head.next, &next)))
      return false;
    setDescrInt(d, IOSDFreeFileHead, head.next);
    if (head.next == -1) {
      setDescrInt(d, IOSDFreeFileTail, -1);
    } else {
      next.previous = -1;
      if (!ioWriteDescr(system, next)) return false;
    }
  } else {
    number = int32_t(ioSystemFileCount(system));
    // The limit was a file count the database had, and the count never
    // falls: a count below it was damaged, and would name a file in use.
    if (uint32_t(number) < load_be32(d + IOSDUnlinkLimit)) return listDamaged(system, "ends below the unlink limit");
    store_be32(d + IOSDFileCount, uint32_t(number) + 1);
  }
  raiseZoneCount(system, zone, 1);
  fillNew(system, descr, number, valueSize, type, zone);
  if (!appendToList(system, IOSDNewFileHead, number) || !ioWriteDescr(system, *descr)) return false;
  descr->links = 1;
  system->changed = true;
  return true;
}

int ioNewDescrWithNumber(IOSystem* system, IOFileDescr* descr, int32_t number, uint32_t valueSize, int32_t type,
                         uint16_t zone) {
  uint8_t* d = system->descr;
  const int32_t count = int32_t(ioSystemFileCount(system));
  if (number < count) {
    IOFileDescr old{};
    if (!readListed(system, number, &old)) return -1;
    if (old.state != IOFileFree) return 0;
    if (old.links != 0) {
      listDamaged(system, "holds a free file with links");
      return -1;
    }
    if (!unlinkFromList(system, IOSDFreeFileHead, &old)) return -1;
  } else {
    for (int32_t n = count; n < number; ++n) {
      store_be32(d + IOSDFileCount, uint32_t(n) + 1);
      IOFileDescr free{};
      free.state = IOFileFree;
      free.creationVersion = ioSystemCommitVersion(system);
      free.root = IONilIndex;
      free.pageBlocks = 1;
      free.diskZone = IONoZone;
      free.cachePercent = 80;
      free.treeParameter = 2;
      free.cacheMinimum = 10;
      free.cacheMaximum = 20;
      free.number = n;
      free.next = -1;
      free.previous = descrInt(d, IOSDFreeFileTail);
      if (!appendToList(system, IOSDFreeFileHead, n) || !ioWriteDescr(system, free)) return -1;
    }
    store_be32(d + IOSDFileCount, uint32_t(number) + 1);
  }
  raiseZoneCount(system, zone, 1);
  fillNew(system, descr, number, valueSize, type, zone);
  if (!appendToList(system, IOSDNewFileHead, number) || !ioWriteDescr(system, *descr)) return -1;
  descr->links = 1;
  system->changed = true;
  return 1;
}

bool ioFreeNewFileList(IOSystem* system) {
  uint8_t* d = system->descr;
  for (int32_t number = descrInt(d, IOSDNewFileHead); number != -1;) {
    IOFileDescr descr{};
    if (!readListed(system, number, &descr)) return false;
    const int32_t next = descr.next;
    if (descr.diskZone != IONoZone && descr.diskZone < system->zoneFileCounts.size() &&
        system->zoneFileCounts[descr.diskZone] > 0)
      raiseZoneCount(system, descr.diskZone, -1);
    IOFileDescr free{};
    free.state = IOFileFree;
    free.creationVersion = descr.creationVersion;
    free.root = IONilIndex;
    free.pageBlocks = 1;
    free.diskZone = IONoZone;
    free.number = number;
    free.next = -1;
    free.previous = descrInt(d, IOSDFreeFileTail);
    if (!appendToList(system, IOSDFreeFileHead, number) || !ioWriteDescr(system, free)) return false;
    number = next;
  }
  setDescrInt(d, IOSDNewFileHead, -1);
  setDescrInt(d, IOSDNewFileTail, -1);
  return true;
}

// --- File map ----------------------------------------------------------------------

namespace {

// Reads the block of key at level into into, from the entry its parent
// (loaded) holds for it: all nil when none.
bool readLevel(IOFile* file, int level, uint64_t key, IOMapLevel* into) {
  IOSystem* system = file->system;
  const IOBlockIndex slot = file->levels[level + 1]->entries[key & 63];
  if (isNilIndex(slot)) {
    for (IOBlockIndex& entry : into->entries) entry = IONilIndex;
  } else {
    // A map read from a damaged file may name any block (0 too, which no
    // index may be made from).
    if (!ioBlockInPartition(system, slot, 1)) {
      ioMarkDamaged(system, "the map of file " + std::to_string(file->number) + " names block " +
                                std::to_string(stripIndex(slot)));
      return false;
    }
    uint8_t bytes[IOBlockSize];
    if (IODriverReadDescr(system->driver, bytes, IOBlockSize, stripIndex(makeDataIndex(slot))) == 0) {
      ioMarkDamaged(system, "the map of file " + std::to_string(file->number) + " cannot be read");
      return false;
    }
    loadLevel(into, bytes);
  }
  into->key = key;
  into->dirty = false;
  return true;
}

}  // namespace

namespace {

// Writes the dirty block of level at at and puts that address into its
// parent (loaded) or the root; the old copy as storeAddress leaves it.
bool writeLevel(IOFile* file, int level, IOMapLevel* block, IOBlockIndex at, IODeviceWrite kind, bool locked,
                IOBlockIndex* freeLater) {
  uint8_t bytes[IOBlockSize];
  storeLevel(block, bytes);
  if (!ioDeviceWrite(file->system, file->transaction, bytes, IOBlockSize, at, kind)) return false;
  block->dirty = false;
  return storeAddress(file, level, block->key, makeAccessIndex(at), locked, freeLater);
}

// A parked dirty block that must leave its slot goes out alone, its new
// address in its parent.
bool writeParked(IOFile* file, int level, IOMapLevel* block, bool locked) {
  if (level + 1 >= file->depth) ksBugCheck("writeParked: Top level parked");
  if (!ioLoadAccess(file, level + 1, block->key >> 6, locked)) return false;
  const IOBlockIndex at = ioFileAllocate(file, 1, locked);
  if (isNilIndex(at)) return false;
  // Parked: the descriptor cache need not keep a second copy.
  return writeLevel(file, level, block, at, IODeviceWrite::Plain, locked, nullptr);
}

}  // namespace

bool ioLoadAccess(IOFile* file, int level, uint64_t key, bool locked) {
  if (level >= file->depth) {
    if (level >= IOMaxMapLevels) ksBugCheck("ioLoadAccess: Map too deep");
    IOMapLevel* fresh = newLevel();
    fresh->entries[0] = file->root;
    fresh->key = 0;
    fresh->dirty = true;
    delete file->levels[level];
    file->levels[level] = fresh;
    file->root = IONilIndex;
    file->depth = uint16_t(level + 1);
    return true;
  }
  IOMapLevel* buffer = file->levels[level];
  if (buffer->key == key) return true;
  // A slot keeps one block: a dirty one of another key where this key or
  // the current block goes must go out first.
  for (const uint64_t k : {key, buffer->key}) {
    if (k == kNoKey) continue;
    IOMapLevel* other = parkedSlot(file, level, k);
    if (other && other->key != k && other->dirty && !writeParked(file, level, other, locked)) return false;
  }
  // The parent stays loaded: it holds the entry a block is read from.
  if (!ioLoadAccess(file, level + 1, key >> 6, locked)) return false;
  IOMapLevel* next = nullptr;
  std::swap(next, parkedSlot(file, level, key));
  if (!next || next->key != key) {
    if (!next) next = newLevel();
    next->listed = false;
    if (!readLevel(file, level, key, next)) {
      delete next;
      return false;
    }
  }
  file->levels[level] = next;
  park(file, level, buffer);
  return true;
}

bool ioWriteMapLevels(IOFile* file, bool locked) {
  // The dirty blocks of each level, parked or current, and above them the
  // parents their new addresses change; keys sorted, levels one after
  // another in file->flushKeys, level v from ends[v] to ends[v + 1]; the
  // old copies to free after them.
  std::vector<uint64_t>& keys = file->flushKeys;
  keys.clear();
  size_t ends[IOMaxMapLevels + 1] = {};
  for (int v = 0; v < file->depth; ++v) {
    const size_t first = keys.size();
    for (const uint64_t key : file->parked[v].dirtyKeys) {
      const IOMapLevel* parked = parkedLevel(file, v, key);
      if (parked && parked->dirty) keys.push_back(key);
    }
    const IOMapLevel* current = file->levels[v];
    if (current && current->dirty) keys.push_back(current->key);
    if (v > 0)
      for (size_t i = ends[v - 1]; i < first; ++i) keys.push_back(keys[i] >> 6);
    if (keys.size() - first > 1) {
      std::sort(keys.begin() + long(first), keys.end());
      keys.erase(std::unique(keys.begin() + long(first), keys.end()), keys.end());
    }
    ends[v] = first;
    ends[v + 1] = keys.size();
  }
  const size_t levelsEnd = keys.size();
  uint64_t left = levelsEnd;
  if (left == 0) return true;
  // Runs of up to 64 blocks: one for a commit's few, and a large flush
  // needs no long hole.
  IOBlockIndex run = IONilIndex;
  uint64_t inRun = 0;
  bool written = true;
  for (int v = 0; v < file->depth && written; ++v) {
    for (size_t i = ends[v]; i < ends[v + 1]; ++i) {
      const uint64_t key = keys[i];
      IOMapLevel* block = file->levels[v] && file->levels[v]->key == key ? file->levels[v] : parkedLevel(file, v, key);
      // One that went out alone meanwhile (a slot taken) is written.
      if (!block || !block->dirty) {
        --left;
        continue;
      }
      if (v + 1 < file->depth && !ioLoadAccess(file, v + 1, key >> 6, locked)) {
        written = false;
        break;
      }
      if (inRun == 0) {
        inRun = std::min<uint64_t>(left, 64);
        run = ioFileAllocate(file, inRun, locked);
        if (isNilIndex(run)) {
          inRun = 0;
          written = false;
          break;
        }
      }
      const IOBlockIndex at = run;
      run = run + 1;
      --inRun;
      --left;
      keys.push_back(IONilIndex);
      written = writeLevel(file, v, block, at, IODeviceWrite::Descriptor, locked, &keys.back());
      if (!written) {
        keys.pop_back();
        break;
      }
    }
  }
  // Blocks taken for ones that went out alone are given back unwritten.
  for (; inRun > 0; --inRun, run = run + 1) keys.push_back(run);
  if (!ioFileFreeEach(file, keys.data() + levelsEnd, keys.size() - levelsEnd, locked) || !written) return false;
  // Every dirty block had its key listed, and its parent's came after it.
  for (int v = 0; v < file->depth; ++v) {
    IOMapParking& parking = file->parked[v];
    for (const uint64_t key : parking.dirtyKeys)
      if (IOMapLevel* parked = parkedLevel(file, v, key)) parked->listed = false;
    parking.dirtyKeys.clear();
    if (IOMapLevel* current = file->levels[v]) {
      if (current->dirty) ksBugCheck("ioWriteMapLevels: Map left dirty");
      current->listed = false;
    }
  }
  return true;
}

bool ioSetAccess(IOFile* file, uint64_t first, IOBlockIndex index, uint64_t count, bool locked, uint64_t* next) {
  // The frees of a run share one hold of the system mutex, let go before a
  // map level is loaded or written (device transfers, allocations of their own).
  pthread_mutex_t* mutex = locked ? nullptr : file->system->mutex;
  bool holding = false;
  struct LetGo {
    pthread_mutex_t* mutex;
    bool& holding;
    ~LetGo() {
      if (holding) pthread_mutex_unlock(mutex);
    }
  } letGo{mutex, holding};
  // Set first: a rollback must drop the changed blocks even when this fails.
  file->changed = true;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t block = first + i;
    const bool loaded = file->depth > 0 && file->levels[0]->key == block >> 6;
    if (!loaded) {
      if (holding) pthread_mutex_unlock(mutex);
      holding = false;
      if (!ioLoadAccess(file, 0, block >> 6, locked)) return false;
    }
    IOMapLevel* level = file->levels[0];
    const IOBlockIndex old = level->entries[block & 63];
    level->entries[block & 63] = index + i;
    level->dirty = true;
    if (isNilIndex(old)) continue;
    // An entry of a map read from a damaged file may name any block (the
    // superblock, another partition): it is left where it is, never put on
    // a list that would hand it out again, and the database is damaged.
    if (!ioBlockInPartition(file->system, old, 1)) {
      ioMarkDamaged(file->system, "the map of file " + std::to_string(file->number) + " names block " +
                                      std::to_string(stripIndex(old)));
      continue;
    }
    if (mutex && !holding) {
      pthread_mutex_lock(mutex);
      holding = true;
    }
    if (!ioFileFree(file, old, true)) return false;
  }
  if (next) *next = first + count;
  return true;
}

bool ioBlockIndexOf(IOFile* file, uint64_t block, bool locked, IOBlockIndex* index) {
  *index = IONilIndex;
  if (block >= file->mappedBlocks || file->depth == 0) return true;
  const uint64_t key = block >> 6;
  if (file->levels[0]->key != key) {
    // A look-up changes nothing: a parked block answers where it lies.
    if (const IOMapLevel* parked = parkedLevel(file, 0, key)) {
      *index = parked->entries[block & 63];
      return true;
    }
    if (!ioLoadAccess(file, 0, key, locked)) return false;
  }
  *index = file->levels[0]->entries[block & 63];
  return true;
}

namespace {

bool setFileSize(IOFile* file, uint64_t size) {
  const uint64_t old = file->size;
  if (size < old) {
    if (!ioDropWriteCluster(file, false)) return false;
    // The cut frees what the written map names past the new end, so the
    // map is written first; then parked blocks past the end would name
    // blocks the cut frees, and the loads of the cut park the blocks they
    // replace: none outlives it.
    if (file->mappedBlocks > 1 && !ioWriteMapLevels(file, false)) return false;
    struct DropParked {
      IOFile* file;
      ~DropParked() { dropParked(file); }
    } drop{file};
    uint64_t mapped = 0;
    if (size != 0) {
      mapped = ioMappedBlockCount(size);
      if (!ioLoadAccess(file, 0, (mapped - 1) >> 6, false)) return false;
      IOMapLevel* level = file->levels[0];
      if (mapped % 64 != 0) {
        for (uint64_t slot = ((mapped - 1) & 63) + 1; slot < 64 && !isNilIndex(level->entries[slot]); ++slot) {
          if (!ioFileFree(file, level->entries[slot], false)) return false;
          level->entries[slot] = IONilIndex;
        }
      }
      level->dirty = true;
      if (file->depth > 1 && !ioTruncateAccess(file, 1, (mapped - 1) >> 6)) return false;
    } else {
      IOBlockIndex root;
      if (!ioFlushAccess(file, false, &root)) return false;
      if (!ioFileFree(file, root, false)) return false;
      file->root = IONilIndex;
      file->depth = 0;
      freeLevels(file);
    }
    file->size = size;
    file->readCluster = IONilCluster;
    file->writeCluster = IONilCluster;
    file->mappedBlocks = mapped;
    file->changed = true;
    return true;
  }
  static const uint8_t zeros[IOBlockSize] = {};
  uint64_t at = old;
  while (at < size) {
    uint64_t piece = at % IOBlockSize ? IOBlockSize - at % IOBlockSize : IOBlockSize;
    if (piece > size - at) piece = size - at;
    if (!ioWritePlainFile(file, zeros, at, piece, false)) return false;
    at += piece;
  }
  return true;
}

}  // namespace

bool IOSetFileSize(IOFile* file, uint64_t size) {
  if (!file) return false;
  KSMutexGuard guard(file->mutex);
  if (!file->transaction) return false;
  return setFileSize(file, size) || ioRefuseOnDamage(file->system, file->transaction);
}
