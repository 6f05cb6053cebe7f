// Cursors of the paged index kind and the index check.
//
// A cursor walks one member in key order over a path of retained pages (the
// same path a search leaves): at a leaf the top index is an entry, at a node
// an odd index is a node row. It knows its current entry's row index and
// key values: from the member's key cache when that holds the row (no row
// is read), else from the row, which it then keeps retained. Unless opened
// without a lock record it keeps a copy of those key values, so that after
// another caller changed the member (its change counter moved) it can
// search for its own entry again: found, it steps on; gone, the search
// already stands on the entry that followed it. qvciFillRow reads the row
// when the cursor has only its key.
//
// The key copy holds each key column's value bytes as the row access gives
// them (a large value already loaded), so finding the place again reads no
// row of the table.
//
// Under the owning physical table's mutex, like every operation of the kind.
#include "QVPagedIndex.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "KSDiagnostics.h"
#include "QVPagedKeyCache.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTIdSet.h"
#include "QVTRowLayout.h"
#include "QVTableLocks.h"

namespace {

// How far ahead of a walk's entry the key cache slot is fetched.
constexpr uint32_t kKeyPrefetch = 8;

struct KeyCopy {
  bool null = true;
  std::vector<uint8_t> bytes;
};

struct PagedCursor {
  const QVIndexOperations* operations;
  uint32_t seenCounter;
  QVPagedIndexMember* member;
  int32_t keepKey;
  uint32_t currentRow;     // the current entry's row index; kQVIndexNoRow: none
  bool fromKeys;           // its key values are in key, from the key cache
  QVPhysicalRow* current;  // its row, when read
  QVPagedPath path;
  uint32_t savedRow;
  std::vector<KeyCopy> key;
};

PagedCursor* asCursor(QVIndexSetCursor* c) { return reinterpret_cast<PagedCursor*>(c); }
QVPagedIndexSet* asSet(QVTableIndex* s) { return reinterpret_cast<QVPagedIndexSet*>(s); }
QVPagedIndexSet* setOf(PagedCursor* c) { return c->member->set; }

void resetPath(PagedCursor* c) {
  qvciReleasePath(setOf(c), &c->path);
  c->seenCounter = c->member->changeCounter;
}

bool atNode(const PagedCursor* c) { return c->path.levels && c->path.levels < c->member->depth; }

// The entry at the path's top, or kQVIndexNoRow when it stands past its page.
uint32_t topEntry(const PagedCursor* c) {
  if (!c->path.levels) return kQVIndexNoRow;
  const auto& top = c->path.level[c->path.levels - 1];
  if (top.index >= qvciPageCount(top.page)) return kQVIndexNoRow;
  return qvciEntry(top.page, top.index);
}

void copyKey(PagedCursor* c) {
  if (!c->keepKey || !c->current) return;
  QVPagedIndexSet* s = setOf(c);
  c->savedRow = c->currentRow;
  for (uint32_t i = 0; i < c->member->columnCount; ++i) {
    uint32_t length = 0;
    const uint8_t* value = s->rows->columnValue(s->table, c->current, c->member->columns[i], &length);
    c->key[i].null = value == nullptr;
    if (value) c->key[i].bytes.assign(value, value + length);
    else c->key[i].bytes.clear();
  }
}

// The current entry: its key from the key cache when that has the row,
// else its row read (retained) and its key copied from it.
void takeCurrent(PagedCursor* c) {
  QVPagedIndexSet* s = setOf(c);
  if (c->current) s->rows->releasePhysicalRow(s->table, c->current, 0);
  c->current = nullptr;
  c->fromKeys = false;
  const uint32_t r = topEntry(c);
  c->currentRow = r;
  if (r == kQVIndexNoRow) return;
  QVPagedIndexMember* m = c->member;
  if (m->keys && c->path.levels == m->depth) {
    // A walk reaches the entries ahead next: their slots lie anywhere in the
    // cache, so their fetch starts now (on a leaf's first entry, for all of
    // the next ones up to the distance, which no entry before fetched).
    const auto& top = c->path.level[c->path.levels - 1];
    const uint32_t count = qvciPageCount(top.page);
    const uint32_t ahead = top.index + kKeyPrefetch;
    for (uint32_t i = top.index == 0 ? 1 : ahead; i <= ahead && i < count; ++i)
      qvkcPrefetch(m->keys, qvciEntry(top.page, i));
  }
  if (const QVPagedKeySlot slot = m->keys ? qvkcFind(m->keys, r) : QVPagedKeySlot{}) {
    for (uint32_t i = 0; i < m->columnCount; ++i) {
      uint32_t length = 0;
      const uint8_t* value = qvkcValue(m->keys, slot, i, &length);
      c->key[i].null = value == nullptr;
      if (value) c->key[i].bytes.assign(value, value + length);
      else c->key[i].bytes.clear();
    }
    c->savedRow = r;
    c->fromKeys = true;
    return;
  }
  c->current = s->rows->fetchRowUnlocked(nullptr, s->table, r, 1);
  if (!c->current) {
    // The cursor then stands on no row, which ends a walk.
    qvciMarkDamaged(s, "Index entry %u names a row that cannot be read", r);
    c->currentRow = kQVIndexNoRow;
  }
  copyKey(c);
}

// Key column i of the current entry.
const uint8_t* currentValue(PagedCursor* c, uint32_t key, uint32_t* length) {
  if (c->fromKeys) {
    const KeyCopy& k = c->key[key];
    *length = k.null ? 0 : uint32_t(k.bytes.size());
    // An empty value is not NULL: it needs an address.
    return k.null ? nullptr : k.bytes.empty() ? reinterpret_cast<const uint8_t*>("") : k.bytes.data();
  }
  QVPagedIndexSet* s = setOf(c);
  return s->rows->columnValue(s->table, c->current, c->member->columns[key], length);
}

void setUpKeysFromCursorValue(PagedCursor* c) {
  if (!c->keepKey) ksBugCheck("qvciSetUpKeysFromCursorValue: No values");
  QVPagedIndexMember* m = c->member;
  m->searchRow = c->savedRow;
  m->searchColumns = m->columnCount;
  for (uint32_t i = 0; i < m->columnCount; ++i)
    m->searchKey[i] = c->key[i].null ? QVIndexKeyItem{nullptr, 0}
                                     : QVIndexKeyItem{c->key[i].bytes.data(), c->key[i].bytes.size()};
}

void push(PagedCursor* c, uint64_t position, uint32_t index) {
  if (c->path.levels >= kQVIndexMaxDepth) ksBugCheck("Index deeper than %u levels", kQVIndexMaxDepth);
  QVIndexPage* page = qvciGetPage(setOf(c), position);
  // Counts come from the file: checked before a step reads by them.
  if (c->path.levels + 1 == c->member->depth)
    qvciLeafCount(setOf(c), page);
  else
    qvciNodeCount(setOf(c), page);
  c->path.level[c->path.levels++] = {page, index};
}

void pop(PagedCursor* c) {
  qvciReleasePage(setOf(c), c->path.level[--c->path.levels].page);
}

// To the next entry in key order; past the last one the leaf index becomes
// its count.
void step(PagedCursor* c) {
  QVPagedIndexMember* m = c->member;
  if (m->depth == 0 || c->path.levels == 0) return;
  if (c->path.levels == m->depth) {
    bool allLast = true;
    for (uint32_t l = 0; l < c->path.levels && allLast; ++l)
      allLast = c->path.level[l].index + 1 >= qvciPageCount(c->path.level[l].page);
    if (allLast) {
      auto& top = c->path.level[c->path.levels - 1];
      top.index = qvciPageCount(top.page);
      return;
    }
  }
  for (;;) {
    if (!c->path.levels) ksBugCheck("Was at end");
    auto& top = c->path.level[c->path.levels - 1];
    uint32_t count = qvciPageCount(top.page);
    bool node = atNode(c);
    if (node && (top.index & 1)) {
      // Leaving a node row: down the child to its right to its first entry.
      top.index++;
      while (c->path.levels < m->depth) {
        auto& t = c->path.level[c->path.levels - 1];
        push(c, qvciEntry(t.page, t.index), 0);
      }
      return;
    }
    if (!node && top.index + 1 < count) {
      top.index++;
      return;
    }
    if (!node) {
      pop(c);
      continue;
    }
    // A node standing on a child that was walked: its row follows.
    if (top.index + 1 < count) {
      top.index++;
      return;
    }
    pop(c);
  }
}

const QVTLayoutColumn& layoutColumn(PagedCursor* c, uint32_t key) {
  return qvptRowLayout(setOf(c)->table)->columns[c->member->columns[key]];
}

int32_t compareWithRow(PagedCursor* c, uint32_t key, const QVIndexKeyItem& given, const uint8_t** rowValue,
                       uint32_t* rowLength) {
  *rowValue = currentValue(c, key, rowLength);
  const QVTLayoutColumn& col = layoutColumn(c, key);
  return c->member->compare(col.type, col.collation, given.value, uint32_t(given.length), *rowValue, *rowLength);
}

// The first n - 1 key columns of the current row equal the values.
bool prefixEquals(PagedCursor* c, uint32_t n, const QVIndexKeyItem* values) {
  if (n > c->member->columnCount) ksBugCheck("Too many columns");
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint8_t* v;
    uint32_t l;
    if (compareWithRow(c, i, values[i], &v, &l)) return false;
  }
  return true;
}

