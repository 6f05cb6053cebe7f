// The expanded kind over the storage system: the operations of its sets,
// members and cursors, with storage files, the table's row layout and the
// table's value store.
//
// Life of a member's file:
//   added    IOCreateFile in the adding storage transaction, header written,
//            size set to the page end; a second handle is opened and
//            connected (the member's), the creating one closed
//   commit   pages, then the header with the link to the next member
//   rollback a member added in the transaction is freed; its file goes with
//            the storage transaction. The table rereads its whole set when
//            rows were written, so an older member's pages are never kept
//            past a rollback of the storage writes beneath them
//   dropped  IOUnlinkFile, member freed; the member before it rewrites its
//            link at the next commit
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSVoidBTree.h"
#include "QVExpandedIndex.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"
#include "QVValueStore.h"

namespace {

// The operation table speaks of sets, members and cursors in generic types, while this kind works
// on its own structures. These casts check nothing, so a pointer must come from this kind's own
// operations.
QVExpandedIndexSet* asSet(QVTableIndex* s) { return reinterpret_cast<QVExpandedIndexSet*>(s); }
QVTableIndex* asTableIndex(QVExpandedIndexSet* s) { return reinterpret_cast<QVTableIndex*>(s); }
QVExpandedColumnIndex* asMember(QVIndexMember* m) { return reinterpret_cast<QVExpandedColumnIndex*>(m); }
QVIndexMember* asIndexMember(QVExpandedColumnIndex* m) { return reinterpret_cast<QVIndexMember*>(m); }
QVExpandedCursor* asCursor(QVIndexSetCursor* c) { return reinterpret_cast<QVExpandedCursor*>(c); }

// ---- The table's value store ----------------------------------------------

// The table is the context, not its store: a rollback opens the store anew.
const uint8_t* loadValue(void* context, uint64_t valueIndex, uint32_t* length) {
  QVCompactDope* store = qvptValueStore(static_cast<QVPhysicalTable*>(context));
  // *length is left alone when nullptr is returned, so callers set it to 0 beforehand or ignore
  // it.
  if (!store || valueIndex == kQVNoValue) return nullptr;
  uint8_t* value = qvtdGetValue(store, valueIndex);
  if (value) *length = qvtdValueLength(value);
  return value;
}
void releaseValue(void* context, const uint8_t* value) {
  qvtdReleaseValue(qvptValueStore(static_cast<QVPhysicalTable*>(context)), const_cast<uint8_t*>(value));
}
QVExpandedValueLoader loaderOf(QVPhysicalTable* table) { return {table, loadValue, releaseValue}; }

// A member's page cache tells its table of damage; one met while the
// member was opened is told at once.
void tableDamaged(void* table, const char* what) {
  qvptMarkDamaged(static_cast<QVPhysicalTable*>(table), "expanded index: %s", what);
}
// The sink is set before the flag is read. Later damage then reaches the table through the sink,
// and damage from the opening through the flag.
void reportDamageTo(QVExpandedColumnIndex* m, QVPhysicalTable* table) {
  qvtpaSetDamageSink(m->cache, tableDamaged, table);
  if (m->cache->damaged) tableDamaged(table, "damaged when opened");
}

// ---- Members ----------------------------------------------------------------

void freeMember(QVExpandedColumnIndex* m) {
  // The handle is read before the member is freed, and closed only afterwards because the member's
  // page cache works on that file.
  IOFile* file = m->ioFile;
  qveiFreeColumnIndex(m);
  if (file) IOCloseFile(file);
}

// The stored key bytes of a physical row, as a key record copies them.
QVExpandedRowImage imageOf(QVExpandedColumnIndex* m, QVPhysicalRow* row, std::vector<QVIndexKeyItem>* items) {
  // The image holds no bytes of its own: it points into *items and into the row's data. Both must
  // outlive it, which is why the caller supplies the vector.
  QVPhysicalTable* t = m->table;
  const QVTRowLayout* l = qvptRowLayout(t);
  items->resize(m->n);
  for (uint32_t i = 0; i < m->n; ++i) {
    const uint32_t c = m->columns[i].column;
    // The column must be loaded before its null flag and bytes are read from the row.
    qvptMakeColumnLoaded(t, row, c, 0);
    if (qvptColumnIsNull(l, row->data, c)) (*items)[i] = {nullptr, 0};
    else (*items)[i] = {qvptRowImage(l, row->data) + l->columns[c].offset, m->columns[i].storedLength};
  }
  return {qvptRowDataIndex(row->data), items->data()};
}

// ---- Opening a chain -----------------------------------------------------------

struct Opening {
  IOSystem* system;
  IOSnapshot* snapshot;
  QVPhysicalTable* table;
};

bool openStorageFile(void* context, int32_t number, QVPagesFile* file) {
  auto* o = static_cast<Opening*>(context);
  // With a snapshot, the chain's files are opened as that snapshot shows them; otherwise they are
  // opened from the running system.
  IOFile* f = o->snapshot ? IOOpenFileInSnapshot(o->snapshot, number) : IOOpenFile(o->system, number);
  if (!f) return false;
  *file = qvtpaStorageFile(f);
  return true;
}
void closeStorageFile(void*, QVPagesFile* file) { IOCloseFile(static_cast<IOFile*>(file->file)); }
bool tableKeyColumns(void* context, const uint32_t* numbers, uint32_t n, std::vector<QVExpandedKeyColumn>* out) {
  return qveiTableKeyColumns(static_cast<Opening*>(context)->table, numbers, n, out);
}

QVTableIndex* openSet(IOSystem* system, IOSnapshot* snapshot, QVPhysicalTable* table, int32_t number) {
  // This context lives only as long as the call and serves the opening of the chain. The value
  // loader gets the table as its context instead, because members go on using it later.
  Opening o{system, snapshot, table};
  QVExpandedFiles files{&o, openStorageFile, tableKeyColumns, qvptCompareFunction(table), loaderOf(table),
                        closeStorageFile};
  QVExpandedIndexSet* set = qveiOpenChain(number, files);
  set->table = table;
  for (QVExpandedColumnIndex* m : set->members) {
    m->table = table;
    // The page cache holds the handle that openStorageFile returned. The member notes it too, so
    // that freeMember can close it.
    m->ioFile = static_cast<IOFile*>(m->cache->file.file);
    reportDamageTo(m, table);
  }
  // Without its first file the table's index set cannot be used at all.
  if (set->members.empty()) {
    delete set;
    return nullptr;
  }
  return asTableIndex(set);
}

// Writes one part of a new header; false (logged) when the file refuses it.
bool writeHeaderPart(IOFile* file, const std::vector<uint8_t>& header, uint64_t from, uint64_t length,
                     const char* message) {
  // Offsets in the buffer and in the file are the same, so the parts can be written one after
  // another from a single header image.
  if (IOWrite(file, from, header.data() + from, length)) return true;
  ksLogMessage("%s", message);
  return false;
}

// ---- The order check -----------------------------------------------------------

bool checkMember(QVExpandedColumnIndex* m) {
  // Walks the entries in index order and then looks for rows the walk did not meet, so both
  // surplus and missing entries show up. It logs a finding and carries on, so one run can report
  // several.
  QVPhysicalTable* t = m->table;
  bool sound = true;
  // One flag per possible row index. It catches duplicates during the walk and gaps after it.
  std::vector<uint8_t> seen(qvptRowIndexLimit(t), 0);
  std::vector<uint8_t> previous, built(m->entrySize);
  std::vector<QVIndexKeyItem> items;
  uint64_t entries = 0;
  // Opened with loadValues, so out-of-line keys come with the entry and the comparison below has
  // them at hand.
  QVExpandedCursor* c = qveiOpenCursorOn(m, true);
  for (qveiPosition(c, 0, nullptr, 0); c->currentRow != kQVIndexNoRow; qveiNextRow(c)) {
    const uint32_t r = c->currentRow;
    ++entries;
    // The first entry has no predecessor to compare with.
    if (!previous.empty()) {
      // The previous entry as a probe must sort before this one.
      std::vector<QVIndexKeyItem> keys(m->n);
      std::vector<const uint8_t*> loaded(m->n, nullptr);
      for (uint32_t i = 0; i < m->n; ++i) {
        uint64_t valueIndex;
        keys[i] = qveiRecordValue(m, previous.data(), i, &valueIndex);
        // The previous entry's out-of-line values were released when the cursor moved, so they are
        // loaded again here and given back after the comparison.
        if (m->columns[i].outOfLine && !qveiRecordColumnIsNull(previous.data(), i)) {
          uint32_t length = 0;
          loaded[i] = m->loader.get(m->loader.context, valueIndex, &length);
          keys[i] = loaded[i] ? QVIndexKeyItem{loaded[i], length} : QVIndexKeyItem{nullptr, 0};
        }
      }
      // The probe carries the previous entry's row index as well as its keys, because a result of
      // 0 is also reported as out of order. Two rows with the same keys must still differ in sort
      // position.
      QVExpandedProbe probe{m->n, keys.data(), qveiRecordRowIndex(previous.data()), 0, kQVIndexNoRow,
                            std::vector<uint8_t>(m->n, 1)};
      if (qveiCompareKey(m, &probe, c->record.data(), 0) >= 0) {
        ksLogMessage("Index %d: row %u is out of order", int(m->id), unsigned(r));
        sound = false;
      }
      for (const uint8_t* v : loaded)
        if (v) m->loader.release(m->loader.context, v);
    }
    // Copied before the row checks, whose continue would otherwise leave an older entry as the
    // predecessor.
    previous = c->record;
    // The range test stands first because r comes from the index file and may lie past the end of
    // seen.
    if (r >= seen.size() || seen[r]) {
      ksLogMessage("Index %d: row %u is not a row or is there twice", int(m->id), unsigned(r));
      sound = false;
      continue;
    }
    seen[r] = 1;
    QVPhysicalRow* row = qvptFetchRow(t, r, 0, 0, nullptr);
    if (!row) {
      ksLogMessage("Row found %d", int32_t(r));
      sound = false;
      continue;
    }
    // The row's keys are built into a record the same way an insertion does, so a plain byte
    // comparison with the stored entry is enough.
    qveiBuildKeyRecord(m, imageOf(m, row, &items), built.data());
    if (built != c->record) {
      ksLogMessage("Index %d: the entry of row %u differs from the row's keys", int(m->id), unsigned(r));
      sound = false;
    }
    qvptReleasePhysicalRow(t, row, 0);
  }
  qveiCloseCursor(c);
  // The other direction: a slot without an entry is fine if it holds no row, and an error if a row
  // can be fetched from it.
  for (uint32_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) continue;
    if (QVPhysicalRow* row = qvptFetchRow(t, i, 0, 0, nullptr)) {
      ksLogMessage("Row not found %d", int32_t(i));
      sound = false;
      qvptReleasePhysicalRow(t, row, 0);
    }
  }
  // The tree's own count is compared with the number of entries walked, rows reported above
  // included.
  if (entries != qvtpbCount(m->tree)) {
    ksLogMessage("Index %d: the tree counts %" PRIu64 " entries, the walk %" PRIu64, int(m->id), qvtpbCount(m->tree),
                 entries);
    sound = false;
  }
  return sound;
}

