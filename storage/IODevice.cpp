// Devices, partitions and the stored device description of a driver.
//
// Both tables and every list grow by 7 slots and keep empty slots; a slot's
// position is the device's table index or the partition's number, which
// block indexes and the description refer to, so nothing ever moves.
//
// All arithmetic on bases, capacities and ends is unsigned 64-bit; an end is
// compared as "capacity > deviceCapacity - base" so that it cannot wrap.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IODevice.h"

#include "IODriver.h"
#include "IOMessage.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr uint32_t kGrowth = 7;
constexpr uint64_t kMinimumPartition = 10;
// This is 2^39 - 1, and iodPartitionCreate refuses a capacity equal to it, so the largest
// partition it creates has 2^39 - 2 blocks.
constexpr uint64_t kRepresentable = 0x7FFFFFFFFFull;  // block numbers have 39 bits

// Replaces the pointer array by a larger one whose new slots are null, that is free. The objects
// stay where they are, but the old array is gone, so callers hold the table mutex and keep no
// pointer into it.
template <typename T>
void growSlots(KSZone* zone, T**& slots, uint32_t& capacity, uint32_t newCapacity) {
  T** grown = static_cast<T**>(ksZoneCalloc(zone, newCapacity, sizeof(T*)));
  if (capacity) std::memcpy(grown, slots, capacity * sizeof(T*));
  ksZoneFree(zone, slots);
  slots = grown;
  capacity = newCapacity;
}

// A block device stands in for a raw device and is opened exclusively, so
// that one that is mounted or held by another server is refused.
int openDevice(const char* path, bool create) {
  struct stat info;
  // Without O_CREAT, Linux gives O_EXCL a meaning for block devices: the open fails with EBUSY
  // while the device is in use.
  if (stat(path, &info) == 0 && S_ISBLK(info.st_mode)) return open(path, O_RDWR | O_CLOEXEC | O_EXCL);
  return ksfOpenCreate(path, 0, create ? 1 : 0, 1);
}

// The creator's locked database file, for the next first device of this thread.
thread_local int handedOver = -1;

