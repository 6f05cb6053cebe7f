// One open database and the records that hang off it: the disk zones, the
// partitions' free-space records, the block lists that carry freed blocks,
// storage transactions as far as their block lists go, and the file objects
// with their file maps and cluster buffers.
//
// The system state lives in the 2048-byte description image (file count,
// descriptor lists, versions) plus the tables loaded from the blocks the
// description names (disk zones, zone file counts, partition table).
//
// Locks, in order: a file's mutex, then the system mutex, then the driver's
// own (IODriver.h). The system mutex guards every IOBlockList, the zone and
// partition tables, the zone file counts, the description image, the file
// hash and every allocation or free. A file's mutex guards its map levels
// (the parked ones too), cluster buffers, size, root and depth.
//
// Full disk: allocation answers IONilIndex and the operations above it
// answer false; the transaction that met it is marked (diskFull) so the
// caller rolls it back and reports "disk full". The process lives.
//
// Kept runs. Blocks the system's own steps free (list pages the flusher
// has read, a retired version's list, tree pages, a transaction's kept
// list) go into the current freed list, which may need a page of partition
// 0. With none to be had the run is kept in memory (ioPutOrKeep) instead of
// failing the database: out of the partitions, so never handed out, and
// entered into the freed list by the next flusher turn or system write
// that finds a page. A commit claims the pages they need, so the write
// that makes a commit durable always lists them; a write with no claim
// (a sync, a snapshot's write) that still finds no page leaves them kept,
// and only a crash before a later write lists them leaks them (allocated
// and named by no list: never handed out twice).
//
// The system reserve. The steps of a commit after its first file is
// committed, the system write, the flusher and the repairs at open cannot
// turn back, so they must never meet a full system partition. Allocations
// in partition 0 therefore leave a reserve (ioSystemReserve) free, plus the
// blocks the commit under way has claimed (claimedBlocks), unless the
// caller holds the reserve open (IOReserveScope, system mutex held). A
// commit claims an upper bound of what its steps may take before the first
// of them, or is rolled back as "disk full" when that bound does not fit
// (ioClaimCommitBlocks). Steps that can wait for room (the flusher, a
// snapshot's release, a freed tree page) open the reserve only above the
// claim (IOReserveUse::aboveClaim): what they cannot have they keep.
//
// Records come from the C++ heap; ciphers are made in the system's zone.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "IOBlockIndex.h"
#include "IOBornBlocks.h"
#include "IOPartitionSystem.h"
#include "IOSystemDescr.h"

struct IODriver;
struct IOPartition;
struct IODiskZone;
struct IODevice;
struct IOFile;
struct IOTransaction;
struct IOSnapshot;
struct IOCommitWaiter;
struct IOTicketWaiter;
struct IOCommitSyncHooks;
struct KSCipher;
struct KSZone;

// The in-memory side of an on-disk list of blocks to free.
struct IOBlockList {
  // The transaction whose commit or rollback list this is, null for the
  // system's own lists: a full page it cannot write while it fills fails
  // that transaction alone (ioPut), the list kept as it was.
  struct IOTransaction* owner;
  uint32_t nesting;
  IOBlockIndex closedRoot;
  IOBlockIndex pageBlock;
  uint64_t count;
  IOBlockIndex page[IOBlockListSlots];
};

inline constexpr uint32_t IOFileHashSize = 213;
inline constexpr uint16_t IONoZone = 0xFFFF;
inline constexpr int IOMaxMapLevels = 8;

struct IOSystem {
  pthread_mutex_t* mutex;
  KSZone* zone;
  IODriver* driver;
  IOPartitionSystem partitionServices;
  int accessMode;  // 2 = open for writing
  uint8_t descr[IOSystemDescrSize];
  KSCipher* cipher;  // the database cipher, null when unenciphered

  std::vector<IOPartition*> partitions;  // by partition number
  std::vector<uint8_t> partitionTable;   // 72 bytes a slot, whole blocks
  std::vector<IODiskZone*> zones;        // by zone number
  std::vector<uint32_t> zoneFileCounts;  // multiples of 128 counts

