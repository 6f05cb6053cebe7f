// The cached raw-device driver; the contract, the page states and the I/O
// thread's loop are in IORawDriver.h. Every function here that touches the
// cache expects the driver mutex held unless it takes it itself (the slots
// and the thread).

#include "IORawDriver.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "IOMessage.h"
#include "KSDiagnostics.h"
#include "KSPrimes.h"
#include "KSThread.h"
#include "KSVoidBTree.h"
#include "KSZone.h"

namespace {

constexpr uint32_t kStateShift = 28;
constexpr uint32_t kDetached = 1u << 27;
constexpr uint32_t kCallerRead = 1u << 26;  // read-pending by a caller, not in the tree
constexpr uint32_t kWaiterMask = 0xFFFF;

IORawDriver* raw(IODriver* driver) { return static_cast<IORawDriver*>(driver); }

IORawPageState state(const IORawPage* page) { return static_cast<IORawPageState>(page->stateWord >> kStateShift); }
void setState(IORawPage* page, IORawPageState value) {
  page->stateWord = (page->stateWord & ~(0xFu << kStateShift)) | (static_cast<uint32_t>(value) << kStateShift);
}
bool detached(const IORawPage* page) { return page->stateWord & kDetached; }
uint32_t waiters(const IORawPage* page) { return page->stateWord & kWaiterMask; }

// --- Device steps ------------------------------------------------------------

bool ownFlush(IODriver* driver, IODTruncation* truncations) { return iodFlushDevices(driver, truncations); }
const IORawDeviceOps kOwnDeviceOps = {IODRead, IODWrite, ownFlush};

// --- Trees keyed by block index ---------------------------------------------

int32_t comparePage(void*, const void* key, const void* element) {
  return iordCompareIndex(*static_cast<const IOBlockIndex*>(key), static_cast<const IORawPage*>(element)->index);
}

KSVoidBTree* newPageTree(IORawDriver* d) { return ksvbCreateInZone(d->zone, nullptr, comparePage); }

// The first page at or after index; NULL when none.
IORawPage* firstFrom(KSVoidBTree* tree, IOBlockIndex index) {
  ksvbFind(tree, &index);
  return static_cast<IORawPage*>(ksvbCurrent(tree));
}

// --- Hash ------------------------------------------------------------------------

uint32_t bucketOf(const IORawDriver* d, IOBlockIndex index) {
  return static_cast<uint32_t>(indexLowWord(index) * 1023u) % d->hashSize;
}

uint64_t filterBit(IOBlockIndex index) { return uint64_t{1} << ((index * 0x9E3779B97F4A7C15ull) >> 58); }

// The bucket of the next block of a run is on its way while this one's is used.
void prefetchBucket(const IORawDriver* d, IOBlockIndex index) { __builtin_prefetch(&d->buckets[bucketOf(d, index)]); }

IORawPage* hashFind(IORawDriver* d, IOBlockIndex index) {
  IORawBucket& bucket = d->buckets[bucketOf(d, index)];
  if (!(bucket.filter & filterBit(index))) return nullptr;
  uint64_t filter = 0;
  for (IORawPage* page = bucket.head; page; page = page->hashNext) {
    if (page->index == index) return page;
    filter |= filterBit(page->index);
  }
  bucket.filter = filter;
  return nullptr;
}

void hashInsert(IORawDriver* d, IORawPage* page) {
  IORawBucket& bucket = d->buckets[bucketOf(d, page->index)];
  page->hashPrevious = nullptr;
  page->hashNext = bucket.head;
  if (bucket.head) bucket.head->hashPrevious = page;
  bucket.head = page;
  bucket.filter |= filterBit(page->index);
  d->hashedPages++;
}

void hashRemove(IORawDriver* d, IORawPage* page) {
  IORawBucket& bucket = d->buckets[bucketOf(d, page->index)];
  if (bucket.head == page) {
    if (page->hashPrevious) ksBugCheck("iordRemoveFromHash: Non Null prev");
    bucket.head = page->hashNext;
    if (!bucket.head) bucket.filter = 0;
  } else {
    page->hashPrevious->hashNext = page->hashNext;
  }
  if (page->hashNext) page->hashNext->hashPrevious = page->hashPrevious;
  page->hashNext = page->hashPrevious = nullptr;
  d->hashedPages--;
}

// --- Reuse and free lists --------------------------------------------------------

void reuseRemove(IORawDriver* d, IORawPage* page) {
  if (page->previous) page->previous->next = page->next;
  else d->reuseHead = page->next;
  if (page->next) page->next->previous = page->previous;
  else d->reuseTail = page->previous;
  page->next = page->previous = nullptr;
}

void reusePush(IORawDriver* d, IORawPage* page) {
  page->previous = nullptr;
  page->next = d->reuseHead;
  if (d->reuseHead) d->reuseHead->previous = page;
  else d->reuseTail = page;
  d->reuseHead = page;
}

// A page for index from the free list, else the least recently released
// valid page; NULL when every page is held.
IORawPage* iordGetPage(IORawDriver* d, IOBlockIndex index) {
  IORawPage* page = d->freeList;
  if (page) {
    d->freeList = page->next;
    d->freePageCount--;
  } else if ((page = d->reuseTail) != nullptr) {
    if (page->retainCount != 0) ksBugCheck("RetainCount must be zero");
    if (page->next) ksBugCheck("Must be the last page");
    reuseRemove(d, page);
    hashRemove(d, page);
  } else {
    d->pageShortages++;
    return nullptr;
  }
  d->pagesTaken++;
  page->retainCount = 1;
  page->next = page->previous = nullptr;
  page->stateWord = 0;
  page->index = index;
  page->batchNumber = 0;
  page->condition = nullptr;
  hashInsert(d, page);
  return page;
}

// The page of index, found or taken; waits for a page to be freed when the
// cache is full (the driver mutex is released meanwhile). A found page is
// not retained; a taken one comes with its first reference.
IORawPage* iordFindOrGetPage(IORawDriver* d, IOBlockIndex index, bool* waited) {
  bool hadToWait = false;
  IORawPage* page;
  for (;;) {
    if ((page = hashFind(d, index)) != nullptr) {
      d->hashHits++;
      break;
    }
    if ((page = iordGetPage(d, index)) != nullptr) break;
    d->pageWaiters++;
    pthread_cond_signal(d->wakeUp);
    pthread_cond_wait(d->pageFreed, d->driverMutex);
    d->pageWaiters--;
    hadToWait = true;
  }
  if (hadToWait) d->pageShortages++;
  if (waited) *waited = hadToWait;
  return page;
}

void iordRetainPage(IORawDriver* d, IORawPage* page) {
  if (page->retainCount++ == 0) reuseRemove(d, page);
}

void iordReleasePage(IORawDriver* d, IORawPage* page) {
  if (page->retainCount == 0) ksBugCheck("Illegal raw driver retain count");
  if (--page->retainCount > 0) return;
  if (state(page) != IORawValid) ksBugCheck("iordReleasePage: Illegal state");
  if (detached(page)) {
    page->index = 0;
    page->next = d->freeList;
    d->freeList = page;
    d->freePageCount++;
  } else {
    reusePush(d, page);
  }
  if (d->pageWaiters > 0) pthread_cond_signal(d->pageFreed);
}

void wakeReaders(IORawPage* page) {
  if (page->condition) pthread_cond_broadcast(page->condition);
}

// Waits while the page's read is pending; the page's condition lives while
// threads wait on it.
void waitForRead(IORawDriver* d, IORawPage* page) {
  while (state(page) == IORawReadPending) {
    if (!page->condition) page->condition = ksCondCreate(d->zone);
    page->stateWord++;
    pthread_cond_wait(page->condition, d->driverMutex);
    page->stateWord--;
    d->readWaits++;
    if (waiters(page) == 0) {
      ksCondDestroy(d->zone, page->condition);
      page->condition = nullptr;
    }
  }
}

// --- Pending reads and batches -------------------------------------------------

void pendRead(IORawDriver* d, IORawPage* page, const char* operation) {
  setState(page, IORawReadPending);
  if (!ksvbInsert(d->pendingReads, &page->index, page))
    ksBugCheck("%s: Could not insert page in pending read %llu", operation,
               static_cast<unsigned long long>(page->index));
  if (ksvbCount(d->pendingReads) == 1) pthread_cond_signal(d->wakeUp);
}

// The slot of a new entry at the end of entries, grown as needed.
uint32_t appendEntry(IORawDriver* d, IORawEntries& list, IORawPage* page) {
  if (list.count == list.capacity) {
    const uint32_t capacity = list.capacity ? list.capacity * 2 : 64;
    auto* grown = static_cast<IORawBatchEntry*>(ksZoneMalloc(d->zone, capacity * sizeof(IORawBatchEntry)));
    if (list.entries) {
      std::memcpy(grown, list.entries, list.count * sizeof(IORawBatchEntry));
      ksZoneFree(d->zone, list.entries);
    }
    list.entries = grown;
    list.capacity = capacity;
  }
  list.entries[list.count] = IORawBatchEntry{page->index, page};
  return list.count++;
}

void freeEntries(IORawDriver* d, IORawEntries& list) {
  if (list.entries) ksZoneFree(d->zone, list.entries);
  list = IORawEntries{};
}

// The newest batch that is not sealed, made when there is none.
IORawWriteBatch* openBatch(IORawDriver* d) {
  if (d->batchTail && !d->batchTail->sealed) return d->batchTail;
  auto* batch = static_cast<IORawWriteBatch*>(ksZoneCalloc(d->zone, 1, sizeof(IORawWriteBatch)));
  batch->number = ++d->batchCounter;
  // The array of a batch done before: fresh memory would fault its pages
  // in under a writer's call.
  std::swap(batch->joined, d->spareEntries);
  batch->joined.count = 0;
  batch->descriptionIndex = IONilIndex;
  if (d->batchTail) d->batchTail->next = batch;
  else d->batchHead = batch;
  d->batchTail = batch;
  return batch;
}

// The pages the open batch may hold unwritten (sync-commit off).
int32_t heldLimit(const IORawDriver* d) { return static_cast<int32_t>(d->pageCount / 4); }

// Whether the thread leaves the open batch alone for now: with sync-commit
// off no caller waits for it, and a page still in it when the storage
// frees its block is never written (iordDropWrites). A quarter of the
// cache at most, and none while a caller waits for a page.
bool holdOpen(const IORawDriver* d, IORawWriteBatch* batch) {
  return !batch->sealed && !d->syncCommitFlag && !d->stop && d->pageWaiters == 0 &&
         batch->pageCount < heldLimit(d);
}

// An empty or valid page joins the newest batch: a valid page is retained
// for it, an empty one gives it the reference it was taken with. Joining
// appends: the order is the thread's to make, outside the writers' way.
void joinBatch(IORawDriver* d, IORawPage* page) {
  IORawWriteBatch* batch = openBatch(d);
  page->batchSlot = appendEntry(d, batch->joined, page);
  if (state(page) == IORawValid) iordRetainPage(d, page);
  setState(page, IORawWritePending);
  page->batchNumber = d->batchCounter;
  ++batch->pageCount;
  if (batch->pageCount == 1 || batch->pageCount == heldLimit(d)) pthread_cond_signal(d->wakeUp);
}

void freeBatch(IORawDriver* d, IORawWriteBatch* batch) {
  if (batch->joined.capacity > d->spareEntries.capacity) std::swap(batch->joined, d->spareEntries);
  freeEntries(d, batch->joined);
  iodFreeTruncations(d, batch->truncations);
  ksZoneFree(d->zone, batch);
}

// --- The I/O thread ---------------------------------------------------------------

// The run of read-pending pages that starts at the first one at or after
// position, in runPages; its length (0 when none is there).
uint32_t collectReadRun(IORawDriver* d, IOBlockIndex position) {
  IORawPage* page = firstFrom(d->pendingReads, position);
  if (!page) return 0;
  const IOBlockIndex start = page->index;
  uint32_t length = 0;
  while (page && length < IORawRunBlocks && page->index == start + length) {
    d->runPages[length++] = page;
    ksvbNext(d->pendingReads);
    page = static_cast<IORawPage*>(ksvbCurrent(d->pendingReads));
  }
  return length;
}

// The first failed device step is kept (driver mutex held); no description
// is written after it.
void failWrites(IORawDriver* d, int error) {
  if (d->writeFailure) return;
  d->writeFailure = error ? error : ENOSPC;
  ksLogMessage("Raw driver: a device write failed: %s", std::strerror(d->writeFailure));
}

// Moves a run between the I/O buffer and the device without the driver
// mutex, so that callers go on meanwhile.
void transferRun(IORawDriver* d, IOBlockIndex start, uint32_t length, bool writing) {
  const uint64_t bytes = static_cast<uint64_t>(length) << IOBlockShift;
  const IORawDeviceOps* ops = d->deviceOps;
  if (writing) d->threadBusy = 1, d->busyFirst = start, d->busyCount = length;
  // After a failed step nothing more goes out: with the description's sync
  // not waited for, the storage may have given back blocks the last
  // durable description still names, and a later batch's pages would land
  // on them. The device keeps that description's state whole for the next
  // open, which rolls the log forward from it.
  const bool dropped = writing && d->writeFailure;
  pthread_mutex_unlock(d->driverMutex);
  const bool written = !writing || dropped || ops->write(d, start, d->ioBuffer, bytes) == bytes;
  const int error = errno;
  if (!writing && ops->read(d, start, d->ioBuffer, bytes) != bytes) ksBugCheck("Driver read failed");
  pthread_mutex_lock(d->driverMutex);
  d->threadBusy = 0;
  if (!written) failWrites(d, error);
  (writing ? d->deviceWrites : d->deviceReads)++;
  (writing ? d->deviceWriteBlocks : d->deviceReadBlocks) += length;
}

void readRun(IORawDriver* d, IOBlockIndex& position, uint32_t length) {
  const IOBlockIndex start = d->runPages[0]->index;
  transferRun(d, start, length, false);
  for (uint32_t k = 0; k < length; ++k) {
    IORawPage* page = d->runPages[k];
    const IOBlockIndex index = start + k;
    if (ksvbFind(d->pendingReads, &index)) {
      if (ksvbCurrent(d->pendingReads) != page) ksBugCheck("Driver read reposition failed");
      ksvbRemoveCurrent(d->pendingReads);
    } else {
      // A write took the page over while the device read ran: its bytes are
      // newer than the ones read.
      if (state(page) == IORawReadPending) ksBugCheck("Driver read reposition failed");
      continue;
    }
    std::memcpy(page->data, d->ioBuffer + (static_cast<uint64_t>(k) << IOBlockShift), IOBlockSize);
    setState(page, IORawValid);
    wakeReaders(page);
    iordReleasePage(d, page);
  }
  position = start + length;
}

// Takes every page that joined the batch so far into the thread's own
// entries, by block upward from position and then from the lowest block;
// the sort runs without the driver mutex, so writers go on meanwhile. A
// dropped page left a null entry, which goes.
void takeJoined(IORawDriver* d, IORawWriteBatch* batch, IOBlockIndex position) {
  std::swap(d->taken, batch->joined);
  batch->joined.count = 0;
  d->takenNext = 0;
  pthread_mutex_unlock(d->driverMutex);
  IORawBatchEntry* first = d->taken.entries;
  IORawBatchEntry* last =
      std::remove_if(first, first + d->taken.count, [](const IORawBatchEntry& e) { return e.page == nullptr; });
  std::sort(first, last, [](const IORawBatchEntry& a, const IORawBatchEntry& b) { return a.index < b.index; });
  std::rotate(first,
              std::lower_bound(first, last, position,
                               [](const IORawBatchEntry& e, IOBlockIndex index) { return e.index < index; }),
              last);
  pthread_mutex_lock(d->driverMutex);
  d->taken.count = static_cast<uint32_t>(last - first);
  if (d->taken.count == 0) ksBugCheck("Raw driver: batch %u counts pages it lacks", batch->number);
}

// A page whose bytes the device lacks since a failed step (its write
// failed or was dropped) keeps a reference, so that it stays cached: a
// read of its block must not get the device's older bytes. At most half
// the cache is kept so, so that writers still find pages; past that a
// page is let go like any other.
bool mayPin(IORawDriver* d) {
  if (d->pinnedPages >= d->pageCount / 2) return false;
  d->pinnedPages++;
  return true;
}

// Writes the next run of the pages taken from the batch: consecutive
// blocks, at most IORawRunBlocks.
void writeRun(IORawDriver* d, IORawWriteBatch* batch, IOBlockIndex& position) {
  const IORawBatchEntry* entries = d->taken.entries;
  const IOBlockIndex start = entries[d->takenNext].index;
  const bool dropping = d->writeFailure != 0;
  uint32_t length = 0;
  while (d->takenNext < d->taken.count && length < IORawRunBlocks &&
         entries[d->takenNext].index == start + length) {
    IORawPage* page = entries[d->takenNext++].page;
    std::memcpy(d->ioBuffer + (static_cast<uint64_t>(length) << IOBlockShift), page->data, IOBlockSize);
    setState(page, IORawValid);
    // Dropped: the batch's reference stays with the page.
    if (!dropping || !mayPin(d)) iordReleasePage(d, page);
    --batch->pageCount;
    ++length;
  }
  transferRun(d, start, length, true);
  // The run that failed: its pages still cached and not written again since.
  if (!dropping && d->writeFailure)
    for (uint32_t k = 0; k < length; ++k) {
      IORawPage* page = hashFind(d, start + k);
      if (!page || state(page) != IORawValid) continue;
      if (!mayPin(d)) break;
      iordRetainPage(d, page);
    }
  position = start + length;
}

// The commit point of a sealed batch whose pages are all written. The pages
// are made durable before the description is written, and the description
// durable before any file is cut (see the header). The batch that close
// seals has no description: its pages are only made durable.
void finishBatch(IORawDriver* d, IORawWriteBatch* batch) {
  const IORawDeviceOps* ops = d->deviceOps;
  IODTruncation* truncations = batch->truncations;
  batch->truncations = nullptr;
  // After a failed step no description goes out: one written now could
  // name blocks that never reached the device.
  bool failed = d->writeFailure != 0;
  int error = 0;
  d->threadBusy = 1;
  d->busyFirst = batch->descriptionIndex;
  d->busyCount = batch->hasDescription ? batch->descriptionLength >> IOBlockShift : 0;
  pthread_mutex_unlock(d->driverMutex);
  if (!failed && !ops->flush(d, nullptr)) failed = true, error = errno;
  if (batch->hasDescription && !failed) {
    if (ops->write(d, batch->descriptionIndex, batch->description, batch->descriptionLength) !=
        batch->descriptionLength) {
      failed = true, error = errno;
    } else {
      const bool flushed = ops->flush(d, truncations);
      truncations = nullptr;  // the flush consumes the list
      if (!flushed) failed = true, error = errno;
    }
  }
  iodFreeTruncations(d, truncations);
  pthread_mutex_lock(d->driverMutex);
  d->threadBusy = 0;
  if (failed) failWrites(d, error ? error : EIO);
  d->batchHead = batch->next;
  if (!d->batchHead) d->batchTail = nullptr;
  const bool sync = batch->hasDescription;
  freeBatch(d, batch);
  if (sync) d->syncsCompleted++;
  // Every waiter looks at its own sync's number and at the flag.
  pthread_cond_broadcast(d->syncDone);
}

void* iordThread(void* argument) {
  IORawDriver* d = static_cast<IORawDriver*>(argument);
  IOBlockIndex position = 0;
  pthread_mutex_lock(d->driverMutex);
  for (;;) {
    if (d->stop && !d->batchHead && ksvbCount(d->pendingReads) == 0) break;
    if (ksvbCount(d->pendingReads) > 0) {
      const uint32_t length = collectReadRun(d, position);
      if (length == 0) position = 0;
      else readRun(d, position, length);
      continue;
    }
    IORawWriteBatch* batch = d->batchHead;
    if (!batch || (batch->pageCount == 0 && !batch->sealed) || holdOpen(d, batch)) {
      d->threadIdle = 1;
      pthread_cond_wait(d->wakeUp, d->driverMutex);
      d->threadIdle = 0;
      continue;
    }
    if (batch->pageCount > 0) {
      // The taken pages all belong to the oldest batch: it is done only
      // once they are written.
      if (d->takenNext < d->taken.count) writeRun(d, batch, position);
      else takeJoined(d, batch, position);
      continue;
    }
    finishBatch(d, batch);
  }
  d->threadEnded = 1;
  pthread_cond_broadcast(d->threadEndedCondition);
  pthread_mutex_unlock(d->driverMutex);
  return nullptr;
}

void checkLength(uint64_t length) {
  if (length & (IOBlockSize - 1)) ksBugCheck("Illegal size");
}

}  // namespace

