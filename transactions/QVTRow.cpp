#include "QVTRow.h"

#include <cstring>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSSparseArray.h"
#include "KSVoidBTree.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVTIncoreIndex.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTStoredRows.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableLocks.h"
#include "QVValueStore.h"

namespace {

constexpr uint32_t kRetainOne = 1u << QVTRowRetainShift;

uint32_t retainCount(const QVTRow* row) { return row->flags >> QVTRowRetainShift; }

const QVTRowLayout* layoutOf(const QVTRow* row) { return row->handle->layout; }

uint8_t* imageOf(QVTRowData* data, const QVTRowLayout* layout) {
  return reinterpret_cast<uint8_t*>(data) + sizeof(QVTRowData) + sizeof(void*) * layout->outOfLineCount;
}

// Null bit k of the image counts from the most significant bit of its first
// big-endian word, which is the most significant bit of its first byte.
bool bitOf(const uint8_t* image, uint32_t k) { return image[k / 8] & (0x80 >> (k % 8)); }
void setBit(uint8_t* image, uint32_t k, bool on) {
  if (on)
    image[k / 8] |= uint8_t(0x80 >> (k % 8));
  else
    image[k / 8] &= uint8_t(~(0x80 >> (k % 8)));
}

// A data buffer with every column NULL and the slot in use, in the room given.
QVTRowData* initRowData(void* room, const QVTRowLayout* layout, uint32_t rowId) {
  auto* data = static_cast<QVTRowData*>(room);
  data->retainCount = 1;
  data->rowId = rowId;
  memset(data + 1, 0, sizeof(void*) * layout->outOfLineCount + layout->physicalRowSize);
  // Bits 0 to n: the slot's in-use flag and every column NULL.
  uint8_t* image = imageOf(data, layout);
  const uint32_t bits = layout->columnCount + 1;
  memset(image, 0xFF, bits / 8);
  if (bits % 8) image[bits / 8] = uint8_t(0xFF00 >> (bits % 8));
  return data;
}

// The out-of-line value slots between the header and the image.
uint8_t** slotsOf(QVTRowData* data) {
  return reinterpret_cast<uint8_t**>(reinterpret_cast<uint8_t*>(data) + sizeof(QVTRowData));
}

// An in-core row's out-of-line value is found through its slot; its length
// word stays in the image like a stored row's, so both kinds read their
// length alike.
const uint8_t* valueIn(QVTRow* row, QVTRowData* data, const QVTRowLayout* layout, uint32_t column,
                       uint32_t* length) {
  if (length) *length = 0;
  // A column number past the layout (a catalogue lookup passes -2 for a
  // missing column) reads as NULL, never past the row.
  if (!data || column >= layout->columnCount) return nullptr;
  if (row->handle->physical) return qvtsColumnValue(row, data, column, length);
  const uint8_t* image = imageOf(data, layout);
  if (bitOf(image, column + 1)) return nullptr;
  const QVTLayoutColumn& c = layout->columns[column];
  const uint8_t* at = image + c.offset;
  const uint8_t* bytes = c.storage != QVTStorageInRow ? slotsOf(data)[c.outOfLineSlot] : c.varying ? at + 4 : at;
  if (length && bytes) *length = c.varying ? load_be32(at) : c.size;
  return bytes;
}

void markChanged(QVTRow* row, uint32_t bit) {
  row->flags |= bit;
  row->handle->changed = 1;
  row->handle->transaction->changed = 1;
}

}  // namespace

QVTRow* qvtInsertRow(QVTTableHandle* handle) {
  QVTTransaction* transaction = handle->transaction;
  qvtClearErrorCode(transaction);
  if (!qvtGetWriteAccess(handle)) return nullptr;
  if (handle->physical) return qvtsInsertRow(handle);
  uint32_t rowId = handle->pendingRowId;
  if (rowId == QVTNoRow) rowId = handle->nextIncoreRowId++;
  const QVTRowLayout* layout = handle->layout;
  // Row, modified bitmap and data buffer in one piece of the handle's arena.
  const size_t words = (layout->columnCount + 31) / 32;
  const size_t head = (sizeof(QVTRow) + 4 * words + 7) & ~size_t(7);
  const size_t data = sizeof(QVTRowData) + sizeof(void*) * layout->outOfLineCount + layout->physicalRowSize;
  auto* row = static_cast<QVTRow*>(qvtAllocIncoreRow(handle, head + data));
  memset(row, 0, sizeof(QVTRow));
  row->handle = handle;
  row->modified = reinterpret_cast<uint32_t*>(row + 1);
  memset(row->modified, 0xFF, 4 * words);
  row->value = initRowData(reinterpret_cast<uint8_t*>(row) + head, layout, rowId);
  if (!kssaSet(handle->rows, rowId, row))
    ksBugCheck("qvtInsertRow: Insert of row in temporary table failed");
  if (handle->highestRowId == QVTNoRow || rowId > handle->highestRowId) handle->highestRowId = rowId;
  row->flags = kRetainOne | QVTRowLoaded | QVTRowNew | QVTRowExtraChanged | QVTRowValueChanged | QVTRowLocked;
  handle->changed = 1;
  handle->liveRows++;
  handle->rowCountChange++;
  transaction->changed = 1;
  handle->pendingRowId = QVTNoRow;
  return row;
}

