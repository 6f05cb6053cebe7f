// Helpers the evaluation modules share (QVEvaluate.h has the contract).
#pragma once

#include <cstdint>

#include "IL2Kinds.h"
#include "QVEvaluate.h"

struct IL2Atom;
struct QVExecuteContext;

// Evaluates and loads (unpacks the stored form).
void qvevalOperand(QVExecuteContext* context, IL2Atom* node, QVExpr* value);
// Evaluates and loads the operand in slot, types the result from slot 1;
// false (the result null, with the operand's convStatus) when the operand
// is null or failed.
bool qvevalTypedOperand(QVExecuteContext* context, IL2Atom* node, uint32_t slot, QVExpr* operand, QVExpr* result);
// A boolean result of the context's shared BOOLEAN type.
void qvevalSetTruth(QVExecuteContext* context, QVExpr* result, uint8_t truth);
// Adds the exception, makes the result null with that convStatus; returns
// the code.
int qvevalFail(QVExecuteContext* context, QVExpr* result, int32_t code);
// Integer codes: INT, SMALLINT, TINYINT, LONGINT.
bool qvevalIsInteger(int32_t code);
// The typed integer fields, the decimal and the stored form of an integer
// result of the result's type; 230 when n does not fit it, else 0.
int qvevalSetInteger(QVExpr* result, int64_t n);
// The value as a 64-bit integer (integer codes: the field; others: the
// decimal's integer part). 0 when it fits, else the decimal status.
int qvevalIntegerOf(const QVExpr* value, int64_t* n);
// The decimal of a numeric result in the record's own storage.
void qvevalSetDecimal(QVExpr* result, const QVDecimal& d);
// An interval cut toward zero to what its type declares: whole years of a
// YEAR interval; whole days, hours or minutes of a day-time interval ending
// in that field, or the declared fraction digits of one ending in SECOND.
// Every conversion to an interval and interval * and / give values so cut:
// comparisons, grouping and stores then see only what the type shows.
void qvevalCutInterval(QVExpr* value);
// Text result in the IL2 zone (a copy of length bytes).
void qvevalSetText(QVExecuteContext* context, QVExpr* result, const char* text, uint32_t length);
// Magnitude words a decimal uses.
inline int qvevalDecimalWords(const QVDecimal& d) { return static_cast<int>((d.flags >> QVDecCountShift) & 0xF); }
// Bits of a bit-string value: its type's length word, which a computed
// BIT VARYING result sets to its actual length.
inline int32_t qvevalBitCount(const QVExpr* value) { return qvexecTypeParam(value, 1); }
// The operand, start and length of SUBSTRING (kinds 92 and 93): false when
// the result is decided (null: a null operand; 230 a start or length that
// is not a 32-bit integer or ends past it; 353 a negative length). The
// result has the node's type and is null until the caller fills it.
bool qvevalSubstringOperands(QVExecuteContext* context, IL2Atom* node, QVExpr* operand, int32_t* start,
                             int32_t* length, bool* hasLength, QVExpr* result);
// The content of a large-object value through its reference in the
// context's transaction, in new memory (free with ::free), its length in
// *length; null, with exception 51 added, when it cannot be read.
uint8_t* qvevalReadLargeObject(QVExecuteContext* context, const QVExpr* value, uint32_t* length);
// Bytes of the UTF-8 sequence that starts with lead (1 for a bad lead).
int qvevalUtf8Length(uint8_t lead);

// The truth of a comparison operator applied to a three-way order; =, and
// the outer-join forms, hold on equality.
inline uint8_t qvevalApplyOperator(int op, int32_t cmp) {
  switch (op) {
    case IL2OpLess: return cmp < 0 ? QVTruthTrue : QVTruthFalse;
    case IL2OpLessOrEqual: return cmp <= 0 ? QVTruthTrue : QVTruthFalse;
    case IL2OpNotEqual: return cmp != 0 ? QVTruthTrue : QVTruthFalse;
    case IL2OpGreaterOrEqual: return cmp >= 0 ? QVTruthTrue : QVTruthFalse;
    case IL2OpGreater: return cmp > 0 ? QVTruthTrue : QVTruthFalse;
    default: return cmp == 0 ? QVTruthTrue : QVTruthFalse;
  }
}
// The code of the value an ANY TYPE value holds, else the value's own.
int32_t qvevalActualCode(const QVExpr* value);
// Two values compared (QVEvalCompare.cpp): false (UNKNOWN) when either is
// null or the two cannot be compared, else true with the order in cmp.
bool qvevalComparePair(QVExecuteContext* context, QVExpr* left, QVExpr* right, int32_t collationId, int32_t* cmp);
// Rows compared column by column, pair(i, &cmp) giving column i's order (or
// false for UNKNOWN). Lexicographic: the first pair that is not equal
// decides, UNKNOWN when that pair holds a null; = is TRUE when every pair is
// equal, FALSE when a pair of values differs, else UNKNOWN; <> its negation.
template <typename Pair>
uint8_t qvevalRowTruth(int op, int n, Pair pair) {
  // The outer-join forms compare for equality.
  if (op == IL2OpLeftOuter || op == IL2OpRightOuter || op == IL2OpFullOuter) op = IL2OpEqual;
  if (op == IL2OpEqual || op == IL2OpNotEqual) {
    bool unknown = false;
    for (int i = 0; i < n; i++) {
      int32_t cmp = 0;
      if (!pair(i, &cmp))
        unknown = true;
      else if (cmp != 0)
        return op == IL2OpEqual ? QVTruthFalse : QVTruthTrue;
    }
    if (unknown) return QVTruthUnknown;
    return op == IL2OpEqual ? QVTruthTrue : QVTruthFalse;
  }
  for (int i = 0; i < n; i++) {
    int32_t cmp = 0;
    if (!pair(i, &cmp)) return QVTruthUnknown;
    if (cmp != 0) return qvevalApplyOperator(op, cmp);
  }
  return qvevalApplyOperator(op, 0);
}

