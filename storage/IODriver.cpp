// The driver record, the generic operations in front of the slots, the
// descriptor store and block positions.
//
// Transfers use positioned reads and writes (pread/pwrite): the seek and the
// transfer of one call are one system call, so a transfer never depends on a
// file offset shared with another thread, and the driver kinds still
// serialise their transfers as their contract says.

#include "IODriver.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "IOBlockKeep.h"
#include "KSCache.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr size_t kDescrEntrySize = sizeof(IOBlockIndex) + IODDescrSize;
constexpr uint64_t kDescrHashModulus = 2715599;

uint32_t iodDescrHash(const void* key) {
  IOBlockIndex index;
  std::memcpy(&index, key, sizeof index);
  return static_cast<uint32_t>(index % kDescrHashModulus);
}

int iodDescrEqual(const void* key, const void* data) { return std::memcmp(key, data, sizeof(IOBlockIndex)) == 0; }

// The counters outside the descriptor mutex are plain additions that may
// miss a count under contention, as the statistics allow; relaxed atomic
// loads and stores keep them free of torn values without a locked add.
void count(uint64_t& counter, uint64_t amount = 1) {
  std::atomic_ref<uint64_t> shared(counter);
  shared.store(shared.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}
uint64_t counted(uint64_t& counter) { return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed); }

unsigned char* descrBytes(void* entry) { return static_cast<unsigned char*>(entry) + sizeof(IOBlockIndex); }

// Undoes everything IODriverInit made except the record itself.
void releaseCommon(IODriver* driver) {
  {
    KSMutexGuard guard(driver->tableMutex);
    for (uint32_t i = 0; i < driver->partitionCapacity; ++i)
      if (driver->partitions[i]) iodReleasePartitionUnlocked(driver->partitions[i]);
    for (uint32_t i = 0; i < driver->deviceCapacity; ++i)
      if (driver->devices[i]) iodReleaseDeviceUnlocked(driver->devices[i]);
  }
  ksZoneFree(driver->zone, driver->partitions);
  ksZoneFree(driver->zone, driver->devices);
  kscacheDestroy(driver->descriptorCache);
  ksZoneRelease(driver->descriptorZone);
  delete driver->keep;
  driver->keep = nullptr;
  ksMutexDestroy(driver->zone, driver->descriptorMutex);
  ksMutexDestroy(driver->zone, driver->tableMutex);
}

struct Placement {
  int file;
  uint64_t position;  // in blocks
};

// Looks the partition up under the table mutex; the caller transfers outside it.
Placement place(IODriver* driver, IOBlockIndex index, const char* operation) {
  const uint16_t number = indexPartition(index);
  Placement placement{};
  KSMutexGuard guard(driver->tableMutex);
  if (number >= driver->partitionCapacity || !driver->partitions[number])
    ksBugCheck("%s: Undefined partition %d", operation, number);
  const IODevicePartition* partition = driver->partitions[number];
  placement.file = partition->device->file;
  placement.position = partition->base + indexBlock(index);
  return placement;
}

// The positioned write beneath every device write (a test may put one of
// its own there, iodSetWriteCall).
std::atomic<IODWriteCall> writeCall{nullptr};
// The measure beneath iodHostRoom (a test's, iodSetHostRoomCall).
std::atomic<IODHostRoomCall> hostRoomCall{nullptr};

