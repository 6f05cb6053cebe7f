/*
 * Keeps the table of disk zones, ordered lists of partitions, and changes a system's devices and
 * partitions. Public operations that change these open an AdminSection, which holds both system
 * mutexes and may write the system state as it closes; helpers such as ioCreateDiskZone take no
 * lock themselves. A partition lives twice, as the driver's definition and as a free-space record
 * in the system's table: create, remove and resize change the driver first, then bring the record
 * in line. Zones are stored as records, which the read and check functions walk with
 * forEachZoneRecord.
 */
#include "IODiskZone.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IODescrBuffer.h"
#include "IODriver.h"
#include "IOMessage.h"
#include "IOPartition.h"
#include "IOPlainFile.h"
#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "IOSystemCheck.h"

namespace {

// Changes to the zone, device or partition tables set both flags. IOTruncateDevice and
// ioCheckDiskZoneDirectory set changed alone, as they leave those tables as they are.
void markChanged(IOSystem* system) {
  system->changed = true;
  system->descriptorAreaDirty = true;
}

// Gives the slot of the partition in the zone's list, or -1. Empty slots are skipped, so a zone
// with spare slots at its end can be searched.
int positionOf(const IODiskZone* zone, uint16_t number) {
  for (size_t i = 0; i < zone->partitions.size(); ++i)
    if (zone->partitions[i] && IOPPartitionNumber(zone->partitions[i]) == number) return int(i);
  return -1;
}

// Counts up to the first empty slot, which is the number of partitions just because the list is
// kept packed: adding fills the first empty slot, and removing closes the gap.
uint32_t usedSlots(const IODiskZone* zone) {
  uint32_t used = 0;
  while (used < zone->partitions.size() && zone->partitions[used]) ++used;
  return used;
}

// The partition table image and the partition slots hold at least length
// bytes of records.
void growPartitionTable(IOSystem* system, uint64_t length) {
  // Both tables grow and never shrink here. The slot count comes from the image size, so a record
  // that fits in the image also has a slot in partitions.
  if (system->partitionTable.size() < length) system->partitionTable.resize(length, 0);
  const size_t slots = system->partitionTable.size() / IOPartitionRecordSize;
  if (system->partitions.size() < slots) system->partitions.resize(slots, nullptr);
}

// A fresh record for a partition whose whole capacity is free, opened in
// its slot (whatever free-space record was there is dropped).
void openFreshPartition(IOSystem* system, uint16_t number, uint64_t capacity) {
  // The table must already reach number: call growPartitionTable first. The record is cleared and
  // initialised before the partition is opened on it, and the old object's reference is dropped
  // before its slot is overwritten.
  uint8_t* record = system->partitionTable.data() + ioPartitionRecordPosition(number);
  std::memset(record, 0, IOPartitionRecordSize);
  IOPInitPartitionRecord(record, 0, capacity, number, 0, IOPDefaultTreePageSize);
  if (system->partitions[number]) IOPReleasePartition(system->partitions[number]);
  system->partitions[number] = IOPOpenPartition(&system->partitionServices, record);
}

bool zoneListsPartition(IOSystem* system, uint16_t number) {
  for (IODiskZone* zone : system->zones)
    if (zone && positionOf(zone, number) >= 0) return true;
  return false;
}

// An administration operation: one writer of the system state, whose change
// is written before it returns (a database open for writing only; never
// between the file steps of a commit, which hold the state mutex). A
// database opened for reading is never written: a change there lasts only
// as long as it is open.
class AdminSection {
 public:
  // The state mutex is taken before the system mutex, and the destructor unlocks in the opposite
  // order. Other code that needs both must keep this order or two threads can deadlock.
  explicit AdminSection(IOSystem* system) : system_(system) {
    pthread_mutex_lock(system_->stateMutex);
    pthread_mutex_lock(system_->mutex);
  }
  ~AdminSection() {
    // Runs while both mutexes are still held, so no other administration operation comes between a
    // change and its write. An early return after a refusal passes through here too.
    if (system_->snapshots && system_->accessMode == 2) ioWriteSystemState(system_, 0);
    pthread_mutex_unlock(system_->mutex);
    pthread_mutex_unlock(system_->stateMutex);
  }
  AdminSection(const AdminSection&) = delete;
  AdminSection& operator=(const AdminSection&) = delete;

 private:
  IOSystem* system_;
};

}  // namespace

// The count table grows when zones are created, so a zone number past its end has no files and
// counts as 0.
uint32_t ioZoneFileCount(IOSystem* system, uint16_t zone) {
  return zone < system->zoneFileCounts.size() ? system->zoneFileCounts[zone] : 0;
}

