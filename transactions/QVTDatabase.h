// The database object: the one open database of a server process. It owns
// the storage system, the map of open physical tables that every
// transaction shares, the map of committed snapshots that snapshot readers
// hold, the list of open transactions, the key-compare function, the
// transaction log writer and the cluster state.
//
// Life: qvtNewDatabase makes it with one reference, the creator's; every
// begun transaction counts as one until it ends (a list of transactions
// holds one real reference for its own, see QVTTransactionShard);
// qvtReleaseDatabase drops the creator's. The last reference, whoever drops it, closes every
// physical table, releases the storage system and frees the record. The
// process's database (qvtTheDatabase) is the record from its making until
// it is freed.
//
// Locking:
// - systemsLock (recursive) guards the table map, the snapshot map with
//   each reference's count, the log writer's start and stop, and the
//   linking and unlinking of table handles in a transaction's handle list.
// - The open transactions are kept in kTransactionShards lists, each under
//   its own mutex; a thread always links its transactions into the same
//   list, so threads that begin and end transactions at once do not meet
//   on one lock, nor on one cache line (QVTTransactionLists). A list is in
//   begin order; qvtdbTransactions merges them.
// - The retain count and the transaction counter are atomics, and so is
//   restoring, which is set with every list's mutex held and read under
//   one list's mutex by a begin (qvtdbBeginExclusive). A list takes
//   transaction numbers from the counter kTransactionNumberBlock at a time
//   and hands them out under its mutex, so a begin touches no line other
//   threads write: numbers are unique and rise within each list (a
//   thread's transactions are numbered in its begin order), while two
//   threads' transactions need not be numbered in the order they began.
// - lockWaitMutex guards only the lock-wait fields of every transaction and
//   the access of every handle once the handle is in its transaction's list.
// - clusterMutex with clusterCondition guards the cluster's commit state.
// - Snapshot readers: a list pins the newest snapshot's reference (one
//   count of it, made under systemsLock) and counts the readers that begin
//   on it under its own mutex only, so readers that begin while no commit
//   has written a newer version take no lock other threads take. A pin is
//   given up under systemsLock with the list's mutex: by its last reader's
//   end once a newer version exists or the database is closing, by a
//   reader that finds it old and idle, by a commit for every idle pin of
//   an older version (qvtdbDropOldPins), and by a restore or the creator's
//   release for every idle pin: the storage keeps no old version for an
//   idle pin past the next transaction's commit.
// Lock order: systemsLock, then the transaction lists' mutexes in ascending
// order, then lockWaitMutex, then the storage system's own mutexes (a
// snapshot is retained under systemsLock). The storage commit hook runs
// under the storage system's mutex and never takes systemsLock. Nothing
// here is fatal but misuse of the systems lock.
#pragma once

#include <pthread.h>
#include <cstdint>

#include "KSSystemsLock.h"

struct IOSystem;
struct IOSnapshot;
struct KSHashTable;
struct QVTTransaction;
struct QVTTransactionLog;
struct QVTTransactionLogReader;

// Typed comparison of two values (a null pointer is NULL): exactly -1, 0 or
// 1 as the first sorts before, equal to or after the second. Values are the
// big-endian bytes of rows.
typedef int32_t (*QVTCompareFunction)(uint32_t type, int32_t collation, const void* first, uint32_t firstLength,
                                      const void* second, uint32_t secondLength);

// An item of the snapshot map, under the low word of the snapshot's version.
struct QVTSnapshotRef {
  uint32_t count;          // transactions using it, and one for each list pinning it
  IOSnapshot* snapshot;    // retained once, when the reference was made
  struct QVTDatabase* database;
  KSHashTable* tables;     // physical tables opened read-only in the snapshot, by table id
};

// What the cluster code keeps on the database; zero until it joins one.
struct QVTClusterState {
  uint8_t serverId[12];
  char* directory;
  char* name;
  void* members;
  uint32_t versionLocked;
  uint32_t readOnly;  // this member is in the minority
  uint32_t majority;
  uint32_t joined;
  uint32_t addMember;
  QVTTransaction* committing;
};

constexpr uint32_t kTransactionShards = 16;
// Numbers a transaction list takes from the database's counter at once.
constexpr int32_t kTransactionNumberBlock = 64;
// Tables nobody holds that the table map keeps open, the ones opened last.
constexpr uint32_t kRetainedTables = 16;
// Table ids below it are marked as catalogue tables one bit each; naming a
// higher one makes every table at or past it count as one.
constexpr uint32_t kCatalogueIdBound = 1024;

// One list of open transactions, on cache lines of its own: a thread
// beginning and ending transactions writes only its list's lines.
// While it holds transactions the list holds one reference to the
// database for them all, and keeps it when it empties until the database
// is released by its creator, so that a thread beginning and ending
// transactions touches no counter other threads touch.
struct alignas(64) QVTTransactionShard {
  pthread_mutex_t mutex;
  QVTTransaction* first;  // in the order they began
  QVTTransaction* last;
  uint32_t count;            // transactions in the list
  uint32_t holdsReference;   // the list's reference to the database
  int32_t nextNumber;        // the next number of the list's block
  int32_t numbersLeft;       // numbers of the block not handed out yet
  QVTSnapshotRef* pinned;    // the reference this list holds one count of, or null
  uint32_t pinnedReaders;    // readers on pinned, counted here and not in its count
};

// The lists and the counter their blocks of numbers come from. The
// counter has a line of its own, so taking a block does not take from
// every other thread the line of the database's fields a begin reads.
struct QVTTransactionLists {
  QVTTransactionShard shards[kTransactionShards];
  alignas(64) int32_t transactionCounter;  // through std::atomic_ref only; the next block's first number
  // Lists that hold a pin: changed under systemsLock, read by a commit
  // without a lock (qvtdbDropOldPins). Through std::atomic_ref only.
  uint32_t pinnedLists;
};

