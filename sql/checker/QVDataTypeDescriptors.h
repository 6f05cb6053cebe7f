// Data types as the catalogue stores them: the columns of a data-type
// descriptor row, the values a checked type node (kind 51) puts there and
// takes back, and the storage width of a column of each type.
//
// One table (kDescriptorColumns in the source) says, per type code, which
// node slot goes to which descriptor column; the writer (sql/exec,
// qvexecWriteDataTypeDescriptor) and the reader (qviswDataTypeFromDescriptor)
// both go through it, so a type written and read back is the same node.
//
// No state; any thread.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVNodeZones;
struct QVTRow;
struct QVTRowSet;

// Columns of a descriptor row.
enum QVDescriptorColumn : uint32_t {
  QVDESC_KEY = 0,                // the row's own id
  QVDESC_OBJECT = 1,             // the column, domain or parameter described
  QVDESC_SECOND_KEY = 2,         // second key part (a table's column key); NULL for INT_MAX
  QVDESC_TYPE_NAME = 3,          // the code's display name
  QVDESC_CODE = 4,
  QVDESC_LENGTH = 5,             // CHARACTER, VARCHAR, BIT, BIT VARYING
  QVDESC_CHARACTER_LENGTH = 6,   // CHARACTER, VARCHAR: the length again
  QVDESC_CHARACTER_SET = 7,
  QVDESC_COLLATION = 8,
  QVDESC_PRECISION = 9,
  QVDESC_RADIX = 10,
  QVDESC_SCALE = 11,
  QVDESC_FRACTION = 12,          // seconds digits; year-month intervals: leading precision
  QVDESC_START_FIELD = 13,
  QVDESC_END_FIELD = 14,
  QVDESC_LEADING_PRECISION = 15, // day-time intervals
  QVDESC_COLUMN_COUNT = 16,
};

// The integer columns 5 to 15 of one descriptor: a value for each column
// whose bit (1 << column) is in present; the others are NULL.
struct QVDescriptorValues {
  int32_t code = -1;
  uint32_t present = 0;
  int32_t value[QVDESC_COLUMN_COUNT] = {};

  bool has(QVDescriptorColumn column) const { return (present >> column) & 1u; }
  int32_t get(QVDescriptorColumn column) const { return has(column) ? value[column] : 0x7FFFFFFF; }
  void set(QVDescriptorColumn column, int32_t v) {
    value[column] = v;
    present |= 1u << column;
  }
};

// What a type node writes: its parameter columns (the character-set and
// collation keys are the caller's, found from slots 3 and 4 of a character
// type). False for a code outside 0 to 25.
bool qvcatDescriptorValuesOfType(const IL2Atom* type, int32_t characterSetKey, int32_t collationKey,
                                 QVDescriptorValues* values);

// The type node (kind 51) the values stand for, in the context's IL2 zone;
// null for a code outside 0 to 25. A character type gets character-set and
// collation nodes of the keys given (the collation column, or the set's
// default collation when the column is NULL: the caller's choice) and
// coercibility 1.
IL2Atom* qvcatTypeOfDescriptorValues(QVNodeZones* context, const QVDescriptorValues& values, int32_t collationKey);

// The values of a stored descriptor row (code from column 4, -1 without a
// row or value). Integer columns shorter than 4 bytes read as NULL.
QVDescriptorValues qvcatDescriptorValuesOfRow(QVTRow* row);

// Bytes of a column as stored in a row; length 0 for NULL or no row.
const char* qvcatTextColumn(QVTRow* row, uint32_t column, uint32_t* length);

// Bytes a column of the type takes in a new storage table; declaredLength is
// the type node's slot 2 (characters for CHARACTER and VARCHAR, bits for
// BIT and BIT VARYING). -1 for an unknown code.
constexpr int32_t QVCAT_WIDTH_LARGE_OBJECT = 0x7FFFFFFE;
int32_t qvcatStorageWidth(int32_t code, int32_t declaredLength);
