#include "IOSystemCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "IOBTree.h"
#include "IODevice.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSZone.h"

namespace {

std::string pathOf(IOSystem* system) {
  char* path = IOSystemPath(system);
  std::string text = path ? path : "?";
  ksZoneFree(nullptr, path);
  return text;
}

bool listRootValid(IOSystem* system, IOBlockIndex root) {
  return isNilIndex(root) || ioBlockInPartition(system, root, 1, true);
}

bool checkDescription(IOSystem* system, std::string* why) {
  const uint8_t* d = system->descr;
  // The free list page fills from its top down: slots below the top are
  // empty, a copy mixed from two versions shows entries there.
  const uint32_t top = load_be32(d + IOSDFreeListTop);
  if (top > IOFreeListSlots) return *why = "free list top past the page", false;
  for (uint32_t i = 0; i < IOFreeListSlots; ++i) {
    const IOBlockIndex slot = ioLoadIndex(d + IOSDFreeListPage + i * 8);
    if (i < top && !isNilIndex(slot)) return *why = "free list entry below its top", false;
    if (!listRootValid(system, slot)) return *why = "free list entry outside the database", false;
  }
  const uint64_t lists = uint64_t(load_be32(d + IOSDVersionListCount)) + load_be32(d + IOSDTransactionListCount);
  if (lists > IOListRootSlots) return *why = "too many list roots", false;
  for (uint32_t i = 0; i < lists; ++i)
    if (!listRootValid(system, ioLoadIndex(d + IOSDListRoots + i * 8))) return *why = "list root outside the database", false;

  const IOFileDescr descriptors = ioLoadFileDescr(d + IOSDDescriptorFile);
  const uint32_t count = ioSystemFileCount(system);
  if (count > uint32_t(INT32_MAX) || ioFileDescrPosition(count) > descriptors.size)
    return *why = "file count past the descriptor file", false;
  if (descriptors.depth > IOMaxMapLevels) return *why = "descriptor file map too deep", false;
  if (ioMappedBlockCount(descriptors.size) > 0 && (descriptors.depth == 0 || isNilIndex(descriptors.root) ||
                                                   !ioBlockInPartition(system, descriptors.root, 1, true)))
    return *why = "descriptor file root outside the database", false;
  for (uint32_t field : {IOSDNewFileHead, IOSDNewFileTail, IOSDFreeFileHead, IOSDFreeFileTail}) {
    const int32_t number = int32_t(load_be32(d + field));
    if (number < -1 || (number >= 0 && uint32_t(number) >= count)) return *why = "file list past the file count", false;
  }
  return true;
}

// Whether every area of one tree is in the other, value for value: the
// allocator finds an area by size and then by position (or the other way
// round), and one missing from either ends in a fatal check.
bool treesAgree(IOPartitionBTree* from, IOPartitionBTree* in) {
  IOPBTCursor* walk = IOPBTCreateCursor(from);
  IOPBTCursor* find = IOPBTCreateCursor(in);
  bool ok = true;
  for (const uint8_t* value = IOPBTFirst(walk); value && ok; value = IOPBTNext(walk)) {
    const uint8_t* found = IOPBTFind(find, value) ? IOPBTCurrent(find) : nullptr;
    ok = found && std::memcmp(found, value, IOPAreaSize) == 0;
  }
  IOPBTReleaseCursor(find);
  IOPBTReleaseCursor(walk);
  return ok;
}

// Free areas in position order, inside the partition, apart from each
// other, and the same in the size tree as in the position tree.
bool checkPartition(IOPartition* partition, std::string* why) {
  // Every page of both trees is read and checked here, once: no later
  // operation on them reads.
  if (!IOPBTLoadAll(partition->positionTree) || !IOPBTLoadAll(partition->sizeTree)) {
    *why = "free space of partition " + std::to_string(IOPPartitionNumber(partition)) + " is damaged";
    return false;
  }
  const uint64_t capacity = IOPCapacity(partition);
  IOPBTCursor* cursor = IOPBTCreateCursor(partition->positionTree);
  // The superblock is never free: the first free area of partition 0
  // starts after it.
  uint64_t end = IOPPartitionNumber(partition) == 0 ? IOSuperblockCount : 0, areas = 0;
  bool ok = true;
  for (const uint8_t* value = IOPBTFirst(cursor); value && ok; value = IOPBTNext(cursor), ++areas) {
    const IOPArea area = IOPLoadArea(value);
    ok = area.count > 0 && area.first >= end && area.first < capacity && area.count <= capacity - area.first;
    end = area.first + area.count;
  }
  IOPBTReleaseCursor(cursor);
  if (!ok || areas != IOPAreaCount(partition)) {
    *why = "free space of partition " + std::to_string(IOPPartitionNumber(partition)) + " names a block twice";
    return false;
  }
  if (!treesAgree(partition->positionTree, partition->sizeTree) ||
      !treesAgree(partition->sizeTree, partition->positionTree)) {
    *why = "free space of partition " + std::to_string(IOPPartitionNumber(partition)) +
           ": its size and position trees differ";
    return false;
  }
  return true;
}

// One list of descriptors (the new files' or the free ones'), linked
// through next and previous from the head field to the tail field: every
// member a file number whose descriptor reads, knows its number and its
// predecessor, no cycle, the last one the tail; on the free list each is
// free and unlinked. Creating and freeing files follow these links and
// end the process on one that breaks.
bool checkFileList(IOSystem* system, uint32_t headField, bool free, const char* name, std::string* why) {
  const uint8_t* d = system->descr;
  const uint32_t count = ioSystemFileCount(system);
  int32_t previous = -1;
  uint32_t steps = 0;
  for (int32_t n = int32_t(load_be32(d + headField)); n != -1;) {
    IOFileDescr file{};
    if (n < 0 || uint32_t(n) >= count || ++steps > count || !ioReadDescr(system, n, &file))
      return *why = std::string("the ") + name + " list names file " + std::to_string(n) + ", which it cannot hold",
             false;
    if (file.number != n || file.previous != previous || (free && (file.state != IOFileFree || file.links != 0)))
      return *why = std::string("the ") + name + " list's file " + std::to_string(n) + " does not fit it", false;
    previous = n;
    n = file.next;
  }
  if (int32_t(load_be32(d + headField + 4)) != previous)
    return *why = std::string("the ") + name + " list does not end at its tail", false;
  return true;
}

}  // namespace

