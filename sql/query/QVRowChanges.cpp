/*
 * Converts value records to the bytes a table row stores, puts them into columns, and checks rows
 * changed through a view. qvtinfStoreValueInRow gets the bytes from qvtinfStoredForm and hands
 * them to qvtinfStoreFormInRow, which also serves callers that have the bytes ready.
 * qvtinfTakeUpdatedRows stands apart: it runs the view's query over the changed rows and strikes
 * off those that come back.
 */
#include "QVRowChanges.h"

#include "KSByteOrder.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVTRow.h"
#include "QVSessionErrors.h"
#include "QVTRowSet.h"
#include "QVTableInterface.h"

namespace {

constexpr uint32_t kShortDecimal = 12;
constexpr uint32_t kLongDecimal = 20;

uint32_t decimalInto(const QVExpr* value, uint8_t* room, uint32_t length) {
  uint8_t image[kLongDecimal];
  // The image is made in a local buffer of the full 20 bytes, and only the first length bytes
  // reach room.
  qvdecToBytes(value->decimal, image);
  for (uint32_t i = 0; i < length; i++) room[i] = image[i];
  return length;
}

}  // namespace

int qvtinfStoredForm(const QVExpr* value, uint8_t room[QVStoredValueRoom], const void** bytes, uint32_t* length) {
  *bytes = nullptr;
  *length = 0;
  if (value->isNull) return 1;
  // A value not yet loaded passes its stored bytes on unconverted; the large-object length test
  // below applies to loaded values only.
  if (!value->isLoaded) {
    *bytes = value->stored;
    *length = value->length;
    return 1;
  }
  *bytes = room;
  // INTEGER 300 becomes 00 00 01 2C in room, so room has to last as long as bytes is used.
  switch (qvexecTypeCode(value)) {
    case QVTypePrimaryKey: store_be32(room, uint32_t(value->pkValue)); *length = 4; return 1;
    case QVTypeBoolean: room[0] = value->truth; *length = 1; return 1;
    case QVTypeInteger: case QVTypeYearMonthInterval: store_be32(room, uint32_t(value->ival)); *length = 4; return 1;
    case QVTypeSmallint: store_be16(room, uint16_t(value->sival)); *length = 2; return 1;
    case QVTypeTinyint: room[0] = value->tival; *length = 1; return 1;
    case QVTypeLongint: store_be64(room, uint64_t(value->longValue)); *length = 8; return 1;
    case QVTypeDouble: case QVTypeDecimal: *length = decimalInto(value, room, kLongDecimal); return 1;
    case QVTypeFloat: case QVTypeReal: case QVTypeNumeric: case QVTypeDate: case QVTypeTime: case QVTypeTimeTZ:
    case QVTypeTimestamp: case QVTypeTimestampTZ: case QVTypeDayTimeInterval:
      *length = decimalInto(value, room, kShortDecimal);
      return 1;
    // Here bytes points into the value's own data instead of room, so the value must outlive its
    // use.
    case QVTypeCharacter: case QVTypeVarchar: *bytes = value->chars; *length = value->length; return 1;
    case QVTypeBit: case QVTypeVarbit: *bytes = value->bits; *length = value->length; return 1;
    case QVTypeClob: case QVTypeBlob:
      *bytes = value->stored;
      *length = value->length;
      return value->length == QVBlobRefSize ? 1 : QVERR_LARGE_OBJECT_STORE;
    // Its two decimals in their stored (big-endian) form, never the record's.
    case QVTypeCircaDate: *length = uint32_t(qvexecStoredImage(value, room)); return 1;
    default: *bytes = nullptr; return 0;
  }
}

int qvtinfStoreValueInRow(QVTRow* row, uint32_t column, const QVExpr* value) {
  uint8_t room[QVStoredValueRoom];
  const void* bytes = nullptr;
  uint32_t length = 0;
  const int form = qvtinfStoredForm(value, room, &bytes, &length);
  if (form != 1) return form;
  return qvtinfStoreFormInRow(row, column, qvexecTypeCode(value), value->isNull ? nullptr : bytes, length);
}

int qvtinfStoreFormInRow(QVTRow* row, uint32_t column, int32_t typeCode, const void* bytes, uint32_t length) {
  const bool stored = qvtSetColumnValue(row, column, bytes, length);
  // A refused reference gives 51, while a refused NULL in the same column gives 0.
  if (!stored && bytes && (typeCode == QVTypeClob || typeCode == QVTypeBlob)) return QVERR_LARGE_OBJECT_STORE;
  return stored ? 1 : 0;
}

int qvtinfTakeUpdatedRows(QVTableInterface* check, QVTRowSet* changed) {
  QVTableInterface* base = qvtinfBaseTableMember(check);
  if (!base) {
    // With no base table member there is nothing to restrict, so the check fails rather than
    // passes.
    qvsesExceptionCondition(check->context, QVERR_VIEW_CHECK);
    return 0;
  }
  // The restriction is set before preparation, which narrows it by the
  // WHERE components it evaluates at once.
  if (base->restrictedRows) qvtrsRelease(base->restrictedRows);
  // The interface holds its own reference to the set; the caller keeps the one it has.
  base->restrictedRows = qvtrsRetain(changed);
  base->empty = 0;
  if (!qvtinfPrepareTableForFetch(check)) return 0;
  // A copy: the algebra's union hands back the larger of its sets.
  QVTRowSet* left = qvtrsNew(changed->handle);
  for (bool more = qvtrsFirst(changed); more; more = qvtrsNext(changed)) qvtrsAddRow(left, qvtrsCurrent(changed));
  // The contains test skips rows that were not changed or are already struck off. With 3 changed
  // rows of which 2 come back, 1 remains and the check fails; an empty changed set passes.
  for (int more = qvtinfPrepareFirstRow(check); more; more = qvtinfPrepareNextRow(check))
    if (QVTRow* row = qvtinfCurrentRow(check); row && qvtrsContains(left, row)) qvtrsRemoveRowId(left, qvtRowId(row));
  const int32_t remaining = qvtrsCount(left);
  qvtrsRelease(left);
  if (remaining == 0) return 1;
  qvsesExceptionCondition(check->context, QVERR_VIEW_CHECK);
  return 0;
}
