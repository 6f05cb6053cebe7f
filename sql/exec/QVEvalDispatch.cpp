// The evaluation table and the kinds evaluated without a handler of their
// own: predicate lists, literals, NULL, column references and routine
// parameters. The table is built once, at first use, from the list below;
// a kind missing from it answers exception 123.
#include <array>
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCheckCondition.h"
#include "QVCheckFunctions.h"
#include "QVEvalDateTime.h"
#include "QVEvalFunctions.h"
#include "QVExecConditions.h"
#include "QVEvalSupport.h"
#include "QVRoutines.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTBlobs.h"
#include "QVTableInterface.h"

namespace {

// The table is indexed by the kind itself, so this must stay above every kind in kEntries. The
// highest noted in QVEvalDateTime.h is 378, CIRCA, hence 379. Raise it before listing a larger
// kind, because table() stores each entry without a range check.
constexpr int kKinds = 379;

// Records the failure twice: in convStatus for the code that reads the result, and as an exception
// on the context. It leaves isNull alone, unlike qvevalFail, so a caller has to look at convStatus
// and not only at nullness.
void notEvaluable(QVExecuteContext* context, QVExpr* result) {
  result->convStatus = QVERR_NOT_EVALUABLE;
  qvsesExceptionCondition(context, QVERR_NOT_EVALUABLE);
}

// Kind 1: stops at the first item that is not TRUE; an empty list is TRUE.
void predicateList(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  const int n = il2ListCount(node);
  // With no item to evaluate, nothing would give the result a type or a truth value, so TRUE is
  // set explicitly.
  if (n == 0) {
    qvevalSetTruth(context, result, QVTruthTrue);
    return;
  }
  // Each item is evaluated into the same result, which the evaluator clears first. The list's
  // answer is therefore the last item evaluated: for TRUE, UNKNOWN, FALSE the loop stops at the
  // second, the result stays UNKNOWN and the third is never run.
  for (int i = 0; i < n; i++) {
    qvexecEvaluateExpression(context, il2ListItem(node, i), result);
    if (qvexecTruthOf(result) != QVTruthTrue) return;
  }
}

// Only the null flag is set. The result gets no type here, so code that needs one must take it
// from elsewhere.
void nullValue(QVExecuteContext*, IL2Atom*, QVExpr* result) { result->isNull = 1; }

// Leaves the result as qvexecEvaluateExpression prepared it, cleared and marked loaded. Listing a
// kind with this handler differs from leaving it out, which would answer exception 123.
void unchanged(QVExecuteContext*, IL2Atom*, QVExpr*) {}

void booleanLiteral(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  result->truth = static_cast<uint8_t>(il2SlotInt(node, IL2BooleanLiteralSlotValue));
}

void characterLiteral(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  const char* text = il2SlotStringText(node, IL2LiteralSlotValue);
  // An absent string becomes empty text, so strlen below has something to read. The text is not
  // copied here: chars and stored point at what the slot returned, which must outlive the result.
  result->chars = text ? text : "";
  result->stored = result->chars;
  result->length = static_cast<uint32_t>(strlen(result->chars));
}

void bitLiteral(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  IL2Atom* value = il2Slot(node, IL2LiteralSlotValue);
  // The value atom keeps the byte pointer in slot 2 and the length in slot 1. A literal without
  // that atom yields a null pointer with length 0, but isNull stays unset, so readers must go by
  // the length before touching bits.
  result->bits = value ? static_cast<const uint8_t*>(il2SlotPtr(value, 2)) : nullptr;
  result->length = value ? static_cast<uint32_t>(il2SlotInt(value, 1)) : 0;
  result->stored = result->bits;
}

// Kinds 60 to 62: the encoded constant takes the literal's type unchanged.
void dateTimeLiteral(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  // The constant has to be evaluated before the type is set: the evaluator clears the result on
  // entry, so a type assigned earlier would be lost.
  qvexecEvaluateExpression(context, il2Slot(node, IL2LiteralSlotValue), result);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
}

// Serves approximate literals as well as exact ones; kEntries names it for both kinds.
void exactLiteral(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecExactLiteral(context, node, result);
}
void yearMonthFields(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecYearMonthIntervalFields(context, node, result);
}
void yearMonthValue(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecYearMonthIntervalValue(context, node, result);
}
void dayTimeFields(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecDayTimeIntervalFields(context, node, result);
}
void dayTimeValue(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecDayTimeIntervalValue(context, node, result);
}

// Gives the null the column's declared type, so an expression above an unbound reference can still
// see what type it is dealing with.
void unbound(IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2ColumnSlotType));
  result->isNull = 1;
}