// The handed-over file when it is the regular file at path.
int takeHandedOver(const char* path) {
  if (handedOver < 0) return -1;
  struct stat held, named;
  // Compares device and inode instead of path text, so two spellings of one file match. On a
  // mismatch the descriptor stays handed over and iodTakeBackFile can still fetch it.
  if (fstat(handedOver, &held) != 0 || stat(path, &named) != 0 || !S_ISREG(held.st_mode) ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return -1;
  // Ownership passes to the caller here; clearing the variable keeps the descriptor from being
  // given out twice.
  const int file = handedOver;
  handedOver = -1;
  return file;
}

char* defaultCopy(const char* text) { return ksZoneStrdup(nullptr, text); }

// An index no longer names the bytes it named (the keep's mutex is a leaf).
void forgetKept(IODriver* driver) {
  if (driver->keep) IODriverForgetKept(driver);
}

uint64_t partitionEnd(const IODevicePartition* partition) { return partition->base + partition->capacity; }

// The first partition of the device other than skip that meets [base, end).
IODevicePartition* overlapping(IODevice* device, const IODevicePartition* skip, uint64_t base, uint64_t end) {
  for (uint32_t i = 0; i < device->partitionSlotCapacity; ++i) {
    IODevicePartition* other = device->partitions[i];
    if (!other || other == skip) continue;
    // Areas are half open, so neighbours do not meet: for [0, 10) and [10, 20) the test 10 < 10
    // fails.
    if (base < partitionEnd(other) && other->base < end) return other;
  }
  return nullptr;
}

bool areaExceeds(const IODevice* device, uint64_t base, uint64_t capacity) {
  // The first test keeps the subtraction from wrapping. On a device of 100 blocks, base 90 with
  // capacity 20 exceeds it, because 20 > 10.
  return base > device->capacity || capacity > device->capacity - base;
}

// Runs when the last reference goes. It frees the array of partition slots but not the partitions,
// which have reference counts of their own.
void freeDevice(IODevice* device) {
  if (device->file >= 0) ksfClose(device->file);
  KSZone* zone = device->zone;
  ksZoneFree(zone, device->name);
  ksZoneFree(zone, device->fullPath);
  ksZoneFree(zone, device->storedPath);
  ksZoneFree(zone, device->partitions);
  ksZoneFree(zone, device);
}

void freePartition(IODevicePartition* partition) {
  ksZoneFree(partition->zone, partition->name);
  ksZoneFree(partition->zone, partition);
}

// The checks shared by every change of a partition: the resulting area
// [base, base + capacity) must fit the device and meet no other partition.
bool checkChangedArea(IODevicePartition* partition, uint64_t base, uint64_t capacity, char** error) {
  // The callers hold the table mutex and store the new values only after true, so a refused change
  // leaves the partition as it was.
  IODevice* device = partition->device;
  if (capacity > device->capacity) {
    ioSetMessage(error, "Resulting partition size exceeds the size of the device");
    return false;
  }
  if (capacity < kMinimumPartition) {
    ioSetMessage(error, "Resulting partition size is less than minimum size of 10");
    return false;
  }
  // A base equal to the device's capacity passes here, but areaExceeds then refuses it, since at
  // least 10 blocks are wanted and none remain.
  if (base > device->capacity) {
    ioSetMessage(error, "The base is outside the capacity of the device");
    return false;
  }
  // Creation refuses an area past the device's end; a change must too, or a
  // moved partition would hand out blocks the device does not have.
  if (areaExceeds(device, base, capacity)) {
    ioSetMessage(error, "Partition area exceeds the capacity of the device");
    return false;
  }
  // The partition itself is skipped, as its new area usually meets its old one. The sum cannot
  // wrap: areaExceeds has already bounded it by the device's capacity.
  if (IODevicePartition* other = overlapping(device, partition, base, base + capacity)) {
    ioSetMessage(error, "The resulting partition overlaps with %s", other->name);
    return false;
  }
  return true;
}

}  // namespace

// --- Folder entries -----------------------------------------------------------------

bool iodSyncFolderOf(const char* path) {
  char folder[KSF_PATH_MAX];
  ksfDirectoryNameInto(path, folder, sizeof folder);
  // A file's name is durable only once its directory is synced, and a descriptor open for reading
  // is enough for that fsync. An empty folder name means the current directory.
  const int file = open(folder[0] ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file < 0) return false;
  const bool synced = fsync(file) == 0;
  ksfClose(file);
  return synced;
}

// iodDeviceAdd calls through this pointer, so another function can be put in place of the real
// sync.
bool (*iodSyncFolder)(const char* path) = iodSyncFolderOf;

// --- Devices -------------------------------------------------------------------

void iodHandOverFile(int file) { handedOver = file; }

// Answers -1 when nothing was handed over or iodDeviceAdd has already taken it; otherwise the
// caller owns the descriptor again.
int iodTakeBackFile() {
  const int file = handedOver;
  handedOver = -1;
  return file;
}