  // File writers mark it under their file's mutex alone, while the flusher
  // and commits clear it under the system mutex.
  std::atomic<bool> changed;
  bool descriptorAreaDirty;
  bool zoneCountsDirty;
  // Devices queued to be cut to their used end (IOTruncateDevice), one
  // reference each; the next write of the system state hands them to the
  // driver and empties the queue.
  std::vector<IODevice*> truncations;
  // System mutex: above 0 while a step that cannot turn back allocates.
  int32_t reserveOpen;
  // System mutex: above 0 while a step that can wait allocates (it may take
  // the reserve, never the claimed blocks).
  int32_t reserveAboveClaim;
  // System mutex: what the commit under way may still take of partition 0.
  uint64_t claimedBlocks;
  // System mutex: the host's room for the database file as last measured
  // (blocks), when, the driver's sent blocks then, and the claims checked
  // against that measure (0: measure at the next claim). See
  // ioClaimCommitBlocks.
  uint64_t hostRoom = 0;
  std::chrono::steady_clock::time_point hostRoomAt{};
  uint64_t hostRoomSent = 0;
  uint32_t hostRoomClaims = 0;

  IOBlockList* freedList;  // the current freed list
  // System mutex: runs freed into the freed list that found no page for
  // it (ioPutOrKeep), and their blocks in all.
  std::vector<std::pair<IOBlockIndex, uint64_t>> keptRuns;
  uint64_t keptBlocks;
  IOFile* fileHash[IOFileHashSize];
  IOFile* descriptorFile;

  IOTransaction* transactions;  // ring, the first one
  int32_t nextTransactionId;

  // The open database (IOStorage.h). retainCount, waitStamp, snapshots and
  // retiredRoots are guarded by the system mutex.
  int32_t retainCount;
  uint32_t waitStamp;
  // Held by every writer of the system state for its whole run (a phased
  // commit from its first file step to its description write, a system
  // sync, zone administration), before any file or system mutex.
  pthread_mutex_t* stateMutex;
  // Written versions kept for readers, newest first.
  IOSnapshot* snapshots;
  // The head of snapshots, also written under the system mutex before the
  // write that pushed it clears unwrittenBatches; read without a lock by
  // IOSnapshotIsNewest.
  std::atomic<IOSnapshot*> newestSnapshot{nullptr};
  // Lists of retired snapshots that no version reads any more: pushed onto
  // the system free list by the next write.
  std::vector<IOBlockIndex> retiredRoots;
  // What the flusher has still to give back of the list root it took from
  // the free list; a write of the system state hands the rest to the
  // current freed list, since its description no longer names that root.
  std::vector<IOBlockIndex> flusherWork;
  int lockFile;  // the database file, locked, from creation or open to release
  // Flusher; its mutex guards the flags (order: system mutex, then it).
  pthread_mutex_t* flusherMutex;
  pthread_cond_t* workCondition;
  pthread_cond_t* idleCondition;
  pthread_cond_t* exitCondition;
  bool flusherRunning;
  bool flusherIdle;
  bool flusherStop;
  // Work given since the flusher's last turn began: a wake that comes
  // during a turn is not lost.
  bool flusherWoken;
  // Backups in their run: while above 0 the flusher gives nothing back, so
  // the blocks of the version they copy stay as they are. Flusher mutex.
  int32_t freeingHolds;
  // Zone checks and defragmentations (IODefragment.h). Flusher mutex.
  int32_t runningDefragmentations;
  int32_t utilityStepsRunning;
  int32_t activeUtilities;
  // A damage found after the open (IOSystemCheck.h), from any thread: the
  // first finder claims it, writes the text, then sets damaged; nothing is
  // cleared. Commits refuse while damaged is set.
  std::atomic<bool> damageClaimed;
  std::atomic<bool> damaged;
  std::string damage;
  // The errno of the first write that could not be turned back from
  // (ioWriteFailed), 0 while none; set once, from any thread. From then on
  // no description is written: the files keep the last durable commit.
  std::atomic<int> writeFailure;
  // Files whose commit was refused after its file steps ran: in memory they
  // hold what the disk does not until the database is opened again (mutex).
  std::vector<int32_t> refusedFiles;
  // Commits that share one system write (IOStorage.cpp, group commit). The
  // commit mutex guards the queue and the leading flag; it is taken alone
  // or after the state or system mutex, never before another lock. A
  // leader passes the lead on to the first of the queue, or clears the flag.
  pthread_mutex_t* commitMutex;
  std::vector<IOCommitWaiter*> commitQueue;
  bool commitLeading;
  // Sync-commit off (IOSetSyncCommit 0): a batch whose every member the
  // commit log holds durably may leave the description to a later write
  // (docs/commit-durability.md). State mutex.
  bool syncCommitOff = false;
  // Batches committed since the last description write, read without a
  // lock by IORetainSnapshot (which then writes the state); written under
  // the state mutex. When the last description was written: state mutex.
  std::atomic<uint32_t> unwrittenBatches{0};
  std::chrono::steady_clock::time_point lastWrite{};
  // Batches applied before their log sync (IOStorage.cpp, group commit):
  // numbered from 1 as they apply; syncedBatches: every one up to it is
  // durable in the log; deferredFailure: the errno of the log sync that
  // failed them, set once. deferredHooks and deferredContext are those of
  // a member of an applied batch not yet settled (the newest batch's last
  // member with hooks), which waits until a sync covers it, so they stay
  // valid while appliedBatches > syncedBatches; null when no such batch
  // has hooks, and from the failure that settled them all on.
  // All under the commit mutex; appliedBatches, deferredHooks and
  // deferredContext change and syncedBatches rises only with the state
  // mutex held too. ticketWaiters: the waiters on a ticket asleep while
  // another runs the sync (deferredSyncRunning), each woken alone once its
  // ticket settles, or to run the next sync.
  std::vector<IOTicketWaiter*> ticketWaiters;
  uint64_t appliedBatches = 0;
  uint64_t syncedBatches = 0;
  // The newest batch applied with sync-commit on: durable only once a
  // description written after it is, so a log sync alone settles nothing
  // while it is above syncedBatches.
  uint64_t describeTicket = 0;
  // A ticket's description in flight, its syncs run with neither the state
  // nor the system mutex held: every other description write and log sync
  // waits on describeDone (with the state mutex) until it is durable or
  // failed. State and system mutex.
  bool describing = false;
  pthread_cond_t* describeDone;
  int deferredFailure = 0;
  bool deferredSyncRunning = false;
  const IOCommitSyncHooks* deferredHooks = nullptr;
  void* deferredContext = nullptr;
  // The files each batch applied before its sync stepped, by ticket, until
  // a sync covers it; once one fails they join lostFiles, whose bytes in
  // memory no description will count (IOFileRefused). Commit mutex.
  std::vector<std::pair<uint64_t, std::vector<int32_t>>> appliedFiles;
  std::vector<int32_t> lostFiles;
  // Sync-commit off, on a driver that can leave a write out: the blocks
  // allocated since the last description image was cut, so that a data
  // copy freed before the next cut is known to be named by no
  // description, written or to come, and its pending write is dropped (docs/commit-durability.md, "Copies no description
  // names"). Both under the system mutex.
  bool trackBorn = false;
  IOBornBlocks bornBlocks;
  // Just after the last run handed out: the next is taken from the free
  // area after it when that one has room, so that what a commit copies
  // lies side by side and its writes and their pages are few (system mutex).
  IOBlockIndex placeCursor = IONilIndex;
  // The same for the pages of block lists, which are written apart from
  // the commit's gather: taken at placeCursor they split a commit's copies
  // into two runs, two writes (system mutex).
  IOBlockIndex pageCursor = IONilIndex;
  // The parked map blocks' slots of a file's level stop growing here (a
  // power of two; 2 MB a level, 128 MB of data at level 0); tests set it
  // low to make keys share slots.
  uint64_t parkedSlotsMax = 4096;
};

