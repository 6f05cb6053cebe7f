// Cursors of expanded column indexes: positioning, stepping that survives a
// changed tree, and tests of the current entry against key items.
#include <cstring>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVExpandedIndex.h"

namespace {

// Gives back values LoadCurrent fetched for the current entry and clears their slots, so a second
// call finds nothing to release. It goes through c->member, so a cursor has to be closed before
// its member is freed.
void ReleaseLoaded(QVExpandedCursor* c) {
  QVExpandedColumnIndex* m = c->member;
  for (const uint8_t*& v : c->loaded) {
    if (v && m->loader.release) m->loader.release(m->loader.context, v);
    v = nullptr;
  }
}

// After every move: copy the entry at the tree cursor (or none).
void LoadCurrent(QVExpandedCursor* c, const uint8_t* entry) {
  // This comes first because the loaded values belong to the entry being left, and the slots are
  // about to be refilled.
  ReleaseLoaded(c);
  QVExpandedColumnIndex* m = c->member;
  if (!entry) {
    // The old bytes stay in c->record here, so readers must test currentRow before they look at
    // the record.
    c->currentRow = kQVIndexNoRow;
    return;
  }
  // qveiNextRow rebuilds its search key from this copy once the tree has changed, when the tree's
  // own entry can no longer be relied on.
  c->record.assign(entry, entry + m->entrySize);
  c->currentRow = qveiRecordRowIndex(entry);
  if (!c->loadValues || !m->outOfLine || !m->loader.get) return;
  for (uint32_t i = 0; i < m->n; ++i) {
    // A null column has no value index worth loading. Its slot stays null, as does the slot of an
    // in-line column.
    if (!m->columns[i].outOfLine || qveiRecordColumnIsNull(c->record.data(), i)) continue;
    uint64_t valueIndex;
    qveiRecordValue(m, c->record.data(), i, &valueIndex);
    c->loaded[i] = m->loader.get(m->loader.context, valueIndex, &c->loadedLengths[i]);
  }
}

// The value of column i of the current record: in-line bytes, the loaded
// value, or one loaded now into *temporary (the caller releases it).
QVIndexKeyItem CurrentValue(QVExpandedCursor* c, uint32_t i, const uint8_t** temporary) {
  // Works with or without loadValues: it prefers the value LoadCurrent kept and fetches one only
  // if the slot is empty. A value that cannot be loaded comes back as {nullptr, 0}, the same form
  // as a null item.
  QVExpandedColumnIndex* m = c->member;
  *temporary = nullptr;
  uint64_t valueIndex;
  QVIndexKeyItem v = qveiRecordValue(m, c->record.data(), i, &valueIndex);
  if (qveiRecordColumnIsNull(c->record.data(), i) || !m->columns[i].outOfLine) return v;
  if (c->loaded[i]) return {c->loaded[i], c->loadedLengths[i]};
  uint32_t length = 0;
  *temporary = m->loader.get ? m->loader.get(m->loader.context, valueIndex, &length) : nullptr;
  return *temporary ? QVIndexKeyItem{*temporary, length} : QVIndexKeyItem{nullptr, 0};
}
void ReleaseTemporary(QVExpandedCursor* c, const uint8_t* temporary) {
  if (temporary && c->member->loader.release) c->member->loader.release(c->member->loader.context, temporary);
}

// Columns 0..k-2 of the current entry equal their items.
bool LeadingColumnsEqual(QVExpandedCursor* c, uint32_t k, const QVIndexKeyItem* items) {
  // Written as i + 1 < k because k is unsigned: k - 1 would wrap for k = 0. With k = 3 it compares
  // columns 0 and 1 and leaves column 2 to the caller's own test.
  for (uint32_t i = 0; i + 1 < k; ++i)
    if (qveiCompareColumn(c->member, items[i], c->record.data(), i, 0) != 0) return false;
  return true;
}

// A k of 0 passes, so callers deal with it themselves. A k above the member's column count would
// index past its columns and ends in ksBugCheck.
void CheckCount(const QVExpandedCursor* c, uint32_t k, const char* message) {
  if (k > c->member->n) ksBugCheck("%s", message);
}

// Maps the test's answer to a row result: 0 gives the current row, 1 gives kQVIndexSkipRow, and
// other values give kQVIndexNoRow. The temporary is released only after the test has read its
// bytes.
uint32_t Tested(QVExpandedCursor* c, uint32_t i, QVIndexTestFunction test, void* a, void* b) {
  const uint8_t* temporary;
  QVIndexKeyItem v = CurrentValue(c, i, &temporary);
  int r = test(c->member->columns[i].collation, v.value, v.value ? v.value + v.length : nullptr, a, b, 0);
  ReleaseTemporary(c, temporary);
  return r == 0 ? c->currentRow : r == 1 ? kQVIndexSkipRow : kQVIndexNoRow;
}

// The entry a search left the tree's cursor on. A search that ends before
// the first entry leaves the cursor both before it and on it, and a step
// from there would give the first entry again: stand on it for good.
uint8_t* StandOnCurrent(QVExpandedCursor* c) {
  uint8_t* entry = qvtpbCurrent(c->tree);
  return entry && c->tree->atBeginning ? qvtpbFirst(c->tree) : entry;
}

}  // namespace