// Holds the table mutex from the duplicate checks to the slot assignment, so two adds cannot both
// pass with one name. On failure it returns null with the message set, leaves the table unchanged
// and closes the file if it got one open. On success the caller owns a reference and must release
// it.
IODevice* iodDeviceAdd(IODriver* driver, const char* name, const char* databasePath, const char* path,
                       bool create, uint64_t capacity, char** error) {
  KSMutexGuard guard(driver->tableMutex);
  // True only until the table has first grown: its capacity does not shrink when devices are
  // removed, so a later add is not taken for the first.
  const bool first = driver->deviceCapacity == 0;
  char fullPath[KSF_PATH_MAX];
  // The first device is opened at databasePath whatever path says. For the others an absolute path
  // is used as it is, and a relative one is placed in the database's folder: "extra.dat" beside
  // "/data/main.db" becomes "/data/extra.dat".
  if (first || path[0] == '/') {
    if (std::strlen(first ? databasePath : path) >= sizeof fullPath) {
      ioSetMessage(error, "Cannot open device %s: %s", first ? databasePath : path, std::strerror(ENAMETOOLONG));
      return nullptr;
    }
    std::strcpy(fullPath, first ? databasePath : path);
  } else {
    char folder[KSF_PATH_MAX];
    ksfDirectoryNameInto(databasePath, folder, sizeof folder);
    // The 1 is for the slash; a sum equal to the buffer's size is refused as well, because the
    // terminator needs a byte.
    if (std::strlen(folder) + 1 + std::strlen(path) >= sizeof fullPath) {
      ioSetMessage(error, "Cannot open device %s: %s", path, std::strerror(ENAMETOOLONG));
      return nullptr;
    }
    std::strcpy(fullPath, folder);
    std::strcat(fullPath, "/");
    std::strcat(fullPath, path);
  }

  // Duplicates are refused before anything is opened, since create cuts the file to nothing
  // further down.
  for (uint32_t i = 0; i < driver->deviceCapacity; ++i) {
    IODevice* other = driver->devices[i];
    if (!other) continue;
    if (std::strcmp(other->name, name) == 0) {
      ioSetMessage(error, "Duplicate device name");
      return nullptr;
    }
    if (std::strcmp(other->storedPath, path) == 0) {
      ioSetMessage(error, "Device path is already used by device %s", other->name);
      return nullptr;
    }
  }

  // The creator's file is open and locked already.
  int file = first ? takeHandedOver(fullPath) : -1;
  const bool locked = file >= 0;
  if (!locked) file = openDevice(fullPath, create);
  if (file < 0) {
    ioSetMessage(error, "Cannot open device %s: %s", fullPath, std::strerror(errno));
    return nullptr;
  }
  char* lockMessage = nullptr;
  // The lock must come before the truncation below, or a file that another server is using would
  // be emptied. A handed-over file skips it because it already holds its lock.
  if (!locked && !ksfLockFile(file, 0, &lockMessage)) {
    ksfClose(file);
    ioSetMessage(error, "A server is already running for %s. %s", fullPath, lockMessage ? lockMessage : "");
    ksZoneFree(nullptr, lockMessage);
    return nullptr;
  }
  if (create) {
    // A plain file starts empty (a block device cannot be cut). The
    // description that names the device is written later; the device's
    // folder entry must be durable before it.
    struct stat info;
    const bool plain = fstat(file, &info) == 0 && S_ISREG(info.st_mode);
    if (plain && (!ksfTruncate(file, 0) || !iodSyncFolder(fullPath))) {
      ioSetMessage(error, "Cannot open device %s: %s", fullPath, std::strerror(errno));
      ksfClose(file);
      return nullptr;
    }
    // Capacity 0 asks for the file's own block count, but only with create; otherwise the given
    // number stands.
    if (capacity == 0) capacity = static_cast<uint64_t>(ksfBlockCount(file));
  }

  KSZone* zone = driver->zone;
  auto* device = static_cast<IODevice*>(ksZoneCalloc(zone, 1, sizeof(IODevice)));
  // One reference belongs to the table, dropped by iodDeviceRemove, and one to the caller.
  device->retainCount = 2;
  device->zone = zone;
  device->name = ksZoneStrdup(zone, name);
  device->fullPath = ksZoneStrdup(zone, fullPath);
  // Only the base name is stored for the first device. Since it is opened at databasePath and not
  // at its stored path, the database can be moved to another folder.
  if (first) {
    char base[KSF_PATH_MAX];
    ksfBaseNameInto(fullPath, base, sizeof base, "");
    device->storedPath = ksZoneStrdup(zone, base);
  } else {
    device->storedPath = ksZoneStrdup(zone, path);
  }
  device->file = file;
  struct stat kind {};
  device->plainFile = fstat(file, &kind) == 0 && S_ISREG(kind.st_mode);
  device->capacity = capacity;
  device->driver = driver;

  uint32_t slot = 0;
  while (slot < driver->deviceCapacity && driver->devices[slot]) ++slot;
  // With 7 slots all taken the search ends at slot 7, the table grows to 14 and the device gets
  // index 7. A slot freed by a removal is found and used again before that.
  if (slot == driver->deviceCapacity)
    growSlots(zone, driver->devices, driver->deviceCapacity, driver->deviceCapacity + kGrowth);
  driver->devices[slot] = device;
  device->tableIndex = slot;
  return device;
}

