// The transaction log writer: appends the committed read-write
// transactions of one database to its log directory, in the form of
// QVTLogFormat.h.
//
// Two records. QVTTransactionLog is the database's one writer: current
// generation folder, open "transactions.log", index file, first and last
// marks, phase context. QVTTransactionLogFile is one read-write
// transaction's text while it runs: up to 1 MiB in 64 KiB memory blocks,
// then spilled to "%08u.sql2" in the log folder.
//
// Writer states (main log descriptor):
//   closed (-1) --qvttlStartLogFile--> open, no transaction in file
//   open, none  --qvttlWriteTransaction--> open, transaction in file
//   open        --qvttlStartLogFile (rotation)--> new file and header synced, then the
//                 old file's "--Cont:", "--Stat:" synced; new file open, none
//   open        --qvttlWriteSetVersion--> new file and header ("--Prev:" with the new
//                 number) synced, then the old file's "--SetT:", "--Cont:", "--Stat:"
//                 synced: the chain stays linked across the jump; new file open, none
//   open        --qvttlStopLog (or a refused qvttlWriteSetVersion: "--SetT:" first)-->
//                 "--Stop:", "--Stat:"; closed
//   any         --qvttlCloseLog--> freed, no end records (the next start-up cuts a partial tail)
// Zeros ahead: with a positioned write in the file calls, an open main log
// is kept ahead of its last record by a chunk of zeros, so that a commit's
// sync changes no size; every ending of a file above (end records, close,
// failure) first cuts them off and syncs the cut, so no file at rest has them.
// Log text states: in memory --first record past 1 MiB--> spilled (one way);
//   either --qvttlCommitLog--> copied into "transactions.log" or renamed into
//   the generation as "%08u.sql"; or --qvttlDiscardLog--> dropped.
//
// Why a reported commit is durable (docs/commit-durability.md for the
// whole commit). qvttlCommitLog, or qvttlWriteCommit and then
// qvttlSyncLog, return only after, in this order: (1) a spill file's bytes were synced, it was renamed into the
// generation folder and that folder synced, so the name the log is about to
// write already leads to whole bytes; (2) the "--Tran:" record and the
// text or "--File:" record were written and "transactions.log" synced. A
// new generation's "transactions.log" with its whole header is synced, with
// its entry in the generation folder and the generation's entry in the log
// folder, before the old file's "--Cont:" names it and before any
// transaction is written there; an "index" entry is synced when it is made. A crash before (2) completes leaves at
// most a partial tail past the last synced commit, which start-up cuts; a
// spill file renamed but not yet named by a synced record is an orphan
// that nothing reads. The index is not synced: a reader checks it and
// sets a bad one aside.
//
// Concurrency: the writer has no lock of its own. qvttlWriteCommit runs in
// the storage commit hook and qvttlSyncLog in its before-write hook, both
// under the storage system's mutex, which serialises the commits of the
// database; the other writer operations are called under the database's
// systems lock and beside the commits (IORunBesideCommits: the storage's
// state and system mutex). A log text belongs to the thread of its
// transaction until its commit hands it to the writer. Freed text blocks are
// kept for reuse: one a thread, and a few shared ones under a mutex of their
// own (taken with nothing else, or under the storage's mutexes).
//
// Failures under a commit are errors, never the end of the process:
// - a write that fails (the commit's records, "--DbId:", a new
//   generation's file or header, the old file's end records) or a spill
//   file that cannot be written, synced or moved refuses that commit alone
//   (qvttlWriteCommit answers -1): the main log is cut back to its last
//   whole record (and the descriptor placed there, so the next record
//   leaves no hole), a half-made generation is removed, and the log goes
//   on;
// - a failed sync of the main log (qvttlSyncLog, or the end records of a
//   rotation) or a failed cut fails the log: the unsynced records of the
//   batch are taken back (qvttlTakeBackCommits) and every later commit is
//   refused until the log is opened again;
// - the index is only a reader's help: a write to it that fails removes it.
// A new generation's name sorts above every generation already there,
// whatever the clock says (qvttlChooseGeneration), and fits the phase
// context; a rotation for which no such name is left is refused like one
// that cannot be written.
// Outside commits, a generation that cannot be started when the log is
// opened makes qvttlOpenLog answer null; one asked for by
// qvttlStartLogFile (a new log folder, a new version, a backup, start-up)
// answers 0 with error code 7: the old file goes on, or, when none is
// open, the next commit starts the generation (refused alone when it
// cannot).
#pragma once

