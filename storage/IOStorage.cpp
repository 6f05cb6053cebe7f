#include "IOStorage.h"
#include "IOCommitSync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "IOBTree.h"
#include "IODefragment.h"
#include "IODiskZone.h"
#include "IOFile.h"
#include "IOFlusher.h"
#include "IOMessage.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IOPlainFile.h"
#include "IORawDriver.h"
#include "IOSystemCheck.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSUniqueId.h"
#include "KSZone.h"

// A thread waiting in IOWaitCommitTicket while another runs the sync:
// listed under the commit mutex, woken alone (wakeWaiter) with its outcome.
struct IOTicketWaiter {
  uint64_t ticket;
  int error;
  std::atomic<int> wake;
};

namespace {

int32_t descrInt(const uint8_t* d, uint32_t offset) { return int32_t(load_be32(d + offset)); }

// A committer waits on a word of its own, which the thread that ends its
// wait sets once, under the commit mutex, with what it is to do next; it
// reads its outcome without taking that mutex again. With a condition
// variable every wake woke all the waiters, and each took the commit mutex
// again behind the others: with 8 committers most of a commit's CPU went
// to those futex calls and switches. The waker makes the futex call only
// for a waiter that went to sleep, after the mutex is let go, and touches
// nothing of the waiter after setting the word (it may have returned by
// then): a call that meets the address reused is a spurious wake, which
// every futex wait tolerates.
enum WakeWord : int { kWaiting = 0, kAsleep = 1, kWakeDone = 2, kWakeLead = 3 };

int sleepUntilWoken(std::atomic<int>& word) {
  for (;;) {
    int seen = word.load(std::memory_order_acquire);
    if (seen == kWaiting && !word.compare_exchange_strong(seen, kAsleep, std::memory_order_acquire)) continue;
    if (seen > kAsleep) return seen;
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, int(kAsleep), nullptr, nullptr, 0);
  }
}

// Sets the word (commit mutex held); answers the address to wake once the
// mutex is let go, or null when the waiter never slept.
void* wakeWaiter(std::atomic<int>& word, WakeWord value) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  return word.exchange(value, std::memory_order_acq_rel) == kAsleep ? static_cast<void*>(&word) : nullptr;
}