// Refuses while a partition remains. Otherwise it deletes the device's regular file, empties the
// slot and drops the table's reference. A device that is not in the table gives true with nothing
// done.
bool iodDeviceRemove(IODevice* device, char** error) {
  IODriver* driver = device->driver;
  KSMutexGuard guard(driver->tableMutex);
  for (uint32_t i = 0; i < device->partitionSlotCapacity; ++i) {
    if (!device->partitions[i]) continue;
    // The count and the slots are changed together, so a partition found with a count of 0 means
    // the tables are corrupt.
    if (device->partitionCount == 0) ksBugCheck("iodDeviceRemove: Unexpected refCount");
    ioSetMessage(error, "The device has active partitions");
    return false;
  }
  for (uint32_t i = 0; i < driver->deviceCapacity; ++i) {
    if (driver->devices[i] != device) continue;
    if (device->partitionCount != 0) ksBugCheck("iodDeviceRemove: Unexpected non-zero refCount");
    // Only the name goes here: the open descriptor keeps working, as POSIX allows, until the last
    // reference closes it.
    if (ksfIsRegularFile(device->fullPath)) ksfRemoveFile(device->fullPath);
    driver->devices[i] = nullptr;
    // The guard above already holds the table mutex, so the variant that does not lock is needed.
    iodReleaseDeviceUnlocked(device);
    break;
  }
  return true;
}

void iodRetainDevice(IODevice* device) {
  KSMutexGuard guard(device->driver->tableMutex);
  ++device->retainCount;
}

// The mutex belongs to the driver, so it can still be unlocked after this call has freed the
// device.
void iodReleaseDevice(IODevice* device) {
  KSMutexGuard guard(device->driver->tableMutex);
  iodReleaseDeviceUnlocked(device);
}

// The caller holds the table mutex, which guards the count.
void iodReleaseDeviceUnlocked(IODevice* device) {
  if (--device->retainCount == 0) freeDevice(device);
}

// The reference is taken under the same lock as the lookup, so the device cannot be freed in
// between; the caller releases it. An empty slot or an index past the table gives null.
IODevice* iodGetDevice(IODriver* driver, uint32_t tableIndex) {
  KSMutexGuard guard(driver->tableMutex);
  if (tableIndex >= driver->deviceCapacity) return nullptr;
  IODevice* device = driver->devices[tableIndex];
  if (device) ++device->retainCount;
  return device;
}

// Counts slots, empty ones included: a single device gives 7. Use it as the bound for indexes
// passed to iodGetDevice, not as the number of devices.
uint32_t iodDeviceCount(IODriver* driver) {
  KSMutexGuard guard(driver->tableMutex);
  return driver->deviceCapacity;
}

IODevice* iodFindDevice(IODriver* driver, const char* name) {
  KSMutexGuard guard(driver->tableMutex);
  for (uint32_t i = 0; i < driver->deviceCapacity; ++i) {
    IODevice* device = driver->devices[i];
    if (device && std::strcmp(device->name, name) == 0) {
      ++device->retainCount;
      return device;
    }
  }
  return nullptr;
}

