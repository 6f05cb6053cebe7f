// Index builds: the in-memory sort of a table's rows by an index key, and
// adding, filling and dropping an index of the table's set.
#include "QVIndexBuild.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSVoidBTree.h"
#include "QVExpandedIndex.h"
#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTKinds.h"
#include "QVTRowLayout.h"
#include "QVTTransaction.h"
#include "QVValueStore.h"

namespace {

constexpr uint32_t align4(uint64_t n) { return uint32_t((n + 3) & ~uint64_t(3)); }
constexpr size_t alignUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

bool outOfLine(const QVSortKeyColumn& c) { return c.storage != QVTStorageInRow; }

bool nullBit(const QVSortedRows* s, uint32_t entry, uint32_t column) {
  const uint64_t bit = uint64_t(entry) * s->layout->columnCount + column;
  return (s->nullBitmap[bit >> 3] & (0x80u >> (bit & 7))) != 0;
}

void setNullBit(QVSortedRows* s, uint32_t entry, uint32_t column) {
  const uint64_t bit = uint64_t(entry) * s->layout->columnCount + column;
  s->nullBitmap[bit >> 3] |= uint8_t(0x80u >> (bit & 7));
}

uint8_t* pointerIn(const uint8_t* record, const QVSortKeyColumn& c) {
  uint8_t* value;
  memcpy(&value, record + c.offset + (c.varying ? 4 : 0), sizeof value);
  return value;
}

// A key column's value and length as the key-compare function takes them.
// Lengths read from a row are cut to what the value can hold, so a damaged
// length word never sends the compare past the value.
const uint8_t* valueOf(const QVSortKeyColumn& c, const uint8_t* record, bool isNull, uint32_t* length) {
  *length = 0;
  if (isNull) return nullptr;
  const uint8_t* at = record + c.offset;
  if (outOfLine(c)) {
    const uint8_t* value = pointerIn(record, c);
    if (!value) return nullptr;
    const uint32_t stored = qvtdValueLength(value);
    *length = std::min(c.varying ? load_be32(at) : c.size, stored);
    return value;
  }
  if (!c.varying) {
    *length = c.size;
    return at;
  }
  *length = std::min(load_be32(at), c.size);
  return at + 4;
}

uint32_t rowIndexOf(const uint8_t* record) {
  uint32_t index;
  memcpy(&index, record, 4);
  return index;
}

// Fills entry e's record from a loaded row; answers whether a key column is NULL.
bool fillRecord(QVSortedRows* s, QVPhysicalTable* t, QVPhysicalRow* row, uint32_t e, uint8_t* record) {
  const QVSortKeyLayout* k = s->layout;
  const QVTRowLayout* l = t->layout;
  memset(record, 0, k->recordSize);
  const uint32_t index = qvptRowDataIndex(row->data);
  memcpy(record, &index, 4);
  const uint8_t* image = qvptRowImage(l, row->data);
  bool hasNull = false;
  for (uint32_t i = 0; i < k->columnCount; ++i) {
    const QVSortKeyColumn& c = k->columns[i];
    if (qvptColumnIsNull(l, row->data, c.column)) {
      setNullBit(s, e, i);
      hasNull = true;
      continue;
    }
    const uint8_t* stored = image + l->columns[c.column].offset;
    if (!outOfLine(c)) {
      memcpy(record + c.offset, stored, c.bytes);
      continue;
    }
    if (c.varying) memcpy(record + c.offset, stored, 4);
    uint8_t* value = qvptLoadLargeValue(t, row->data, c.column);
    if (value) qvtdRetainValue(t->valueStore, value);
    memcpy(record + c.offset + (c.varying ? 4 : 0), &value, sizeof value);
  }
  return hasNull;
}

// Read-ahead over the slots as the preload gives it: the first megabyte,
// then windows of half a megabyte ahead of the scan.
struct ReadAhead {
  QVPhysicalTable* table;
  uint64_t size;
  uint32_t window;
  uint64_t next;
  explicit ReadAhead(QVPhysicalTable* t) : table(t), size(IOFileSize(t->file)) {
    const uint32_t perMegabyte = std::max<uint32_t>(1, kQVPreloadHintBytes / std::max<uint32_t>(1, t->rowLength));
    window = perMegabyte / 2 + 1;
    next = perMegabyte;
    if (size > t->rowStart) IOHintFile(t->file, t->rowStart, uint64_t(t->rowLength) * perMegabyte);
  }
  void at(uint32_t slot) {
    if (uint64_t(slot) + window <= next) return;
    const uint64_t position = table->rowStart + next * table->rowLength;
    if (position < size) IOHintFile(table->file, position, uint64_t(window) * table->rowLength);
    next += window;
  }
};


// What a build checks and whom it tells.
struct Checks {
  QVTTransaction* transaction;
  uint32_t kind;
  void* context;
  QVTIndexReportCallback report;
};

// A key the check refuses: reported, the build made invalid and the
// transaction doomed. Whether the row stays in the build.
bool refuse(QVSortedRows* s, const Checks& c, bool hasNull, bool duplicate, uint32_t other, uint32_t row) {
  const uint32_t code = c.kind == kQVIndexCheckUniqueNotNull ? QVTErrorKeyNullOrRepeated : QVTErrorKeyRepeated;
  s->otherRow = other;
  const int32_t keep = c.report ? c.report(c.context, hasNull ? 1 : 0, duplicate ? 1 : 0, other, row) : 1;
  s->valid = 0;
  qvtSetError(c.transaction, code);
  return keep != 0;
}

bool refused(const Checks& c, bool hasNull, bool duplicate) {
  if (c.kind == kQVIndexCheckUniqueNotNull) return hasNull || duplicate;
  if (c.kind == kQVIndexCheckUnique) return !hasNull && duplicate;
  return false;
}

// Entry e into the tree: its comparisons find equal keys and new distinct
// prefixes (see the header), then the checks.
void enterEntry(QVSortedRows* s, const Checks& c, uint32_t e, bool hasNull) {
  const uint32_t keyCount = s->layout->columnCount;
  uint8_t* record = s->records + size_t(e) * s->layout->recordSize;
  s->currentEntry = e;
  s->currentRecord = record;
  s->otherRow = kQVIndexNoRow;
  for (uint32_t i = 0; i < keyCount; ++i) s->differs[i] = 1;
  ksvbInsert(s->tree, record, record);
  for (uint32_t i = 0; i < keyCount; ++i) s->distinct[i] += s->differs[i];
  const bool duplicate = s->differs[keyCount - 1] == 0;
  if (!refused(c, hasNull, duplicate)) return;
  if (!refuse(s, c, hasNull, duplicate, duplicate ? s->otherRow : kQVIndexNoRow, rowIndexOf(record)))
    ksvbRemove(s->tree, record);
}

// A lone INT key without NULL: the entries sorted by (value, entry), which
// is the tree's order since entries are in row order, and appended to the
// tree without comparisons. The reports are those the insertions would
// make, in row order: each repeat with the last earlier row of its value
// still in the build.
void sortNumbers(QVSortedRows* s, const Checks& c) {
  const uint32_t n = s->entryCount;
  const uint32_t size = s->layout->recordSize;
  const uint32_t at = s->layout->columns[0].offset;
  auto recordOf = [&](uint32_t e) { return s->records + size_t(e) * size; };
  std::vector<uint64_t> order(n);
  for (uint32_t e = 0; e < n; ++e) order[e] = uint64_t(load_be32(recordOf(e) + at) ^ 0x80000000u) << 32 | e;
  std::sort(order.begin(), order.end());
  auto valueAt = [&](uint32_t i) { return uint32_t(order[i] >> 32); };
  auto entryAt = [&](uint32_t i) { return uint32_t(order[i]); };
  // Runs of one value: the first entry of each stays; the others repeat it.
  std::vector<std::pair<uint32_t, uint32_t>> repeats;  // entry, run
  std::vector<uint32_t> lastKept;                      // per run
  for (uint32_t i = 0; i < n; ++i) {
    if (i == 0 || valueAt(i) != valueAt(i - 1)) {
      lastKept.push_back(entryAt(i));
    } else {
      repeats.emplace_back(entryAt(i), uint32_t(lastKept.size() - 1));
    }
  }
  s->distinct[0] = uint32_t(lastKept.size());
  std::vector<bool> left(n, false);
  if (c.kind != kQVIndexCheckNone && !repeats.empty()) {
    std::sort(repeats.begin(), repeats.end());
    for (const auto& [e, run] : repeats) {
      if (refuse(s, c, false, true, rowIndexOf(recordOf(lastKept[run])), rowIndexOf(recordOf(e))))
        lastKept[run] = e;
      else
        left[e] = true;
    }
  }
  ksvbLast(s->tree);
  for (uint32_t i = 0; i < n; ++i)
    if (!left[entryAt(i)]) ksvbInsertAtCursor(s->tree, recordOf(entryAt(i)));
}

}  // namespace

