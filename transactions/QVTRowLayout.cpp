/*
 * Builds, measures, stores and reloads the description of a table's physical row. A layout starts
 * from fresh columns, from a stored image or from an existing layout with one column more or less.
 * Its columns are filled in first, and then one pass over them derives every offset and size. That
 * pass must run after the last column is described and before the layout is used for rows; the
 * reader and the two reshaping functions run it themselves. Derived values are not stored, so a
 * reloaded layout is measured afresh from the declared ones.
 */
#include "QVTRowLayout.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSZone.h"
#include "QVTKinds.h"

namespace {

// Stored form: a 12-byte header, 18 bytes a column, 4 a constraint slot.
constexpr uint32_t kHeaderBytes = 12;
// Four 32-bit words (flags, size, type, collation) and a 16-bit disk zone. The writer and the
// reader both step by this amount, so a new field must change both and this constant.
constexpr uint32_t kColumnBytes = 18;
constexpr uint32_t kSlotBytes = 4;
constexpr uint32_t kFlagNormalized = 0x1;
constexpr uint32_t kFlagVarying = 0x2;
constexpr uint32_t kFlagSeparate = 0x4;
constexpr uint64_t kLargestRow = 0x7FFFFFFF;

// Header, columns and slots share one zeroed block, so a single free releases them and the inner
// pointers must not be freed on their own. The fields where 0 would be a real value, such as the
// first out-of-line slot, are set to -1 afterwards.
QVTRowLayout* allocateLayout(uint32_t columns, uint32_t extras, uint32_t slots) {
  const size_t bytes = sizeof(QVTRowLayout) + size_t(columns) * sizeof(QVTLayoutColumn) +
                       size_t(slots) * sizeof(QVTConstraintSlot);
  auto* layout = static_cast<QVTRowLayout*>(ksZoneCalloc(nullptr, 1, bytes));
  layout->columnCount = columns;
  layout->extrasCount = extras;
  layout->constraintCount = slots;
  layout->columns = reinterpret_cast<QVTLayoutColumn*>(layout + 1);
  layout->constraints = reinterpret_cast<QVTConstraintSlot*>(layout->columns + columns);
  for (uint32_t i = 0; i < columns; i++) {
    layout->columns[i].collation = -1;
    layout->columns[i].outOfLineSlot = -1;
    layout->columns[i].diskZone = -1;
  }
  return layout;
}

// Sets the declared fields only; offset, stored length and out-of-line slot wait for
// qvtComputeLayoutOffsets. For a CLOB or BLOB the caller's size, varying and storage are
// overridden, which is also the only form qvtReadRowLayout accepts for these types.
void describe(QVTLayoutColumn* column, uint32_t number, uint32_t size, uint32_t varying, uint32_t storage,
              uint32_t type) {
  column->number = number;
  column->type = type;
  column->collation = -1;
  column->diskZone = -1;
  if (type == QVTTypeClob || type == QVTTypeBlob) {
    varying = 0;
    storage = QVTStorageInRow;
    size = QVTBlobRefSize;
  }
  column->varying = varying;
  column->storage = storage;
  column->size = size;
}

// 9 becomes 12, and 12 stays 12.
uint64_t roundUp4(uint64_t p) { return (p + 3) & ~uint64_t(3); }

QVTLayoutColumn& checkedColumn(QVTRowLayout* layout, uint32_t column, const char* fatal) {
  if (column >= layout->columnCount) ksBugCheck("%s", fatal);
  return layout->columns[column];
}

// Logs the reason and returns false, so that a check can log and clear its result in one
// statement.
bool refuse(const char* reason) {
  ksLogMessage("qvtReadRowLayout: %s", reason);
  return false;
}

}  // namespace

QVTRowLayout* qvtNewRowLayout(uint32_t columnCount, uint32_t extrasCount) {
  return allocateLayout(columnCount, extrasCount, 0);
}

// The column number is not checked here, and offsets computed earlier do not follow the change.
void qvtSetLayoutColumn(QVTRowLayout* layout, uint32_t column, uint32_t size, uint32_t varying, uint32_t storage,
                        uint32_t type) {
  describe(&layout->columns[column], column, size, varying, storage, type);
}

