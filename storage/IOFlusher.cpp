// The flusher thread and its turn (IOFlusher.h).
#include "IOFlusher.h"

#include <algorithm>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOPartition.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "IOSystemCheck.h"
#include "KSThread.h"

namespace {

// The longest run of listed blocks one step of a turn gives back.
constexpr uint64_t kFreeRunMax = 65536;
// Blocks gathered from list pages before they go back sorted: the lists of
// a few dozen one-row commits, a few KB of work.
constexpr size_t kSortedBlocks = 512;

// One turn of the flusher, system mutex held.
int freePendingBlock(IOSystem* system) {
  // The pages it reads go to the freed list, whose pages may come from the
  // reserve but never from a commit's claim: a page it cannot list is kept
  // (ioPutOrKeep), and runs kept before are listed first when room returns.
  IOReserveScope reserve(system, IOReserveUse::aboveClaim);
  // A backup may have begun while this turn waited for the system mutex:
  // the blocks the commits since then freed are still the backup's, so the
  // hold is looked at again here, where no begin can slip in before the turn.
  {
    KSMutexGuard guard(system->flusherMutex);
    if (system->freeingHolds > 0) return 0;
  }
  ioListKeptRuns(system);
  uint8_t* d = system->descr;
  std::vector<IOBlockIndex>& work = system->flusherWork;
  const uint32_t top = load_be32(d + IOSDFreeListTop);
  if (work.empty() && top < IOFreeListSlots) {
    work.push_back(ioLoadIndex(d + IOSDFreeListPage + top * 8));
    ioStoreIndex(d + IOSDFreeListPage + top * 8, IONilIndex);
    store_be32(d + IOSDFreeListTop, top + 1);
    system->changed = true;
  }
  int freed = 0;
  // A bounded turn, so that commits and readers get the mutex in between.
  // Data blocks go back to their partitions now; list pages and map
  // blocks, which the description in force may still name, only with the
  // next version.
  for (int turn = 0; turn < 64 && !work.empty(); ++turn) {
    const IOBlockIndex index = work.back();
    work.pop_back();
    freed = 1;
    if (isNilIndex(index)) continue;
    // A list of a damaged file may name blocks outside the database, a page
    // that is no list or a block that is free already: the rest of the work
    // is dropped (a leak, never a block handed out twice) and the database
    // marked damaged.
    IOPartition* partition = ioSystemPartition(system, indexPartition(index));
    if (isAccessIndex(index)) {
      if (!partition || !ioBlockInPartition(system, index, 1)) {
        ioMarkDamaged(system, "the list of blocks to free names block " + std::to_string(stripIndex(index)));
        work.clear();
        return 0;
      }
      const IOBlockIndex block = makeDataIndex(index);
      uint8_t bytes[IOBlockSize];
      if (IODriverRead(system->driver, bytes, IOBlockSize, stripIndex(block)) != 1) {
        ioMarkDamaged(system, "a list page cannot be read");
        work.clear();
        return 0;
      }
      // The pages still to read stay at the back of the work, the blocks
      // they name gathered below them, until there are no more pages or
      // enough blocks; then the blocks come first, in order. Commits list
      // their old copies in the order they wrote them, and the copies of
      // the commits after them lie beside: sorted, they go back as runs.
      size_t blocks = work.size();
      while (blocks > 0 && isAccessIndex(work[blocks - 1])) --blocks;
      IOBlockIndex named[IOBlockListSlots];
      uint32_t count = 0;
      for (uint32_t i = 0; i < IOBlockListSlots; ++i) {
        const IOBlockIndex entry = ioLoadIndex(bytes + i * 8);
        if (isNilIndex(entry)) continue;
        if (isAccessIndex(entry)) work.push_back(entry);
        else named[count++] = entry;
      }
      work.insert(work.begin() + blocks, named, named + count);
      blocks += count;
      if (blocks == work.size() || blocks >= kSortedBlocks) {
        std::rotate(work.begin(), work.begin() + blocks, work.end());
        std::sort(work.end() - blocks, work.end());
      }
      IODriverForgetDescr(system->driver, stripIndex(block));
      ioPutOrKeep(system, block, 1);
    } else {
      // The blocks of a file written in order come off the list as a run,
      // each below the one before: they go back in one step, checked as
      // one area by the free itself, so that a turn stays short however
      // long the run.
      IOBlockIndex low = stripIndex(index);
      uint64_t count = 1;
      while (count < kFreeRunMax && !work.empty() && !isNilIndex(work.back()) && !isAccessIndex(work.back()) &&
             stripIndex(work.back()) + 1 == low && indexPartition(work.back()) == indexPartition(index)) {
        low = stripIndex(work.back());
        work.pop_back();
        ++count;
      }
      if (!partition || !ioBlockInPartition(system, low, count) ||
          !IOPFreeAllocated(partition, IOPArea{indexBlock(low), count})) {
        ioMarkDamaged(system, "the list of blocks to free names block " + std::to_string(low));
        work.clear();
        return 0;
      }
    }
    system->changed = true;
  }
  return freed;
}

}  // namespace

int ioFreePendingBlock(IOSystem* system, bool lock) {
  if (!lock) return freePendingBlock(system);
  KSMutexGuard guard(system->mutex);
  return freePendingBlock(system);
}

namespace {

void* flusher(void* argument) {
  auto* system = static_cast<IOSystem*>(argument);
  for (;;) {
    bool held;
    {
      KSMutexGuard guard(system->flusherMutex);
      held = system->freeingHolds > 0;
    }
    const int freed = held ? 0 : ioFreePendingBlock(system, true);
    KSMutexGuard guard(system->flusherMutex);
    system->flusherIdle = true;
    if (system->flusherStop) break;
    if (!freed && !system->flusherWoken) {
      pthread_cond_broadcast(system->idleCondition);
      while (!system->flusherWoken && !system->flusherStop)
        pthread_cond_wait(system->workCondition, system->flusherMutex);
    }
    system->flusherWoken = false;
    system->flusherIdle = false;
  }
  KSMutexGuard guard(system->flusherMutex);
  system->flusherRunning = false;
  pthread_cond_broadcast(system->idleCondition);
  pthread_cond_signal(system->exitCondition);
  return nullptr;
}

}  // namespace

void IOWaitFlusherIdle(IOSystem* system) {
  if (!system) return;
  KSMutexGuard guard(system->flusherMutex);
  if (!system->flusherRunning) return;
  // A commit may have woken it after it reported idle: look once more.
  system->flusherIdle = false;
  ioWakeFlusherHeld(system);
  while (!system->flusherIdle && system->flusherRunning) pthread_cond_wait(system->idleCondition, system->flusherMutex);
}

void ioStartFlusher(IOSystem* system) {
  {
    KSMutexGuard guard(system->flusherMutex);
    system->flusherRunning = true;
    system->flusherIdle = false;
  }
  ksthCreate(flusher, system);
}

void ioStopFlusher(IOSystem* system) {
  KSMutexGuard guard(system->flusherMutex);
  if (!system->flusherRunning) return;
  system->flusherStop = true;
  pthread_cond_signal(system->workCondition);
  while (system->flusherRunning) pthread_cond_wait(system->exitCondition, system->flusherMutex);
}

void ioWakeFlusherHeld(IOSystem* system) {
  system->flusherWoken = true;
  pthread_cond_signal(system->workCondition);
}

// The signal goes after the mutex, so that the woken flusher does not at
// once sleep again on it.
void ioWakeFlusher(IOSystem* system) {
  {
    KSMutexGuard guard(system->flusherMutex);
    system->flusherWoken = true;
  }
  pthread_cond_signal(system->workCondition);
}