#include <cstdint>

#include "QVTLogFormat.h"

struct KSCipher;

// The host calls beneath the writer, so that tests can put a layer there.
// Success is 1, a descriptor, or the byte count; failure 0, -1 or short.
struct QVTLogFileCalls {
  int (*openCreate)(const char* path);   // read-write, truncated
  int (*openAppend)(const char* path);   // created when missing
  int (*openRead)(const char* path);
  int64_t (*write)(int descriptor, const void* bytes, int64_t count);
  int64_t (*read)(int descriptor, void* buffer, int64_t count);
  int64_t (*size)(int descriptor);
  int (*sync)(int descriptor);
  int (*close)(int descriptor);
  int (*rename)(const char* from, const char* to);
  int (*makeDirectory)(const char* path);
  int (*syncDirectory)(const char* path);
  int (*remove)(const char* path);
  int (*exists)(const char* path);
  int (*cut)(int descriptor, int64_t length);  // truncated, and the next write goes at its new end
  // A second descriptor of the same open file, close-on-exec, or -1; null:
  // the log syncs in place, under the lock that orders its writes.
  int (*duplicate)(int descriptor);
  // count bytes written at offset, the descriptor's position left as it
  // is; null: the main log is appended to, without chunks of zeros ahead.
  int64_t (*writeAt)(int descriptor, const void* bytes, int64_t count, int64_t offset);
};
// The host's duplicate.
int qvttlDuplicateLogFile(int descriptor);
// The host's cut.
int qvttlCutLogFile(int descriptor, int64_t length);
// The host's positioned write.
int64_t qvttlWriteLogFileAt(int descriptor, const void* bytes, int64_t count, int64_t offset);
// Null restores the host's calls. Set before any writer exists.
void qvttlSetFileCalls(const QVTLogFileCalls* calls);

struct QVTTransactionLog {
  uint32_t identifier[3];
  char* databaseName;
  char* hostName;
  char* versionText;
  KSCipher* cipher;  // not owned
  char* directory;
  char* generation;  // null until the first file
  // The greatest generation name in the directory, so that a new one sorts
  // after it whatever the clock says; empty until the directory was listed
  // (the writer alone makes generations while it holds ".lock").
  char newestGeneration[QVTLogGenerationNameSize];
  int mainLog;       // -1 when closed
  uint64_t logLimit;
  // The writer's end in the main log, where the next record goes; the
  // file's size is allocated, which is larger while zeros wait ahead of
  // physical (docs/commit-durability.md). noChunks: a chunk of zeros could
  // not be written in this file; it is appended to from then on.
  uint64_t physical;
  uint64_t allocated;
  uint32_t noChunks;
  uint32_t chunkSize;  // of the zeros ahead: 1 MiB (a test that wants them often sets less)
  uint64_t logical;
  uint32_t continuationLength;
  uint32_t fileRecordLength;
  uint32_t headerRecordLength;
  uint32_t phaseContextSize;
  uint8_t* phaseContext;  // the storage system's, or null
  int indexFile;          // -1 when closed
  uint64_t indexHeader[2];  // first indexed number and step; step 0 until read
  uint64_t indexPosition;
  uint64_t lastIndexed;
  uint32_t errorCode;
  uint32_t transactionInFile;
  uint32_t unsynced;  // a transaction was written to the main log since its last sync
  // The batch of commits written since the last sync began at batchStart
  // in the file of serial batchFile (fileSerial counts the files opened).
  // Once set, failed stays: the log writes nothing more (qvttlTakeBackCommits).
  uint64_t batchStart;
  uint32_t batchFile;
  uint32_t fileSerial;
  // A duplicate of mainLog kept from one sync run outside the lock to the
  // next (qvttlBeginSync), so that a sync costs no dup and close of its
  // own; -1 when none. Closed with mainLog (qvttlCloseSyncDescriptor),
  // which counts syncDescriptorEpoch: a sync running meanwhile then closes
  // the one it holds instead of handing back a duplicate of another file.
  int syncDescriptor;
  uint32_t syncDescriptorEpoch;
  // Where the last sync that returned success ended in the file of serial
  // durableFile: a take-back never cuts below it.
  uint64_t durableEnd;
  uint32_t durableFile;
  uint32_t failed;
  QVTLogMark firstMark;
  QVTLogMark lastMark;
};

