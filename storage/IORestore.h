// The restore engine: reads a backup stream (docs/formats/backup-stream.md)
// through the caller's read callback, checks its header, descriptor area,
// every file record and every checksum, and lists it, creates a new
// database from it, or loads it into an open database that holds only its
// system files, or replaces the files of a running one in its transaction.
//
// Steps of one restore (ioRestore): header -> database made or given ->
// descriptor area (devices, partitions, zones) -> files, each in the
// restore's transaction -> stream checksum -> description fields and
// version -> release -> reopen. The ok flag only goes from 1 to 0; after
// it is 0 nothing more is read, and the message says why.
//
// Devices named in a backup are made only below the new database's folder
// (a stored path's last component is taken there) or where the operator's
// mapping puts them; a path that exists and is not empty is refused, never
// truncated.
//
// One call runs on the calling thread from start to end.
#pragma once

#include <cstdint>

#include "IOSystem.h"

// Bytes placed in buffer (the low 32 bits are used); 0 means no more input.
typedef int64_t (*IORestoreReadProc)(void* userData, void* buffer, int64_t length);

enum : int { IORestoreListing = 1, IORestoreHeaderOnly = 2 };

// The operator's choice of where a backup's device goes: device name ->
// path; a null name ends the list.
struct IORestoreDeviceMapping {
  const char* name;
  const char* path;
};

IOSystem* IORestoreSystem(const char* path, void* userData, IORestoreReadProc read, int flags, const char* keyText,
                          int reopen, int* ok, int rawDevice, char** message);
IOSystem* IORestoreSystemMapped(const char* path, void* userData, IORestoreReadProc read, int flags,
                                const char* keyText, int reopen, int* ok, int rawDevice,
                                const IORestoreDeviceMapping* mapping, char** message);
// The transaction argument is not used: the restore runs in one of its own,
// committed only when the whole stream was read and checked.
int IORestoreIntoSystem(IOSystem* system, IOTransaction* transaction, void* userData, IORestoreReadProc read,
                        char** message);
// The files of the stream replace the database's inside the caller's
// transaction (one that can roll back), which then commits them all at once
// or rolls them all back: files of the database the backup lacks are
// unlinked, the others take the backup's bytes, numbers free here are
// created. The description's versions stay the database's, so versions only
// rise. The whole stream is read and checked first: a damaged or truncated
// stream, another cipher or user magic, a file of another organisation or
// value size under a number in use, or a missing system file is refused
// with nothing done. 0 with a new message (the default zone) otherwise,
// also when the apply itself failed (a full disk): the transaction then
// holds part of the restore and must roll back.
int IORestoreFiles(IOSystem* system, IOTransaction* transaction, void* userData, IORestoreReadProc read,
                   char** message);
