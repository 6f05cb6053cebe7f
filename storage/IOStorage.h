// The open database as the layers above use it: creating, opening and
// releasing a database file, storage transactions with their phased commit,
// the write of the system state, the flusher (its thread in IOFlusher.cpp),
// and the locked file API.
//
// Life of a database (states of an IOSystem, checked on entry):
//   ioCreateSystem  -> new file written, synced, its folder synced, locked
//   ioOpenSystem    -> open: description read, tables loaded, list roots of
//                      the crashed or closed run queued for freeing, the
//                      new-file list freed, flusher started (mode 2)
//   IOPhasedCommit  -> per-file steps, then one description write, shared
//                      by the commits that queued while the last one synced
//                      (with the log as the commit point, a batch may be
//                      applied first and its log sync shared by the
//                      batches applied meanwhile: IOWaitCommitTicket)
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
// Damaged files (IOSystemCheck.h): the open checks what the description
// names and refuses a damaged file with "Database <path> is damaged: ...";
// a damage the flusher or a reader meets later marks the database damaged,
// and from then on commits roll back with errno EIO while readers go on.
//
// Locks, in order: the state mutex (held by each writer of the system
// state for its whole run), a file's mutex, the system mutex, the flusher
// mutex; the commit mutex last (alone, or after any of them). A table
// mutex (tables/) comes before all of them, and is let go before waiting
// on a commit ticket. The commit-log hook runs with the system mutex held and must not
// call back. The driver's mutexes (IODriver.h) come after all of these, its
// keep of recently moved runs (IOBlockKeep.h) last of all. Fatal texts go through ksBugCheck; a full disk is an error.
//
// A device write that fails (a full host file system, a file-size limit,
// an I/O error) is the failure of the transaction that wrote, while it can
// still roll back (IOSystemCheck.h, ioDeviceWrite): its file's data, map
// and B-tree pages, and the pages of its own commit and rollback lists as
// they fill (the list then stays as it was). A file's data is written
// before the map names it. After a commit's file steps began, or for the
// system's own blocks (lists closed into a description), the database
// fails: no description is written any more and commits are refused until
// it is opened again (ioWriteFailed).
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
// rawDevice: 0 opens the plain file driver; any other value the cached
// raw-device driver with a cache of that many megabytes (IORawDriver.h),
// null with its message when it refuses the size. Creation and restore hand
// it on the same way.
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
// Runs step beside the commits, as their commit-log hooks run: no batch
// applies, no hook runs and no log sync begins or ends meanwhile (the state
// and system mutex held; a description in flight ends first, since step may
// sync the log in place). step is given the transaction version and must
// not call back into the storage system. With write, the system state is
// written after it (as IOSyncSystem).
void IORunBesideCommits(IOSystem* system, void (*step)(void* context, uint64_t transactionVersion), void* context,
                        bool write);
// Takes the system mutex.
uint64_t IOTransactionVersion(IOSystem* system);
uint64_t IOCommitVersion(IOSystem* system);
// The errno of the write or sync that failed the database (ioWriteFailed),
// 0 while none: from then on files may hold in memory what the disk does
// not, until the database is opened again.
int IOWriteFailure(IOSystem* system);
// Whether file number was written by a commit refused after its file steps
// (then its bytes in memory are not the disk's). Takes the system mutex.
bool IOFileRefused(IOSystem* system, int32_t number);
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
// The commit-log hook answers 0 (nothing logged: the transaction version
// stays), above 0 (logged: the version rises to nextVersion; 1 also calls
// the after hook), or below 0 (the log could not take this commit: it
// rolls back alone with errno EIO, the phase context as it was, and the
// rest of its batch goes on).
typedef int (*IOCommitHook)(void* context, uint32_t nextVersion, uint8_t* phaseContext, uint32_t size);
typedef void (*IOAfterHook)(void* context, uint32_t version);
uint64_t IOPhasedCommit(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                        IOAfterHook afterHook);
uint64_t IOCommitTransaction(IOTransaction* transaction, int commit);
// Gathers the transaction's device writes made on the calling thread from
// here until its commit on this thread (IOPhasedCommit*), which sends them
// with its own (IODriver.h, gathered writes): what the caller writes just
// before committing (a table's header, the clusters that write pushes out
// of the files' buffers) then shares the commit's device transfers.
// Nothing for a commit-only transaction, or when the thread gathers
// already. A device refusal of a gathered write comes with the commit,
// which then rolls back as one that met it at once would; the thread's
// reads meanwhile answer what it wrote. IOEndGatherAhead sends what is
// still held, for a caller that does not commit after all.
void IOGatherAhead(IOTransaction* transaction);
void IOEndGatherAhead(IOTransaction* transaction);
// Single-file transactions, a step of the disk-zone check or of a
// defragmentation at a time. Begin: 1 when a new transaction now holds the
// file, which has a link and more than block mapped blocks (their count in
// *mapped); the file's mutex is then held for the caller. 0 with no mutex
// held when the file has no link, block lies at or after its mapped count,
// the database is not open for writing, or the file cannot be connected.
int ioBeginFileTransaction(IOFile* file, uint64_t block, uint64_t* mapped);
// Commits the transaction that holds only this file (its mutex held, and
// released): the descriptor is brought up to date and the system state
// written, inside the commit critical section of every writer of the
// system state. stamp: the file's transaction stamp takes the transaction
// version (never lower than it was). The new commit version, 0 when
// nothing was written; a transaction that met a full disk is rolled back.
uint64_t ioCommitFileTransaction(IOFile* file, int stamp);
// True when an allocation of the transaction met a full disk. Such a
// transaction is rolled back by IOPhasedCommit even when asked to commit;
// so is one whose commit could not claim the system blocks it may need
// (IOSystem.h, the system reserve). Then the result is 0 with errno ENOSPC
// and the caller reports "disk full". A commit-only transaction cannot roll
// back: it commits what it wrote (a file that could not write its buffers,
// map or B-tree pages stays as it was stored) and still answers 0 with
// errno ENOSPC, and its caller reports the failure.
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
// Two files of one system, connected to one transaction, trade numbers,
// whatever their organisations: the commit writes each file's own
// descriptor at its new number (only the slot's list state stays); a
// rollback puts both back at their former numbers. Blocks, pages and
// stored keys, enciphered under the number, are enciphered anew. False for
// a null file, two systems, a file not connected, two transactions, or a
// full disk (the caller rolls back).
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
// Sync-commit off: a group commit whose every member the commit log holds
// durably (its hook accepted it, the batch's before-write hook synced the
// log) may leave the description to a later write, at most 64 batches or
// 100 ms later; a crash then needs the log's roll-forward to restore those
// commits (docs/commit-durability.md). Turning it on writes such batches
// at once. Takes the state and system mutex.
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
// Writes the batches sync-commit off left unwritten first (IOSetSyncCommit).
IOSnapshot* IORetainSnapshot(IOSystem* system);
bool IOReleaseSnapshot(IOSnapshot* snapshot);
uint64_t IOSnapshotVersion(IOSnapshot* snapshot);
// Whether a reader beginning now would be given this snapshot by
// IORetainSnapshot (no batch unwritten, no newer version written), read
// without a lock. Only meaningful while the caller keeps it retained.
bool IOSnapshotIsNewest(IOSnapshot* snapshot);
// The file as that version shows it, not connectable; null with errno 2
// when it did not exist then. Closed with IOCloseFile.
IOFile* IOOpenFileInSnapshot(IOSnapshot* snapshot, int32_t number);