struct IOTransaction {
  IOTransaction* ringNext;
  IOTransaction* ringPrevious;
  IOSystem* system;
  int32_t id;
  IOFile* firstFile;
  IOFile* lastFile;
  IOBlockList* commitList;
  IOBlockList* rollbackList;  // null for a commit-only transaction
  bool diskFull;              // an allocation or a write failed: roll back, report "disk full"
  int writeError;             // the errno of its first failed write (diskFull set), 0 while none
  bool closing;               // its file steps have begun: a failed write now fails the system
  uint32_t waitStamp;         // of the last cycle search through it
  IOFile* waitingFor;         // the file it waits to connect
  // Data runs its commit list frees that were born since the last cut
  // when freed (IOSystem::bornBlocks), checked again at its commit.
  std::vector<std::pair<IOBlockIndex, uint64_t>> freedCopies;
};

// A written version kept for versioned readers. The newest holds a version
// reference until the next-but-one write; each reader and each file opened
// in it hold one more.
struct IOSnapshot {
  IOSnapshot* next;  // older
  IOSnapshot* newer;
  IOSystem* system;
  int32_t retainCount;
  uint64_t version;
  uint8_t descriptorFileDescr[IOFileDescrSize];
  IOFile* descriptorFile;  // made on first use
  IOBlockList* freed;      // blocks this version reads and the next does not
};

struct IOMapLevel {
  uint64_t key;  // UINT64_MAX when none
  bool dirty;
  bool listed;  // its key is in its level's dirtyKeys
  IOBlockIndex entries[IOBlockListSlots];
};