struct QVTDatabase {
  KSSystemsLock systemsLock;
  int32_t retainCount;  // through std::atomic_ref only; the lists' references included
  uint32_t closing;     // the creator released it; under every list's mutex
  QVTTransactionLists* lists;  // the open transactions (new and delete: over-aligned)
  QVTCompareFunction compare;
  IOSystem* system;
  uint32_t maximumAccess;  // QVTAccessReadOnly or QVTAccessReadWrite
  KSHashTable* tables;     // open physical tables by table id
  // The retained tables' ids, oldest first (systemsLock): a table nobody
  // holds stays open for the next transaction, with its caches, instead of
  // being read again (header, layout, free rows, value store, indexes).
  uint32_t retainedIds[kRetainedTables];
  uint32_t retainedCount;
  KSHashTable* snapshots;  // QVTSnapshotRef by the version's low word
  // null: the database keeps no log. Set beside the commits (the storage's
  // state mutex), read by a beginning transaction without a lock.
  QVTTransactionLog* log;
  // Writers stopped while the database was open: a transaction that began
  // just then may still read one, so each is freed with the database.
  QVTTransactionLog** stoppedLogs;
  uint32_t stoppedLogCount;
  QVTTransactionLogReader* rollForward;  // the reader while rolling forward
  uint32_t logLimit;
  QVTClusterState cluster;
  pthread_mutex_t* clusterMutex;
  pthread_cond_t* clusterCondition;
  pthread_mutex_t* lockWaitMutex;
  // The transaction that has the database to itself (a file restore), or
  // null; through std::atomic_ref only (qvtdbBeginExclusive).
  QVTTransaction* restoring;
  // Set once at creation and never given to another record in the
  // process: caches key by it, since a new record may take an old address.
  uint64_t generation;
  // The catalogue's tables as the layer above names them, bits that are
  // only ever set, and the count of transaction ends that changed one of
  // them: caches of what the catalogue rows say stay good while it stays
  // the same. All through std::atomic_ref only.
  uint64_t catalogueIds[kCatalogueIdBound / 64];
  uint32_t catalogueAll;  // an id past the bound was named
  uint64_t catalogueChanges;
};

// Null for no storage system. The new record also becomes the process's database.
QVTDatabase* qvtNewDatabase(IOSystem* system, uint32_t maximumAccess);
void qvtReleaseDatabase(QVTDatabase* database);
void qvtSetCompareFunction(QVTDatabase* database, QVTCompareFunction compare);
QVTDatabase* qvtTheDatabase();

// For the transaction module. Each takes the mutex of one transaction list,
// and systemsLock only for a snapshot reader that finds no pin of the
// newest version in its list (or leaves an old one idle).
// Adds a transaction: links it last in the calling thread's list, gives it
// the list's next number, +1 reference. For a snapshot reader also retains the
// newest snapshot's reference, through the list's pin when it has one.
// False, with nothing kept, while another transaction has the database to
// itself (qvtdbBeginExclusive).
bool qvtdbAddTransaction(QVTDatabase* database, QVTTransaction* transaction, bool snapshot);
// Unlinks it, drops its snapshot reference and its reference to the
// database; the last reference frees the database.
void qvtdbRemoveTransaction(QVTDatabase* database, QVTTransaction* transaction);
// Takes every transaction list's mutex (ascending), so the open
// transactions stay as they are until qvtdbUnlockTransactions.
void qvtdbLockTransactions(QVTDatabase* database);
void qvtdbUnlockTransactions(QVTDatabase* database);
// The open transactions in begin order (by number), at most room of them,
// into list; returns how many are open. The caller holds the lists' mutexes.
uint32_t qvtdbTransactions(QVTDatabase* database, QVTTransaction** list, uint32_t room);
// Gives up every idle pin of a version older than the newest, so that the
// storage frees what only such a version reads; after a commit. Takes
// systemsLock and each list's mutex, and none while no list holds a pin.
void qvtdbDropOldPins(QVTDatabase* database);
// Closes every retained table nobody holds (keep-open ones stay); the
// next transaction reads them from their files again. Takes systemsLock.
void qvtdbCloseUnusedTables(QVTDatabase* database);
// A file restore has the database to itself from its start to its
// transaction's end: true when transaction is the only open one, and from
// then on no other begins (taken under every list's mutex, read under one).
// Ended by qvtdbEndExclusive, or when the transaction leaves its list.
bool qvtdbBeginExclusive(QVTDatabase* database, QVTTransaction* transaction);
void qvtdbEndExclusive(QVTDatabase* database, QVTTransaction* transaction);
// Closes every physical table of the table map nobody holds, keep-open and
// retained ones too, so that the next opener reads its files again; false
// when one is still held. Takes systemsLock.
bool qvtdbCloseAllTables(QVTDatabase* database);
// The catalogue change counter. A transaction that changed a named table
// raises it at its end (commit or rollback) while it still holds the
// table's mutex, so a reader that reads the counter and then the rows
// cannot pair a newer count with older rows. Never falls back for the
// record's life. Any thread; no lock.
void qvtdbNoteCatalogueTable(QVTDatabase* database, uint32_t tableId);
bool qvtdbIsCatalogueTable(QVTDatabase* database, uint32_t tableId);
uint64_t qvtdbCatalogueChanges(QVTDatabase* database);
void qvtdbCatalogueChanged(QVTDatabase* database);
// The open transactions, for observers and tests.
uint32_t qvtdbTransactionCount(QVTDatabase* database);
// References as the life rule counts them: the creator's, observers' and
// one per open transaction.
int32_t qvtdbRetainCount(QVTDatabase* database);