// The caller holds the system's locks. The zone returned carries one reference, which belongs to
// the zone table; the caller gets none of its own and must retain the zone to keep it past its
// removal.
IODiskZone* ioCreateDiskZone(IOSystem* system, const char* name, uint16_t number, char** error) {
  for (IODiskZone* zone : system->zones)
    if (zone && std::strcmp(zone->name, name) == 0) {
      ioSetMessage(error, "Disk zone name is already in use");
      return nullptr;
    }
  // A number past the end of the table is free by definition; the table grows to hold it below.
  if (number != IONoZone && number < system->zones.size() && system->zones[number]) {
    ioSetMessage(error, "Disk zone id is already in use");
    return nullptr;
  }
  // Takes the lowest empty slot, or the end of the table when none is empty. With slots 0, 1 and 3
  // in use, the new zone gets 2.
  if (number == IONoZone) {
    number = uint16_t(system->zones.size());
    for (size_t i = 0; i < system->zones.size(); ++i)
      if (!system->zones[i]) {
        number = uint16_t(i);
        break;
      }
  }
  // Leaves four empty slots after the new one: number 5 in a table of five slots grows it to ten.
  // Readers of zones must therefore expect null entries.
  if (number >= system->zones.size()) system->zones.resize(size_t(number) + 5, nullptr);
  auto* zone = new IODiskZone{system, 1, {}, number, ksZoneStrdup(nullptr, name)};
  system->zones[number] = zone;
  markChanged(system);
  if (number >= system->zoneFileCounts.size()) {
    // Rounds up to the next multiple of 128 above number: 0 and 127 give 128 entries, 128 gives
    // 256. Entries already there keep their counts and new ones start at 0.
    system->zoneFileCounts.resize(((size_t(number) + 128) >> 7) * 128, 0);
    system->zoneCountsDirty = true;
  }
  return zone;
}

IODiskZone* IOCreateDiskZone(IOSystem* system, const char* name, uint16_t number, char** error) {
  AdminSection section(system);
  return ioCreateDiskZone(system, name, number, error);
}

bool IORemoveDiskZone(IODiskZone* zone, char** error) {
  if (!zone) return false;
  // Kept in a local because the zone may be deleted below, while the section's destructor still
  // needs the system.
  IOSystem* system = zone->system;
  AdminSection section(system);
  if (ioZoneFileCount(system, zone->number) != 0) {
    ioSetMessage(error, "Disk zone is in use");
    return false;
  }
  // The zone gives back the references it took when the partitions were added. A zone that someone
  // else still holds stays valid, but with an empty list.
  for (IOPartition*& partition : zone->partitions)
    if (partition) {
      IOPReleasePartition(partition);
      partition = nullptr;
    }
  zone->partitions.clear();
  system->zones[zone->number] = nullptr;
  markChanged(system);
  // Drops the table's reference. If other holders remain, the last IOReleaseDiskZone frees the
  // zone.
  if (--zone->retainCount == 0) {
    ksZoneFree(nullptr, zone->name);
    delete zone;
  }
  return true;
}

// The zone found carries a new reference that the caller gives back with IOReleaseDiskZone, unlike
// the one from IOCreateDiskZone. The count is raised under the mutex, so the zone cannot be
// removed and freed in between.
IODiskZone* IODiskZoneNamed(IOSystem* system, const char* name) {
  KSMutexGuard guard(system->mutex);
  for (IODiskZone* zone : system->zones)
    if (zone && std::strcmp(zone->name, name) == 0) {
      zone->retainCount++;
      return zone;
    }
  return nullptr;
}

uint32_t IODiskZoneCount(IOSystem* system) {
  KSMutexGuard guard(system->mutex);
  uint32_t count = 0;
  for (IODiskZone* zone : system->zones) count += zone != nullptr;
  return count;
}

// Includes the empty slots, so it is the bound for walking with IODiskZoneAtIndex, which returns
// null for a gap; IODiskZoneCount may be smaller.
uint32_t IODiskZoneSlotCount(IOSystem* system) {
  KSMutexGuard guard(system->mutex);
  return uint32_t(system->zones.size());
}

IODiskZone* IODiskZoneAtIndex(IOSystem* system, uint32_t index) {
  KSMutexGuard guard(system->mutex);
  if (index >= system->zones.size() || !system->zones[index]) return nullptr;
  system->zones[index]->retainCount++;
  return system->zones[index];
}

char* IODiskZoneName(IODiskZone* zone) { return zone ? ksZoneStrdup(nullptr, zone->name) : nullptr; }

IODiskZone* IORetainDiskZone(IODiskZone* zone) {
  KSMutexGuard guard(zone->system->mutex);
  zone->retainCount++;
  return zone;
}

