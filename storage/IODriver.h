// The driver of an open database: its devices (the database file first, then
// added plain files or raw devices), the named partitions on them, the
// stored device description, block positions, the descriptor store, and the
// ten operation slots that a driver kind fills (IOPlainDriver.h, or a test
// driver under the tests).
//
// Every block transfer of the storage system goes through the generic
// operations IODriverRead / IODriverWrite / IODriverSync ... below, never
// through a slot directly: they keep the counters, the descriptor cache and
// the keep of recently moved runs (IOBlockKeep.h) consistent.
//
// Ownership: the records of this module (driver, devices, partitions, tables,
// names) live in the driver's zone, the zone of the owning system (the
// default zone without one). A device is referenced by the device table and
// by whoever got it from an add, get or find; a partition is referenced once
// by the partition table and its device's list together, and by callers. The
// last release closes a device's file. Messages for the user come back as new
// strings of the default zone through an optional char** error, freed by the
// caller.
//
// Locks, in order:
//   descriptorMutex  the descriptor cache and its counters, the sync and size
//                    calls (held across their slots) and the statistics call;
//   the driver kind's own mutex (taken inside the slots);
//   tableMutex       both tables, every reference count of a device or a
//                    partition, partition lists and counts, capacities and
//                    bases while they change. Held briefly inside IODWrite and
//                    IODRead for the look-up, never across a transfer;
//   the keep's mutex (a leaf, never held across a transfer).
// Callers that change devices or partitions hold the system mutex first. The
// accessors of a partition's number, base, capacity and device and of a
// device's capacity read without a lock. The read and write counters are
// plain additions and may miss a count under contention.
//
// The lower-case iod... functions take the table mutex themselves unless
// their name ends in Unlocked. Fatal texts go through ksBugCheck.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "IOBlockIndex.h"
#include "IODescrBuffer.h"
#include "IODevice.h"

struct KSZone;
struct KSCache;
struct IOSystem;
struct IODriver;
class IOBlockKeep;

// One device file to cut at the next sync, built by the storage system in
// the driver's zone; iodFlushDevices frees each entry it carries out. An
// entry holds a reference on its device (so its file stays open until the
// cut), which freeing the entry releases.
struct IODTruncation {
  IODTruncation* next;
  IODevice* device;
  int file;
  uint64_t length;  // 512-byte blocks
};

// What the server's statistics statement shows of the storage system.
struct IOStorageStatistics {
  uint64_t blockSize;
  uint64_t allocatedBlocks;
  uint64_t freeBlocks;
  uint64_t descriptorReads;
  uint64_t descriptorWrites;
  uint64_t descriptorHits;
  uint64_t descriptorCacheBytes;
  uint64_t descriptorCacheEntries;
  uint64_t descriptorCacheSize;
  uint64_t reads;
  uint64_t blocksRead;
  uint64_t writes;
  uint64_t blocksWritten;
  uint64_t syncs;
  uint32_t driverEnabled;
  uint64_t rawCacheSize;
  // Filled by the raw-device driver only.
  uint64_t rawPageCount;
  uint64_t rawIOBufferPages;
  uint64_t rawHashedPages;
  uint64_t rawFreePages;
  uint64_t rawPagesTaken;
  uint64_t rawPageShortages;
  uint64_t rawPagesPendingInput;
  uint64_t rawSealedBatches;
  uint64_t rawPagesPendingOutput;
  uint64_t rawReadCount;
  uint64_t rawReadBlocks;
  uint64_t rawReadHits;
  uint64_t rawReadStalls;
  uint64_t rawReadWaits;
  uint64_t rawWriteCount;
  uint64_t rawWriteBlocks;
  uint64_t rawWriteStalls;
  uint64_t rawDeviceReadCount;
  uint64_t rawDeviceReadBlocks;
  uint64_t rawDeviceWriteCount;
  uint64_t rawDeviceWriteBlocks;
};

// The ten slots. Lengths are byte counts, multiples of 512; indexes are plain
// (stripIndex): no size code, no access flag. read and write answer 1 when
// done; sync 1 when done and 0 on failure. A write or sync the device
// refused answers 0 with errno (ENOSPC, EFBIG, EIO...); a driver that writes
// later (the raw driver) answers a later sync with 0 instead.
typedef int (*IODReadSlot)(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index);
typedef void (*IODHintSlot)(IODriver* driver, uint64_t length, IOBlockIndex index);
typedef int (*IODWriteSlot)(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index);
// Optional: pieces (at most IODMostRunPieces) written one after the other
// from index on, in one transfer (1 when all were written). A kind without
// it gets them one by one through its write slot.
inline constexpr uint32_t IODMostRunPieces = 64;
typedef int (*IODWriteRunSlot)(IODriver* driver, const iovec* pieces, uint32_t count, IOBlockIndex index);
// Optional: the blocks of each run (index, blocks) will never be read again
// as written (no written description names them, none to come will): a
// kind that has not yet sent their last write may leave it out.
typedef void (*IODDropWritesSlot)(IODriver* driver, const std::pair<IOBlockIndex, uint64_t>* runs, size_t count);
typedef int (*IODSyncSlot)(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
                           IODTruncation* truncations);