// The name and path copies come from the null zone, and the caller owns them.
char* iodDeviceName(IODevice* device) { return defaultCopy(device->name); }
char* iodDevicePath(IODevice* device) { return defaultCopy(device->storedPath); }
int iodDeviceFile(IODevice* device) { return device->file; }
uint64_t iodDeviceCapacity(IODevice* device) { return device->capacity; }

bool iodDeviceSetCapacity(IODevice* device, uint64_t capacity, char** error) {
  KSMutexGuard guard(device->driver->tableMutex);
  // Only a smaller capacity can cut a partition off. With a partition on [0, 100), 100 is accepted
  // and 80 refused. Just the recorded number changes here, not the file's length.
  if (capacity < device->capacity) {
    for (uint32_t i = 0; i < device->partitionSlotCapacity; ++i) {
      IODevicePartition* partition = device->partitions[i];
      if (partition && partitionEnd(partition) > capacity) {
        ioSetMessage(error, "Partition %s occupies area above new capacity", partition->name);
        return false;
      }
    }
  }
  device->capacity = capacity;
  return true;
}

bool iodDeviceIsTruncatable(IODevice* device, char** error) {
  if (ksfIsRegularFile(device->fullPath)) return true;
  ioSetMessage(error, "Device is not a truncatable file");
  return false;
}

// Last means the highest base on the device, not the highest number or slot. A device without
// partitions gives IODNoPartition.
uint16_t iodDeviceLastPartition(IODevice* device) {
  KSMutexGuard guard(device->driver->tableMutex);
  const IODevicePartition* last = nullptr;
  for (uint32_t i = 0; i < device->partitionSlotCapacity; ++i) {
    const IODevicePartition* partition = device->partitions[i];
    if (partition && (!last || partition->base > last->base)) last = partition;
  }
  return last ? last->number : IODNoPartition;
}

char* iodFirstDevicePath(IODriver* driver) {
  KSMutexGuard guard(driver->tableMutex);
  // Looks at slot 0 alone, so the answer is null when that slot is empty even if other devices
  // exist.
  if (driver->deviceCapacity == 0 || !driver->devices[0]) return nullptr;
  return defaultCopy(driver->devices[0]->fullPath);
}

uint64_t iodTotalCapacity(IODriver* driver) {
  KSMutexGuard guard(driver->tableMutex);
  uint64_t total = 0;
  for (uint32_t i = 0; i < driver->deviceCapacity; ++i)
    if (driver->devices[i]) total += driver->devices[i]->capacity;
  return total;
}

// --- Partitions ------------------------------------------------------------------

