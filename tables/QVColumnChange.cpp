// Column changes of a stored table (see the header for the order of the
// rewrite and why it is safe).
#include "QVColumnChange.h"

#include <cstring>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVDiskFull.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVRowWrite.h"
#include "QVTKinds.h"
#include "QVTRowLayout.h"
#include "QVValueStore.h"

namespace {

constexpr uint32_t kRunBytes = 1024 * 1024;
constexpr uint32_t kNoColumn = UINT32_MAX;

bool isLargeObject(uint32_t type) { return type == QVTTypeClob || type == QVTTypeBlob; }
bool cancelled(const volatile int32_t* cancel) { return cancel && *cancel; }

bool testBit(const uint8_t* bits, uint32_t bit) { return (bits[bit / 8] & (0x80u >> (bit % 8))) != 0; }
void setBit(uint8_t* bits, uint32_t bit, bool on) {
  const uint8_t mask = uint8_t(0x80u >> (bit % 8));
  bits[bit / 8] = on ? uint8_t(bits[bit / 8] | mask) : uint8_t(bits[bit / 8] & ~mask);
}

// One run of bytes that a kept slot moves as a whole.
struct Move {
  uint32_t from, to, length;
};

// The moves from an old row to a new one: the system extra words, every
// kept column, the constraint slots. Neighbours whose distance is the same
// on both sides merge (with the padding between them), so a column added
// at the end leaves one or two moves a row.
std::vector<Move> planMoves(const QVTRowLayout* o, const QVTRowLayout* n, uint32_t dropped) {
  std::vector<Move> moves;
  auto add = [&](uint32_t from, uint32_t to, uint32_t length) {
    if (length == 0) return;
    if (!moves.empty()) {
      Move& last = moves.back();
      if (from >= last.from + last.length && from - last.from == to - last.to) {
        last.length = from + length - last.from;
        return;
      }
    }
    moves.push_back({from, to, length});
  };
  add(uint32_t(o->bitmapBytes), uint32_t(n->bitmapBytes), 4 * o->extrasCount);
  for (uint32_t c = 0, to = 0; c < o->columnCount; ++c) {
    if (c == dropped) continue;
    add(uint32_t(o->columns[c].offset), uint32_t(n->columns[to].offset), uint32_t(o->columns[c].storedLength));
    ++to;
  }
  add(qvtLayoutConstraintStart(o), qvtLayoutConstraintStart(n), qvtLayoutConstraintBytes(o));
  return moves;
}

// Row flag and null bits of the kept columns, closing up over a dropped one.
void copyNullBits(const QVTRowLayout* o, const uint8_t* from, uint8_t* to, uint32_t dropped) {
  if (dropped == kNoColumn) {
    memcpy(to, from, size_t(o->bitmapBytes));
    return;
  }
  setBit(to, 0, testBit(from, 0));
  for (uint32_t c = 0, kept = 0; c < o->columnCount; ++c) {
    if (c == dropped) continue;
    setBit(to, kept + 1, testBit(from, c + 1));
    ++kept;
  }
}

uint64_t slotPosition(uint32_t start, uint32_t length, uint32_t slot) {
  return uint64_t(start) + uint64_t(slot) * length;
}

// The new column's stored bytes in a row, made once: the default cut to the
// declared size and padded, after its length word when varying. An
// out-of-line column's bytes are the value the store gets instead.
struct NewColumn {
  const QVTLayoutColumn* column;
  bool null;
  std::vector<uint8_t> inRow;  // in-row: the stored bytes
  std::vector<uint8_t> value;  // out of line: the value's bytes
};

NewColumn describeNew(const QVTRowLayout* n, const void* defaultValue, uint32_t defaultLength) {
  NewColumn nc;
  nc.column = &n->columns[n->columnCount - 1];
  const QVTLayoutColumn& c = *nc.column;
  nc.null = defaultValue == nullptr;
  const uint32_t length = nc.null ? 0 : (defaultLength < c.size ? defaultLength : c.size);
  if (c.storage != QVTStorageInRow) {
    if (!nc.null) {
      nc.value.assign(c.varying ? length : c.size, 0);
      if (length) memcpy(nc.value.data(), defaultValue, length);
    }
    return nc;
  }
  nc.inRow.assign(size_t(c.storedLength), 0);
  if (nc.null) return nc;
  uint8_t* at = nc.inRow.data();
  if (c.varying) {
    store_be32(at, length);
    at += 4;
  }
  if (length) memcpy(at, defaultValue, length);
  return nc;
}

// Fills the new column of one row in use.
void fillNew(QVPhysicalTable* t, const NewColumn& nc, uint8_t* row) {
  const QVTLayoutColumn& c = *nc.column;
  setBit(row, c.number + 1, nc.null);
  if (nc.null) return;
  uint8_t* at = row + c.offset;
  if (c.storage == QVTStorageInRow) {
    memcpy(at, nc.inRow.data(), nc.inRow.size());
    if (isLargeObject(c.type)) qvptLinkLargeObject(t, at);
    return;
  }
  if (c.varying) {
    store_be32(at, uint32_t(nc.value.size()));
    at += 4;
  }
  uint8_t* value = qvtdNewValue(t->valueStore, nc.value.data(), uint32_t(nc.value.size()));
  store_be64(at, qvtdIndex(t->valueStore, value, c.storage == QVTStorageNormalized));
  qvtdReleaseValue(t->valueStore, value);
}

// What a dropped column held in one row in use goes.
void releaseDropped(QVPhysicalTable* t, const QVTLayoutColumn& c, const uint8_t* row) {
  if (testBit(row, c.number + 1)) return;
  if (isLargeObject(c.type)) {
    qvptUnlinkLargeObject(t, row + c.offset, "Could not connect for LOB unlink");
  } else if (c.storage != QVTStorageInRow && t->valueStore) {
    const QVValueIndex index = load_be64(row + c.offset + (c.varying ? 4 : 0));
    if (index != kQVNoValue) qvtdReleaseIndex(t->valueStore, index);
  }
}

// One slot from the old layout to the new; newRow arrives zeroed.
void rewriteSlot(const QVTRowLayout* o, const std::vector<Move>& moves, uint32_t dropped, const uint8_t* oldRow,
                 uint8_t* newRow) {
  if (!testBit(oldRow, 0)) {
    // A free slot: only its first two words have a meaning.
    memcpy(newRow, oldRow, 8);
    return;
  }
  copyNullBits(o, oldRow, newRow, dropped);
  for (const Move& m : moves) memcpy(newRow + m.to, oldRow + m.from, m.length);
}

// The table takes the new layout, row start and row length (the old layout
// stays the caller's); the change is undone by a reread after a rollback.
void useLayout(QVPhysicalTable* t, QVTRowLayout* layout) {
  t->layout = layout;
  t->rowStart = kQVTableHeaderBytes + qvtLayoutStoredSize(layout);
  t->rowLength = layout->physicalRowSize;
  t->touched = 1;
  qvptMarkStructureChanged(t);
  t->layoutDirty = 1;
}

uint32_t slotsPerRun(uint32_t a, uint32_t b) {
  const uint32_t longer = a > b ? a : b;
  return longer >= kRunBytes ? 1 : kRunBytes / longer;
}

int layoutChanged(QVPhysicalTable* t, int result) {
  if (result) {
    t->touched = 1;
    qvptMarkStructureChanged(t);
    t->layoutDirty = 1;
  }
  return result;
}

}  // namespace