bool first(PagedCursor* c) {
  QVPagedIndexMember* m = c->member;
  if (m->depth) {
    resetPath(c);
    push(c, m->root, 0);
    while (c->path.levels < m->depth) {
      auto& t = c->path.level[c->path.levels - 1];
      push(c, qvciEntry(t.page, 0), 0);
    }
    takeCurrent(c);
  }
  return c->currentRow != kQVIndexNoRow;
}

}  // namespace

// ---- Slots ----------------------------------------------------------------------------

uint32_t qvciNextRow(QVIndexSetCursor* cursor) {
  PagedCursor* c = asCursor(cursor);
  if (c->currentRow == kQVIndexNoRow) return kQVIndexNoRow;
  QVPagedIndexMember* m = c->member;
  if (c->seenCounter == m->changeCounter) {
    if (m->depth) step(c);
  } else {
    setUpKeysFromCursorValue(c);
    resetPath(c);
    if (qvciSearch(m, &c->path, 0)) step(c);
  }
  takeCurrent(c);
  return c->currentRow;
}

uint32_t qvciCompareCurrent(QVIndexSetCursor* cursor, int32_t code, uint32_t n, const QVIndexKeyItem* values,
                        int32_t* nullFlag) {
  PagedCursor* c = asCursor(cursor);
  if (c->currentRow == kQVIndexNoRow) return kQVIndexNoRow;
  if (n == 0 || !prefixEquals(c, n, values)) return kQVIndexNoRow;
  const uint32_t row = c->currentRow;
  const uint8_t* v;
  uint32_t l;
  if (code == 6) {
    v = currentValue(c, n - 1, &l);
    const uint32_t given = uint32_t(values[n - 1].length);
    const QVTLayoutColumn& col = layoutColumn(c, n - 1);
    if (v && l >= given && c->member->compare(col.type, col.collation, values[n - 1].value, given, v, given) == 0)
      return row;
    return kQVIndexNoRow;
  }
  int32_t r = compareWithRow(c, n - 1, values[n - 1], &v, &l);
  if (nullFlag) *nullFlag = v == nullptr;
  bool take;
  switch (code) {
    case 0: take = r > 0; break;
    case 1: take = r >= 0; break;
    case 2: take = r == 0; break;
    case 3: take = r != 0; break;
    case 4: take = r <= 0; break;
    case 5: take = r < 0; break;
    default: ksBugCheck("qveiNextRow: Unknown relation operatior");
  }
  return take ? row : kQVIndexNoRow;
}