// Map blocks of one level kept beside the current one, so that a read at
// random finds its path in memory instead of reading the map again, and a
// changed block waits for the flush instead of going out each time another
// takes its place (IOFile.cpp says when they go). Slot: key modulo the size,
// a power of two; a null slot holds none. dirtyKeys lists the keys parked
// dirty since the last flush (some may since have gone out or come back).
struct IOMapParking {
  std::vector<IOMapLevel*> slots;
  std::vector<uint64_t> dirtyKeys;
};

inline constexpr uint64_t IONilCluster = UINT64_MAX;

struct IOFile {
  int16_t referenceCount;
  pthread_mutex_t* mutex;
  pthread_cond_t* condition;
  IOTransaction* transaction;
  void* snapshot;
  IOFile* hashNext;
  IOFile* hashPrevious;
  IOFile* transactionNext;
  IOFile* transactionPrevious;
  IOSystem* system;
  int32_t number;
  uint64_t creationVersion;
  uint64_t transactionStamp;
  uint64_t commitCount;
  uint8_t cipherKind;
  uint8_t storedKey[32];
  KSCipher* readCipher;
  KSCipher* writeCipher;
  uint64_t size;
  uint64_t mappedBlocks;
  uint16_t depth;
  int16_t links;
  uint16_t diskZone;
  IOBlockIndex root;
  int32_t type;
  bool changed;
  int32_t organisation;

  // Plain files.
  IOMapLevel* levels[IOMaxMapLevels];
  IOMapParking parked[IOMaxMapLevels];
  std::vector<uint64_t> flushKeys;  // the map flush's room, kept between flushes
  uint64_t committedBlocks;
  uint32_t requestedClusterSize;
  uint32_t clusterSize;
  // The read buffer holds readSpan clusters from readCluster (IONilCluster:
  // none); readRun counts the fills in a row that began at readNext, where
  // the one before ended (read-ahead, IOPlainFile.h).
  uint64_t readCluster;
  uint8_t* readBuffer;
  uint32_t readSpan;
  uint32_t readRoom;  // clusters the read buffer has room for
  uint32_t readRun;
  uint64_t readNext;
  uint64_t writeCluster;
  bool writeDirty;
  uint8_t* writeBuffer;
  // Blocks taken ahead for appends in one transaction and not yet mapped
  // (ioFileAllocateAppend); empty when appendCount is 0.
  IOBlockIndex appendRun;
  uint64_t appendCount;
  int32_t appendOwner;  // id of the transaction that took them
  uint16_t appendZone;

  // B-tree files (IOBTree.h); null for a plain file.
  struct IOBTree* tree;

  // Its own descriptor as the connected transaction found it before it
  // first exchanged the file's number (that number is where a rollback
  // puts it back); null while the number was not exchanged.
  IOFileDescr* exchanged;
};

// --- The open system ---------------------------------------------------------

// Builds the system state of an open database from its description image
// (2048 bytes) and its driver: zones from the descriptor area, zone file
// counts, partitions from the partition table, the descriptor file. The
// cipher is retained. Null with a message when a table cannot be read or a
// partition record is damaged.
IOSystem* ioLoadSystemState(IODriver* driver, const uint8_t* descr, KSCipher* cipher, KSZone* zone,
                            char** error);
// Frees what ioLoadSystemState made (files still open are the caller's).
void ioFreeSystemState(IOSystem* system);

// Description fields kept in the image.
uint32_t ioSystemFileCount(const IOSystem* system);
uint64_t ioSystemCommitVersion(const IOSystem* system);
uint64_t ioSystemTransactionVersion(const IOSystem* system);

IOPartition* ioSystemPartition(IOSystem* system, uint16_t number);

// --- The system reserve (system mutex held) ----------------------------------
// Free blocks of partition 0, and the reserve that allocations for running
// transactions leave there: 1/16 of its capacity, at least 64 and at most
// 1024 blocks.
uint64_t ioSystemFreeBlocks(IOSystem* system);
// Free blocks of every partition of a zone (system mutex held).
uint64_t ioZoneFreeBlocks(IOSystem* system, uint16_t zone);
uint64_t ioSystemReserve(IOSystem* system);
// Lets the steps inside its lifetime allocate from the reserve: the whole
// of it (steps that cannot turn back, which the claim covers), or only
// what the commit under way has not claimed (steps that can wait). Made
// and destroyed with the system mutex held, so no other thread sees it open.
enum class IOReserveUse { whole, aboveClaim };
class IOReserveScope {
 public:
  explicit IOReserveScope(IOSystem* system, IOReserveUse use = IOReserveUse::whole)
      : counter_(use == IOReserveUse::whole ? &system->reserveOpen : &system->reserveAboveClaim) {
    ++*counter_;
  }
  ~IOReserveScope() { --*counter_; }
  IOReserveScope(const IOReserveScope&) = delete;
  IOReserveScope& operator=(const IOReserveScope&) = delete;

