// Key records, the tree order and the counters of an expanded column index.
//
// The distinct-value counters come from the comparisons the search makes
// anyway: a probe starts with every prefix flag set and a comparison clears
// flag i when an entry equals the probe on columns 0..i. Entries equal on a
// prefix sort next to each other, and the search compares the probe with
// its neighbours at the leaf, so a flag still set means no entry shares
// that prefix.
#include "QVExpandedIndex.h"

#include <algorithm>
#include <cstring>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"

namespace {

// Rounds up to a multiple of 4, so 5 becomes 8 and 8 stays 8.
uint32_t Round4(uint32_t n) { return (n + 3) & ~3u; }

// The first two columns have their NULL flags in the low bits of word 0. Later columns use flag
// words from byte 4 on, highest bit first: column 2 is the top bit of the word at byte 4, column
// 34 the top bit of the word at byte 8.
bool ColumnIsNull(const uint8_t* record, uint32_t i) {
  if (i == 0) return (load_be32(record) & kQVExpandedNullColumn0) != 0;
  if (i == 1) return (load_be32(record) & kQVExpandedNullColumn1) != 0;
  uint32_t word = load_be32(record + 4 + 4 * ((i - 2) / 32));
  return (word >> (31 - (i - 2) % 32)) & 1;
}

// Tells whether an update affects this index at all. Column c is bit 31 - c % 32 of word c / 32,
// so column 33 is tested as bit 30 of word 1. A null bitmap counts as every column changed.
bool TouchesChanged(const QVExpandedColumnIndex* m, const uint32_t* changed) {
  if (!changed) return true;
  for (uint32_t c : m->columnNumbers)
    if ((changed[c / 32] >> (31 - c % 32)) & 1) return true;
  return false;
}

// The probe's items for a record: in-line values point into the record,
// out-of-line ones are loaded and released by the holder.
struct ProbeValues {
  QVExpandedColumnIndex* member;
  std::vector<QVIndexKeyItem> items;
  // Holds just the pointers the loader gave, null elsewhere, so the destructor never releases a
  // value that points into the record.
  std::vector<const uint8_t*> loaded;
  bool hasNull = false;

  // The items stay valid while both the record and this object live. Copying the object would
  // release the loaded values twice.
  ProbeValues(QVExpandedColumnIndex* m, const uint8_t* record) : member(m), items(m->n), loaded(m->n, nullptr) {
    for (uint32_t i = 0; i < m->n; ++i) {
      uint64_t valueIndex;
      items[i] = qveiRecordValue(m, record, i, &valueIndex);
      if (qveiRecordColumnIsNull(record, i)) {
        hasNull = true;
      } else if (m->columns[i].outOfLine && m->loader.get) {
        uint32_t length = 0;
        loaded[i] = m->loader.get(m->loader.context, valueIndex, &length);
        // A value the loader cannot give becomes a null item, the same treatment qveiCompareColumn
        // gives to an unreadable value in an entry.
        items[i] = loaded[i] ? QVIndexKeyItem{loaded[i], length} : QVIndexKeyItem{nullptr, 0};
      }
    }
  }
  ~ProbeValues() {
    for (const uint8_t* v : loaded)
      if (v && member->loader.release) member->loader.release(member->loader.context, v);
  }
};

// Leaves the member's shared probe pointing into values, which must outlive every search made with
// it. The callers set items back to null before the values go away.
void SetProbe(QVExpandedColumnIndex* m, const ProbeValues& values, uint32_t rowIndex) {
  QVExpandedProbe& p = m->probe;
  p.count = m->n;
  p.items = values.items.data();
  p.rowIndex = rowIndex;
  p.mode = 0;
  // Stays kQVIndexNoRow until an entry matches on all key columns, so a report without a duplicate
  // gets no other row.
  p.lastCompared = kQVIndexNoRow;
  p.prefix.assign(m->n, 1);
}

// The record of a row and the work cursor's probe for it, searched fresh.
struct RowSearch {
  // Declared before values because members are built in this order and the in-line items of values
  // point into these bytes.
  std::vector<uint8_t> record;
  ProbeValues values;
  RowSearch(QVExpandedColumnIndex* m, const QVExpandedRowImage& row)
      : record(Built(m, row)), values(m, record.data()) {
    SetProbe(m, values, row.rowIndex);
    // Drops any position left by an earlier operation, since the work cursor is shared by all
    // insertions and removals on this member.
    qvtpbResetCursor(m->work);
  }
  // Static, because it runs in the initializer list before any member of the object exists.
  static std::vector<uint8_t> Built(QVExpandedColumnIndex* m, const QVExpandedRowImage& row) {
    std::vector<uint8_t> r(m->entrySize);
    qveiBuildKeyRecord(m, row, r.data());
    return r;
  }
};

}  // namespace