bool qvptSortKeyLayout(const QVTRowLayout* rows, uint32_t keyCount, const uint32_t* keyColumns,
                       QVSortKeyLayout* layout) {
  if (keyCount == 0) return false;
  uint64_t at = 4;
  uint32_t anyOutOfLine = 0;
  for (uint32_t i = 0; i < keyCount; ++i) {
    if (keyColumns[i] >= rows->columnCount) return false;
    const QVTLayoutColumn& from = rows->columns[keyColumns[i]];
    QVSortKeyColumn& c = layout->columns[i];
    c.column = keyColumns[i];
    c.size = from.size;
    c.storage = from.outOfLineSlot >= 0 ? from.storage : QVTStorageInRow;
    c.varying = from.varying ? 1 : 0;
    c.collation = from.collation;
    c.type = from.type;
    c.offset = align4(at);
    c.bytes = outOfLine(c) ? (c.varying ? 4 : 0) + uint32_t(sizeof(void*)) : qvtLayoutColumnStoredSize(rows, c.column);
    if (outOfLine(c)) anyOutOfLine = 1;
    at = uint64_t(c.offset) + c.bytes;
    if (at > 0x7FFFFFFF) return false;
  }
  layout->recordSize = align4(at);
  layout->columnCount = keyCount;
  layout->outOfLine = anyOutOfLine;
  return true;
}

