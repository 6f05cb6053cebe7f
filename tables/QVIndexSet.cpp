// Dispatch of the index set interface by kind.
#include "QVIndexSet.h"

#include <atomic>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"

namespace {

// Routes each index set call to the function table of the kind that owns the set, member or
// cursor. These two atomic pointers are the registry: qvixRegisterKind fills them, and only
// creating and opening read them, choosing by the kind flag or by the magic at the start of the
// file. Every later call goes through the table pointer held in the object itself and never
// returns to the registry. A kind must therefore be registered before the first create or open
// that needs it, and withdrawing it does not redirect objects already open.
std::atomic<const QVIndexOperations*> expandedKind{nullptr};
std::atomic<const QVIndexOperations*> pagedKind{nullptr};

// Null means either a magic of neither kind or a known kind with no table registered; callers
// cannot tell the two apart.
const QVIndexOperations* kindOf(uint32_t magic) {
  if (magic == kQVExpandedIndexMagic) return expandedKind.load();
  if (magic == kQVPagedIndexMagic) return pagedKind.load();
  return nullptr;
}

// The first word of the file names its kind; the reference taken to read
// it is closed again, since a kind's open takes its own.
const QVIndexOperations* kindOfFile(IOFile* file, int32_t number) {
  // Both open functions pass their file straight in, so a failed file open ends here, with no
  // reference to close.
  if (!file) return nullptr;
  uint8_t word[4];
  const QVIndexOperations* ops = nullptr;
  // A failed read leaves ops null and logs nothing here; the message below is only for a word that
  // was read but has no table.
  if (IORead(file, 0, word, 4)) {
    // Decoding as big-endian makes the test independent of the host: file bytes 3B BE 3B BE give
    // 0x3BBE3BBE, the paged kind.
    uint32_t magic = load_be32(word);
    ops = kindOf(magic);
    if (!ops)
      ksLogMessage("qvixOpen: index file %d has magic 0x%08x, no index kind opens it", int(number), unsigned(magic));
  }
  // Reached after a failed read and an unknown magic as well, so the reference is given back on
  // every path past the null test.
  IOCloseFile(file);
  return ops;
}

}  // namespace

// The slot is picked by the magic argument and not by ops->magic, so a null ops can still name the
// kind to withdraw.
void qvixRegisterKind(uint32_t magic, const QVIndexOperations* ops) {
  if (magic == kQVExpandedIndexMagic) expandedKind.store(ops);
  else if (magic == kQVPagedIndexMagic) pagedKind.store(ops);
  else ksBugCheck("qvixRegisterKind: unknown kind 0x%08x", unsigned(magic));
}

// Only 0 selects the paged kind: a flag of 1 or -1 both look up 0x6BBE6BBE, the expanded one.
QVTableIndex* qvixCreate(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table, int kindFlag) {
  const QVIndexOperations* ops = kindOf(kindFlag == 0 ? kQVPagedIndexMagic : kQVExpandedIndexMagic);
  if (!ops) {
    ksLogMessage("%s", "qvixCreate: this index kind is not available");
    return nullptr;
  }
  return ops->create(transaction, zone, table);
}

QVTableIndex* qvixOpen(IOSystem* system, QVPhysicalTable* table, int32_t number) {
  const QVIndexOperations* ops = kindOfFile(IOOpenFile(system, number), number);
  // One null stands for a file that did not open, a failed read and a kind without a table; the
  // kind's open then starts again from the file number.
  return ops ? ops->open(system, table, number) : nullptr;
}

QVTableIndex* qvixOpenInSnapshot(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t number) {
  // The magic is read through the same snapshot that the kind's openInSnapshot receives, not
  // through the live system.
  const QVIndexOperations* ops = kindOfFile(IOOpenFileInSnapshot(snapshot, number), number);
  return ops ? ops->openInSnapshot(snapshot, table, number) : nullptr;
}

uint32_t qvixKind(const void* object) {
  // Sets, members and cursors all start with the operations pointer, so one cast serves all three;
  // the object must not be null.
  return (*static_cast<const QVIndexOperations* const*>(object))->magic;
}

// With a null set the answer is null, so a walk over the indexes ends before it starts.
// qvixNextIndex has no such test and needs a real member.
QVIndexMember* qvixFirstIndex(QVTableIndex* s) { return s ? s->operations->firstIndex(s) : nullptr; }
int32_t qvixFileNumber(QVTableIndex* s) { return s->operations->fileNumber(s); }
bool qvixUnlink(QVTableIndex* s) { return s->operations->unlink(s); }
void qvixRelease(QVTableIndex* s) { s->operations->release(s); }
bool qvixConnect(QVTableIndex* s, IOTransaction* t) { return s->operations->connect(s, t); }
bool qvixCommit(QVTableIndex* s) { return s->operations->commit(s); }
bool qvixRollback(QVTableIndex* s) { return s->operations->rollback(s); }
bool qvixSetDiskZone(QVTableIndex* s, uint16_t zone, uint16_t oldZone) {
  return s->operations->setDiskZone(s, zone, oldZone);
}
int qvixSetCipher(QVTableIndex* s, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  return s ? s->operations->setCipher(s, kind, random, key, cancel) : 1;
}
int qvixClearCipher(QVTableIndex* s, const volatile int* cancel) {
  return s ? s->operations->clearCipher(s, cancel) : 1;
}
void qvixPreload(QVTableIndex* s) { s->operations->preload(s); }