// The cursor starts on no entry, so qveiNextRow returns kQVIndexNoRow until qveiPosition or
// qveiLast has placed it. The caller owns it and ends it with qveiCloseCursor.
QVExpandedCursor* qveiOpenCursorOn(QVExpandedColumnIndex* m, bool loadValues) {
  auto* c = new QVExpandedCursor{};
  c->operations = qveiOperations();
  c->member = m;
  c->tree = qvtpbNewCursor(m->tree);
  c->loadValues = loadValues;
  c->currentRow = kQVIndexNoRow;
  c->loaded.assign(m->n, nullptr);
  c->loadedLengths.assign(m->n, 0);
  c->probe.prefix.assign(m->n, 1);
  c->probe.lastCompared = kQVIndexNoRow;
  return c;
}

// Accepts null. Loaded values go first, while the cursor still knows its member's loader.
void qveiCloseCursor(QVExpandedCursor* c) {
  if (!c) return;
  ReleaseLoaded(c);
  qvtpbFreeCursor(c->tree, true);
  delete c;
}

// Searches on the first k key columns, or goes to one end of the tree when k is 0. It returns
// whether the cursor landed on an entry, not whether that entry equals the items;
// qveiCompareCurrent and its relatives test that.
bool qveiPosition(QVExpandedCursor* c, uint32_t k, const QVIndexKeyItem* items, uint32_t mode) {
  CheckCount(c, k, "qveiPosition: Wrong number of columns");
  qvtpbResetCursor(c->tree);
  if (k > 0) {
    c->probe.count = k;
    c->probe.items = items;
    // No row index takes part here: the search is by key items alone, unlike the one in
    // qveiNextRow.
    c->probe.rowIndex = kQVIndexNoRow;
    c->probe.mode = mode;
    c->probe.prefix.assign(c->member->n, 1);
    qvtpbSeek(c->tree, &c->probe, mode);
    // The items belong to the caller, so the probe must not keep pointing at them after the seek.
    c->probe.items = nullptr;
    LoadCurrent(c, StandOnCurrent(c));
  } else {
    LoadCurrent(c, (mode & kQVExpandedModeLast) ? qvtpbLast(c->tree) : qvtpbFirst(c->tree));
  }
  return c->currentRow != kQVIndexNoRow;
}