// --- Flusher (IOFlusher.h, IOFlusher.cpp) ----------------------------------------------------
// Gives back the blocks of one pending list root; 0 when nothing is pending.
int ioFreePendingBlock(IOSystem* system, bool lock);
void IOWaitFlusherIdle(IOSystem* system);

// --- The rest of the storage API (IOStorageAPI.cpp) -----------------------------------------
// Null arguments give 0, null or false (IOFileOrganisation: 5) and change
// nothing. Files are created and opened with errno 13 (not writable, no such
// zone) or 2 (no such file) as above; a number the caller names that is in
// use gives EEXIST, a full disk ENOSPC (the transaction rolls back).

// System. The 96-bit id: description words at offsets 12, 128 and 132.
void ioDescrSystemId(const uint8_t* descr, uint8_t* id);  // 12 bytes out, from a 2048-byte image
// Stored with the next write of the system state (restore).
void IOSetSystemId(IOSystem* system, const uint8_t* id);
uint32_t IOUnlinkLimit(IOSystem* system);
void IOSetUnlinkLimit(IOSystem* system, uint32_t limit);
// The database file's path, a new string of the default zone (ksZoneFree).
char* IOSystemPath(IOSystem* system);
IODriver* IOSystemDriver(IOSystem* system);
void IOSystemStatistics(IOSystem* system, IOStorageStatistics* statistics);
// After a step of a zone check or defragmentation: lets the flusher give back
// what the step freed and every other utility end its step, then goes on.
// Returns the interrupt flag: set when the flusher is stopping or gone, and
// then it does not wait (the turn would never come).
int ioUtilityTurn(IOSystem* system);

// Files. number -1 takes a new number; another must be free or past the
// file count (restore).
IOFile* IOCreateFileWithNumber(IOTransaction* transaction, int32_t number, int32_t type, uint16_t zone);
IOFile* IOCreateBTreeFileWithNumber(IOTransaction* transaction, int32_t number, int32_t type, uint32_t valueSize,
                                    void* compareArgument, IOCompareFunction compare, uint16_t zone);
// Fixed fields, read without locking.
int32_t IOFileType(IOFile* file);
uint16_t IOFileDiskZone(IOFile* file);
uint64_t IOFileCreationVersion(IOFile* file);
int32_t IOFileLinkCount(IOFile* file);
int32_t IOFileOrganisation(IOFile* file);  // 0 plain, 1 B-tree, 5 for null
// 512-byte blocks that hold the size.
uint64_t IOFileBlockCount(IOFile* file);
// Bytes: a B-tree's page size, a plain file's cluster.
uint32_t IOFileClusterSize(IOFile* file);
// The file reads and writes its blocks as they are stored (backup, restore).
int IOReleaseFileCiphers(IOFile* file);
// A file's own key as its descriptor stores it: enciphered with the
// database cipher, or a default cipher of the file's kind when there is
// none, keyed by the file number and the low word of the creation version;
// as it is when there is neither (a file of no cipher kind).
// The key-changing tool deciphers under the old database cipher and
// enciphers under the new one; the stored key reaches the descriptor at commit.
void IOEncipherFileKey(IOFile* file, const uint8_t* key);  // 32 bytes
void IODecipherFileKey(IOFile* file, uint8_t* key);        // 32 bytes out
// The one place that ciphers a stored file key (file objects, restore).
void ioCipherFileKey(IOSystem* system, uint8_t kind, int32_t number, uint64_t creationVersion, const uint8_t* in,
                     uint8_t* out, bool encipher);

// Snapshots.
// IORetainSnapshot for a caller that holds the system mutex.
IOSnapshot* IORetainSnapshotUnlocked(IOSystem* system);
IOSystem* IOSnapshotSystem(IOSnapshot* snapshot);
IOFile* IOOpenFileInSnapshotWithCallbacks(IOSnapshot* snapshot, int32_t number, void* compareArgument,
                                          IOCompareFunction compare);
