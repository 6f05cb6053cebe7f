// Transactions on the database object: begin with the mode table, the
// error model, two-phase commit and rollback.
//
// Begin (qvtBeginTransaction) derives the mode from the isolation level and
// forces access and locking discipline:
//   level 0      mode 2  access forced 1   discipline as asked
//   level 1      mode 2  access as asked   discipline as asked
//   level 2      mode 2  access as asked   discipline 0, 2 or 3
//   level 3      mode 3  access as asked   discipline 0, 2 or 3
//   level 4      mode 4  access forced 1   discipline forced 2; reads the newest snapshot
//   level 5      mode 3  access forced 2   discipline forced 1; cluster member, stays prepared
// Any other pair, and an access beyond the database's maximum, is refused
// with null: clients choose level and discipline, so no pair may stop the
// server. So is every begin while a file restore has the database to
// itself (QVTRestoreFiles.h). qvtTransactionModeSupported lets statement execution refuse first.
//
// States, each transition made by one function and checked on entry:
//   open     --qvtCommitPhase1-->        prepared (phase1 set, mayCommit decided)
//   prepared --qvtEndTransaction-->      ended (freed): commit when asked and allowed
//   open     --qvtRollbackTransaction--> ended (freed)
//   prepared --qvtRollbackTransaction--> qvtEndTransaction(false)
//   open     --qvtEndTransaction-->      fatal "Phase1 was not done"
// qvtCommitTransaction is phase 1 then phase 2 with phase 1's verdict; a
// cluster-member transaction that may commit stays prepared instead.
//
// Stored tables: phase 1 connects every changed handle's physical table to
// the storage transaction (a refusal dooms with 381), then takes the table
// mutex of every stored handle, in handle order (ascending table id). The
// mutexes stay held through phase 2's table commits or rollbacks and the
// storage commit, and are given back only when the handles are freed after
// it, so no reader sees rows before they are durable. A table it did not
// change, and whose check does not read it again at the apply (level 1, or
// a pessimistic table lock record), is taken alone for its check instead
// and given back in phase 1, when nothing is read before phase 2
// (qvtCommitPhase1BeforeEnd) and no table is made or dropped, no file
// restored and nothing distributed; its table lock stays until the end.
//
// With them held, the slots of the new rows are checked to be free still
// (a damaged free-row file may have handed out a slot in use): one that is
// not dooms the transaction with 537 (QVRowWrite.h).
//
// The optimistic check (discipline 0) runs with those mutexes held. A
// connect raises the table's version and holds the table file until the
// storage commit, so nobody else commits the table meanwhile; it may first
// wait for a committer that holds the file. A level-3 writer therefore
// compares the version its connect found (before its own raise) with the
// one it read, not the version after the wait. Level 2 keeps every row it
// read in the row map (QVTStoredRows.cpp), so the row check covers reads
// that statements released.
//
// A commit the storage refuses (IOPhasedCommit's 0 with ENOSPC or EIO) has
// rolled back: it answers 590 "disk full" or 591, and every table it wrote
// back reads its last durable state again before the mutexes go
// (qvptCommitRefused); a table it created never enters the table map.
// So does a commit whose tables' write-back met damage in a table that was
// sound before (a value or an index entry it could not write): it answers
// 537, the storage rolls back, and the damaged table stays marked.
//
// Errors: qvtSetError dooms (failure code and error code set, ok cleared);
// a doomed transaction still reads, must still be ended, and its commit
// rolls back and returns its failure code. qvtSetErrorCode sets only the
// operation's code, which most operations clear when they start. The
// failure code stays until the end; phase 2 returns the one it had when
// phase 2 began.
//
// Threads: a transaction, its handles and rows are used by one thread at a
// time. The lock-wait fields are guarded by the database's lockWaitMutex;
// everything else belongs to that thread. Locks of the database: see
// QVTDatabase.h.
#pragma once

#include <cstdint>

#include "QVTDatabase.h"
#include "QVTKinds.h"

struct IOSystem;
struct IOTransaction;
struct QVTTableHandle;
struct QVTTransactionLogFile;

