// Rows that data changes write: a value record stored into a column of a
// row (qvtinfStoreValueInRow, declared with the table interfaces), the
// stored form such a value takes, and the check of the rows an UPDATE
// through a view changed against the view's check option.
//
// Stored forms are those of the table files: big-endian integers of their
// width, decimals as their 20-byte image (DOUBLE PRECISION and DECIMAL) or
// its first 12 bytes (FLOAT, REAL, NUMERIC, dates, times, day-time
// intervals), texts and bit strings as their bytes, large objects as their
// 12-byte reference. Nothing here keeps state; rows belong to their
// transaction's thread.
#pragma once

#include <cstdint>

struct QVExpr;
struct QVTableInterface;
struct QVTRow;
struct QVTRowSet;

// Room for the stored form of any value that is not a text, bit string or
// large object (those are pointed at, not copied): a CIRCA DATE's two
// decimals are the largest.
constexpr uint32_t QVStoredValueRoom = 24;

enum : int32_t {
  QVERR_LARGE_OBJECT_STORE = 51,  // a large object's reference that is not whole
};

// The bytes a value takes in a row: 1 with bytes (into room, or into the
// value's own data) and their length, null bytes for NULL; 0 for a type
// nothing is stored for (ANY TYPE, codes above 25); 51 for a large-object
// reference of another length than a reference has.
int qvtinfStoredForm(const QVExpr* value, uint8_t room[QVStoredValueRoom], const void** bytes, uint32_t* length);
// Stores a stored form (null bytes for NULL) into a column of row, as
// qvtinfStoreValueInRow stores a value of the type code: 1, 0 when the row
// refused it, 51 for a large object's reference it refused.
int qvtinfStoreFormInRow(QVTRow* row, uint32_t column, int32_t typeCode, const void* bytes, uint32_t length);

// The rows an UPDATE or INSERT through a view changed, against a view's
// check option: check is an interface over the view's query, made and not
// yet prepared. Its base table member starts from the changed rows, the
// query's WHERE clauses (the view's and those of the views under it)
// narrow them, and every changed row must be left: 1, or 0 with exception
// 362. Preparation errors are the context's (0).
int qvtinfTakeUpdatedRows(QVTableInterface* check, QVTRowSet* changed);
