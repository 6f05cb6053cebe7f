// The free-row handler of a table: which row indexes (slots of the table
// file) are free, handing one out for each new row and taking back the
// index of each deleted one.
//
// The free set lives in two places:
//   out of core  a KSPagedBTree of runs (start, count; two big-endian 32-bit
//                words) in a file of its own (IO file type 2) with 512-byte
//                pages, the durable record of every free index below the
//                first unused index. It has no header: its root, depth,
//                count, free-page list and page end are the six-word saved
//                state that the table keeps in its own header.
//   in core      a KSVoidBTree of runs below the in-core limit: indexes
//                handed out before (from the tree or past its end) that
//                became free again through a committed delete or a
//                rolled-back insert. Lost on close; the tree or the first
//                unused index still covers them.
// Both trees order runs by start; a search for index k lands on the run
// that holds k or ends just before it (k = start + count counts as equal),
// so that freeing k finds the run it extends.
//
// Indexes are handed out from the lowest in-core run, else from the tree
// upwards from the in-core limit, else from the first unused index. Handing
// out never changes the tree; qvtfhUseIndex takes the index out of it when
// the row slot is created.
//
// Invariants: runs of one tree never overlap and never touch (touching runs
// merge); no tree run ends at the first unused index; in-core runs lie below
// the in-core limit.
//
// Life: qvtfhCreateOutCore (a new table; file, cache and tree open) or
// qvtfhOpen (the file is opened by the first operation that needs it);
// per storage transaction a QVFreeIndexTransaction that qvtfhCommit or
// qvtfhRollback ends; qvtfhClose.
//
// A commit is settled before the storage commits it: qvtfhCommit puts the
// deleted rows' indexes in core at once, and keeps the transaction's lists
// on the handler until the storage answers (one commit at a time: the
// table's files stay connected to it until then). qvtfhCommitDurable
// drops them; qvtfhCommitRefused takes the deleted indexes out of core
// again (their rows are still there) and gives back the inserted ones.
//
// After a storage rollback (qvtfhReopen) the out-of-core state is read
// again from the saved words, while the in-core runs and the limit stay:
// every in-core index is free in the last committed files as well (freed
// by a durable commit, or handed out since and given back), and indexes
// below the limit that are in no run are held by open transactions.
//
// The file is outside input: the table checks it whole at its open
// (qvtfhCheck) and refuses it when damaged. An index freed twice, a last
// run that does not end at the freed last index, or overlapping in-core
// runs (a slot's in-use flag that disagrees with the free set) mark the
// handler damaged (the first is logged) and change nothing. So does a tree
// page read back damaged later (after a failed device write; through the
// tree's damage hook), a run handed out past the last slot, or a file that
// cannot be opened: from then on no operation changes the tree, handing
// out answers kQVNoFreeIndex, the walk of used indexes ends, and a commit
// saves an empty set (every slot counts as used; none is handed out
// twice), until the table is opened again (qvtfhReopen keeps the mark).
//
// Fatal (ksBugCheck): the file cannot be created or connected, or opened
// to be unlinked, moved or enciphered.
//
// Concurrency: none inside. The physical table calls every operation with
// its mutex held, which also covers the cache and tree of the file.
#pragma once

#include <cstdint>

struct IOFile;
struct IOSnapshot;
struct IOSystem;
struct IOTransaction;
struct KSPageAccess;
struct KSPagedBTree;
struct KSVoidBTree;

constexpr uint32_t kQVNoRowIndex = 0x40000000;
constexpr int32_t kQVFreeRowFileType = 2;
constexpr uint32_t kQVFreeRowPageSize = 512;
constexpr int kQVFreeRunsPerChunk = 256;
constexpr uint32_t kQVSpareRunChunks = 4;
constexpr int kQVFreeSavedWords = 6;

struct QVFreeRun {
  uint32_t start;
  uint32_t count;
};

// A list of runs in chunks of 256; consecutive indexes share a run.
struct QVFreeRunChunk {
  QVFreeRunChunk* next;
  QVFreeRun runs[kQVFreeRunsPerChunk];
};

struct QVFreeRunList {
  QVFreeRunChunk* first;
  QVFreeRunChunk* current;
  uint32_t count;  // runs in the current chunk
};

struct QVFreeHandler {
  int32_t retainCount;
  int32_t fileNumber;
  // As of the last commit (or as opened):
  uint32_t freePageList;  // 0xFFFFFFFF when none
  uint32_t pageEnd;
  uint32_t treeDepth;
  uint32_t treeRoot;
  uint32_t treeCount;
  bool open;  // file, cache and tree
  uint32_t inCoreLimit;
  uint32_t firstUnused;
  KSVoidBTree* inCore;  // values: QVFreeRun, each allocated on its own
  IOSystem* system;
  IOSnapshot* snapshot;  // a versioned reader's, or null
  IOFile* file;
  bool unlinkOnClose;
  KSPageAccess* access;
  KSPagedBTree* tree;
  // Set when the file or the runs met damage after the open (the first is
  // logged); the table then refuses to connect (QVPhysicalTable.h).
  bool damaged;
  // The lists of the last qvtfhCommit, until the storage answers it.
  QVFreeRunList lastFreed;  // its free-on-commit runs, in core since
  QVFreeRunList lastTaken;  // its free-on-rollback runs
  // Chunks of ended lists kept for the next transactions' lists (linked by
  // next, at most kQVSpareRunChunks): nearly every insert starts a list,
  // and a chunk from the shared zone cost each one an allocation and a free
  // under the table mutex.
  QVFreeRunChunk* spareChunks;
  uint32_t spareCount;
};