// The last reference also gives back the zone's references on its partitions. After
// IORemoveDiskZone the list is already empty, so they are not released twice.
void IOReleaseDiskZone(IODiskZone* zone) {
  if (--zone->retainCount > 0) return;
  for (IOPartition* partition : zone->partitions)
    if (partition) IOPReleasePartition(partition);
  ksZoneFree(nullptr, zone->name);
  delete zone;
}

// The partition must already be open in the system's table, so partitions have to be set up before
// zones are read. The caller holds the locks.
bool ioDiskZoneAddPartition(IODiskZone* zone, uint16_t number, char** error) {
  IOPartition* partition = ioSystemPartition(zone->system, number);
  if (!partition) {
    ioSetMessage(error, "No such partition");
    return false;
  }
  uint32_t slot = usedSlots(zone);
  // Slots grow by ten: the first partition of an empty zone makes slots 0 to 9, the eleventh makes
  // 20. The spare slots are null and end the count of usedSlots.
  if (slot == zone->partitions.size()) zone->partitions.resize(zone->partitions.size() + 10, nullptr);
  // The zone's own reference, given back when the partition leaves the zone or the zone goes.
  partition->retainCount++;
  zone->partitions[slot] = partition;
  markChanged(zone->system);
  return true;
}

bool IODiskZoneAddPartition(IODiskZone* zone, uint16_t number, char** error) {
  AdminSection section(zone->system);
  return ioDiskZoneAddPartition(zone, number, error);
}

bool IODiskZoneMovePartition(IODiskZone* zone, uint16_t number, uint32_t position, char** error) {
  AdminSection section(zone->system);
  if (!ioSystemPartition(zone->system, number)) {
    ioSetMessage(error, "No such partition");
    return false;
  }
  int from = positionOf(zone, number);
  if (from < 0) {
    ioSetMessage(error, "Partition not part of zone");
    return false;
  }
  // Cannot wrap below zero, since the partition found above fills at least one slot.
  const uint32_t last = usedSlots(zone) - 1;
  // A position past the last partition means the end of the list, which keeps the empty slots
  // behind the partitions.
  if (position > last) position = last;
  // Already in place: returns false without setting a message, so false alone does not mean an
  // error.
  if (position == uint32_t(from)) return false;
  IOPartition* moved = zone->partitions[size_t(from)];
  zone->partitions.erase(zone->partitions.begin() + from);
  // The position counts in the list without the moved partition, so it is also the final one.
  // Moving the first of 1, 2, 3, 4 to position 2 gives 2, 3, 4 and then 2, 3, 1, 4.
  zone->partitions.insert(zone->partitions.begin() + position, moved);
  markChanged(zone->system);
  return true;
}

bool IODiskZoneRemovePartition(IODiskZone* zone, uint16_t number, char** error) {
  IOSystem* system = zone->system;
  AdminSection section(system);
  if (!ioSystemPartition(system, number)) {
    ioSetMessage(error, "No such partition");
    return false;
  }
  int at = positionOf(zone, number);
  if (at < 0) {
    ioSetMessage(error, "Partition not part of zone");
    return false;
  }
  // The last partition must stay while files are assigned to the zone, and in zone 0 even without
  // files, because the system's own blocks are placed there.
  if (usedSlots(zone) == 1) {
    if (ioZoneFileCount(system, zone->number) != 0) {
      ioSetMessage(error, "Cannot remove last partition from disk zone in use");
      return false;
    }
    if (zone->number == 0) {
      ioSetMessage(error, "Cannot remove last partition from SYSTEM");
      return false;
    }
  }
  IOPartition* partition = zone->partitions[size_t(at)];
  zone->partitions.erase(zone->partitions.begin() + at);
  // Erasing closes the gap and the empty slot at the end restores the slot count, so the list
  // stays packed as usedSlots needs.
  zone->partitions.push_back(nullptr);
  IOPReleasePartition(partition);
  markChanged(system);
  return true;
}

uint32_t IODiskZonePartitionSlotCount(IODiskZone* zone) {
  KSMutexGuard guard(zone->system->mutex);
  return uint32_t(zone->partitions.size());
}

// Returns 0xFFFF both for an empty slot and for a position past the end; the same value ends a
// partition list in the stored zone records.
uint16_t IODiskZonePartitionNumber(IODiskZone* zone, uint32_t position) {
  KSMutexGuard guard(zone->system->mutex);
  if (position >= zone->partitions.size() || !zone->partitions[position]) return 0xFFFF;
  return IOPPartitionNumber(zone->partitions[position]);
}

// --- Partitions -----------------------------------------------------------------