// ---- Slots ----------------------------------------------------------------------

QVTableIndex* create(IOTransaction*, uint16_t, QVPhysicalTable* table) {
  // A new set has no members and no file of its own. Files come with addIndex, one for each
  // member.
  auto* set = new QVExpandedIndexSet{};
  set->operations = qveiOperations();
  set->table = table;
  return asTableIndex(set);
}
QVTableIndex* open(IOSystem* system, QVPhysicalTable* table, int32_t number) {
  return openSet(system, nullptr, table, number);
}
QVTableIndex* openInSnapshot(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t number) {
  return openSet(IOSnapshotSystem(snapshot), snapshot, table, number);
}

// Marking the member changed lets the commit write the new parameters out with its header.
void setCacheParameters(QVIndexMember* member, QVIndexCacheParameters* parameters) {
  QVExpandedColumnIndex* m = asMember(member);
  qvtpaSetCacheParameters(m->cache, parameters);
  m->changed = true;
}
void getCacheParameters(QVIndexMember* member, QVIndexCacheInfo* info) {
  // Its last two words are the page cache's lookups and hits.
  qvtpaGetCacheInfo(asMember(member)->cache, info);
}

QVIndexMember* findIndex(QVTableIndex* set, int32_t id) { return asIndexMember(qveiFindIndex(asSet(set), id)); }
QVIndexMember* firstIndex(QVTableIndex* set) {
  QVExpandedIndexSet* s = asSet(set);
  return s->members.empty() ? nullptr : asIndexMember(s->members.front());
}
// Finds the member's place by a search of its set, so the member must still belong to it: m->set
// is read first. The last member gives nullptr.
QVIndexMember* nextIndex(QVIndexMember* member) {
  QVExpandedColumnIndex* m = asMember(member);
  const std::vector<QVExpandedColumnIndex*>& all = m->set->members;
  auto at = std::find(all.begin(), all.end(), m);
  return at == all.end() || at + 1 == all.end() ? nullptr : asIndexMember(*(at + 1));
}
int32_t indexId(QVIndexMember* m) { return asMember(m)->id; }
uint32_t columnCount(QVIndexMember* m) { return asMember(m)->n; }
const uint32_t* columnsOf(QVIndexMember* m) { return asMember(m)->columnNumbers.data(); }
uint32_t distinctValues(QVIndexMember* m, uint32_t prefix) { return qveiDistinctValues(asMember(m), prefix); }