struct QVTLogBlock;

struct QVTTransactionLogFile {
  // What its records are enciphered with, copied from the writer, which
  // may stop (and be freed) before the transaction ends: the database's
  // cipher (not owned; null when plain) and its identifier's first word.
  KSCipher* cipher;
  int32_t identifierWord;
  char* directory;  // the log's folder, copied into the same record after the struct
  uint32_t serial;
  uint32_t hasData;
  uint32_t writeFailed;  // the spill file refused a write: the commit is refused
  char filePath[1024];
  int spill;  // -1 while in memory
  uint8_t* blockBuffer;
  uint32_t blockCapacity;
  uint32_t blockUsed;
  uint32_t remaining;
  uint32_t blockNumber;
  uint32_t memoryLimit;
  uint32_t textSize;
  QVTLogBlock* firstBlock;
  QVTLogBlock* lastBlock;
  uint32_t lastBlockUsed;
  int32_t catalog;
  char schema[QVTLogSessionTextSize];
  char user[QVTLogSessionTextSize];
  char zone[QVTLogSessionTextSize];
};

// --- The writer ---------------------------------------------------------------------------
// Null when the folder is neither a writable folder nor given. A folder that
// holds "transactions.log" is a generation; its parent is used.
QVTTransactionLog* qvttlOpenLog(const uint32_t identifier[3], const char* databasePath, const char* hostName,
                                const char* versionText, uint32_t lastNumber, uint8_t* phaseContext,
                                uint32_t phaseContextSize, KSCipher* cipher, const char* directory, int openNow,
                                uint64_t logLimit);
void qvttlCopyId(uint32_t target[3], const uint32_t identifier[3]);
uint64_t qvttlSetLogLimit(QVTTransactionLog* log, uint64_t limit);
// Both 1 when the new generation was started, 0 as qvttlStartLogFile.
int qvttlNewLogDirectory(QVTTransactionLog* log);
// The database's transaction number was set to number. With a file open,
// a rotation whose old file ends "--SetT:", "--Cont:" (1); when that is
// refused, "--SetT:", "--Stop:" record the break, error code 7 is set and
// the next commit starts the new generation (0). With none open, a
// generation of its own (as qvttlStartLogFile).
int qvttlWriteSetVersion(QVTTransactionLog* log, uint32_t number);
// The open file, if any, ends "--SetT:" (number), "--Stop:", "--Stat:":
// the log breaks here; the next generation carries number.
void qvttlWriteBreak(QVTTransactionLog* log, uint32_t number);
void qvttlStopLog(QVTTransactionLog* log);
void qvttlCloseLog(QVTTransactionLog* log);
const char* qvttlLogDirectory(QVTTransactionLog* log);
const char* qvttlLogCurrentDirectory(QVTTransactionLog* log);
KSCipher* qvttlLogCipher(QVTTransactionLog* log);
// Starts a generation; time is a local time text or null for now. 1 when
// started; 0 when not (see above).
int qvttlStartLogFile(QVTTransactionLog* log, const char* time);
void qvttlCloseLogFile(QVTTransactionLog* log, int stop);

