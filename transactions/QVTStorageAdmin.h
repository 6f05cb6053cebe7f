// The storage layout as the administration statements change and inspect it:
// devices, the partitions on them and the disk zones that group partitions.
//
// Each operation only passes its arguments to the storage system's own
// operation and returns its result; the storage system takes its mutexes
// and writes its state after every change, so nothing here locks. Devices
// and zones handed out are retained: release them with qvtReleaseDevice or
// qvtReleaseDiskZone. Texts handed out (names, paths, error texts) are new
// strings of the default zone that the caller frees. Refusals give false,
// null or 0xFFFF with the storage system's error text through error (which
// may be null). Any thread may call.
//
// Storage names: devices IOAddDevice, IODeviceCount, IODeviceAtIndex,
// IOReleaseDevice, IORemoveDevice, IOSetDeviceCapacity, IOTruncateDevice;
// partitions IOCreatePartition, IORemovePartition, IOPartition...; zones
// IOCreateDiskZone, IODiskZoneAtIndex, IODiskZoneSlotCount (every slot, so
// zones after an empty slot are reached), IODiskZoneAddPartition (the
// locked form), IODiskZonePartitionSlotCount.
#pragma once

#include <cstdint>

struct IODevice;
struct IODiskZone;
struct QVTDatabase;

inline constexpr uint16_t QVTNoPartition = 0xFFFF;

// --- Devices ---------------------------------------------------------------------
IODevice* qvtAddDevice(QVTDatabase* database, const char* name, const char* path, uint64_t size, char** error);
uint32_t qvtDeviceCount(QVTDatabase* database);
// Null for an empty or missing slot.
IODevice* qvtDevice(QVTDatabase* database, uint32_t index);
void qvtReleaseDevice(IODevice* device);
char* qvtDeviceName(IODevice* device);
char* qvtDevicePath(IODevice* device);
uint64_t qvtDeviceSize(IODevice* device);
bool qvtRemoveDevice(IODevice* device, char** error);
bool qvtSetDeviceSize(IODevice* device, uint64_t size, char** error);
bool qvtTruncateDevice(IODevice* device, char** error);

// --- Partitions --------------------------------------------------------------------
// number QVTNoPartition takes the first free number; the partition's number.
uint16_t qvtAddPartition(IODevice* device, uint16_t number, const char* name, uint64_t base, uint64_t capacity,
                         char** error);
uint32_t qvtPartitionCount(QVTDatabase* database);
bool qvtPartitionExists(QVTDatabase* database, uint16_t number);
char* qvtPartitionName(QVTDatabase* database, uint16_t number);
uint32_t qvtPartitionDeviceNumber(QVTDatabase* database, uint16_t number);  // 0xFFFF none
uint64_t qvtPartitionBase(QVTDatabase* database, uint16_t number);
uint64_t qvtPartitionCapacity(QVTDatabase* database, uint16_t number);
uint64_t qvtPartitionAllocatedBlocks(QVTDatabase* database, uint16_t number);
uint64_t qvtPartitionUsedExtent(QVTDatabase* database, uint16_t number);
bool qvtPartitionSetBaseAddress(QVTDatabase* database, uint16_t number, uint64_t base, char** error);
bool qvtPartitionSetCapacity(QVTDatabase* database, uint16_t number, uint64_t capacity, char** error);
bool qvtPartitionSetBaseAddressAndCapacity(QVTDatabase* database, uint16_t number, uint64_t base,
                                           uint64_t capacity, char** error);
bool qvtRemovePartition(QVTDatabase* database, uint16_t number, char** error);

// --- Disk zones --------------------------------------------------------------------
IODiskZone* qvtAddDiskZone(QVTDatabase* database, const char* name, uint16_t number, char** error);
uint32_t qvtDiskZoneCount(QVTDatabase* database);  // slots, empty ones included
IODiskZone* qvtDiskZone(QVTDatabase* database, uint32_t index);
IODiskZone* qvtDiskZoneAt(QVTDatabase* database, uint32_t index);
void qvtReleaseDiskZone(IODiskZone* zone);
// The caller still releases its reference after a removal.
bool qvtRemoveDiskZone(IODiskZone* zone, char** error);
bool qvtDiskZoneAddPartition(IODiskZone* zone, uint16_t partition, char** error);
bool qvtDiskZoneRemovePartition(IODiskZone* zone, uint16_t partition, char** error);
uint32_t qvtDiskZonePartitionCount(IODiskZone* zone);  // slots, empty ones included
char* qvtDiskZoneName(IODiskZone* zone);
uint16_t qvtDiskZonePartition(IODiskZone* zone, uint32_t slot);  // 0xFFFF an empty slot

// Writes the storage state; 1 once it is written.
int qvtSyncStorage(QVTDatabase* database);