// --- Construction -------------------------------------------------------------------

IODriver* IORawDriverCreate(IOSystem* system, KSZone* zone, const char* databasePath, IODescrBuffer* reader,
                            uint32_t megabytes, char** error) {
  if (megabytes == 0 || megabytes > IORawMaxMegabytes) {
    ioSetMessage(error, "The raw-device cache size must be 1 to %u megabytes", IORawMaxMegabytes);
    return nullptr;
  }
  const uint32_t pageCount = megabytes * IORawPagesPerMegabyte;
  static_assert(sizeof(IORawDriver) % alignof(IORawPage) == 0);
  auto* driver = static_cast<IORawDriver*>(
      ksZoneCalloc(zone, 1, sizeof(IORawDriver) + static_cast<size_t>(pageCount) * sizeof(IORawPage)));
  if (!IODriverInit(system, zone, databasePath, driver, reader, error)) {
    ksZoneFree(zone, driver);
    return nullptr;
  }
  driver->pages = reinterpret_cast<IORawPage*>(driver + 1);
  iordInit(driver, pageCount);
  if (iordMade) iordMade(driver);
  return driver;
}

void (*iordMade)(IODriver* driver) = nullptr;

void iordInit(IORawDriver* d, uint32_t pageCount) {
  d->driverMutex = ksMutexCreate(d->zone);
  d->stop = 0;
  d->pageCount = pageCount;
  for (uint32_t i = 0; i < pageCount; ++i) {
    IORawPage* page = &d->pages[i];
    *page = IORawPage{};
    page->next = i + 1 < pageCount ? &d->pages[i + 1] : nullptr;
  }
  d->freeList = pageCount ? &d->pages[0] : nullptr;
  d->freePageCount = static_cast<int32_t>(pageCount);
  d->reuseHead = d->reuseTail = nullptr;
  d->pagesTaken = d->pageShortages = d->pageWaiters = 0;
  d->readCalls = d->readBlocks = d->hashHits = d->readStalls = d->readWaits = 0;
  d->writeCalls = d->writeBlocks = d->writeStalls = 0;
  d->deviceReads = d->deviceReadBlocks = d->deviceWrites = d->deviceWriteBlocks = 0;
  d->ioBufferPages = IORawRunBlocks;
  d->ioBuffer = static_cast<unsigned char*>(ksZoneMalloc(d->zone, static_cast<size_t>(IORawRunBlocks) * IOBlockSize));
  d->runPages = static_cast<IORawPage**>(ksZoneCalloc(d->zone, IORawRunBlocks, sizeof(IORawPage*)));
  d->pageFreed = ksCondCreate(d->zone);
  d->hashSize = ksPrimeAtLeast(pageCount);
  d->hashedPages = 0;
  d->buckets = static_cast<IORawBucket*>(ksZoneCalloc(d->zone, d->hashSize, sizeof(IORawBucket)));
  d->pendingReads = newPageTree(d);
  d->taken = d->spareEntries = IORawEntries{};
  d->takenNext = 0;
  d->batchCounter = 0;
  d->batchHead = d->batchTail = nullptr;
  d->syncCommitFlag = 1;
  d->syncsRequested = d->syncsCompleted = 0;
  d->wakeUp = ksCondCreate(d->zone);
  d->threadEnded = 0;
  d->threadEndedCondition = ksCondCreate(d->zone);
  d->syncDone = ksCondCreate(d->zone);
  d->deviceOps = &kOwnDeviceOps;
  d->deviceContext = nullptr;
  d->threadBusy = 0;
  d->threadIdle = 0;
  d->busyFirst = IONilIndex;
  d->busyCount = 0;
  d->callerReads = 0;
  d->droppedBlocks = 0;
  d->read = iordRead;
  d->hint = iordHint;
  d->write = iordWrite;
  d->writeRun = iordWriteRun;
  d->dropWrites = iordDropWrites;
  d->sync = iordSync;
  d->size = iordSize;
  d->close = iordClose;
  d->memorySize = iordMemorySize;
  d->statistics = iordStatistics;
  d->setSyncCommit = iordSetSyncCommit;
  d->syncCommit = iordSyncCommit;
  // The thread record goes to the default zone: the thread frees it after
  // close has returned, when the system's zone may be gone.
  ksthCreate(iordThread, d);
}

