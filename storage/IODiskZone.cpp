#include "IODiskZone.h"

#include <cstring>

#include "IODescrBuffer.h"
#include "IODriver.h"
#include "IOMessage.h"
#include "IOPartition.h"
#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

void markChanged(IOSystem* system) {
  system->changed = true;
  system->descriptorAreaDirty = true;
}

int positionOf(const IODiskZone* zone, uint16_t number) {
  for (size_t i = 0; i < zone->partitions.size(); ++i)
    if (zone->partitions[i] && IOPPartitionNumber(zone->partitions[i]) == number) return int(i);
  return -1;
}

uint32_t usedSlots(const IODiskZone* zone) {
  uint32_t used = 0;
  while (used < zone->partitions.size() && zone->partitions[used]) ++used;
  return used;
}

bool zoneListsPartition(IOSystem* system, uint16_t number) {
  for (IODiskZone* zone : system->zones)
    if (zone && positionOf(zone, number) >= 0) return true;
  return false;
}

// An administration operation: one writer of the system state, whose change
// is written before it returns (an open database only; never between the
// file steps of a commit, which hold the state mutex).
class AdminSection {
 public:
  explicit AdminSection(IOSystem* system) : system_(system) {
    pthread_mutex_lock(system_->stateMutex);
    pthread_mutex_lock(system_->mutex);
  }
  ~AdminSection() {
    if (system_->snapshots) ioWriteSystemState(system_, 0);
    pthread_mutex_unlock(system_->mutex);
    pthread_mutex_unlock(system_->stateMutex);
  }
  AdminSection(const AdminSection&) = delete;
  AdminSection& operator=(const AdminSection&) = delete;

 private:
  IOSystem* system_;
};

}  // namespace

uint32_t ioZoneFileCount(IOSystem* system, uint16_t zone) {
  return zone < system->zoneFileCounts.size() ? system->zoneFileCounts[zone] : 0;
}