// Table columns behind the dropped one move down by one, so stored numbers must follow. If column
// 3 goes, a key on column 5 becomes 4 and a key on column 2 stays. Both copies of the number are
// kept in step.
void columnDropped(QVTableIndex* set, uint32_t column) {
  for (QVExpandedColumnIndex* m : asSet(set)->members) {
    for (uint32_t i = 0; i < m->n; ++i) {
      if (m->columnNumbers[i] <= column) continue;
      m->columnNumbers[i]--;
      m->columns[i].column--;
      m->changed = true;
    }
  }
}

// Builds the file first and joins the member to the set last, so a failure on the way returns
// nullptr and leaves the set as it was.
QVIndexMember* addIndex(IOTransaction* transaction, uint16_t zone, QVTableIndex* set, int32_t id, uint32_t n,
                        const uint32_t* numbers, int32_t) {
  QVExpandedIndexSet* s = asSet(set);
  QVPhysicalTable* t = s->table;
  std::vector<QVExpandedKeyColumn> columns;
  QVExpandedLayout layout;
  // Refuses a duplicate id, a set without a table, a column number the table does not have, and
  // keys for which no layout can be computed. No file exists yet at this point, so nothing has to
  // be undone.
  if (qveiFindIndex(s, id) || !t || !qveiTableKeyColumns(t, numbers, n, &columns) ||
      !qveiComputeLayout(columns.data(), n, &layout))
    return nullptr;
  IOFile* created = IOCreateFile(transaction, kQVExpandedIndexFileType, zone);
  if (!created) {
    ksLogMessage("qveiAddColumnIndex: no index file can be created in zone %u", unsigned(zone));
    return nullptr;
  }
  const int32_t number = IOFileNumber(created);
  std::vector<uint8_t> header = qveiNewHeader(qvptFileNumber(t), id, columns.data(), n, layout);
  // Behind the fixed header lie three arrays of n 4-byte words: column ids, offsets and counters.
  // For n = 3 each takes 12 bytes, so they start 0, 12 and 24 bytes after the fixed part.
  const uint64_t words = 4ull * n;
  // A full disk is the transaction's failure, not the process's.
  bool written = writeHeaderPart(created, header, 0, kQVExpandedHeaderBytes, "qveiAddColumnIndex: Cannot write header") &&
                 writeHeaderPart(created, header, kQVExpandedHeaderBytes, words,
                                 "qveiAddColumnIndex: Cannot write column ids") &&
                 writeHeaderPart(created, header, kQVExpandedHeaderBytes + words, words,
                                 "qveiAddColumnIndex: Cannot write offsets") &&
                 writeHeaderPart(created, header, kQVExpandedHeaderBytes + 2 * words, words,
                                 "qveiAddColumnIndex: Cannot write counters");
  // The chain of && above stops at the first refused write, so the size is set only once the
  // header is complete.
  if (written && !IOSetFileSize(created, layout.pageEnd)) {
    ksLogMessage("%s", "qveiAddColumnIndex: Set size");
    written = false;
  }
  IOFile* file = written ? IOOpenFile(IOTransactionSystem(transaction), number) : nullptr;
  // One exit for a failed write, open or connect. The second handle may be missing, while the
  // creating one is still open and has to be unlinked before it is closed.
  if (!file || !IOConnect(transaction, file)) {
    if (file) IOCloseFile(file);
    IOUnlinkFile(created);
    IOCloseFile(created);
    return nullptr;
  }
  IOCloseFile(created);
  const QVExpandedValueLoader loader = loaderOf(t);
  const char* why = nullptr;
  // The member is opened from the header image in memory, through the same routine that checks
  // stored headers. A refusal here means this code built a bad header, hence the bug check.
  QVExpandedColumnIndex* m = qveiOpenColumnIndexFile(header.data(), header.size(), qvtpaStorageFile(file),
                                                     columns.data(), qvptCompareFunction(t), &loader, &why);
  if (!m) ksBugCheck("qveiAddColumnIndex: a new header is refused: %s", why);
  m->set = s;
  m->table = t;
  reportDamageTo(m, t);
  m->ioFile = file;
  m->fileNumber = number;
  // rollback recognises by this flag the members it has to free.
  m->isNew = true;
  m->changed = true;
  qvtpaAllowWriteBack(m->cache);
  // The member before it links to the new file at the commit.
  if (!s->members.empty()) s->members.back()->changed = true;
  s->members.push_back(m);
  return asIndexMember(m);
}