int32_t qvptAddColumn(IOTransaction* transaction, QVPhysicalTable* t, uint32_t size, uint32_t varying,
                      uint32_t storage, uint32_t type, const void* defaultValue, uint32_t defaultLength,
                      const volatile int32_t* cancel) {
  QVTRowLayout* o = t->layout;
  QVTRowLayout* n = qvtLayoutAddColumn(o, o->columnCount, size, varying, storage, type);
  if (!n) return -1;
  const uint32_t slots = qvptSlotCount(t);
  const uint32_t oldStart = t->rowStart, oldLength = t->rowLength;
  const uint32_t newStart = kQVTableHeaderBytes + qvtLayoutStoredSize(n), newLength = n->physicalRowSize;
  qvptEmptyCache(t);
  if (n->outOfLineCount > 0 && !t->valueStore) {
    t->valueStore = qvtdCreate(transaction, t->valueZone.next);
    if (!t->valueStore) {
      // A full disk: nothing changed yet, the caller rolls back.
      if (!IOTransactionDiskFull(transaction)) ksBugCheck("qvptAddColumn: Cannot create value store");
      qvtFreeRowLayout(n);
      return -1;
    }
    t->valueAccessFile = qvtdAccessFileNumber(t->valueStore);
    t->valueDataFile = qvtdDataFileNumber(t->valueStore);
    t->headerDirty = 1;
  }
  // The store's creation is undone by the same reread as the rest.
  qvptMarkStructureChanged(t);
  if (!IOSetFileSize(t->file, slotPosition(newStart, newLength, slots))) {
    // A full disk: the rollback reads the structure again.
    qvWriteRefused(t->file, "qvptAddColumn: Cannot extend file");
    qvtFreeRowLayout(n);
    return -1;
  }
  const std::vector<Move> moves = planMoves(o, n, kNoColumn);
  const NewColumn nc = describeNew(n, defaultValue, defaultLength);
  const uint32_t run = slotsPerRun(oldLength, newLength);
  std::vector<uint8_t> in(size_t(run) * oldLength), out(size_t(run) * newLength);
  int32_t result = int32_t(o->columnCount);
  for (uint32_t end = slots; end > 0 && result >= 0;) {
    const uint32_t begin = end > run ? end - run : 0, count = end - begin;
    if (!IORead(t->file, slotPosition(oldStart, oldLength, begin), in.data(), uint64_t(count) * oldLength)) {
      qvptMarkDamaged(t, "its rows cannot be read");
      result = -1;
      break;
    }
    memset(out.data(), 0, size_t(count) * newLength);
    // A cancel stops after the slot it is seen at; the slots done go out.
    uint32_t first = count;
    while (first > 0 && result >= 0) {
      --first;
      const uint8_t* oldRow = in.data() + size_t(first) * oldLength;
      uint8_t* newRow = out.data() + size_t(first) * newLength;
      rewriteSlot(o, moves, kNoColumn, oldRow, newRow);
      if (testBit(oldRow, 0)) fillNew(t, nc, newRow);
      if (cancelled(cancel)) result = -1;
    }
    // A full disk stops the rewrite as a cancel does: the caller rolls back.
    if (!IOWrite(t->file, slotPosition(newStart, newLength, begin + first), out.data() + size_t(first) * newLength,
                 uint64_t(count - first) * newLength)) {
      qvWriteRefused(t->file, "qvptAddColumn write failed");
      result = -1;
    }
    end = begin;
  }
  useLayout(t, n);
  qvtFreeRowLayout(o);
  qvptWriteHeader(t);
  return result;
}

