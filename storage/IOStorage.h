// The open database as the layers above use it: creating, opening and
// releasing a database file, storage transactions with their phased commit,
// the write of the system state, the flusher, and the locked file API.
//
// Life of a database (states of an IOSystem, checked on entry):
//   ioCreateSystem  -> new file written, synced, its folder synced, locked
//   ioOpenSystem    -> open: description read, tables loaded, list roots of
//                      the crashed or closed run queued for freeing, the
//                      new-file list freed, flusher started (mode 2)
//   IOPhasedCommit  -> per-file steps, then one description write
//   ioReleaseSystem -> last reference: flusher stopped, state written,
//                      records freed, lock dropped
//
// Durability: a commit writes every block it needs first (file data and
// maps, descriptors, tables, list pages, partition trees) and then the
// 2048-byte description through the driver's sync slot, which makes every
// earlier write durable before the description. Until that write the
// previous description is in force and names only blocks nobody has
// written over: freed blocks reach the partitions one version late (the
// version root) and list pages read by the flusher are freed a version
// later again.
//
// Locks, in order: the state mutex (held by each writer of the system
// state for its whole run), a file's mutex, the system mutex, the flusher
// mutex. The commit-log hook runs with the system mutex held and must not
// call back. Fatal texts go through ksBugCheck; a full disk is an error.
#pragma once

#include <cstdint>

#include "IODriver.h"
#include "IOFile.h"
#include "IOSystem.h"

// --- Databases --------------------------------------------------------------------
// accessMode 1 reads, 2 reads and writes (only 2 starts the flusher and lets
// files be connected). The driver locks the database file for the life of
// the system; lockFile: the file as the creator opened and locked it, which
// the driver takes over as its first device with the lock held, or -1.
IOSystem* ioOpenSystem(const char* path, int accessMode, const char* keyText, IODriverMaker maker, int lockFile,
                       char** error);
IOSystem* IOOpenSystem(const char* path, int accessMode, uint32_t userMagic, const char* keyText, int rawDevice,
                       char** error);
IOSystem* ioCreateSystemWithDriver(const char* path, uint32_t userMagic, const char* keyText, IODriverMaker maker,
                                   char** error);
IOSystem* ioCreateSystem(const char* path, uint32_t userMagic, const char* keyText, int rawDevice, char** error);
// Caller holds the system mutex, which is released. 1 while references remain.
int ioReleaseSystem(IOSystem* system);
void IOReleaseSystem(IOSystem* system);
void IORetainSystem(IOSystem* system);

// --- System state ---------------------------------------------------------------------
// The new commit version, 0 when nothing changed. Caller holds the system mutex.
uint64_t ioWriteSystemState(IOSystem* system, int flag);
void IOSyncSystem(IOSystem* system);
uint64_t IOTransactionVersion(IOSystem* system);
uint64_t IOCommitVersion(IOSystem* system);
// Writes the system state, then gives it the commit version (restore sets a
// backup's version) in both description copies; the kept snapshots are
// renumbered down from it, newest first.
void IOSetCommitVersion(IOSystem* system, uint64_t version);
uint32_t IOFileCount(IOSystem* system);

// --- Transactions ------------------------------------------------------------------------
IOTransaction* IONewTransaction(IOSystem* system);
IOTransaction* IONewCommitOnlyTransaction(IOSystem* system, int commitOnly);
int IOConnect(IOTransaction* transaction, IOFile* file);
int ioConnectFile(IOTransaction* transaction, IOFile* file);
typedef int (*IOCommitHook)(void* context, uint32_t nextVersion, uint8_t* phaseContext, uint32_t size);
typedef void (*IOAfterHook)(void* context, uint32_t version);
uint64_t IOPhasedCommit(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                        IOAfterHook afterHook);
uint64_t IOCommitTransaction(IOTransaction* transaction, int commit);
// True when an allocation of the transaction met a full disk. Such a
// transaction is rolled back by IOPhasedCommit even when asked to commit;
// so is one whose commit could not claim the system blocks it may need
// (IOSystem.h, the system reserve). Then the result is 0 with errno ENOSPC
// and the caller reports "disk full".
bool IOTransactionDiskFull(IOTransaction* transaction);
// Claims an upper bound of what the steps of a commit of the transaction
// after its first file step may take of partition 0 (descriptor copies,
// list pages, the system write); false when it does not fit, and then the
// transaction must roll back as one that met a full disk. Whoever commits
// a transaction claims first, takes the system mutex for each step, opens
// the reserve (IOReserveScope) inside it, and gives the claim back
// (claimedBlocks -= claimed) under the mutex before the system write.
// Caller holds the system mutex.
bool ioClaimCommitBlocks(IOSystem* system, IOTransaction* transaction, uint64_t* claimed);