// Kinds 28 to 32: the value of the current row combination, read through
// the table interface that owns the descriptor (or the one it stands for);
// an unbound reference is null.
void columnReference(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  // An outer reference is replaced by the column it names before anything else is read. The owner,
  // the stands-for link and the kind test below all concern that inner column.
  if (il2Kind(node) == IL2KindOuterReference) node = il2Slot(node, IL2OuterReferenceSlotColumn);
  auto* owner = static_cast<QVTableInterface*>(il2SlotPtr(node, IL2ColumnSlotTableInterface));
  IL2Atom* standsFor = il2Slot(node, IL2ColumnSlotStandsFor);
  if (il2Kind(node) == IL2KindExpressionColumnDescr) {
    if (standsFor)
      qvtinfGetValueFromColumnDescr(owner, standsFor, result);
    else if (owner)
      qvtinfGetValueFromColumnDescr(owner, node, result);
    else
      unbound(node, result);
  } else if (owner) {
    qvtinfGetValueFromColumnDescr(owner, node, result);
  } else if (standsFor) {
    // This column has no owner of its own, so the table interface is taken from the descriptor it
    // stands for.
    qvtinfGetValueFromColumnDescr(
        static_cast<QVTableInterface*>(il2SlotPtr(standsFor, IL2ColumnSlotTableInterface)), standsFor, result);
  } else {
    unbound(node, result);
  }
  // Every branch ends here, including the unbound one, which arrives with isNull already set.
  qvexecLoadValue(result);
}

// Kind 292: the parameter's record while the call runs.
void routineParameter(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  // The slot that holds a QVTableInterface for a column holds a QVExpr record for a routine
  // parameter. Such a node must therefore never be passed to columnReference, which would cast the
  // same pointer to the wrong type.
  const auto* value = static_cast<const QVExpr*>(il2SlotPtr(node, IL2ColumnSlotTableInterface));
  if (value)
    qvexecCopyValue(result, value);
  else
    result->isNull = 1;
}