void qvptDropColumn(IOTransaction*, QVPhysicalTable* t, uint32_t column, const volatile int32_t* cancel) {
  QVTRowLayout* o = t->layout;
  QVTRowLayout* n = qvtLayoutDropColumn(o, column);
  const uint32_t slots = qvptSlotCount(t);
  const uint32_t oldStart = t->rowStart, oldLength = t->rowLength;
  qvptEmptyCache(t);
  const std::vector<Move> moves = planMoves(o, n, column);
  const QVTLayoutColumn dropped = o->columns[column];
  // The old layout stays readable until the rewrite ends.
  useLayout(t, n);
  qvptWriteHeader(t);
  const uint32_t newStart = t->rowStart, newLength = t->rowLength;
  const uint32_t run = slotsPerRun(oldLength, newLength);
  std::vector<uint8_t> in(size_t(run) * oldLength), out(size_t(run) * newLength);
  uint32_t written = 0;
  bool stop = false;
  while (written < slots && !stop) {
    uint32_t count = slots - written < run ? slots - written : run;
    if (!IORead(t->file, slotPosition(oldStart, oldLength, written), in.data(), uint64_t(count) * oldLength)) {
      qvptMarkDamaged(t, "its rows cannot be read");
      break;
    }
    memset(out.data(), 0, size_t(count) * newLength);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* oldRow = in.data() + size_t(i) * oldLength;
      if (testBit(oldRow, 0)) releaseDropped(t, dropped, oldRow);
      rewriteSlot(o, moves, column, oldRow, out.data() + size_t(i) * newLength);
      // A cancel stops after the slot it is seen at.
      if ((stop = cancelled(cancel))) count = i + 1;
    }
    // A full disk stops the rewrite as a cancel does: the caller rolls back.
    if (!IOWrite(t->file, slotPosition(newStart, newLength, written), out.data(), uint64_t(count) * newLength)) {
      qvWriteRefused(t->file, "qvptDropColumn write failed");
      stop = true;
    }
    written += count;
  }
  if (!IOSetFileSize(t->file, slotPosition(newStart, newLength, written)))
    qvWriteRefused(t->file, "qvptDropColumn: Cannot cut file");
  if (t->indexSet) qvixColumnDropped(t->indexSet, column);
  qvtFreeRowLayout(o);
}