// Returns false when the id is unknown or the file cannot be unlinked, in both cases with the set
// unchanged.
bool dropIndex(QVTableIndex* set, int32_t id) {
  std::vector<QVExpandedColumnIndex*>& all = asSet(set)->members;
  auto at = std::find_if(all.begin(), all.end(), [id](QVExpandedColumnIndex* m) { return m->id == id; });
  if (at == all.end()) return false;
  // Kept in a variable because the iterator is no longer usable after the erase.
  QVExpandedColumnIndex* m = *at;
  if (m->ioFile && !IOUnlinkFile(m->ioFile)) return false;
  // The first member has no predecessor to relink. Dropping it makes the next one the front, and
  // fileNumber then reports that member's file.
  if (at != all.begin()) (*(at - 1))->changed = true;
  all.erase(at);
  freeMember(m);
  return true;
}

// The set is known by the file of its first member; the others are reached through the links. An
// empty set gives kQVExpandedNoFile.
int32_t fileNumber(QVTableIndex* set) {
  QVExpandedIndexSet* s = asSet(set);
  return s->members.empty() ? kQVExpandedNoFile : s->members.front()->fileNumber;
}
// Goes on after a failure so that the remaining files are still tried. The members themselves stay
// until release.
bool unlinkFiles(QVTableIndex* set) {
  bool all = true;
  for (QVExpandedColumnIndex* m : asSet(set)->members)
    if (m->ioFile && !IOUnlinkFile(m->ioFile)) all = false;
  return all;
}
void release(QVTableIndex* set) {
  QVExpandedIndexSet* s = asSet(set);
  for (QVExpandedColumnIndex* m : s->members) freeMember(m);
  delete s;
}
bool connect(QVTableIndex* set, IOTransaction* transaction) {
  bool all = true;  // every file is tried
  for (QVExpandedColumnIndex* m : asSet(set)->members)
    if (m->ioFile && !IOConnect(transaction, m->ioFile)) all = false;
  return all;
}
bool commit(QVTableIndex* set) {
  qveiCommitSet(asSet(set));
  return true;
}
// New members leave before qveiRollbackSet runs, so that call meets only members that existed
// before the transaction.
bool rollback(QVTableIndex* set) {
  std::vector<QVExpandedColumnIndex*>& all = asSet(set)->members;
  for (auto at = all.begin(); at != all.end();) {
    if (!(*at)->isNew) {
      ++at;
      continue;
    }
    freeMember(*at);
    // erase returns the position after the removed member, so there is no extra step forward here.
    at = all.erase(at);
  }
  qveiRollbackSet(asSet(set));
  return true;
}