int64_t transferAt(bool writing, int file, void* bytes, uint64_t length, uint64_t position) {
  const IODWriteCall call = writing ? writeCall.load(std::memory_order_acquire) : nullptr;
  uint64_t done = 0;
  while (done < length) {
    errno = 0;
    ssize_t moved = writing ? (call ? call : pwrite)(file, static_cast<const char*>(bytes) + done, length - done,
                                                     static_cast<off_t>(position + done))
                            : pread(file, static_cast<char*>(bytes) + done, length - done,
                                    static_cast<off_t>(position + done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += static_cast<uint64_t>(moved);
  }
  return static_cast<int64_t>(done);
}

uint64_t transfer(IODriver* driver, IOBlockIndex index, void* bytes, uint64_t length, bool writing) {
  const char* operation = writing ? "IODWrite" : "IODRead";
  Placement placement = place(driver, index, operation);
  // Block positions beyond what a file offset can hold cannot be reached:
  // for a write, a file too large, as a file-size limit would answer.
  if (placement.position > static_cast<uint64_t>(INT64_MAX) >> IOBlockShift ||
      length > static_cast<uint64_t>(INT64_MAX) - (placement.position << IOBlockShift)) {
    if (writing) {
      errno = EFBIG;
      return 0;
    }
    ksBugCheck("IODRead: Read seek failed %" PRIx64, placement.position << IOBlockShift);
  }
  const uint64_t position = placement.position << IOBlockShift;
  int64_t done = transferAt(writing, placement.file, bytes, length, position);
  if (done == static_cast<int64_t>(length)) return length;
  // A full file system, a file-size limit or a device error: the caller's
  // failure to carry. A short write without an error is a full disk.
  if (writing) {
    if (errno == 0) errno = ENOSPC;
    return 0;
  }
  ksBugCheck("%s: failed %d %08" PRIx64 " %08" PRIx64 " vs %08" PRIx64, operation, indexPartition(index),
             indexBlock(index), length, static_cast<uint64_t>(done));
}

// Without syncData (the plain driver under tests) the descriptor is only
// checked as fdatasync checks it, so that a test still sees a device that
// cannot be synced fail (a pipe or a socket: EINVAL), without the wait.
bool flushDevice(int file, bool syncData) {
  if (syncData) return fdatasync(file) == 0;
  struct stat status {};
  if (fstat(file, &status) != 0) return false;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) return true;
  errno = EINVAL;
  return false;
}

constexpr uint32_t kMostPieces = IODMostRunPieces;
static_assert(kMostPieces <= IOV_MAX);

// A positioned vectored write of every piece (at most kMostPieces); the
// bytes written. A test's write call (iodSetWriteCall) gets the run as one
// write of its bytes laid end to end, as the device gets it.
int64_t writeRunAt(int file, const iovec* pieces, uint32_t count, uint64_t length, uint64_t position) {
  if (writeCall.load(std::memory_order_acquire)) {
    std::unique_ptr<char[]> bytes(new char[length]);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(bytes.get() + at, pieces[i].iov_base, pieces[i].iov_len);
      at += pieces[i].iov_len;
    }
    return transferAt(true, file, bytes.get(), length, position);
  }
  iovec rest[kMostPieces];
  std::copy(pieces, pieces + count, rest);
  iovec* next = rest;
  int left = int(count);
  uint64_t done = 0;
  while (done < length && left > 0) {
    errno = 0;
    const ssize_t moved = pwritev(file, next, left, static_cast<off_t>(position + done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += uint64_t(moved);
    // A short transfer goes on where it stopped.
    for (uint64_t skip = uint64_t(moved); left > 0 && skip > 0;) {
      if (skip >= next->iov_len) {
        skip -= next->iov_len;
        ++next;
        --left;
      } else {
        next->iov_base = static_cast<char*>(next->iov_base) + skip;
        next->iov_len -= skip;
        skip = 0;
      }
    }
  }
  return static_cast<int64_t>(done);
}

}  // namespace

struct IODGather {
  struct Piece {
    uint64_t offset;  // in bytes
    uint64_t length;
    IOBlockIndex index;
    IODeviceWrite kind;
  };
  IODriver* driver;
  std::vector<uint8_t> bytes;
  std::vector<Piece> pieces;
  IOBlockIndex low = UINT64_MAX, high = 0;  // the blocks the pieces span, [low, high)
  int error = 0;  // errno of the first refused send, 0 while none
};

namespace {

// The gather the calling thread holds open, if any.
thread_local IODGather* openGather = nullptr;

// The pieces that share no block with another piece, in block order, in runs
// of adjacent blocks; false (nothing merged) when two share a block: then
// they go out one by one in the order given.
bool mergeable(std::vector<IODGather::Piece>& pieces) {
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const IODGather::Piece& a, const IODGather::Piece& b) { return a.index < b.index; });
  for (size_t i = 1; i < pieces.size(); ++i)
    if (pieces[i - 1].index + (pieces[i - 1].length >> IOBlockShift) > pieces[i].index) return false;
  return true;
}

