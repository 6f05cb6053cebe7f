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
// and descriptor-area dirty flags; the locked ones then write the system
// state themselves (on a database open for writing), holding the state
// mutex so that no commit is between its file steps. The partition moves
// and resizes (ioPartitionSet...) are locked operations despite their
// lower-case names.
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
// Queues a plain-file device to be cut to the end of its used space (the
// base of its last partition plus that partition's used end, 0 without
// partitions) and writes the system state, whose sync cuts it once the new
// description is durable. False with "Device is not a truncatable file"
// for anything but a regular file.
bool IOTruncateDevice(IODevice* device, char** error);
// The queued truncations as the driver's list (in its zone), each entry
// holding the queue's reference on its device; the queue is emptied. For
// the write of the system state, under the system mutex.
struct IODTruncation;
IODTruncation* ioTakeTruncations(IOSystem* system);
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
// Reads of the driver's device partition (retained for the read): the size
// of the partition table; a copy of the name (null when none); the index of
// its device (0xFFFF when none); its base block and capacity (0 when none).
uint32_t IOPartitionCount(IOSystem* system);
char* IOPartitionName(IOSystem* system, uint16_t number);
uint32_t IOPartitionDeviceIndex(IOSystem* system, uint16_t number);
uint64_t IOPartitionBase(IOSystem* system, uint16_t number);
uint64_t IOPartitionCapacity(IOSystem* system, uint16_t number);
// Move or resize a partition, device partition and free-space record
// together, and write the system state. These take the locks themselves
// (the administration statements call them as they are). Refusals change
// nothing: "No such partition"; moving needs an empty partition ("Partition
// is in use", "The partition is in use" for the combined form); a shrink
// must not cut allocated blocks ("The released area is in use"); then the
// driver's own checks and messages. A partition the driver does not know
// while the storage system does, or a free-space record that refuses the
// driver's new capacity, ends the process.
bool ioPartitionSetBaseAddress(IOSystem* system, uint16_t number, uint64_t base, char** error);
bool ioPartitionSetCapacity(IOSystem* system, uint16_t number, uint64_t capacity, char** error);
bool ioPartitionSetBaseAddressAndCapacity(IOSystem* system, uint16_t number, uint64_t base, uint64_t capacity,
                                          char** error);
// After a restore defined the device partitions of a new database: the
// partition table sized for the driver's partition slots, and a fresh
// record (all capacity free) opened for every device partition from 1 up.
// Caller holds the system mutex.
void ioRebuildPartitionTable(IOSystem* system);

// --- Zone records ------------------------------------------------------------------
// Zone records: zone number, name, partition numbers, 0xFFFF; 0xFFFF after
// the last zone. The readers below take a reader positioned at the first
// record and expect the system mutex held.
void ioWriteDiskZones(IOSystem* system, IODescrBuffer* buffer);
// Makes the zone table the one the records give (any zones already there,
// such as a new database's SYSTEM, are dropped). When a record is refused,
// or zone 0 has no partition ("Disk zone 0 has no partition"), the table
// stays as it was.
bool ioReadDiskZones(IOSystem* system, IODescrBuffer* reader, char** error);
// For a restore into a database that has one zone and one partition (any
// other count ends the process): every zone of the records but zone 0 is
// created with its number and name on partition 0.
bool ioCheckDZDescription(IOSystem* system, IODescrBuffer* reader, char** error);
// True when every zone of the records exists under its name and number
// (the files of a backup name their zone by number); else false with
// "Disk zone does not exist: <name>".
bool ioCheckDiskZonesExist(IOSystem* system, IODescrBuffer* reader, char** error);
bool ioBlockInFileZone(IOFile* file, IOBlockIndex index);
bool ioIsInFileZone(IOFile* file, IOBlockIndex index);
// Moves the descriptor file's blocks that lie outside its zone into it and
// writes the system state; the number of blocks moved. Caller holds the
// state mutex and the system mutex.
uint64_t ioCheckDiskZoneDirectory(IOSystem* system);