IODevice* IOAddDevice(IOSystem* system, const char* name, const char* path, uint64_t capacity, bool create,
                      char** error) {
  AdminSection section(system);
  // Null when there is no first device yet; an empty path is then passed on. The string is freed
  // here after the device has been added.
  char* databasePath = iodFirstDevicePath(system->driver);
  IODevice* device = iodDeviceAdd(system->driver, name, databasePath ? databasePath : "", path, create, capacity, error);
  ksZoneFree(nullptr, databasePath);
  if (device) markChanged(system);
  return device;
}

namespace {

// A device change under the system's administration lock, when the device
// belongs to an open system; the state written when it succeeded.
template <typename Change>
bool changeDevice(IODevice* device, Change change) {
  // A device whose driver has no system is changed without lock or state write. A null device
  // gives false and sets no message.
  IOSystem* system = device ? device->driver->system : nullptr;
  if (!system) return device && change();
  AdminSection section(system);
  if (!change()) return false;
  markChanged(system);
  return true;
}

}  // namespace

bool IORemoveDevice(IODevice* device, char** error) {
  return changeDevice(device, [&] { return iodDeviceRemove(device, error); });
}

bool IOSetDeviceCapacity(IODevice* device, uint64_t capacity, char** error) {
  return changeDevice(device, [&] { return iodDeviceSetCapacity(device, capacity, error); });
}

bool IOTruncateDevice(IODevice* device, char** error) {
  // Cuts nothing itself: the device waits in the queue until ioTakeTruncations turns it into an
  // entry with the length to keep.
  IOSystem* system = device ? device->driver->system : nullptr;
  if (!system || !iodDeviceIsTruncatable(device, error)) return false;
  AdminSection section(system);
  std::vector<IODevice*>& queue = system->truncations;
  // A device already waiting is not queued again, so it holds one queue reference and gets one
  // entry however often it is asked for.
  if (std::find(queue.begin(), queue.end(), device) == queue.end()) {
    iodRetainDevice(device);
    queue.push_back(device);
  }
  system->changed = true;
  return true;
}

// The length to keep is taken at the write that hands the entry over: the
// partitions' free space is then that of the description the driver makes
// durable before it cuts, and blocks still read by kept versions count as
// allocated until the flusher gives them back, so nothing live is cut. A
// partition without a free-space record keeps its whole capacity.
IODTruncation* ioTakeTruncations(IOSystem* system) {
  IODTruncation* first = nullptr;
  // Points at the link to fill next, so entries are chained in queue order without a special case
  // for the first.
  IODTruncation** last = &first;
  for (IODevice* device : system->truncations) {
    // Stays 0 for a device without partitions: nothing on it needs to be kept.
    uint64_t length = 0;
    const uint16_t number = iodDeviceLastPartition(device);
    if (IODevicePartition* defined = number == IODNoPartition ? nullptr : iodGetPartition(system->driver, number)) {
      IOPartition* partition = ioSystemPartition(system, number);
      // Partition positions are relative to its base. With base 1000, capacity 500 and a used end
      // of 40, the length is 1040; without a free-space record it is 1500.
      length = iodPartitionBase(defined) + (partition ? IOPUsedEnd(partition) : iodPartitionCapacity(defined));
      iodReleasePartition(defined);
    }
    auto* entry = static_cast<IODTruncation*>(ksZoneCalloc(system->driver->zone, 1, sizeof(IODTruncation)));
    *entry = IODTruncation{nullptr, device, iodDeviceFile(device), length};
    *last = entry;
    last = &entry->next;
    // The queue's reference goes with the entry: the raw driver cuts after
    // this write has returned, when the device may be removed, and its file
    // must stay open (its descriptor number not reused) until the cut.
  }
  system->truncations.clear();
  return first;
}

IODevice* IODeviceNamed(IOSystem* system, const char* name) { return iodFindDevice(system->driver, name); }
void IORetainDevice(IODevice* device) { iodRetainDevice(device); }
void IOReleaseDevice(IODevice* device) { iodReleaseDevice(device); }
uint32_t IODeviceCount(IOSystem* system) { return iodDeviceCount(system->driver); }
IODevice* IODeviceAtIndex(IOSystem* system, uint32_t index) { return iodGetDevice(system->driver, index); }

// Returns the number given to the partition, or IODNoPartition when refused. The driver checks the
// range and the name first, so a refusal there leaves the system's own tables untouched.
uint16_t IOCreatePartition(IOSystem* system, IODevice* device, uint16_t number, const char* name, uint64_t base,
                           uint64_t capacity, char** error) {
  AdminSection section(system);
  if (number != IODNoPartition && ioSystemPartition(system, number)) {
    ioSetMessage(error, "A partition with the id already exists");
    return IODNoPartition;
  }
  IODevicePartition* defined = iodPartitionCreate(device, number, name, base, capacity, error);
  if (!defined) return IODNoPartition;
  // Read back because the driver picks the number when IODNoPartition was passed.
  number = iodPartitionNumber(defined);
  iodReleasePartition(defined);
  // Must come before opening the partition, which writes straight into the table at that number.
  growPartitionTable(system, ioPartitionTableLength(number));
  openFreshPartition(system, number, capacity);
  markChanged(system);
  return number;
}