void iordSetDeviceOps(IODriver* driver, const IORawDeviceOps* ops, void* context) {
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  d->deviceOps = ops ? ops : &kOwnDeviceOps;
  d->deviceContext = context;
}

// --- Slots -------------------------------------------------------------------------------

namespace {

// Whether a caller reads index from the device itself rather than queue it
// for the thread: while the thread waits for work, or writes or flushes
// (see the header).
bool callerMayRead(const IORawDriver* d, IOBlockIndex index) {
  if (d->threadIdle) return true;
  return d->threadBusy && !(index >= d->busyFirst && index - d->busyFirst < d->busyCount);
}

// Reads the caller's own pages (runs of consecutive blocks) into
// destination without the driver mutex, then hands them to the cache: a
// page a write took over meanwhile keeps the written bytes, which the
// caller copies out as it does for every page.
void readOwnPages(IORawDriver* d, IORawPage** pages, uint32_t count, unsigned char* destination) {
  const IORawDeviceOps* ops = d->deviceOps;
  pthread_mutex_unlock(d->driverMutex);
  for (uint32_t i = 0; i < count;) {
    if (!pages[i]) {
      ++i;
      continue;
    }
    uint32_t n = 1;
    while (i + n < count && pages[i + n]) ++n;
    const uint64_t bytes = static_cast<uint64_t>(n) << IOBlockShift;
    if (ops->read(d, pages[i]->index, destination + (static_cast<uint64_t>(i) << IOBlockShift), bytes) != bytes)
      ksBugCheck("Driver read failed");
    i += n;
  }
  pthread_mutex_lock(d->driverMutex);
  d->deviceReads++;
  for (uint32_t i = 0; i < count; ++i) {
    IORawPage* page = pages[i];
    if (!page) continue;
    d->callerReads++;
    d->deviceReadBlocks++;
    // A write that took the page over released the read's reference.
    if (!(page->stateWord & kCallerRead)) continue;
    page->stateWord &= ~kCallerRead;
    std::memcpy(page->data, destination + (static_cast<uint64_t>(i) << IOBlockShift), IOBlockSize);
    setState(page, IORawValid);
    wakeReaders(page);
    iordReleasePage(d, page);
  }
}

}  // namespace