QVTRow* qvtRowWithId(QVTTableHandle* handle, uint32_t rowId, int takeMutex) {
  qvtClearErrorCode(handle->transaction);
  if (!qvtTableReadsValid(handle)) return nullptr;
  auto* row = static_cast<QVTRow*>(kssaFind(handle->rows, rowId));
  if (!row && handle->physical) return qvtsReadRow(handle, rowId, takeMutex);
  // An in-core table has no rows but those in its map.
  if (!row || (row->flags & QVTRowDeleted)) return nullptr;
  row->flags += kRetainOne;
  return row;
}

bool qvtTableReadsValid(QVTTableHandle* handle) {
  QVTTransaction* transaction = handle->transaction;
  const QVTableLockRecord* record = handle->lockRecord;
  if (transaction->discipline != QVTDisciplineOptimistic || !record || record->discipline != 0 ||
      transaction->mode != QVTModeTableCheck || !handle->physical)
    return true;
  qvtLockHandle(handle);
  const bool changed = int32_t(qvptVersion(handle->physical)) != handle->tableVersion;
  qvtUnlockHandle(handle);
  if (changed) qvtSetError(transaction, QVTErrorReadChanged);
  return !changed;
}

QVTRow* qvtFetchRow(QVTTableHandle* handle, uint32_t rowId) { return qvtRowWithId(handle, rowId, 1); }
QVTRow* qvtLookupRow(QVTTableHandle* handle, uint32_t rowId) { return qvtRowWithId(handle, rowId, 1); }

QVTRow* qvtFirstRow(QVTScan* scan, QVTTableHandle* handle) {
  scan->handle = handle;
  scan->nextRowId = 0;
  // A writer's open took the count without waiting for a pending commit
  // (newStoredHandle): an empty table is reported only once it is durable.
  if (handle->liveRows == 0 && handle->physical && handle->access == QVTHandleWrite) {
    qvtLockHandle(handle);
    qvtUnlockHandle(handle);
  }
  if (handle->liveRows == 0) return nullptr;
  return qvtNextRow(scan);
}

QVTRow* qvtNextRow(QVTScan* scan) {
  QVTTableHandle* handle = scan->handle;
  if (handle->physical) return qvtsNextRow(scan);
  uint32_t limit = handle->nextIncoreRowId;
  if (handle->highestRowId != QVTNoRow && handle->highestRowId >= limit) limit = handle->highestRowId + 1;
  // In-core row ids are dense, so stepping id by id visits only the map.
  while (scan->nextRowId < limit) {
    const uint32_t id = scan->nextRowId++;
    if (QVTRow* row = qvtRowWithId(handle, id, 1)) return row;
  }
  return nullptr;
}

uint32_t qvtTestAndSetRow(QVTTableHandle* handle, uint32_t rowId) {
  QVTTransaction* transaction = handle->transaction;
  if (transaction->access != QVTAccessReadWrite) return QVTErrorReadOnly;
  if (handle->physical) return qvtsTestAndSetRow(handle, rowId);
  auto* row = static_cast<QVTRow*>(kssaFind(handle->rows, rowId));
  if (!row) return 0;  // an in-core table has nothing to lock
  if (row->flags & QVTRowDeleted) return QVTTestSetDeleted;
  row->flags += kRetainOne;
  return 0;
}

void qvtRetainRow(QVTRow* row) { row->flags += kRetainOne; }

void qvtReleaseRow(QVTRow* row) {
  if (retainCount(row) == 0) ksBugCheck("qvtReleaseRow: Zero retain count");
  row->flags -= kRetainOne;
  if (retainCount(row) > 0) return;
  // New, deleted and changed rows stay in the map until the transaction
  // ends; every in-core row is new.
  if (row->handle->physical) {
    qvtsReleaseRow(row);
    return;
  }
  if (row->flags & (QVTRowNew | QVTRowDeleted | QVTRowExtraChanged | QVTRowValueChanged)) return;
  // An unchanged row leaves the map; its room stays in the handle's arena.
  if (kssaRemove(row->handle->rows, qvtRowId(row)) != row) ksBugCheck("qvtReleaseRow: Row not found in map");
}

