// The cached raw-device driver: the second driver kind behind the ten slots
// of IODriver.h. A fixed cache of 512-byte pages (megabytes x 2048) sits in
// front of the devices; reads are answered from it, writes that arrive are
// queued, and one I/O thread of the driver carries out every device write and
// flush; a read that misses is the caller's own device read, or queued for
// the thread while it reads (below). Linux block devices stand in for raw devices (a
// block device is opened exclusively, IODevice.cpp); plain files work too.
//
// Pages. Each page is in one state:
//   empty        just taken for a block inside one call, holds nothing yet;
//   valid        holds the block's current bytes (on the reuse list when no
//                one holds it);
//   read-pending in the pending-read tree, waiting for the I/O thread;
//   write-pending listed by a write batch.
// A page is found through the hash (bucket: low word x 1023 mod a prime,
// each with a filter word, IORawBucket);
// unheld valid pages sit on the reuse list (most recently released first,
// taken from the tail); pages with no block sit on the free list. The cache
// takes no memory after start except write batches and the per-page wait
// conditions.
//
// References: every reader copying a page, the pending read and the write
// batch each hold one. A page whose last reference goes must be valid.
//
// Write batches, oldest first. Writes join the newest batch unless it is
// sealed, then a new one. A batch lists its pages as they join, in no
// order (a drop clears the page's entry, found through its slot); the
// thread takes every listed page at once and sorts them by block without
// the driver mutex, so joins and drops cost the writers no search. A sync
// seals the newest batch with the system description (up to 2048 bytes in
// whole sectors, its pages written into the cache at once; the storage
// system hands over the first sector only). A page that still waits in an
// older batch when its block is written again is detached: taken out of
// the hash and left to its batch, which writes the old bytes; the new
// bytes go to a new page in the newest batch.
//
// The I/O thread (iordThread), holding the driver mutex except during
// device steps; a position remembers where the last transfer ended:
//   stop set, no batch, no pending read    -> ends (thread-ended flag);
//   pending reads                          -> reads the next run upward from
//       the position (wrapping to 0), up to 2048 contiguous blocks, into the
//       I/O buffer; reads always come before writes;
//   oldest batch has pages                 -> writes the next run of the pages
//       it took, by block upward from the position (wrapping); once those
//       are written, takes the ones listed since (not the open batch while
//       sync-commit off holds it, below);
//   oldest batch sealed and written        -> flush, description, flush with
//       the truncation list; then the batch is done (syncs completed + 1);
//   otherwise                              -> waits for wake-up.
// A read that misses while the thread waits for work (a wake-up costs
// more than the read), writes or flushes (its device step can take
// milliseconds) is read by the caller itself, without the driver mutex,
// unless the block lies in the run being written: every other block the
// cache lacks has its last bytes on the device, since the thread alone
// writes and its earlier steps are done. Reads while the thread reads are
// queued for it. The page is read-pending meanwhile
// (not in the pending-read tree), so other readers wait for it and a write
// takes it over as it would a queued read.
// Why the order is safe after a crash: every page of a batch is written and
// flushed before its description is written, and batches run strictly in
// order, so a description on disk never names a block a crash could lose;
// a crash before the description's own flush leaves the previous one in
// force. Files are cut only after the description that no longer uses their
// tail is durable.
//
// Sync-commit: on (the default), a sync returns once its batch is done; off,
// it returns once the batch is sealed, and the thread leaves the open batch
// unwritten until a sync seals it, it holds a quarter of the cache, a
// caller waits for a page, or close: nobody waits for those writes, and a
// page the storage drops meanwhile (below) costs none. Each batch is still
// written whole, then flushed, before its description.
//
// A device step that fails (a full file system, a file-size limit, an I/O
// error) ends nothing: the first failure is kept (writeFailure, its errno)
// and from then on no description is written, so the devices keep the last
// description that was whole; every batch still runs out (its pages become
// valid, its waiters wake), and every sync completed after the failure, or
// asked for after it, answers 0 with errno (iodWriteFailure). The storage
// system then refuses the commit and every later one.
//
// Dropped writes (the dropWrites slot): a block the storage will never read
// as last written (no written description names that copy, none to come
// will) whose page waits in the open batch's list leaves the batch and the
// cache alike, as a detached page does: it is never written, and a later
// read or write of the block takes a fresh page. A page of a sealed batch,
// or one the thread has taken from the list, is written as before. Nothing
// else moves: the batches, their order and their syncs are as they were.
//
// Close seals the open batch (writes made after the last sync) without a
// description: its pages are written and flushed, then the thread ends.
// A write that meets a read-pending page cancels the read: the page becomes
// valid with the new bytes, joins the newest batch and its readers wake; a
// device read already under way for it leaves it alone.
//
// Device steps. The thread (and a caller reading a block the cache lacks)
// moves bytes through a table of device operations,
// IODRead, IODWrite and iodFlushDevices of the common part unless a test sets
// its own (iordSetDeviceOps) before the first transfer: that is how tests see
// every device step in order, with its bytes, hold the thread at a step, or
// carry the steps out through the crash-test driver (writes pending until a
// flush) to cut the power at any of them.
// A failed device read ends the process ("Driver read failed"). A failed
// write or flush is kept (writeFailure): no description goes out after it,
// nor any later page, whose block the last durable description may still
// name; the pages not written stay cached (up to half the cache), and every
// sync answers the failure.
//
// Locks: the descriptor mutex (when the generic operation takes it), then the
// driver mutex (every field below the common part), then the table mutex
// (inside the device steps, which run without the driver mutex). Every slot
// may be called from any thread. Broken invariants end the process through
// ksBugCheck with the texts in IORawDriver.cpp.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "IODriver.h"