uint32_t qveiNextRow(QVExpandedCursor* c) {
  if (c->currentRow == kQVIndexNoRow) return kQVIndexNoRow;
  // In an unchanged tree the tree cursor still stands on the current entry, and one step is
  // enough.
  if (qvtpbCursorValid(c->tree)) {
    LoadCurrent(c, qvtpbNext(c->tree));
    return c->currentRow;
  }
  // The tree changed since the last move: find the current record again.
  QVExpandedColumnIndex* m = c->member;
  // These items point into c->record and c->loaded, so both must stay untouched until the seek is
  // done. LoadCurrent, which overwrites them, therefore runs last.
  std::vector<QVIndexKeyItem> items(m->n);
  for (uint32_t i = 0; i < m->n; ++i) {
    uint64_t valueIndex;
    items[i] = qveiRecordValue(m, c->record.data(), i, &valueIndex);
    if (m->columns[i].outOfLine && !qveiRecordColumnIsNull(c->record.data(), i)) {
      // The search needs the real value of an out-of-line key, not its index. A cursor opened
      // without loadValues therefore cannot step over a changed tree from an entry with such a
      // key.
      if (!c->loaded[i]) ksBugCheck("qveiSetUpKeysFromCursorValue: No values");
      items[i] = {c->loaded[i], c->loadedLengths[i]};
    }
  }
  c->probe.count = m->n;
  c->probe.items = items.data();
  // With the row index in the probe, the search aims at this very entry among others that have
  // equal keys.
  c->probe.rowIndex = c->currentRow;
  c->probe.mode = 0;
  c->probe.prefix.assign(m->n, 1);
  qvtpbResetCursor(c->tree);
  // Say the keys are 10, 20, 30 and the cursor was on 20. If 20 is still there, found is true and
  // one step gives 30. If 20 was deleted, the seek already rests on 30, and a further step would
  // lose it.
  bool found = qvtpbSeek(c->tree, &c->probe, 0);
  c->probe.items = nullptr;
  // Without a match the seek already stands on the following entry.
  LoadCurrent(c, found ? qvtpbNext(c->tree) : StandOnCurrent(c));
  return c->currentRow;
}

uint32_t qveiLast(QVExpandedCursor* c) {
  qvtpbResetCursor(c->tree);
  LoadCurrent(c, qvtpbLast(c->tree));
  return c->currentRow;
}

uint32_t qveiCurrentRowIndex(const QVExpandedCursor* c) { return c->currentRow; }
// The pointer leads into the cursor's own record, so it holds only until the next move.
const uint8_t* qveiCurrentKey(const QVExpandedCursor* c) {
  return c->currentRow == kQVIndexNoRow ? nullptr : c->record.data();
}
// Serves in-line values only. No entry, a key out of range, an out-of-line column and a null all
// give nullptr with length 0, so the caller cannot tell these cases apart from the result.
const uint8_t* qveiCurrentKeyValue(const QVExpandedCursor* c, uint32_t key, uint32_t* length) {
  *length = 0;
  if (c->currentRow == kQVIndexNoRow || key >= c->member->n || c->member->columns[key].outOfLine ||
      qveiRecordColumnIsNull(c->record.data(), key))
    return nullptr;
  uint64_t valueIndex;
  const QVIndexKeyItem v = qveiRecordValue(c->member, c->record.data(), key, &valueIndex);
  *length = uint32_t(v.length);
  return v.value;
}
uint32_t qveiEstimatePosition(const QVExpandedCursor* c) { return qvtpbEstimatePosition(c->tree); }