const uint8_t* qvtGetColumnValue(QVTRow* row, uint32_t column, uint32_t* length) {
  if (!row) {
    if (length) *length = 0;
    return nullptr;
  }
  qvtClearErrorCode(row->handle->transaction);
  return valueIn(row, row->value, layoutOf(row), column, length);
}

const uint8_t* qvtPeekColumnValue(QVTRow* row, uint32_t column, uint32_t* length) {
  return valueIn(row, row->value, layoutOf(row), column, length);
}

const uint8_t* qvtColumnValue(QVTRow* row, uint32_t column) { return qvtGetColumnValue(row, column, nullptr); }

uint32_t qvtColumnLength(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  qvtGetColumnValue(row, column, &length);
  return length;
}

const uint8_t* qvtOldColumnValue(QVTRow* row, uint32_t column) {
  if (!row) return nullptr;
  qvtClearErrorCode(row->handle->transaction);
  return valueIn(row, row->old ? row->old : row->value, layoutOf(row), column, nullptr);
}

uint32_t qvtOldColumnLength(QVTRow* row, uint32_t column) {
  if (!row) return 0;
  uint32_t length = 0;
  valueIn(row, row->old ? row->old : row->value, layoutOf(row), column, &length);
  return length;
}

void qvtReleaseIncoreValues(QVTRow* row) {
  const QVTRowLayout* layout = layoutOf(row);
  uint8_t** slots = slotsOf(row->value);
  for (uint32_t i = 0; i < layout->outOfLineCount; i++) {
    qvtdReleaseValue(nullptr, slots[i]);
    slots[i] = nullptr;
  }
}

uint32_t qvtRowId(const QVTRow* row) { return row->value->rowId; }
QVTTableHandle* qvtRowTable(const QVTRow* row) { return row ? row->handle : nullptr; }
bool qvtRowIsDeleted(const QVTRow* row) { return !row || (row->flags & QVTRowDeleted); }

uint32_t qvtRowExtra(const QVTRow* row, uint32_t index) {
  if (!row) return 0;
  const QVTRowLayout* layout = layoutOf(row);
  if (index >= layout->extrasCount) return 0;
  return load_be32(imageOf(row->value, layout) + layout->bitmapBytes + 4 * index);
}

bool qvtSetColumnValue(QVTRow* row, uint32_t column, const void* value, uint32_t length) {
  QVTTableHandle* handle = row->handle;
  if (!qvtGetWriteAccess(handle)) return false;
  const QVTRowLayout* layout = handle->layout;
  // A column the table lacks (a catalogue table of an older database) is
  // refused, never written past the row.
  if (column >= layout->columnCount) return false;
  const QVTLayoutColumn& c = layout->columns[column];
  if (c.type == QVTTypeClob || c.type == QVTTypeBlob) {
    // Large objects live in files of a stored table; an in-core table takes
    // none but NULL.
    if (handle->physical ? !qvtsLargeObjectValid(handle, value, length) : value != nullptr) {
      qvtSetError(handle->transaction, QVTErrorBadBlobRef);
      return false;
    }
  }
  if (handle->physical) qvtsBeginChange(row);
  if (length > c.size) length = c.size;
  if (c.storage != QVTStorageInRow && handle->physical) {
    if (!qvtsSetOutOfLineValue(row, column, value, length)) return false;
    row->modified[column / 32] |= 0x80000000u >> (column % 32);
    markChanged(row, QVTRowValueChanged);
    return true;
  }
  uint8_t* image = imageOf(row->value, layout);
  uint8_t* at = image + c.offset;
  if (c.storage != QVTStorageInRow) {
    // An in-core table has no value store: the value is a loose one of the
    // row, released when it is replaced or the table's rows go.
    uint8_t*& slot = slotsOf(row->value)[c.outOfLineSlot];
    uint8_t* bytes = nullptr;
    if (value) {
      const uint32_t size = c.varying ? length : c.size;
      bytes = qvtdNewValue(nullptr, nullptr, size);
      memcpy(bytes, value, length);
      memset(bytes + length, 0, size - length);
    } else {
      length = 0;
    }
    qvtdReleaseValue(nullptr, slot);
    slot = bytes;
    setBit(image, column + 1, !value);
  } else {
    uint8_t* bytes = c.varying ? at + 4 : at;
    if (value) {
      memcpy(bytes, value, length);
      memset(bytes + length, 0, c.size - length);
      setBit(image, column + 1, false);
    } else {
      length = 0;
      memset(bytes, 0, c.size);
      setBit(image, column + 1, true);
    }
  }
  if (c.varying) store_be32(at, length);
  row->modified[column / 32] |= 0x80000000u >> (column % 32);
  markChanged(row, QVTRowValueChanged);
  return true;
}