// Kinds named by several Parts for one handler.
struct Entry {
  int kind;
  QVEvalHandler handler;
};
// Order does not matter for lookup, but a kind listed twice would keep the later handler, since
// table() stores entries in sequence. Several kinds may share a handler, which can tell them apart
// by the node's kind, as columnReference does.
constexpr Entry kEntries[] = {
    {IL2KindList, predicateList},
    {IL2KindAnd, qvexecAnd},
    {IL2KindOr, qvexecOr},
    {IL2KindOrList, qvexecAnyTrue},
    {IL2KindNot, qvexecNot},
    {IL2KindIsTruthValue, qvexecIsTruthValue},
    {IL2KindIsNull, qvexecIsNull},
    {IL2KindIsNotNull, qvexecIsNull},
    {IL2KindExists, qvexecExists},
    {IL2KindUniquePredicate, qvexecUnique},
    {IL2KindQuantifiedComparison, qvexecQuantifiedComparison},
    {IL2KindInAsExists, qvexecSubqueryHasRows},
    {IL2KindMatch, qvexecMatch},
    {IL2KindUnion, qvexecScalarSubquery},
    {IL2KindExcept, qvexecScalarSubquery},
    {IL2KindIntersect, qvexecScalarSubquery},
    {IL2KindValues, qvexecScalarSubquery},
    {IL2KindSelect, qvexecScalarSubquery},
    {IL2KindSelectDistinct, qvexecScalarSubquery},
    {IL2KindSelectUnique, qvexecScalarSubquery},
    {IL2KindLike, qvexecLike},
    {IL2KindBooleanComparison, qvexecComparison},
    {IL2KindComparison, qvexecComparison},
    {IL2KindRowSubqueryComparison, qvexecRowComparison},
    {IL2KindNumericComparison, qvexecComparison},
    {IL2KindRowComparison, qvexecCompiledRowComparison},
    {IL2KindCharacterComparison, qvexecComparison},
    {IL2KindCircaDateComparison, qvexecCompareCircaDates},
    {IL2KindAnyTypeComparison, qvexecComparison},
    {IL2KindOuterReference, columnReference},
    {IL2KindRootColumnDescr, columnReference},
    {IL2KindExpressionColumnDescr, columnReference},
    {IL2KindViewColumnDescr, columnReference},
    {IL2KindTableColumnDescr, columnReference},
    {IL2KindBitLiteral, bitLiteral},
    {IL2KindCharacterLiteral, characterLiteral},
    {IL2KindDateLiteral, dateTimeLiteral},
    {IL2KindTimeLiteral, dateTimeLiteral},
    {IL2KindTimestampLiteral, dateTimeLiteral},
    {IL2KindExactLiteral, exactLiteral},
    {IL2KindApproximateLiteral, exactLiteral},
    {IL2KindYearMonthIntervalValue, yearMonthValue},
    {IL2KindYearMonthIntervalFields, yearMonthFields},
    {IL2KindDayTimeIntervalValue, dayTimeValue},
    {IL2KindDayTimeIntervalFields, dayTimeFields},
    {IL2KindBitAnd, qvexecBitwise},
    {IL2KindBitOr, qvexecBitwise},
    {IL2KindAdd, qvexecNumericArithmetic},
    {IL2KindDivide, qvexecNumericArithmetic},
    {IL2KindMultiply, qvexecNumericArithmetic},
    {IL2KindSubtract, qvexecNumericArithmetic},
    {IL2KindIntervalMultiply, qvexecMultiplyInterval},
    {IL2KindIntervalDivide, qvexecDivideInterval},
    {IL2KindModulo, qvexecModulo},
    {IL2KindNull, nullValue},
    {IL2KindSubstring, qvexecSubstring},
    {IL2KindBooleanLiteral, booleanLiteral},
    {IL2KindAbs, qvexecAbs},
    {IL2KindNegate, qvexecNegate},
    {IL2KindCast, qvexecCast},
    {IL2KindConcatenation, qvexecConcatenate},
    {IL2KindBitConcatenation, qvexecBitConcatenate},
    {IL2KindBitSubstring, qvexecBitSubstring},
    {190, unchanged},
    {IL2KindCharacterLength, qvexecCharacterLength},
    {IL2KindOctetLength, qvexecOctetLength},
    {IL2KindPosition, qvexecPosition},
    {IL2KindTrim, qvexecTrim},
    {IL2KindSimpleCase, qvexecCaseWithOperand},
    {IL2KindCase, qvexecSearchedCase},
    {IL2KindNullif, qvexecNullif},
    {IL2KindCoalesce, qvexecCoalesce},
    {292, routineParameter},
    {IL2KindCallFunction, qvexecCallStoredFunction},
    // Dates, times and intervals (QVEvalDateTime.h).
    {IL2KindDatePlusInterval, qvexecEvalDatePlusInterval},
    {IL2KindTimePlusInterval, qvexecEvalTimePlusInterval},
    {IL2KindTimestampPlusInterval, qvexecEvalTimestampPlusInterval},
    {IL2KindDayTimeIntervalSum, qvexecEvalDayTimeIntervalSum},
    {IL2KindDayTimeIntervalDifference, qvexecEvalDayTimeIntervalSum},
    {IL2KindYearMonthIntervalSum, qvexecEvalYearMonthIntervalSum},
    {IL2KindYearMonthIntervalDifference, qvexecEvalYearMonthIntervalSum},
    {IL2KindDateMinus, qvexecEvalDateMinus},
    {IL2KindTimeMinus, qvexecEvalTimeMinus},
    {IL2KindTimestampMinus, qvexecEvalTimestampMinus},
    {IL2KindExtract, qvexecEvalExtract},
    {IL2KindAtTimeZone, qvexecEvalAtTimeZone},
    {IL2KindTimeZoneData, qvexecEvalTimeZoneData},
    {IL2KindCirca, qvexecEvalCirca},
    // Functions and session values (QVEvalFunctions.h).
    {IL2KindBitLength, qvexecEvalBitLength},
    {IL2KindTranslate, qvexecEvalTranslate},
    {IL2KindCollate, qvexecEvalCollate},
    {IL2KindSign, qvexecEvalSign},
    {IL2KindSetFunction, qvexecEvalSetFunction},
    {IL2KindAverage, qvexecEvalAverage},
    {IL2KindLargeObjectLiteral, qvexecEvalLargeObjectLiteral},
    {IL2KindCurrentDate, qvexecEvalCurrentDateTime},
    {IL2KindCurrentTime, qvexecEvalCurrentDateTime},
    {IL2KindCurrentTimestamp, qvexecEvalCurrentDateTime},
    {IL2KindCurrentUser, qvexecEvalSessionName},
    {IL2KindSessionUser, qvexecEvalSessionName},
    {IL2KindSystemUser, qvexecEvalSessionName},
    {IL2KindCurrentCatalog, qvexecEvalCurrentCatalog},
    {IL2KindCurrentSchema, qvexecEvalCurrentCatalog},
    {IL2KindPasswd, qvexecEvalPasswd},
    {IL2KindServerName, qvexecEvalServerName},
    {IL2KindIdentity, qvexecEvalIdentity},
    {IL2KindNewUid, qvexecEvalNewUid},
    {IL2KindBackupSize, qvexecEvalBackupSize},
    {IL2KindRowUser, qvexecEvalRowOwner},
    {IL2KindRowGroup, qvexecEvalRowOwner},
    {IL2KindRowPrivileges, qvexecEvalRowPrivileges},
    {IL2KindRowIndex, qvexecEvalRowIndex},
    {IL2KindRowIndexEquals, qvexecEvalRowIndexEquals},
    {IL2KindRowIndexIn, qvexecEvalRowIndexIn},
    {IL2KindDefault, qvexecEvalDefault},
    {IL2KindDomainValue, qvexecEvalDomainValue},
    {IL2KindSessionVariable, qvexecEvalSessionVariable},
};

