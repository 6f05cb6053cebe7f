// RESTORE FROM BACKUP in the table layer: the files of a backup stream
// replace the database's inside a transaction, whose commit makes them the
// database's at once (one storage commit: a power cut leaves the old files
// or the backup's) and whose rollback leaves the database as it was.
//
// The restoring transaction has the database to itself from the restore to
// its end (qvtdbBeginExclusive): the restore is refused with 384 while any
// other transaction is open, and every begin is refused meanwhile, so no
// other reader meets files half replaced and no writer runs across them.
// Every physical table of the table map, with its row and page caches, is
// closed before the files change and again when the transaction ends
// (QVTTransaction.cpp), so the next opener reads the files as they are.
//
// The database's transaction log does not carry the restore: a roll-forward
// from an older log replays onto the restored files.
#pragma once

#include "IORestore.h"

struct QVTTransaction;

// Requires mode 3 with locking discipline 1 or 2, read-write access and a
// transaction that has done nothing yet; otherwise false with a message and
// the transaction doomed with 384 (for read-only: error code 383). True with the transaction changed and
// marked; false with a new message (the default zone) and nothing changed:
// a restore that failed half-way has rolled back its storage transaction.
bool qvtRestoreFiles(QVTTransaction* transaction, void* userData, IORestoreReadProc read, char** message);