void sendWakes(const std::vector<void*>& words) {
  for (void* word : words)
    if (word) syscall(SYS_futex, static_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The system write's own runs (a table, the descriptor file, a free-list
// page) when partition 0 has none left: the commit's claim and the reserve
// should have kept them, but a full partition is no fault of the program.
// The database fails (ioWriteFailed) as for a refused device write: the
// version under way is never written, the files keep the last durable one,
// and commits are refused until the database is opened again. The steps
// after it go on in memory only. A freed run that finds no list page is no
// such case: it is kept (ioPutOrKeep) until a page is to be had.
void noSystemBlocks(IOSystem* system, const char* what) {
  ioWriteFailed(system, ENOSPC, what);
}

// Nil when partition 0 has no such run (the database then fails).
IOBlockIndex systemRun(IOSystem* system, uint64_t count) {
  IOBlockIndex run = ioGetInSystemPartition(system, count);
  if (isNilIndex(run)) noSystemBlocks(system, "a system write found no blocks in partition 0");
  return run;
}

// The system's own blocks: a refused write fails the database, and the
// version under way is never written (ioDeviceWrite). Nothing is written
// once the database failed.
void writeOrDie(IOSystem* system, const void* bytes, uint64_t length, IOBlockIndex index) {
  if (isNilIndex(index) || system->writeFailure.load()) return;
  ioDeviceWrite(system, nullptr, bytes, length, index);
}

// Writes a table to a fresh run of partition 0 and frees the old run with
// the next version.
void replaceExtent(IOSystem* system, uint32_t field, const uint8_t* bytes, uint64_t length) {
  const uint64_t blocks = blockCountForSize(length);
  const IOBlockIndex old = ioLoadIndex(system->descr + field);
  const IOBlockIndex run = systemRun(system, blocks);
  if (isNilIndex(run)) return;
  std::vector<uint8_t> whole(blocks * IOBlockSize, 0);
  std::memcpy(whole.data(), bytes, length);
  writeOrDie(system, whole.data(), whole.size(), run);
  if (!isNilIndex(old) && ioExtentLength(old) > 0) ioPutOrKeep(system, makeIndex(0, ioExtentBlock(old)), ioExtentLength(old));
  ioStoreIndex(system->descr + field, ioMakeExtent(indexBlock(run), uint16_t(blocks)));
}

void closeOrDie(IOSystem* system, IOBlockList* list) {
  if (!ioCloseBlockList(system, list)) noSystemBlocks(system, "a list found no page block in partition 0");
}

// descr: the description image of that version.
void pushSnapshot(IOSystem* system, uint64_t version, const uint8_t* descr) {
  auto* snapshot = new IOSnapshot{};
  snapshot->system = system;
  snapshot->retainCount = 1;
  snapshot->version = version;
  std::memcpy(snapshot->descriptorFileDescr, descr + IOSDDescriptorFile, IOFileDescrSize);
  snapshot->next = system->snapshots;
  if (snapshot->next) snapshot->next->newer = snapshot;
  system->snapshots = snapshot;
  system->newestSnapshot.store(snapshot);
}

// A snapshot nobody reads: its list goes to the next older snapshot, which
// may still read those blocks, or, when it is the oldest, to the free list
// with the next write.
void retireSnapshot(IOSystem* system, IOSnapshot* snapshot) {
  IOBlockIndex root = IONilIndex;
  if (snapshot->freed) {
    closeOrDie(system, snapshot->freed);
    root = ioBlockListRoot(snapshot->freed);
    if (isNilIndex(root) && !isNilIndex(snapshot->freed->pageBlock) && !system->writeFailure.load())
      ksBugCheck("retireSnapshot: Unwritten list");
  }
  if (!isNilIndex(root)) {
    if (IOSnapshot* older = snapshot->next) {
      if (!older->freed) older->freed = ioNewBlockList();
      // Kept, it joins the freed list: a newer version's list, whose blocks
      // go back only after every older version's, so later, never sooner.
      if (!ioPut(system, nullptr, older->freed, root, 1)) ioPutOrKeep(system, root, 1);
    } else {
      system->retiredRoots.push_back(root);
    }
    system->changed = true;
  }
  if (snapshot->newer) {
    snapshot->newer->next = snapshot->next;
  } else {
    system->snapshots = snapshot->next;
    system->newestSnapshot.store(snapshot->next);
  }
  if (snapshot->next) snapshot->next->newer = snapshot->newer;
  if (snapshot->descriptorFile) ioFreeFile(snapshot->descriptorFile);
  ioFreeBlockList(snapshot->freed);
  delete snapshot;
}

void releaseSnapshotReference(IOSystem* system, IOSnapshot* snapshot) {
  if (snapshot->retainCount <= 0) ksBugCheck("IOReleaseSnapshot: retain count at zero");
  // A retired list goes into another list, or is kept: never at the claim's cost.
  IOReserveScope reserve(system, IOReserveUse::aboveClaim);
  if (--snapshot->retainCount == 0) retireSnapshot(system, snapshot);
}

// Pages of one partition tree that allocations may change before the next
// system write: each copies the path from its leaf to the root; none adds
// an area (an area is cut or taken whole), so no page splits and no more
// pages change than the tree has (at most two a free area).
uint64_t treePages(IOPartitionBTree* tree, uint64_t allocations) {
  const uint64_t path = uint64_t(tree->depth) + 1;
  const uint64_t copied = allocations * path, whole = 2 * uint64_t(tree->count) + path + 1;
  return IOPBTDirtyCount(tree) + std::min(copied, whole);
}

// What writes descriptor writes may take: each a copied cluster, the
// descriptor file one more allocation unit, its map a block a level.
uint64_t descriptorNeed(IOSystem* system, uint64_t writes) {
  const uint64_t cluster = std::max<uint32_t>(system->descriptorFile->clusterSize, 1);
  return writes * cluster + 16 + 2 * IOMaxMapLevels;
}

// The pages of partition 0's trees and of every other changed partition's
// trees, which the system write takes from partition 0.
uint64_t partitionTreeNeed(IOSystem* system, uint64_t allocations) {
  uint64_t need = 0;
  for (IOPartition* partition : system->partitions) {
    if (!partition) continue;
    const uint64_t own = IOPPartitionNumber(partition) == 0 ? allocations : 0;
    need += treePages(partition->sizeTree, own) + treePages(partition->positionTree, own) + IOPHeldPages(partition);
  }
  return need;
}

// An upper bound of the blocks of partition 0 that the steps of a commit
// after the first file step can take (caller holds the system mutex):
//   - each connected file writes its descriptor and up to three of its
//     list neighbours (descriptorNeed);
//   - a page a list for every 62 entries: those copies, the blocks of
//     unlinked files, the run each file kept for its appends, what the
//     flusher has under way, retired lists, the kept runs;
//   - the system write: new runs for the tables it rewrites, free-list
//     pages, and the pages of the partition trees.
// Freed blocks reach the trees only through the flusher, after the write.
uint64_t commitNeed(IOSystem* system, IOTransaction* transaction) {
  uint64_t files = 0, entries = 0;
  for (IOFile* file = transaction->firstFile; file; file = file->transactionNext) {
    ++files;
    if (file->links <= 0) entries += file->organisation == IOFileBTree ? file->size / IOBlockSize + 1 : 1;
  }
  const uint64_t writes = 4 * files + 4;
  uint64_t need = descriptorNeed(system, writes);
  entries += writes + files + system->flusherWork.size() + system->retiredRoots.size() + system->keptBlocks + 64;
  const uint64_t pages = entries / (IOBlockListSlots - 2) + 8;
  need += pages;
  const uint8_t* d = system->descr;
  for (uint32_t field : {IOSDDescriptorArea, IOSDZoneFileCounts, IOSDPartitionTable})
    if (!isNilIndex(ioLoadIndex(d + field))) need += ioExtentLength(ioLoadIndex(d + field)) + 1;
  need += system->partitionTable.size() / IOBlockSize + system->zoneFileCounts.size() * 4 / IOBlockSize + 2;
  // One allocation a descriptor copy, a list page, a table, and the
  // descriptor file's growth and map.
  return need + partitionTreeNeed(system, writes + pages + 8);
}

// Whether a new descriptor (itself and two list neighbours written) fits
// above the reserve and the claimed blocks. It is then made with the
// reserve open, so it never stops half way with the lists changed.
// A number named past the file count also makes a free descriptor for
// every number below it: the descriptor file grows by whole clusters, with
// a map block for at most every 32 blocks and a path of new levels, and
// each allocation may touch the partition trees and a list page.
bool roomForDescriptor(IOSystem* system, int32_t number) {
  uint64_t need = descriptorNeed(system, 3) + 4, allocations = 3 + 4 + 2;
  // From the file count's slot on every block is written (copied where
  // the file has it already, new past its end).
  const uint64_t end = number < 0 ? 0 : ioFileDescrPosition(uint32_t(number)) + IOFileDescrSize;
  const uint64_t from = std::min(ioFileDescrPosition(ioSystemFileCount(system)), system->descriptorFile->size);
  if (end > from) {
    const uint64_t cluster = std::max<uint32_t>(system->descriptorFile->clusterSize, 1);
    const uint64_t blocks = (end - from + IOBlockSize - 1) / IOBlockSize;
    const uint64_t clusters = blocks / cluster + 2, maps = blocks / 32 + 2 * IOMaxMapLevels;
    allocations += clusters + maps;
    need += clusters * cluster + maps + allocations / (IOBlockListSlots - 2) + 2;
  }
  const uint64_t free = ioSystemFreeBlocks(system), floor = ioSystemReserve(system) + system->claimedBlocks;
  return free >= floor && free - floor >= need + partitionTreeNeed(system, allocations);
}

}  // namespace

namespace {

// The host's room is measured (fstatvfs) afresh for the first claim after
// kHostRoomClaims claims or kHostRoomAge, and whenever the room the last
// measure leaves, less every block this process sent to the database file
// since, is within kHostRoomSlack of the claim; a host nearly full is
// therefore measured at every claim, as is a host with less than the slack
// free at all. What the measure cannot see is room taken by others (another
// process, this process's transaction log) between two measures: only more
// than the slack within those claims and that time makes a claim pass that
// the host cannot give, and a measure at every claim could not promise
// more, since others write after it too.
constexpr uint32_t kHostRoomClaims = 64;
constexpr auto kHostRoomAge = std::chrono::milliseconds(50);
constexpr uint64_t kHostRoomSlack = (uint64_t(64) << 20) / IOBlockSize;

bool hostHasRoom(IOSystem* system, uint64_t blocks) {
  const uint64_t sent = IODriverBlocksSent(system->driver);
  const uint64_t since = sent - system->hostRoomSent;
  const auto now = std::chrono::steady_clock::now();
  if (system->hostRoomClaims > 0 && system->hostRoomClaims < kHostRoomClaims &&
      now - system->hostRoomAt < kHostRoomAge && system->hostRoom > since &&
      system->hostRoom - since >= blocks + kHostRoomSlack) {
    ++system->hostRoomClaims;
    return true;
  }
  system->hostRoom = iodHostRoom(system->driver, 0) / IOBlockSize;
  system->hostRoomAt = now;
  system->hostRoomSent = sent;
  system->hostRoomClaims = 1;
  return system->hostRoom >= blocks;
}

}  // namespace

// A quarter of the reserve stays free beyond the claim, for the rollbacks
// and flusher turns that may follow.
// The blocks a commit takes may lie in holes of the database file that the
// host file system must still find room for: a host short of the claim
// refuses the commit now, as a full disk, rather than fail the database at
// a write past the point of no return (ioWriteFailed).
bool ioClaimCommitBlocks(IOSystem* system, IOTransaction* transaction, uint64_t* claimed) {
  const uint64_t need = commitNeed(system, transaction);
  const uint64_t free = ioSystemFreeBlocks(system);
  if (free < system->claimedBlocks + need + ioSystemReserve(system) / 4) return false;
  if (!hostHasRoom(system, system->claimedBlocks + need)) return false;
  system->claimedBlocks += need;
  *claimed = need;
  return true;
}

namespace {

// The write of a new version. Every block goes out before the description,
// which the driver's sync slot writes only once they are durable; until
// then the previous description stays in force and names nothing written
// over (see the header).
// Everything of a new version up to its description's first sector; the
// new commit version.
// Its writes are gathered and sent, a call per run of adjacent blocks,
// before it returns: still under the system mutex, so before anyone else
// can name what they hold, and before the description's syncs.
uint64_t writeVersionBlocks(IOSystem* system) {
  IOReserveScope reserve(system);
  // A cut's rest waits outside its size tree only between writes: the
  // write's own allocations enter theirs at once, so every partition's
  // trees are whole when it commits them.
  struct SizesEntered {
    IOSystem* system;
    explicit SizesEntered(IOSystem* s) : system(s) {
      for (IOPartition* partition : system->partitions)
        if (partition) IOPHoldSizes(partition, false);
    }
    ~SizesEntered() {
      for (IOPartition* partition : system->partitions)
        if (partition) IOPHoldSizes(partition, true);
    }
  } sizesEntered(system);
  const bool gathered = ioBeginSystemGather(system);
  uint8_t* d = system->descr;
  // Runs that waited for a list page: a commit's claim covers their pages.
  ioListKeptRuns(system);
  // The flusher's unfinished root leaves the free list with this write:
  // what it has not given back yet is carried on by the freed list.
  for (IOBlockIndex index : system->flusherWork) ioPutOrKeep(system, index, 1);
  system->flusherWork.clear();
  // The version before the newest loses its version reference: once this
  // write is in force nothing but its readers needs it.
  if (system->snapshots && system->snapshots->next) releaseSnapshotReference(system, system->snapshots->next);
  if (system->descriptorAreaDirty) {
    IODescrBuffer buffer;
    iodBufferInit(&buffer, nullptr);
    iodWriteDescription(system->driver, &buffer);
    ioWriteDiskZones(system, &buffer);
    replaceExtent(system, IOSDDescriptorArea, buffer.bytes, iodBufferStoredLength(&buffer));
    iodBufferFree(&buffer);
    system->descriptorAreaDirty = false;
  }
  if (system->zoneCountsDirty) {
    std::vector<uint8_t> counts(system->zoneFileCounts.size() * 4);
    for (size_t i = 0; i < system->zoneFileCounts.size(); ++i) store_be32(&counts[i * 4], system->zoneFileCounts[i]);
    replaceExtent(system, IOSDZoneFileCounts, counts.data(), counts.size());
    system->zoneCountsDirty = false;
  }
  IOFileDescr descriptorFile = ioLoadFileDescr(d + IOSDDescriptorFile);
  bool changed = false;
  if (!ioFlushPlainFile(system->descriptorFile, &descriptorFile, true, &changed))
    noSystemBlocks(system, "the descriptor file found no blocks in partition 0");
  if (changed) descriptorFile.commitCount++;
  ioStoreFileDescr(d + IOSDDescriptorFile, descriptorFile);

  // Lists of versions nobody reads any more go to the system free list.
  for (IOBlockIndex given : system->retiredRoots) {
    if (load_be32(d + IOSDFreeListTop) <= 2) {
      const IOBlockIndex page = systemRun(system, 1);
      if (isNilIndex(page)) break;
      uint8_t bytes[IOBlockSize];
      std::memcpy(bytes, d + IOSDFreeListPage, IOBlockSize);
      writeOrDie(system, bytes, IOBlockSize, page);
      for (uint32_t i = 0; i < 63; ++i) ioStoreIndex(d + IOSDFreeListPage + i * 8, IONilIndex);
      ioStoreIndex(d + IOSDFreeListPage + 63 * 8, makeAccessIndex(page));
      store_be32(d + IOSDFreeListTop, 63);
    }
    ioPutFreeList(d, given);
  }
  system->retiredRoots.clear();

  // Partition table: its new run and the old run's release change partition
  // 0, so every record is copied out after them, partition 0's last.
  bool partitionsChanged = false;
  for (IOPartition* partition : system->partitions) partitionsChanged = partitionsChanged || (partition && IOPIsChanged(partition));
  IOBlockIndex tableRun = IONilIndex;
  const IOBlockIndex oldTable = ioLoadIndex(d + IOSDPartitionTable);
  const uint64_t tableBlocks = system->partitionTable.size() / IOBlockSize;
  if (partitionsChanged || isNilIndex(oldTable) || ioExtentLength(oldTable) != tableBlocks) {
    tableRun = systemRun(system, tableBlocks);
    if (!isNilIndex(tableRun) && !isNilIndex(oldTable))
      ioPutOrKeep(system, makeIndex(0, ioExtentBlock(oldTable)), ioExtentLength(oldTable));
  }

  // The lists this write records: the kept versions' freed lists (the
  // newest takes the blocks freed since it was written) and the rollback
  // lists of the transactions still open.
  IOSnapshot* newest = system->snapshots;
  if (newest->freed) ksBugCheck("ioWriteSystemDescr: Newest snapshot with a list");
  newest->freed = system->freedList;
  system->freedList = ioNewBlockList();
  std::vector<IOBlockIndex> roots;
  for (IOSnapshot* snapshot = newest; snapshot; snapshot = snapshot->next) {
    if (!snapshot->freed) continue;
    closeOrDie(system, snapshot->freed);
    if (roots.size() == IOListRootSlots) ksBugCheck("Too many versions");
    roots.push_back(ioBlockListRoot(snapshot->freed));
  }
  const uint32_t versions = uint32_t(roots.size());
  if (IOTransaction* first = system->transactions) {
    IOTransaction* t = first;
    do {
      if (t->rollbackList) {
        closeOrDie(system, t->rollbackList);
        if (!isNilIndex(ioBlockListRoot(t->rollbackList))) roots.push_back(ioBlockListRoot(t->rollbackList));
      }
      t = t->ringNext;
    } while (t != first);
  }
  if (roots.size() > IOListRootSlots) ksBugCheck("Too many transactions and versions");
  for (uint32_t i = 0; i < IOListRootSlots; ++i)
    ioStoreIndex(d + IOSDListRoots + i * 8, i < roots.size() ? roots[i] : IONilIndex);
  store_be32(d + IOSDVersionListCount, versions);
  store_be32(d + IOSDTransactionListCount, uint32_t(roots.size()) - versions);

  if (!isNilIndex(tableRun)) {
    IOPBlockReservoir reservoir;
    IOPInitBlockReservoir(&reservoir, nullptr);
    // The other partitions take their tree pages from partition 0, so its
    // record is copied out last, once it holds every one of them.
    for (size_t k = system->partitions.size(); k-- > 0;) {
      IOPartition* partition = system->partitions[k];
      if (partition && (IOPIsChanged(partition) || k == 0))
        IOPCommitPartition(partition, system->partitionTable.data() + ioPartitionRecordPosition(IOPPartitionNumber(partition)),
                           &reservoir);
    }
    // Blocks reserved for tree pages and not used: allocated in the
    // records just copied out, freed with the next version.
    for (IOBlockIndex spare = IOPGetBlock(&reservoir); !isNilIndex(spare); spare = IOPGetBlock(&reservoir))
      ioPutOrKeep(system, spare, 1);
    IOPFreeBlockReservoir(&reservoir);
    writeOrDie(system, system->partitionTable.data(), system->partitionTable.size(), tableRun);
    ioStoreIndex(d + IOSDPartitionTable, ioMakeExtent(indexBlock(tableRun), uint16_t(tableBlocks)));
  }

  // The copy written holds the version before the previous one. Its last
  // three sectors go out with the blocks, its first sector (magic, version,
  // commit version) alone through the sync: a cut that tears the copy
  // leaves its old commit version, or no valid magic, so a reader takes the
  // other copy instead of a description mixed from two versions.
  const uint64_t version = load_be64(d + IOSDCommitVersion) + 1;
  store_be64(d + IOSDCommitVersion, version);
  const uint64_t copy = ioSystemDescrCopyOffset(version) / IOBlockSize;
  writeOrDie(system, d + IOBlockSize, IOSystemDescrSize - IOBlockSize, makeIndex(0, copy + 1));
  // The image is cut: whatever was allocated up to here it names, or nothing does.
  ioCutBorn(system);
  if (gathered) ioEndSystemGather(system);
  return version;
}

// Makes the log durable up to the newest batch applied before its sync,
// so that every waiter on those batches may return. State mutex held (the
// system mutex may be held too: the hook does not call back). A sync that
// fails fails the database: the applied batches can no longer turn back,
// and no description may count them.
void settleAppliedBatches(IOSystem* system, uint64_t target, bool synced);

bool syncAppliedBatches(IOSystem* system) {
  pthread_mutex_lock(system->commitMutex);
  const uint64_t target = system->appliedBatches;
  if (system->syncedBatches >= target || system->deferredFailure) {
    const bool ok = system->deferredFailure == 0;
    pthread_mutex_unlock(system->commitMutex);
    return ok;
  }
  const IOCommitSyncHooks* hooks = system->deferredHooks;
  void* context = system->deferredContext;
  const bool describes = system->describeTicket > system->syncedBatches;
  pthread_mutex_unlock(system->commitMutex);
  const bool ok = !hooks || !hooks->beforeWrite || hooks->beforeWrite(context);
  // A batch applied with sync-commit on waits for the description that
  // follows, and so does every batch before it.
  if (!ok || !describes) settleAppliedBatches(system, target, ok);
  return ok;
}

// Every applied batch not yet settled is lost with the description that
// failed: the log takes back their records (from the first record no
// description counted) before they are failed. State mutex held.
void loseDescribedBatches(IOSystem* system, uint64_t target) {
  const IOCommitSyncHooks* hooks = nullptr;
  void* context = nullptr;
  {
    KSMutexGuard guard(system->commitMutex);
    if (system->syncedBatches >= target) return;
    hooks = system->deferredHooks;
    context = system->deferredContext;
  }
  if (hooks && hooks->lost) hooks->lost(context);
  settleAppliedBatches(system, target, false);
}

// The outcome of a log sync that covers the batches applied up to target.
// State mutex held.
void settleAppliedBatches(IOSystem* system, uint64_t target, bool synced) {
  if (!synced) ioWriteFailed(system, EIO, "the sync of the commit log");
  std::vector<void*> wakes;
  pthread_mutex_lock(system->commitMutex);
  if (synced && system->syncedBatches < target) system->syncedBatches = target;
  if (!synced && !system->deferredFailure) system->deferredFailure = ioWriteFailureErrno(system);
  auto& applied = system->appliedFiles;
  auto covered = applied.begin();
  while (covered != applied.end() && covered->first <= system->syncedBatches) ++covered;
  applied.erase(applied.begin(), covered);
  if (system->deferredFailure) {
    for (const auto& batch : applied)
      system->lostFiles.insert(system->lostFiles.end(), batch.second.begin(), batch.second.end());
    applied.clear();
    // Every waiter is woken below and may free the context: no hook is
    // given it again (no batch is applied before its sync from now on).
    system->deferredHooks = nullptr;
    system->deferredContext = nullptr;
  }
  // The waiters whose tickets settled leave; the rest sleep on.
  auto& waiters = system->ticketWaiters;
  auto left = std::remove_if(waiters.begin(), waiters.end(), [&](IOTicketWaiter* w) {
    if (system->syncedBatches < w->ticket && !system->deferredFailure) return false;
    w->error = system->syncedBatches >= w->ticket ? 0 : system->deferredFailure;
    wakes.push_back(wakeWaiter(w->wake, kWakeDone));
    return true;
  });
  waiters.erase(left, waiters.end());
  pthread_mutex_unlock(system->commitMutex);
  sendWakes(wakes);
}

void describeAppliedBatches(IOSystem* system);

// A waiter's sync of every batch applied so far: begun and ended under the
// state mutex, run without it when the hooks can (IOCommitSync.h).
void syncAppliedOutside(IOSystem* system) {
  KSMutexGuard state(system->stateMutex);
  uint64_t target = 0;
  const IOCommitSyncHooks* hooks = nullptr;
  void* context = nullptr;
  bool describes = false;
  {
    KSMutexGuard guard(system->commitMutex);
    target = system->appliedBatches;
    if (system->syncedBatches >= target || system->deferredFailure) return;
    hooks = system->deferredHooks;
    context = system->deferredContext;
    describes = system->describeTicket > system->syncedBatches;
  }
  if (describes) {
    describeAppliedBatches(system);
    return;
  }
  if (!hooks || !hooks->begin || !hooks->run || !hooks->end) {
    (void)syncAppliedBatches(system);  // its outcome is settled there
    return;
  }
  int ok = 1;
  if (void* sync = hooks->begin(context, &ok)) {
    pthread_mutex_unlock(system->stateMutex);
    const int synced = hooks->run(sync);
    pthread_mutex_lock(system->stateMutex);
    bool covered = false;
    {
      KSMutexGuard guard(system->commitMutex);
      covered = system->syncedBatches >= target;
    }
    hooks->end(sync, synced, !covered);
    ok = synced;
  }
  settleAppliedBatches(system, target, ok != 0);
}

uint64_t writeDescription(IOSystem* system, bool shared);

// shared: the caller (a group commit's leader) holds the state mutex, and
// the system mutex is let go during the sync, so that the next commits can
// write their blocks meanwhile.
// 0 when a write failed (ioWriteFailed): before or during this one, and
// then no description is written, now or later.
// A description covers every batch applied before it: durable, it settles
// them; failed, it loses those that waited for a description.
uint64_t writeSystemDescr(IOSystem* system, bool shared) {
  uint64_t target = 0;
  bool describes = false;
  {
    KSMutexGuard guard(system->commitMutex);
    target = system->appliedBatches;
    describes = system->describeTicket > system->syncedBatches && !system->deferredFailure;
  }
  const uint64_t version = writeDescription(system, shared);
  if (describes && version) settleAppliedBatches(system, target, true);
  else if (describes) loseDescribedBatches(system, target);
  return version;
}

// A description in flight (describeAppliedBatches) ends, durable or
// failed, before another is written or the log is synced in place: its
// copy must not be written over, and the log's durable end must not pass
// records it may still take back. State and system mutex held (both let go
// while waiting).
void waitForDescription(IOSystem* system) {
  while (system->describing) {
    pthread_mutex_unlock(system->mutex);
    pthread_cond_wait(system->describeDone, system->stateMutex);
    pthread_mutex_lock(system->mutex);
  }
}

// The ticket's sync of batches applied with sync-commit on. Under the
// mutexes: the log's sync begun, and the description of the state every
// applied batch left written but for its first sector. Then, with neither
// mutex held, so that the next batches apply meanwhile: the log's sync,
// and the description's (every block durable, the first sector, durable).
// Blocks stay safe as between two writes with sync-commit off: applied
// batches copy committed blocks on write, and what they free waits in the
// freed list and the held flusher. Then the outcome settles exactly the
// batches the description holds; a failure loses every applied batch, and
// the log takes back their records. State mutex held.
void describeAppliedBatches(IOSystem* system) {
  pthread_mutex_lock(system->mutex);
  waitForDescription(system);
  uint64_t target = 0;
  const IOCommitSyncHooks* hooks = nullptr;
  void* context = nullptr;
  {
    KSMutexGuard guard(system->commitMutex);
    target = system->appliedBatches;
    hooks = system->deferredHooks;
    context = system->deferredContext;
  }
  const bool outside = hooks && hooks->begin && hooks->run && hooks->end;
  int logged = 1;
  void* logSync = nullptr;
  if (system->writeFailure.load()) {
    if (hooks && hooks->lost) hooks->lost(context);
    logged = 0;
  } else if (outside) {
    logSync = hooks->begin(context, &logged);
  } else if (hooks && hooks->beforeWrite) {
    logged = hooks->beforeWrite(context);
  }
  if (!logged) {
    // A failed log took back its records itself.
    settleAppliedBatches(system, target, false);
    pthread_mutex_unlock(system->mutex);
    return;
  }
  const uint64_t version = writeVersionBlocks(system);
  IODTruncation* truncations = ioTakeTruncations(system);
  uint8_t written[IOSystemDescrSize];
  std::memcpy(written, system->descr, IOSystemDescrSize);
  const bool blocksWritten = !system->writeFailure.load();
  const uint32_t covered = system->unwrittenBatches.load();
  if (blocksWritten) {
    system->changed = false;
    system->describing = true;
    KSMutexGuard guard(system->flusherMutex);
    system->freeingHolds++;
  }
  int synced = 0;
  int error = EIO;
  if (blocksWritten) {
    pthread_mutex_unlock(system->mutex);
    pthread_mutex_unlock(system->stateMutex);
    synced = logSync ? hooks->run(logSync) : 1;
    const bool logDurable = synced != 0;
    if (logDurable) {
      const uint64_t copy = ioSystemDescrCopyOffset(version) / IOBlockSize;
      synced = IODriverSync(system->driver, written, IOBlockSize, makeIndex(0, copy), truncations) == 1;
      if (!synced) error = errno;
    } else {
      iodFreeTruncations(system->driver, truncations);
    }
    pthread_mutex_lock(system->stateMutex);
    pthread_mutex_lock(system->mutex);
    {
      KSMutexGuard guard(system->flusherMutex);
      system->freeingHolds--;
    }
    if (!synced) ioWriteFailed(system, logDurable ? error : EIO,
                               logDurable ? "the sync of the description" : "the sync of the commit log");
  } else {
    iodFreeTruncations(system->driver, truncations);
  }
  // A failure takes back every record no successful sync covered.
  if (logSync) hooks->end(logSync, synced, 1);
  else if (!synced && hooks && hooks->lost) hooks->lost(context);
  if (synced) {
    pushSnapshot(system, version, written);
    system->unwrittenBatches -= covered;
    system->lastWrite = std::chrono::steady_clock::now();
  }
  settleAppliedBatches(system, target, synced != 0);
  system->describing = false;
  pthread_cond_broadcast(system->describeDone);
  pthread_mutex_unlock(system->mutex);
  // Woken with the system mutex free: its turn takes it first.
  if (synced) ioWakeFlusher(system);
}

uint64_t writeDescription(IOSystem* system, bool shared) {
  waitForDescription(system);
  if (system->writeFailure.load()) return 0;
  // No description may count a commit whose log record is not durable.
  if (!syncAppliedBatches(system)) return 0;
  const uint64_t version = writeVersionBlocks(system);
  if (system->writeFailure.load()) {
    iodFreeTruncations(system->driver, ioTakeTruncations(system));
    return 0;
  }
  const uint64_t copy = ioSystemDescrCopyOffset(version) / IOBlockSize;
  uint8_t* d = system->descr;
  // Queued devices are cut once this description is durable (IOTruncateDevice).
  IODTruncation* truncations = ioTakeTruncations(system);
  // The image as written: with a shared sync others change the state
  // meanwhile, and their marks are for the next write.
  uint8_t written[IOSystemDescrSize];
  std::memcpy(written, d, IOSystemDescrSize);
  system->changed = false;
  if (shared) {
    // While the sync runs nothing may free a block the description in force
    // still names: the flusher is held. Other writers of the state wait for
    // the state mutex; allocations take blocks free in both versions, since
    // what this version freed reaches the partitions only through the flusher.
    {
      KSMutexGuard guard(system->flusherMutex);
      system->freeingHolds++;
    }
    pthread_mutex_unlock(system->mutex);
  }
  const int synced = IODriverSync(system->driver, written, IOBlockSize, makeIndex(0, copy), truncations);
  if (shared) {
    pthread_mutex_lock(system->mutex);
    KSMutexGuard guard(system->flusherMutex);
    system->freeingHolds--;
  }
  // A description that is not surely durable: the version stays unwritten
  // for good (the database fails), since a later one would name this one's
  // blocks.
  if (synced != 1) {
    ioWriteFailed(system, errno, "the sync of the description");
    return 0;
  }
  pushSnapshot(system, version, written);
  ioWakeFlusher(system);
  system->unwrittenBatches = 0;
  system->lastWrite = std::chrono::steady_clock::now();
  return version;
}

// The longest a fully logged batch leaves the description unwritten: the
// blocks its commits free go back only with a written description, and a
// crash replays everything since from the log. The time governs below
// about 5,000 batches a second: a description's two flushes every 64
// batches slowed the log's sync every commit waits for.
constexpr uint32_t kMostUnwrittenBatches = 512;
constexpr std::chrono::milliseconds kLongestUnwritten{100};

// Whether a batch may leave its description to a later write: sync-commit
// is off, the log holds every member durably, no device waits to be cut,
// and the last write is recent. State and system mutex held.
bool mayLeaveUnwritten(IOSystem* system, bool everyMemberLogged) {
  return everyMemberLogged && system->syncCommitOff && system->truncations.empty() &&
         system->unwrittenBatches.load() < kMostUnwrittenBatches &&
         std::chrono::steady_clock::now() - system->lastWrite < kLongestUnwritten;
}

}  // namespace

uint64_t ioWriteSystemState(IOSystem* system, int flag) {
  (void)flag;
  if (!system->changed) return 0;
  return writeSystemDescr(system, false);
}

void IOSyncSystem(IOSystem* system) {
  if (!system) return;
  KSMutexGuard state(system->stateMutex);
  KSMutexGuard guard(system->mutex);
  system->changed = true;
  ioWriteSystemState(system, 0);
}

void IORunBesideCommits(IOSystem* system, void (*step)(void*, uint64_t), void* context, bool write) {
  if (!system) return;
  KSMutexGuard state(system->stateMutex);
  KSMutexGuard guard(system->mutex);
  waitForDescription(system);
  step(context, ioSystemTransactionVersion(system));
  if (!write) return;
  system->changed = true;
  ioWriteSystemState(system, 0);
}

// Both copies take the new commit version. The state was just written to
// the first copy, so its last three sectors already hold these bytes and a
// cut anywhere leaves it whole, old version or new. The second copy holds
// an older state: its first sector is cleared through the sync before its
// other sectors are written, so a cut leaves it without magic (the first
// copy is read) rather than mixed.
void IOSetCommitVersion(IOSystem* system, uint64_t version) {
  if (!system) return;
  KSMutexGuard state(system->stateMutex);
  KSMutexGuard guard(system->mutex);
  system->changed = true;
  const uint64_t written = ioWriteSystemState(system, 0);
  if (written == 0) return;  // the database failed: nothing more is written
  uint8_t* d = system->descr;
  store_be64(d + IOSDCommitVersion, version);
  const uint64_t first = ioSystemDescrCopyOffset(written) / IOBlockSize;
  const uint64_t second = ioSystemDescrCopyOffset(written + 1) / IOBlockSize;
  const uint8_t cleared[IOBlockSize] = {};
  // A step that fails leaves a copy whole (see above) and fails the
  // database: restore reports it.
  auto synced = [&](const void* bytes, uint64_t copy) {
    if (system->writeFailure.load()) return false;
    if (IODriverSync(system->driver, bytes, IOBlockSize, makeIndex(0, copy), nullptr) == 1) return true;
    ioWriteFailed(system, errno, "the sync of the description");
    return false;
  };
  writeOrDie(system, d + IOBlockSize, IOSystemDescrSize - IOBlockSize, makeIndex(0, first + 1));
  if (!synced(d, first) || !synced(cleared, second)) return;
  writeOrDie(system, d + IOBlockSize, IOSystemDescrSize - IOBlockSize, makeIndex(0, second + 1));
  if (!synced(d, second)) return;
  uint64_t number = version;
  for (IOSnapshot* snapshot = system->snapshots; snapshot; snapshot = snapshot->next) snapshot->version = number--;
}

uint64_t IOTransactionVersion(IOSystem* system) {
  if (!system) return 0;
  KSMutexGuard guard(system->mutex);
  return ioSystemTransactionVersion(system);
}
uint64_t IOCommitVersion(IOSystem* system) {
  if (!system) return 0;
  KSMutexGuard guard(system->mutex);
  return ioSystemCommitVersion(system);
}
uint32_t IOFileCount(IOSystem* system) {
  if (!system) return 0;
  KSMutexGuard guard(system->mutex);
  return ioSystemFileCount(system);
}

// --- Open, create, release --------------------------------------------------------------

namespace {

// The driver kind an open makes: the maker given, else the cached raw-device
// driver for a non-zero raw parameter (its cache in megabytes), else the
// plain file driver.
IODriver* makeDriver(IODriverMaker maker, int rawDevice, const char* path, IODescrBuffer* reader, char** error) {
  if (maker) return maker(nullptr, nullptr, path, reader, error);
  if (rawDevice) return IORawDriverCreate(nullptr, nullptr, path, reader, uint32_t(rawDevice), error);
  return IOPlainDriverCreate(nullptr, nullptr, path, reader, error);
}

IOSystem* openSystem(const char* path, int accessMode, const char* keyText, IODriverMaker maker, int rawDevice,
                     int lockFile, char** error) {
  uint8_t descr[IOSystemDescrSize];
  if (ioReadSystemDescr(path, descr) < 0) {
    ioSetMessage(error, "Cannot acccess database %s", path);
    if (lockFile >= 0) close(lockFile);
    return nullptr;
  }
  // The device records at the front of the descriptor area open the driver.
  const IOBlockIndex area = ioLoadIndex(descr + IOSDDescriptorArea);
  IODescrBuffer reader;
  iodBufferInit(&reader, nullptr);
  iodBufferReserve(&reader, uint32_t(ioExtentLength(area)) * IOBlockSize);
  int file = open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t want = ssize_t(reader.capacity);
  if (file < 0 || pread(file, reader.bytes, reader.capacity, off_t(ioExtentBlock(area) * IOBlockSize)) != want) {
    if (file >= 0) close(file);
    iodBufferFree(&reader);
    ioSetMessage(error, "Cannot acccess database %s", path);
    if (lockFile >= 0) close(lockFile);
    return nullptr;
  }
  close(file);
  // The driver locks every device file it opens. The creator's file,
  // locked since before its first byte, becomes the driver's first device
  // as it is, so the lock is never dropped between creation and open.
  if (lockFile >= 0) iodHandOverFile(lockFile);
  IODriver* driver = makeDriver(maker, rawDevice, path, &reader, error);
  if (lockFile >= 0) {
    const int left = iodTakeBackFile();
    if (left >= 0) close(left);
  }
  iodBufferFree(&reader);
  if (!driver) return nullptr;
  KSCipher* cipher = keyText && *keyText ? kscCipherFromText(keyText) : nullptr;
  IOSystem* system = ioLoadSystemState(driver, descr, cipher, nullptr, error);
  kscReleaseCipher(cipher);
  if (!system) {
    IODriverRelease(driver);
    return nullptr;
  }
  // What the flusher, the new-file repair and the first readers will follow.
  std::string why;
  bool checked = ioCheckOpenedSystem(system, &why);
  if (checked) {
    // The new-file list the repair below walks, and the free one that
    // creating files takes from.
    KSMutexGuard guard(system->mutex);
    checked = ioCheckFileLists(system, &why);
  }
  if (!checked) {
    ioSetMessage(error, "Database %s is damaged: %s", path, why.c_str());
    ioFreeSystemState(system);
    IODriverRelease(driver);
    return nullptr;
  }
  driver->system = system;
  system->accessMode = accessMode;
  KSMutexGuard guard(system->mutex);
  pushSnapshot(system, ioSystemCommitVersion(system), system->descr);
  // Lists the last run recorded (the freed list of its last version, the
  // rollback lists of its open transactions) are freed from now on, and
  // files whose creation never committed give back their descriptors.
  const uint32_t lists = load_be32(descr + IOSDVersionListCount) + load_be32(descr + IOSDTransactionListCount);
  if (accessMode == 2) {
    IOReserveScope reserve(system);  // repairs that cannot turn back
    for (uint32_t i = 0; i < lists && i < IOListRootSlots; ++i) {
      ioPutOrKeep(system, ioLoadIndex(descr + IOSDListRoots + i * 8), 1);
      system->changed = true;
    }
    for (int32_t n = descrInt(system->descr, IOSDNewFileHead); n != -1;) {
      IOFileDescr d{};
      if (!ioReadDescr(system, n, &d)) ksBugCheck("Inconsistent descr list");
      if (!isNilIndex(d.root)) ksLogMessage("ioOpenSystem: Unexpected descr.root != IONilIndex");
      n = d.next;
    }
    if (descrInt(system->descr, IOSDNewFileHead) != -1) {
      if (!ioFreeNewFileList(system)) ksBugCheck("ioOpenSystem: No blocks for the descriptor file");
      system->changed = true;
    }
    ioStartFlusher(system);
  }
  return system;
}

IOSystem* createSystem(const char* path, uint32_t userMagic, const char* keyText, IODriverMaker maker, int rawDevice,
                       char** error) {
  int file = open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (file < 0) {
    ioSetMessage(error, "Cannot create database %s", path);
    return nullptr;
  }
  char* lockMessage = nullptr;
  if (!ksfLockFile(file, 0, &lockMessage)) {
    ioSetMessage(error, "A server is already running for %s. %s", path, lockMessage ? lockMessage : "");
    ksZoneFree(nullptr, lockMessage);
    close(file);
    return nullptr;
  }
  // A full disk or a file-size limit is the creator's error, not a bug: the
  // half-made file goes, so nothing later mistakes it for a database.
  auto refuse = [&](const char* what) {
    ioSetMessage(error, "Cannot create database %s: %s %s", path, what, strerror(errno));
    unlink(path);
    close(file);
    return nullptr;
  };
  if (ftruncate(file, 0) != 0) return refuse("truncate failed:");
  int64_t capacity = ksfBlockCount(file);
  if (capacity <= 0) capacity = 4000000;
  const char* slash = std::strrchr(path, '/');
  std::string base(slash ? slash + 1 : path);
  if (base.size() > 1024) base.resize(1024);
  KSUniqueId id{};
  ksMakeUniqueId(&id);
  std::vector<uint8_t> image =
      ioNewSystemImage(IONewSystem{userMagic, keyText && *keyText ? kscKeyIdFromText(keyText) : 0, id, base.c_str(),
                                   uint64_t(capacity)});
  errno = 0;
  if (pwrite(file, image.data(), image.size(), 0) != ssize_t(image.size())) {
    if (errno == 0) errno = ENOSPC;  // a short write sets none
    return refuse("write failed:");
  }
  // The new file and its directory entry are durable before anything is
  // reported: a power cut must not take a database whose commits were.
  if (fsync(file) != 0 || !iodSyncFolder(path)) return refuse("sync failed:");
  // The lock stays held from here through the open.
  return openSystem(path, 2, keyText, maker, rawDevice, file, error);
}

}  // namespace

IOSystem* ioOpenSystem(const char* path, int accessMode, const char* keyText, IODriverMaker maker, int lockFile,
                       char** error) {
  return openSystem(path, accessMode, keyText, maker, 0, lockFile, error);
}

IOSystem* IOOpenSystem(const char* path, int accessMode, uint32_t userMagic, const char* keyText, int rawDevice,
                       char** error) {
  (void)userMagic;
  return openSystem(path, accessMode, keyText, nullptr, rawDevice, -1, error);
}

IOSystem* ioCreateSystemWithDriver(const char* path, uint32_t userMagic, const char* keyText, IODriverMaker maker,
                                   char** error) {
  return createSystem(path, userMagic, keyText, maker, 0, error);
}

IOSystem* ioCreateSystem(const char* path, uint32_t userMagic, const char* keyText, int rawDevice, char** error) {
  return createSystem(path, userMagic, keyText, nullptr, rawDevice, error);
}

void IORetainSystem(IOSystem* system) {
  if (!system) return;
  KSMutexGuard guard(system->mutex);
  if (system->retainCount == 0) ksBugCheck("System retain count at zero");
  system->retainCount++;
}

int IOWriteFailure(IOSystem* system) { return system->writeFailure.load(); }

bool IOFileRefused(IOSystem* system, int32_t number) {
  if (!system->writeFailure.load()) return false;
  KSMutexGuard guard(system->mutex);
  const std::vector<int32_t>& refused = system->refusedFiles;
  if (std::find(refused.begin(), refused.end(), number) != refused.end()) return true;
  KSMutexGuard lost(system->commitMutex);
  return std::find(system->lostFiles.begin(), system->lostFiles.end(), number) != system->lostFiles.end();
}

int ioReleaseSystem(IOSystem* system) {
  if (system->retainCount == 0) ksBugCheck("System retain count at zero");
  if (--system->retainCount > 0) {
    pthread_mutex_unlock(system->mutex);
    return 1;
  }
  pthread_mutex_unlock(system->mutex);
  ioStopFlusher(system);
  if (system->accessMode == 2) {
    KSMutexGuard state(system->stateMutex);
    KSMutexGuard guard(system->mutex);
    IOFile* d = system->descriptorFile;
    if (d->changed || d->writeDirty) system->changed = true;
    ioWriteSystemState(system, 0);
  }
  IODriver* driver = system->driver;
  ioFreeSystemState(system);
  IODriverRelease(driver);
  return 0;
}

void IOReleaseSystem(IOSystem* system) {
  if (!system) return;
  pthread_mutex_lock(system->mutex);
  ioReleaseSystem(system);
}

// --- Transactions --------------------------------------------------------------------------

IOTransaction* IONewCommitOnlyTransaction(IOSystem* system, int commitOnly) {
  if (!system) return nullptr;
  KSMutexGuard guard(system->mutex);
  if (system->retainCount == 0) ksBugCheck("System retain count at zero");
  system->retainCount++;
  return ioNewTransaction(system, commitOnly != 0);
}

IOTransaction* IONewTransaction(IOSystem* system) { return IONewCommitOnlyTransaction(system, 0); }

bool IOTransactionDiskFull(IOTransaction* transaction) { return transaction && transaction->diskFull; }

int ioConnectFile(IOTransaction* transaction, IOFile* file) {
  IOSystem* system = transaction->system;
  for (;;) {
    const uint32_t stamp = ++system->waitStamp;
    transaction->waitStamp = stamp;
    for (IOFile* f = file; f && f->transaction;) {
      IOTransaction* holder = f->transaction;
      if (holder->waitStamp == stamp) return 0;
      holder->waitStamp = stamp;
      f = holder->waitingFor;
    }
    if (!file->transaction) break;
    transaction->waitingFor = file;
    pthread_mutex_unlock(system->mutex);
    pthread_cond_wait(file->condition, file->mutex);
    pthread_mutex_lock(system->mutex);
    transaction->waitingFor = nullptr;
  }
  ioAttachFile(transaction, file);
  return 1;
}

int IOConnect(IOTransaction* transaction, IOFile* file) {
  if (!transaction || !file) return 0;
  IOSystem* system = transaction->system;
  if (file->system != system) ksBugCheck("Different systems");
  if (system->accessMode != 2) return 0;
  KSMutexGuard fileGuard(file->mutex);
  KSMutexGuard guard(system->mutex);
  if (file->transaction == transaction) return 1;
  if (file->snapshot || file->commitCount == 0 || file->links <= 0) return 0;
  return ioConnectFile(transaction, file);
}

namespace {

void detach(IOFile* file) {
  IOTransaction* transaction = file->transaction;
  if (file->transactionPrevious) file->transactionPrevious->transactionNext = file->transactionNext;
  else transaction->firstFile = file->transactionNext;
  if (file->transactionNext) file->transactionNext->transactionPrevious = file->transactionPrevious;
  else transaction->lastFile = file->transactionPrevious;
  file->transactionNext = file->transactionPrevious = nullptr;
  file->transaction = nullptr;
  pthread_cond_signal(file->condition);
}

// Drops one reference of a file (file and system mutex held); the last
// takes it out of the hash (or gives back its snapshot's reference) and
// frees it, releasing its mutex.
bool dropFile(IOFile* file) {
  if (--file->referenceCount > 0) return false;
  if (file->snapshot) releaseSnapshotReference(file->system, static_cast<IOSnapshot*>(file->snapshot));
  else ioUnhashFile(file->system, file);
  pthread_mutex_unlock(file->mutex);
  ioFreeFile(file);
  return true;
}

// Brings a descriptor image up to date from its file (system mutex held,
// and the file's); true when the file changed since the last flush.
bool ioFlushFile(IOFileDescr* descr, IOFile* file) {
  bool changed = false;
  if (file->organisation == IOFileBTree) {
    changed = IOBTCommitPages(file);
    iobtStoreDescr(file, descr);
  } else if (file->organisation != IOFilePlain) {
    ksBugCheck("ioFlushFile: Unknown organization");
  } else if (!ioFlushPlainFile(file, descr, true, &changed)) {
    ksBugCheck("ioClose: Disk full at commit");
  }
  descr->number = file->number;
  descr->transactionStamp = file->transactionStamp;
  return changed;
}

void unlinkFromNewList(IOSystem* system, IOFileDescr* descr) {
  uint8_t* d = system->descr;
  IOFileDescr neighbour{};
  if (descr->previous != -1) {
    if (!ioReadDescr(system, descr->previous, &neighbour)) ksBugCheck("Inconsistent descr list");
    neighbour.next = descr->next;
    if (!ioWriteDescr(system, neighbour)) ksBugCheck("ioClose: No blocks for the descriptor file");
  } else {
    store_be32(d + IOSDNewFileHead, uint32_t(descr->next));
  }
  if (descr->next != -1) {
    if (!ioReadDescr(system, descr->next, &neighbour)) ksBugCheck("Inconsistent descr list");
    neighbour.previous = descr->previous;
    if (!ioWriteDescr(system, neighbour)) ksBugCheck("ioClose: No blocks for the descriptor file");
  } else {
    store_be32(d + IOSDNewFileTail, uint32_t(descr->previous));
  }
  descr->next = descr->previous = -1;
  if ((descrInt(d, IOSDNewFileHead) == -1) != (descrInt(d, IOSDNewFileTail) == -1)) ksBugCheck("Inconsistent descr list");
  system->changed = true;
}

void appendToFreeList(IOSystem* system, IOFileDescr* descr) {
  uint8_t* d = system->descr;
  const int32_t tail = descrInt(d, IOSDFreeFileTail);
  descr->previous = tail;
  descr->next = -1;
  if (tail != -1) {
    IOFileDescr last{};
    if (!ioReadDescr(system, tail, &last)) ksBugCheck("Inconsistent descr list");
    if (last.next != -1) ksBugCheck("Inconsistent free file list - 4");
    if (last.number != tail) ksBugCheck("Inconsistent free file list - 5");
    last.next = descr->number;
    if (!ioWriteDescr(system, last)) ksBugCheck("ioClose: No blocks for the descriptor file");
  }
  if (descrInt(d, IOSDFreeFileHead) == -1) store_be32(d + IOSDFreeFileHead, uint32_t(descr->number));
  store_be32(d + IOSDFreeFileTail, uint32_t(descr->number));
  if ((descrInt(d, IOSDFreeFileHead) == -1) != (descrInt(d, IOSDFreeFileTail) == -1)) ksBugCheck("Inconsistent descr list");
}

// A file's stored descriptor, read back for a commit step or a rollback.
// After a failed device write it may be one the device never received
// (checked whole only then: the check costs a file call). Such a one marks
// the database damaged (no more commits until it is opened again; a commit
// step fails it as a failed write does, so its batch is reported lost),
// empties the object of what it cannot trust, and answers false. File and
// system mutex held.
bool readBackDescr(IOFile* file, IOFileDescr* descr, bool commitStep) {
  IOSystem* system = file->system;
  std::string why;
  if (!ioReadDescr(system, file->number, descr)) why = "it cannot be read";
  else if (descr->number != file->number || (descr->organisation != file->organisation && !file->exchanged))
    why = "it names another file";  // a number exchanged in the transaction keeps the slot's organisation
  else if (system->writeFailure.load() || system->damaged.load()) ioCheckFileDescr(system, *descr, &why);
  if (why.empty()) return true;
  const std::string what = "the descriptor of file " + std::to_string(file->number) + " read back for " +
                           (commitStep ? "a commit" : "a rollback");
  // A commit step that cannot run fails the database as a failed write
  // after the steps began does: its batch is lost, no description follows.
  if (commitStep) ioWriteFailed(system, EIO, what.c_str());
  ioMarkDamaged(system, what + ": " + why);
  if (file->organisation == IOFileBTree) IOBTRollbackPages(file);
  else ioEmptyLostPlainFile(file);
  return false;
}

// Whether a file's new descriptor stores what the stored one does, but for
// the commit count.
bool sameDescr(IOFileDescr descr, const IOFileDescr& stored) {
  descr.commitCount = stored.commitCount;
  uint8_t now[IOFileDescrSize], before[IOFileDescrSize];
  ioStoreFileDescr(now, descr);
  ioStoreFileDescr(before, stored);
  return std::memcmp(now, before, IOFileDescrSize) == 0;
}

// Commit step of one file: takes the file's mutex, then the system mutex.
void ioClose(IOFile* file) {
  IOSystem* system = file->system;
  IOTransaction* transaction = file->transaction;
  pthread_mutex_lock(file->mutex);
  KSMutexGuard guard(system->mutex);
  IOReserveScope reserve(system);  // the commit claimed its blocks
  IOFileDescr descr{};
  if (!readBackDescr(file, &descr, true)) {
    // The commit is lost with the device's failure; nothing of it is written.
    detach(file);
    if (!dropFile(file)) pthread_mutex_unlock(file->mutex);
    return;
  }
  const IOFileDescr stored = descr;
  if (IOFileDescr* own = file->exchanged) {
    // A number taken from another file: what the object does not keep
    // (organisation, the fields of the other organisation) is the file's
    // own; the slot's list state (state, links, stored link count 0 on the
    // new-file list) stays the slot's.
    own->state = descr.state;
    own->next = descr.next;
    own->previous = descr.previous;
    own->links = descr.links;
    descr = *own;
    delete own;
    file->exchanged = nullptr;
  }
  const bool flushed = ioFlushFile(&descr, file);
  if (flushed) system->changed = true;
  bool kept = false;
  if (descr.links == 0) unlinkFromNewList(system, &descr);
  if (file->links != 0) {
    descr.links = uint16_t(file->links);
    descr.type = uint32_t(file->type);  // the slot may have held another file's (numbers exchanged)
    if (descr.state == IOFileNew) descr.state = IOFileInUse;
    file->commitCount = ioSystemTransactionVersion(system) + 1;
    descr.commitCount = file->commitCount;
    descr.creationVersion = file->creationVersion;
    descr.cipherKind = file->cipherKind;
    std::memcpy(descr.fileKey, file->storedKey, sizeof descr.fileKey);
    descr.diskZone = file->diskZone;
    // Connected and left as stored: its descriptor, commit count included,
    // stays, and its block is not copied again (the commit still writes its
    // description as before).
    kept = !flushed && sameDescr(descr, stored);
    if (kept) file->commitCount = stored.commitCount;
  } else {
    if (file->organisation == IOFileBTree) {
      IOBTFreeBlocks(file);
    } else if (!ioPut(system, transaction->rollbackList, transaction->commitList, descr.root, 1)) {
      ksBugCheck("ioClose: Disk full at commit");
    }
    if (descr.diskZone < system->zoneFileCounts.size() && system->zoneFileCounts[descr.diskZone] > 0) {
      system->zoneFileCounts[descr.diskZone]--;
      system->zoneCountsDirty = true;
    }
    const int32_t number = descr.number;
    descr = IOFileDescr{};
    descr.state = IOFileFree;
    descr.number = number;
    descr.root = IONilIndex;
    descr.diskZone = IONoZone;
    descr.creationVersion = file->creationVersion;
    appendToFreeList(system, &descr);
    file->links = 0;
  }
  if (!kept && !ioWriteDescr(system, descr)) ksBugCheck("ioClose: No blocks for the descriptor file");
  system->changed = true;
  detach(file);
  if (!dropFile(file)) pthread_mutex_unlock(file->mutex);
}

// Resets a file object to its stored descriptor (file and system mutex held).
void resetFile(IOFile* file) {
  IOSystem* system = file->system;
  IOReserveScope reserve(system);  // rollback steps cannot turn back
  IOFileDescr descr{};
  if (!readBackDescr(file, &descr, false)) return;
  // A zone given in the transaction: its file counts go back with it.
  if (file->diskZone != descr.diskZone) {
    auto& counts = system->zoneFileCounts;
    if (file->diskZone < counts.size() && counts[file->diskZone] > 0) counts[file->diskZone]--;
    if (descr.diskZone < counts.size()) counts[descr.diskZone]++;
    system->zoneCountsDirty = true;
    file->diskZone = descr.diskZone;
  }
  if (file->organisation == IOFileBTree) {
    iobtRollbackFile(file, descr);
    file->links = int16_t(descr.links);
    file->type = int32_t(descr.type);
    file->transactionStamp = descr.transactionStamp;
    file->cipherKind = descr.cipherKind;
    std::memcpy(file->storedKey, descr.fileKey, sizeof file->storedKey);
  } else if (!ioRollbackPlainFile(system, descr, file)) {
    ioMarkDamaged(system, "the map of file " + std::to_string(file->number) + " cannot be read back for a rollback");
  }
}

// Files of a transaction that rolls back go back to the numbers they had
// before their exchanges, so each rolls back to its own descriptor.
void restoreExchangedNumbers(IOTransaction* transaction) {
  std::vector<IOFile*> moved;
  for (IOFile* file = transaction->firstFile; file; file = file->transactionNext)
    if (file->exchanged) moved.push_back(file);
  if (moved.empty()) return;
  std::sort(moved.begin(), moved.end(), std::less<IOFile*>());
  for (IOFile* file : moved) pthread_mutex_lock(file->mutex);
  IOSystem* system = transaction->system;
  pthread_mutex_lock(system->mutex);
  for (IOFile* file : moved) ioUnhashFile(system, file);
  for (IOFile* file : moved) {
    file->number = file->exchanged->number;
    delete file->exchanged;
    file->exchanged = nullptr;
  }
  for (IOFile* file : moved) ioHashFile(system, file);
  pthread_mutex_unlock(system->mutex);
  for (IOFile* file : moved) pthread_mutex_unlock(file->mutex);
}

void ioRollbackFile(IOFile* file) {
  pthread_mutex_lock(file->mutex);
  KSMutexGuard guard(file->system->mutex);
  resetFile(file);
  detach(file);
  if (!dropFile(file)) pthread_mutex_unlock(file->mutex);
}

// Writes what a commit still needs before its critical section (buffered
// clusters, map blocks, B-tree pages); false on a full disk. File mutex held.
bool prepareCommit(IOFile* file) {
  if (file->organisation == IOFileBTree) return IOBTWritePages(file);
  IOBlockIndex root;
  return ioDropWriteCluster(file, false) && ioFlushAccess(file, false, &root);
}

// One member's commit-log step.
struct LogStep {
  void* context;
  IOCommitHook hook;
  const IOCommitSyncHooks* sync;
  int hooked;
  uint64_t afterVersion;  // the transaction version once its hook ran
};

// The commit-log hooks of a batch, run before its file steps, so that a
// log that cannot be made durable refuses the batch while every member can
// still roll back (system and state mutex held; changes: the batch changes
// something, as the file steps will mark the system). Each accepting hook
// raises the transaction version; the description keeps the version before
// them through the log's sync and the file steps, which stamp files with
// it, and *raised is stored once they are done. False when the log's sync failed: version and
// phase context are as before, every hooked is 0, and the log has taken
// back what its hooks wrote.
bool logBatch(IOSystem* system, std::vector<LogStep*>& steps, bool changes, uint64_t* raised,
              bool* deferred = nullptr, bool describe = false) {
  uint8_t* d = system->descr;
  const uint64_t before = ioSystemTransactionVersion(system);
  uint8_t phase[IOPhaseContextSize];
  std::memcpy(phase, d + IOSDPhaseContext, IOPhaseContextSize);
  for (LogStep* s : steps) {
    s->hooked = 0;
    if (s->hook && changes) {
      // A hook that could not log its member (below zero) refuses that
      // member alone; the phase context stays as the hook found it.
      uint8_t kept[IOPhaseContextSize];
      std::memcpy(kept, d + IOSDPhaseContext, IOPhaseContextSize);
      s->hooked = s->hook(s->context, uint32_t(ioSystemTransactionVersion(system)) + 1, d + IOSDPhaseContext,
                          IOPhaseContextSize);
      if (s->hooked > 0) store_be64(d + IOSDTransactionVersion, ioSystemTransactionVersion(system) + 1);
      if (s->hooked < 0) std::memcpy(d + IOSDPhaseContext, kept, IOPhaseContextSize);
    }
    s->afterVersion = ioSystemTransactionVersion(system);
  }
  // One call per distinct hook pair, after every member's hook, with the
  // context of the last member that gave it: the log's one sync.
  std::vector<std::pair<const IOCommitSyncHooks*, void*>> syncs;
  for (LogStep* s : steps) {
    if (s->hooked <= 0 || !s->sync) continue;
    auto same = [&](const auto& call) {
      return call.first->beforeWrite == s->sync->beforeWrite && call.first->lost == s->sync->lost;
    };
    auto found = std::find_if(syncs.begin(), syncs.end(), same);
    if (found == syncs.end()) syncs.push_back({s->sync, s->context});
    else found->second = s->context;
  }
  *raised = ioSystemTransactionVersion(system);
  store_be64(d + IOSDTransactionVersion, before);
  // Every member logged with a sync hook: the caller may apply the batch
  // and leave the sync to its members (leadBatch).
  // With describe (sync-commit on) the description covers a member the log
  // did not take; a logged one needs its sync hooks for the ticket's sync.
  if (deferred && *deferred) {
    *deferred = !steps.empty() && std::all_of(steps.begin(), steps.end(), [&](const LogStep* s) {
      return describe ? s->hooked <= 0 || s->sync : s->hooked > 0 && s->sync;
    });
    if (*deferred) return true;
  }
  // The log's sync runs without the system mutex, so that the next
  // committers write and claim meanwhile and queue for the next batch;
  // the state mutex keeps every other hook, and so the log, still.
  bool durable = true;
  pthread_mutex_unlock(system->mutex);
  for (const auto& [call, context] : syncs) durable = durable && (!call->beforeWrite || call->beforeWrite(context));
  pthread_mutex_lock(system->mutex);
  if (durable) return true;
  for (const auto& [call, context] : syncs)
    if (call->lost) call->lost(context);
  std::memcpy(d + IOSDPhaseContext, phase, IOPhaseContextSize);
  for (LogStep* s : steps) s->hooked = std::min(s->hooked, 0);
  return false;
}

// The members' log records after the batch's description was not written
// (a failed write or sync): taken back, once per distinct hook pair.
void logLost(std::vector<LogStep*>& steps) {
  std::vector<IOCommitLostHook> called;
  for (LogStep* s : steps) {
    if (s->hooked <= 0 || !s->sync || !s->sync->lost) continue;
    if (std::find(called.begin(), called.end(), s->sync->lost) != called.end()) continue;
    called.push_back(s->sync->lost);
    s->sync->lost(s->context);
  }
}

// A rollback, a commit-only transaction, or a commit refused for a full
// disk or a damaged database: alone, as one critical section.
uint64_t commitAlone(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                     IOAfterHook afterHook, const IOCommitSyncHooks* sync, int* afterSteps) {
  IOSystem* system = transaction->system;
  // One critical section from the first file step to the description write:
  // no other writer of the system state may make half of it durable.
  pthread_mutex_lock(system->stateMutex);
  // The blocks a commit still needs (buffered clusters, map blocks) are
  // taken before any file is committed; a transaction that met a full disk
  // here or before is rolled back instead, and the caller reports "disk full".
  // A commit-only transaction cannot turn back: one that met a full disk
  // keeps what it wrote (its caller reports the failure), so every file
  // still writes what it can before its step.
  const bool commitOnly = !transaction->rollbackList;
  // Files of a commit-only transaction that could not write everything:
  // they go back to their stored descriptors (what they took stays taken,
  // a leak and never a block named twice), the others commit.
  std::vector<IOFile*> unwritten;
  for (IOFile* file = transaction->firstFile; commit && file && (commitOnly || !transaction->diskFull);
       file = file->transactionNext) {
    KSMutexGuard guard(file->mutex);
    if (!prepareCommit(file)) {
      transaction->diskFull = true;
      unwritten.push_back(file);
    }
  }
  // From the first file step on nothing turns back: what those steps and
  // the system write may take of the system partition is claimed now, or
  // the transaction is rolled back as one that met a full disk.
  // A commit-only transaction cannot turn back at all: it goes on unclaimed.
  uint64_t claimed = 0;
  if (commit && !transaction->diskFull) {
    KSMutexGuard guard(system->mutex);
    if (!ioClaimCommitBlocks(system, transaction, &claimed) && transaction->rollbackList) transaction->diskFull = true;
  }
  const bool refused = commit && transaction->diskFull && !commitOnly;
  // A database found damaged takes no more commits (one that cannot roll
  // back still writes what it has): they roll back with errno EIO.
  const bool damaged = commit && !refused && !commitOnly && system->damaged;
  if (refused || damaged) commit = 0;
  const bool failed = commit && transaction->diskFull;
  const int writeError = transaction->writeError;  // the lists' end frees the transaction
  // The log first: a log that cannot be made durable refuses the commit
  // while it can still roll back (errno EIO).
  LogStep step{context, hook, sync, 0, 0};
  std::vector<LogStep*> steps{&step};
  uint64_t raised = 0;
  bool logRefused = false;
  if (commit && hook) {
    KSMutexGuard guard(system->mutex);
    waitForDescription(system);  // its log sync runs in place
    // As a batch that writes a description (leadBatch): those applied
    // before it are settled first.
    logRefused = !syncAppliedBatches(system) ||
                 !logBatch(system, steps, system->changed || transaction->firstFile, &raised) || step.hooked < 0;
    if (logRefused) commit = 0;
  }
  const int hooked = step.hooked;
  if (!commit) restoreExchangedNumbers(transaction);
  // From here a write the device refuses fails the database, not this
  // transaction alone (ioDeviceWrite).
  if (commit) transaction->closing = true;
  std::vector<int32_t> stepped;  // the files whose steps run, in case the commit is lost
  for (IOFile* file = transaction->firstFile; commit && file; file = file->transactionNext) stepped.push_back(file->number);
  while (IOFile* file = transaction->firstFile) {
    if (commit && std::find(unwritten.begin(), unwritten.end(), file) == unwritten.end()) ioClose(file);
    else ioRollbackFile(file);
  }
  pthread_mutex_lock(system->mutex);
  // The mutex is held from here through the system write: nobody else
  // allocates before the claimed blocks are taken.
  system->claimedBlocks -= claimed;
  {
    IOReserveScope reserve(system);
    if (!ioEndTransactionLists(transaction, commit != 0)) ksBugCheck("IOPhasedCommit: Disk full at commit");
  }
  if (hooked > 0) store_be64(system->descr + IOSDTransactionVersion, raised);
  // A refused commit's rollback needs no durable trace (what it freed is
  // free in the description in force, or recorded with the next write),
  // and a full disk would only fail the database at that write.
  const uint64_t version = refused || damaged || logRefused ? 0 : ioWriteSystemState(system, commit);
  // A write or sync that failed on the way: this commit is not durable,
  // and its log record is taken back.
  const int lost = commit && system->writeFailure.load() ? ioWriteFailureErrno(system) : 0;
  if (lost) logLost(steps);
  if (lost) system->refusedFiles.insert(system->refusedFiles.end(), stepped.begin(), stepped.end());
  if (afterSteps) *afterSteps = lost != 0;
  pthread_mutex_unlock(system->stateMutex);
  if (!lost && hooked == 1 && afterHook) afterHook(context, uint32_t(ioSystemTransactionVersion(system)));
  ioReleaseSystem(system);
  // A commit-only transaction that met a full disk keeps what it wrote and
  // fails all the same, so that its caller reports "disk full".
  if (damaged || logRefused) {
    errno = EIO;
    return 0;
  }
  if (refused || failed) {
    errno = writeError ? iodWriteFailure(writeError) : ENOSPC;
    return 0;
  }
  if (lost) {
    errno = lost;
    return 0;
  }
  return version;
}

}  // namespace

// Group commit. Commits that arrive while a system write is under way are
// carried by the next one: each committer writes what its files still need
// (prepareCommit) and claims its system blocks on its own, then queues. One
// of the queued, the leader, takes the state mutex and the whole queue,
// runs every member's commit-log hook in queue order and each distinct
// before-write hook once (IOCommitSync.h; a log that fails its sync refuses
// the batch, every member rolling back), then every file step of the batch,
// and writes one description for all of them, whose sync makes every
// block durable before sector 0 and sector 0 durable before any member
// returns. With sync-commit off, a batch the log holds whole may leave the
// description to a later write (IOSetSyncCommit; mayLeaveUnwritten). The
// next batch forms meanwhile and is led by one of its own once this leader
// is done. Such a batch whose every member may wait for its sync itself
// (its caller asked for a ticket) is applied without the sync: its members
// return with the batch's ticket once their file steps ran, give their
// files' users back what they hold, and wait in IOWaitCommitTicket for one
// sync that began after the batch was applied, which covers every batch
// applied before it: the log's, and with sync-commit on (where any such
// batch is applied so) the description's too (describeAppliedBatches).
// States of a waiter:
// queued -> (taken by a leader) in a batch -> done (version set, ticket
// set when applied before the sync). A queued waiter may be given the lead
// instead: it takes the queue, itself in it, as the next leader.
struct IOCommitWaiter {
  IOTransaction* transaction;
  LogStep step;
  IOAfterHook afterHook;
  uint64_t claimed;
  uint64_t version;
  uint64_t ticket;
  int error;  // errno when the batch was refused or its description not written, else 0
  bool afterSteps;  // refused after its file steps ran
  bool mayDefer;    // the caller waits for the log sync itself
  std::atomic<int> wake;  // done, or given the lead (sleepUntilWoken)
};

namespace {

// Leader: one batch under the state mutex. As for a commit alone, the
// system mutex is held from the first claim given back through the write,
// so nobody else takes the claimed blocks. Then the lead passes to the
// first committer that queued meanwhile, and the members (but self, the
// leader's own waiter) are woken.
void leadBatch(IOSystem* system, const IOCommitWaiter* self) {
  pthread_mutex_lock(system->stateMutex);
  std::vector<IOCommitWaiter*> batch;
  {
    KSMutexGuard guard(system->commitMutex);
    batch.swap(system->commitQueue);
  }
  // The log first, while every member can still roll back: a log that
  // cannot be made durable refuses the whole batch (errno EIO).
  std::vector<LogStep*> steps;
  bool changes = false;
  for (IOCommitWaiter* w : batch) {
    steps.push_back(&w->step);
    changes = changes || w->transaction->firstFile;
  }
  uint64_t raised = 0;
  pthread_mutex_lock(system->mutex);
  // A database found damaged since the members queued (a device write
  // failed) takes no more commits: they roll back with errno EIO, as a
  // commit alone does.
  const bool damaged = system->damaged.load();
  const bool everyMayDefer =
      std::all_of(batch.begin(), batch.end(), [](const IOCommitWaiter* w) { return w->mayDefer; });
  // With sync-commit on such a batch is applied too, and its description
  // is the ticket's sync (describeAppliedBatches).
  const bool describe = everyMayDefer && !system->syncCommitOff && system->truncations.empty() &&
                        !system->writeFailure.load() && std::all_of(batch.begin(), batch.end(), [](const IOCommitWaiter* w) {
                          return !w->step.hook || w->step.sync;
                        });
  // Any other batch may sync the log in place: not while a description is
  // in flight, whose failure must take back every record since its sync began.
  if (!describe) waitForDescription(system);
  bool deferred = describe || (everyMayDefer && mayLeaveUnwritten(system, true));
  // A batch that will write a description first settles those applied
  // before it, with a log sync of their records alone: a failure of its
  // description then takes back its own records, never theirs, which that
  // sync may already have reported.
  const bool settled = deferred || damaged || syncAppliedBatches(system);
  const bool logged =
      settled && !damaged && logBatch(system, steps, changes || system->changed, &raised, &deferred, describe);
  pthread_mutex_unlock(system->mutex);
  // A member whose own log record could not be written (its hook answered
  // below zero) rolls back alone; the rest of the batch goes on.
  auto kept = [&](const IOCommitWaiter* w) { return logged && w->step.hooked >= 0; };
  std::vector<int32_t> stepped;  // the files whose steps run, in case the batch is lost
  for (IOCommitWaiter* w : batch)
    for (IOFile* file = w->transaction->firstFile; kept(w) && file; file = file->transactionNext)
      stepped.push_back(file->number);
  for (IOCommitWaiter* w : batch) {
    if (!kept(w)) restoreExchangedNumbers(w->transaction);
    w->transaction->closing = kept(w);  // a refused write now fails the database
    while (IOFile* file = w->transaction->firstFile) {
      if (kept(w)) ioClose(file);
      else ioRollbackFile(file);
    }
  }
  pthread_mutex_lock(system->mutex);
  for (IOCommitWaiter* w : batch) {
    system->claimedBlocks -= w->claimed;
    IOReserveScope reserve(system);
    if (!ioEndTransactionLists(w->transaction, kept(w))) ksBugCheck("IOPhasedCommit: Disk full at commit");
    // The members' transaction references go here, so that they do not
    // all take the system mutex at once when woken; the leader's own
    // keeps the system until it returns (groupCommit).
    if (w != self) system->retainCount--;
  }
  bool hooked = false, everyMemberLogged = logged;
  for (IOCommitWaiter* w : batch) {
    hooked = hooked || w->step.hooked > 0;
    if (kept(w) && (w->step.hooked <= 0 || !w->step.sync)) everyMemberLogged = false;
  }
  if (hooked) store_be64(system->descr + IOSDTransactionVersion, raised);
  // A refused batch needs no durable trace, as a refused commit alone. A
  // batch the log holds whole may leave its description to a later write:
  // its members get the version in force.
  uint64_t version = 0;
  uint64_t ticket = 0;
  if (logged && deferred && !system->writeFailure.load()) {
    // Applied: the sync is left to the members (IOWaitCommitTicket).
    system->unwrittenBatches++;
    version = ioSystemCommitVersion(system);
    KSMutexGuard guard(system->commitMutex);
    const bool unsettled = system->appliedBatches > system->syncedBatches;
    ticket = ++system->appliedBatches;
    if (describe) system->describeTicket = ticket;
    // The hooks' context must wait for the sync: a member kept in the
    // batch, else (no member of this batch logs) those of a batch still
    // waiting.
    const IOCommitWaiter* holder = nullptr;
    for (const IOCommitWaiter* w : batch)
      if (w->step.hooked >= 0 && w->step.sync) holder = w;
    if (holder) {
      system->deferredHooks = holder->step.sync;
      system->deferredContext = holder->step.context;
    } else if (!unsettled) {
      system->deferredHooks = nullptr;
      system->deferredContext = nullptr;
    }
    system->appliedFiles.emplace_back(ticket, stepped);
  } else if (logged && system->changed && mayLeaveUnwritten(system, everyMemberLogged)) {
    system->unwrittenBatches++;
    version = ioSystemCommitVersion(system);
  } else if (logged && system->changed) {
    version = writeSystemDescr(system, true);
  }
  // A write or sync that failed on the way: no member is durable, and the
  // log takes back their records.
  const int lost = !logged ? EIO : system->writeFailure.load() ? ioWriteFailureErrno(system) : 0;
  if (logged && lost) logLost(steps);
  if (logged && lost) system->refusedFiles.insert(system->refusedFiles.end(), stepped.begin(), stepped.end());
  pthread_mutex_unlock(system->stateMutex);
  for (IOCommitWaiter* w : batch)
    if (!lost && w->step.hooked == 1 && w->afterHook) w->afterHook(w->step.context, uint32_t(w->step.afterVersion));
  pthread_mutex_unlock(system->mutex);
  std::vector<void*> wakes;
  pthread_mutex_lock(system->commitMutex);
  if (system->commitQueue.empty()) system->commitLeading = false;
  else wakes.push_back(wakeWaiter(system->commitQueue.front()->wake, kWakeLead));
  for (IOCommitWaiter* w : batch) {
    const int error = lost ? lost : w->step.hooked < 0 ? EIO : 0;
    w->version = error ? 0 : version;
    w->ticket = error ? 0 : ticket;
    w->error = error;
    w->afterSteps = logged && lost && kept(w);
    if (w == self) w->wake.store(kWakeDone, std::memory_order_relaxed);
    else wakes.push_back(wakeWaiter(w->wake, kWakeDone));
  }
  pthread_mutex_unlock(system->commitMutex);
  sendWakes(wakes);
}

uint64_t groupCommit(IOTransaction* transaction, void* context, IOCommitHook hook, IOAfterHook afterHook,
                     const IOCommitSyncHooks* sync, int* afterSteps, uint64_t* ticket) {
  IOSystem* system = transaction->system;
  // What the files still need is written before the queue, so that a full
  // disk rolls this transaction back alone. The writes are the
  // transaction's own and the allocator placed most of them side by side,
  // across files too: gathered on this thread, each run of adjacent blocks
  // is one device write. They are sent before any of the files' mutexes is
  // given back, so no reader of a file meets a block its map names before
  // the device holds it, and before the claim and the queue, so before
  // every sync. A file's mutex is only tried while others are held: one
  // someone else holds ends the gather (sent, every mutex let go) and is
  // waited for with none held, so this never waits holding a file mutex.
  // A commit of many files sends every kMostHeldFiles files (ThreadSanitizer
  // follows at most 64 mutexes held by one thread).
  constexpr int kMostHeldFiles = 16;
  IOFile* held = nullptr;  // the first of the files whose mutexes are held
  int holding = 0;
  auto sendHeld = [&](IOFile* end) {
    if (!ioEndGather(system, transaction)) transaction->diskFull = true;
    for (IOFile* file = held; file != end; file = file->transactionNext) pthread_mutex_unlock(file->mutex);
    held = nullptr;
    holding = 0;
  };
  IOFile* file = transaction->firstFile;
  for (; file && !transaction->diskFull; file = file->transactionNext) {
    if (held && (holding == kMostHeldFiles || pthread_mutex_trylock(file->mutex) != 0)) {
      sendHeld(file);
      if (transaction->diskFull) break;
    }
    if (!held) {
      pthread_mutex_lock(file->mutex);
      // The first files' gather takes what was gathered ahead.
      if (!ioGathersFor(transaction)) ioBeginGather(system, transaction);
      held = file;
    }
    ++holding;
    if (!prepareCommit(file)) transaction->diskFull = true;
  }
  if (held) sendHeld(file);
  // Gathered ahead, and no file step ran to send it.
  IOEndGatherAhead(transaction);
  IOCommitWaiter waiter{transaction, LogStep{context, hook, sync, 0, 0}, afterHook, 0, 0, 0, 0, false,
                        ticket != nullptr, {kWaiting}};
  bool alone = transaction->diskFull || system->damaged;
  if (!alone) {
    KSMutexGuard guard(system->mutex);
    if (!ioClaimCommitBlocks(system, transaction, &waiter.claimed)) alone = transaction->diskFull = true;
  }
  if (alone) return commitAlone(transaction, 1, context, hook, afterHook, sync, afterSteps);
  pthread_mutex_lock(system->commitMutex);
  system->commitQueue.push_back(&waiter);
  const bool lead = !system->commitLeading;
  system->commitLeading = true;
  pthread_mutex_unlock(system->commitMutex);
  // A leader's batch holds its own waiter, so one lead is all it takes.
  const bool led = lead || sleepUntilWoken(waiter.wake) == kWakeLead;
  if (led) {
    leadBatch(system, &waiter);
    pthread_mutex_lock(system->mutex);
    ioReleaseSystem(system);  // the transaction's reference (a member's went in the batch)
  }
  if (waiter.error) errno = waiter.error;
  if (afterSteps) *afterSteps = waiter.afterSteps;
  if (ticket) *ticket = waiter.ticket;
  return waiter.version;
}

}  // namespace

uint64_t IOPhasedCommit(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                        IOAfterHook afterHook) {
  return IOPhasedCommitWithSync(transaction, commit, context, hook, afterHook, nullptr);
}

uint64_t IOPhasedCommitWithSync(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                                IOAfterHook afterHook, const IOCommitSyncHooks* sync, int* afterSteps,
                                uint64_t* ticket) {
  if (afterSteps) *afterSteps = 0;
  if (ticket) *ticket = 0;
  if (!transaction) return 0;
  if (!commit && !transaction->rollbackList)
    ksBugCheck("IOPhasedCommit: Attempt to rollback a transaction which is marked commit only");
  // Another owner's writes gathered on this thread are not this commit's.
  ioSendOtherGather(transaction->system, transaction);
  if (commit && transaction->rollbackList)
    return groupCommit(transaction, context, hook, afterHook, sync, afterSteps, ticket);
  IOEndGatherAhead(transaction);
  return commitAlone(transaction, commit, context, hook, afterHook, sync, afterSteps);
}

void IOGatherAhead(IOTransaction* transaction) {
  // Only a commit that can roll back: one that cannot would commit a map
  // naming blocks the device refused.
  if (transaction && transaction->rollbackList && !ioGathering()) ioBeginGather(transaction->system, transaction);
}

void IOEndGatherAhead(IOTransaction* transaction) {
  if (transaction && ioGathersFor(transaction) && !ioEndGather(transaction->system, transaction))
    transaction->diskFull = true;
}

int IOWaitCommitTicket(IOSystem* system, uint64_t ticket) {
  if (!system || ticket == 0) return 0;
  IOTicketWaiter waiter{ticket, 0, {kWaiting}};
  pthread_mutex_lock(system->commitMutex);
  for (;;) {
    if (system->syncedBatches >= ticket) break;
    if (system->deferredFailure) break;
    // One sync at a time; it covers every batch applied before it began.
    // A waiter meanwhile sleeps until a settle wakes it with its outcome,
    // or the running sync's end hands it the next one.
    const bool running = system->deferredSyncRunning;
    if (running) system->ticketWaiters.push_back(&waiter);
    system->deferredSyncRunning = true;
    pthread_mutex_unlock(system->commitMutex);
    if (running) {
      if (sleepUntilWoken(waiter.wake) == kWakeDone) return waiter.error;
      waiter.wake.store(kWaiting, std::memory_order_relaxed);  // off the list: nobody else sets it
    }
    syncAppliedOutside(system);  // a failure is read below
    pthread_mutex_lock(system->commitMutex);
    // The next sync goes to the first waiter its ticket still waits for
    // (those settled have been woken and left).
    void* next = nullptr;
    if (system->ticketWaiters.empty()) {
      system->deferredSyncRunning = false;
    } else {
      next = wakeWaiter(system->ticketWaiters.front()->wake, kWakeLead);
      system->ticketWaiters.erase(system->ticketWaiters.begin());
    }
    if (!next) continue;
    const bool settled = system->syncedBatches >= ticket || system->deferredFailure;
    const int error = system->syncedBatches >= ticket ? 0 : system->deferredFailure;
    pthread_mutex_unlock(system->commitMutex);
    sendWakes({next});
    if (settled) return error;
    pthread_mutex_lock(system->commitMutex);
  }
  const int error = system->syncedBatches >= ticket ? 0 : system->deferredFailure;
  pthread_mutex_unlock(system->commitMutex);
  return error;
}

bool IOCommitTicketSettled(IOSystem* system, uint64_t ticket) {
  if (!system || ticket == 0) return true;
  KSMutexGuard guard(system->commitMutex);
  return system->syncedBatches >= ticket || system->deferredFailure != 0;
}

int ioBeginFileTransaction(IOFile* file, uint64_t block, uint64_t* mapped) {
  IOSystem* system = file->system;
  pthread_mutex_lock(file->mutex);
  pthread_mutex_lock(system->mutex);
  auto holds = [&] { return file->links > 0 && block < file->mappedBlocks; };
  if (system->accessMode != 2 || file->snapshot || file->commitCount == 0 || !holds()) {
    pthread_mutex_unlock(system->mutex);
    pthread_mutex_unlock(file->mutex);
    return 0;
  }
  if (system->retainCount == 0) ksBugCheck("System retain count at zero");
  system->retainCount++;
  IOTransaction* transaction = ioNewTransaction(system, false);
  if (ioConnectFile(transaction, file)) {
    // The connection may have waited for another transaction, which can
    // have cut the file or taken its last link.
    if (holds()) {
      if (mapped) *mapped = file->mappedBlocks;
      pthread_mutex_unlock(system->mutex);
      return 1;
    }
    detach(file);
    file->referenceCount--;  // the caller's own reference remains
  }
  if (!ioEndTransactionLists(transaction, false)) ksBugCheck("ioBeginFileTransaction: Disk full");
  ioReleaseSystem(system);
  pthread_mutex_unlock(file->mutex);
  return 0;
}

uint64_t ioCommitFileTransaction(IOFile* file, int stamp) {
  IOSystem* system = file->system;
  IOTransaction* transaction = file->transaction;
  if (!transaction || transaction->firstFile != file || transaction->lastFile != file)
    ksBugCheck("ioCommitFileTransaction: File not held alone");
  if (!transaction->diskFull && !prepareCommit(file)) transaction->diskFull = true;
  // The state mutex comes before the file's: the file stays connected to
  // the transaction meanwhile, so nobody else changes it. From here to the
  // description write no other writer of the system state can slip in.
  // A description in flight ends first: the wait lets the state mutex go and
  // takes it again, which would take it after the file's (everyone else
  // takes files' mutexes under it). None begins after, while the state
  // mutex is held, so the system write below does not wait.
  pthread_mutex_unlock(file->mutex);
  pthread_mutex_lock(system->stateMutex);
  pthread_mutex_lock(system->mutex);
  waitForDescription(system);
  pthread_mutex_unlock(system->mutex);
  pthread_mutex_lock(file->mutex);
  pthread_mutex_lock(system->mutex);
  // The system mutex is held from here through the system write, so what
  // the steps below may take of the system partition is only checked:
  // nobody else allocates meanwhile.
  uint64_t claimed = 0;
  if (!transaction->diskFull) {
    if (ioClaimCommitBlocks(system, transaction, &claimed)) system->claimedBlocks -= claimed;
    else transaction->diskFull = true;
  }
  const bool commit = !transaction->diskFull && !system->damaged;
  transaction->closing = commit;  // a refused write now fails the database
  {
    IOReserveScope reserve(system);  // no turning back from here
    if (commit) {
      if (file->changed) system->changed = true;
      // Without a commit-log hook the transaction version stands still, and
      // a stamp lowered below the commit count would have a defragmentation
      // examine an unchanged file again and again.
      if (stamp && file->transactionStamp < ioSystemTransactionVersion(system))
        file->transactionStamp = ioSystemTransactionVersion(system);
      IOFileDescr descr{};
      if (!ioReadDescr(system, file->number, &descr)) ksBugCheck("ioCommitFileTransaction: No descriptor");
      ioFlushFile(&descr, file);
      if (!ioWriteDescr(system, descr)) ksBugCheck("ioCommitFileTransaction: No blocks for the descriptor file");
      system->changed = true;
    } else {
      resetFile(file);
    }
    detach(file);
    if (!ioEndTransactionLists(transaction, commit)) ksBugCheck("makeAccessIndex(0)");
  }
  const uint64_t version = ioWriteSystemState(system, commit);
  pthread_mutex_unlock(system->stateMutex);
  if (!dropFile(file)) pthread_mutex_unlock(file->mutex);
  ioReleaseSystem(system);
  return version;
}

uint64_t IOCommitTransaction(IOTransaction* transaction, int commit) {
  return IOPhasedCommit(transaction, commit, nullptr, nullptr, nullptr);
}

// --- Files ------------------------------------------------------------------------------------

IOFile* IOCreateFile(IOTransaction* transaction, int32_t type, uint16_t zone) {
  return IOCreateBTreeFile(transaction, type, 0, nullptr, nullptr, zone);
}

IOFile* IOCreateBTreeFileWithNumber(IOTransaction* transaction, int32_t number, int32_t type, uint32_t valueSize,
                                    void* compareArgument, IOCompareFunction compare, uint16_t zone) {
  if (!transaction) return nullptr;
  if (number < -1) {
    errno = EINVAL;
    return nullptr;
  }
  IOSystem* system = transaction->system;
  pthread_mutex_lock(system->mutex);
  if (system->accessMode != 2 || zone >= system->zones.size() || !system->zones[zone]) {
    pthread_mutex_unlock(system->mutex);
    errno = EACCES;
    return nullptr;
  }
  IOFileDescr descr{};
  // A descriptor is made whole or not at all, and so is the run of free
  // descriptors a number past the file count needs below it (they raise
  // the file count and join the free list one by one, which cannot be
  // undone): their room is checked first and the reserve lets the lists
  // change to the end.
  int made = roomForDescriptor(system, number) ? 0 : -1;
  if (made == 0) {
    IOReserveScope reserve(system);
    if (number == -1) made = ioNewDescr(system, &descr, valueSize, type, zone) ? 1 : -1;
    else made = ioNewDescrWithNumber(system, &descr, number, valueSize, type, zone);
  }
  if (made != 1) {
    if (made < 0) transaction->diskFull = true;
    pthread_mutex_unlock(system->mutex);
    errno = made < 0 ? ENOSPC : EEXIST;
    // A list of descriptors found damaged is a refused commit (EIO), not a
    // full disk.
    if (made < 0) ioRefuseOnDamage(system, transaction);
    return nullptr;
  }
  IOFile* file = ioNewFile(system, compareArgument, compare, descr);
  file->links = 1;
  system->retainCount++;
  ioHashFile(system, file);
  pthread_mutex_unlock(system->mutex);
  KSMutexGuard fileGuard(file->mutex);
  KSMutexGuard guard(system->mutex);
  if (!ioConnectFile(transaction, file)) ksBugCheck("Could not connect newly created file");
  return file;
}

IOFile* IOOpenFile(IOSystem* system, int32_t number) { return IOOpenFileWithCallbacks(system, number, nullptr, nullptr); }

IOFile* IOOpenFileWithCallbacks(IOSystem* system, int32_t number, void* compareArgument, IOCompareFunction compare) {
  if (!system) return nullptr;
  KSMutexGuard guard(system->mutex);
  if (IOFile* file = ioFindHashedFile(system, number)) {
    file->referenceCount++;
    system->retainCount++;
    return file;
  }
  IOFileDescr descr{};
  if (!ioReadDescr(system, number, &descr) || descr.state != IOFileInUse || descr.links == 0) {
    errno = ENOENT;
    return nullptr;
  }
  IOFile* file = ioNewStoredFile(system, compareArgument, compare, descr);
  if (!file) return nullptr;
  ioHashFile(system, file);
  system->retainCount++;
  return file;
}

int IOCloseFile(IOFile* file) {
  if (!file) return 0;
  IOSystem* system = file->system;
  pthread_mutex_lock(file->mutex);
  pthread_mutex_lock(system->mutex);
  if (!dropFile(file)) pthread_mutex_unlock(file->mutex);
  ioReleaseSystem(system);
  return 1;
}

int32_t IOFileNumber(IOFile* file) {
  if (!file) return -1;
  KSMutexGuard guard(file->mutex);
  return file->number;
}

uint64_t IOFileSize(IOFile* file) {
  if (!file) return 0;
  KSMutexGuard guard(file->mutex);
  // A B-tree file's size is that of its values, not of its pages.
  if (file->organisation == IOFileBTree) return iobtCount(file) * file->tree->valueSize;
  return file->size;
}

bool IORead(IOFile* file, uint64_t position, void* buffer, uint64_t length) {
  if (!file) return false;
  KSMutexGuard guard(file->mutex);
  if (position > file->size || length > file->size - position) return false;
  if (file->commitCount == 0 && !file->transaction) return false;
  return ioReadPlainFile(file, buffer, position, length, false);
}

bool IOWrite(IOFile* file, uint64_t position, const void* buffer, uint64_t length) {
  if (!file) return false;
  KSMutexGuard guard(file->mutex);
  if (!file->transaction || position > file->size) return false;
  return ioWritePlainFile(file, buffer, position, length, false) || ioRefuseOnDamage(file->system, file->transaction);
}

bool IOLinkFile(IOFile* file) {
  if (!file) return false;
  KSMutexGuard guard(file->mutex);
  if (!file->transaction) return false;
  file->links++;
  file->changed = true;
  return true;
}

namespace {

// A file's blocks, B-tree pages and stored key are enciphered keyed by its
// number: a file that takes another number is enciphered anew under it.

// B-tree pages: every page is read under the old number and kept in memory,
// dirty, until the number has changed (the cache may not write one out
// meanwhile); the commit writes them under the new one. File mutex held.
struct HeldPages {
  IOFile* file = nullptr;
  uint32_t minimum = 0, maximum = 0, percent = 0;
};

bool holdPagesForRenumbering(IOFile* file, HeldPages* held) {
  if (file->organisation != IOFileBTree || !file->readCipher) return true;
  IOBTCache& cache = file->tree->cache;
  *held = {file, cache.minimum, cache.maximum, cache.percent};
  cache.minimum = cache.maximum = UINT32_MAX;
  cache.percent = 100;
  return IOBTRewritePages(file, nullptr);
}

void releaseHeldPages(const HeldPages& held) {
  if (!held.file) return;
  IOBTCache& cache = held.file->tree->cache;
  cache.minimum = held.minimum;
  cache.maximum = held.maximum;
  cache.percent = held.percent;
}

// A plain file's mapped blocks, read under its number and written again
// (copy-on-write) under to. File and system mutex held: nobody looks up the
// file by its number while it changes for the writes.
bool renumberPlainBlocks(IOFile* file, int32_t to) {
  if (file->organisation != IOFilePlain || !file->readCipher) return true;
  if (!ioDropWriteCluster(file, true)) return false;
  const int32_t from = file->number;
  const uint64_t blocks = blockCountForSize(file->size);
  std::vector<uint8_t> buffer(64 * IOBlockSize);
  bool ok = true;
  for (uint64_t b = 0; b < blocks && ok;) {
    uint64_t n = 0;
    IOBlockIndex index = IONilIndex;
    while (ok && b + n < blocks && n < 64 && (ok = ioBlockIndexOf(file, b + n, true, &index)) && !isNilIndex(index)) ++n;
    if (!ok) break;
    if (n == 0) {
      ++b;  // a hole stays one
      continue;
    }
    ok = ioReadPlainBlocks(file, buffer.data(), b, n * IOBlockSize, true);
    file->number = to;
    ok = ok && ioWritePlainBlocks(file, buffer.data(), b, n * IOBlockSize, true);
    file->number = from;
    b += n;
  }
  file->readCluster = IONilCluster;
  return ok;
}

void renumberStoredKey(IOFile* file, int32_t to) {
  if (file->cipherKind == 0) return;
  IOSystem* system = file->system;
  KSCipher* keyCipher = system->cipher ? kscRetainCipher(system->cipher) : kscDefaultCipher(file->cipherKind);
  uint8_t key[sizeof file->storedKey];
  kscDecipher(keyCipher, uint32_t(file->number), uint32_t(file->creationVersion), file->storedKey, key, sizeof key);
  kscEncipher(keyCipher, uint32_t(to), uint32_t(file->creationVersion), key, file->storedKey, sizeof key);
  std::memset(key, 0, sizeof key);
  kscReleaseCipher(keyCipher);
}

}  // namespace

bool IOExchangeFileNumbers(IOFile* first, IOFile* second) {
  if (!first || !second || first == second || first->system != second->system) return false;
  IOSystem* system = first->system;
  // Two file mutexes: taken in address order, before the system mutex.
  IOFile* low = first < second ? first : second;
  IOFile* high = first < second ? second : first;
  KSMutexGuard lowGuard(low->mutex);
  KSMutexGuard highGuard(high->mutex);
  if (!first->transaction || first->transaction != second->transaction) return false;
  HeldPages held[2];
  bool ok = holdPagesForRenumbering(first, &held[0]) && holdPagesForRenumbering(second, &held[1]);
  {
    KSMutexGuard guard(system->mutex);
    ok = ok && renumberPlainBlocks(first, second->number) && renumberPlainBlocks(second, first->number);
    if (ok) {
      for (IOFile* file : {first, second}) {
        if (file->exchanged) continue;
        file->exchanged = new IOFileDescr{};
        if (!ioReadDescr(system, file->number, file->exchanged)) ksBugCheck("IOExchangeFileNumbers: No descriptor");
      }
      renumberStoredKey(first, second->number);
      renumberStoredKey(second, first->number);
      ioUnhashFile(system, first);
      ioUnhashFile(system, second);
      first->changed = second->changed = true;
      std::swap(first->number, second->number);
      ioHashFile(system, first);
      ioHashFile(system, second);
    }
  }
  for (const HeldPages& h : held) releaseHeldPages(h);
  return ok;
}

bool IOSetFileDiskZone(IOFile* file, uint16_t zone) {
  if (!file) return false;
  IOSystem* system = file->system;
  {
    KSMutexGuard fileGuard(file->mutex);
    if (!file->transaction) return false;
    if (file->diskZone == zone) return true;
    KSMutexGuard guard(system->mutex);
    if (zone >= system->zones.size() || !system->zones[zone] || zone >= system->zoneFileCounts.size()) return false;
    if (file->diskZone < system->zoneFileCounts.size() && system->zoneFileCounts[file->diskZone] > 0)
      system->zoneFileCounts[file->diskZone]--;
    system->zoneFileCounts[zone]++;
    system->zoneCountsDirty = true;
    file->diskZone = zone;
    file->changed = true;
  }
  return ioMoveFileToZone(file) >= 0;
}

bool IOUnlinkFile(IOFile* file) {
  if (!file) return false;
  const uint32_t limit = IOUnlinkLimit(file->system);
  // Below the limit lie the system's own files: a number read from a
  // damaged file (an index member's, a reference) or a damaged limit names
  // one. The unlink is refused and the database marked.
  if (file->number >= 0 && uint32_t(file->number) < limit) {
    ioMarkDamaged(file->system, "file " + std::to_string(file->number) + " was to be unlinked, below the unlink limit " +
                                    std::to_string(limit));
    return false;
  }
  KSMutexGuard guard(file->mutex);
  if (!file->transaction || file->links <= 0) return false;
  file->links--;
  file->changed = true;
  return true;
}

int IOSetFileClusterSize(IOFile* file, uint32_t bytes) {
  if (!file) return 0;
  KSMutexGuard guard(file->mutex);
  if (!file->transaction) return 0;
  if (file->organisation == IOFileBTree) {
    ioSetPageSize(file, bytes);
    return 1;
  }
  file->requestedClusterSize = (bytes + IOBlockSize - 1) / IOBlockSize;
  if (file->requestedClusterSize == 0) file->requestedClusterSize = 1;
  return 1;
}

// --- Snapshots -------------------------------------------------------------------------------

IOSnapshot* IORetainSnapshot(IOSystem* system) {
  if (!system) return nullptr;
  // A reader sees every reported commit: batches left unwritten are
  // written first.
  if (system->unwrittenBatches.load() > 0) IOSyncSystem(system);
  KSMutexGuard guard(system->mutex);
  return IORetainSnapshotUnlocked(system);
}

uint64_t IOSnapshotVersion(IOSnapshot* snapshot) { return snapshot ? snapshot->version : 0; }

bool IOSnapshotIsNewest(IOSnapshot* snapshot) {
  // Batches first: the write that clears them pushed the newest before.
  IOSystem* system = snapshot->system;
  return system->unwrittenBatches.load() == 0 && system->newestSnapshot.load() == snapshot;
}

bool IOReleaseSnapshot(IOSnapshot* snapshot) {
  if (!snapshot) return false;
  IOSystem* system = snapshot->system;
  pthread_mutex_lock(system->stateMutex);
  pthread_mutex_lock(system->mutex);
  releaseSnapshotReference(system, snapshot);
  // The oldest version gone: one more write hands its blocks to the flusher.
  if (!system->retiredRoots.empty()) ioWriteSystemState(system, 0);
  pthread_mutex_unlock(system->stateMutex);
  ioReleaseSystem(system);
  return true;
}

IOFile* IOOpenFileInSnapshotWithCallbacks(IOSnapshot* snapshot, int32_t number, void* compareArgument,
                                          IOCompareFunction compare) {
  if (!snapshot) return nullptr;
  IOSystem* system = snapshot->system;
  KSMutexGuard guard(system->mutex);
  if (!snapshot->descriptorFile)
    snapshot->descriptorFile = ioNewFile(system, nullptr, nullptr, ioLoadFileDescr(snapshot->descriptorFileDescr));
  IOFile* descriptors = snapshot->descriptorFile;
  uint8_t bytes[IOFileDescrSize];
  if (number < 0 || ioFileDescrPosition(uint32_t(number)) + IOFileDescrSize > descriptors->size ||
      !ioReadPlainFile(descriptors, bytes, ioFileDescrPosition(uint32_t(number)), IOFileDescrSize, true)) {
    errno = ENOENT;
    return nullptr;
  }
  const IOFileDescr descr = ioLoadFileDescr(bytes);
  if (descr.state != IOFileInUse) {
    errno = ENOENT;
    return nullptr;
  }
  IOFile* file = ioNewStoredFile(system, compareArgument, compare, descr);
  if (!file) return nullptr;
  file->snapshot = snapshot;
  snapshot->retainCount++;
  system->retainCount++;
  return file;
}