// Lays out a record as word 0, the flag words, then the values, each starting on a 4-byte
// boundary. Three 4-byte columns need one flag word, so their offsets are 4, 8 and 12 and the
// entry size is 4 + 16 = 20.
bool qveiComputeLayout(const QVExpandedKeyColumn* columns, uint32_t n, QVExpandedLayout* layout) {
  if (n == 0 || n > kQVExpandedMaxColumns) return false;
  // The first two columns need no flag word, as word 0 has room for them. 3 to 34 columns take one
  // word, 35 take two.
  layout->flagWords = n < 3 ? 0 : (n - 2 + 31) / 32;
  layout->offsets.resize(n);
  uint64_t offset = 4 * layout->flagWords;
  for (uint32_t i = 0; i < n; ++i) {
    const QVExpandedKeyColumn& c = columns[i];
    // A varying column needs its 4-byte length and an out-of-line one its 8-byte value index.
    // qveiRecordValue relies on this when it reads those words and when it subtracts 4 from
    // storedLength.
    uint32_t least = (c.varying ? 4 : 0) + (c.outOfLine ? 8 : 0);
    if (c.storedLength == 0 || c.storedLength < least) return false;
    layout->offsets[i] = static_cast<uint32_t>(offset);
    offset += Round4(c.storedLength);
    if (offset > (1u << 24)) return false;
  }
  layout->entrySize = static_cast<uint32_t>(4 + offset);
  layout->pageSize = qvtpbPageSizeFor(layout->entrySize);
  uint64_t area = kQVExpandedHeaderBytes + uint64_t{kQVExpandedColumnBytes} * n;
  // The tree's pages start after the header area, rounded up to whole pages. Three key columns
  // take 84 + 36 = 120 bytes, which still occupy one full page.
  layout->pageEnd = (area + layout->pageSize - 1) / layout->pageSize * layout->pageSize;
  return true;
}

std::vector<uint8_t> qveiNewHeader(int32_t tableFile, int32_t id, const QVExpandedKeyColumn* columns, uint32_t n,
                                   const QVExpandedLayout& layout) {
  // The zero fill also supplies the distinct-value counters, which must be 0 for an empty tree.
  std::vector<uint8_t> h(kQVExpandedHeaderBytes + kQVExpandedColumnBytes * n, 0);
  store_be32(h.data() + kQVExpandedHeaderMagic, kQVExpandedIndexMagic);
  store_be32(h.data() + kQVExpandedHeaderNextFile, static_cast<uint32_t>(kQVExpandedNoFile));
  store_be32(h.data() + kQVExpandedHeaderTableFile, static_cast<uint32_t>(tableFile));
  store_be32(h.data() + kQVExpandedHeaderIndexId, static_cast<uint32_t>(id));
  QVPagesAccessHeader cache{kQVPagesNoPage,         layout.pageEnd,         layout.pageSize, kQVExpandedNewMinimum,
                            kQVExpandedNewPercent, kQVExpandedNewMaximum, 0,               0};
  qvtpaStoreHeader(&cache, h.data() + kQVExpandedHeaderCache);
  QVPagedBTreeHandle tree{0, 0, layout.entrySize, 0};
  qvtpbStoreHandle(&tree, h.data() + kQVExpandedHeaderTree);
  store_be32(h.data() + kQVExpandedHeaderColumnCount, n);
  // The column area is three arrays of n words: column numbers, offsets, counters. With n = 3 they
  // begin at bytes 84, 96 and 108.
  for (uint32_t i = 0; i < n; ++i) {
    store_be32(h.data() + kQVExpandedHeaderBytes + 4 * i, columns[i].column);
    store_be32(h.data() + kQVExpandedHeaderBytes + 4 * (n + i), layout.offsets[i]);
  }
  return h;
}