// In chunks, so that a long read holds at most 1024 pages at a time; the
// pages of a chunk are all queued before the first wait, so the I/O thread
// reads the chunk in one run.
int iordRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index) {
  checkLength(length);
  IORawDriver* d = raw(driver);
  unsigned char* into = static_cast<unsigned char*>(destination);
  const uint64_t blocks = length >> IOBlockShift;
  IORawPage* chunk[IORawReadChunkBlocks];
  IORawPage* own[IORawReadChunkBlocks];
  for (uint64_t done = 0; done < blocks;) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(IORawReadChunkBlocks, blocks - done));
    KSMutexGuard guard(d->driverMutex);
    d->readCalls++;
    d->readBlocks += count;
    bool owned = false;
    for (uint32_t i = 0; i < count; ++i) {
      bool waited = false;
      IORawPage* page = iordFindOrGetPage(d, index + done + i, &waited);
      own[i] = nullptr;
      if (state(page) == IORawEmpty) {
        if (callerMayRead(d, page->index)) {
          setState(page, IORawReadPending);
          page->stateWord |= kCallerRead;
          own[i] = page;
          owned = true;
        } else {
          pendRead(d, page, "iordRead");
        }
      }
      if (waited) d->readStalls++;
      iordRetainPage(d, page);
      chunk[i] = page;
    }
    if (owned) readOwnPages(d, own, count, into + (done << IOBlockShift));
    for (uint32_t i = count; i-- > 0;) {
      waitForRead(d, chunk[i]);
      std::memcpy(into + ((done + i) << IOBlockShift), chunk[i]->data, IOBlockSize);
      iordReleasePage(d, chunk[i]);
    }
    done += count;
  }
  return 1;
}