// Member calls dispatch through the member's own pointer, so the caller need not have the set at
// hand.
void qvixSetCacheParameters(QVIndexMember* m, QVIndexCacheParameters* p) { m->operations->setCacheParameters(m, p); }
void qvixGetCacheParameters(QVIndexMember* m, QVIndexCacheInfo* i) { m->operations->getCacheParameters(m, i); }
QVIndexMember* qvixFindIndex(QVTableIndex* s, int32_t id) { return s->operations->findIndex(s, id); }
QVIndexMember* qvixNextIndex(QVIndexMember* m) { return m->operations->nextIndex(m); }
int32_t qvixIndexId(QVIndexMember* m) { return m->operations->indexId(m); }
uint32_t qvixColumnCount(QVIndexMember* m) { return m->operations->columnCount(m); }
const uint32_t* qvixColumns(QVIndexMember* m) { return m->operations->columns(m); }
uint32_t qvixDistinctValues(QVIndexMember* m, uint32_t n) { return m->operations->distinctValues(m, n); }
void qvixColumnDropped(QVTableIndex* s, uint32_t c) { s->operations->columnDropped(s, c); }
// Dispatch goes by the set, the third argument; the transaction and zone before it are only handed
// on.
QVIndexMember* qvixAddIndex(IOTransaction* t, uint16_t zone, QVTableIndex* s, int32_t id, uint32_t n,
                            const uint32_t* columns, int32_t flag) {
  return s->operations->addIndex(t, zone, s, id, n, columns, flag);
}
bool qvixDropIndex(QVTableIndex* s, int32_t id) { return s->operations->dropIndex(s, id); }
bool qvixLoadSorted(QVIndexMember* m, KSVoidBTree* rows, const uint32_t* counts, const volatile int* cancel) {
  return m->operations->loadSorted(m, rows, counts, cancel);
}
// The bitmap c is passed on untouched. Column 0 is 0x80000000 of word 0 and column 33 is
// 0x40000000 of word 1; a null bitmap stands for every column.
bool qvixInsertRow(QVTableIndex* s, QVPhysicalRow* r, const uint32_t* c) { return s->operations->insertRow(s, r, c); }
bool qvixRemoveRow(QVTableIndex* s, QVPhysicalRow* r, const uint32_t* c) { return s->operations->removeRow(s, r, c); }
// The set is needed only here; later cursor calls dispatch through the cursor's own pointer.
QVIndexSetCursor* qvixOpenCursor(void* lockRecord, QVTableIndex* s, int32_t id) {
  return s->operations->openCursor(lockRecord, s, id);
}
bool qvixPosition(QVIndexSetCursor* c, uint32_t n, const QVIndexKeyItem* v, uint32_t mode) {
  return c->operations->position(c, n, v, mode);
}
uint32_t qvixNextRow(QVIndexSetCursor* c) { return c->operations->nextRow(c); }
uint32_t qvixCompareCurrent(QVIndexSetCursor* c, int32_t code, uint32_t n, const QVIndexKeyItem* v, int32_t* null) {
  return c->operations->compareCurrent(c, code, n, v, null);
}
void qvixCloseCursor(QVIndexSetCursor* c) { c->operations->closeCursor(c); }
bool qvixCheck(QVTableIndex* s) { return s->operations->check(s); }
void qvixCacheStatistics(QVTableIndex* s, uint32_t* pages, uint32_t* cached, uint32_t* reads, uint32_t* requests,
                         uint32_t* evictions, uint32_t* written) {
  s->operations->cacheStatistics(s, pages, cached, reads, requests, evictions, written);
}
uint32_t qvixDefaultCacheMaximum(QVIndexMember* m) { return m->operations->defaultCacheMaximum(m); }
uint32_t qvixDefaultCacheMinimum(QVIndexMember* m) { return m->operations->defaultCacheMinimum(m); }
// Takes one member where qvixRemoveRow takes the whole set.
bool qvixRemoveRowIndex(QVIndexMember* m, QVPhysicalRow* r, const uint32_t* c) {
  return m->operations->removeRowIndex(m, r, c);
}
bool qvixCommitIndex(QVIndexMember* m) { return m->operations->commitIndex(m); }
bool qvixDeleteAllRows(QVTableIndex* s) { return s->operations->deleteAllRows(s); }
uint32_t qvixCurrentIfBelow(QVIndexSetCursor* c, int32_t inclusive, uint32_t n, const QVIndexKeyItem* v,
                            const QVIndexKeyItem* bound) {
  return c->operations->currentIfBelow(c, inclusive, n, v, bound);
}
uint32_t qvixCurrentIfMatches(QVIndexSetCursor* c, QVIndexTestFunction test, void* w1, void* w2) {
  return c->operations->currentIfMatches(c, test, w1, w2);
}
uint32_t qvixCurrentIfPrefixMatches(QVIndexSetCursor* c, uint32_t n, const QVIndexKeyItem* v, QVIndexTestFunction test,
                                    void* w1, void* w2) {
  return c->operations->currentIfPrefixMatches(c, n, v, test, w1, w2);
}
uint32_t qvixEstimatePosition(QVIndexSetCursor* c, uint32_t w) { return c->operations->estimatePosition(c, w); }
uint32_t qvixCurrentRowIndex(QVIndexSetCursor* c, uint32_t w) { return c->operations->currentRowIndex(c, w); }
uint32_t qvixLast(QVIndexSetCursor* c) { return c->operations->last(c); }
QVPhysicalRow* qvixFillRow(QVIndexSetCursor* c) { return c->operations->fillRow(c); }
// A null result alone does not tell a NULL column from a cursor without a current entry.
const uint8_t* qvixCurrentKeyValue(QVIndexSetCursor* c, uint32_t key, uint32_t* length) {
  return c->operations->currentKeyValue(c, key, length);
}