const std::array<QVEvalHandler, kKinds>& table() {
  static const std::array<QVEvalHandler, kKinds> handlers = [] {
    // The empty braces set every slot to null, and a slot that stays null is how
    // qvexecEvaluateExpression recognises a kind with no handler.
    std::array<QVEvalHandler, kKinds> t{};
    for (const Entry& e : kEntries) t[static_cast<size_t>(e.kind)] = e.handler;
    return t;
  }();
  return handlers;
}

}  // namespace

// The single entry point for evaluating a node; handlers call it again for their operands, so
// evaluation recurses down the tree. Failures come back in result->convStatus and not as a return
// value.
void qvexecEvaluateExpression(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  // Clearing first lets callers reuse one record for several nodes, as predicateList does, without
  // a null flag or status from the previous one showing through.
  qvexecClearValue(result);
  result->isLoaded = 1;
  const int kind = il2Kind(node);
  // The range test comes before the lookup because kinds index the array directly: -1 or 379 gives
  // no handler instead of a read outside the table.
  QVEvalHandler handler = kind >= 0 && kind < kKinds ? table()[static_cast<size_t>(kind)] : nullptr;
  if (!node || !handler) {
    notEvaluable(context, result);
    return;
  }
  handler(context, node, result);
}

// The same evaluation in a form that returns the status, 0 meaning no failure. This is the
// signature qvexecSetEvaluator is given.
int qvexecEvaluateNode(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecEvaluateExpression(context, node, result);
  return result->convStatus;
}