const char* qveiCheckHeader(const uint8_t* bytes, size_t length) {
  if (length < kQVExpandedHeaderBytes) return "expanded index header truncated";
  if (load_be32(bytes + kQVExpandedHeaderMagic) != kQVExpandedIndexMagic) return "not an expanded index file";
  uint32_t n = load_be32(bytes + kQVExpandedHeaderColumnCount);
  // Bounding n before it is multiplied keeps the size test below, and the callers' buffer sizes,
  // within small numbers.
  if (n == 0 || n > kQVExpandedMaxColumns) return "bad key column count";
  if (length < kQVExpandedHeaderBytes + uint64_t{kQVExpandedColumnBytes} * n) return "key columns truncated";
  QVPagesAccessHeader cache;
  if (const char* why = qvtpaLoadHeader(bytes + kQVExpandedHeaderCache, kQVPagesAccessHeaderBytes, &cache))
    return why;
  QVPagedBTreeHandle tree;
  // The tree handle is checked against the page size of the cache record, so that record has to be
  // loaded and accepted first.
  if (const char* why =
          qvtpbLoadHandle(bytes + kQVExpandedHeaderTree, kQVPagedBTreeHandleBytes, cache.pageSize, &tree))
    return why;
  return nullptr;
}

// Opens in two stages: the header is compared with a layout computed afresh from the table's
// columns, and only then are the cache, tree and cursor built. The column array is copied into the
// member, so the caller may drop it afterwards.
QVExpandedColumnIndex* qveiOpenColumnIndexFile(const uint8_t* header, size_t length, const QVPagesFile& file,
                                               const QVExpandedKeyColumn* columns, QVTCompareFunction compare,
                                               const QVExpandedValueLoader* loader, const char** reason) {
  const char* why = qveiCheckHeader(header, length);
  uint32_t n = why ? 0 : load_be32(header + kQVExpandedHeaderColumnCount);
  QVExpandedLayout layout;
  if (!why && !qveiComputeLayout(columns, n, &layout)) why = "key columns cannot form a key record";
  if (!why) {
    QVPagedBTreeHandle tree;
    QVPagesAccessHeader cache;
    // The results need no test here because qveiCheckHeader has already accepted the same bytes.
    qvtpaLoadHeader(header + kQVExpandedHeaderCache, kQVPagesAccessHeaderBytes, &cache);
    qvtpbLoadHandle(header + kQVExpandedHeaderTree, kQVPagedBTreeHandleBytes, cache.pageSize, &tree);
    // Records are read through the computed offsets, so a file written for other column sizes
    // would have its values taken from the wrong bytes. Entry size, column numbers and offsets
    // must all agree.
    if (tree.entrySize != layout.entrySize) why = "key record size does not match the key columns";
    for (uint32_t i = 0; !why && i < n; ++i) {
      if (load_be32(header + kQVExpandedHeaderBytes + 4 * i) != columns[i].column ||
          load_be32(header + kQVExpandedHeaderBytes + 4 * (n + i)) != layout.offsets[i])
        why = "key column offsets do not match the key columns";
    }
  }
  if (why) {
    if (reason) *reason = why;
    return nullptr;
  }
  // The braces zero the pointers, which lets qveiFreeColumnIndex take a member that was only
  // partly opened.
  auto* m = new QVExpandedColumnIndex{};
  m->operations = qveiOperations();
  m->id = static_cast<int32_t>(load_be32(header + kQVExpandedHeaderIndexId));
  m->nextFile = static_cast<int32_t>(load_be32(header + kQVExpandedHeaderNextFile));
  m->tableFile = static_cast<int32_t>(load_be32(header + kQVExpandedHeaderTableFile));
  m->compare = compare;
  if (loader) m->loader = *loader;
  m->entrySize = layout.entrySize;
  m->n = n;
  m->columns.assign(columns, columns + n);
  m->offsets = layout.offsets;
  for (uint32_t i = 0; i < n; ++i) {
    m->columnNumbers.push_back(columns[i].column);
    m->counters.push_back(load_be32(header + kQVExpandedHeaderBytes + 4 * (2 * n + i)));
    if (columns[i].outOfLine) ++m->outOfLine;
  }
  // The tree is opened with the member as the comparison argument, so the columns, offsets and
  // loader that qveiCompareKey uses are filled in before this point.
  m->cache = qvtpaOpenFile(header + kQVExpandedHeaderCache, kQVPagesAccessHeaderBytes, file);
  m->tree = m->cache ? qvtpbOpen(m->cache, header + kQVExpandedHeaderTree, kQVPagedBTreeHandleBytes, m,
                                 qveiCompareKey)
                     : nullptr;
  if (!m->tree) {
    if (reason) *reason = "tree handle refused";
    qveiFreeColumnIndex(m);
    return nullptr;
  }
  m->work = qvtpbNewCursor(m->tree);
  m->probe.lastCompared = kQVIndexNoRow;
  return m;
}

