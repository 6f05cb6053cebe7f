#include "IODefragment.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "IOBTree.h"
#include "IODiskZone.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "IOSystemCheck.h"

namespace {

bool stopped(volatile int32_t* stop) { return stop && *stop != 0; }

uint32_t requestId(const void* record) { return uint32_t(uintptr_t(record)) & 0x0FFFFFFF; }

void countUtility(IOSystem* system, int delta, bool defragmentation) {
  KSMutexGuard guard(system->flusherMutex);
  system->activeUtilities += delta;
  system->utilityStepsRunning += delta;
  if (defragmentation) system->runningDefragmentations += delta;
  if (delta < 0) pthread_cond_broadcast(system->idleCondition);
}

uint32_t descriptorSlots(IOSystem* system) {
  KSMutexGuard guard(system->mutex);
  return uint32_t(system->descriptorFile->size / IOFileDescrSize);
}

// False when the file's map cannot be read (the database is marked
// damaged, and the pass stops).
bool blockOf(IOFile* file, uint64_t block, IOBlockIndex* index) {
  *index = IONilIndex;
  return ioBlockIndexOf(file, block, false, index);
}

// Copies count file blocks whose device blocks are old[] to the run at
// target: one read per group of consecutive device blocks, one write. The
// caller lets go of the file's mutex around it. False when a block cannot
// be read: a damaged map names it, the database is marked damaged and the
// step is not taken.
bool copyBlocks(IOFile* file, const std::vector<IOBlockIndex>& old, uint64_t count, IOBlockIndex target,
                std::vector<uint8_t>& buffer) {
  IOSystem* system = file->system;
  if (count == 0) return true;
  buffer.resize(count * IOBlockSize);
  for (uint64_t i = 0; i < count;) {
    uint64_t n = 1;
    while (i + n < count && stripIndex(old[i + n]) == stripIndex(old[i]) + n) ++n;
    if (IODriverRead(system->driver, buffer.data() + i * IOBlockSize, n * IOBlockSize, stripIndex(old[i])) != 1) {
      ioMarkDamaged(system, "block " + std::to_string(stripIndex(old[i])) + " of file " +
                                std::to_string(file->number) + " cannot be read");
      return false;
    }
    i += n;
  }
  // A refused write fails the database: this step is never made durable.
  ioDeviceWrite(system, nullptr, buffer.data(), count * IOBlockSize, target);
  return true;
}

// Moves the blocks outside the zone in file blocks [p, end) (file mutex
// held); false when the zone could not give blocks or the file is damaged.
bool moveRuns(IOFile* file, IOTransaction* t, uint64_t p, uint64_t end, uint64_t* moved,
              std::vector<uint8_t>& buffer) {
  for (uint64_t q = p; q < end;) {
    IOBlockIndex index;
    if (!blockOf(file, q, &index)) return false;
    if (isNilIndex(index) || ioBlockInFileZone(file, index)) {
      ++q;
      continue;
    }
    std::vector<IOBlockIndex> old{index};
    while (q + old.size() < end) {
      if (!blockOf(file, q + old.size(), &index)) return false;
      if (isNilIndex(index) || ioBlockInFileZone(file, index)) break;
      old.push_back(index);
    }
    const uint64_t k = old.size();
    const IOBlockIndex target = IOGetBlocksCloseTo(t, file->diskZone, k, IONilIndex);
    if (isNilIndex(target)) return false;
    pthread_mutex_unlock(file->mutex);
    const bool copied = copyBlocks(file, old, k, target, buffer);
    pthread_mutex_lock(file->mutex);
    if (!copied) return false;
    if (!ioSetAccess(file, q, target, k, false, nullptr)) return false;
    file->changed = true;
    *moved += k;
    q += k;
  }
  return true;
}

}  // namespace

int64_t ioMoveBlocksToZone(IOFile* file, IOZoneCheckRecord* record) {
  (void)record;  // one pass: the caller's transaction holds the file
  KSMutexGuard guard(file->mutex);
  std::vector<uint8_t> buffer;
  uint64_t moved = 0;
  return moveRuns(file, file->transaction, 0, file->mappedBlocks, &moved, buffer) ? int64_t(moved) : -1;
}

int64_t ioMoveFileToZone(IOFile* file) {
  if (!file) return -1;
  if (file->organisation == IOFileBTree) {
    KSMutexGuard guard(file->mutex);
    return int64_t(IOBTMovePages(file));
  }
  if (file->organisation != IOFilePlain) ksBugCheck("IOCheckDiskZoneFilename: Unexpected file organization");
  IOZoneCheckRecord record{file->system, 0, uint32_t(file->number), 64, 0, nullptr, 0, 0};
  return ioMoveBlocksToZone(file, &record);
}