 private:
  int32_t* counter_;
};

// --- Block lists ---------------------------------------------------------------
IOBlockList* ioNewBlockList();
void ioFreeBlockList(IOBlockList* list);
// Writes the current page when the list holds entries and is not closed;
// false when that write failed. The root (the closed root, an access index)
// is then ioBlockListRoot; nil for an empty list.
bool ioCloseBlockList(IOSystem* system, IOBlockList* list);
IOBlockIndex ioBlockListRoot(const IOBlockList* list);

// Enters count blocks from index into list (pages of the list taken from
// zone 0 go into second when given). False when no block was left for a
// page: the entries not yet entered are lost from the list (a leak, never a
// double free).
bool ioPut(IOSystem* system, IOBlockList* second, IOBlockList* list, IOBlockIndex index, uint64_t count);

// Enters count blocks from index into the system's freed list, or keeps
// those it found no page for (IOSystem::keptRuns). Never fails the database.
void ioPutOrKeep(IOSystem* system, IOBlockIndex index, uint64_t count);
// Enters the kept runs into the freed list as far as pages are to be had
// under the caller's reserve scope; true when none is left kept.
bool ioListKeptRuns(IOSystem* system);

// Frees every block a list root names into the partitions: data entries
// one by one, access entries as whole subtrees, and the list's own pages.
// The caller holds the system mutex.
void ioReleaseBlockTree(IOSystem* system, IOBlockIndex root);

// --- Copies no description names (system mutex held) ---------------------------
// Starts or stops noting the runs allocated (IOSystem::bornBlocks); stopped,
// nothing is noted or dropped. IOSetSyncCommit sets it.
void ioTrackBorn(IOSystem* system, bool on);
// The cut of a description image: what was allocated before it is named
// by it or by nothing, so none of it may be dropped from here on.
void ioCutBorn(IOSystem* system);
// Drops the pending writes of the parts of the data runs given that were
// allocated since the last cut: they are free from now on (a commit list
// settled, the freed list) and no description names them.
void ioDropDeadCopies(IOSystem* system, const std::vector<std::pair<IOBlockIndex, uint64_t>>& runs);
// Whether every block of the data run was noted allocated since the last
// cut: no description names it, nor any snapshot (each is a description's).
bool ioBornWhole(IOSystem* system, IOBlockIndex first, uint64_t count);

// --- Allocation (caller holds the system mutex) -------------------------------
// A run of count contiguous blocks in the zone, entered into the
// transaction's rollback list; IONilIndex when no partition has room (the
// transaction is marked diskFull).
IOBlockIndex ioGet(IOSystem* system, IOTransaction* transaction, uint16_t zone, uint64_t count);
IOBlockIndex ioGetInZone(IOSystem* system, IOBlockList* second, IOBlockList* list, uint16_t zone, uint64_t count);
IOBlockIndex ioGetCloseTo(IOTransaction* transaction, uint16_t zone, uint64_t count, IOBlockIndex hint);
// As ioGetCloseTo, the run starting on a multiple of alignment blocks of
// its partition unless it starts at hint (where it continues a run).
IOBlockIndex ioGetAlignedCloseTo(IOTransaction* transaction, uint16_t zone, uint64_t count, uint64_t alignment,
                                 IOBlockIndex hint);
IOBlockIndex ioGetInSystemPartition(IOSystem* system, uint64_t count);
// Takes the system mutex unless locked says it is held.
IOBlockIndex IOGetBlocks(IOSystem* system, IOTransaction* transaction, uint16_t zone, uint64_t count, bool locked);
IOBlockIndex IOGetBlocksCloseTo(IOTransaction* transaction, uint16_t zone, uint64_t count, IOBlockIndex hint);
bool IOPutBlocks(IOTransaction* transaction, IOBlockIndex index, uint64_t count);
bool ioPutForTransaction(IOSystem* system, IOTransaction* transaction, IOBlockIndex index, uint64_t count);

// --- Transactions (the block-list side) ---------------------------------------
IOTransaction* ioNewTransaction(IOSystem* system, bool commitOnly);
// Settles the two lists and frees the record: at commit the commit list
// goes to the system's freed list and the rollback list is dropped; at
// rollback the other way round. Caller holds the system mutex.
bool ioEndTransactionLists(IOTransaction* transaction, bool commit);