void qveiFreeColumnIndex(QVExpandedColumnIndex* m) {
  if (!m) return;
  // Taken down in the reverse of the order it was opened: the cursor stands on the tree, and the
  // tree on the cache.
  if (m->work) qvtpbFreeCursor(m->work, true);
  if (m->tree) qvtpbRelease(m->tree);
  if (m->cache) qvtpaRelease(m->cache);
  delete m;
}

// Returns the header bytes but does not write them to the file; that is left to the caller.
std::vector<uint8_t> qveiCommitHeader(QVExpandedColumnIndex* m) {
  uint32_t n = m->n;
  std::vector<uint8_t> h(kQVExpandedHeaderBytes + kQVExpandedColumnBytes * n, 0);
  // The work cursor gives up its position before the tree and cache are committed. The next
  // insertion or removal searches afresh anyway.
  qvtpbResetCursor(m->work);
  store_be32(h.data() + kQVExpandedHeaderMagic, kQVExpandedIndexMagic);
  store_be32(h.data() + kQVExpandedHeaderNextFile, static_cast<uint32_t>(m->nextFile));
  store_be32(h.data() + kQVExpandedHeaderTableFile, static_cast<uint32_t>(m->tableFile));
  store_be32(h.data() + kQVExpandedHeaderIndexId, static_cast<uint32_t>(m->id));
  qvtpbCommitHandle(m->tree, h.data() + kQVExpandedHeaderTree);
  qvtpaCommit(m->cache, h.data() + kQVExpandedHeaderCache);
  store_be32(h.data() + kQVExpandedHeaderColumnCount, n);
  for (uint32_t i = 0; i < n; ++i) {
    store_be32(h.data() + kQVExpandedHeaderBytes + 4 * i, m->columnNumbers[i]);
    store_be32(h.data() + kQVExpandedHeaderBytes + 4 * (n + i), m->offsets[i]);
    store_be32(h.data() + kQVExpandedHeaderBytes + 4 * (2 * n + i), m->counters[i]);
  }
  // Cleared before the caller has stored the bytes, so a caller whose write fails cannot find out
  // from this flag that work is left. qveiCommitColumnIndex treats such a failure as fatal.
  m->changed = false;
  m->isNew = false;
  return h;
}

// columnBytes starts at the column area, not at the header, so the counters lie 2n words in: for n
// = 3, from byte 24.
void qveiRollbackColumnIndex(QVExpandedColumnIndex* m, const uint8_t* columnBytes) {
  qvtpbResetCursor(m->work);
  qvtpaRollback(m->cache);
  qvtpbRollbackHandle(m->tree);
  for (uint32_t i = 0; i < m->n; ++i) m->counters[i] = load_be32(columnBytes + 4 * (2 * m->n + i));
  m->changed = false;
}