namespace {

// The transactional move of one plain file, a step at a time; -2 when the
// file could not be connected.
int64_t moveInSteps(IOFile* file, IOZoneCheckRecord* record) {
  uint64_t total;
  {
    KSMutexGuard guard(file->mutex);
    total = file->mappedBlocks;
  }
  if (total == 0) return 0;
  const uint64_t s = record->step == 0 || record->step > total ? total : record->step;
  std::vector<uint8_t> buffer;
  uint64_t moved = 0;
  bool full = false;
  for (uint64_t p = 0;;) {
    uint64_t mapped = 0;
    // Refused at the start, the file was there and mapped: it could not be
    // connected. Later, the end of the file came first.
    if (!ioBeginFileTransaction(file, p, &mapped)) {
      if (p == 0) return -2;
      break;
    }
    const uint64_t end = std::min(p + s, mapped);
    full = !moveRuns(file, file->transaction, p, end, &moved, buffer);
    const bool atEnd = end >= mapped;
    ioCommitFileTransaction(file, 0);
    ioUtilityTurn(file->system);
    if (atEnd || full || stopped(record->stop)) break;
    p = end;
  }
  return full ? -1 : int64_t(moved);
}

}  // namespace

int64_t IOCheckDiskZoneFilename(IOSystem* system, IOZoneCheckRecord* record, char** message) {
  IOFile* file = IOOpenFile(system, int32_t(record->fileNumber));
  if (!file) return -1;
  if (file->organisation != IOFilePlain && file->organisation != IOFileBTree)
    ksBugCheck("IOCheckDiskZoneFilename: Unexpected file organization");
  int64_t moved;
  if (file->organisation == IOFileBTree) {
    IOTransaction* t = IONewTransaction(system);
    if (IOConnect(t, file) != 1) {
      IOCommitTransaction(t, 0);
      moved = -2;
    } else {
      {
        KSMutexGuard guard(file->mutex);
        moved = int64_t(IOBTMovePages(file));
      }
      IOCommitTransaction(t, 1);
    }
  } else if (record->transactional) {
    moved = moveInSteps(file, record);
  } else {
    IOTransaction* t = IONewTransaction(system);
    if (IOConnect(t, file) != 1) {
      IOCommitTransaction(t, 0);
      moved = -2;
    } else {
      moved = ioMoveBlocksToZone(file, record);
      IOCommitTransaction(t, 1);
    }
  }
  IOCloseFile(file);
  if (moved == -2) {
    if (message) *message = ksZoneStrdup(nullptr, "Cannot connect file");
    return -1;
  }
  return moved;
}

void IOCheckDiskZone(IOZoneCheckRecord* record, char** message) {
  IOSystem* system = record->system;
  record->filesChecked = record->blocksMoved = 0;
  countUtility(system, 1, false);
  const uint32_t n = descriptorSlots(system);
  if (record->verbose) std::printf("Initiating disk zone check. 0x%07x. Max file: %u\n", requestId(record), n);
  std::string text;
  auto checkOne = [&](uint32_t number) {
    IOZoneCheckRecord one = *record;
    one.fileNumber = number;
    char* ignored = nullptr;
    const int64_t moved = IOCheckDiskZoneFilename(system, &one, &ignored);
    ksZoneFree(nullptr, ignored);
    if (moved != -1) {
      record->filesChecked++;
      record->blocksMoved += uint64_t(moved);
    }
  };
  if (record->fileNumber == UINT32_MAX) {
    for (uint32_t number = 0; number < n; ++number) {
      checkOne(number);
      if (stopped(record->stop)) break;
    }
    {
      KSMutexGuard state(system->stateMutex);
      KSMutexGuard guard(system->mutex);
      record->blocksMoved += ioCheckDiskZoneDirectory(system);
      record->filesChecked++;
    }
    // The version that follows hands every block the check freed back.
    for (int i = 0; i < 3; ++i) IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  } else if (record->fileNumber < n) {
    checkOne(record->fileNumber);
  } else {
    text = "Unknown file: " + std::to_string(record->fileNumber);
  }
  if (stopped(record->stop)) text = "Operation interrupted prior to completion";
  if (text.empty()) text = ioDamageMessage(system);  // a damage met: those moves were not taken
  countUtility(system, -1, false);
  if (record->verbose) {
    if (!text.empty()) std::printf("%s\n", text.c_str());
    std::printf("%llu file%s checked: %llu blocks moved\n", (unsigned long long)record->filesChecked,
                record->filesChecked == 1 ? "" : "s", (unsigned long long)record->blocksMoved);
    std::printf("Completing disk zone check. 0x%07x\n", requestId(record));
  }
  if (message) *message = text.empty() ? nullptr : ksZoneStrdup(nullptr, text.c_str());
}