typedef uint64_t (*IODSizeSlot)(IODriver* driver);
typedef int (*IODCloseSlot)(IODriver* driver);
typedef uint64_t (*IODMemorySizeSlot)(IODriver* driver);
typedef void (*IODStatisticsSlot)(IODriver* driver, IOStorageStatistics* statistics);
typedef void (*IODSetSyncCommitSlot)(IODriver* driver, int flag);
typedef int (*IODSyncCommitSlot)(IODriver* driver);

// The common part of every driver kind; a kind's record derives from it and
// is allocated (zero-filled) by the kind before IODriverInit.
struct IODriver {
  IOSystem* system;
  KSZone* zone;
  pthread_mutex_t* descriptorMutex;
  pthread_mutex_t* tableMutex;
  int32_t retainCount;
  uint32_t deviceCapacity;
  IODevice** devices;
  uint32_t partitionCapacity;
  IODevicePartition** partitions;
  KSZone* descriptorZone;
  KSCache* descriptorCache;
  IOBlockKeep* keep;

  IODReadSlot read;
  IODHintSlot hint;
  IODWriteSlot write;
  IODWriteRunSlot writeRun;
  IODDropWritesSlot dropWrites;
  IODSyncSlot sync;
  IODSizeSlot size;
  IODCloseSlot close;
  IODMemorySizeSlot memorySize;
  IODStatisticsSlot statistics;
  IODSetSyncCommitSlot setSyncCommit;
  IODSyncCommitSlot syncCommit;

  uint64_t reads;
  uint64_t descriptorReads;
  uint64_t descriptorHits;
  uint64_t descriptorWrites;
  uint64_t writes;
  uint64_t blocksRead;
  uint64_t blocksWritten;
  uint64_t syncs;
};

inline constexpr uint32_t IODDescrSize = 512;

// --- Driver record -------------------------------------------------------

// The constructor shape of every driver kind (IOPlainDriverCreate, and the
// crash-test driver of the tests): system (may be NULL), its zone (NULL: the
// default zone), the database path and the description reader. Code that
// opens a database takes the kind to make as one of these.
typedef IODriver* (*IODriverMaker)(IOSystem* system, KSZone* zone, const char* databasePath,
                                   IODescrBuffer* reader, char** error);

// Fills the common part (zone: the system's zone, NULL for the default zone)
// and reads the devices and partitions from the description reader, defining
// them (iodReadDescription with define on, restore off). The driver, or NULL
// when the description could not be entered (then the common part is torn
// down again and the kind frees its record).
IODriver* IODriverInit(IOSystem* system, KSZone* zone, const char* databasePath, IODriver* driver,
                       IODescrBuffer* reader, char** error);
void IODriverRetain(IODriver* driver);
// The last release runs the close slot, releases every partition and device
// (closing their files) and frees the record.
void IODriverRelease(IODriver* driver);

// --- Generic operations (the only way callers reach the slots) -----------
// A read the keep holds moves nothing; it is counted as a read all the same.
// A write drops the kept runs it overlaps; the Kept form also keeps what it
// wrote (plain files' data: IOBlockKeep.h). Reads never fill the keep.
int IODriverRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index);
int IODriverWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index);
int IODriverWriteKept(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index);
// A page of a list of blocks to free, kept against the list budget for the
// flusher, which reads it back once a description has been written.
int IODriverWriteListPage(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index);
void IODriverHint(IODriver* driver, uint64_t length, IOBlockIndex index);
// Runs (plain index, blocks) that no description written or to be written
// names as they were last written, so their pending writes may be left
// out (the storage's rule: docs/commit-durability.md, "Copies no
// description names"). Nothing happens for a kind without the slot;
// otherwise the keep and the descriptor store forget them too, so that
// neither holds bytes the device may never get.
void IODriverDropWrites(IODriver* driver, const std::vector<std::pair<IOBlockIndex, uint64_t>>& runs);
// Writes the system description at index once every earlier write is on the
// devices, makes it durable, then cuts the listed device files. The list is
// consumed whatever the result.
int IODriverSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
                 IODTruncation* truncations);
uint64_t IODriverSize(IODriver* driver);
void IODriverStatistics(IODriver* driver, IOStorageStatistics* statistics);
void IODriverSetSyncCommit(IODriver* driver, int flag);
int IODriverSyncCommit(IODriver* driver);

// How a write reaches the device: as it is (IODriverWrite), through the
// descriptor store (map blocks: IODriverWriteDescr), or kept for later reads
// (a plain file's data, which the next transaction reads back:
// IODriverWriteKept), or kept as a list page (IODriverWriteListPage).
enum class IODeviceWrite : uint8_t { Plain, Descriptor, Kept, ListPage };