// Packs a row into the form the tree stores. Row 5 with NULL in column 0 gives word 0 = 5 * 4 + 2
// = 22, and 22 >> 2 gives back row 5. The two flags leave 30 bits for the row index.
void qveiBuildKeyRecord(const QVExpandedColumnIndex* m, const QVExpandedRowImage& row, uint8_t* record) {
  // Clears the NULL flags, the padding and the tail of values shorter than their room, so that
  // equal rows give identical bytes.
  std::memset(record, 0, m->entrySize);
  uint32_t word0 = row.rowIndex * 4;
  for (uint32_t i = 0; i < m->n; ++i) {
    const QVIndexKeyItem& v = row.stored[i];
    if (!v.value) {
      if (i == 0) word0 |= kQVExpandedNullColumn0;
      else if (i == 1) word0 |= kQVExpandedNullColumn1;
      else {
        uint8_t* w = record + 4 + 4 * ((i - 2) / 32);
        store_be32(w, load_be32(w) | (1u << (31 - (i - 2) % 32)));
      }
      continue;
    }
    // A longer value is cut to the column's room, as otherwise it would run into the next column
    // or past the record.
    size_t length = v.length < m->columns[i].storedLength ? v.length : m->columns[i].storedLength;
    std::memcpy(record + 4 + m->offsets[i], v.value, length);
  }
  store_be32(record, word0);
}

uint32_t qveiRecordRowIndex(const uint8_t* record) { return load_be32(record) >> 2; }
bool qveiRecordColumnIsNull(const uint8_t* record, uint32_t column) { return ColumnIsNull(record, column); }

// valueIndex is UINT64_MAX except for an out-of-line column that is not NULL. That case returns a
// null pointer too, so callers must ask the NULL flag, not the pointer, whether the column is
// NULL.
QVIndexKeyItem qveiRecordValue(const QVExpandedColumnIndex* m, const uint8_t* record, uint32_t i,
                               uint64_t* valueIndex) {
  *valueIndex = UINT64_MAX;
  if (ColumnIsNull(record, i)) return {nullptr, 0};
  const QVExpandedKeyColumn& c = m->columns[i];
  const uint8_t* base = record + 4 + m->offsets[i];
  // A fixed in-line column has no length word, so its whole stored room is the value, zero fill
  // included.
  if (!c.varying && !c.outOfLine) return {base, c.storedLength};
  uint32_t length = c.storedLength;
  if (c.varying) {
    length = load_be32(base);
    base += 4;
  }
  if (c.outOfLine) {
    *valueIndex = load_be64(base);
    return {nullptr, length};
  }
  // The length word comes from a file: never past the column's room.
  if (length > c.storedLength - 4) length = c.storedLength - 4;
  return {base, length};
}

// Fetches the record's value, through the loader if it is out of line, compares, then releases it.
// An INT with its 4 bytes on both sides is compared directly, and everything else goes to the
// compare function.
int qveiCompareColumn(QVExpandedColumnIndex* m, const QVIndexKeyItem& item, const uint8_t* record, uint32_t i,
                      uint32_t mode) {
  const QVExpandedKeyColumn& c = m->columns[i];
  uint64_t valueIndex;
  QVIndexKeyItem v = qveiRecordValue(m, record, i, &valueIndex);
  bool recordNull = ColumnIsNull(record, i);
  const uint8_t* loaded = nullptr;
  if (!recordNull && c.outOfLine) {
    uint32_t length = 0;
    loaded = m->loader.get ? m->loader.get(m->loader.context, valueIndex, &length) : nullptr;
    v = loaded ? QVIndexKeyItem{loaded, length} : QVIndexKeyItem{nullptr, 0};
    recordNull = !loaded;
  }
  // Cutting the record's value to the item's length makes a prefix compare equal: the item "ab"
  // against "abcd" is compared with "ab". Shorter values are left alone and sort as usual.
  if ((mode & kQVExpandedModePrefix) && !recordNull && v.length > item.length) v.length = item.length;
  int r;
  if (c.type == kQVTypeInt && (!item.value || item.length >= 4) && (recordNull || v.length >= 4)) {
    // NULL equals NULL and sorts before every integer.
    if (!item.value) r = recordNull ? 0 : -1;
    else if (recordNull) r = 1;
    else {
      int32_t a = static_cast<int32_t>(load_be32(item.value)), b = static_cast<int32_t>(load_be32(v.value));
      // Compared rather than subtracted, since a difference of two 32-bit integers can overflow
      // and turn the order round.
      r = a < b ? -1 : a > b ? 1 : 0;
    }
  } else {
    r = m->compare(c.type, c.collation, item.value, static_cast<uint32_t>(item.length),
                   recordNull ? nullptr : v.value, static_cast<uint32_t>(v.length));
  }
  // Released only after the comparison, because v points into the loaded bytes.
  if (loaded && m->loader.release) m->loader.release(m->loader.context, loaded);
  return r;
}