// --- Files --------------------------------------------------------------------------------
// Null with errno 13 (not writable, no such zone) or 2 (no such file).
IOFile* IOCreateFile(IOTransaction* transaction, int32_t type, uint16_t zone);
IOFile* IOOpenFile(IOSystem* system, int32_t number);
// A B-tree file of values of valueSize bytes (0 makes a plain file) in the
// order of compare, and opening one with its compare function.
IOFile* IOCreateBTreeFile(IOTransaction* transaction, int32_t type, uint32_t valueSize, void* compareArgument,
                          IOCompareFunction compare, uint16_t zone);
IOFile* IOOpenFileWithCallbacks(IOSystem* system, int32_t number, void* compareArgument, IOCompareFunction compare);
int IOCloseFile(IOFile* file);
int32_t IOFileNumber(IOFile* file);
uint64_t IOFileSize(IOFile* file);
bool IORead(IOFile* file, uint64_t position, void* buffer, uint64_t length);
// False when the file is not connected, the position lies past the size,
// or the disk is full (then the transaction must roll back: "disk full").
bool IOWrite(IOFile* file, uint64_t position, const void* buffer, uint64_t length);
bool IOLinkFile(IOFile* file);
bool IOUnlinkFile(IOFile* file);
int IOSetFileClusterSize(IOFile* file, uint32_t bytes);
// Two files of one system, connected to one transaction, trade numbers: the
// commit writes each descriptor at its new number; a rollback reloads each
// file object from the descriptor at the number it then has, so every
// number keeps its committed contents. False for a null file, two systems,
// a file not connected, or two transactions.
bool IOExchangeFileNumbers(IOFile* first, IOFile* second);
// Gives a connected file another disk zone and moves its blocks there. The
// zone file counts move at once; a rollback moves them back. False when the file is not connected, the zone does not exist, or
// the zone cannot hold the file's blocks (the caller rolls back).
bool IOSetFileDiskZone(IOFile* file, uint16_t zone);

// --- File ciphers and accessors (IOFileCipher.cpp) ----------------------------------------
struct KSCipher;
// Gives a connected plain file a cipher of its own (key given, or the
// default key of the kind when random is clear) and rewrites it; 1 when done.
int IOSetFileCipher(IOFile* file, int kind, int random, const uint8_t* key, const volatile int* cancel);
// Back under the database cipher; 1 also when there is nothing to do.
int IOClearFileCipher(IOFile* file, const volatile int* cancel);
int IOFileCipherKind(IOFile* file);
KSCipher* IOSystemCipher(IOSystem* system);
// The 32 bytes of the phase context (their size is the constant IOPhaseContextSize).
uint8_t* IOPhaseContext(IOSystem* system);
void IOSetTransactionVersion(IOSystem* system, uint32_t value);
void IOSetSyncCommit(IOSystem* system, int flag);
void IOSystemId(IOSystem* system, uint8_t* id);  // 12 bytes
IOTransaction* IOFileTransaction(IOFile* file);
IOSystem* IOTransactionSystem(IOTransaction* transaction);
uint64_t IOFileMappedBlockCount(IOFile* file);
bool IOReadBlocks(IOFile* file, uint64_t first, void* buffer, uint64_t length);
bool IOWriteBlocks(IOFile* file, uint64_t first, const void* buffer, uint64_t length);
bool IOHintFile(IOFile* file, uint64_t position, uint64_t length);

// --- Snapshots ------------------------------------------------------------------------------
// The newest written version, retained (with the system) for a reader.
IOSnapshot* IORetainSnapshot(IOSystem* system);
bool IOReleaseSnapshot(IOSnapshot* snapshot);
uint64_t IOSnapshotVersion(IOSnapshot* snapshot);
// The file as that version shows it, not connectable; null with errno 2
// when it did not exist then. Closed with IOCloseFile.
IOFile* IOOpenFileInSnapshot(IOSnapshot* snapshot, int32_t number);

// --- Flusher ----------------------------------------------------------------------------------
// Gives back the blocks of one pending list root; 0 when nothing is pending.
int ioFreePendingBlock(IOSystem* system, bool lock);
void IOWaitFlusherIdle(IOSystem* system);