// --- Gathered writes ---------------------------------------------------------
// One owner's writes held back and sent together: sorted by block, each run
// of adjacent blocks of one partition goes out as one transfer (the
// writeRun slot), so the writes of a commit's files that the allocator
// placed side by side cost one system call. The bytes are copied when
// gathered; the descriptor store takes them then, the keep when they are
// sent (until then it holds what the device holds), and the counters count
// each write as its own. Nothing reaches the device before the gather is
// sent, so its owner sends it before any sync that is to cover it. A
// gather belongs to the thread that began it: while it is open, a read
// (before it asks the keep), an ungathered write or a sync of that thread
// that touches a gathered block sends the whole gather first, so the
// thread reads what it wrote and its writes to one block keep their order.
// Two gathered writes of one block go out in the order given. Once the
// device refused a send, the gather sends nothing more and keeps what it
// holds until its end: the thread's reads of those blocks are answered
// from it (the device may lack them), and its ungathered writes over them
// are added to it as well as sent.
struct IODGather;
IODGather* IODriverBeginGather(IODriver* driver);
void IODriverGatherWrite(IODGather* gather, const void* source, uint64_t length, IOBlockIndex index,
                         IODeviceWrite kind);
// Sends what is still held and frees the gather: 1 when the device took
// every gathered write, else 0 with errno of the first refusal (the runs
// after it are not sent; a refused run counts as if each of its writes had
// been refused).
int IODriverEndGather(IODGather* gather);

// --- Descriptor store ------------------------------------------------------
// 512-byte blocks kept in a cache in front of the write and read slots.
int IODriverWriteDescr(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index);
// 1 on a cache hit (no device read), else the read slot's result.
int IODriverReadDescr(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index);
void IODriverForgetDescr(IODriver* driver, IOBlockIndex index);
struct KSCacheStatistics;
void IODriverDescrStatistics(IODriver* driver, KSCacheStatistics* statistics);

// --- Keep of recently moved runs -------------------------------------------
// Forgets every kept run: for whatever changes the device's bytes beneath
// the generic operations or what an index names.
void IODriverForgetKept(IODriver* driver);
// Reads the keep answered since the driver was made.
uint64_t IODriverKeptReads(IODriver* driver);

// --- Device positions --------------------------------------------------------
// Transfer length bytes at the block's position on its partition's device;
// the length. A write the device refuses (a full file system, a file-size
// limit, an I/O error, a short write) answers 0 with errno set (ENOSPC for a
// short write without an error): the caller carries it back to the commit.
// A failed read ends the process. The driver kind serialises what it must
// (the plain driver: writes, not reads).
uint64_t IODWrite(IODriver* driver, IOBlockIndex index, const void* source, uint64_t length);
// The pieces (at most IODMostRunPieces) one after the other from the
// block's position, as one positioned vectored write (pwritev); the bytes
// written, as IODWrite.
uint64_t IODWriteRun(IODriver* driver, IOBlockIndex index, const iovec* pieces, uint32_t count);
uint64_t IODRead(IODriver* driver, IOBlockIndex index, void* destination, uint64_t length);
// The same read where what is read was named by a stored file: false (errno
// EIO) for an undefined partition or a short transfer, such as a block past
// the end of a plain device file. Safe without the driver kind's lock: the
// device is retained across the transfer, so a partition removed and its
// device released meanwhile close the file only after the read.
bool iodReadNamed(IODriver* driver, IOBlockIndex index, void* destination, uint64_t length);
// The device file and byte position of a block; false for an undefined
// partition. For driver kinds that move bytes themselves.
bool iodBlockPosition(IODriver* driver, IOBlockIndex index, int* file, uint64_t* position,
                      uint32_t* deviceIndex);
// fdatasync of every device file, then each truncation carried out. True when
// all succeeded. The list is consumed: every entry is freed, carried out or
// not (after a failure the sync fails and the rest is moot). syncData false
// leaves the fdatasyncs out and only checks that each device could be
// synced (the plain driver under tests only).
bool iodFlushDevices(IODriver* driver, IODTruncation* truncations, bool syncData = true);
void iodFreeTruncations(IODriver* driver, IODTruncation* truncations);
// Bytes the host file system of a partition's device file can still take
// (fstatvfs, blocks free to an unprivileged writer); UINT64_MAX for a
// device that is no regular file, an undefined partition, or when it cannot
// be told. A device file grows into its holes, so a commit checks this
// before it goes past its point of no return.
uint64_t iodHostRoom(IODriver* driver, uint16_t partition);
// Blocks the generic operations have sent to the devices so far (data and
// descriptor writes): what this process can have taken of the host's room
// since an earlier count is at most the difference.
uint64_t IODriverBlocksSent(IODriver* driver);
// What a failed device write means to a commit: ENOSPC for a full disk
// (ENOSPC, EFBIG, EDQUOT), EIO for any other error.
int iodWriteFailure(int error);
// Tests only: the positioned write beneath IODWrite (null: pwrite), to
// answer as a full file system would. Set while no write runs.
typedef ssize_t (*IODWriteCall)(int file, const void* bytes, size_t length, off_t position);
void iodSetWriteCall(IODWriteCall call);
// Tests only: the measure beneath iodHostRoom (null: fstatvfs), bytes free
// on the file's host file system. Set while no commit runs.
typedef uint64_t (*IODHostRoomCall)(int file);
void iodSetHostRoomCall(IODHostRoomCall call);
