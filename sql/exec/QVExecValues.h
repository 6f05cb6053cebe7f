// Value records: the record into which expression evaluation puts one value,
// held twice over: in typed fields for computation, and as a pointer with a
// length to its stored form (the bytes a row column holds for the type).
//
// Stored forms are big-endian, as in rows: integers of their width, decimals
// as the 20-byte image or, for FLOAT, REAL, NUMERIC, dates, times and
// day-time intervals, its first 12 bytes (flags and the four low magnitude
// words). Loading converts them into native fields; nothing is ever read
// through a cast of the stored bytes. For that reason a DECIMAL (and a CIRCA
// DATE range) is loaded into the record's own storage rather than pointed at
// in the row, and a CIRCA DATE range is held as two full decimals.
//
// TINYINT rule: a stored byte b means b when b <= 128 and b - 256 otherwise
// (a store accepts -127 to 127, so 128 never comes from one).
//
// Ownership: a record owns nothing outside itself. stored, chars, bits and
// decimal may point into a row, a compiled node or another record and are
// valid only as long as those are; qvexecCopyValue re-points the record's
// own storage into the copy. Records are plain data; no locking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"

struct IL2Atom;
struct QVExecuteContext;

enum : uint8_t {
  QVTruthFalse = 0,
  QVTruthTrue = 1,
  QVTruthUnknown = 127,
};

// Syntax errors of interval values (QVParseSupport.h, one list for the
// parser and the executor): QVERR_INTERVAL_STRING when the operand is not a
// character value, QVERR_INTERVAL_TEXT when its text is not an interval of
// the type.
// Exception: an exact literal its integer type cannot hold.
enum : int32_t { QVERR_LITERAL_RANGE = 230 };

// Bytes of a short stored decimal (flags and four magnitude words).
constexpr size_t QVShortDecimalSize = 12;
// Bytes of a large-object reference.
constexpr size_t QVBlobRefSize = 12;
// The writer's kind a new large object's reference carries, by its type.
enum : int32_t {
  QVBlobKindBlob = 11,
  QVBlobKindClob = 12,
};
// A declared variable's entry in the context's array: its name in this
// many bytes (NUL-terminated), then its value record.
constexpr size_t QVVariableNameSize = 256;

struct QVExpr {
  // The first seven cells of a data-type node: word count, kind, then the
  // code (typeWords[2]) and its parameters; references stay full pointers.
  uint64_t typeWords[7];
  uint8_t anyActualType;
  uint32_t anyActualParams;
  int32_t isNull;
  int32_t isLoaded;
  int32_t pkValue;
  uint8_t truth;
  uint8_t tival;
  int16_t sival;
  int32_t ival;
  int64_t longValue;
  QVDecimal inlineDecimal;
  QVDecimal* decimal;
  const uint8_t* bits;
  const char* chars;
  QVDecimal inlineCirca[2];  // earliest and latest date
  QVDecimal* circa;
  const void* stored;
  uint32_t length;
  int32_t cmp;
  int32_t convStatus;
  int32_t isLiteral;
  uint8_t inlineHandle[QVBlobRefSize];
};

// After the value record an entry holds a 64-bit room size and the room,
// into which a text or bit value's bytes are copied, so that the variable
// owns its value (the row or zone it came from may go first).
constexpr size_t QVVariableRoomSizeOffset = QVVariableNameSize + sizeof(QVExpr);
constexpr size_t QVVariableRoomOffset = QVVariableRoomSizeOffset + 8;
constexpr uint64_t QVVariableRoomMax = uint64_t(1) << 24;

inline int32_t qvexecTypeCode(const QVExpr* value) { return static_cast<int32_t>(value->typeWords[2]); }
inline void qvexecSetTypeCode(QVExpr* value, int32_t code) { value->typeWords[2] = static_cast<uint32_t>(code); }
inline int32_t qvexecTypeParam(const QVExpr* value, int n) {  // parameters 1 to 4 (slots 2 to 5)
  return static_cast<int32_t>(value->typeWords[2 + n]);
}

// TINYINT rule.
inline int32_t qvexecTinyintFromByte(uint8_t b) { return b <= 128 ? b : b - 256; }

// Every byte zero; decimal and circa point at the record's own storage.
void qvexecClearValue(QVExpr* value);
// Type words from a data-type node (kind 51).
void qvexecSetType(QVExpr* value, const IL2Atom* typeNode);
// Fills the typed fields from the stored form, once; a null value is never
// loaded; a code above 25 makes the value null. A stored form shorter than
// its type needs makes the value null too, so nothing is read past it.
void qvexecLoadValue(QVExpr* value);
// Room the stored image of any fixed-size type needs (a CIRCA DATE range).
constexpr size_t QVStoredImageMax = 2 * QVShortDecimalSize;
// Writes the stored form of a loaded, non-null value of a fixed-size type
// (integers, BOOLEAN, decimals, dates, times, intervals, CIRCA DATE) into
// image, big-endian as a row holds it; returns its length, 0 for other
// types (texts, bit strings and large objects are their own bytes).
size_t qvexecStoredImage(const QVExpr* value, uint8_t image[QVStoredImageMax]);
// Address of the data of that type in the record; NULL for other codes.
void* qvexecValueAddressForType(int32_t code, QVExpr* value);
// NULL for a null value, else the data of the value's own type.
void* qvexecValueData(QVExpr* value);
// A copy whose own storage pointers point into the copy.
void qvexecCopyValue(QVExpr* to, const QVExpr* from);

// Evaluation of a compiled node into a cleared record: the evaluator of the
// language layer, set by the program; tests set a fake. Returns 0 on
// success.
using QVEvaluateFunction = int (*)(QVExecuteContext* context, IL2Atom* node, QVExpr* result);
void qvexecSetEvaluator(QVEvaluateFunction evaluate);

// Literal handlers (result cleared by the caller). They return 0, or the
// error they added.
int qvexecExactLiteral(QVExecuteContext* context, IL2Atom* node, QVExpr* result);        // kind 63
int qvexecYearMonthIntervalFields(QVExecuteContext* context, IL2Atom* node, QVExpr* result);  // 65
int qvexecYearMonthIntervalValue(QVExecuteContext* context, IL2Atom* node, QVExpr* result);   // 64
int qvexecDayTimeIntervalFields(QVExecuteContext* context, IL2Atom* node, QVExpr* result);    // 67
int qvexecDayTimeIntervalValue(QVExecuteContext* context, IL2Atom* node, QVExpr* result);     // 66