// The rows come from the table's sort: each element begins with its row
// index in host order. Keys are read from the rows themselves, so the order
// of the elements only matters for speed.
bool loadSorted(QVIndexMember* member, KSVoidBTree* rows, const uint32_t* counts, const volatile int* cancel) {
  QVExpandedColumnIndex* m = asMember(member);
  QVPhysicalTable* t = m->table;
  bool done = true;
  for (int more = ksvbFirst(rows); more && done; more = ksvbNext(rows)) {
    uint32_t index;
    // Copied rather than read through a cast pointer, since an element need not be aligned for a
    // 4-byte integer.
    std::memcpy(&index, ksvbCurrent(rows), 4);
    QVPhysicalRow* row = qvptFetchRow(t, index, 0, 0, nullptr);
    if (!row) {
      ksLogMessage("qveiLoadSorted: row %u cannot be read", unsigned(index));
      done = false;
      break;
    }
    // No check is asked for, so no report function is needed, and the result is not used.
    qveiInsertPhysicalRow(m, row, nullptr, kQVExpandedNoCheck, nullptr, nullptr);
    qvptReleasePhysicalRow(t, row, 0);
    // The flag is read after the insertion, so a cancelled load stops between rows and returns
    // false. Rows already inserted stay in the tree.
    done = !(cancel && *cancel);
  }
  // When the caller has counted while sorting, its n counters replace those kept during the
  // insertions.
  if (counts) std::copy(counts, counts + m->n, m->counters.begin());
  m->changed = true;
  return done;
}