// Writes pieces [first, end), adjacent on one partition, as one transfer.
int sendRun(IODGather* gather, const std::vector<IODGather::Piece>& pieces, size_t first, size_t end) {
  IODriver* driver = gather->driver;
  const size_t count = end - first;
  IOBlockKeep::Write writes[kMostPieces];
  iovec vector[kMostPieces];
  for (size_t i = 0; i < count; ++i) {
    const IODGather::Piece& piece = pieces[first + i];
    vector[i] = iovec{gather->bytes.data() + piece.offset, size_t(piece.length)};
    writes[i] = IOBlockKeep::Write{piece.length, piece.index, vector[i].iov_base, piece.kind >= IODeviceWrite::Kept,
                                   piece.kind == IODeviceWrite::ListPage, 0};
  }
  driver->keep->beginWrites(writes, count);
  int result = 1;
  if (driver->writeRun && count > 1) {
    result = driver->writeRun(driver, vector, uint32_t(count), pieces[first].index);
  } else {
    for (size_t i = 0; i < count && result == 1; ++i)
      result = driver->write(driver, vector[i].iov_base, vector[i].iov_len, pieces[first + i].index);
  }
  const int error = errno;
  driver->keep->endWrites(writes, count, result == 1);
  errno = error;
  return result;
}

// Sends and forgets every held piece; false once a send was refused (this
// one or an earlier one), errno in gather->error. A refused gather sends
// nothing more and keeps every piece, in the order given, until its end:
// the device may lack any of them, and this thread's reads are answered
// from them (readAround).
bool sendGathered(IODGather* gather) {
  if (gather->error) return false;
  std::vector<IODGather::Piece> pieces;
  pieces.swap(gather->pieces);
  const IOBlockIndex low = gather->low, high = gather->high;
  gather->low = UINT64_MAX;
  gather->high = 0;
  const bool merge = mergeable(pieces);
  if (!merge) {
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const IODGather::Piece& a, const IODGather::Piece& b) { return a.offset < b.offset; });
  }
  for (size_t first = 0; first < pieces.size();) {
    size_t end = first + 1;
    while (merge && end < pieces.size() && end - first < kMostPieces &&
           indexPartition(pieces[end].index) == indexPartition(pieces[first].index) &&
           pieces[end - 1].index + (pieces[end - 1].length >> IOBlockShift) == pieces[end].index)
      ++end;
    errno = 0;
    if (sendRun(gather, pieces, first, end) != 1) {
      gather->error = errno ? errno : EIO;
      std::stable_sort(pieces.begin(), pieces.end(),
                       [](const IODGather::Piece& x, const IODGather::Piece& y) { return x.offset < y.offset; });
      gather->pieces.swap(pieces);
      gather->low = low;
      gather->high = high;
      return false;
    }
    first = end;
  }
  gather->bytes.clear();
  // The pieces' room goes back to the gather for its next pieces.
  if (gather->pieces.empty()) {
    pieces.clear();
    gather->pieces.swap(pieces);
  }
  return true;
}

// The bytes [index, index + length) the gather holds, copied over
// destination in the order given; the blocks they cover marked in covered.
void overlayHeld(const IODGather* gather, uint8_t* destination, uint64_t length, IOBlockIndex index,
                 std::vector<bool>& covered) {
  const uint64_t end = index + (length + IOBlockSize - 1) / IOBlockSize;
  for (const IODGather::Piece& piece : gather->pieces) {
    const IOBlockIndex pieceEnd = piece.index + (piece.length >> IOBlockShift);
    if (pieceEnd <= index || piece.index >= end) continue;
    const IOBlockIndex from = std::max(index, piece.index), to = std::min(end, pieceEnd);
    const uint64_t at = (from - index) * IOBlockSize;
    const uint64_t bytes = std::min((to - index) * IOBlockSize, length) - at;
    std::memcpy(destination + at, gather->bytes.data() + piece.offset + (from - piece.index) * IOBlockSize, bytes);
    for (IOBlockIndex block = from; block < to; ++block) covered[block - index] = true;
  }
}

// The thread's open gather when it holds any block of [index, index +
// length) on driver, else null.
IODGather* holding(IODriver* driver, uint64_t length, IOBlockIndex index) {
  IODGather* gather = openGather;
  if (!gather || gather->driver != driver || gather->pieces.empty()) return nullptr;
  const IOBlockIndex end = index + std::max<uint64_t>((length + IOBlockSize - 1) >> IOBlockShift, 1);
  if (index >= gather->high || end <= gather->low) return nullptr;
  for (const IODGather::Piece& piece : gather->pieces)
    if (piece.index < end && index < piece.index + (piece.length >> IOBlockShift)) return gather;
  return nullptr;
}