// Sums run in 64 bits so that no declared size or extras count can wrap an
// offset; a row that does not fit in 31 bits is refused.
bool qvtComputeLayoutOffsets(QVTRowLayout* layout) {
  const uint32_t n = layout->columnCount;
  // One in-use bit plus one bit a column, in whole 32-bit words: 31 columns give 63 >> 3 = 7, cut
  // to 4 bytes; 32 columns give 8 bytes.
  const uint32_t bitmap = ((n + 32) >> 3) & ~3u;
  uint64_t p = bitmap + 4 * uint64_t(layout->extrasCount);
  uint32_t outOfLine = 0;
  int32_t largeObjects = 0;
  for (uint32_t i = 0; i < n; i++) {
    QVTLayoutColumn& column = layout->columns[i];
    const uint64_t stored = (column.varying ? 4 : 0) + (column.storage != 0 ? 8 : uint64_t(column.size));
    // An out-of-line column takes 8 bytes whatever its declared size, so a varying one takes 12
    // with its length word.
    p = roundUp4(p);
    // Tested before the narrowing casts below, so the offset and length of an accepted column
    // always fit in int32_t.
    if (p + stored > kLargestRow) return false;
    column.storedLength = int32_t(stored);
    column.offset = int32_t(p);
    // Slots are numbered densely in column order, because a row in memory has pointer room for
    // out-of-line columns only.
    column.outOfLineSlot = column.storage != 0 ? int32_t(outOfLine++) : -1;
    if (column.type == QVTTypeClob || column.type == QVTTypeBlob) largeObjects++;
    p += stored;
  }
  // A row without columns and extras would otherwise end at 4, after its bitmap word.
  if (p < 8) p = 8;
  for (uint32_t j = 0; j < layout->constraintCount; j++) {
    p = roundUp4(p);
    layout->constraints[j].offset = int32_t(p);
    p += 4;
  }
  p = roundUp4(p);
  // Example: a fixed 5-byte in-row column, a varying out-of-line column, no extras, one constraint
  // slot. The bitmap takes 4 bytes, the columns start at 4 and 12, the slot at 24, and the
  // physical row ends at 28. In memory it needs 28 + 8 + 4 = 40 bytes.
  const uint64_t inMemory = p + 8 * uint64_t(outOfLine) + bitmap;
  if (inMemory > kLargestRow) return false;
  layout->bitmapBytes = int32_t(bitmap);
  layout->outOfLineCount = outOfLine;
  layout->largeObjectCount = largeObjects;
  layout->physicalRowSize = uint32_t(p);
  layout->rowSize = int32_t(inMemory);
  return true;
}

// Two columns and one constraint slot give 12 + 36 + 4 = 52 bytes. The extras count adds nothing,
// since only the number itself is stored.
uint32_t qvtLayoutStoredSize(const QVTRowLayout* layout) {
  return kHeaderBytes + kColumnBytes * layout->columnCount + kSlotBytes * layout->constraintCount;
}

// The whole image is built in memory and written with one call, and the position moves only once
// that succeeded.
bool qvtWriteRowLayout(IOFile* file, uint64_t* position, const QVTRowLayout* layout) {
  std::vector<uint8_t> image(qvtLayoutStoredSize(layout));
  uint8_t* p = image.data();
  store_be32(p, layout->columnCount);
  store_be32(p + 4, layout->extrasCount);
  store_be32(p + 8, layout->constraintCount);
  p += kHeaderBytes;
  for (uint32_t i = 0; i < layout->columnCount; i++, p += kColumnBytes) {
    const QVTLayoutColumn& column = layout->columns[i];
    uint32_t flags = column.varying ? kFlagVarying : 0;
    if (column.storage == QVTStorageNormalized) flags |= kFlagNormalized;
    if (column.storage == QVTStorageSeparate) flags |= kFlagSeparate;
    store_be32(p, flags);
    store_be32(p + 4, column.size);
    store_be32(p + 8, column.type);
    store_be32(p + 12, uint32_t(column.collation));
    // The cast keeps the bit pattern: -1 is stored as 0xFFFF, and the reader's int16_t cast turns
    // it back into -1.
    store_be16(p + 16, uint16_t(column.diskZone));
  }
  for (uint32_t j = 0; j < layout->constraintCount; j++, p += kSlotBytes) store_be32(p, layout->constraints[j].key);
  if (!IOWrite(file, *position, image.data(), image.size())) return false;
  *position += image.size();
  return true;
}

