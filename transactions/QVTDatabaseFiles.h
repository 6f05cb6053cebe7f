// The database file of a server process and the operations that act on the
// database as a whole: create, open and restore the file, back it up,
// check and optimise its disk zones, set its transaction number, and start,
// stop and renew its transaction log.
//
// Most operations are one call into the storage system or the log writer.
// Those that change the log writer or the transaction version take the
// database's systems lock, so they are serialised with the begin of
// transactions and with one another. A backup is set up under the lock (the
// storage system fixes its version and the log starts a new generation at
// that same point) and runs outside it, on the version it fixed.
//
// Names of the storage system used here: IOBackupBegin/Run/End for the
// backup stream, IOBackupSize for its estimate, IORestoreSystem for a
// restore, IOSetUnlinkLimit for the stored 32-bit value, IOCheckDiskZone
// and IODefragment for the two maintenance passes.
#pragma once

#include <cstdint>

#include "IOBackup.h"
#include "IORestore.h"

struct QVTDatabase;
struct QVTLogReaderEntry;
struct QVTLogStatusList;
struct QVTTransactionLog;
struct QVTTransactionLogReader;

// The user magic that marks a database file of this server.
constexpr uint32_t QVTDatabaseUserMagic = 0x0BBE0BBE;
// The BACKUP statement's compression level when compression is asked.
constexpr int QVTBackupCompressedLevel = 6;

// --- Database files ---------------------------------------------------------------------------
// Null with a new message (the default zone) on failure; option: the
// storage system's raw-device parameter.
QVTDatabase* qvtCreateDatabase(const char* path, const char* keyText, int option, char** message);
QVTDatabase* qvtOpenDatabase(const char* path, uint32_t access, const char* keyText, int option, char** message);
// Restores the backup read through read(userData) into a new file at path.
QVTDatabase* qvtRestoreDatabase(const char* path, void* userData, IORestoreReadProc read, const char* keyText,
                                int rawDevice, char** message);
bool qvtIsDatabaseFile(const char* path);
// Whether a new database accepts the form of the key text: every text the
// foundation's key reader takes (kscKeyRecordFromText).
bool qvtKeyFormatSupported(const char* keyText);
// 0 when the file's description cannot be read.
uint32_t qvtDatabaseKeyId(const char* path);

// --- Operations on the open database ------------------------------------------------------------
bool qvtDatabaseEnciphered(QVTDatabase* database);
// Stored in the description and written at once.
void qvtSetSystemValue(QVTDatabase* database, uint32_t value);
void qvtSetSyncCommit(QVTDatabase* database, int flag);
void qvtDatabaseId(QVTDatabase* database, uint8_t id[12]);
// The storage system's id and, with a log writer, the id its headers carry.
void qvtSetDatabaseId(QVTDatabase* database, const uint8_t id[12]);
// The log writer's form of a database id: three big-endian words.
void qvtLogIdentifier(const uint8_t id[12], uint32_t identifier[3]);
uint64_t qvtBackupSizeEstimate(QVTDatabase* database, int compressed);
// BACKUP: level is clamped to 0..9. 1 when the whole stream was written.
int qvtBackupDatabase(QVTDatabase* database, void* userData, IOBackupWriteProc write, int option, const char* name,
                      int level, volatile int32_t* cancel);
// CHECKDZ and OPTIMDB: true when the pass reported no error; *report is
// then null, else a new message.
bool qvtCheckDiskZones(QVTDatabase* database, uint64_t* files, uint64_t* blocks, volatile int32_t* cancel,
                       char** report);
bool qvtOptimizeDatabase(QVTDatabase* database, uint64_t* files, uint64_t* blocks, volatile int32_t* cancel,
                         char** report);
uint32_t qvtCurrentVersion(QVTDatabase* database);
// SET DATABASE TRANSACTION. With a writer, the log's chain is linked across
// the jump (qvttlWriteSetVersion). False when the log's new generation
// could not be started (a full disk): the version is set, the break is
// recorded, and the next commit starts the generation.
bool qvtSetVersion(QVTDatabase* database, uint32_t version);
// After a committed restore of the database's files: the open log file
// ends with a break at the current number, so that no roll-forward carries
// transactions logged before the restore onto the restored state.
void qvtBreakLogAtRestore(QVTDatabase* database);

// --- The transaction log ---------------------------------------------------------------------
// Makes the writer over directory; true when made. name: the database
// file's path (its base name goes into the log headers).
bool qvtCreateTransactionLog(QVTDatabase* database, const char* hostName, const char* directory, const char* name,
                             const char* versionText, int openNow);
// The roll-forward entry of the database's own log (qvttlOpenForRollForward),
// null without a writer; *number receives the database's number.
QVTLogReaderEntry* qvtOpenLogReader(QVTDatabase* database, const char* keyText, uint32_t* number,
                                    int usePhaseContext);
// qvttlResumeLog on the database's writer; true without one.
bool qvtResumeTransactionLog(QVTDatabase* database, QVTLogReaderEntry* entry, int force, uint32_t* truncation,
                             int discontinue);
// qvttlEndChain on the database's writer, with the database's number as the
// new one; 0 without a writer.
int qvtEndLogChain(QVTDatabase* database, const char* keyText, uint32_t before);
void qvtSyncIfLogging(QVTDatabase* database);
QVTTransactionLog* qvtTransactionLog(QVTDatabase* database);
bool qvtHasTransactionLog(QVTDatabase* database);
// Roll-forward: the commit hook records the reader's position while it is installed.
QVTTransactionLog* qvtDetachTransactionLog(QVTDatabase* database, QVTTransactionLogReader* reader, int clear);
void qvtAttachTransactionLog(QVTDatabase* database, QVTTransactionLog* log);
// Starting with a writer present, or stopping without one, changes nothing.
bool qvtStartTransactionLogging(QVTDatabase* database, const char* hostName, const char* directory,
                                const char* name, const char* versionText);
void qvtStopTransactionLogging(QVTDatabase* database);
// NEWDBLOG. False when the new generation could not be started (a full
// disk): the log goes on in the current one.
bool qvtNewLogFile(QVTDatabase* database);
void qvtSetLogLimit(QVTDatabase* database, uint32_t limit);
uint32_t qvtLogLimit(QVTDatabase* database);
// Null without a writer; freed with qvttlFreeStatusList.
QVTLogStatusList* qvtLogStatus(QVTDatabase* database, int check);