// Before a device transfer of [index, index + length) on this thread: the
// open gather goes out first when it holds any of those blocks (a refusal
// stays with the gather, for its owner). Null when it went out (or holds
// none of them); the refused gather otherwise.
IODGather* sendIfHeld(IODriver* driver, uint64_t length, IOBlockIndex index) {
  IODGather* gather = holding(driver, length, index);
  return gather && !sendGathered(gather) ? gather : nullptr;
}

// A read on this thread of blocks a refused gather holds: those blocks are
// answered from it (the device may never have received them), the others
// by read, run by run.
int readAround(IODGather* gather, uint8_t* destination, uint64_t length, IOBlockIndex index,
               const std::function<int(uint8_t*, uint64_t, IOBlockIndex)>& read) {
  const uint64_t blocks = (length + IOBlockSize - 1) / IOBlockSize;
  std::vector<bool> covered(blocks, false);
  overlayHeld(gather, destination, length, index, covered);
  for (uint64_t block = 0; block < blocks;) {
    if (covered[block]) {
      ++block;
      continue;
    }
    uint64_t end = block + 1;
    while (end < blocks && !covered[end]) ++end;
    const uint64_t at = block * IOBlockSize;
    const int result = read(destination + at, std::min(end * IOBlockSize, length) - at, index + block);
    if (result != 1) return result;
    block = end;
  }
  return 1;
}

// Copies a write into the gather, after what it holds.
void holdPiece(IODGather* gather, const void* source, uint64_t length, IOBlockIndex index, IODeviceWrite kind) {
  const uint64_t offset = gather->bytes.size();
  const auto* from = static_cast<const uint8_t*>(source);
  gather->bytes.insert(gather->bytes.end(), from, from + length);
  gather->pieces.push_back(IODGather::Piece{offset, length, index, kind});
  gather->low = std::min(gather->low, index);
  gather->high = std::max(gather->high, index + (length >> IOBlockShift));
}

// An ungathered write of this thread over blocks a refused gather holds:
// the gather takes its bytes too (after its own), so that the thread's
// reads meet the newest.
void holdAfterRefusal(IODGather* gather, const void* source, uint64_t length, IOBlockIndex index,
                      IODeviceWrite kind) {
  if (gather) holdPiece(gather, source, length, index, kind);
}

}  // namespace

// Frees up to count entries from the front of the list; the rest of it.
static IODTruncation* freeFront(IODriver* driver, IODTruncation* truncations, uint32_t count) {
  for (; truncations && count; --count) {
    IODTruncation* next = truncations->next;
    if (truncations->device) iodReleaseDevice(truncations->device);
    ksZoneFree(driver->zone, truncations);
    truncations = next;
  }
  return truncations;
}

// --- Driver record -------------------------------------------------------

IODriver* IODriverInit(IOSystem* system, KSZone* zone, const char* databasePath, IODriver* driver,
                       IODescrBuffer* reader, char** error) {
  driver->system = system;
  driver->zone = zone;
  driver->descriptorMutex = ksMutexCreate(zone);
  driver->tableMutex = ksMutexCreate(zone);
  driver->retainCount = 1;
  driver->deviceCapacity = 0;
  driver->devices = nullptr;
  driver->partitionCapacity = 0;
  driver->partitions = nullptr;
  driver->descriptorZone = ksZoneCreate("IODescrs", 0x40000, 0x40000, 0x20000);
  driver->descriptorCache = kscacheCreate(driver->descriptorZone, iodDescrHash, iodDescrEqual);
  driver->keep = new IOBlockKeep(kIOKeepBytes);
  driver->read = nullptr;
  driver->hint = nullptr;
  driver->write = nullptr;
  driver->writeRun = nullptr;
  driver->dropWrites = nullptr;
  driver->sync = nullptr;
  driver->size = nullptr;
  driver->close = nullptr;
  driver->memorySize = nullptr;
  driver->statistics = nullptr;
  driver->setSyncCommit = nullptr;
  driver->syncCommit = nullptr;
  driver->reads = driver->descriptorReads = driver->descriptorHits = driver->descriptorWrites = 0;
  driver->writes = driver->blocksRead = driver->blocksWritten = driver->syncs = 0;
  if (!iodReadDescription(driver, databasePath, reader, true, false, error)) {
    releaseCommon(driver);
    return nullptr;
  }
  return driver;
}