bool ioCheckFileLists(IOSystem* system, std::string* why) {
  return checkFileList(system, IOSDNewFileHead, false, "new file", why) &&
         checkFileList(system, IOSDFreeFileHead, true, "free file", why);
}

bool ioBlockInPartition(IOSystem* system, IOBlockIndex index, uint64_t count, bool written) {
  if (isNilIndex(index) || isSuperblockIndex(index) || count == 0) return false;
  // The driver's table has a lock of its own: readers check without the
  // system mutex. Most checks (every map entry a read follows) need no
  // more than the capacity.
  if (!written) {
    const IOBlockIndex at = stripIndex(index);
    return iodBlocksInPartition(system->driver, indexPartition(at), indexBlock(at), count);
  }
  IODevicePartition* partition = iodGetPartition(system->driver, indexPartition(stripIndex(index)));
  if (!partition) return false;
  const uint64_t capacity = iodPartitionCapacity(partition), block = indexBlock(stripIndex(index));
  bool inside = block < capacity && count <= capacity - block;
  // Once every write is on the device (at the open) a plain device file
  // holds every block written: one past its end was never written, so
  // nothing valid names it (and reading it would fail).
  struct stat st{};
  const int file = iodDeviceFile(iodPartitionDevice(partition));
  if (inside && written && fstat(file, &st) == 0 && S_ISREG(st.st_mode))
    inside = (iodPartitionBase(partition) + block + count) * IOBlockSize <= uint64_t(st.st_size);
  iodReleasePartition(partition);
  return inside;
}

bool ioCheckOpenedSystem(IOSystem* system, std::string* why) {
  if (!ioSystemPartition(system, 0)) return *why = "no system partition", false;
  if (!checkDescription(system, why)) return false;
  for (IOPartition* partition : system->partitions)
    if (partition && !checkPartition(partition, why)) return false;
  return true;
}

bool ioCheckFileDescr(IOSystem* system, const IOFileDescr& d, std::string* why) {
  const std::string file = "file " + std::to_string(d.number);
  if (d.organisation == IOFilePlain) {
    const uint64_t mapped = ioMappedBlockCount(d.size);
    if (mapped <= 1) return true;  // the root is the one data block, checked when read
    // Each map level holds 64 entries.
    uint64_t covered = 1;
    for (int level = 0; level < d.depth && covered <= mapped; ++level) covered *= 64;
    if (d.depth == 0 || d.depth > IOMaxMapLevels || covered < mapped) return *why = file + " map depth does not cover its size", false;
    if (isNilIndex(d.root) || stripIndex(d.root) == 0 || !ioBlockInPartition(system, d.root, 1))
      return *why = file + " map root outside the database", false;
    return true;
  }
  if (d.organisation != IOFileBTree) return *why = file + " of unknown organisation", false;
  const uint32_t pageSize = uint32_t(d.pageBlocks ? d.pageBlocks : 1) * IOBlockSize;
  // An empty tree may still have the page size of its creation.
  if (d.valueSize == 0 || (d.depth > 0 && uint64_t(d.valueSize) + 24 > pageSize))
    return *why = file + " value size past its page", false;
  if (d.depth > IOBTMaxDepth) return *why = file + " tree too deep", false;
  if (d.depth > 0 && (stripIndex(d.root) == 0 || !ioBlockInPartition(system, d.root, 1)))
    return *why = file + " tree root outside the database", false;
  return true;
}