struct QVTTransaction {
  QVTDatabase* database;
  QVTTransaction* next;  // the database's list
  QVTTransaction* previous;
  uint32_t shard;  // which of the database's lists
  int32_t nextTemporaryId;       // QVTFirstTemporaryTableId at begin, counts down
  QVTTableHandle* firstHandle;   // sorted by table id ascending
  uint32_t mode;
  uint32_t isolation;
  uint32_t access;
  uint32_t discipline;
  int32_t ok;
  uint32_t failureCode;
  int32_t errorCode;
  int32_t changed;
  IOSystem* system;
  IOTransaction* storageTransaction;  // made when first needed
  QVTSnapshotRef* snapshot;           // mode 4 only
  uint32_t snapshotPinned;            // counted in its list's pinnedReaders, not in the reference's count
  int32_t number;
  QVTTransactionLogFile* log;  // a read-write transaction's record when the database keeps a log
  uint32_t logged;
  uint32_t member;  // level 5
  uint32_t phase1;
  uint32_t distributed;
  uint32_t restoredFiles;  // qvtRestoreFiles replaced the database's files
  uint32_t mayCommit;
  const int32_t* cancel;  // the caller's; non-zero asks long operations to stop (477)
  void* owner;            // the caller's context, kept for observers
  // Lock-wait fields, under the database's lockWaitMutex.
  void* lockWaitTable;
  int32_t lockWaitRow;  // 0x5FFFFFFF the whole table, -1 nothing
  uint32_t lockWaitMode;
  uint32_t lockWaitKind;  // 2 write, 1 read
  uint32_t lockWaitDiscipline;
};

// Whether begin accepts the pair (see above).
bool qvtTransactionModeSupported(uint32_t isolation, uint32_t discipline);
QVTTransaction* qvtBeginTransaction(QVTDatabase* database, uint32_t isolation, uint32_t access, uint32_t discipline,
                                    const int32_t* cancel, void* owner);
// The failure code, 0 when none.
uint32_t qvtCommitPhase1(QVTTransaction* transaction);
// The same for a caller that reads nothing more before qvtEndTransaction
// (qvtCommitTransaction's own phase 1): the tables whose hold serves no
// check are given back in it (see above).
uint32_t qvtCommitPhase1BeforeEnd(QVTTransaction* transaction);
// The failure code the transaction had when phase 2 began; frees it.
uint32_t qvtEndTransaction(QVTTransaction* transaction, int commit);
uint32_t qvtCommitTransaction(QVTTransaction* transaction);
void qvtRollbackTransaction(QVTTransaction* transaction);

void qvtSetError(QVTTransaction* transaction, uint32_t code);
// The text of a transaction error number (QVTKinds.h): "" for 0,
// "unknown error" for a number that is none of them.
const char* qvtErrorText(uint32_t code);
inline void qvtSetErrorCode(QVTTransaction* t, int32_t code) { t->errorCode = code; }
inline void qvtClearErrorCode(QVTTransaction* t) { t->errorCode = 0; }
// The storage transaction, made when missing.
IOTransaction* qvtStorageTransaction(QVTTransaction* transaction);

inline uint32_t qvtTransactionMode(const QVTTransaction* t) { return t->mode; }
inline uint32_t qvtLockingDiscipline(const QVTTransaction* t) { return t->discipline; }
inline uint32_t qvtTransactionAccess(const QVTTransaction* t) { return t->access; }
inline uint32_t qvtIsMemberTransaction(const QVTTransaction* t) { return t->member; }
inline uint32_t qvtTransactionFailure(const QVTTransaction* t) { return t->failureCode; }
inline int32_t qvtErrorCode(const QVTTransaction* t) { return t->errorCode; }
inline bool qvtTransactionOk(const QVTTransaction* t) { return t->ok != 0; }

// The transaction's log record. Each does nothing when the transaction has
// none: a read-only one, or any while the database keeps no log.
void qvtSetLogSessionInfo(QVTTransaction* transaction, int32_t number, const char* first, const char* second,
                          const char* third);
void qvtLogStatement(QVTTransaction* transaction, const char* text, uint32_t length);
void qvtLogValue(QVTTransaction* transaction, const void* bytes, uint32_t length, const char* text,
                 uint32_t textLength);
// A data record of length + remaining bytes whose remaining bytes follow
// through qvtLogRaw; blockSize: the caller's pieces, for enciphering.
void qvtLogStreaming(QVTTransaction* transaction, const void* bytes, uint32_t length, uint32_t remaining,
                     uint32_t blockSize);
void qvtLogRaw(QVTTransaction* transaction, const char* text, uint32_t length);
void qvtDiscardTransactionLog(QVTTransaction* transaction);

// The storage commit's hooks (context: the transaction). Without a log
// writer or a roll-forward reader on the database the hook logs nothing
// and returns 0, so the transaction version stays.
int qvtLogCommitHook(void* transaction, uint32_t version, uint8_t* phaseContext, uint32_t size);
void qvtLogCommitDone(void* transaction, uint32_t version);