// Columns before the last must equal their items; the relation in code applies to the last one
// alone. With k = 0 there is nothing to test and the current row is returned without a look at
// code.
uint32_t qveiCompareCurrent(QVExpandedCursor* c, int32_t code, uint32_t k, const QVIndexKeyItem* items,
                            int32_t* nullFlag) {
  if (c->currentRow == kQVIndexNoRow) return kQVIndexNoRow;
  CheckCount(c, k, "qveiCompareCurrent: Wrong number of columns");
  if (k == 0) return c->currentRow;
  if (!LeadingColumnsEqual(c, k, items)) return kQVIndexNoRow;
  uint32_t last = k - 1;
  const QVIndexKeyItem& item = items[last];
  bool isNull = qveiRecordColumnIsNull(c->record.data(), last);
  if (code == kQVExpandedBeginsWith) {
    if (isNull || !item.value) return kQVIndexNoRow;
    const uint8_t* temporary;
    QVIndexKeyItem v = CurrentValue(c, last, &temporary);
    // The length test comes first so the comparison never reads past a short value. For item "ab"
    // and value "abc", only the first 2 bytes of each are compared, and the entry matches.
    bool match = v.value && v.length >= item.length &&
                 c->member->compare(c->member->columns[last].type, c->member->columns[last].collation, v.value,
                                    uint32_t(item.length), item.value, uint32_t(item.length)) == 0;
    ReleaseTemporary(c, temporary);
    return match ? c->currentRow : kQVIndexNoRow;
  }
  if (code < kQVExpandedBelow || code > kQVExpandedAbove)
    ksBugCheck("qveiCompareCurrent: Unknown relation operatior");
  // Set whether or not the relation holds, but left untouched by the earlier returns and by the
  // begins-with test.
  if (nullFlag) *nullFlag = isNull;
  // For an item 5 and an entry 3 the column comparison is positive, the negated r is negative, and
  // "below" holds: the entry is below the item.
  int r = -qveiCompareColumn(c->member, item, c->record.data(), last, 0);  // the entry on the left
  bool holds = false;
  switch (code) {
    case kQVExpandedBelow: holds = r < 0; break;
    case kQVExpandedBelowOrEqual: holds = r <= 0; break;
    case kQVExpandedEqual: holds = r == 0; break;
    case kQVExpandedNotEqual: holds = r != 0; break;
    case kQVExpandedAboveOrEqual: holds = r >= 0; break;
    case kQVExpandedAbove: holds = r > 0; break;
  }
  return holds ? c->currentRow : kQVIndexNoRow;
}

// The upper-bound test of a range scan: the leading columns must equal their items, and the last
// one is held against bound instead of items[k - 1].
uint32_t qveiCurrentIfBelow(QVExpandedCursor* c, int32_t mode, uint32_t k, const QVIndexKeyItem* items,
                            const QVIndexKeyItem* bound) {
  if (c->currentRow == kQVIndexNoRow || k == 0) return kQVIndexNoRow;
  CheckCount(c, k, "qveiCurrentIfBelow: Wrong number of columns");
  if (!LeadingColumnsEqual(c, k, items)) return kQVIndexNoRow;
  int r = qveiCompareColumn(c->member, *bound, c->record.data(), k - 1, 0);  // the bound against the entry
  // With bound 10, an entry of 9 passes in any mode, an entry of 10 only in mode 1, and an entry
  // of 11 fails.
  return r > 0 || (r == 0 && mode == 1) ? c->currentRow : kQVIndexNoRow;
}

// Tests the first key column, with no leading columns to compare.
uint32_t qveiCurrentIfMatches(QVExpandedCursor* c, QVIndexTestFunction test, void* a, void* b) {
  if (c->currentRow == kQVIndexNoRow) return kQVIndexNoRow;
  return Tested(c, 0, test, a, b);
}

// Here the test function judges column k - 1, so items[k - 1] is not read.
uint32_t qveiCurrentIfPrefixMatches(QVExpandedCursor* c, uint32_t k, const QVIndexKeyItem* items,
                                    QVIndexTestFunction test, void* a, void* b) {
  if (c->currentRow == kQVIndexNoRow || k == 0) return kQVIndexNoRow;
  CheckCount(c, k, "qveiCurrentIfPrefixMatches: Wrong number of columns");
  if (!LeadingColumnsEqual(c, k, items)) return kQVIndexNoRow;
  return Tested(c, k - 1, test, a, b);
}