IODevicePartition* iodPartitionCreate(IODevice* device, uint16_t number, const char* name, uint64_t base,
                                      uint64_t capacity, char** error) {
  // Every refusal comes before the allocation, so a failed creation leaves both tables as they
  // were.
  IODriver* driver = device->driver;
  KSMutexGuard guard(driver->tableMutex);
  uint32_t chosen = number;
  // IODNoPartition as the number asks for the lowest free one. A given number may lie past the
  // table, which is then grown to reach it.
  if (number == IODNoPartition) {
    chosen = 0;
    while (chosen < driver->partitionCapacity && driver->partitions[chosen]) ++chosen;
  }
  // IODNoPartition itself cannot be a partition's number, because the description uses it to end a
  // device's list. The test also catches a search that found all the numbers taken.
  if (chosen >= IODNoPartition ||
      (chosen < driver->partitionCapacity && driver->partitions[chosen])) {
    ioSetMessage(error, "Partition already defined");
    return nullptr;
  }
  if (capacity >= kRepresentable) {
    ioSetMessage(error, "Partition size exceeds available representation");
    return nullptr;
  }
  if (capacity > device->capacity) {
    ioSetMessage(error, "Partition size exceeds the size of the device");
    return nullptr;
  }
  if (capacity < kMinimumPartition) {
    ioSetMessage(error, "Partition size is less than minimum size of 10");
    return nullptr;
  }
  if (areaExceeds(device, base, capacity)) {
    ioSetMessage(error, "Partition area exceeds the capacity of the device");
    return nullptr;
  }
  // Names need to be unique within one device only; partitions of different devices may share one.
  for (uint32_t i = 0; i < device->partitionSlotCapacity; ++i) {
    IODevicePartition* other = device->partitions[i];
    if (other && std::strcmp(other->name, name) == 0) {
      ioSetMessage(error, "The partition name is not unique");
      return nullptr;
    }
  }
  if (IODevicePartition* other = overlapping(device, nullptr, base, base + capacity)) {
    ioSetMessage(error, "The partition overlaps with %s", other->name);
    return nullptr;
  }

  KSZone* zone = driver->zone;
  auto* partition = static_cast<IODevicePartition*>(ksZoneCalloc(zone, 1, sizeof(IODevicePartition)));
  // One reference stands for both table entries together, and one is the caller's.
  partition->retainCount = 2;
  partition->zone = zone;
  partition->name = ksZoneStrdup(zone, name);
  partition->number = static_cast<uint16_t>(chosen);
  partition->base = base;
  partition->capacity = capacity;
  partition->device = device;
  // Number 12 with a table of 7 grows it to 19 slots, leaving the numbers between free.
  if (chosen >= driver->partitionCapacity) growSlots(zone, driver->partitions, driver->partitionCapacity, chosen + kGrowth);
  uint32_t slot = 0;
  while (slot < device->partitionSlotCapacity && device->partitions[slot]) ++slot;
  if (slot == device->partitionSlotCapacity)
    growSlots(zone, device->partitions, device->partitionSlotCapacity, device->partitionSlotCapacity + kGrowth);
  // The device's slot is just the first free place, while the driver's table is indexed by the
  // partition's number.
  device->partitions[slot] = partition;
  ++device->partitionCount;
  driver->partitions[chosen] = partition;
  return partition;
}

// Moves the start and keeps the end: [100, 200) with base 150 becomes 50 blocks, and with base 90
// it becomes 110.
bool iodPartitionSetBaseAddress(IODevicePartition* partition, uint64_t base, char** error) {
  KSMutexGuard guard(partition->device->driver->tableMutex);
  const uint64_t end = partitionEnd(partition);
  // A base equal to the end passes this test and leaves capacity 0, which checkChangedArea refuses
  // as below the minimum of 10.
  if (base > end) {
    ioSetMessage(error, "The change of base address results in a zero partition size");
    return false;
  }
  const uint64_t capacity = end - base;
  if (!checkChangedArea(partition, base, capacity, error)) return false;
  partition->base = base;
  partition->capacity = capacity;
  // Block numbers count from the partition's base, so after a move the same index names other
  // bytes and what was kept under it is stale.
  forgetKept(partition->device->driver);
  return true;
}

bool iodPartitionSetCapacity(IODevicePartition* partition, uint64_t capacity, char** error) {
  KSMutexGuard guard(partition->device->driver->tableMutex);
  if (!checkChangedArea(partition, partition->base, capacity, error)) return false;
  // Nothing kept has to be forgotten: the base stays, so each block number still names the same
  // place on the device.
  partition->capacity = capacity;
  return true;
}

bool iodPartitionSetBaseAddressAndCapacity(IODevicePartition* partition, uint64_t base, uint64_t capacity,
                                           char** error) {
  KSMutexGuard guard(partition->device->driver->tableMutex);
  // Base and capacity are checked as one change, which allows moves that single steps would
  // refuse: [0, 100) can become [100, 200) here, while setting only the base to 100 would leave no
  // blocks.
  if (!checkChangedArea(partition, base, capacity, error)) return false;
  partition->base = base;
  partition->capacity = capacity;
  forgetKept(partition->device->driver);
  return true;
}

