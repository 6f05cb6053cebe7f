// The plain file driver: the driver kind that reads and writes the device
// files directly and synchronously. Every write has reached the device's
// file when it returns; the sync slot makes the writes durable, then the
// system description, then cuts the listed files.
//
// The driver mutex is held across every write and the description's write
// in a sync (after the descriptor mutex, before the table mutex). Reads run
// without it, side by side with each other and with writes: each holds a
// reference on its device for the transfer (iodReadNamed), and the storage
// never reads a block while a write of the same block is in flight (a block
// is written only by the transaction that owns it until its commit).
#pragma once

#include "IODriver.h"

struct IOPlainDriver : IODriver {
  pthread_mutex_t* driverMutex;
};

// The system's zone (NULL: the default zone) holds the record. The driver
// with its devices and partitions from the description reader, or NULL with
// a message when the description cannot be entered.
IODriver* IOPlainDriverCreate(IOSystem* system, KSZone* zone, const char* databasePath, IODescrBuffer* reader,
                              char** error);

int iofdRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index);
int iofdWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index);
int iofdWriteRun(IODriver* driver, const iovec* pieces, uint32_t count, IOBlockIndex index);
int iofdSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
             IODTruncation* truncations);
uint64_t iofdSize(IODriver* driver);
int iofdClose(IODriver* driver);
// The slots that do nothing for a driver that writes synchronously; other
// kinds with the same behaviour take them too.
void iofdHint(IODriver* driver, uint64_t length, IOBlockIndex index);
void iofdStatistics(IODriver* driver, IOStorageStatistics* statistics);  // driver enabled 0
void iofdSetSyncCommit(IODriver* driver, int flag);
int iofdSyncCommit(IODriver* driver);  // always 1