// --- One transaction's text ---------------------------------------------------------------
QVTTransactionLogFile* qvttlNewTransactionFile(QVTTransactionLog* log, uint32_t serial);
void qvttlSetTransactionInfo(QVTTransactionLogFile* text, int32_t catalog, const char* schema, const char* user,
                             const char* zone);
void qvttlWriteLog(QVTTransactionLogFile* text, const void* bytes, uint32_t word);
void qvttlWriteLogParts(QVTTransactionLogFile* text, const void* first, uint32_t firstLength, const void* second,
                        uint32_t secondLength);
void qvttlWriteLogStreaming(QVTTransactionLogFile* text, const void* first, uint32_t firstLength,
                            uint32_t remaining, uint32_t blockSize);
void qvttlWriteLogBlock(QVTTransactionLogFile* text, const void* bytes, uint32_t length);
// 1 when the transaction was logged and the main log synced; 0 when it had
// no data or the log has failed; -1 when its record could not be written
// or synced (the commit must be refused). Frees the text either way.
// time: a local time text.
int qvttlCommitLog(QVTTransactionLog* log, QVTTransactionLogFile* text, uint32_t number, const char* time);
// qvttlCommitLog in two steps, so that one sync serves a batch of commits:
// the transaction is written (1), its text dropped (0), or its record
// could not be written (-1: refuse the commit; see above), and the main log
// is synced later by qvttlSyncLog, which syncs only when something was
// written since the last sync. A commit may be reported only after it.
// A log that failed (qvttlTakeBackCommits) writes nothing: 0, and its
// qvttlSyncLog answers 0, so the writer's hook refuses every commit.
int qvttlWriteCommit(QVTTransactionLog* log, QVTTransactionLogFile* text, uint32_t number, const char* time);
// 1 when everything written is durable; 0 when the sync failed: then the
// records written since the last sync are taken back (qvttlTakeBackCommits)
// and their commits must not be reported.
int qvttlSyncLog(QVTTransactionLog* log);
// qvttlSyncLog with the sync itself run outside the lock that orders the
// log's writes (the storage's state mutex), so that commits go on writing
// records meanwhile. Begin (lock held): null when nothing is unsynced or
// the sync ran in place (*ok: 1 when the log is durable so far, 0 when it
// failed), else a sync of what is written so far to run. Run (no lock):
// 1 when it succeeded. End (lock held) frees the sync; with alive set the
// log still exists and takes the outcome: a success moves its durable end
// and batch start, a failure takes back every record from the first that
// no successful sync covered and fails the log (qvttlTakeBackCommits).
// A sync takes the log's kept duplicate, or makes one, and hands it back
// at its end when mainLog was not closed meanwhile.
struct QVTLogSync;
QVTLogSync* qvttlBeginSync(QVTTransactionLog* log, int* ok);
int qvttlRunSync(QVTLogSync* sync);
void qvttlEndSync(QVTLogSync* sync, int synced, int alive);
// The storage did not make the batch of commits durable whose records were
// written since the last sync, or just synced (their description failed):
// the main log is cut back to where the batch began and synced, so that
// the log never claims a commit the database does not hold, the index is
// set aside, error code 7 is set and the log fails for good (nothing more
// is written to it until it is opened again). Records of the batch that a
// rotation left in the older generation stay there (logged).
void qvttlTakeBackCommits(QVTTransactionLog* log);
// Closes the kept sync duplicate; called wherever mainLog is closed or
// replaced, under the lock that orders the log's writes.
void qvttlCloseSyncDescriptor(QVTTransactionLog* log);
void qvttlDiscardLog(QVTTransactionLogFile* text);

// A running transaction's own data records, deciphered, for the cluster.
struct QVTTransactionLogEntry {
  uint32_t number;  // the serial
  char time[QVTLogTimeTextSize];
  char session[QVTLogSessionTextSize];
  uint32_t total;
  uint8_t* record;  // the current data record, valid until the next step
  uint32_t length;
  struct QVTLogTextCursor* cursor;
};
QVTTransactionLogEntry* qvttlOpenTransactionText(QVTTransactionLogFile* text);
int NextStepFromLog(QVTTransactionLogEntry* entry);