// Both halves of the partition must exist, and it must be empty and in no zone. Every exit after
// the look-up gives back the reference that iodGetPartition took.
bool IORemovePartition(IOSystem* system, uint16_t number, char** error) {
  AdminSection section(system);
  IOPartition* partition = ioSystemPartition(system, number);
  IODevicePartition* defined = iodGetPartition(system->driver, number);
  if (!partition || !defined) {
    if (defined) iodReleasePartition(defined);
    ioSetMessage(error, "No such partition");
    return false;
  }
  bool refused = true;
  if (zoneListsPartition(system, number))
    ioSetMessage(error, "The partition is referenced by one or more disk zones");
  else if (!IOPIsEmpty(partition))
    ioSetMessage(error, "The partition has data allocated");
  else
    refused = false;
  if (refused) {
    iodReleasePartition(defined);
    return false;
  }
  // The driver's definition goes first, then the free-space object and its slot. The record is
  // zeroed, as it is for a number that was never used.
  iodPartitionRemove(defined);
  iodReleasePartition(defined);
  IOPReleasePartition(partition);
  system->partitions[number] = nullptr;
  std::memset(system->partitionTable.data() + ioPartitionRecordPosition(number), 0, IOPartitionRecordSize);
  markChanged(system);
  return true;
}

// Asks the driver, not the free-space records. The pointer is compared with null after its release
// but no longer followed.
bool IOPartitionExists(IOSystem* system, uint16_t number) {
  IODevicePartition* defined = iodGetPartition(system->driver, number);
  if (defined) iodReleasePartition(defined);
  return defined != nullptr;
}

uint64_t IOPartitionUsedEnd(IOSystem* system, uint16_t number) {
  KSMutexGuard guard(system->mutex);
  IOPartition* partition = ioSystemPartition(system, number);
  return partition ? IOPUsedEnd(partition) : 0;
}

uint64_t IOPartitionAllocated(IOSystem* system, uint16_t number) {
  KSMutexGuard guard(system->mutex);
  IOPartition* partition = ioSystemPartition(system, number);
  return partition ? IOPAllocatedBlocks(partition) : 0;
}

namespace {

// Holds a reference while read runs and returns none for an unknown number. Result is deduced from
// none alone, which is why callers cast it: a plain 0 would make it int and cut a block count.
template <typename Read, typename Result>
Result readPartition(IOSystem* system, uint16_t number, Read read, Result none) {
  IODevicePartition* partition = iodGetPartition(system->driver, number);
  if (!partition) return none;
  const Result result = read(partition);
  iodReleasePartition(partition);
  return result;
}

}  // namespace

uint32_t IOPartitionCount(IOSystem* system) { return iodPartitionCount(system->driver); }
char* IOPartitionName(IOSystem* system, uint16_t number) {
  return readPartition(system, number, iodPartitionName, static_cast<char*>(nullptr));
}
uint32_t IOPartitionDeviceIndex(IOSystem* system, uint16_t number) {
  // An unknown partition gives 65535, the 16-bit IODNoPartition widened, and not the largest
  // 32-bit value.
  return readPartition(system, number, iodPartitionDeviceIndex, uint32_t(IODNoPartition));
}
uint64_t IOPartitionBase(IOSystem* system, uint16_t number) {
  return readPartition(system, number, iodPartitionBase, uint64_t(0));
}
// 0 means that the partition is unknown, as a defined one holds at least 10 blocks.
uint64_t IOPartitionCapacity(IOSystem* system, uint16_t number) {
  return readPartition(system, number, iodPartitionCapacity, uint64_t(0));
}

namespace {

// The driver's partition and the free-space record of a partition the
// storage system knows; refused with "No such partition" otherwise, and
// with refusal when the record does not allow the change. A partition the
// driver lost is fatal with missing.
class PartitionChange {
 public:
  // Create it after the AdminSection: destructors run in reverse, so the driver partition is
  // released while the locks are still held. Check partition() for null before going on.
  PartitionChange(IOSystem* system, uint16_t number, char** error) : system_(system) {
    partition_ = ioSystemPartition(system, number);
    if (!partition_) ioSetMessage(error, "No such partition");
    number_ = number;
  }
  ~PartitionChange() {
    if (defined_) iodReleasePartition(defined_);
  }
  PartitionChange(const PartitionChange&) = delete;
  PartitionChange& operator=(const PartitionChange&) = delete;