uint32_t qvciCurrentIfBelow(QVIndexSetCursor* cursor, int32_t inclusive, uint32_t n, const QVIndexKeyItem* values,
                        const QVIndexKeyItem* bound) {
  PagedCursor* c = asCursor(cursor);
  if (topEntry(c) == kQVIndexNoRow || c->currentRow == kQVIndexNoRow || n == 0 || !prefixEquals(c, n, values))
    return kQVIndexNoRow;
  const uint8_t* v;
  uint32_t l;
  int32_t r = compareWithRow(c, n - 1, *bound, &v, &l);
  return r > 0 || (r == 0 && inclusive == 1) ? topEntry(c) : kQVIndexNoRow;
}

static uint32_t testKey(PagedCursor* c, uint32_t key, QVIndexTestFunction test, void* a, void* b) {
  uint32_t l = 0;
  const uint8_t* v = currentValue(c, key, &l);
  int r = test(layoutColumn(c, key).collation, v, v + l, a, b, 0);
  return r == 0 ? topEntry(c) : r == 1 ? kQVIndexSkipRow : kQVIndexNoRow;
}

uint32_t qvciCurrentIfMatches(QVIndexSetCursor* cursor, QVIndexTestFunction test, void* a, void* b) {
  PagedCursor* c = asCursor(cursor);
  if (topEntry(c) == kQVIndexNoRow || c->currentRow == kQVIndexNoRow) return kQVIndexNoRow;
  return testKey(c, 0, test, a, b);
}