// Orders by the key columns, then by row index, so entries with equal keys still have one definite
// place. Probe (5, 7) against entry (5, 8) clears flag 0, then returns below zero with flag 1
// still set.
int qveiCompareKey(void* argument, const void* key, const void* entry, uint32_t flags) {
  auto* m = static_cast<QVExpandedColumnIndex*>(argument);
  // The const is cast away because the comparison leaves its findings, prefix and lastCompared, in
  // the probe. The prefix array must have at least count elements.
  auto* probe = const_cast<QVExpandedProbe*>(static_cast<const QVExpandedProbe*>(key));
  auto* record = static_cast<const uint8_t*>(entry);
  for (uint32_t i = 0; i < probe->count; ++i) {
    // Only the last item may be a prefix; the columns before it must match in full.
    uint32_t mode = i + 1 < probe->count ? flags & ~kQVExpandedModePrefix : flags;
    int r = qveiCompareColumn(m, probe->items[i], record, i, mode);
    if (r) return r;
    probe->prefix[i] = 0;
  }
  // A probe for any row stops at the key columns, so every entry with that key counts as equal and
  // lastCompared is not touched.
  if (probe->rowIndex == kQVIndexNoRow) return 0;
  uint32_t other = qveiRecordRowIndex(record);
  probe->lastCompared = other;
  return probe->rowIndex < other ? -1 : probe->rowIndex > other ? 1 : 0;
}

// One search does three jobs: it finds the insertion place, detects a duplicate key and shows
// which prefixes are new. The result says whether the report stayed silent, not whether the record
// went in.
bool qveiInsertRowInColumnIndex(QVExpandedColumnIndex* m, const QVExpandedRowImage& row, const uint32_t* changed,
                                int check, void* context, QVExpandedReport report) {
  if (!TouchesChanged(m, changed)) return true;
  RowSearch search(m, row);
  ProbeValues& values = search.values;
  std::vector<uint8_t>& record = search.record;
  // The probe includes the row index, so a hit means this very row under this very key. Another
  // row with the same key is no hit and shows up through the prefix flags.
  if (qvtpbSeek(m->work, &m->probe, 0)) {
    // The tree disagrees with the rows: damage, and nothing is inserted.
    qvtpaMarkDamaged(m->cache, "Row already in index");
    m->probe.prefix.assign(m->n, 1);
    // The items belong to search, which ends with this call, so the shared probe must not keep
    // pointing at them.
    m->probe.items = nullptr;
    qvtpbResetCursor(m->work);
    return true;
  }
  bool called = false, insert = true;
  if (report && check != kQVExpandedNoCheck) {
    // The last flag is cleared when an entry equals the probe on all key columns, whatever its
    // row.
    bool duplicate = !m->probe.prefix[m->n - 1];
    bool call;
    // With this check a key holding a NULL is reported even if no equal entry exists, and the
    // callback gets hasNull and duplicate to tell the cases apart.
    if (check == kQVExpandedCheckWithNulls) call = values.hasNull || duplicate;
    else if (check == kQVExpandedCheckNoNulls) call = !values.hasNull && duplicate;
    else ksBugCheck("qveiInsertRowInColumnIndex: Unknown index check");
    if (call) {
      called = true;
      // The callback decides whether the row still goes in. It must not move the work cursor,
      // whose position the insertion below uses.
      insert = report(context, values.hasNull, duplicate, m->probe.lastCompared, row.rowIndex);
    }
  }
  if (insert) {
    // Counted only when the record goes in, so that a refused row leaves
    // the counters as they were.
    for (uint32_t i = 0; i < m->n; ++i)
      if (m->probe.prefix[i]) ++m->counters[i];
    qvtpbInsertAtCursor(m->work, record.data());
  }
  m->probe.prefix.assign(m->n, 1);
  m->probe.items = nullptr;
  qvtpbResetCursor(m->work);
  m->changed = true;
  return !called;
}

