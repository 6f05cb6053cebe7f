// A table's row layout: its columns with type and storage, the system extra
// words of every row, the constraint slots, and the byte offsets of each
// inside one physical row.
//
// A layout is one allocation (header, column items, constraint slots) of
// the default zone, freed with qvtFreeRowLayout. Its shape never changes:
// adding or dropping a column builds a new layout; only a column's type,
// collation, storage kind and declared size are set in place.
//
// Physical row: the null bitmap (bit 0 of its first big-endian word is the
// slot's in-use flag, bit c + 1 is set when column c is NULL), the system
// extra words, each column at the next multiple of 4 (a varying column's
// 4-byte length word first; an out-of-line column holds 8 bytes the value
// store reads), the end raised to at least 8, then the constraint slots.
//
// In memory a row also carries one native pointer per out-of-line column
// and a copy of the bitmap, so the in-memory row size is the physical size
// + 8 x out-of-line count + bitmap bytes; what is stored does not change.
//
// The stored form is described in docs/formats/row-layout.md. Reading it
// is reading outside input: counts, flags and types are checked and a
// damaged image gives no layout.
//
// No locks: a stored table's layout changes only under its table's mutex,
// every other layout belongs to one transaction or statement.
#pragma once

#include <cstdint>
#include <cstdio>

struct IOFile;

struct QVTLayoutColumn {
  uint32_t number;        // position when described or read
  uint32_t type;          // data-type code 0 to 25
  int32_t collation;      // -1 for none
  uint32_t storage;       // QVTStorageInRow, QVTStorageNormalized, QVTStorageSeparate
  uint32_t varying;       // non-zero: a 4-byte length word precedes the value
  uint32_t size;          // declared size in bytes
  int32_t storedLength;   // computed: bytes in the physical row
  int32_t offset;         // computed: from the start of the physical row
  int32_t outOfLineSlot;  // computed: index among out-of-line columns, -1 in the row
  int16_t diskZone;       // -1 unless read so
};

struct QVTConstraintSlot {
  uint32_t key;
  int32_t offset;  // computed
};

struct QVTRowLayout {
  uint32_t columnCount;
  uint32_t extrasCount;      // 32-bit system extra words per row
  uint32_t constraintCount;
  int32_t bitmapBytes;       // computed: 4 x ceil((n + 1) / 32)
  uint32_t outOfLineCount;   // computed
  int32_t largeObjectCount;  // computed: CLOB and BLOB columns
  uint32_t physicalRowSize;  // computed
  int32_t rowSize;           // computed: in memory, see above
  QVTConstraintSlot* constraints;
  QVTLayoutColumn* columns;
};

// --- Construction and stored form ---------------------------------------------
// Columns cleared (collation -1); each is then described with qvtSetLayoutColumn.
QVTRowLayout* qvtNewRowLayout(uint32_t columnCount, uint32_t extrasCount);
// CLOB and BLOB columns are forced to a 12-byte in-row reference.
void qvtSetLayoutColumn(QVTRowLayout* layout, uint32_t column, uint32_t size, uint32_t varying, uint32_t storage,
                        uint32_t type);
// Fills every computed field. False when the row would pass 2^31 - 1 bytes
// (the fields are then unusable and the layout must not be used for rows).
bool qvtComputeLayoutOffsets(QVTRowLayout* layout);
// Stores the layout at *position and advances it; false when a write failed.
bool qvtWriteRowLayout(IOFile* file, uint64_t* position, const QVTRowLayout* layout);
// Reads a stored layout at *position and advances it past it; null (with a
// logged reason) when it cannot be read or is damaged.
QVTRowLayout* qvtReadRowLayout(IOFile* file, uint64_t* position);
uint32_t qvtLayoutStoredSize(const QVTRowLayout* layout);
void qvtFreeRowLayout(QVTRowLayout* layout);
void qvtPrintRowLayout(const QVTRowLayout* layout, FILE* out = stdout);

// --- Reshaping: a new layout with offsets computed; the old one stays the caller's.
// Null when the new row would not fit (see qvtComputeLayoutOffsets).
QVTRowLayout* qvtLayoutAddColumn(const QVTRowLayout* layout, uint32_t position, uint32_t size, uint32_t varying,
                                 uint32_t storage, uint32_t type);
QVTRowLayout* qvtLayoutDropColumn(const QVTRowLayout* layout, uint32_t column);

// --- In-place setters; a column past the count is fatal ----------------------------
int setCollationId(QVTRowLayout* layout, uint32_t column, int32_t collation);  // 1
int qvtSetLayoutColumnType(QVTRowLayout* layout, uint32_t column, uint32_t type);  // 1
// Out-of-line columns only: kind 1 with normalize, else 2. Whether it is out of line.
int qvtSetLayoutColumnStorage(QVTRowLayout* layout, uint32_t column, int normalize);
// Varying out-of-line columns only. Whether the size was set.
int qvtSetLayoutColumnSize(QVTRowLayout* layout, uint32_t column, uint32_t size);

// --- Accessors, unchecked: callers pass valid column numbers -------------------------
inline uint32_t qvtLayoutColumnCount(const QVTRowLayout* l) { return l->columnCount; }
inline uint32_t qvtLayoutExtrasCount(const QVTRowLayout* l) { return l->extrasCount; }
inline uint32_t qvtLayoutColumnType(const QVTRowLayout* l, uint32_t c) { return l->columns[c].type; }
inline int32_t qvtLayoutColumnCollation(const QVTRowLayout* l, uint32_t c) { return l->columns[c].collation; }
inline uint32_t qvtLayoutColumnSize(const QVTRowLayout* l, uint32_t c) { return l->columns[c].size; }
inline uint32_t qvtLayoutColumnVarying(const QVTRowLayout* l, uint32_t c) { return l->columns[c].varying; }
inline uint32_t qvtLayoutColumnStorage(const QVTRowLayout* l, uint32_t c) { return l->columns[c].storage; }
// From the item itself, not from the computed stored length.
inline uint32_t qvtLayoutColumnStoredSize(const QVTRowLayout* l, uint32_t c) {
  const QVTLayoutColumn& column = l->columns[c];
  return (column.varying ? 4 : 0) + (column.storage != 0 ? 8 : column.size);
}
inline uint32_t qvtLayoutConstraintBytes(const QVTRowLayout* l) { return 4 * l->constraintCount; }
inline uint32_t qvtLayoutConstraintStart(const QVTRowLayout* l) {
  return l->constraintCount ? uint32_t(l->constraints[0].offset) : l->physicalRowSize;
}