void iodPartitionRemove(IODevicePartition* partition) {
  IODevice* device = partition->device;
  IODriver* driver = device->driver;
  KSMutexGuard guard(driver->tableMutex);
  for (uint32_t i = 0; i < device->partitionSlotCapacity; ++i) {
    if (device->partitions[i] == partition) {
      device->partitions[i] = nullptr;
      --device->partitionCount;
      break;
    }
  }
  // The driver's table must hold this very partition under its number; otherwise clearing the slot
  // would drop another one.
  if (partition->number >= driver->partitionCapacity || driver->partitions[partition->number] != partition)
    ksBugCheck("iodPartitionRemove: Wrong partition id");
  driver->partitions[partition->number] = nullptr;
  // Drops the reference of both tables. The partition may be freed here, so nothing below reads
  // it.
  iodReleasePartitionUnlocked(partition);
  // The freed number can be given to a new partition, whose blocks would then be confused with the
  // kept ones.
  forgetKept(driver);
}

IODevicePartition* iodGetPartition(IODriver* driver, uint16_t number) {
  KSMutexGuard guard(driver->tableMutex);
  if (number >= driver->partitionCapacity) return nullptr;
  IODevicePartition* partition = driver->partitions[number];
  if (partition) ++partition->retainCount;
  return partition;
}

bool iodBlocksInPartition(IODriver* driver, uint16_t number, uint64_t block, uint64_t count) {
  KSMutexGuard guard(driver->tableMutex);
  if (number >= driver->partitionCapacity || !driver->partitions[number]) return false;
  const uint64_t capacity = driver->partitions[number]->capacity;
  // Written so that block + count is not computed and cannot wrap. With capacity 100 and block 98,
  // a count of 2 fits and 3 does not.
  return block < capacity && count <= capacity - block;
}

void iodRetainPartition(IODevicePartition* partition) {
  KSMutexGuard guard(partition->device->driver->tableMutex);
  ++partition->retainCount;
}

void iodReleasePartition(IODevicePartition* partition) {
  KSMutexGuard guard(partition->device->driver->tableMutex);
  iodReleasePartitionUnlocked(partition);
}

void iodReleasePartitionUnlocked(IODevicePartition* partition) {
  if (--partition->retainCount == 0) freePartition(partition);
}

IODevicePartition* iodFindPartition(IODevice* device, const char* name) {
  KSMutexGuard guard(device->driver->tableMutex);
  for (uint32_t i = 0; i < device->partitionSlotCapacity; ++i) {
    IODevicePartition* partition = device->partitions[i];
    if (partition && std::strcmp(partition->name, name) == 0) {
      ++partition->retainCount;
      return partition;
    }
  }
  return nullptr;
}

// The number of slots, empty ones included, as the bound for walking iodGetPartition.
uint32_t iodPartitionCount(IODriver* driver) {
  KSMutexGuard guard(driver->tableMutex);
  return driver->partitionCapacity;
}

char* iodPartitionName(IODevicePartition* partition) { return defaultCopy(partition->name); }
uint16_t iodPartitionNumber(IODevicePartition* partition) { return partition->number; }
uint64_t iodPartitionBase(IODevicePartition* partition) { return partition->base; }
uint64_t iodPartitionCapacity(IODevicePartition* partition) { return partition->capacity; }
IODevice* iodPartitionDevice(IODevicePartition* partition) { return partition->device; }
uint32_t iodPartitionDeviceIndex(IODevicePartition* partition) {
  return partition->device ? partition->device->tableIndex : IODNoPartition;
}

// --- Device description ------------------------------------------------------------