// Works in stages: header, size check, column and slot items, then the offsets. On every failure
// the position stays where it was and a layout already allocated is freed.
QVTRowLayout* qvtReadRowLayout(IOFile* file, uint64_t* position) {
  uint8_t header[kHeaderBytes];
  if (!IORead(file, *position, header, sizeof header)) {
    refuse("cannot read the layout header");
    return nullptr;
  }
  const uint32_t n = load_be32(header), extras = load_be32(header + 4), slots = load_be32(header + 8);
  // The counts must describe bytes the file holds before anything is allocated.
  const uint64_t stored = kHeaderBytes + uint64_t(kColumnBytes) * n + uint64_t(kSlotBytes) * slots;
  const uint64_t size = IOFileSize(file);
  // The position is compared first, because size - *position would wrap for a position past the
  // end.
  if (*position > size || stored > size - *position) {
    refuse("the layout passes the end of the file");
    return nullptr;
  }
  std::vector<uint8_t> image(stored - kHeaderBytes);
  if (!IORead(file, *position + kHeaderBytes, image.data(), image.size())) {
    refuse("cannot read the layout");
    return nullptr;
  }
  // The extras count takes no room in the file or in this block, so the size check above does not
  // bound it; qvtComputeLayoutOffsets does, by refusing a row that grows too large.
  QVTRowLayout* layout = allocateLayout(n, extras, slots);
  const uint8_t* p = image.data();
  bool sound = true;
  for (uint32_t i = 0; i < n && sound; i++, p += kColumnBytes) {
    const uint32_t flags = load_be32(p), size = load_be32(p + 4), type = load_be32(p + 8);
    // The separate flag wins when both storage flags are set.
    const uint32_t storage = (flags & kFlagSeparate)     ? QVTStorageSeparate
                             : (flags & kFlagNormalized) ? QVTStorageNormalized
                                                         : QVTStorageInRow;
    if (flags & ~(kFlagNormalized | kFlagVarying | kFlagSeparate)) {
      sound = refuse("unknown column flags");
    } else if (type > QVTTypeHighest) {
      sound = refuse("unknown column type");
    } else if ((type == QVTTypeClob || type == QVTTypeBlob) && (flags != 0 || size != QVTBlobRefSize)) {
      // Readers of a large-object column take 12 bytes from the row.
      sound = refuse("large-object column not stored as a reference");
    }
    QVTLayoutColumn& column = layout->columns[i];
    // The number is not stored; it comes from the item's place in the image.
    column.number = i;
    column.type = type;
    column.collation = int32_t(load_be32(p + 12));
    column.storage = storage;
    column.varying = (flags & kFlagVarying) ? 1 : 0;
    column.size = size;
    column.diskZone = int16_t(load_be16(p + 16));
  }
  // p already stands behind the last column item, where the slot keys begin. A refused column ends
  // its loop early, so sound must also guard this one.
  for (uint32_t j = 0; j < slots && sound; j++, p += kSlotBytes) layout->constraints[j].key = load_be32(p);
  if (sound && !qvtComputeLayoutOffsets(layout)) sound = refuse("the row would be too large");
  if (!sound) {
    qvtFreeRowLayout(layout);
    return nullptr;
  }
  *position += stored;
  return layout;
}

void qvtFreeRowLayout(QVTRowLayout* layout) { ksZoneFree(nullptr, layout); }

void qvtPrintRowLayout(const QVTRowLayout* layout, FILE* out) {
  fprintf(out, "   Column count      : %d\n", int(layout->columnCount));
  fprintf(out, "   Constr count      : %d\n", int(layout->constraintCount));
  fprintf(out, "   System extras size: %d\n", int(layout->extrasCount));
  fprintf(out, "   Physical row size : %d\n", int(layout->physicalRowSize));
  fprintf(out, "   Row size          : %d\n", int(layout->rowSize));
  fprintf(out, "   Dope count        : %d\n", int(layout->outOfLineCount));
  fprintf(out, "   Blob count        : %d\n", int(layout->largeObjectCount));
  fprintf(out, "   Column  Kind  Size    Offset Type  Col  Alloc  Dope  Dz\n");
  for (uint32_t i = 0; i < layout->columnCount; i++) {
    const QVTLayoutColumn& c = layout->columns[i];
    const char kind = c.storage == QVTStorageNormalized ? 'I' : c.storage == QVTStorageSeparate ? 'E' : ' ';
    fprintf(out, "   %5d   %c%c    %3d   %5d %5d %5d %5d %2d", int(i), kind, c.varying ? 'V' : ' ', int(c.size),
            int(c.offset), int(c.type), int(c.collation), int(c.storedLength), int(uint16_t(c.diskZone)));
    if (c.storage != QVTStorageInRow) fprintf(out, "%5d", int(c.outOfLineSlot));
    fprintf(out, "\n");
  }
  for (uint32_t j = 0; j < layout->constraintCount; j++)
    fprintf(out, "   %5d   C     %3d   %5d %5d\n", int(j), 4, int(layout->constraints[j].offset),
            int(layout->constraints[j].key));
}