void IODriverRetain(IODriver* driver) {
  KSMutexGuard descriptors(driver->descriptorMutex);
  KSMutexGuard tables(driver->tableMutex);
  ++driver->retainCount;
}

void IODriverRelease(IODriver* driver) {
  {
    KSMutexGuard descriptors(driver->descriptorMutex);
    KSMutexGuard tables(driver->tableMutex);
    if (--driver->retainCount > 0) return;
  }
  if (driver->close) driver->close(driver);
  KSZone* zone = driver->zone;
  releaseCommon(driver);
  ksZoneFree(zone, driver);
}

// --- Generic operations ----------------------------------------------------

namespace {

// Reads only consult the keep: filling it at every read churns it under
// random lookups (each fill drops the oldest run) for no commit's gain, since
// what a commit reads back is what the commit before wrote.
int readThrough(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index) {
  count(driver->reads);
  count(driver->blocksRead, length >> IOBlockShift);
  // First: the keep may still hold what a gathered write replaces.
  auto read = [driver](uint8_t* to, uint64_t bytes, IOBlockIndex at) {
    if (driver->keep->read(to, bytes, at, nullptr)) return 1;
    return driver->read(driver, to, bytes, at);
  };
  if (IODGather* refused = sendIfHeld(driver, length, index))
    return readAround(refused, static_cast<uint8_t*>(destination), length, index, read);
  return read(static_cast<uint8_t*>(destination), length, index);
}

int writeThrough(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index, bool keep,
                 bool listPage = false) {
  holdAfterRefusal(sendIfHeld(driver, length, index), source, length, index,
                   listPage ? IODeviceWrite::ListPage : keep ? IODeviceWrite::Kept : IODeviceWrite::Plain);
  {
    KSMutexGuard guard(driver->descriptorMutex);
    driver->writes++;
    driver->blocksWritten += length >> IOBlockShift;
    if (void* entry = kscacheFind(driver->descriptorCache, &index)) {
      kscacheRemove(driver->descriptorCache, entry);
      kscacheRelease(driver->descriptorCache, entry);
    }
  }
  const uint64_t ticket = driver->keep->beginWrite(length, index, keep, listPage);
  const int result = driver->write(driver, source, length, index);
  driver->keep->endTransfer(ticket, index, source, result == 1);
  return result;
}

}  // namespace

int IODriverRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index) {
  return readThrough(driver, destination, length, index);
}

int IODriverWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  return writeThrough(driver, source, length, index, false);
}

int IODriverWriteKept(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  return writeThrough(driver, source, length, index, true);
}

int IODriverWriteListPage(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  return writeThrough(driver, source, length, index, true, true);
}

void IODriverHint(IODriver* driver, uint64_t length, IOBlockIndex index) { driver->hint(driver, length, index); }

void IODriverDropWrites(IODriver* driver, const std::vector<std::pair<IOBlockIndex, uint64_t>>& runs) {
  if (!driver->dropWrites || runs.empty()) return;
  {
    KSMutexGuard guard(driver->descriptorMutex);
    for (const auto& [index, blocks] : runs)
      for (uint64_t i = 0; i < blocks; ++i) {
        const IOBlockIndex block = index + i;
        if (void* entry = kscacheFind(driver->descriptorCache, &block)) {
          kscacheRemove(driver->descriptorCache, entry);
          kscacheRelease(driver->descriptorCache, entry);
        }
      }
  }
  for (const auto& [index, blocks] : runs) driver->keep->drop(blocks << IOBlockShift, index);
  driver->dropWrites(driver, runs.data(), runs.size());
}

int IODriverSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
                 IODTruncation* truncations) {
  {
    KSMutexGuard guard(driver->descriptorMutex);
    driver->syncs++;
  }
  if (openGather && openGather->driver == driver) sendGathered(openGather);
  driver->keep->drop(length, index);
  // A cut file reads zeros where kept runs may lie.
  if (truncations) driver->keep->dropAll();
  // Not held across the sync: writes and reads of other threads go on while
  // it waits on the disk (each kind orders its own steps).
  return driver->sync(driver, description, length, index, truncations);
}

uint64_t IODriverSize(IODriver* driver) {
  KSMutexGuard guard(driver->descriptorMutex);
  return driver->size(driver);
}