// The reference a new page was taken with belongs to its pending read.
void iordHint(IODriver* driver, uint64_t length, IOBlockIndex index) {
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  for (uint64_t i = 0; i < length >> IOBlockShift; ++i) {
    IORawPage* page = iordFindOrGetPage(d, index + i, nullptr);
    if (state(page) == IORawEmpty) pendRead(d, page, "iordHint");
  }
}

namespace {

// The blocks from index on take the bytes at from (driver mutex held).
void writePages(IORawDriver* d, const unsigned char* from, uint64_t blocks, IOBlockIndex index) {
  d->writeCalls++;
  d->writeBlocks += blocks;
  for (uint64_t i = 0; i < blocks; ++i) {
    if (i + 1 < blocks) prefetchBucket(d, index + i + 1);
    bool waited = false;
    IORawPage* page = iordFindOrGetPage(d, index + i, &waited);
    if (state(page) == IORawWritePending && page->batchNumber != d->batchCounter) {
      // Its older batch still writes the old bytes; the new ones need a page
      // of the newest batch.
      hashRemove(d, page);
      page->stateWord |= kDetached;
      bool waitedAgain = false;
      page = iordFindOrGetPage(d, index + i, &waitedAgain);
      waited = waited || waitedAgain;
    }
    if (state(page) == IORawReadPending) {
      // The read is cancelled: the written bytes are the block's bytes now,
      // so the page is queued like any valid page and its readers take them.
      ksLogMessage("Writing a pending read ???");
      if (page->stateWord & kCallerRead)
        page->stateWord &= ~kCallerRead;
      else if (!ksvbRemove(d->pendingReads, &page->index))
        ksBugCheck("iordWrite: Cannot remove page from pending reads %llu",
                   static_cast<unsigned long long>(page->index));
      setState(page, IORawValid);
      joinBatch(d, page);
      iordReleasePage(d, page);
      wakeReaders(page);
    } else if (state(page) == IORawEmpty || state(page) == IORawValid) {
      joinBatch(d, page);
    }
    std::memcpy(page->data, from + (i << IOBlockShift), IOBlockSize);
    if (waited) d->writeStalls++;
  }
}

}  // namespace

int iordWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  checkLength(length);
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  writePages(d, static_cast<const unsigned char*>(source), length >> IOBlockShift, index);
  return 1;
}

// A gathered run takes the driver mutex once for all its pieces.
int iordWriteRun(IODriver* driver, const iovec* pieces, uint32_t count, IOBlockIndex index) {
  for (uint32_t i = 0; i < count; ++i) checkLength(pieces[i].iov_len);
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t blocks = pieces[i].iov_len >> IOBlockShift;
    writePages(d, static_cast<const unsigned char*>(pieces[i].iov_base), blocks, index);
    index += blocks;
  }
  return 1;
}

namespace {

// The page of index leaves the open batch and the cache when its entry is
// still among the batch's joined ones: the thread's taken pages are
// written as they are.
void dropPage(IORawDriver* d, IORawWriteBatch* open, IOBlockIndex index) {
  IORawPage* page = hashFind(d, index);
  if (!page || state(page) != IORawWritePending || page->batchNumber != open->number) return;
  IORawEntries& joined = open->joined;
  if (page->batchSlot >= joined.count || joined.entries[page->batchSlot].page != page) return;
  joined.entries[page->batchSlot].page = nullptr;
  --open->pageCount;
  // Out of the hash first: a reader still holding the page copies the
  // bytes it found, and the page goes to the free list with the last
  // reference, as a detached page does.
  hashRemove(d, page);
  page->stateWord |= kDetached;
  setState(page, IORawValid);
  iordReleasePage(d, page);
  d->droppedBlocks++;
}

}  // namespace