int32_t qvptSortCompare(void* argument, const void* key, const void* element) {
  auto* s = static_cast<QVSortedRows*>(argument);
  const auto* a = static_cast<const uint8_t*>(key);
  const auto* b = static_cast<const uint8_t*>(element);
  const QVSortKeyLayout* k = s->layout;
  const uint32_t other = uint32_t((b - s->records) / k->recordSize);
  for (uint32_t i = 0; i < k->columnCount; ++i) {
    const QVSortKeyColumn& c = k->columns[i];
    uint32_t la, lb;
    const uint8_t* va = valueOf(c, a, nullBit(s, s->currentEntry, i), &la);
    const uint8_t* vb = valueOf(c, b, nullBit(s, other, i), &lb);
    if (int32_t r = s->compare(c.type, c.collation, va, la, vb, lb)) return r;
    s->differs[i] = 0;
  }
  const uint32_t ra = rowIndexOf(a), rb = rowIndexOf(b);
  s->otherRow = rb;
  return ra > rb ? 1 : ra < rb ? -1 : 0;
}

QVSortedRows* qvptSortRows(QVTTransaction* transaction, QVPhysicalTable* t, uint32_t keyCount,
                           const uint32_t* keyColumns, uint32_t checkKind, void* context,
                           QVTIndexReportCallback report, const volatile int32_t* cancel) {
  if (checkKind > kQVIndexCheckUnique) ksBugCheck("qvptSortRows: Unknown index check");
  const uint32_t slots = qvtfhFirstUnused(&t->freeRows);
  // One allocation: the record, the key layout and its columns, the
  // differs flags and distinct counts, the key records, the null bitmap.
  const size_t layoutAt = alignUp(sizeof(QVSortedRows), 16);
  const size_t columnsAt = alignUp(layoutAt + sizeof(QVSortKeyLayout), 16);
  const size_t wordsAt = columnsAt + sizeof(QVSortKeyColumn) * keyCount;
  const size_t recordsAt = alignUp(wordsAt + 8 * size_t(keyCount), 16);
  // The record size is known only once the layout is made: lay it out in a
  // scratch record first.
  std::vector<QVSortKeyColumn> scratchColumns(keyCount);
  QVSortKeyLayout scratch{};
  scratch.columns = scratchColumns.data();
  if (!qvptSortKeyLayout(t->layout, keyCount, keyColumns, &scratch))
    ksBugCheck("qvptSortRows: the key is not one of the table's columns");
  const size_t recordBytes = size_t(slots) * scratch.recordSize;
  const size_t bitmapAt = alignUp(recordsAt + recordBytes, 16);
  const size_t bitmapBytes = (uint64_t(slots) * keyCount + 7) / 8;
  auto* bytes = static_cast<uint8_t*>(malloc(bitmapAt + bitmapBytes + 1));
  if (!bytes) ksBugCheck("qvptSortRows: out of memory for %u rows", unsigned(slots));
  auto* s = reinterpret_cast<QVSortedRows*>(bytes);
  memset(bytes, 0, recordsAt);
  memset(bytes + bitmapAt, 0, bitmapBytes + 1);
  s->layout = reinterpret_cast<QVSortKeyLayout*>(bytes + layoutAt);
  *s->layout = scratch;
  s->layout->columns = reinterpret_cast<QVSortKeyColumn*>(bytes + columnsAt);
  memcpy(s->layout->columns, scratchColumns.data(), sizeof(QVSortKeyColumn) * keyCount);
  s->differs = reinterpret_cast<uint32_t*>(bytes + wordsAt);
  s->distinct = s->differs + keyCount;
  s->records = bytes + recordsAt;
  s->nullBitmap = bytes + bitmapAt;
  s->valid = 1;
  s->otherRow = kQVIndexNoRow;
  s->table = t;
  s->slotCount = slots;
  s->compare = t->compare;
  s->tree = ksvbCreate(s, qvptSortCompare);

  const Checks checks{transaction, checkKind, context, report};
  const uint32_t recordSize = s->layout->recordSize;
  // A lone INT key is sorted as numbers in one pass after the scan; a NULL
  // among its values sends it the general way, entered in scan order too.
  const QVSortKeyColumn& first = s->layout->columns[0];
  const bool numbers = keyCount == 1 && first.type == kQVTypeInt && !outOfLine(first) && !first.varying &&
                       first.size == 4;
  bool sawNull = false;
  ReadAhead hints(t);
  for (uint32_t i = 0; i < slots; ++i) {
    hints.at(i);
    if (QVPhysicalRow* row = qvptLoadRow(t, i, 1)) {
      const uint32_t e = s->entryCount++;
      const bool hasNull = fillRecord(s, t, row, e, s->records + size_t(e) * recordSize);
      sawNull = sawNull || hasNull;
      if (!numbers) enterEntry(s, checks, e, hasNull);
      qvptReleasePhysicalRow(t, row, 0);
    }
    if (cancel && *cancel) {
      s->valid = 0;
      qvtSetError(transaction, QVTErrorCancelled);
      return s;
    }
  }
  if (numbers && sawNull) {
    for (uint32_t e = 0; e < s->entryCount; ++e) enterEntry(s, checks, e, nullBit(s, e, 0));
  } else if (numbers) {
    sortNumbers(s, checks);
  }
  return s;
}