  IOPartition* partition() const { return partition_; }
  // Call it once for a change and before follow, which reads the capacity through the partition
  // stored here.
  IODevicePartition* defined(const char* missing) {
    defined_ = iodGetPartition(system_->driver, number_);
    if (!defined_) ksBugCheck("%s", missing);
    return defined_;
  }
  // The free space follows the driver's new capacity.
  void follow(const char* refused) {
    // Takes the capacity from the driver instead of the caller's argument. The driver has already
    // changed by now, so a refusal would leave the two descriptions apart and is fatal.
    if (!IOPSetCapacity(partition_, iodPartitionCapacity(defined_))) ksBugCheck("%s", refused);
    markChanged(system_);
  }

 private:
  IOSystem* system_;
  IOPartition* partition_ = nullptr;
  IODevicePartition* defined_ = nullptr;
  uint16_t number_ = 0;
};

}  // namespace

bool ioPartitionSetBaseAddress(IOSystem* system, uint16_t number, uint64_t base, char** error) {
  AdminSection section(system);
  PartitionChange change(system, number, error);
  if (!change.partition()) return false;
  // Moving the base copies no blocks, so data in the partition would no longer be found at its
  // block numbers.
  if (!IOPIsEmpty(change.partition())) {
    ioSetMessage(error, "Partition is in use");
    return false;
  }
  IODevicePartition* defined = change.defined("ioPartitionSetBaseAddress: Cannot find driver partition");
  if (!iodPartitionSetBaseAddress(defined, base, error)) return false;
  change.follow("ioPartitionSetBaseAddress: Cannot change capacity");
  return true;
}

bool ioPartitionSetCapacity(IOSystem* system, uint16_t number, uint64_t capacity, char** error) {
  AdminSection section(system);
  PartitionChange change(system, number, error);
  if (!change.partition()) return false;
  // Data below the new capacity may stay. Shrinking from 1000 to 600 blocks gives up blocks 600 to
  // 999, and these must be free. Checked before the driver is changed, so a refusal leaves nothing
  // to undo.
  if (!IOPIsFreeAbove(change.partition(), capacity)) {
    ioSetMessage(error, "The released area is in use");
    return false;
  }
  IODevicePartition* defined = change.defined("ioPartitionSetBaseAddress: Cannot find driver partition");
  if (!iodPartitionSetCapacity(defined, capacity, error)) return false;
  change.follow("ioPartitionSetCapacity: Cannot change capacity");
  return true;
}

bool ioPartitionSetBaseAddressAndCapacity(IOSystem* system, uint16_t number, uint64_t base, uint64_t capacity,
                                          char** error) {
  AdminSection section(system);
  PartitionChange change(system, number, error);
  if (!change.partition()) return false;
  // The base may move too, so the whole partition must be empty, not just the part given up.
  if (!IOPIsEmpty(change.partition())) {
    ioSetMessage(error, "The partition is in use");
    return false;
  }
  IODevicePartition* defined =
      change.defined("ioPartitionSetBaseAddressAndCapacity: Cannot find driver partition");
  if (!iodPartitionSetBaseAddressAndCapacity(defined, base, capacity, error)) return false;
  change.follow("ioPartitionSetCapacity: Cannot change capacity");
  return true;
}

void ioRebuildPartitionTable(IOSystem* system) {
  const uint64_t count = iodPartitionCount(system->driver);
  // Rounds the records up to whole blocks; the mask needs a block size that is a power of two. If
  // a block is 512 bytes, 600 bytes of records become 1111 & ~511 = 1024.
  growPartitionTable(system, (count * IOPartitionRecordSize + IOBlockSize - 1) & ~uint64_t(IOBlockSize - 1));
  // Starts at 1, so partition 0 keeps the record it has. The others are opened as wholly free,
  // whatever their old records said; numbers that the driver does not define are passed over.
  for (uint64_t number = 1; number < count; ++number) {
    IODevicePartition* defined = iodGetPartition(system->driver, uint16_t(number));
    if (!defined) continue;
    openFreshPartition(system, uint16_t(number), iodPartitionCapacity(defined));
    iodReleasePartition(defined);
  }
  markChanged(system);
}

// --- Zone records ------------------------------------------------------------------