void IODriverStatistics(IODriver* driver, IOStorageStatistics* statistics) {
  {
    KSMutexGuard guard(driver->descriptorMutex);
    KSCacheStatistics cache;
    kscacheStatistics(driver->descriptorCache, &cache);
    statistics->allocatedBlocks = driver->size(driver);
    statistics->freeBlocks = 0;
    statistics->descriptorReads = driver->descriptorReads;
    statistics->descriptorWrites = counted(driver->descriptorWrites);
    statistics->descriptorHits = driver->descriptorHits;
    statistics->descriptorCacheBytes = cache.bytesHeld;
    statistics->descriptorCacheEntries = cache.entryCount;
    statistics->descriptorCacheSize = 0;
    statistics->reads = counted(driver->reads);
    statistics->blocksRead = counted(driver->blocksRead);
    statistics->writes = driver->writes;
    statistics->blocksWritten = driver->blocksWritten;
    statistics->syncs = driver->syncs;
  }
  driver->statistics(driver, statistics);
}

void IODriverSetSyncCommit(IODriver* driver, int flag) { driver->setSyncCommit(driver, flag); }
int IODriverSyncCommit(IODriver* driver) { return driver->syncCommit(driver); }

// --- Descriptor store ------------------------------------------------------

namespace {

// The store's entry of index with the block's new bytes; descriptor mutex
// held, the caller releases the entry.
void* storeDescr(IODriver* driver, const void* source, IOBlockIndex index) {
  void* entry = kscacheFind(driver->descriptorCache, &index);
  if (!entry) {
    entry = kscacheAdd(driver->descriptorCache, &index, kDescrEntrySize);
    std::memcpy(entry, &index, sizeof index);
  }
  std::memcpy(descrBytes(entry), source, IODDescrSize);
  return entry;
}

}  // namespace

int IODriverWriteDescr(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  if (length != IODDescrSize) ksBugCheck("IODriverWriteDescr: Descr write illegal size %d", static_cast<int>(length));
  holdAfterRefusal(sendIfHeld(driver, length, index), source, length, index, IODeviceWrite::Descriptor);
  count(driver->descriptorWrites);
  KSMutexGuard guard(driver->descriptorMutex);
  void* entry = storeDescr(driver, source, index);
  driver->keep->drop(length, index);
  int result = driver->write(driver, source, length, index);
  kscacheRelease(driver->descriptorCache, entry);
  return result;
}

int IODriverReadDescr(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index) {
  if (length != IODDescrSize) ksBugCheck("IODriverReadDescr: Descr read illegal size %d", static_cast<int>(length));
  KSMutexGuard guard(driver->descriptorMutex);
  int result = 1;
  void* entry = kscacheFind(driver->descriptorCache, &index);
  if (entry) {
    driver->descriptorHits++;
  } else {
    entry = kscacheAdd(driver->descriptorCache, &index, kDescrEntrySize);
    std::memcpy(entry, &index, sizeof index);
    auto read = [driver](uint8_t* to, uint64_t bytes, IOBlockIndex at) { return driver->read(driver, to, bytes, at); };
    IODGather* refused = sendIfHeld(driver, length, index);
    result = refused ? readAround(refused, descrBytes(entry), length, index, read)
                     : read(descrBytes(entry), length, index);
    // Never keep bytes that a failed read left behind.
    if (result != 1) kscacheRemove(driver->descriptorCache, entry);
  }
  std::memcpy(destination, descrBytes(entry), IODDescrSize);
  driver->descriptorReads++;
  kscacheRelease(driver->descriptorCache, entry);
  return result;
}

void IODriverForgetDescr(IODriver* driver, IOBlockIndex index) {
  KSMutexGuard guard(driver->descriptorMutex);
  if (void* entry = kscacheFind(driver->descriptorCache, &index)) {
    kscacheRemove(driver->descriptorCache, entry);
    kscacheRelease(driver->descriptorCache, entry);
  }
}

void IODriverDescrStatistics(IODriver* driver, KSCacheStatistics* statistics) {
  KSMutexGuard guard(driver->descriptorMutex);
  kscacheStatistics(driver->descriptorCache, statistics);
}

// --- Gathered writes ---------------------------------------------------------

namespace {

// A gather holds at most this many bytes: a file that writes more sends
// what it holds and gathers on, so a large commit is not copied whole.
constexpr size_t kMostGatheredBytes = size_t(1) << 20;
// The thread's last gather, kept for its next commit with its buffers.
thread_local std::unique_ptr<IODGather> spareGather;

}  // namespace