void qvptFreeSortedRows(QVCompactDope* store, QVSortedRows* s) {
  if (!s) return;
  const QVSortKeyLayout* k = s->layout;
  if (k->outOfLine) {
    for (uint32_t e = 0; e < s->entryCount; ++e) {
      const uint8_t* record = s->records + size_t(e) * k->recordSize;
      for (uint32_t i = 0; i < k->columnCount; ++i)
        if (outOfLine(k->columns[i]))
          if (uint8_t* value = pointerIn(record, k->columns[i])) qvtdReleaseValue(store, value);
    }
  }
  ksvbRelease(s->tree);
  free(s);
}

namespace {

// The build of a paged index: sorted in memory, then loaded in one pass.
bool fillPaged(QVTTransaction* transaction, QVPhysicalTable* t, QVIndexMember* member, uint32_t keyCount,
               const uint32_t* keyColumns, uint32_t checkKind, void* context, QVTIndexReportCallback report,
               const volatile int32_t* cancel) {
  QVSortedRows* sorted = qvptSortRows(transaction, t, keyCount, keyColumns, checkKind, context, report, cancel);
  bool ok = false;
  if (sorted->valid) {
    ok = qvixLoadSorted(member, sorted->tree, sorted->distinct, cancel);
    if (!ok) qvtSetError(transaction, QVTErrorCancelled);
  }
  qvptFreeSortedRows(t->valueStore, sorted);
  return ok;
}

// The expanded kind reports through its own callback type; a build without
// a report of its own still checks, keeping every row.
struct ExpandedReport {
  QVTIndexReportCallback report;
  void* context;
};

bool reportExpanded(void* context, bool hasNull, bool duplicate, uint32_t otherRow, uint32_t row) {
  auto* r = static_cast<ExpandedReport*>(context);
  return !r->report || r->report(r->context, hasNull ? 1 : 0, duplicate ? 1 : 0, otherRow, row) != 0;
}

// The build of an expanded index: its cache sized to hold the whole index
// (a fifth more), then every row entered one by one with the check.
bool fillExpanded(QVTTransaction* transaction, QVPhysicalTable* t, QVIndexMember* member, uint32_t checkKind,
                  void* context, QVTIndexReportCallback report, const volatile int32_t* cancel) {
  auto* m = reinterpret_cast<QVExpandedColumnIndex*>(member);
  const uint64_t bytes = uint64_t(qvptRowCount(t)) * m->entrySize / 4 * 5;
  const uint32_t pageSize = qvtpaPageSize(m->cache);
  const auto pages = uint32_t(std::min<uint64_t>((bytes + pageSize - 1) / pageSize, 0xFFFFFFFF));
  QVIndexCacheParameters whole{0, pages, 100, pages};
  qvixSetCacheParameters(member, &whole);
  ExpandedReport adapter{report, context};
  bool ok = true;
  const uint32_t limit = qvptRowIndexLimit(t);
  for (uint32_t i = 0; i < limit; ++i) {
    if (QVPhysicalRow* row = qvptLoadRow(t, i, 1)) {
      if (!qveiInsertPhysicalRow(m, row, nullptr, int(checkKind), &adapter, reportExpanded)) {
        ok = false;
        qvtSetError(transaction,
                    checkKind == kQVIndexCheckUniqueNotNull ? QVTErrorKeyNullOrRepeated : QVTErrorKeyRepeated);
      }
      qvptReleasePhysicalRow(t, row, 0);
    }
    if (cancel && *cancel) {
      qvtSetError(transaction, QVTErrorCancelled);
      return false;
    }
  }
  return ok;
}

bool keyFits(const QVTRowLayout* l, uint32_t keyCount, const uint32_t* keyColumns) {
  if (keyCount == 0 || !keyColumns) return false;
  for (uint32_t i = 0; i < keyCount; ++i)
    if (keyColumns[i] >= l->columnCount) return false;
  return true;
}

}  // namespace