// Code that reaches the evaluator or the completion reporter through these registered pointers,
// and not by name, needs this to have run first.
void qvexecInstallEvaluator() {
  qvexecSetEvaluator(qvexecEvaluateNode);
  qviswSetCompletionReporter(qvsesCompletionCondition);
}

// A null value counts as UNKNOWN whatever its truth byte holds, so a handler that yields null need
// not set truth as well.
uint8_t qvexecTruthOf(const QVExpr* value) { return value->isNull ? uint8_t{QVTruthUnknown} : value->truth; }

int32_t qvexecCollationId(const IL2Atom* collation) {
  return il2Kind(collation) == IL2KindCollation ? il2SlotInt(collation, IL2CollationSlotKey) : -1;
}

void qvevalOperand(QVExecuteContext* context, IL2Atom* node, QVExpr* value) {
  qvexecEvaluateExpression(context, node, value);
  qvexecLoadValue(value);
}

// Returns true when the operand is usable and the handler should compute. On false the result is
// already complete, and the handler only has to return.
bool qvevalTypedOperand(QVExecuteContext* context, IL2Atom* node, uint32_t slot, QVExpr* operand, QVExpr* result) {
  qvevalOperand(context, il2Slot(node, static_cast<int>(slot)), operand);
  // The type is set before the null test, so a null or failed result still carries the node's
  // type.
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (!operand->isNull && !operand->convStatus) return true;
  result->isNull = 1;
  // Status 0 here means a plain null operand; any other value passes the operand's failure upward
  // without raising a second exception.
  result->convStatus = operand->convStatus;
  return false;
}

void qvevalSetTruth(QVExecuteContext* context, QVExpr* result, uint8_t truth) {
  qvexecSetType(result, qviswBooleanType(context));
  // Passing QVTruthUnknown also leaves isNull at 0; qvexecTruthOf then reads UNKNOWN from the
  // truth byte.
  result->isNull = 0;
  result->truth = truth;
}

// Raises the exception and marks the result both null and failed. The code is handed back so a
// caller can report and return in one statement.
int qvevalFail(QVExecuteContext* context, QVExpr* result, int32_t code) {
  qvsesExceptionCondition(context, code);
  result->isNull = 1;
  result->convStatus = code;
  return code;
}

bool qvevalIsInteger(int32_t code) {
  return code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint || code == QVTypeLongint ||
         code == QVTypePrimaryKey;
}