struct KSVoidBTree;

inline constexpr uint32_t IORawPagesPerMegabyte = 2048;
inline constexpr uint32_t IORawRunBlocks = 2048;      // the I/O buffer: 1 MB
inline constexpr uint32_t IORawReadChunkBlocks = 1024;
inline constexpr uint32_t IORawDescriptionSize = 2048;
inline constexpr uint32_t IORawMaxMegabytes = 0x1FFFFF;  // page count fits 32 bits

enum IORawPageState : uint32_t {
  IORawEmpty = 0,
  IORawValid = 1,
  IORawReadPending = 2,
  IORawWritePending = 3,
};

struct IORawPage {
  int32_t retainCount;
  uint32_t batchSlot;  // write-pending: its entry in the batch's joined pages
  IOBlockIndex index;
  IORawPage* next;  // reuse list; also the free list
  IORawPage* previous;
  IORawPage* hashNext;
  IORawPage* hashPrevious;
  // State in the top 4 bits, detached flag below, waiting threads in the
  // low 16 bits.
  uint32_t stateWord;
  uint32_t batchNumber;
  pthread_cond_t* condition;  // while threads wait for the page's read
  unsigned char data[IOBlockSize];
};

// A hash chain's head and a bit for each of its pages, picked by the page's
// block: a find whose bit is clear misses without walking the chain. A
// removal leaves its bit (another page may share it) unless the chain
// empties; a find that walks the whole chain sets the chain's bits again.
struct IORawBucket {
  IORawPage* head;
  uint64_t filter;
};

// A page of a write batch with its block, so that ordering the batch never
// touches the pages themselves.
struct IORawBatchEntry {
  IOBlockIndex index;
  IORawPage* page;
};

// A growing array of batch entries in the driver's zone.
struct IORawEntries {
  IORawBatchEntry* entries;
  uint32_t count;
  uint32_t capacity;
};

struct IORawWriteBatch {
  IORawWriteBatch* next;
  uint32_t number;
  int32_t sealed;
  // Pages as they joined, in no order (a dropped one leaves a null page);
  // the I/O thread takes them all at once and sorts them apart
  // (IORawDriver::taken).
  IORawEntries joined;
  int32_t pageCount;  // pages waiting to be written
  IOBlockIndex descriptionIndex;
  IODTruncation* truncations;
  int32_t hasDescription;  // 0 for the batch that close seals
  uint32_t descriptionLength;  // whole sectors, at most IORawDescriptionSize
  unsigned char description[IORawDescriptionSize];
};

// The I/O thread's device steps; each takes the raw driver.
struct IORawDeviceOps {
  uint64_t (*read)(IODriver* driver, IOBlockIndex index, void* destination, uint64_t length);
  uint64_t (*write)(IODriver* driver, IOBlockIndex index, const void* source, uint64_t length);
  bool (*flush)(IODriver* driver, IODTruncation* truncations);
};