// The row goes into the members one after another, each taking its own key columns from it through
// imageOf.
bool insertRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed) {
  for (QVExpandedColumnIndex* m : asSet(set)->members)
    qveiInsertPhysicalRow(m, row, changed, kQVExpandedNoCheck, nullptr, nullptr);
  return true;
}
bool removeRowIndex(QVIndexMember* member, QVPhysicalRow* row, const uint32_t* changed) {
  QVExpandedColumnIndex* m = asMember(member);
  // Must live until the removal is done, because the image points into it.
  std::vector<QVIndexKeyItem> items;
  return qveiRemoveRowFromColumnIndex(m, imageOf(m, row, &items), changed);
}
bool removeRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed) {
  for (QVExpandedColumnIndex* m : asSet(set)->members) removeRowIndex(asIndexMember(m), row, changed);
  return true;
}

// A bad member does not end the check. The logged position counts from 0 along the chain, next to
// the member's own id.
bool check(QVTableIndex* set) {
  QVExpandedIndexSet* s = asSet(set);
  bool sound = true;
  int32_t position = 0;
  for (QVExpandedColumnIndex* m : s->members) {
    if (!checkMember(m)) {
      ksLogMessage("Error in index %d with index id %d for table %d\n", position, m->id, qvptFileNumber(s->table));
      sound = false;
    }
    ++position;
  }
  return sound;
}

// Sized by the table's row count when the table is known, otherwise by the entries now in the
// tree. The row count also fits an index that is still being filled.
uint32_t defaultCacheMaximum(QVIndexMember* member) {
  QVExpandedColumnIndex* m = asMember(member);
  return qveiDefaultCacheMaximumFor(m->table ? qvptRowCount(m->table) : qvtpbCount(m->tree), m->entrySize,
                                    qvtpaPageSize(m->cache));
}
uint32_t defaultCacheMinimum(QVIndexMember*) { return kQVExpandedDefaultMinimum; }
bool commitIndex(QVIndexMember* member) {
  qveiCommitColumnIndex(asMember(member));
  return true;
}

// Empties every member: its entries go one by one, its counters to 0.
bool deleteAllRows(QVTableIndex* set) {
  for (QVExpandedColumnIndex* m : asSet(set)->members) {
    // The member's own tree cursor does the work. The loop restarts from the first entry after
    // each deletion and ends when the tree has none, so an empty tree passes straight through. The
    // second reset leaves no position behind.
    qvtpbResetCursor(m->work);
    while (qvtpbFirst(m->work)) qvtpbDeleteAtCursor(m->work);
    qvtpbResetCursor(m->work);
    std::fill(m->counters.begin(), m->counters.end(), 0);
    m->changed = true;
  }
  return true;
}