// All runs under one hold of the driver mutex.
void iordDropWrites(IODriver* driver, const std::pair<IOBlockIndex, uint64_t>* runs, size_t count) {
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  IORawWriteBatch* open = d->batchTail;
  if (!open || open->sealed) return;
  for (size_t r = 0; r < count; ++r)
    for (uint64_t i = 0; i < runs[r].second; ++i) {
      if (i + 1 < runs[r].second) prefetchBucket(d, runs[r].first + i + 1);
      dropPage(d, open, runs[r].first + i);
    }
}

int iordSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
             IODTruncation* truncations) {
  // The storage system hands only the description's first sector to the
  // sync (the rest went out with the blocks, so a torn write cannot mix
  // two versions): whole sectors up to the full description are taken.
  if (length == 0 || length > IORawDescriptionSize || length % IOBlockSize != 0) ksBugCheck("Illegal sync size");
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  const uint64_t mine = ++d->syncsRequested;
  IORawWriteBatch* batch = openBatch(d);
  batch->sealed = 1;
  batch->hasDescription = 1;
  batch->descriptionIndex = index;
  batch->truncations = truncations;
  batch->descriptionLength = uint32_t(length);
  std::memcpy(batch->description, description, length);
  // Reads of the description see it before it reaches the device; a page
  // taken here keeps its first reference, so it stays cached.
  for (uint32_t k = 0; k < batch->descriptionLength / IOBlockSize; ++k) {
    IORawPage* page = iordFindOrGetPage(d, index + k, nullptr);
    if (state(page) != IORawEmpty && state(page) != IORawValid) ksBugCheck("Illegal state for super page");
    std::memcpy(page->data, batch->description + k * IOBlockSize, IOBlockSize);
    setState(page, IORawValid);
  }
  pthread_cond_signal(d->wakeUp);
  // Batches finish in order, so a later sync's completion covers this one.
  while (d->syncCommitFlag && d->syncsCompleted < mine) pthread_cond_wait(d->syncDone, d->driverMutex);
  if (d->writeFailure) {
    errno = d->writeFailure;
    return 0;
  }
  return 1;
}