IODGather* IODriverBeginGather(IODriver* driver) {
  if (openGather) ksBugCheck("IODriverBeginGather: a gather is open on this thread");
  if (spareGather) {
    openGather = spareGather.release();
  } else {
    openGather = new IODGather{};
    // What a commit of a few small files gathers, without growing.
    openGather->bytes.reserve(16 << 10);
    openGather->pieces.reserve(16);
  }
  openGather->driver = driver;
  return openGather;
}

void IODriverGatherWrite(IODGather* gather, const void* source, uint64_t length, IOBlockIndex index,
                         IODeviceWrite kind) {
  IODriver* driver = gather->driver;
  if (kind == IODeviceWrite::Descriptor && length != IODDescrSize)
    ksBugCheck("IODriverGatherWrite: Descr write illegal size %d", static_cast<int>(length));
  // What a write through the generic operations would do before its
  // transfer: the store never holds older bytes than these. The keep is
  // left as the device is until the send (beginWrite drops what the run
  // overlaps); this thread's reads send the gather before they ask it.
  if (kind == IODeviceWrite::Descriptor) count(driver->descriptorWrites);
  {
    KSMutexGuard guard(driver->descriptorMutex);
    if (kind != IODeviceWrite::Descriptor) {
      driver->writes++;
      driver->blocksWritten += length >> IOBlockShift;
    }
    if (kind == IODeviceWrite::Descriptor) {
      kscacheRelease(driver->descriptorCache, storeDescr(driver, source, index));
    } else if (void* entry = kscacheFind(driver->descriptorCache, &index)) {
      kscacheRemove(driver->descriptorCache, entry);
      kscacheRelease(driver->descriptorCache, entry);
    }
  }
  holdPiece(gather, source, length, index, kind);
  if (gather->bytes.size() >= kMostGatheredBytes) sendGathered(gather);
}

int IODriverEndGather(IODGather* gather) {
  if (openGather == gather) openGather = nullptr;
  const bool sent = sendGathered(gather);
  const int error = gather->error;
  gather->error = 0;
  gather->pieces.clear();
  gather->bytes.clear();
  gather->low = UINT64_MAX;
  gather->high = 0;
  if (gather->bytes.capacity() <= kMostGatheredBytes) spareGather.reset(gather);
  else delete gather;
  if (sent) return 1;
  errno = error;
  return 0;
}

// --- Keep of recently moved runs -------------------------------------------

void IODriverForgetKept(IODriver* driver) { driver->keep->dropAll(); }

uint64_t IODriverKeptReads(IODriver* driver) { return driver->keep->hits(); }

// --- Device positions --------------------------------------------------------

uint64_t IODWrite(IODriver* driver, IOBlockIndex index, const void* source, uint64_t length) {
  return transfer(driver, index, const_cast<void*>(source), length, true);
}

uint64_t IODWriteRun(IODriver* driver, IOBlockIndex index, const iovec* pieces, uint32_t count) {
  if (count > kMostPieces) ksBugCheck("IODWriteRun: %u pieces", count);
  uint64_t length = 0;
  for (uint32_t i = 0; i < count; ++i) length += pieces[i].iov_len;
  const Placement placement = place(driver, index, "IODWriteRun");
  if (placement.position > static_cast<uint64_t>(INT64_MAX) >> IOBlockShift ||
      length > static_cast<uint64_t>(INT64_MAX) - (placement.position << IOBlockShift)) {
    errno = EFBIG;
    return 0;
  }
  if (writeRunAt(placement.file, pieces, count, length, placement.position << IOBlockShift) ==
      static_cast<int64_t>(length))
    return length;
  if (errno == 0) errno = ENOSPC;
  return 0;
}

uint64_t IODRead(IODriver* driver, IOBlockIndex index, void* destination, uint64_t length) {
  return transfer(driver, index, destination, length, false);
}

bool iodReadNamed(IODriver* driver, IOBlockIndex index, void* destination, uint64_t length) {
  // The device stays retained across the transfer: a partition removed and
  // its device released meanwhile keep the descriptor open until the read
  // is done, so it never reads a file that took the descriptor's number.
  const uint16_t number = indexPartition(index);
  IODevice* device = nullptr;
  uint64_t position = 0;
  {
    KSMutexGuard guard(driver->tableMutex);
    if (number < driver->partitionCapacity && driver->partitions[number]) {
      const IODevicePartition* partition = driver->partitions[number];
      device = partition->device;
      ++device->retainCount;
      position = (partition->base + indexBlock(index)) << IOBlockShift;
    }
  }
  const bool read = device &&
                    indexBlock(index) <= (static_cast<uint64_t>(INT64_MAX) >> IOBlockShift) - (length >> IOBlockShift) &&
                    transferAt(false, device->file, destination, length, position) == static_cast<int64_t>(length);
  if (device) iodReleaseDevice(device);
  if (!read) errno = EIO;
  return read;
}