bool qvptCreateIndex(QVTTransaction* transaction, QVPhysicalTable* t, int32_t indexId, uint32_t keyCount,
                     const uint32_t* keyColumns, int32_t keyOptions, int32_t kindFlag, uint32_t checkKind,
                     void* context, QVTIndexReportCallback report, const uint32_t* cacheParameters,
                     const volatile int32_t* cancel) {
  qvptLock(t);
  IOTransaction* storage = qvtStorageTransaction(transaction);
  const uint16_t zone = t->indexZone.next;
  const bool newSet = t->indexSet == nullptr;
  QVIndexMember* member = nullptr;
  if (keyFits(t->layout, keyCount, keyColumns)) {
    if (newSet) t->indexSet = qvixCreate(storage, zone, t, kindFlag);
    if (t->indexSet) member = qvixAddIndex(storage, zone, t->indexSet, indexId, keyCount, keyColumns, keyOptions);
  }
  if (!member) {
    // A set made for this index alone goes again.
    if (newSet && t->indexSet) {
      qvixUnlink(t->indexSet);
      qvixRelease(t->indexSet);
      t->indexSet = nullptr;
    }
    qvtSetError(transaction, IOTransactionDiskFull(storage) ? QVTErrorDiskFull : QVTErrorIndexNotAdded);
    qvptUnlock(t);
    return false;
  }
  // From here a rollback must read the set and the header back.
  qvptMarkStructureChanged(t);
  t->touched = 1;
  bool ok;
  switch (qvixKind(member)) {
    case kQVPagedIndexMagic:
      ok = fillPaged(transaction, t, member, keyCount, keyColumns, checkKind, context, report, cancel);
      break;
    case kQVExpandedIndexMagic:
      ok = fillExpanded(transaction, t, member, checkKind, context, report, cancel);
      break;
    default:
      ksBugCheck("Unknown index tag");
  }
  if (ok) {
    const int32_t number = qvixFileNumber(t->indexSet);
    if (number != t->indexFile) t->indexFile = number;
    QVIndexCacheParameters p{0, qvixDefaultCacheMaximum(member), 100, qvixDefaultCacheMinimum(member)};
    if (cacheParameters) {
      if (cacheParameters[0]) p.loadOnOpen = cacheParameters[0];
      if (cacheParameters[1]) p.cacheMaximum = cacheParameters[1];
      if (cacheParameters[2]) p.cachePercent = cacheParameters[2];
      if (cacheParameters[3]) p.cacheMinimum = cacheParameters[3];
    }
    qvixSetCacheParameters(member, &p);
  }
  qvptUnlock(t);
  return ok;
}

bool qvptDropIndex(QVPhysicalTable* t, int32_t indexId) {
  qvptLock(t);
  if (!t->indexSet) {
    qvptUnlock(t);
    return false;
  }
  const bool dropped = qvixDropIndex(t->indexSet, indexId);
  t->touched = 1;
  if (qvixFirstIndex(t->indexSet)) {
    t->indexFile = qvixFileNumber(t->indexSet);
  } else {
    qvixUnlink(t->indexSet);
    qvixRelease(t->indexSet);
    t->indexSet = nullptr;
    t->indexFile = -1;
  }
  qvptMarkStructureChanged(t);
  qvptUnlock(t);
  return dropped;
}
