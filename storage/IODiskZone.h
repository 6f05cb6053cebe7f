// Disk zones: named, ordered lists of partitions that a file's blocks are
// allocated from, and the storage administration operations on zones and
// partitions.
//
// The zone table, the zone file counts, the partition slots and each zone's
// partition list are guarded by the system mutex. The IO... operations take
// it for their whole run; the io... forms expect the caller to hold it. A
// zone is retained once by the zone table and once by each caller that got
// it by index or name; each partition is retained once per zone that lists
// it. Refusals answer false, null or 0xFFFF with a message through the
// optional out-parameter (a new string of the default zone).
//
// An operation that changes zones or partitions sets the system's changed
// and descriptor-area dirty flags; the next write of the system state
// stores them.
#pragma once

#include <cstdint>
#include <vector>

#include "IOSystem.h"

struct IODescrBuffer;
struct IODevice;

struct IODiskZone {
  IOSystem* system;
  int32_t retainCount;
  std::vector<IOPartition*> partitions;  // in the zone's order; grows by 10 slots, empty slots null
  uint16_t number;
  char* name;
};

// --- Zones --------------------------------------------------------------------
IODiskZone* ioCreateDiskZone(IOSystem* system, const char* name, uint16_t number, char** error);
IODiskZone* IOCreateDiskZone(IOSystem* system, const char* name, uint16_t number, char** error);
bool IORemoveDiskZone(IODiskZone* zone, char** error);
IODiskZone* IODiskZoneNamed(IOSystem* system, const char* name);
uint32_t IODiskZoneCount(IOSystem* system);
uint32_t IODiskZoneSlotCount(IOSystem* system);
IODiskZone* IODiskZoneAtIndex(IOSystem* system, uint32_t index);
char* IODiskZoneName(IODiskZone* zone);
IODiskZone* IORetainDiskZone(IODiskZone* zone);
void IOReleaseDiskZone(IODiskZone* zone);
bool ioDiskZoneAddPartition(IODiskZone* zone, uint16_t partition, char** error);
bool IODiskZoneAddPartition(IODiskZone* zone, uint16_t partition, char** error);
bool IODiskZoneMovePartition(IODiskZone* zone, uint16_t partition, uint32_t position, char** error);
bool IODiskZoneRemovePartition(IODiskZone* zone, uint16_t partition, char** error);
uint32_t IODiskZonePartitionSlotCount(IODiskZone* zone);
uint16_t IODiskZonePartitionNumber(IODiskZone* zone, uint32_t position);
uint32_t ioZoneFileCount(IOSystem* system, uint16_t zone);

// --- Devices --------------------------------------------------------------------
// Forwards to the driver's device table; a change writes the system state.
// The path of the first device (the database file) is given to the driver
// to place a relative path. Null or false with the driver's message.
IODevice* IOAddDevice(IOSystem* system, const char* name, const char* path, uint64_t capacity, bool create,
                      char** error);
bool IORemoveDevice(IODevice* device, char** error);
bool IOSetDeviceCapacity(IODevice* device, uint64_t capacity, char** error);
// Unlocked forwards; a device found is retained.
IODevice* IODeviceNamed(IOSystem* system, const char* name);
void IORetainDevice(IODevice* device);
void IOReleaseDevice(IODevice* device);
uint32_t IODeviceCount(IOSystem* system);
IODevice* IODeviceAtIndex(IOSystem* system, uint32_t index);

// --- Partitions -----------------------------------------------------------------
uint16_t IOCreatePartition(IOSystem* system, IODevice* device, uint16_t number, const char* name, uint64_t base,
                           uint64_t capacity, char** error);
bool IORemovePartition(IOSystem* system, uint16_t number, char** error);
bool IOPartitionExists(IOSystem* system, uint16_t number);
uint64_t IOPartitionUsedEnd(IOSystem* system, uint16_t number);
uint64_t IOPartitionAllocated(IOSystem* system, uint16_t number);

// --- Zone records ------------------------------------------------------------------
void ioWriteDiskZones(IOSystem* system, IODescrBuffer* buffer);
bool ioReadDiskZones(IOSystem* system, IODescrBuffer* reader, char** error);
bool ioCheckDiskZonesExist(IOSystem* system, IODescrBuffer* reader, char** error);
bool ioBlockInFileZone(IOFile* file, IOBlockIndex index);
bool ioIsInFileZone(IOFile* file, IOBlockIndex index);