IODiskZone* ioCreateDiskZone(IOSystem* system, const char* name, uint16_t number, char** error) {
  for (IODiskZone* zone : system->zones)
    if (zone && std::strcmp(zone->name, name) == 0) {
      ioSetMessage(error, "Disk zone name is already in use");
      return nullptr;
    }
  if (number != IONoZone && number < system->zones.size() && system->zones[number]) {
    ioSetMessage(error, "Disk zone id is already in use");
    return nullptr;
  }
  if (number == IONoZone) {
    number = uint16_t(system->zones.size());
    for (size_t i = 0; i < system->zones.size(); ++i)
      if (!system->zones[i]) {
        number = uint16_t(i);
        break;
      }
  }
  if (number >= system->zones.size()) system->zones.resize(size_t(number) + 5, nullptr);
  auto* zone = new IODiskZone{system, 1, {}, number, ksZoneStrdup(nullptr, name)};
  system->zones[number] = zone;
  markChanged(system);
  if (number >= system->zoneFileCounts.size()) {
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
  IOSystem* system = zone->system;
  AdminSection section(system);
  if (ioZoneFileCount(system, zone->number) != 0) {
    ioSetMessage(error, "Disk zone is in use");
    return false;
  }
  for (IOPartition*& partition : zone->partitions)
    if (partition) {
      IOPReleasePartition(partition);
      partition = nullptr;
    }
  zone->partitions.clear();
  system->zones[zone->number] = nullptr;
  markChanged(system);
  if (--zone->retainCount == 0) {
    ksZoneFree(nullptr, zone->name);
    delete zone;
  }
  return true;
}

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

void IOReleaseDiskZone(IODiskZone* zone) {
  if (--zone->retainCount > 0) return;
  for (IOPartition* partition : zone->partitions)
    if (partition) IOPReleasePartition(partition);
  ksZoneFree(nullptr, zone->name);
  delete zone;
}

bool ioDiskZoneAddPartition(IODiskZone* zone, uint16_t number, char** error) {
  IOPartition* partition = ioSystemPartition(zone->system, number);
  if (!partition) {
    ioSetMessage(error, "No such partition");
    return false;
  }
  uint32_t slot = usedSlots(zone);
  if (slot == zone->partitions.size()) zone->partitions.resize(zone->partitions.size() + 10, nullptr);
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
  const uint32_t last = usedSlots(zone) - 1;
  if (position > last) position = last;
  if (position == uint32_t(from)) return false;
  IOPartition* moved = zone->partitions[size_t(from)];
  zone->partitions.erase(zone->partitions.begin() + from);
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
  zone->partitions.push_back(nullptr);
  IOPReleasePartition(partition);
  markChanged(system);
  return true;
}

uint32_t IODiskZonePartitionSlotCount(IODiskZone* zone) {
  KSMutexGuard guard(zone->system->mutex);
  return uint32_t(zone->partitions.size());
}

uint16_t IODiskZonePartitionNumber(IODiskZone* zone, uint32_t position) {
  KSMutexGuard guard(zone->system->mutex);
  if (position >= zone->partitions.size() || !zone->partitions[position]) return 0xFFFF;
  return IOPPartitionNumber(zone->partitions[position]);
}

// --- Partitions -----------------------------------------------------------------

IODevice* IOAddDevice(IOSystem* system, const char* name, const char* path, uint64_t capacity, bool create,
                      char** error) {
  AdminSection section(system);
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

IODevice* IODeviceNamed(IOSystem* system, const char* name) { return iodFindDevice(system->driver, name); }
void IORetainDevice(IODevice* device) { iodRetainDevice(device); }
void IOReleaseDevice(IODevice* device) { iodReleaseDevice(device); }
uint32_t IODeviceCount(IOSystem* system) { return iodDeviceCount(system->driver); }
IODevice* IODeviceAtIndex(IOSystem* system, uint32_t index) { return iodGetDevice(system->driver, index); }

uint16_t IOCreatePartition(IOSystem* system, IODevice* device, uint16_t number, const char* name, uint64_t base,
                           uint64_t capacity, char** error) {
  AdminSection section(system);
  if (number != IODNoPartition && ioSystemPartition(system, number)) {
    ioSetMessage(error, "A partition with the id already exists");
    return IODNoPartition;
  }
  IODevicePartition* defined = iodPartitionCreate(device, number, name, base, capacity, error);
  if (!defined) return IODNoPartition;
  number = iodPartitionNumber(defined);
  iodReleasePartition(defined);
  const uint64_t length = ioPartitionTableLength(number);
  if (system->partitionTable.size() < length) system->partitionTable.resize(length, 0);
  const size_t slots = system->partitionTable.size() / IOPartitionRecordSize;
  if (system->partitions.size() < slots) system->partitions.resize(slots, nullptr);
  uint8_t* record = system->partitionTable.data() + ioPartitionRecordPosition(number);
  std::memset(record, 0, IOPartitionRecordSize);
  IOPInitPartitionRecord(record, 0, capacity, number, 0, IOPDefaultTreePageSize);
  system->partitions[number] = IOPOpenPartition(&system->partitionServices, record);
  markChanged(system);
  return number;
}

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
  iodPartitionRemove(defined);
  iodReleasePartition(defined);
  IOPReleasePartition(partition);
  system->partitions[number] = nullptr;
  std::memset(system->partitionTable.data() + ioPartitionRecordPosition(number), 0, IOPartitionRecordSize);
  markChanged(system);
  return true;
}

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

// --- Zone records ------------------------------------------------------------------

void ioWriteDiskZones(IOSystem* system, IODescrBuffer* buffer) {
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

bool ioReadDiskZones(IOSystem* system, IODescrBuffer* reader, char** error) {
  char name[256];
  for (;;) {
    if (reader->length >= reader->capacity) {
      ioSetMessage(error, "The disk zone description is truncated");
      return false;
    }
    uint16_t number = iodGetU16(reader);
    if (number == 0xFFFF) return true;
    iodGetString(reader, name, sizeof name);
    IODiskZone* zone = ioCreateDiskZone(system, name, number, error);
    if (!zone) return false;
    for (;;) {
      if (reader->length >= reader->capacity) {
        ioSetMessage(error, "The disk zone description is truncated");
        return false;
      }
      uint16_t partition = iodGetU16(reader);
      if (partition == 0xFFFF) break;
      if (!ioDiskZoneAddPartition(zone, partition, error)) return false;
    }
  }
}

bool ioCheckDiskZonesExist(IOSystem* system, IODescrBuffer* reader, char** error) {
  char name[256];
  for (;;) {
    if (reader->length >= reader->capacity) return true;
    uint16_t number = iodGetU16(reader);
    if (number == 0xFFFF) return true;
    iodGetString(reader, name, sizeof name);
    while (reader->length < reader->capacity && iodGetU16(reader) != 0xFFFF) {
    }
    bool found = false;
    for (IODiskZone* zone : system->zones) found = found || (zone && std::strcmp(zone->name, name) == 0);
    if (!found) {
      ioSetMessage(error, "Disk zone does not exist: %s", name);
      return false;
    }
  }
}

bool ioBlockInFileZone(IOFile* file, IOBlockIndex index) {
  if (isNilIndex(index)) return true;
  IOSystem* system = file->system;
  IODiskZone* zone = file->diskZone < system->zones.size() ? system->zones[file->diskZone] : nullptr;
  return zone && positionOf(zone, indexPartition(index)) >= 0;
}

bool ioIsInFileZone(IOFile* file, IOBlockIndex index) {
  KSMutexGuard guard(file->system->mutex);
  return ioBlockInFileZone(file, index);
}