struct IORawDriver : IODriver {
  pthread_mutex_t* driverMutex;
  int32_t stop;
  uint32_t pageCount;
  IORawPage* pages;  // in the same block as the record
  IORawPage* reuseHead;
  IORawPage* reuseTail;
  int32_t freePageCount;
  int32_t pagesTaken;
  int32_t pageShortages;
  IORawPage* freeList;
  int32_t pageWaiters;
  pthread_cond_t* pageFreed;
  uint32_t ioBufferPages;
  unsigned char* ioBuffer;
  IORawPage** runPages;  // the pages of the read run under way
  uint32_t hashSize;
  int32_t hashedPages;
  IORawBucket* buckets;
  KSVoidBTree* pendingReads;
  // The I/O thread's own: the entries it took from the oldest batch, by
  // block from where its last transfer ended (wrapping), and the next one
  // to write.
  IORawEntries taken;
  uint32_t takenNext;
  IORawEntries spareEntries;  // a done batch's array, for the next batch
  uint32_t batchCounter;
  IORawWriteBatch* batchHead;
  IORawWriteBatch* batchTail;
  pthread_cond_t* wakeUp;
  int32_t threadEnded;
  pthread_cond_t* threadEndedCondition;
  int32_t syncCommitFlag;
  uint64_t syncsRequested;
  uint64_t syncsCompleted;
  pthread_cond_t* syncDone;
  int writeFailure;  // the errno of the first failed device step, 0 while none (driver mutex)
  uint32_t pinnedPages;  // kept cached since the failure: the device lacks their bytes (driver mutex)

  uint64_t readCalls;
  uint64_t readBlocks;
  uint64_t hashHits;
  uint64_t readStalls;
  uint64_t readWaits;
  uint64_t writeCalls;
  uint64_t writeBlocks;
  uint64_t writeStalls;
  uint64_t deviceReads;
  uint64_t deviceReadBlocks;
  uint64_t deviceWrites;
  uint64_t deviceWriteBlocks;

  const IORawDeviceOps* deviceOps;
  void* deviceContext;  // for a test's operations

  // While the I/O thread writes or flushes without the driver mutex: set,
  // with the blocks of the write under way (none for a lone flush).
  int32_t threadBusy;
  int32_t threadIdle;  // waiting for work
  IOBlockIndex busyFirst;
  uint64_t busyCount;
  uint64_t callerReads;  // device reads made by a caller, not the thread
  uint64_t droppedBlocks;  // pages taken out of the open batch unwritten
};

// The raw-device driver with a cache of megabytes x 2048 pages, its devices
// and partitions from the description reader, and its I/O thread started.
// NULL with a message when the size is outside 1 to IORawMaxMegabytes or the
// description cannot be entered. The system's zone (NULL: the default zone)
// holds the record and its pages.
IODriver* IORawDriverCreate(IOSystem* system, KSZone* zone, const char* databasePath, IODescrBuffer* reader,
                            uint32_t megabytes, char** error);
// Called with every raw driver made, before its first transfer: where a
// test sets its device steps when the open makes the driver. Null in programs.
extern void (*iordMade)(IODriver* driver);

void iordInit(IORawDriver* driver, uint32_t pageCount);
int iordRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index);
void iordHint(IODriver* driver, uint64_t length, IOBlockIndex index);
int iordWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index);
int iordWriteRun(IODriver* driver, const iovec* pieces, uint32_t count, IOBlockIndex index);
void iordDropWrites(IODriver* driver, const std::pair<IOBlockIndex, uint64_t>* runs, size_t count);
int iordSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
             IODTruncation* truncations);
uint64_t iordSize(IODriver* driver);  // always 0
int iordClose(IODriver* driver);
uint64_t iordMemorySize(IODriver* driver);
void iordStatistics(IODriver* driver, IOStorageStatistics* statistics);
void iordSetSyncCommit(IODriver* driver, int flag);
int iordSyncCommit(IODriver* driver);
int iordCompareIndex(IOBlockIndex a, IOBlockIndex b);

// Replaces the I/O thread's device steps (NULL: the driver's own); context
// is kept in deviceContext for them. Set before the first transfer.
void iordSetDeviceOps(IODriver* driver, const IORawDeviceOps* ops, void* context);