void iodWriteDescription(IODriver* driver, IODescrBuffer* buffer) {
  // Writes each device as name, stored path and capacity, followed by its partitions. No counts
  // are stored, so iodReadDescription depends on the two end marks and on this exact order of
  // fields.
  KSMutexGuard guard(driver->tableMutex);
  for (uint32_t i = 0; i < driver->deviceCapacity; ++i) {
    const IODevice* device = driver->devices[i];
    if (!device) continue;
    iodPutString(buffer, device->name);
    iodPutString(buffer, device->storedPath);
    iodPutU64(buffer, device->capacity);
    for (uint32_t p = 0; p < device->partitionSlotCapacity; ++p) {
      const IODevicePartition* partition = device->partitions[p];
      if (!partition) continue;
      iodPutU16(buffer, partition->number);
      iodPutString(buffer, partition->name);
      iodPutU64(buffer, partition->base);
      iodPutU64(buffer, partition->capacity);
    }
    iodPutU16(buffer, IODNoPartition);
  }
  // A lone 0 byte reads as an empty device name, which ends the description.
  iodPutByte(buffer, 0);
}

// Writes the same layout as iodWriteDescription without needing a driver: one device whose
// partition 0 covers all of it. A change to the layout must be made in both writers and in the
// reader.
void iodWriteInitialDescription(IODescrBuffer* buffer, const char* deviceName, const char* storedPath,
                                uint64_t capacity) {
  iodPutString(buffer, deviceName);
  iodPutString(buffer, storedPath);
  iodPutU64(buffer, capacity);
  iodPutU16(buffer, 0);
  iodPutString(buffer, "SYSTEM");
  iodPutU64(buffer, 0);
  iodPutU64(buffer, capacity);
  iodPutU16(buffer, IODNoPartition);
  iodPutByte(buffer, 0);
}

// With define clear, the records are only read past and nothing is created. With define set,
// devices and partitions are added as they are read, and those added before a failure stay in the
// tables. With restore as well, the first device is the one already in the table.
bool iodReadDescription(IODriver* driver, const char* databasePath, IODescrBuffer* reader, bool define,
                        bool restore, char** error) {
  char name[KSF_PATH_MAX];
  char storedPath[KSF_PATH_MAX];
  char partitionName[KSF_PATH_MAX];
  uint32_t devicesRead = 0;
  uint32_t partitionsRead = 0;
  for (;; ++devicesRead) {
    if (iodGetString(reader, name, sizeof name) == 0) return true;
    iodGetString(reader, storedPath, sizeof storedPath);
    const uint64_t capacity = iodGetU64(reader);

    IODevice* device = nullptr;
    bool added = false;
    if (!define || (restore && devicesRead == 0)) {
      KSMutexGuard guard(driver->tableMutex);
      // This device is borrowed without a reference, so added stays false and it is not released
      // below.
      device = driver->deviceCapacity ? driver->devices[0] : nullptr;
    } else {
      // Passing restore as create makes the further devices of a restore start as empty files; an
      // ordinary open leaves their contents alone.
      device = iodDeviceAdd(driver, name, databasePath, storedPath, restore, capacity, error);
      added = device != nullptr;
    }
    if (!device && define) return false;

    bool ok = true;
    for (;;) {
      // A stream cut inside a device record would read zeros for ever.
      if (reader->length >= reader->capacity) {
        ioSetMessage(error, "The device description is truncated");
        ok = false;
        break;
      }
      const uint16_t number = iodGetU16(reader);
      if (number == IODNoPartition) break;
      iodGetString(reader, partitionName, sizeof partitionName);
      const uint64_t base = iodGetU64(reader);
      const uint64_t blocks = iodGetU64(reader);
      // The counter runs across all devices, so a restore passes over only the very first
      // partition of the whole description. Its fields are already read, so the reader stands at
      // the next record.
      if (restore && partitionsRead++ == 0) continue;
      if (!define) continue;
      IODevicePartition* partition = iodPartitionCreate(device, number, partitionName, base, blocks, error);
      if (!partition) {
        ok = false;
        break;
      }
      // The tables keep their own reference; this gives up the one iodPartitionCreate returned.
      iodReleasePartition(partition);
    }
    // Comes before the check of ok, so the reference is also given up when a partition failed.
    if (added) iodReleaseDevice(device);
    if (!ok) return false;
  }
}