uint64_t iordSize(IODriver*) { return 0; }

int iordClose(IODriver* driver) {
  IORawDriver* d = raw(driver);
  {
    KSMutexGuard guard(d->driverMutex);
    d->stop = 1;
    // Writes after the last sync would otherwise keep the thread from ending.
    if (d->batchTail && !d->batchTail->sealed) d->batchTail->sealed = 1;
    pthread_cond_signal(d->wakeUp);
    while (!d->threadEnded) pthread_cond_wait(d->threadEndedCondition, d->driverMutex);
  }
  while (IORawWriteBatch* batch = d->batchHead) {
    d->batchHead = batch->next;
    freeBatch(d, batch);
  }
  freeEntries(d, d->taken);
  freeEntries(d, d->spareEntries);
  ksvbRelease(d->pendingReads);
  ksMutexDestroy(d->zone, d->driverMutex);
  ksZoneFree(d->zone, d->ioBuffer);
  ksZoneFree(d->zone, d->runPages);
  ksCondDestroy(d->zone, d->pageFreed);
  ksCondDestroy(d->zone, d->wakeUp);
  ksCondDestroy(d->zone, d->threadEndedCondition);
  ksCondDestroy(d->zone, d->syncDone);
  for (uint32_t i = 0; i < d->pageCount; ++i)
    if (d->pages[i].condition) ksCondDestroy(d->zone, d->pages[i].condition);
  ksZoneFree(d->zone, d->buckets);
  return 1;
}

uint64_t iordMemorySize(IODriver* driver) {
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  uint64_t bytes = sizeof(IORawDriver) + static_cast<uint64_t>(d->pageCount) * sizeof(IORawPage);
  bytes += static_cast<uint64_t>(d->ioBufferPages) * IOBlockSize + IORawRunBlocks * sizeof(IORawPage*);
  bytes += static_cast<uint64_t>(d->hashSize) * sizeof(IORawBucket);
  bytes += ksMutexSize() + 4 * ksCondSize();
  bytes += ksvbMemorySize(d->pendingReads);
  bytes += static_cast<uint64_t>(d->taken.capacity + d->spareEntries.capacity) * sizeof(IORawBatchEntry);
  for (const IORawWriteBatch* batch = d->batchHead; batch; batch = batch->next)
    bytes += sizeof(IORawWriteBatch) + static_cast<uint64_t>(batch->joined.capacity) * sizeof(IORawBatchEntry);
  return bytes;
}

void iordStatistics(IODriver* driver, IOStorageStatistics* s) {
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  s->driverEnabled = 1;
  s->rawCacheSize = d->pageCount / IORawPagesPerMegabyte;
  s->rawPageCount = d->pageCount;
  s->rawIOBufferPages = d->ioBufferPages;
  s->rawHashedPages = static_cast<uint64_t>(d->hashedPages);
  s->rawFreePages = static_cast<uint64_t>(d->freePageCount);
  s->rawPagesTaken = static_cast<uint32_t>(d->pagesTaken);
  s->rawPageShortages = static_cast<uint32_t>(d->pageShortages);
  s->rawPagesPendingInput = static_cast<uint64_t>(ksvbCount(d->pendingReads));
  s->rawSealedBatches = 0;
  s->rawPagesPendingOutput = 0;
  for (const IORawWriteBatch* batch = d->batchHead; batch; batch = batch->next) {
    if (batch->sealed) s->rawSealedBatches++;
    s->rawPagesPendingOutput += static_cast<uint64_t>(batch->pageCount);
  }
  s->rawReadCount = d->readCalls;
  s->rawReadBlocks = d->readBlocks;
  s->rawReadHits = d->hashHits;
  s->rawReadStalls = d->readStalls;
  s->rawReadWaits = d->readWaits;
  s->rawWriteCount = d->writeCalls;
  s->rawWriteBlocks = d->writeBlocks;
  s->rawWriteStalls = d->writeStalls;
  s->rawDeviceReadCount = d->deviceReads;
  s->rawDeviceReadBlocks = d->deviceReadBlocks;
  s->rawDeviceWriteCount = d->deviceWrites;
  s->rawDeviceWriteBlocks = d->deviceWriteBlocks;
}

// Any change wakes the committers: turned off, they need not wait longer.
void iordSetSyncCommit(IODriver* driver, int flag) {
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  d->syncCommitFlag = flag ? 1 : 0;
  pthread_cond_broadcast(d->syncDone);
  pthread_cond_signal(d->wakeUp);
}

int iordSyncCommit(IODriver* driver) {
  IORawDriver* d = raw(driver);
  KSMutexGuard guard(d->driverMutex);
  return d->syncCommitFlag;
}

int iordCompareIndex(IOBlockIndex a, IOBlockIndex b) { return a < b ? -1 : (a > b ? 1 : 0); }