namespace {

// The layout with column dropped and a column of the new shape last; null
// when the row would not fit.
QVTRowLayout* replacedLayout(const QVTRowLayout* o, uint32_t column, uint32_t size, uint32_t varying, uint32_t type) {
  QVTRowLayout* added = qvtLayoutAddColumn(o, o->columnCount, size, varying, QVTStorageInRow, type);
  if (!added) return nullptr;
  QVTRowLayout* n = qvtLayoutDropColumn(added, column);
  qvtFreeRowLayout(added);
  return n;
}

// An in-row value of a row image: null for NULL.
const uint8_t* inRowValue(const QVTLayoutColumn& c, const uint8_t* row, uint32_t* length) {
  *length = 0;
  if (testBit(row, c.number + 1)) return nullptr;
  const uint8_t* at = row + c.offset;
  if (!c.varying) {
    *length = c.size;
    return at;
  }
  // A damaged length word reads as the whole room.
  const uint32_t stored = load_be32(at);
  *length = stored < c.size ? stored : c.size;
  return at + 4;
}

// A value into an in-row column of a zeroed row image, as a row's setter
// stores it (cut to the size, a fixed one padded with zeros).
void putInRow(const QVTLayoutColumn& c, uint8_t* row, uint32_t number, const uint8_t* value, uint32_t length) {
  setBit(row, number + 1, value == nullptr);
  if (!value) return;
  if (length > c.size) length = c.size;
  uint8_t* at = row + c.offset;
  if (c.varying) {
    store_be32(at, length);
    at += 4;
  }
  memcpy(at, value, length);
}

}  // namespace

bool qvptCanReplaceColumn(const QVPhysicalTable* t, uint32_t column, uint32_t size, uint32_t varying,
                          uint32_t storage, uint32_t type) {
  const QVTRowLayout* o = t->layout;
  if (column >= o->columnCount || storage != QVTStorageInRow || isLargeObject(type)) return false;
  const QVTLayoutColumn& c = o->columns[column];
  if (c.storage != QVTStorageInRow || isLargeObject(c.type)) return false;
  QVTRowLayout* n = replacedLayout(o, column, size, varying, type);
  if (!n) return false;
  const uint32_t newStart = kQVTableHeaderBytes + qvtLayoutStoredSize(n), newLength = n->physicalRowSize;
  qvtFreeRowLayout(n);
  const bool grows = newStart >= t->rowStart && newLength >= t->rowLength;
  const bool shrinks = newStart <= t->rowStart && newLength <= t->rowLength;
  return grows || shrinks;
}

int qvptCheckColumnValues(QVPhysicalTable* t, uint32_t column, const QVColumnConverter& converter) {
  const QVTRowLayout* o = t->layout;
  const QVTLayoutColumn& c = o->columns[column];
  const uint32_t slots = qvptSlotCount(t), start = t->rowStart, length = t->rowLength;
  const uint32_t run = slotsPerRun(length, length);
  std::vector<uint8_t> in(size_t(run) * length);
  for (uint32_t begin = 0; begin < slots; begin += run) {
    const uint32_t count = slots - begin < run ? slots - begin : run;
    if (!IORead(t->file, slotPosition(start, length, begin), in.data(), uint64_t(count) * length)) {
      qvptMarkDamaged(t, "its rows cannot be read");
      return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* row = in.data() + size_t(i) * length;
      if (!testBit(row, 0)) continue;
      uint32_t valueLength = 0;
      const uint8_t* value = inRowValue(c, row, &valueLength);
      const uint8_t* out = nullptr;
      uint32_t outLength = 0;
      if (!converter.convert(converter.argument, value, valueLength, &out, &outLength)) return 0;
    }
  }
  return 1;
}