bool qvtSetRowExtra(QVTRow* row, uint32_t index, uint32_t value) {
  if (!qvtGetWriteAccess(row->handle)) return false;
  const QVTRowLayout* layout = layoutOf(row);
  if (index >= layout->extrasCount) return true;
  if (row->handle->physical) qvtsBeginChange(row);
  store_be32(imageOf(row->value, layout) + layout->bitmapBytes + 4 * index, value);
  markChanged(row, QVTRowExtraChanged);
  return true;
}

bool qvtBeginRowUpdate(QVTRow* row) { return qvtBeginRowUpdateColumns(row, 0, nullptr); }

bool qvtBeginRowUpdateColumns(QVTRow* row, uint32_t count, const uint32_t* columns) {
  // In-core rows hold their row lock from the insert on.
  if (!qvtGetWriteAccess(row->handle)) return false;
  if (row->handle->physical && !qvtsLockRowForWrite(row)) return false;
  qvtiRemoveRow(row->handle, row, count, columns);
  return true;
}

bool qvtEndRowUpdate(QVTRow* row) { return qvtEndRowUpdateColumns(row, 0, nullptr); }

bool qvtEndRowUpdateColumns(QVTRow* row, uint32_t count, const uint32_t* columns) {
  if (!qvtGetWriteAccess(row->handle)) return false;
  qvtiEnterRow(row->handle, row, count, columns);
  return true;
}

bool qvtMarkRowDeleted(QVTRow* row) {
  QVTTableHandle* handle = row->handle;
  qvtClearErrorCode(handle->transaction);
  if (!qvtGetWriteAccess(handle)) return false;
  if (row->flags & QVTRowDeleted) return true;
  if (handle->physical) {
    if (!qvtsLockRowForWrite(row)) return false;
    qvtsMarkDeleted(row);
  }
  qvtiRemoveRow(handle, row, 0, nullptr);
  row->flags |= QVTRowDeleted;
  handle->liveRows--;
  handle->rowCountChange--;
  handle->changed = 1;
  handle->transaction->changed = 1;
  return true;
}

namespace {

bool cancelRaised(QVTTransaction* transaction) {
  if (!transaction->cancel || !*transaction->cancel) return false;
  qvtSetError(transaction, QVTErrorCancelled);
  return true;
}

}  // namespace

bool qvtDeleteRows(QVTTableHandle* handle, QVTRowSet* set) {
  QVTTransaction* transaction = handle->transaction;
  if (!qvtGetWriteAccess(handle)) return false;
  if (set) {
    // The set's own cursor would refuse to move once cancelled; the flag is
    // tested after each row here instead.
    for (ksvbFirst(set->rows); auto* row = static_cast<QVTRow*>(ksvbCurrent(set->rows)); ksvbNext(set->rows)) {
      if (!qvtMarkRowDeleted(row)) return false;
      if (cancelRaised(transaction)) return false;
    }
    return true;
  }
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    const bool deleted = qvtMarkRowDeleted(row);
    qvtReleaseRow(row);
    if (!deleted) return false;
    if (cancelRaised(transaction)) return false;
  }
  return true;
}

QVTRow* qvtFindEqualRow(QVTRow* row, int enter) {
  QVTTableHandle* handle = row->handle;
  if (!qvtGetWriteAccess(handle)) return nullptr;
  if (cancelRaised(handle->transaction)) return nullptr;
  QVTRow* equal = qvtiFindOrEnterRow(handle, row, enter);
  if (equal) qvtRetainRow(equal);
  return equal;
}

bool qvtCompareRow(QVTRow* row, uint32_t code, uint32_t count, const uint32_t* columns, const QVTKeyItem* keys,
                   int* sawNull) {
  if (count == 0) ksBugCheck("Zero count in qvtCompareRow");
  const QVTRowLayout* layout = layoutOf(row);
  QVTCompareFunction compare = row->handle->transaction->database->compare;
  int32_t result = 0;
  for (uint32_t i = 0; i < count; i++) {
    const QVTLayoutColumn& c = layout->columns[columns[i]];
    uint32_t length = 0;
    const uint8_t* value = valueIn(row, row->value, layout, columns[i], &length);
    if (!value && sawNull) *sawNull = 1;
    result = compare(c.type, c.collation, value, length, keys[i].value, keys[i].length);
    if (i + 1 < count && result != 0) return false;
  }
  // Rows: result -1, 0, 1; columns: codes 0 to 5.
  static const bool kAnswer[3][6] = {
      {true, true, false, true, false, false},
      {false, true, true, false, true, false},
      {false, false, false, true, true, true},
  };
  if (code > QVTGreater) ksBugCheck("Undefine relational operator");
  return kAnswer[(result > 0) - (result < 0) + 1][code];
}