// Searches twice: first to find and delete the entry, then for the same key again to learn which
// prefixes no remaining entry has.
bool qveiRemoveRowFromColumnIndex(QVExpandedColumnIndex* m, const QVExpandedRowImage& row,
                                  const uint32_t* changed) {
  if (!TouchesChanged(m, changed)) return true;
  RowSearch search(m, row);
  if (!qvtpbSeek(m->work, &m->probe, 0)) {
    // The tree disagrees with the rows: damage, and nothing is removed.
    qvtpaMarkDamaged(m->cache, "qveiRemoveRowFromColumnIndex: Row not in index");
    m->probe.prefix.assign(m->n, 1);
    m->probe.items = nullptr;
    qvtpbResetCursor(m->work);
    return true;
  }
  qvtpbDeleteAtCursor(m->work);
  // The first search met the row's own entry and cleared every flag, so they must be set again
  // before the second one.
  m->probe.prefix.assign(m->n, 1);
  qvtpbResetCursor(m->work);
  // This search should miss. Its use is the flags it leaves: those still set mark prefixes that
  // went away with the row.
  if (qvtpbSeek(m->work, &m->probe, 0)) qvtpaMarkDamaged(m->cache, "Row not removed");
  for (uint32_t i = 0; i < m->n; ++i)
    if (m->probe.prefix[i] && m->counters[i] > 0) --m->counters[i];
  m->probe.prefix.assign(m->n, 1);
  m->probe.items = nullptr;
  qvtpbResetCursor(m->work);
  m->changed = true;
  return true;
}

// Gives the number of distinct values of the first count key columns. A count of 0 or beyond the
// key gives that of the whole key.
uint32_t qveiDistinctValues(const QVExpandedColumnIndex* m, uint32_t count) {
  if (count == 0 || count > m->n) return m->counters[m->n - 1];
  return m->counters[count - 1];
}

uint32_t qveiKeySize(const QVExpandedColumnIndex* m) { return m->entrySize; }
void qveiAllowWriteBack(QVExpandedColumnIndex* m) { qvtpaAllowWriteBack(m->cache); }

// For a million 20-byte records on 4096-byte pages: 4883 pages rounded up, times 6 / 5 is 5859,
// which lies under the limit of 12800 and is returned.
uint32_t qveiDefaultCacheMaximumFor(uint64_t rowCount, uint32_t entrySize, uint32_t pageSize) {
  // 64 bits: rows x E passes 2^32 near 40M rows of 100-byte keys.
  uint64_t pages = (rowCount * entrySize + pageSize - 1) / pageSize * 6 / 5;
  uint64_t most = kQVExpandedCacheBytesLimit / pageSize;
  if (pages > most) pages = most;
  // Applied after the limit, so the minimum wins when pages are so large that the byte limit
  // allows fewer than 500 of them.
  if (pages < kQVExpandedDefaultMinimum) pages = kQVExpandedDefaultMinimum;
  return static_cast<uint32_t>(pages);
}