void ioMarkDamaged(IOSystem* system, const std::string& what) {
  bool claimed = false;
  if (!system->damageClaimed.compare_exchange_strong(claimed, true)) return;
  system->damage = what;
  system->damaged.store(true, std::memory_order_release);
  ksLogMessage("Database %s is damaged: %s", pathOf(system).c_str(), what.c_str());
}

std::string ioDamageMessage(IOSystem* system) {
  if (!system->damaged.load(std::memory_order_acquire)) return {};
  return "Database " + pathOf(system) + " is damaged: " + system->damage;
}

namespace {

// The gather the calling thread opened and the owner whose writes it takes.
// Only that thread ever finds it: a write another thread makes for the same
// owner goes to the device at once.
struct Gathering {
  IODGather* gather = nullptr;
  IOTransaction* owner = nullptr;  // null: the system's writes (ioBeginSystemGather)
};
thread_local Gathering gathering;

void ownerRefused(IOTransaction* owner, int error) {
  owner->diskFull = true;
  if (!owner->writeError) owner->writeError = error;
  errno = error;
}

}  // namespace

bool ioDeviceWrite(IOSystem* system, IOTransaction* owner, const void* source, uint64_t length, IOBlockIndex index,
                   IODeviceWrite kind, bool mayGather) {
  errno = 0;
  const IOBlockIndex at = stripIndex(index);
  if (mayGather && gathering.gather && owner == gathering.owner && (!owner || !owner->closing)) {
    IODriverGatherWrite(gathering.gather, source, length, at, kind);
    return true;
  }
  const int written = kind == IODeviceWrite::Descriptor ? IODriverWriteDescr(system->driver, source, length, at)
                      : kind == IODeviceWrite::Kept     ? IODriverWriteKept(system->driver, source, length, at)
                      : kind == IODeviceWrite::ListPage ? IODriverWriteListPage(system->driver, source, length, at)
                                                        : IODriverWrite(system->driver, source, length, at);
  if (written == 1) return true;
  const int error = errno ? errno : EIO;
  if (owner && !owner->closing) {
    ownerRefused(owner, error);
    return false;
  }
  ioWriteFailed(system, error, "a device write");
  return true;
}

void ioBeginGather(IOSystem* system, IOTransaction* owner) {
  if (gathering.gather) ksBugCheck("ioBeginGather: a gather is open on this thread");
  gathering.gather = IODriverBeginGather(system->driver);
  gathering.owner = owner;
}

bool ioEndGather(IOSystem*, IOTransaction* owner) {
  IODGather* gather = gathering.gather;
  if (gathering.owner != owner) ksBugCheck("ioEndGather: not this thread's gather");
  gathering = {};
  errno = 0;
  if (!gather || IODriverEndGather(gather) == 1) return true;
  ownerRefused(owner, errno ? errno : EIO);
  return false;
}

bool ioGathering() { return gathering.gather != nullptr; }

bool ioGathersFor(IOTransaction* owner) { return gathering.gather && gathering.owner == owner; }

void ioSendOtherGather(IOSystem* system, IOTransaction* keep) {
  if (!gathering.gather || gathering.owner == keep) return;
  if (gathering.owner) ioEndGather(system, gathering.owner);
  else ioEndSystemGather(system);
}

bool ioBeginSystemGather(IOSystem* system) {
  if (gathering.gather) return false;
  gathering.gather = IODriverBeginGather(system->driver);
  gathering.owner = nullptr;
  return true;
}

void ioEndSystemGather(IOSystem* system) {
  IODGather* gather = gathering.gather;
  if (!gather || gathering.owner) ksBugCheck("ioEndSystemGather: not this thread's gather");
  gathering = {};
  errno = 0;
  if (IODriverEndGather(gather) != 1) ioWriteFailed(system, errno ? errno : EIO, "a device write");
}

bool ioRefuseOnDamage(IOSystem* system, IOTransaction* owner) {
  if (owner && !owner->closing && system->damaged.load()) ownerRefused(owner, EIO);
  return false;
}

void ioWriteFailed(IOSystem* system, int error, const char* what) {
  int none = 0;
  if (!system->writeFailure.compare_exchange_strong(none, error ? error : EIO)) return;
  ioMarkDamaged(system, std::string(what) + " failed (" + std::strerror(error ? error : EIO) +
                            "): no commit is taken until the database is opened again");
}

int ioWriteFailureErrno(IOSystem* system) { return iodWriteFailure(system->writeFailure.load()); }