void ioWriteDiskZones(IOSystem* system, IODescrBuffer* buffer) {
  // Zone 0 named SYSTEM with partitions 0 and 3 is written as 0, the name, 0, 3, 0xFFFF; one more
  // 0xFFFF in place of a zone number ends the table. Partitions keep their list order, so their
  // positions survive a reload.
  for (IODiskZone* zone : system->zones) {
    if (!zone) continue;
    iodPutU16(buffer, zone->number);
    iodPutString(buffer, zone->name);
    for (IOPartition* partition : zone->partitions)
      if (partition) iodPutU16(buffer, IOPPartitionNumber(partition));
    iodPutU16(buffer, 0xFFFF);
  }
  iodPutU16(buffer, 0xFFFF);
}

namespace {

struct ZoneRecord {
  uint16_t number;
  char name[256];
  std::vector<uint16_t> partitions;
};

enum class Next { Record, End, Truncated };

// The stored bytes read past their end as zeros, so a record that runs
// off the end is refused instead of read on.
Next readZoneRecord(IODescrBuffer* reader, ZoneRecord* record) {
  // Checked before the number is read: a zero from past the end would pass for zone 0.
  if (reader->length >= reader->capacity) return Next::Truncated;
  record->number = iodGetU16(reader);
  if (record->number == 0xFFFF) return Next::End;
  iodGetString(reader, record->name, sizeof record->name);
  record->partitions.clear();
  for (;;) {
    // Needed on every turn: past the end the zeros would read as partition 0 and never as the end
    // mark, so the loop would not stop.
    if (reader->length >= reader->capacity) return Next::Truncated;
    const uint16_t partition = iodGetU16(reader);
    if (partition == 0xFFFF) return Next::Record;
    record->partitions.push_back(partition);
  }
}

// Runs apply on every record up to the end mark; false at the first record
// it refuses or on a truncated description.
template <typename Apply>
bool forEachZoneRecord(IODescrBuffer* reader, char** error, Apply apply) {
  // One record is reused for the whole walk, so apply must copy what it wants to keep.
  ZoneRecord record;
  for (;;) {
    switch (readZoneRecord(reader, &record)) {
      case Next::End:
        return true;
      case Next::Truncated:
        ioSetMessage(error, "The disk zone description is truncated");
        return false;
      case Next::Record:
        // Apply has set the message by then. Records before the refused one stay applied; undoing
        // them is the caller's task.
        if (!apply(record)) return false;
    }
  }
}

}  // namespace

namespace {

void releaseZones(std::vector<IODiskZone*>& zones) {
  for (IODiskZone* zone : zones)
    if (zone) IOReleaseDiskZone(zone);
  zones.clear();
}

}  // namespace

// The records are applied to an empty table; the one there before comes
// back unless all of them apply and zone 0, where the system's own blocks
// and lists go, has a partition: without one the next write of the system
// state could not place a page.
bool ioReadDiskZones(IOSystem* system, IODescrBuffer* reader, char** error) {
  std::vector<IODiskZone*> before;
  // With an empty table, names and numbers clash just with those of the same description, so a
  // zone listed twice is refused by ioCreateDiskZone.
  before.swap(system->zones);
  bool ok = forEachZoneRecord(reader, error, [&](const ZoneRecord& record) {
    IODiskZone* zone = ioCreateDiskZone(system, record.name, record.number, error);
    if (!zone) return false;
    for (uint16_t partition : record.partitions)
      if (!ioDiskZoneAddPartition(zone, partition, error)) return false;
    return true;
  });
  if (ok && (system->zones.empty() || !system->zones[0] || usedSlots(system->zones[0]) == 0)) {
    ioSetMessage(error, "Disk zone 0 has no partition");
    ok = false;
  }
  // After the swap, before holds the partly built table, so the release below drops the new zones
  // on failure and the old ones on success.
  if (!ok) system->zones.swap(before);
  releaseZones(before);
  markChanged(system);
  return ok;
}

// Expects a system with just one zone and one partition and stops fatally otherwise. It recreates
// the other zones by number and name but gives them partition 0, whatever partitions their records
// list.
bool ioCheckDZDescription(IOSystem* system, IODescrBuffer* reader, char** error) {
  const auto present = [](const auto& slots) {
    return std::count_if(slots.begin(), slots.end(), [](const auto* slot) { return slot != nullptr; });
  };
  if (present(system->zones) != 1 || present(system->partitions) != 1)
    ksBugCheck("ioCheckDZDescription: Unexpected diskZone count");
  return forEachZoneRecord(reader, error, [&](const ZoneRecord& record) {
    // Zone 0 is already there; creating it again would be refused.
    if (record.number == 0) return true;
    IODiskZone* zone = ioCreateDiskZone(system, record.name, record.number, error);
    return zone && ioDiskZoneAddPartition(zone, 0, error);
  });
}