// Follows the next-file links from header to header. The result is never null; a chain that fails
// at its first file gives an empty set.
QVExpandedIndexSet* qveiOpenChain(int32_t firstFile, const QVExpandedFiles& files) {
  auto* set = new QVExpandedIndexSet{};
  set->operations = qveiOperations();
  std::vector<int32_t> seen;
  for (int32_t number = firstFile; number != kQVExpandedNoFile;) {
    QVPagesFile file{};
    if (!files.open(files.context, number, &file)) {
      ksLogMessage("qveiOpenIndex: Cannot open file %d as a index file. Skipping.", int(number));
      break;
    }
    // Header bytes come from a file: the column count is bounded before
    // the columns are read.
    std::vector<uint8_t> header(kQVExpandedHeaderBytes);
    const char* why = nullptr;
    std::vector<QVExpandedKeyColumn> columns;
    // Without this test a link back to an earlier file would make the loop endless.
    if (std::find(seen.begin(), seen.end(), number) != seen.end()) {
      why = "the chain comes back to it";
    } else if (!file.read(file.file, 0, header.data(), header.size())) {
      why = "header truncated";
    } else {
      uint32_t n = load_be32(header.data() + kQVExpandedHeaderColumnCount);
      if (n == 0 || n > kQVExpandedMaxColumns) {
        why = "bad key column count";
      } else {
        // Resizing keeps the old bytes, but the whole area is read again from byte 0 so that
        // header and columns are checked together.
        header.resize(kQVExpandedHeaderBytes + kQVExpandedColumnBytes * n);
        if (!file.read(file.file, 0, header.data(), header.size())) why = "key columns truncated";
        else why = qveiCheckHeader(header.data(), header.size());
        std::vector<uint32_t> numbers(n);
        // The numbers are read only once the header has passed, and the table then supplies each
        // column's type and size, which the file does not hold.
        for (uint32_t i = 0; !why && i < n; ++i) numbers[i] = load_be32(header.data() + kQVExpandedHeaderBytes + 4 * i);
        if (!why && !files.keyColumns(files.context, numbers.data(), n, &columns))
          why = "a key column is not in the table";
      }
    }
    QVExpandedColumnIndex* m = nullptr;
    if (!why) {
      m = qveiOpenColumnIndexFile(header.data(), header.size(), file, columns.data(), files.compare, &files.loader,
                                  &why);
    }
    if (!m) {
      ksLogMessage("qveiOpenIndex: Index file %d refused: %s. Skipping.", int(number), why);
      // No member took the file, so it is handed back here. The members opened before it stay in
      // the set.
      if (files.close) files.close(files.context, &file);
      break;
    }
    m->set = set;
    m->fileNumber = number;
    seen.push_back(number);
    set->members.push_back(m);
    // The link comes from the accepted header of this member, so a refused file ends the walk: its
    // link is never followed.
    number = m->nextFile;
  }
  return set;
}

void qveiReleaseSet(QVExpandedIndexSet* set) {
  if (!set) return;
  for (QVExpandedColumnIndex* m : set->members) qveiFreeColumnIndex(m);
  delete set;
}

QVExpandedColumnIndex* qveiFindIndex(QVExpandedIndexSet* set, int32_t id) {
  for (QVExpandedColumnIndex* m : set->members)
    if (m->id == id) return m;
  return nullptr;
}

// The member must belong to a set, since its link to the next file is worked out from its place
// there.
void qveiCommitColumnIndex(QVExpandedColumnIndex* m) {
  const std::vector<QVExpandedColumnIndex*>& members = m->set->members;
  auto at = std::find(members.begin(), members.end(), m);
  int32_t next = at != members.end() && at + 1 != members.end() ? (*(at + 1))->fileNumber : kQVExpandedNoFile;
  // A member added behind this one changes the link, so the header has to be written even when no
  // row of this index changed.
  if (next != m->nextFile) {
    m->nextFile = next;
    m->changed = true;
  }
  if (!m->changed) return;
  std::vector<uint8_t> header = qveiCommitHeader(m);
  const QVPagesFile& f = m->cache->file;
  // The pages were handled in qveiCommitHeader, so the header that describes them is written after
  // them.
  if (!f.write(f.file, 0, header.data(), header.size())) ksBugCheck("qveiCommitColumnIndex: Header write failed");
}

void qveiCommitSet(QVExpandedIndexSet* set) {
  for (QVExpandedColumnIndex* m : set->members) qveiCommitColumnIndex(m);
}

void qveiRollbackSet(QVExpandedIndexSet* set) {
  for (QVExpandedColumnIndex* m : set->members) {
    // A member without changes has nothing to undo, which also spares reading its file.
    if (!m->changed) continue;
    // Holds all three column arrays, though the rollback takes just the counters from them; column
    // numbers and offsets do not change while a member is open.
    std::vector<uint8_t> columns(kQVExpandedColumnBytes * m->n);
    const QVPagesFile& f = m->cache->file;
    if (!f.read(f.file, kQVExpandedHeaderBytes, columns.data(), columns.size()))
      ksBugCheck("qveiRollbackColumnIndex: Header column write failed");
    qveiRollbackColumnIndex(m, columns.data());
  }
}
