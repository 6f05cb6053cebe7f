/*
 * Forwards administration calls on devices, partitions and disk zones to the storage system and
 * hands back its answers, keeping no state of its own. Calls that start from a database reach the
 * storage system through database->system; those that start from a device or zone work on the
 * object the caller already holds. Partitions are the exception: no partition object is handed
 * out, so after creation they are addressed by number alone. The listing code in
 * QVTStorageTables.cpp reads the layout through these same calls.
 */
#include "QVTStorageAdmin.h"

#include "IODevice.h"
#include "IODiskZone.h"
#include "IOStorage.h"
#include "QVTDatabase.h"

// The argument before error is fixed to true, so callers of this layer cannot choose it.
IODevice* qvtAddDevice(QVTDatabase* database, const char* name, const char* path, uint64_t size, char** error) {
  return IOAddDevice(database->system, name, path, size, true, error);
}
// Callers use this as the upper bound of an index walk, not as the number of devices present:
// qvtDevicesTable asks for index 0 up to it and skips the null answers.
uint32_t qvtDeviceCount(QVTDatabase* database) { return IODeviceCount(database->system); }
IODevice* qvtDevice(QVTDatabase* database, uint32_t index) { return IODeviceAtIndex(database->system, index); }
void qvtReleaseDevice(IODevice* device) { IOReleaseDevice(device); }
char* qvtDeviceName(IODevice* device) { return iodDeviceName(device); }
char* qvtDevicePath(IODevice* device) { return iodDevicePath(device); }
uint64_t qvtDeviceSize(IODevice* device) { return iodDeviceCapacity(device); }
bool qvtRemoveDevice(IODevice* device, char** error) { return IORemoveDevice(device, error); }
bool qvtSetDeviceSize(IODevice* device, uint64_t size, char** error) {
  return IOSetDeviceCapacity(device, size, error);
}
bool qvtTruncateDevice(IODevice* device, char** error) { return IOTruncateDevice(device, error); }

// The storage system is found through the device's driver, which is why no database is passed; the
// device must therefore be non-null and still attached to its driver.
uint16_t qvtAddPartition(IODevice* device, uint16_t number, const char* name, uint64_t base, uint64_t capacity,
                         char** error) {
  return IOCreatePartition(device->driver->system, device, number, name, base, capacity, error);
}
uint32_t qvtPartitionCount(QVTDatabase* database) { return IOPartitionCount(database->system); }
bool qvtPartitionExists(QVTDatabase* database, uint16_t number) {
  return IOPartitionExists(database->system, number);
}
char* qvtPartitionName(QVTDatabase* database, uint16_t number) { return IOPartitionName(database->system, number); }
uint32_t qvtPartitionDeviceNumber(QVTDatabase* database, uint16_t number) {
  return IOPartitionDeviceIndex(database->system, number);
}
// Base, capacity, allocation and used extent are read by separate calls with nothing held between
// them, so values fetched in turn can belong to different moments if another thread changes the
// partition.
uint64_t qvtPartitionBase(QVTDatabase* database, uint16_t number) {
  return IOPartitionBase(database->system, number);
}
uint64_t qvtPartitionCapacity(QVTDatabase* database, uint16_t number) {
  return IOPartitionCapacity(database->system, number);
}
uint64_t qvtPartitionAllocatedBlocks(QVTDatabase* database, uint16_t number) {
  return IOPartitionAllocated(database->system, number);
}
uint64_t qvtPartitionUsedExtent(QVTDatabase* database, uint16_t number) {
  return IOPartitionUsedEnd(database->system, number);
}
bool qvtPartitionSetBaseAddress(QVTDatabase* database, uint16_t number, uint64_t base, char** error) {
  return ioPartitionSetBaseAddress(database->system, number, base, error);
}
bool qvtPartitionSetCapacity(QVTDatabase* database, uint16_t number, uint64_t capacity, char** error) {
  return ioPartitionSetCapacity(database->system, number, capacity, error);
}
// Moves and resizes in one storage call. Done as two calls, a change from base 100, capacity 50 to
// base 0, capacity 200 would pass through base 0, capacity 50, a state the storage system would
// have to accept and write.
bool qvtPartitionSetBaseAddressAndCapacity(QVTDatabase* database, uint16_t number, uint64_t base,
                                           uint64_t capacity, char** error) {
  return ioPartitionSetBaseAddressAndCapacity(database->system, number, base, capacity, error);
}
bool qvtRemovePartition(QVTDatabase* database, uint16_t number, char** error) {
  return IORemovePartition(database->system, number, error);
}

IODiskZone* qvtAddDiskZone(QVTDatabase* database, const char* name, uint16_t number, char** error) {
  // The storage system hands out the zone table's own reference; the
  // caller gets one of its own, like every zone handed out here.
  IODiskZone* zone = IOCreateDiskZone(database->system, name, number, error);
  // Only a zone that was made is retained; a refusal passes on as null with the error text already
  // set. The caller's later qvtReleaseDiskZone then gives up this reference and leaves the zone
  // table's own in place.
  return zone ? IORetainDiskZone(zone) : nullptr;
}
uint32_t qvtDiskZoneCount(QVTDatabase* database) { return IODiskZoneSlotCount(database->system); }
IODiskZone* qvtDiskZone(QVTDatabase* database, uint32_t index) { return IODiskZoneAtIndex(database->system, index); }
IODiskZone* qvtDiskZoneAt(QVTDatabase* database, uint32_t index) { return qvtDiskZone(database, index); }
void qvtReleaseDiskZone(IODiskZone* zone) { IOReleaseDiskZone(zone); }
bool qvtRemoveDiskZone(IODiskZone* zone, char** error) { return IORemoveDiskZone(zone, error); }
bool qvtDiskZoneAddPartition(IODiskZone* zone, uint16_t partition, char** error) {
  return IODiskZoneAddPartition(zone, partition, error);
}
bool qvtDiskZoneRemovePartition(IODiskZone* zone, uint16_t partition, char** error) {
  return IODiskZoneRemovePartition(zone, partition, error);
}
uint32_t qvtDiskZonePartitionCount(IODiskZone* zone) { return IODiskZonePartitionSlotCount(zone); }
char* qvtDiskZoneName(IODiskZone* zone) { return IODiskZoneName(zone); }
uint16_t qvtDiskZonePartition(IODiskZone* zone, uint32_t slot) { return IODiskZonePartitionNumber(zone, slot); }

// The storage system writes its state before IOSyncSystem returns.
int qvtSyncStorage(QVTDatabase* database) {
  // No result is taken from the call, so the 1 says only that it has returned.
  IOSyncSystem(database->system);
  return 1;
}