uint32_t qvciCurrentIfPrefixMatches(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values,
                                QVIndexTestFunction test, void* a, void* b) {
  PagedCursor* c = asCursor(cursor);
  if (topEntry(c) == kQVIndexNoRow || c->currentRow == kQVIndexNoRow || n == 0 || !prefixEquals(c, n, values))
    return kQVIndexNoRow;
  return testKey(c, n - 1, test, a, b);
}

uint32_t qvciEstimatePosition(QVIndexSetCursor* cursor, uint32_t) {
  PagedCursor* c = asCursor(cursor);
  double f = 0, w = 1;
  for (uint32_t l = 0; l < c->path.levels; ++l) {
    const double i = c->path.level[l].index, count = qvciPageCount(c->path.level[l].page);
    if (l + 1 < c->path.levels) {
      f += w * i / (count + 1);
      w /= double((uint32_t(count) + 1) / 2);
    } else if (l + 1 == c->member->depth) {
      if (count > 0) f += w * (i + 1) / count;
    } else {
      f += w * i / (count + 1);
    }
  }
  // Counts come from pages: a damaged one must not carry the product past
  // what the conversion holds.
  const double estimate = f * qvptRowCount(setOf(c)->table);
  return estimate < 4294967295.0 ? uint32_t(estimate) : UINT32_MAX;
}

uint32_t qvciCurrentRowIndex(QVIndexSetCursor* cursor, uint32_t) { return asCursor(cursor)->currentRow; }

uint32_t qvciLast(QVIndexSetCursor* cursor) {
  PagedCursor* c = asCursor(cursor);
  QVPagedIndexMember* m = c->member;
  if (m->depth == 0) return kQVIndexNoRow;
  resetPath(c);
  uint64_t position = m->root;
  for (;;) {
    QVIndexPage* p = qvciGetPage(setOf(c), position);
    const uint32_t count =
        c->path.levels + 1 == m->depth ? qvciLeafCount(setOf(c), p) : qvciNodeCount(setOf(c), p);
    if (count == 0 || c->path.levels >= kQVIndexMaxDepth) {
      qvciMarkDamaged(setOf(c), "Malformed index page at position %" PRIu64, p->position);
      qvciReleasePage(setOf(c), p);
      return kQVIndexNoRow;
    }
    c->path.level[c->path.levels++] = {p, count - 1};
    if (c->path.levels == m->depth) break;
    position = qvciEntry(p, count - 1);
  }
  takeCurrent(c);
  return c->currentRow;
}

const uint8_t* qvciCurrentKeyValue(QVIndexSetCursor* cursor, uint32_t key, uint32_t* length) {
  PagedCursor* c = asCursor(cursor);
  *length = 0;
  if (c->currentRow == kQVIndexNoRow || key >= c->member->columnCount || (!c->fromKeys && !c->current)) return nullptr;
  return currentValue(c, key, length);
}

QVPhysicalRow* qvciFillRow(QVIndexSetCursor* cursor) {
  PagedCursor* c = asCursor(cursor);
  QVPagedIndexSet* s = setOf(c);
  if (!c->current && c->currentRow != kQVIndexNoRow) {
    c->current = s->rows->fetchRowUnlocked(nullptr, s->table, c->currentRow, 1);
    if (!c->current) qvciMarkDamaged(s, "Index entry %u names a row that cannot be read", c->currentRow);
  }
  return qvptRetainPhysicalRow(s->table, c->current);
}

QVIndexSetCursor* qvciOpenCursor(void* lockRecord, QVTableIndex* set, int32_t id) {
  QVPagedIndexMember* m = reinterpret_cast<QVPagedIndexMember*>(qvixFindIndex(set, id));
  if (!m) return nullptr;
  auto* c = new PagedCursor{};
  c->operations = qvciOperations();
  c->member = m;
  auto* record = static_cast<QVTableLockRecord*>(lockRecord);
  // Any record keeps the copy: an exclusive lock keeps other transactions
  // out, but not the holder's own rows written through while it walks.
  c->keepKey = record != nullptr;
  c->currentRow = kQVIndexNoRow;
  c->key.resize(m->columnCount);
  c->savedRow = kQVIndexNoRow;
  resetPath(c);
  return reinterpret_cast<QVIndexSetCursor*>(c);
}