// Only files now in oldZone are moved. A file in another zone is left where it is and does not
// count as a failure.
bool setDiskZone(QVTableIndex* set, uint16_t zone, uint16_t oldZone) {
  bool all = true;
  for (QVExpandedColumnIndex* m : asSet(set)->members)
    if (m->ioFile && IOFileDiskZone(m->ioFile) == oldZone && !IOSetFileDiskZone(m->ioFile, zone)) all = false;
  return all;
}
// 1 means success, and a member without a file counts as one. The first other result ends the loop
// and is returned as it is, so members before it have been handled and those after it have not.
int setCipher(QVTableIndex* set, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  for (QVExpandedColumnIndex* m : asSet(set)->members) {
    const int r = m->ioFile ? IOSetFileCipher(m->ioFile, kind, random, key, cancel) : 1;
    if (r != 1) return r;
  }
  return 1;
}
// Follows the same result rule as setCipher.
int clearCipher(QVTableIndex* set, const volatile int* cancel) {
  for (QVExpandedColumnIndex* m : asSet(set)->members) {
    const int r = m->ioFile ? IOClearFileCipher(m->ioFile, cancel) : 1;
    if (r != 1) return r;
  }
  return 1;
}
void preload(QVTableIndex* set) {
  for (QVExpandedColumnIndex* m : asSet(set)->members) qvtpaPreload(m->cache);
}

// Cursors.
QVIndexSetCursor* openCursor(void* lockRecord, QVTableIndex* set, int32_t id) {
  // An unknown id gives a null cursor.
  QVExpandedColumnIndex* m = qveiFindIndex(asSet(set), id);
  // A reading context asks for out-of-line key values with every entry.
  return m ? reinterpret_cast<QVIndexSetCursor*>(qveiOpenCursorOn(m, lockRecord != nullptr)) : nullptr;
}
bool position(QVIndexSetCursor* c, uint32_t n, const QVIndexKeyItem* values, uint32_t mode) {
  return qveiPosition(asCursor(c), n, values, mode);
}
uint32_t nextRow(QVIndexSetCursor* c) { return qveiNextRow(asCursor(c)); }
uint32_t compareCurrent(QVIndexSetCursor* c, int32_t code, uint32_t n, const QVIndexKeyItem* values,
                        int32_t* nullFlag) {
  return qveiCompareCurrent(asCursor(c), code, n, values, nullFlag);
}
void closeCursor(QVIndexSetCursor* c) { qveiCloseCursor(asCursor(c)); }
uint32_t currentIfBelow(QVIndexSetCursor* c, int32_t mode, uint32_t n, const QVIndexKeyItem* values,
                        const QVIndexKeyItem* bound) {
  return qveiCurrentIfBelow(asCursor(c), mode, n, values, bound);
}
uint32_t currentIfMatches(QVIndexSetCursor* c, QVIndexTestFunction test, void* a, void* b) {
  return qveiCurrentIfMatches(asCursor(c), test, a, b);
}
uint32_t currentIfPrefixMatches(QVIndexSetCursor* c, uint32_t n, const QVIndexKeyItem* values,
                                QVIndexTestFunction test, void* a, void* b) {
  return qveiCurrentIfPrefixMatches(asCursor(c), n, values, test, a, b);
}
uint32_t estimatePosition(QVIndexSetCursor* c, uint32_t) { return qveiEstimatePosition(asCursor(c)); }
uint32_t currentRowIndex(QVIndexSetCursor* c, uint32_t) { return qveiCurrentRowIndex(asCursor(c)); }
uint32_t last(QVIndexSetCursor* c) { return qveiLast(asCursor(c)); }
QVPhysicalRow* fillRow(QVIndexSetCursor* c) { return qveiFillRow(asCursor(c)); }
const uint8_t* currentKeyValue(QVIndexSetCursor* c, uint32_t key, uint32_t* length) {
  return qveiCurrentKeyValue(asCursor(c), key, length);
}