// The result's type must already be set, since it decides range and width. An out-of-range number
// returns a code with nothing written and no exception raised, so reporting is left to the caller.
// Otherwise every numeric form is filled in, so later readers may use whichever they need.
int qvevalSetInteger(QVExpr* result, int64_t n) {
  const int32_t code = qvexecTypeCode(result);
  int64_t low = INT32_MIN, high = INT32_MAX;
  if (code == QVTypeSmallint) low = INT16_MIN, high = INT16_MAX;
  // The range is symmetric: 127 and -127 are accepted, while 128 and -128 are refused.
  if (code == QVTypeTinyint) low = -127, high = 127;
  if (code == QVTypeLongint) low = INT64_MIN, high = INT64_MAX;
  if (n < low || n > high) return QVERR_OUT_OF_RANGE;
  result->longValue = n;
  // For a long integer these narrower fields keep only the low bits: 4294967301 leaves 5 in ival.
  // Only longValue and the decimal hold such a number whole.
  result->ival = static_cast<int32_t>(n);
  result->sival = static_cast<int16_t>(n);
  // The byte is unsigned, so -5 is kept as 251 and a reader must convert it back to a signed
  // value.
  result->tival = static_cast<uint8_t>(n);
  result->pkValue = result->ival;
  // The number is passed as a signed upper and an unsigned lower half: 5 becomes 0 and 5, -1
  // becomes -1 and 4294967295.
  qvdecFromLongLong(&result->inlineDecimal, static_cast<int32_t>(n >> 32), static_cast<uint32_t>(n));
  // The pointer leads into the record itself, as stored does below. A plain structure assignment
  // would leave the copy pointing at the original.
  result->decimal = &result->inlineDecimal;
  switch (code) {
    case QVTypeLongint:
      result->stored = &result->longValue, result->length = 8;
      break;
    case QVTypeSmallint:
      result->stored = &result->sival, result->length = 2;
      break;
    case QVTypeTinyint:
      result->stored = &result->tival, result->length = 1;
      break;
    default:
      result->stored = &result->ival, result->length = 4;
      break;
  }
  return 0;
}

// Nullness is not tested here, so callers must do that first. On a nonzero return for a missing
// decimal, n has not been written.
int qvevalIntegerOf(const QVExpr* value, int64_t* n) {
  const int32_t code = qvexecTypeCode(value);
  if (qvevalIsInteger(code)) {
    *n = value->longValue;  // every maker of an integer value sets it
    return 0;
  }
  // Year-month intervals keep their month count in ival and not in longValue: 1 year 2 months
  // answers 14.
  if (code == QVTypeYearMonthInterval) {
    *n = value->ival;
    return 0;
  }
  return value->decimal ? qvdecToInt64(value->decimal, n) : QVDecOverflow;
}

void qvevalSetDecimal(QVExpr* result, const QVDecimal& d) {
  // The decimal is copied into the result, so the caller may pass a local variable.
  result->inlineDecimal = d;
  result->decimal = &result->inlineDecimal;
  result->stored = result->decimal;
  result->length = QVDecImageSize;
}

void qvevalSetText(QVExecuteContext* context, QVExpr* result, const char* text, uint32_t length) {
  // Dividing by 8 and adding one leaves room for the closing zero, counting eight bytes to a word:
  // length 7 takes one word, length 8 takes two.
  char* copy = static_cast<char*>(il2AllocWords(context, length / 8 + 1));
  // Skipping the copy at length 0 allows text to be a null pointer for an empty string.
  if (length) std::memcpy(copy, text, length);
  copy[length] = 0;
  result->chars = copy;
  result->stored = copy;
  result->length = length;
}

// Returns null after raising an exception when there is no transaction, the stored image is too
// short for a reference, or the read fails. Test the pointer before using length, which the first
// two cases leave unset. The value's own status is not changed.
uint8_t* qvevalReadLargeObject(QVExecuteContext* context, const QVExpr* value, uint32_t* length) {
  uint8_t* bytes = nullptr;
  if (context->transaction && value->stored && value->length >= QVBlobRefSize) {
    QVTBlobRef reference{};
    std::memcpy(reference.bytes, value->stored, QVBlobRefSize);
    bytes = qvtReadBlob(context->transaction, &reference);
    *length = qvtBlobRefLength(&reference);
  }
  if (!bytes) qvsesExceptionCondition(context, QVERR_LARGE_OBJECT_UNREADABLE);
  return bytes;
}

// The sequence length is judged from the lead byte alone: 0xE2 gives 3. Continuation bytes and
// bytes from 0xF8 up count as 1, so a scan over malformed text still advances. Callers must check
// that the remaining bytes exist.
int qvevalUtf8Length(uint8_t lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return lead < 0xF8 ? 4 : 1;
}