bool qvciPosition(QVIndexSetCursor* cursor, uint32_t n, const QVIndexKeyItem* values, uint32_t mode) {
  PagedCursor* c = asCursor(cursor);
  QVPagedIndexMember* m = c->member;
  if (n == 0) {
    first(c);
    return true;
  }
  if (n > m->columnCount) ksBugCheck("Too many columns");
  for (uint32_t i = 0; i < n; ++i) m->searchKey[i] = values[i];
  m->searchColumns = n;
  m->searchRow = kQVIndexNoRow;
  resetPath(c);
  bool found = qvciSearch(m, &c->path, mode);
  takeCurrent(c);
  return found;
}

void qvciCloseCursor(QVIndexSetCursor* cursor) {
  PagedCursor* c = asCursor(cursor);
  QVPagedIndexSet* s = setOf(c);
  if (c->current) s->rows->releasePhysicalRow(s->table, c->current, 0);
  qvciReleasePath(s, &c->path);
  delete c;
}

bool qvciCheckIndex(QVTableIndex* set, int32_t id) {
  QVPagedIndexSet* s = asSet(set);
  QVIndexSetCursor* cursor = qvciOpenCursor(nullptr, set, id);
  if (!cursor) return false;
  PagedCursor* c = asCursor(cursor);
  QVPagedIndexMember* m = c->member;
  bool sound = true;
  QVTIdSet* seen = qvtIdSetNew();
  uint32_t entries = 0;
  if (first(c)) {
    for (uint32_t r = c->currentRow; r != kQVIndexNoRow; r = qvciNextRow(cursor)) {
      if (!qvtIdSetAdd(seen, int32_t(r))) {
        ksLogMessage("Duplicate index %d", int32_t(r));
        sound = false;
      }
      entries++;
    }
  }
  const uint32_t limit = qvptRowIndexLimit(s->table);
  uint32_t rows = 0;
  for (uint32_t i = 0; i < limit; ++i) {
    QVPhysicalRow* row = s->rows->fetchRowUnlocked(nullptr, s->table, i, 0);
    const bool inIndex = qvtIdSetFind(seen, int32_t(i));
    if (row) {
      if (!inIndex) {
        ksLogMessage("Row not found %d", int32_t(i));
        sound = false;
      } else {
        qvtIdSetRemove(seen, int32_t(i));
        rows++;
      }
      s->rows->releasePhysicalRow(s->table, row, 0);
    } else if (inIndex) {
      ksLogMessage("Row found %d", int32_t(i));
      sound = false;
    }
  }
  if (qvtIdSetCount(seen)) {
    qvtIdSetPrint("Set is not empty", seen, stdout);
    ksLogMessage("Not empty");
    sound = false;
  }
  if (sound) {
    uint32_t misses = 0, looked = 0;
    for (uint32_t i = 0; i < limit; ++i) {
      QVPhysicalRow* row = s->rows->fetchRowUnlocked(nullptr, s->table, i, 0);
      if (!row) continue;
      looked++;
      for (uint32_t k = 0; k < m->columnCount; ++k) {
        uint32_t length = 0;
        const uint8_t* value = s->rows->columnValue(s->table, row, m->columns[k], &length);
        m->searchKey[k] = {value, length};
      }
      m->searchColumns = m->columnCount;
      m->searchRow = i;
      QVPagedPath path{};
      if (!qvciSearch(m, &path, 0)) {
        ksLogMessage("Could not lookup %d", int32_t(i));
        misses++;
      }
      qvciReleasePath(s, &path);
      s->rows->releasePhysicalRow(s->table, row, 0);
    }
    if (misses) {
      ksLogMessage("Could not lookup %d row in the index %d %d %d", int32_t(misses), int32_t(entries), int32_t(rows),
                   int32_t(looked));
      sound = false;
    }
  }
  qvciCloseCursor(cursor);
  qvtIdSetFree(seen);
  return sound;
}

bool qvciCheck(QVTableIndex* set) {
  bool sound = true;
  int32_t position = 0;
  for (QVPagedIndexMember* m = asSet(set)->first; m; m = m->next, ++position) {
    if (!qvciCheckIndex(set, m->id)) {
      ksLogMessage("Error in index %d with index id %d for table %d\n", position, m->id,
                   qvptFileNumber(asSet(set)->table));
      sound = false;
    }
  }
  return sound;
}