// What one transaction did with a handler. Made zeroed by the table.
struct QVFreeIndexTransaction {
  uint32_t touched;
  QVFreeHandler* handler;
  QVFreeRunList freeOnCommit;    // deleted rows, free once committed
  QVFreeRunList freeOnRollback;  // handed-out indexes, free again on rollback
};

QVFreeHandler* qvtfhCreateOutCore(QVFreeHandler* handler, IOTransaction* transaction, uint16_t zone);
// saved: file number, free-page list, page end, tree depth, root, count.
// Null when the words are no state a handler could have saved (positions
// off the 512-byte grid, a free list or root at or past the page end, a
// depth above 12, an empty tree with a root or a count).
QVFreeHandler* qvtfhOpen(QVFreeHandler* handler, IOSystem* system, IOSnapshot* snapshot,
                         const uint32_t saved[kQVFreeSavedWords], uint32_t firstUnused);
// After a storage rollback: the out-of-core state of the saved words
// again, with the in-core runs and the hand-out limit kept (see above), so
// that no index handed out before is handed out twice and none given back
// is lost. Null as qvtfhOpen.
QVFreeHandler* qvtfhReopen(QVFreeHandler* handler, const uint32_t saved[kQVFreeSavedWords], uint32_t firstUnused);
void qvtfhSaveState(const QVFreeHandler* handler, uint32_t saved[kQVFreeSavedWords]);
// The stored tree of a handler just opened, read whole from its file: null
// when it is one a handler could have written, else what is wrong (a page
// off the grid or past the file, a page named twice, a count that does not
// fit its page, runs out of order, overlapping or past the first unused
// index, a number of runs other than the saved count).
const char* qvtfhCheck(QVFreeHandler* handler);
void qvtfhOpenOutCore(QVFreeHandler* handler);
// False (the handler damaged) when its file cannot be opened.
bool qvtfhConnect(QVFreeHandler* handler, IOTransaction* transaction);

// kQVNoFreeIndex (the handler damaged) when its file cannot be opened.
constexpr uint32_t kQVNoFreeIndex = 0xFFFFFFFFu;
uint32_t qvtfhAllocIndex(QVFreeHandler* handler, QVFreeIndexTransaction* transaction, bool noRollback);
void qvtfhFreeIndexAtCommit(QVFreeHandler* handler, QVFreeIndexTransaction* transaction, uint32_t index);
void qvtfhFreeIndex(QVFreeHandler* handler, uint32_t index);
void qvtfhUseIndex(QVFreeHandler* handler, uint32_t index);
void qvtfhInsertElement(QVFreeHandler* handler, const QVFreeRun* run);
// The touched flag: true makes the table rewrite its header. The
// transaction's lists move to the handler until one of the two below.
bool qvtfhCommit(QVFreeHandler* handler, QVFreeIndexTransaction* transaction);
// The storage made the last commit durable.
void qvtfhCommitDurable(QVFreeHandler* handler);
// The storage refused the last commit and rolled it back: its deleted
// indexes leave the in-core runs, its inserted ones join them. Then
// qvtfhReopen reads the out-of-core state again.
void qvtfhCommitRefused(QVFreeHandler* handler);
void qvtfhRollback(QVFreeHandler* handler, QVFreeIndexTransaction* transaction);
uint32_t qvtfhFirstUnused(const QVFreeHandler* handler);
// The next index after a in use, kQVNoRowIndex at the end.
uint32_t qvtfhNextUsedIndex(QVFreeHandler* handler, uint32_t a);

bool qvtfhSetDiskZone(QVFreeHandler* handler, uint16_t zone);
int qvtfhSetCipher(QVFreeHandler* handler, int kind, int random, const uint8_t* key, const volatile int* cancel);
int qvtfhClearCipher(QVFreeHandler* handler, const volatile int* cancel);
void qvtfhSetUnlinkOnClose(QVFreeHandler* handler);
// Unlinks the free-row file in the transaction it is connected to (a
// dropped table); true for a handler without a file.
bool qvtfhUnlink(QVFreeHandler* handler);
// Releases everything; the record itself is the table's.
void qvtfhClose(QVFreeHandler* handler);

// Appends index to a list (the list helper of the transaction record).
void qvtfhAppendToList(QVFreeRunList* list, uint32_t index);
void qvtfhFreeList(QVFreeRunList* list);