bool iodBlockPosition(IODriver* driver, IOBlockIndex index, int* file, uint64_t* position, uint32_t* deviceIndex) {
  const uint16_t number = indexPartition(index);
  KSMutexGuard guard(driver->tableMutex);
  if (number >= driver->partitionCapacity || !driver->partitions[number]) return false;
  const IODevicePartition* partition = driver->partitions[number];
  *file = partition->device->file;
  *position = (partition->base + indexBlock(index)) << IOBlockShift;
  if (deviceIndex) *deviceIndex = partition->device->tableIndex;
  return true;
}

uint64_t iodHostRoom(IODriver* driver, uint16_t partition) {
  int file = -1;
  {
    KSMutexGuard guard(driver->tableMutex);
    if (partition >= driver->partitionCapacity || !driver->partitions[partition]) return UINT64_MAX;
    const IODevice* device = driver->partitions[partition]->device;
    if (!device->plainFile) return UINT64_MAX;
    file = device->file;
  }
  if (const IODHostRoomCall call = hostRoomCall.load(std::memory_order_acquire)) return call(file);
  struct statvfs volume {};
  if (fstatvfs(file, &volume) != 0) return UINT64_MAX;
  return uint64_t(volume.f_bavail) * uint64_t(volume.f_frsize ? volume.f_frsize : volume.f_bsize);
}

uint64_t IODriverBlocksSent(IODriver* driver) {
  KSMutexGuard guard(driver->descriptorMutex);
  return driver->blocksWritten + counted(driver->descriptorWrites);
}

void iodSetWriteCall(IODWriteCall call) { writeCall.store(call, std::memory_order_release); }

void iodSetHostRoomCall(IODHostRoomCall call) { hostRoomCall.store(call, std::memory_order_release); }

int iodWriteFailure(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT ? ENOSPC : EIO; }

bool iodFlushDevices(IODriver* driver, IODTruncation* truncations, bool syncData) {
  // Retained so that a device dropped meanwhile keeps its file open until
  // the flush is done; the table mutex is not held across the fsyncs.
  uint32_t count = 0;
  IODevice** devices = nullptr;
  {
    KSMutexGuard guard(driver->tableMutex);
    devices = static_cast<IODevice**>(ksZoneCalloc(driver->zone, driver->deviceCapacity + 1, sizeof(IODevice*)));
    for (uint32_t i = 0; i < driver->deviceCapacity; ++i) {
      if (!driver->devices[i]) continue;
      ++driver->devices[i]->retainCount;
      devices[count++] = driver->devices[i];
    }
  }
  // fdatasync: the device files' contents and the size needed to read them
  // back reach the disk; their time stamps need not, so the inode is not
  // written at every commit.
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) ok = flushDevice(devices[i]->file, syncData);
  {
    KSMutexGuard guard(driver->tableMutex);
    for (uint32_t i = 0; i < count; ++i) iodReleaseDeviceUnlocked(devices[i]);
  }
  ksZoneFree(driver->zone, devices);
  // The cuts follow a durable description that no longer uses the tails:
  // one that fails leaves a longer file and nothing lost, so it is logged
  // and the commit stands.
  for (; ok && truncations; truncations = freeFront(driver, truncations, 1)) {
    if (ksfTruncate(truncations->file, static_cast<int64_t>(truncations->length << IOBlockShift)) != 0) continue;
    char* path = truncations->device ? iodDevicePath(truncations->device) : nullptr;
    ksLogMessage("Cannot cut device file %s to %" PRIu64 " blocks: %s", path ? path : "?", truncations->length,
                 std::strerror(errno));
    ksZoneFree(nullptr, path);
  }
  iodFreeTruncations(driver, truncations);
  return ok;
}

void iodFreeTruncations(IODriver* driver, IODTruncation* truncations) {
  freeFront(driver, truncations, UINT32_MAX);
}