// A position equal to the column count appends. The source layout is only read, and stays valid
// when the result is null.
QVTRowLayout* qvtLayoutAddColumn(const QVTRowLayout* layout, uint32_t position, uint32_t size, uint32_t varying,
                                 uint32_t storage, uint32_t type) {
  const uint32_t n = layout->columnCount;
  if (position > n) ksBugCheck("qvtLayoutAddColumn: column does not exist");
  QVTRowLayout* result = allocateLayout(n + 1, layout->extrasCount, layout->constraintCount);
  for (uint32_t i = 0; i < position; i++) result->columns[i] = layout->columns[i];
  describe(&result->columns[position], position, size, varying, storage, type);
  for (uint32_t i = position; i < n; i++) result->columns[i + 1] = layout->columns[i];
  // Only the keys are copied; the slots' offsets depend on the new columns and are computed below.
  for (uint32_t j = 0; j < layout->constraintCount; j++) result->constraints[j].key = layout->constraints[j].key;
  if (!qvtComputeLayoutOffsets(result)) {
    qvtFreeRowLayout(result);
    return nullptr;
  }
  return result;
}

QVTRowLayout* qvtLayoutDropColumn(const QVTRowLayout* layout, uint32_t column) {
  const uint32_t n = layout->columnCount;
  // Also guarantees at least one column, so n - 1 cannot wrap.
  if (column >= n) ksBugCheck("qvtLayoutDropColumn: column does not exist");
  QVTRowLayout* result = allocateLayout(n - 1, layout->extrasCount, layout->constraintCount);
  // The target index falls one behind after the dropped column: dropping 1 of 3 moves column 0 to
  // 0 and column 2 to 1.
  for (uint32_t i = 0, to = 0; i < n; i++)
    if (i != column) result->columns[to++] = layout->columns[i];
  for (uint32_t j = 0; j < layout->constraintCount; j++) result->constraints[j].key = layout->constraints[j].key;
  // Dropping only shrinks the row, so the offsets always fit.
  qvtComputeLayoutOffsets(result);
  return result;
}

int setCollationId(QVTRowLayout* layout, uint32_t column, int32_t collation) {
  checkedColumn(layout, column, "setCollationId: column does not exist").collation = collation;
  return 1;
}

int qvtSetLayoutColumnType(QVTRowLayout* layout, uint32_t column, uint32_t type) {
  checkedColumn(layout, column, "qvptSetType: column does not exist").type = type;
  return 1;
}

// Both out-of-line kinds take 8 bytes in the row, so switching between them leaves all offsets
// valid. An in-row column is refused, as moving it out would change the row's shape.
int qvtSetLayoutColumnStorage(QVTRowLayout* layout, uint32_t column, int normalize) {
  QVTLayoutColumn& c = checkedColumn(layout, column, "qvptSetType: column does not exist");
  if (c.storage == QVTStorageInRow) return 0;
  c.storage = normalize ? QVTStorageNormalized : QVTStorageSeparate;
  return 1;
}

// The declared size of an in-row column feeds the offsets, so changing it in place is refused. A
// varying out-of-line column takes 12 bytes at any size, and nothing needs recomputing.
int qvtSetLayoutColumnSize(QVTRowLayout* layout, uint32_t column, uint32_t size) {
  QVTLayoutColumn& c = checkedColumn(layout, column, "qvptSetType: column does not exist");
  if (!c.varying || c.storage == QVTStorageInRow) return 0;
  c.size = size;
  return 1;
}