int32_t qvptReplaceColumn(IOTransaction*, QVPhysicalTable* t, uint32_t column, uint32_t size, uint32_t varying,
                          uint32_t type, const QVColumnConverter& converter, const volatile int32_t* cancel) {
  QVTRowLayout* o = t->layout;
  QVTRowLayout* n = replacedLayout(o, column, size, varying, type);
  if (!n) return -1;
  const uint32_t slots = qvptSlotCount(t);
  const uint32_t oldStart = t->rowStart, oldLength = t->rowLength;
  const uint32_t newStart = kQVTableHeaderBytes + qvtLayoutStoredSize(n), newLength = n->physicalRowSize;
  // Growing rows go from the last slot down (the file grown first), the
  // others from the first up (the file cut at the end).
  const bool down = newStart >= oldStart && newLength >= oldLength;
  qvptEmptyCache(t);
  qvptMarkStructureChanged(t);
  if (down && !IOSetFileSize(t->file, slotPosition(newStart, newLength, slots))) {
    qvWriteRefused(t->file, "qvptReplaceColumn: Cannot extend file");
    qvtFreeRowLayout(n);
    return -1;
  }
  const std::vector<Move> moves = planMoves(o, n, column);
  const QVTLayoutColumn from = o->columns[column];
  const uint32_t last = n->columnCount - 1;
  const QVTLayoutColumn& to = n->columns[last];
  const uint32_t run = slotsPerRun(oldLength, newLength);
  std::vector<uint8_t> in(size_t(run) * oldLength), out(size_t(run) * newLength);
  int32_t result = int32_t(last);
  // The slots [begin, begin + count) of one run, rewritten; false when a
  // refusal or a cancel stopped it (the slots done are written).
  auto rewriteRun = [&](uint32_t begin, uint32_t count) {
    if (!IORead(t->file, slotPosition(oldStart, oldLength, begin), in.data(), uint64_t(count) * oldLength)) {
      qvptMarkDamaged(t, "its rows cannot be read");
      return false;
    }
    memset(out.data(), 0, size_t(count) * newLength);
    uint32_t done = 0;
    bool stop = false;
    for (uint32_t k = 0; k < count && !stop; ++k, ++done) {
      const uint32_t i = down ? count - 1 - k : k;
      const uint8_t* oldRow = in.data() + size_t(i) * oldLength;
      uint8_t* newRow = out.data() + size_t(i) * newLength;
      rewriteSlot(o, moves, column, oldRow, newRow);
      if (testBit(oldRow, 0)) {
        uint32_t length = 0, outLength = 0;
        const uint8_t* value = inRowValue(from, oldRow, &length);
        const uint8_t* converted = nullptr;
        if (converter.convert(converter.argument, value, length, &converted, &outLength))
          putInRow(to, newRow, last, converted, outLength);
        else
          stop = true;
      }
      stop = stop || cancelled(cancel);
    }
    const uint32_t first = down ? count - done : 0;
    if (!IOWrite(t->file, slotPosition(newStart, newLength, begin + first), out.data() + size_t(first) * newLength,
                 uint64_t(done) * newLength)) {
      qvWriteRefused(t->file, "qvptReplaceColumn write failed");
      stop = true;
    }
    return !stop;
  };
  if (down) {
    for (uint32_t end = slots; end > 0 && result >= 0;) {
      const uint32_t begin = end > run ? end - run : 0;
      if (!rewriteRun(begin, end - begin)) result = -1;
      end = begin;
    }
  } else {
    // The header and layout go first: the new start is not past the old.
    useLayout(t, n);
    qvptWriteHeader(t);
    uint32_t begin = 0;
    for (; begin < slots && result >= 0; begin += run)
      if (!rewriteRun(begin, slots - begin < run ? slots - begin : run)) result = -1;
    if (result >= 0 && !IOSetFileSize(t->file, slotPosition(newStart, newLength, slots)))
      qvWriteRefused(t->file, "qvptReplaceColumn: Cannot cut file");
  }
  if (down) {
    useLayout(t, n);
    qvptWriteHeader(t);
  }
  if (t->indexSet) qvixColumnDropped(t->indexSet, column);
  qvtFreeRowLayout(o);
  return result;
}

int qvptSetColumnCollation(QVPhysicalTable* t, uint32_t column, int32_t collation) {
  return layoutChanged(t, setCollationId(t->layout, column, collation));
}

int qvptSetColumnType(QVPhysicalTable* t, uint32_t column, uint32_t type) {
  if (column < t->layout->columnCount) {
    const bool wasLarge = isLargeObject(t->layout->columns[column].type);
    if (type > QVTTypeHighest || wasLarge != isLargeObject(type)) return 0;
  }
  return layoutChanged(t, qvtSetLayoutColumnType(t->layout, column, type));
}

int qvptSetColumnSize(QVPhysicalTable* t, uint32_t column, uint32_t size) {
  return layoutChanged(t, qvtSetLayoutColumnSize(t->layout, column, size));
}

int qvptSetColumnStorage(QVPhysicalTable* t, uint32_t column, int normalize) {
  return layoutChanged(t, qvtSetLayoutColumnStorage(t->layout, column, normalize));
}
