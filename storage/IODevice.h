// The devices of a driver (the database file first, then added plain files
// or raw devices) and the named partitions on them, and their stored
// description (docs/formats/device-description.md). Part of the driver's
// common part: the locks and ownership rules are those of IODriver.h.
//
// Invariants: a partition lies inside its device, holds 10 to
// 0x7F_FFFFFFFE blocks and meets no other partition of its device; its
// number is its slot in the driver's partition table and the partition
// number of every block index into it. A device's table index is its slot in
// the device table; slot 0 is the database file. Slots never move.
#pragma once

#include <cstdint>

#include "IODescrBuffer.h"

struct KSZone;
struct IODriver;
struct IODevicePartition;

struct IODevice {
  int32_t retainCount;
  KSZone* zone;
  uint32_t partitionCount;
  char* name;
  char* fullPath;
  char* storedPath;
  int file;
  bool plainFile;  // a regular file (not a block device): the host's room counts
  uint32_t partitionSlotCapacity;
  uint64_t capacity;  // 512-byte blocks
  IODevicePartition** partitions;
  IODriver* driver;
  uint32_t tableIndex;
};

struct IODevicePartition {
  int32_t retainCount;
  KSZone* zone;
  char* name;
  uint16_t number;
  uint64_t base;      // first block on the device
  uint64_t capacity;  // blocks
  IODevice* device;
};

inline constexpr uint16_t IODNoPartition = 0xFFFF;

// --- Folder entries ---------------------------------------------------------
// A file the storage creates (the database file, a device file) exists
// after a power cut only once its folder is synced. iodSyncFolderOf syncs
// the folder that holds path; the storage calls it through iodSyncFolder,
// in whose place a test may put a recorder that models lost entries.
bool iodSyncFolderOf(const char* path);
extern bool (*iodSyncFolder)(const char* path);

// --- Devices -------------------------------------------------------------------
// The database file as its creator opened and locked it. A flock lock
// belongs to the open file: a second open of the path could not take it,
// and closing this one would drop it, so the next first device that this
// thread adds for the same regular file takes the descriptor over instead
// of opening and locking the path again. iodTakeBackFile returns the
// descriptor when no device took it, else -1.
void iodHandOverFile(int file);
int iodTakeBackFile();
IODevice* iodDeviceAdd(IODriver* driver, const char* name, const char* databasePath, const char* path,
                       bool create, uint64_t capacity, char** error);
bool iodDeviceRemove(IODevice* device, char** error);
void iodRetainDevice(IODevice* device);
void iodReleaseDevice(IODevice* device);
void iodReleaseDeviceUnlocked(IODevice* device);
IODevice* iodGetDevice(IODriver* driver, uint32_t tableIndex);
uint32_t iodDeviceCount(IODriver* driver);
IODevice* iodFindDevice(IODriver* driver, const char* name);
char* iodDeviceName(IODevice* device);
char* iodDevicePath(IODevice* device);
int iodDeviceFile(IODevice* device);
uint64_t iodDeviceCapacity(IODevice* device);
bool iodDeviceSetCapacity(IODevice* device, uint64_t capacity, char** error);
bool iodDeviceIsTruncatable(IODevice* device, char** error);
uint16_t iodDeviceLastPartition(IODevice* device);
char* iodFirstDevicePath(IODriver* driver);
uint64_t iodTotalCapacity(IODriver* driver);

// --- Partitions ------------------------------------------------------------------
// number IODNoPartition takes the lowest free number.
IODevicePartition* iodPartitionCreate(IODevice* device, uint16_t number, const char* name, uint64_t base,
                                      uint64_t capacity, char** error);
bool iodPartitionSetBaseAddress(IODevicePartition* partition, uint64_t base, char** error);
bool iodPartitionSetCapacity(IODevicePartition* partition, uint64_t capacity, char** error);
bool iodPartitionSetBaseAddressAndCapacity(IODevicePartition* partition, uint64_t base, uint64_t capacity,
                                           char** error);
void iodPartitionRemove(IODevicePartition* partition);
IODevicePartition* iodGetPartition(IODriver* driver, uint16_t number);
// Whether the partition is defined and the count blocks from block lie
// inside its capacity: one look-up under the table mutex.
bool iodBlocksInPartition(IODriver* driver, uint16_t number, uint64_t block, uint64_t count);
void iodRetainPartition(IODevicePartition* partition);
void iodReleasePartition(IODevicePartition* partition);
void iodReleasePartitionUnlocked(IODevicePartition* partition);
IODevicePartition* iodFindPartition(IODevice* device, const char* name);
uint32_t iodPartitionCount(IODriver* driver);
char* iodPartitionName(IODevicePartition* partition);
uint16_t iodPartitionNumber(IODevicePartition* partition);
uint64_t iodPartitionBase(IODevicePartition* partition);
uint64_t iodPartitionCapacity(IODevicePartition* partition);
IODevice* iodPartitionDevice(IODevicePartition* partition);
uint32_t iodPartitionDeviceIndex(IODevicePartition* partition);

// --- Device description ------------------------------------------------------------
void iodWriteDescription(IODriver* driver, IODescrBuffer* buffer);
void iodWriteInitialDescription(IODescrBuffer* buffer, const char* deviceName, const char* storedPath,
                                uint64_t capacity);
// define off: only reads past the description. restore on: devices after the
// first are created empty and the first partition entry is passed over.
bool iodReadDescription(IODriver* driver, const char* databasePath, IODescrBuffer* reader, bool define,
                        bool restore, char** error);