int64_t ioDefragmentFile(IOFile* file, IODefragRecord* record) {
  IOSystem* system = file->system;
  uint64_t b, mapped, stamp, commits;
  {
    KSMutexGuard guard(file->mutex);
    b = (file->size + IOBlockSize - 1) / IOBlockSize;
    if (!(file->commitCount > file->transactionStamp && b > 1)) return -1;
    stamp = file->transactionStamp;
    commits = file->commitCount;
    file->transactionStamp = file->commitCount;
    mapped = file->mappedBlocks;
  }
  const uint64_t step = record->step;
  const uint64_t f = step == 0 || step > mapped ? mapped : step;
  char reason[64];
  std::snprintf(reason, sizeof reason, "%6llu < %llu", (unsigned long long)stamp, (unsigned long long)commits);
  std::vector<uint8_t> buffer;
  uint64_t moved = 0;
  bool full = false;
  for (uint64_t p = 0;;) {
    uint64_t mappedNow = 0;
    if (!ioBeginFileTransaction(file, p, &mappedNow)) break;
    IOTransaction* t = file->transaction;
    uint64_t end = std::min(p + f, mappedNow);
    // No short last step: a remainder within an eighth of a step joins this one.
    if (mappedNow - p <= f + step / 8) end = mappedNow;
    const uint64_t l = end - p;
    std::vector<IOBlockIndex> old(l);
    bool mappedAll = true;
    for (uint64_t i = 0; i < l && mappedAll; ++i) {
      if (!blockOf(file, p + i, &old[i])) full = true;
      mappedAll = !full && !isNilIndex(old[i]);
    }
    uint64_t scatter = 0;
    for (uint64_t i = 1; i < l && mappedAll; ++i) {
      const int64_t d = int64_t(indexBlock(old[i])) - int64_t(indexBlock(old[i - 1]));
      scatter += uint64_t(d >= -1 ? d - 1 : -d - 1);
    }
    if (mappedAll && f > 0 && scatter * 100 / f >= record->threshold) {
      const IOBlockIndex target = IOGetBlocksCloseTo(t, file->diskZone, l, IONilIndex);
      if (isNilIndex(target)) {
        full = true;
      } else {
        // The blocks holding data, as the file is now: writers may have
        // grown it since the pass began, and a block mapped without its
        // bytes copied would lose what they committed.
        const uint64_t held = (file->size + IOBlockSize - 1) / IOBlockSize;
        const uint64_t k = held > p ? std::min(held, end) - p : 0;
        pthread_mutex_unlock(file->mutex);
        const bool copied = copyBlocks(file, old, k, target, buffer);
        pthread_mutex_lock(file->mutex);
        if (!copied) {
          full = true;
        } else {
          if (!ioSetAccess(file, p, target, l, false, nullptr)) full = true;
          file->changed = true;
          moved += l;
        }
      }
    }
    const bool atEnd = end >= mappedNow;
    // The stamp keeps the commit count it took above (or the transaction
    // version, when higher): a file nobody changes after its
    // defragmentation is not examined again.
    ioCommitFileTransaction(file, 1);
    ioUtilityTurn(system);
    if (atEnd || full || stopped(record->stop)) break;
    p = end;
  }
  if (record->verbose)
    std::printf("Defragmented file:%6u. Size:%6llu.%6llu blocks. 0x%07x. Reason: %s\n", uint32_t(file->number),
                (unsigned long long)mapped, (unsigned long long)moved, requestId(record), reason);
  return full ? -1 : int64_t(moved);
}

void IODefragment(IODefragRecord* record, char** message) {
  IOSystem* system = record->system;
  record->filesDefragmented = record->blocksMoved = 0;
  std::string text;
  bool admitted;
  {
    KSMutexGuard guard(system->flusherMutex);
    admitted = system->runningDefragmentations < record->limit;
    if (admitted) {
      system->runningDefragmentations++;
      system->utilityStepsRunning++;
      system->activeUtilities++;
    }
  }
  if (!admitted) {
    text = "Defragmentation is already active (exceeds limit)";
  } else {
    const uint32_t n = descriptorSlots(system);
    if (record->verbose)
      std::printf("Initiating defragmentation. 0x%07x. Transaction: %llu. Max file: %u\n", requestId(record),
                  (unsigned long long)IOTransactionVersion(system), n);
    auto one = [&](uint32_t number) {
      IOFile* file = IOOpenFile(system, int32_t(number));
      if (!file) return;
      if (file->organisation == IOFilePlain) {
        const int64_t moved = ioDefragmentFile(file, record);
        if (moved != -1) {
          record->filesDefragmented++;
          record->blocksMoved += uint64_t(moved);
        }
      }
      IOCloseFile(file);
    };
    if (record->fileNumber == UINT32_MAX) {
      for (uint32_t number = 0; number < n && !stopped(record->stop); ++number) one(number);
    } else if (record->fileNumber < n) {
      one(record->fileNumber);
    } else {
      text = "Unknown file: " + std::to_string(record->fileNumber);
    }
    if (stopped(record->stop)) text = "Operation interrupted prior to completion";
    if (text.empty()) text = ioDamageMessage(system);  // a damage met: those moves were not taken
    countUtility(system, -1, true);
    if (record->verbose) {
      std::printf("%llu file%s (%llu blocks) defragmented\n", (unsigned long long)record->filesDefragmented,
                  record->filesDefragmented == 1 ? "" : "s", (unsigned long long)record->blocksMoved);
      std::printf("Completing defragmentation. 0x%07x. Transaction: %llu\n", requestId(record),
                  (unsigned long long)IOTransactionVersion(system));
    }
  }
  if (record->verbose && !text.empty()) std::printf("%s\n", text.c_str());
  if (message) *message = text.empty() ? nullptr : ksZoneStrdup(nullptr, text.c_str());
}