// Number and name must both match. The partitions in the record are not compared, and nothing in
// the system is changed.
bool ioCheckDiskZonesExist(IOSystem* system, IODescrBuffer* reader, char** error) {
  return forEachZoneRecord(reader, error, [&](const ZoneRecord& record) {
    IODiskZone* zone = record.number < system->zones.size() ? system->zones[record.number] : nullptr;
    if (zone && std::strcmp(zone->name, record.name) == 0) return true;
    ioSetMessage(error, "Disk zone does not exist: %s", record.name);
    return false;
  });
}

bool ioBlockInFileZone(IOFile* file, IOBlockIndex index) {
  // A block with no place yet cannot lie outside the zone. A file whose zone is gone, in contrast,
  // gives false for each block that has a place.
  if (isNilIndex(index)) return true;
  IOSystem* system = file->system;
  IODiskZone* zone = file->diskZone < system->zones.size() ? system->zones[file->diskZone] : nullptr;
  return zone && positionOf(zone, indexPartition(index)) >= 0;
}

// The locking form of ioBlockInFileZone; code that already holds the system mutex calls the other
// one.
bool ioIsInFileZone(IOFile* file, IOBlockIndex index) {
  KSMutexGuard guard(file->system->mutex);
  return ioBlockInFileZone(file, index);
}

// Descriptor blocks move by copy-on-write: writing a descriptor back into a
// block of the last committed version gives its block (its cluster) a new
// place in the zone when the write of the system state flushes the
// descriptor file, and the old block is freed with that version. The
// blocks past the last descriptor hold nothing yet and are copied as they
// are. The state write at the end makes the new places the committed ones.
uint64_t ioCheckDiskZoneDirectory(IOSystem* system) {
  if (system->accessMode != 2) return 0;
  IOFile* d = system->descriptorFile;
  uint64_t moved = 0;
  // A block whose index cannot be looked up, or which has no place, counts as not outside and is
  // left alone.
  const auto outside = [&](uint64_t block) {
    IOBlockIndex index = IONilIndex;
    if (!ioBlockIndexOf(d, block, true, &index)) return false;
    return !ioBlockInFileZone(d, index);
  };
  const uint64_t slots = d->size / IOFileDescrSize;
  // Visits the first descriptor of each block, since writing back one is enough to move the block.
  // If eight fit in a block, numbers 0, 8 and 16 stand for blocks 0, 1 and 2.
  for (uint64_t number = 0; number < slots; number += IOBlockSize / IOFileDescrSize) {
    if (!outside(number * IOFileDescrSize / IOBlockSize)) continue;
    uint8_t bytes[IOFileDescrSize];
    const uint64_t position = number * IOFileDescrSize;
    if (!ioReadPlainFile(d, bytes, position, IOFileDescrSize, true) ||
        !ioWritePlainFile(d, bytes, position, IOFileDescrSize, true))
      break;  // no room left in the zone: what moved so far stays moved
    system->changed = true;
    ++moved;
  }
  const uint64_t b = blockCountForSize(d->size);
  const uint64_t mapped = d->mappedBlocks;
  // Tests the first block past the descriptors and then moves the whole tail as one run. With 5
  // blocks in use and 8 mapped, that is blocks 5 to 7.
  if (b < mapped && outside(b)) {
    const uint64_t count = mapped - b;
    std::vector<uint8_t> bytes(count * IOBlockSize, 0);
    for (uint64_t k = 0; k < count; ++k) {
      IOBlockIndex index = IONilIndex;
      if (!ioBlockIndexOf(d, b + k, true, &index)) ksBugCheck("Driver call failed");
      // Blocks without a place are not read and keep the zeros the buffer started with. All old
      // contents are read before the new run is mapped, as the old places can no longer be looked
      // up afterwards.
      if (!isNilIndex(index) &&
          IODriverRead(system->driver, bytes.data() + k * IOBlockSize, IOBlockSize, stripIndex(index)) != 1)
        ksBugCheck("Driver call failed");
    }
    const IOBlockIndex run = ioFileAllocate(d, count, true);
    // Without room for the whole run the tail stays where it is, and it is not counted as moved.
    if (!isNilIndex(run)) {
      // A refused write fails the database: this step is never made durable.
      ioDeviceWrite(system, nullptr, bytes.data(), bytes.size(), run);
      uint64_t next = 0;
      // The new run must end exactly where the old mapping ended: from block 5 with 3 blocks, next
      // has to be 8.
      if (!ioSetAccess(d, b, run, count, true, &next) || next != mapped)
        ksBugCheck("ioCheckDiskZoneDirectory: Unexpected logicalBlock");
      moved += count;
    }
  }
  system->changed = true;
  // Written even if nothing moved. The count returned covers the blocks written back and the tail.
  ioWriteSystemState(system, 0);
  return moved;
}