// The integer path (QVEvalIntegers.cpp): the value of an integer
// expression, or the truth of a condition, over integer operands computed
// without value records. False when the node is not one the path takes or
// its value is not an ordinary one (null, overflow, division by zero): the
// general path then evaluates the node and reports what it finds. The path
// reads nothing with a side effect and reports nothing.
bool qvevalIntegerPath(const IL2Atom* node, int64_t* value);
bool qvevalTruthPath(const IL2Atom* node, uint8_t* truth);
// Switches the path (on at start); tests compare the two paths with it.
void qvevalSetIntegerPath(bool on);

// Handlers, by module; each fills a cleared result.
using QVEvalHandler = void (*)(QVExecuteContext* context, IL2Atom* node, QVExpr* result);
// QVEvalArithmetic.cpp
void qvexecNumericArithmetic(QVExecuteContext*, IL2Atom*, QVExpr*);  // 70-73
void qvexecModulo(QVExecuteContext*, IL2Atom*, QVExpr*);             // 86
void qvexecAbs(QVExecuteContext*, IL2Atom*, QVExpr*);                // 143
void qvexecNegate(QVExecuteContext*, IL2Atom*, QVExpr*);             // 145
void qvexecBitwise(QVExecuteContext*, IL2Atom*, QVExpr*);            // 68, 69
void qvexecMultiplyInterval(QVExecuteContext*, IL2Atom*, QVExpr*);   // 84
void qvexecDivideInterval(QVExecuteContext*, IL2Atom*, QVExpr*);     // 85
void qvexecBitConcatenate(QVExecuteContext*, IL2Atom*, QVExpr*);     // 182
void qvexecBitSubstring(QVExecuteContext*, IL2Atom*, QVExpr*);       // 92
// QVEvalCompare.cpp
void qvexecComparison(QVExecuteContext*, IL2Atom*, QVExpr*);          // 18, 19, 21, 23, 25
void qvexecCompareCircaDates(QVExecuteContext*, IL2Atom*, QVExpr*);   // 24
void qvexecCompiledRowComparison(QVExecuteContext*, IL2Atom*, QVExpr*);  // 22
void qvexecIsNull(QVExecuteContext*, IL2Atom*, QVExpr*);              // 9, 10
void qvexecLike(QVExecuteContext*, IL2Atom*, QVExpr*);                // 16
// QVEvalSubqueries.cpp
void qvexecExists(QVExecuteContext*, IL2Atom*, QVExpr*);                // 6
void qvexecUnique(QVExecuteContext*, IL2Atom*, QVExpr*);                // 7
void qvexecQuantifiedComparison(QVExecuteContext*, IL2Atom*, QVExpr*);  // 11
void qvexecSubqueryHasRows(QVExecuteContext*, IL2Atom*, QVExpr*);       // 12
void qvexecMatch(QVExecuteContext*, IL2Atom*, QVExpr*);                 // 13
void qvexecRowComparison(QVExecuteContext*, IL2Atom*, QVExpr*);         // 20
void qvexecScalarSubquery(QVExecuteContext*, IL2Atom*, QVExpr*);        // 39-41, 45, 47, 48, 103
// QVEvalLogic.cpp
void qvexecAnd(QVExecuteContext*, IL2Atom*, QVExpr*);          // 2
void qvexecOr(QVExecuteContext*, IL2Atom*, QVExpr*);           // 3
void qvexecAnyTrue(QVExecuteContext*, IL2Atom*, QVExpr*);      // 4
void qvexecNot(QVExecuteContext*, IL2Atom*, QVExpr*);          // 5
void qvexecIsTruthValue(QVExecuteContext*, IL2Atom*, QVExpr*);  // 8
void qvexecSearchedCase(QVExecuteContext*, IL2Atom*, QVExpr*);  // 205
void qvexecCaseWithOperand(QVExecuteContext*, IL2Atom*, QVExpr*);  // 203
void qvexecNullif(QVExecuteContext*, IL2Atom*, QVExpr*);        // 206
void qvexecCoalesce(QVExecuteContext*, IL2Atom*, QVExpr*);      // 207
// QVEvalStrings.cpp
void qvexecConcatenate(QVExecuteContext*, IL2Atom*, QVExpr*);  // 183
void qvexecSubstring(QVExecuteContext*, IL2Atom*, QVExpr*);    // 93
void qvexecPosition(QVExecuteContext*, IL2Atom*, QVExpr*);     // 195
void qvexecTrim(QVExecuteContext*, IL2Atom*, QVExpr*);         // 198
void qvexecCharacterLength(QVExecuteContext*, IL2Atom*, QVExpr*);  // 193
void qvexecOctetLength(QVExecuteContext*, IL2Atom*, QVExpr*);      // 194
// QVEvalConvert.cpp
void qvexecCast(QVExecuteContext*, IL2Atom*, QVExpr*);  // 181