// Slot 30 stays empty: the kind keeps no such counts of its own.
const QVIndexOperations expandedOperations = {
    .magic = kQVExpandedIndexMagic,
    .create = create,
    .open = open,
    .openInSnapshot = openInSnapshot,
    .setCacheParameters = setCacheParameters,
    .getCacheParameters = getCacheParameters,
    .findIndex = findIndex,
    .firstIndex = firstIndex,
    .nextIndex = nextIndex,
    .indexId = indexId,
    .columnCount = columnCount,
    .columns = columnsOf,
    .distinctValues = distinctValues,
    .columnDropped = columnDropped,
    .addIndex = addIndex,
    .dropIndex = dropIndex,
    .fileNumber = fileNumber,
    .unlink = unlinkFiles,
    .release = release,
    .connect = connect,
    .commit = commit,
    .rollback = rollback,
    .loadSorted = loadSorted,
    .insertRow = insertRow,
    .removeRow = removeRow,
    .openCursor = openCursor,
    .position = position,
    .nextRow = nextRow,
    .compareCurrent = compareCurrent,
    .closeCursor = closeCursor,
    .check = check,
    .cacheStatistics = nullptr,
    .defaultCacheMaximum = defaultCacheMaximum,
    .defaultCacheMinimum = defaultCacheMinimum,
    .removeRowIndex = removeRowIndex,
    .commitIndex = commitIndex,
    .deleteAllRows = deleteAllRows,
    .currentIfBelow = currentIfBelow,
    .currentIfMatches = currentIfMatches,
    .currentIfPrefixMatches = currentIfPrefixMatches,
    .setDiskZone = setDiskZone,
    .estimatePosition = estimatePosition,
    .setCipher = setCipher,
    .clearCipher = clearCipher,
    .preload = preload,
    .currentRowIndex = currentRowIndex,
    .last = last,
    .fillRow = fillRow,
    .currentKeyValue = currentKeyValue,
};

}  // namespace

const QVIndexOperations* qveiOperations() { return &expandedOperations; }
// The table is a constant with static storage, so the registered pointer stays good for the whole
// run.
void qveiRegisterKind() { qvixRegisterKind(kQVExpandedIndexMagic, &expandedOperations); }

// Describes the key columns from the table's current row layout. *out is cleared first, and on a
// false return it may hold the columns before the bad number.
bool qveiTableKeyColumns(QVPhysicalTable* table, const uint32_t* numbers, uint32_t n,
                         std::vector<QVExpandedKeyColumn>* out) {
  const QVTRowLayout* l = qvptRowLayout(table);
  out->clear();
  for (uint32_t i = 0; i < n; ++i) {
    if (numbers[i] >= l->columnCount) return false;
    const QVTLayoutColumn& c = l->columns[numbers[i]];
    // A slot number of 0 or more marks a column whose value is kept out of line. For such a column
    // the key record holds a value index, which the loader turns into the value.
    out->push_back({numbers[i], c.type, c.collation, qvtLayoutColumnStoredSize(l, numbers[i]), c.varying != 0,
                    c.outOfLineSlot >= 0});
  }
  return true;
}

// Turns the row into a key image and hands it to the storage-independent insertion. The image and
// its items need to last only for that call.
bool qveiInsertPhysicalRow(QVExpandedColumnIndex* m, QVPhysicalRow* row, const uint32_t* changed, int check,
                           void* context, QVExpandedReport report) {
  std::vector<QVIndexKeyItem> items;
  return qveiInsertRowInColumnIndex(m, imageOf(m, row, &items), changed, check, context, report);
}

// Gives the table's row with its key columns filled from the cursor's record, so a query that
// needs only those columns can be answered from the index. It returns nullptr when the cursor is
// on no entry.
QVPhysicalRow* qveiFillRow(QVExpandedCursor* c) {
  if (c->currentRow == kQVIndexNoRow) return nullptr;
  QVExpandedColumnIndex* m = c->member;
  QVPhysicalTable* t = m->table;
  // The row index comes from the index file: one past the table's slots is
  // damage, and the cursor stands on no row.
  if (c->currentRow >= qvptRowIndexLimit(t)) {
    qvptMarkDamaged(t, "expanded index %d: an entry names row %u, past the table's slots", int(m->id),
                    unsigned(c->currentRow));
    return nullptr;
  }
  QVPhysicalRow* row = qvptGetRowUnloaded(t, c->currentRow);
  // Guards against filling one row with another's keys: the row's own index must agree with the
  // one in the record.
  if (qvptRowDataIndex(row->data) != qveiRecordRowIndex(c->record.data()))
    ksBugCheck("qveiFillRow: Unexpected rowIndex");
  // The record holds each key column in its stored form; an out-of-line
  // value is loaded from its value index when the row is read.
  for (uint32_t i = 0; i < m->n; ++i) {
    const bool isNull = qveiRecordColumnIsNull(c->record.data(), i);
    // Offsets count from behind the first 4 bytes of the record, so a column with offset 8 starts
    // at byte 12. A null column is passed as nullptr.
    qvptFillColumn(t, row, m->columns[i].column, isNull ? nullptr : c->record.data() + 4 + m->offsets[i],
                   m->columns[i].storedLength);
  }
  return row;
}
