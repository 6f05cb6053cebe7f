/*
 * Turns parsed value expressions (IL1 nodes) into typed compiled nodes (IL2) and answers questions
 * about the types of the result. An expression enters through qviswCheckValueFrom, which bounds
 * the nesting and hands the node to checkKind; that builds literals, rows, NULLIF, COALESCE and
 * some set functions here and passes other kinds to the checks of other modules. Operands of the
 * nodes built here go back through the same entry. Errors are reported on the context and checking
 * goes on, so null nodes and null types travel upwards and the type helpers have to accept them.
 * State shared between calls is the context, the thread's nesting depth and the replaceable table
 * of query checks.
 */
#include "QVCheckExpression.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCondition.h"
#include "QVCheckFunctions.h"
#include "QVCheckJoins.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckOperators.h"
#include "QVCheckSelect.h"
#include "QVCheckUniqueValues.h"
#include "QVCheckRoutines.h"
#include "QVCheckVariables.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVExecuteContext.h"
#include "QVParseCursors.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseRoutines.h"
#include "QVParseSet.h"
#include "QVParseStatements.h"
#include "QVParseTableDefinitions.h"
#include "KSUniqueId.h"
#include "QVSessionErrors.h"
#include "QVTBlobs.h"
#include "QVTRow.h"

namespace {

// Set-function codes (slot 2 of IL2SetFunction) and the quantifier COUNT(*)
// records.
enum : int32_t {
  // Only the functions checkSetFunction compiles have codes here; AVG and SUM go to their own
  // checks. The numbers are stored in compiled nodes, so whatever reads slot 2 or the quantifier
  // depends on them.
  kSetCount = 2,
  kSetMin = 3,
  kSetMax = 4,
  kSetCountAll = 5,
  kQuantifierCountAll = 8,
};

// Both pointers are set in this table, so the "not built yet" branches below are reached only
// after qviswSetQueryChecks installed a table that leaves one of them null.
const QVQueryChecks kBuiltQueryChecks{qviswCheckColumnReference, qviswQueryExpressionCheck};
const QVQueryChecks* gQueryChecks = &kBuiltQueryChecks;

// Operand nesting of the statement being checked, against the bound. One
// context, one thread: kept beside the recursion, not in the context.
thread_local int32_t tDepth = 0;

// Counts one level of nesting for as long as it lives. The caller must test ok and stop descending
// when it is false, since the guard itself only counts and reports.
struct DepthGuard {
  bool ok;
  explicit DepthGuard(QVExecuteContext* context) : ok(++tDepth <= QVCHECK_MAX_DEPTH) {
    // Tested against exactly one level past the bound, so guards nested deeper than that would not
    // report the same overflow again.
    if (!ok && tDepth == QVCHECK_MAX_DEPTH + 1) qvsesSemanticError(context, QVERR_CHECK_TOO_DEEP, nullptr);
  }
  // Runs for a refused level too, because the constructor has counted it already; skipping it
  // would leave the thread's depth too high for the next statement. A copied guard would count
  // down twice, hence the deleted copies.
  ~DepthGuard() { --tDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// A node's word count includes two words beyond its slots, so a node with 7 slots needs at least 9
// words. A null node is not full.
bool fullNode(const IL1Atom* node, uint32_t slots) { return node && il1WordCount(node) >= slots + 2; }

// The decimal lies as raw bytes across the node's slots from slot 3 on, and is copied out as a
// block. A node too short to hold it yields a zeroed value instead of a read past its end.
QVDecimal literalValue(const IL1Atom* node) {
  QVDecimal value{};
  if (fullNode(node, 7)) std::memcpy(&value, il1SlotAddress(node, 3), sizeof value);
  return value;
}

// The exponent is one byte within the flags; the cast to a signed byte restores its sign, so 0xFE
// is read as -2, meaning two decimal places.
int exponentOf(const QVDecimal& value) { return static_cast<int8_t>(value.flags >> QVDecExponentShift); }

// Whether a whole value is a LONGINT: 19 digits may exceed it.
bool fitsLongint(const QVDecimal& value) {
  // Only an exact conversion counts: a value that is out of range or would be rounded is not a
  // LONGINT.
  int64_t n = 0;
  return qvdecToInt64(&value, &n) == QVDecExact;
}

// Exact literals: typed by their digits and exponent; a whole one past
// LONGINT's range is DECIMAL, as one of more digits is.
IL2Atom* checkExactLiteral(QVExecuteContext* context, IL1Atom* node) {
  const QVDecimal value = literalValue(node);
  const int e = exponentOf(value);
  const int n = il1SlotValue(node, 2);
  IL2Atom* type;
  // Whole literals go by their n + e digits: 9999 has 4 and is SMALLINT, 12345 has 5 and is
  // INTEGER. Four digits always fit 16 bits and nine always fit 32, so no value test is needed
  // there. From ten digits on the value decides: 9223372036854775807 is a LONGINT, while
  // 9223372036854775808 has as many digits but becomes DECIMAL(19, 0).
  if (e < 0)
    type = qviswNumericType(context, QVTypeDecimal, n - e, -e);
  else if (n + e < 5)
    type = qviswNumericType(context, QVTypeSmallint, 15, 0);
  else if (n + e < 10)
    type = qviswNumericType(context, QVTypeInteger, 31, 0);
  else if (n + e <= 20 && fitsLongint(value))
    type = qviswNumericType(context, QVTypeLongint, 63, 0);
  else
    type = qviswNumericType(context, QVTypeDecimal, n + e, 0);
  return il2MakeValueNode(context, IL2KindExactLiteral, type, &value);
}

// The digit slot becomes the precision of a DOUBLE with radix 2; unlike an exact literal, the size
// of the value plays no part in the type.
IL2Atom* checkApproximateLiteral(QVExecuteContext* context, IL1Atom* node) {
  const QVDecimal value = literalValue(node);
  IL2Atom* type = qviswMakeType(context, QVTypeDouble, il1SlotValue(node, 2), 2, 0, 0);
  return il2MakeValueNode(context, IL2KindApproximateLiteral, type, &value);
}

IL2Atom* checkBitLiteral(QVExecuteContext* context, IL1Atom* node) {
  // The length in the type is counted in bits and the stored value in bytes, rounded up: 9 bits
  // take 2 bytes.
  const int32_t bits = il1SlotValue(node, 2);
  IL2Atom* type = qviswMakeType(context, QVTypeBit, bits, 0, 0, 0);
  const IL1Atom* digits = il1Child(node, 3);
  // The bytes are copied: the parse tree they come from is gone before a
  // prepared statement runs.
  const uint32_t bytes = static_cast<uint32_t>(bits + 7) / 8;
  // Allocation is in whole words with one to spare: 2 bytes take 1 word, 8 bytes take 2. Even a
  // literal of no bits gets an address of its own.
  auto* copy = static_cast<uint8_t*>(il2AllocWords(context, bytes / 8 + 1));
  const uint8_t* source = il1BitStringBytes(digits);
  if (bytes && source) std::memcpy(copy, source, bytes);
  IL2Atom* value = il2MakeBitValue(context, bytes, copy);
  return il2Make2(context, IL2KindBitLiteral, type, value);
}

// A large-object handle @'<24 digits>': the first digit is the object's
// kind, B a BLOB and C a CLOB; any other names a large CHARACTER value,
// which is read now and becomes a character literal (exception 51 when it
// cannot be read).
IL2Atom* checkHandleLiteral(QVExecuteContext* context, IL1Atom* node) {
  const char* text = il1NodeText(il1Child(node, 2));
  KSUniqueId handle{};
  // The length is tested before the conversion, so the handle is used only when all 24 digits were
  // there and could be read.
  if (!text || strlen(text) != 24 || !ksUniqueIdFromString(text, &handle)) {
    qvsesExceptionCondition(context, QVERR_UNREADABLE_HANDLE);
    return nullptr;
  }
  // BLOB and CLOB handles stay handles: the digits are kept as text and the object is not read
  // here, so a missing object goes unnoticed at this point.
  if (text[0] == 'B' || text[0] == 'C')
    return il2Make2(context, IL2KindLargeObjectLiteral,
                    qviswMakeType(context, text[0] == 'B' ? QVTypeBlob : QVTypeClob, 0, 0, 0, 0),
                    il2MakeStringRef(context, text));
  QVTBlobRef reference;
  memcpy(reference.bytes, handle.bytes, sizeof reference.bytes);
  // Reading needs a transaction; without one the result is null and falls into the test below.
  uint8_t* bytes = context->transaction ? qvtReadBlob(context->transaction, &reference) : nullptr;
  const uint32_t length = qvtBlobRefLength(&reference);
  // Null bytes are an error only when the reference promises content; an object of length 0 has
  // nothing to read and becomes an empty character value.
  if (!bytes && length != 0) {
    qvsesExceptionCondition(context, QVERR_UNREADABLE_HANDLE);
    return nullptr;
  }
  IL2Atom* value = il2MakeString(context, bytes, length);
  // The buffer from qvtReadBlob belongs to this method and is released only after the value node
  // has been built from it.
  free(bytes);
  return il2Make2(context, IL2KindCharacterLiteral, qviswTextType(context, static_cast<int32_t>(length)), value);
}

// The type's length is what strlen counts, so it is in bytes, not characters, and a literal
// without text is typed with length 0.
IL2Atom* checkCharacterLiteral(QVExecuteContext* context, IL1Atom* node) {
  const char* text = il1NodeText(il1Child(node, 2));
  const size_t length = text ? strlen(text) : 0;
  IL2Atom* type = qviswTextType(context, static_cast<int32_t>(length));
  return il2Make2(context, IL2KindCharacterLiteral, type, il2MakeStringRef(context, text ? text : ""));
}

// A placeholder takes the value EXECUTE supplied for its number, once.
IL2Atom* checkPlaceholder(QVExecuteContext* context, IL1Atom* node) {
  auto* values = static_cast<QVArray*>(context->executeArgumentValues);
  auto* nodes = static_cast<QVArray*>(context->executeArgumentNodes);
  const int32_t number = il1SlotValue(node, 2);
  // The number indexes the array directly, so the valid range is 0 to count - 1. A statement
  // checked without supplied values reports any placeholder.
  if (!values || number < 0 || number >= qvaCount(values)) {
    qvsesSemanticError(context, QVERR_NO_SUCH_PARAMETER, nullptr);
    return nullptr;
  }
  auto* value = static_cast<IL2Atom*>(qvaObjectAtIndex(values, number));
  // The entry is emptied as the value is handed out, so a node never ends up in two places of the
  // compiled tree. A second mark with the same number gets null, with no error reported here.
  qvaReplaceObjectAtIndex(values, number, nullptr);
  // The statement's text then shows the value instead of the mark; a node
  // larger than the mark's room is not copied over what follows it.
  if (nodes && number < qvaCount(nodes))
    if (auto* shown = static_cast<IL1Atom*>(qvaObjectAtIndex(nodes, number)))
      if (il1WordCount(shown) <= il1WordCount(node)) il1CopyNodeInto(node, shown);
  // The compiled result is the supplied value itself; the parse node overwritten above matters
  // only for the text. After that copy the node has the kind of the value and is no longer a
  // placeholder.
  return value;
}

// Slots 2 to 4 of the parse node go unchanged into the same slots of the type, so all the interval
// nodes must agree in those three slots. Only the fraction is given separately, as its slot
// differs or is absent.
IL2Atom* intervalType(QVExecuteContext* context, int code, IL1Atom* node, int32_t fraction) {
  return qviswMakeType(context, code, il1SlotValue(node, 2), il1SlotValue(node, 3), il1SlotValue(node, 4), fraction);
}

// checkKind sends four kinds here, so the default branch is the day-time literal. The parameter
// forms wrap a checked expression, while the literal forms carry fields already encoded by the
// parser.
IL2Atom* checkInterval(QVExecuteContext* context, IL1Atom* node) {
  switch (il1Kind(node)) {
    case QVNODE_YEAR_MONTH_PARAMETER:
      return il2Make2(context, IL2KindYearMonthIntervalValue, intervalType(context, QVTypeYearMonthInterval, node, 0),
                      qviswCheckValueExpression(context, il1Child(node, 5)));
    case QVNODE_YEAR_MONTH_LITERAL:
      return il2Make3(context, IL2KindYearMonthIntervalFields, intervalType(context, QVTypeYearMonthInterval, node, 0),
                      il1SlotValue(node, 5), il1SlotValue(node, 6));
    case QVNODE_DAY_TIME_PARAMETER:
      return il2Make2(context, IL2KindDayTimeIntervalValue,
                      intervalType(context, QVTypeDayTimeInterval, node, il1SlotValue(node, 5)),
                      qviswCheckValueExpression(context, il1Child(node, 6)));
    default: {
      // The encoded seconds, typed by their own size: the literal's digit
      // slot holds the leading precision, which would type two days
      // (172800 s) as SMALLINT.
      IL1Atom* seconds = il1Child(node, 6);
      // Stays null when the seconds are not an exact literal. Otherwise the type is DECIMAL(38, f)
      // with f taken from the exponent: 1.5 seconds with exponent -1 gives DECIMAL(38, 1).
      IL2Atom* value = nullptr;
      if (il1Kind(seconds) == QVNODE_EXACT_LITERAL) {
        const QVDecimal decimal = literalValue(seconds);
        const int e = exponentOf(decimal);
        value = il2MakeValueNode(context, IL2KindExactLiteral,
                                 qviswNumericType(context, QVTypeDecimal, 38, e < 0 ? -e : 0), &decimal);
      }
      return il2Make2(context, IL2KindDayTimeIntervalFields,
                      intervalType(context, QVTypeDayTimeInterval, node, il1SlotValue(node, 5)), value);
    }
  }
}

// DATE, TIME and TIMESTAMP literals: the encoded value as a DECIMAL(38, f).
IL2Atom* checkDateTimeLiteral(QVExecuteContext* context, IL1Atom* node) {
  // Slot 1 is the data type code itself, so the time zone forms are told apart by it and not by
  // the node's kind.
  const int code = il1SlotValue(node, 1);
  IL1Atom* valueNode = il1Child(node, 2);
  int32_t fraction = 0;
  IL2Atom* value = nullptr;
  if (il1Kind(valueNode) == QVNODE_EXACT_LITERAL) {
    const QVDecimal decimal = literalValue(valueNode);
    const int e = exponentOf(decimal);
    // The fraction digits written in the literal set the precision of its type: an exponent of -3
    // gives TIME(3), a whole value TIME(0). DATE takes no precision.
    fraction = e < 0 ? -e : 0;
    value = il2MakeValueNode(context, IL2KindExactLiteral, qviswNumericType(context, QVTypeDecimal, 38, fraction),
                             &decimal);
  }
  // Every code other than DATE and the two TIME codes ends as a timestamp literal.
  const int kind = code == QVTypeDate                                  ? IL2KindDateLiteral
                   : code == QVTypeTime || code == QVTypeTimeTZ         ? IL2KindTimeLiteral
                                                                        : IL2KindTimestampLiteral;
  IL2Atom* type = code == QVTypeDate ? qviswMakeType(context, code, 0, 0, 0, 0)
                                     : qviswMakeType(context, code, fraction, 0, 0, 0);
  return il2Make2(context, kind, type, value);
}

// The result has the type of the first operand; the second is only compared with it and does not
// widen it.
IL2Atom* checkNullif(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* first = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* second = qviswCheckValueExpression(context, il1Child(node, 3));
  IL2Atom* a = qviswExpressionType(context, first);
  IL2Atom* b = qviswExpressionType(context, second);
  if (!qviswTypesComparable(context, a, b)) qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  // The collation is worked out only while the context has counted no error, since types just
  // reported as not comparable have none in common. An error from earlier in the statement
  // suppresses it too.
  IL2Atom* collation = context->errorCount ? nullptr : qviswComparisonCollation(context, a, b);
  return il2Make4(context, IL2KindNullif, a, first, second, collation);
}

// Carries a running type through the operands from left to right. An operand that is not
// comparable is reported and leaves that type as it was, so the ones after it are still checked
// against the earlier operands.
IL2Atom* checkCoalesce(QVExecuteContext* context, IL1Atom* node) {
  IL1Atom* operands = il1Child(node, 2);
  IL2Atom* list = il2MakeList(context, il1ListLength(operands));
  IL2Atom* type = nullptr;
  int i = 0;
  for (IL1Atom* cell = operands; cell; cell = il1ListNext(cell), i++) {
    IL2Atom* operand = qviswCheckValueExpression(context, il1ListItem(cell));
    il2SetListItem(list, i, operand);
    IL2Atom* operandType = qviswExpressionType(context, operand);
    if (i == 0)
      type = operandType;
    else if (!qviswTypesComparable(context, type, operandType))
      qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
    else if (il2Kind(operand) != IL2KindNull)
      // The type of the CASE it stands for: every operand's value fits it,
      // as a later DECIMAL's fraction after an INTEGER.
      type = qviswCommonType(context, type, operandType);
  }
  return il2Make2(context, IL2KindCoalesce, type, list);
}

// COUNT(*), COUNT, MIN and MAX; the set function is placed after its mark
// among the statement's referenced objects.
IL2Atom* checkSetFunction(QVExecuteContext* context, IL1Atom* node) {
  const int kind = il1Kind(node);
  // The mark must be added before the argument is checked and the function after it: what the
  // argument adds to the referenced objects then lies between the two. Checking the argument first
  // would lose that grouping.
  qviswAddReferencedObject(context, il2Make0(context, IL2KindSetFunctionMark));
  IL2Atom* argument = kind == QVNODE_COUNT_ALL ? nullptr : qviswCheckValueExpression(context, il1Child(node, 3));
  IL2Atom* type;
  int32_t code;
  // COUNT(*) has no quantifier slot: its node ends before it.
  int32_t quantifier = kind == QVNODE_COUNT_ALL ? 0 : il1SlotValue(node, 2);
  if (kind == QVNODE_COUNT_ALL) {
    code = kSetCountAll;
    quantifier = kQuantifierCountAll;
    // COUNT(*) is typed DECIMAL(38, 0), whereas COUNT of an expression is an INTEGER of 31 binary
    // digits. MIN and MAX take over the type of their argument.
    type = qviswNumericType(context, QVTypeDecimal, 38, 0);
  } else if (kind == QVNODE_COUNT) {
    code = kSetCount;
    type = qviswNumericType(context, QVTypeInteger, 31, 0);
  } else {
    code = kind == QVNODE_MIN ? kSetMin : kSetMax;
    type = qviswExpressionType(context, argument);
  }
  IL2Atom* function = il2Make6(context, IL2KindSetFunction, type, code, quantifier, argument, nullptr, nullptr);
  qviswAddReferencedObject(context, function);
  return function;
}

// A parenthesised row: one compiled item per value.
IL2Atom* checkRow(QVExecuteContext* context, IL1Atom* list) {
  IL2Atom* row = il2MakeList(context, il1ListLength(list));
  int i = 0;
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell), i++)
    il2SetListItem(row, i, qviswCheckValueExpression(context, il1ListItem(cell)));
  return row;
}

// VALUE inside a domain's constraints.
IL2Atom* checkDomainValue(QVExecuteContext* context, IL1Atom* node) {
  // A node set for the domain value is shared, not copied, and takes precedence over the column
  // name and the data type.
  if (context->domainNode) return static_cast<IL2Atom*>(context->domainNode);
  if (auto* column = static_cast<IL1Atom*>(context->domainNameNode)) {
    // The regenerated text names the column VALUE stands for (when the
    // column's node fits the room of VALUE's).
    if (il1WordCount(column) <= il1WordCount(node)) il1CopyNodeInto(node, column);
  }
  return il2Make1(context, IL2KindDomainValue, static_cast<IL2Atom*>(context->dataTypeNode));
}

// SELECT UNIQUE is missing on purpose of the order in checkKind: its own case there has returned
// before this test is made.
bool isQuery(int kind) {
  switch (kind) {
    case QVNODE_VALUES: case QVNODE_UNION: case QVNODE_EXCEPT: case QVNODE_INTERSECT: case QVNODE_SELECT_ALL:
    case QVNODE_SELECT_DISTINCT:
      return true;
    default:
      return false;
  }
}

// The comparison operators are not listed, because checkKind handles them before it asks.
bool isPredicate(int kind) {
  switch (kind) {
    case QVNODE_AND: case QVNODE_BINARY_OR: case QVNODE_NOT: case QVNODE_OR: case QVNODE_EXISTS:
    case QVNODE_UNIQUE_PREDICATE: case QVNODE_IS: case QVNODE_ALL_OR_ANY: case QVNODE_MATCH: case QVNODE_OVERLAPS:
    case QVNODE_LIKE: case QVNODE_IN_VALUE_LIST: case QVNODE_PRIOR: case QVNODE_SATISFIES: case QVNODE_INDEX_IN:
      return true;
    default:
      return false;
  }
}

// The order of the tests counts: kinds with a case of their own first, then queries, then
// functions, and conditions last. With fromOther false, a kind nobody has claimed is tried as a
// condition; with fromOther true it is reported here, so an unknown kind is not passed on once
// more.
IL2Atom* checkKind(QVExecuteContext* context, IL1Atom* node, bool fromOther) {
  const int kind = il1Kind(node);
  switch (kind) {
    case QVNODE_NULL:
      // NULL is compiled without a type, so qviswExpressionType returns null for it.
      return il2Make1(context, IL2KindNull, nullptr);
    case QVNODE_VALUE:
      return checkDomainValue(context, node);
    case QVNODE_EXACT_LITERAL:
      return checkExactLiteral(context, node);
    case QVNODE_APPROXIMATE_LITERAL:
      return checkApproximateLiteral(context, node);
    case QVNODE_BOOLEAN_LITERAL:
      return il2MakeBooleanNode(context, IL2KindBooleanLiteral, il1SlotValue(node, 2), 0);
    case QVNODE_BIT_LITERAL:
      return checkBitLiteral(context, node);
    case QVNODE_CHARACTER_LITERAL:
      return checkCharacterLiteral(context, node);
    case QVNODE_PLACEHOLDER:
      return checkPlaceholder(context, node);
    case QVNODE_PARAMETER_REFERENCE:
      return qviswVariableReference(context, node, 0);
    case QVNODE_CALL_FUNCTION:
      return qviswCheckRoutineCall(context, node, QVRoutineFunction);
    case QVNODE_YEAR_MONTH_PARAMETER: case QVNODE_YEAR_MONTH_LITERAL: case QVNODE_DAY_TIME_PARAMETER:
    case QVNODE_DAY_TIME_LITERAL:
      return checkInterval(context, node);
    case QVNODE_DATE: case QVNODE_TIME: case QVNODE_TIMESTAMP:
      return checkDateTimeLiteral(context, node);
    case QVNODE_HANDLE_LITERAL:
      return checkHandleLiteral(context, node);
    case QVNODE_SELECT_UNIQUE:
      return qviswCheckSelectUnique(context, node);
    case QVNODE_CAST:
      return qviswCheckCast(context, node);
    case QVNODE_EXTRACT:
      return qviswCheckExtract(context, node);
    case QVNODE_PLUS: case QVNODE_MINUS:
      return qviswCheckAdditive(context, node, kind == QVNODE_PLUS ? 1 : 0);
    case QVNODE_TIMES: case QVNODE_DIVIDE:
      return qviswCheckMultiplicative(context, node, kind == QVNODE_TIMES ? 1 : 0);
    case QVNODE_MOD:
      return qviswCheckModulo(context, node);
    case QVNODE_CONCAT:
      return qviswCheckConcatenation(context, node);
    case QVNODE_SIMPLE_CASE:
      return qviswCheckSimpleCase(context, node);
    case QVNODE_SEARCHED_CASE:
      return qviswCheckSearchedCase(context, node);
    case QVNODE_AVG:
      return qviswCheckAverage(context, node);
    case QVNODE_SUM:
      return qviswCheckSum(context, node);
    case QVNODE_NULLIF:
      return checkNullif(context, node);
    case QVNODE_COALESCE:
      return checkCoalesce(context, node);
    case QVNODE_COUNT_ALL: case QVNODE_COUNT: case QVNODE_MIN: case QVNODE_MAX:
      return checkSetFunction(context, node);
    case QVNODE_COLLATE:
      return qviswCheckCollate(context, node);
    case QVNODE_NEGATE:
      return qviswCheckNegate(context, node);
    case QVNODE_LESS: case QVNODE_GREATER: case QVNODE_LESS_EQUAL: case QVNODE_GREATER_EQUAL: case QVNODE_EQUAL:
    case QVNODE_NOT_EQUAL: case QVNODE_STAR_EQUALS: case QVNODE_EQUALS_STAR: case QVNODE_STAR_EQUALS_STAR:
      return qviswCheckComparison(context, kind, node);
    case QVNODE_LIST:
      return checkRow(context, node);
    case QVNODE_COLUMN_REFERENCE:
      if (gQueryChecks->qviswCheckColumnReference) return gQueryChecks->qviswCheckColumnReference(context, node);
      qviswNotBuilt(context, "column references are not built yet");
      return nullptr;
    default:
      break;
  }
  if (isQuery(kind)) return qviswCheckQueryExpression(context, node);
  if (qviswIsFunctionKind(kind)) return qviswCheckFunction(context, node);
  if (isPredicate(kind) || !fromOther) return qviswCheckConditionFrom(context, node, true);
  // Reached only for a kind that is no query, function or predicate and was handed over with
  // fromOther set.
  char text[160];
  snprintf(text, sizeof text, "%s is no value expression", il1KindName(kind));
  qviswNotBuilt(context, text);
  return nullptr;
}

}  // namespace

// The table is kept by address, so it must outlive its use, and null brings the built-in one back.
// The pointer is one for the whole process, unlike the nesting depth, which each thread has for
// itself.
void qviswSetQueryChecks(const QVQueryChecks* checks) { gQueryChecks = checks ? checks : &kBuiltQueryChecks; }

// Only reports; the caller still has to return null itself.
void qviswNotBuilt(QVExecuteContext* context, const char* what) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, what);
}

IL2Atom* qviswCheckValueFrom(QVExecuteContext* context, IL1Atom* expression, bool fromOther) {
  if (!expression) return nullptr;
  // Set before the depth test, so it already points to the refused expression when the nesting
  // error is reported. It is not restored on return: after an operand has been checked, it still
  // points to that operand or to something inside it.
  context->currentExpressionNode = expression;
  DepthGuard depth(context);
  if (!depth.ok) return nullptr;
  return checkKind(context, expression, fromOther);
}

// The usual entry for operands: with fromOther false, a condition is accepted where a value is
// expected.
IL2Atom* qviswCheckValueExpression(QVExecuteContext* context, IL1Atom* expression) {
  return qviswCheckValueFrom(context, expression, false);
}

IL2Atom* qviswCheckQueryExpression(QVExecuteContext* context, IL1Atom* query) {
  if (gQueryChecks->qviswCheckQueryExpression) return gQueryChecks->qviswCheckQueryExpression(context, query);
  qviswNotBuilt(context, "query expressions are not built yet");
  return nullptr;
}

namespace {

// A query used as a value: slot 1 the row type, slot 2 its result tables.
bool isRowSubquery(const IL2Atom* node) {
  // Lists are ruled out first because their slots are not laid out like a node's, so slot 1 of a
  // list must not be read as a type.
  if (!node || il2Kind(node) == IL2KindList) return false;
  const IL2Atom* type = il2Slot(node, IL2SlotType);
  return il2Kind(type) == IL2KindType && il2TypeCode(type) == IL2TypeCodeRow;
}

// The result tables of a row subquery (slot 2 of every query kind).
IL2Atom* resultTables(const IL2Atom* query) { return il2Slot(query, IL2SelectSlotDescriptors); }

}  // namespace

// Null stands for "no type": a missing node, a list, NULL, or a node whose type slot holds
// something else. Callers must be ready for it.
IL2Atom* qviswExpressionType(QVExecuteContext* context, const IL2Atom* expression) {
  if (!expression || il2Kind(expression) == IL2KindList) return nullptr;
  // A row subquery has the type of its first column.
  if (isRowSubquery(expression)) {
    const IL2Atom* tables = resultTables(expression);
    for (int t = 0; t < il2ListCount(tables); t++) {
      const IL2Atom* columns = il2Slot(il2ListItem(tables, t), IL2TableSlotColumns);
      // Tables without columns are passed over, so the type comes from the first column found,
      // which may itself be a subquery and is resolved by the same method.
      if (il2ListCount(columns) > 0) return qviswExpressionType(context, il2ListItem(columns, 0));
    }
    return nullptr;
  }
  IL2Atom* type = il2Slot(expression, IL2SlotType);
  return il2Kind(type) == IL2KindType ? type : nullptr;
}

// One entry per column, table after table, so the index is the column's position in the whole row.
// An entry may be null for a column without a type.
std::vector<IL2Atom*> qviswRowColumnTypes(QVExecuteContext* context, const IL2Atom* query) {
  std::vector<IL2Atom*> types;
  const IL2Atom* tables = resultTables(query);
  for (int t = 0; t < il2ListCount(tables); t++) {
    const IL2Atom* columns = il2Slot(il2ListItem(tables, t), IL2TableSlotColumns);
    for (int c = 0; c < il2ListCount(columns); c++) types.push_back(qviswExpressionType(context, il2ListItem(columns, c)));
  }
  return types;
}

// The code decides what the other slots mean. Numeric types hold precision, radix and scale in
// slots 2 to 4; character types hold length, character set, collation and coercibility in slots 2
// to 5. A reader must therefore look at the code first.
IL2Atom* qviswMakeType(QVExecuteContext* context, int code, QVNodeValue p2, QVNodeValue p3, QVNodeValue p4,
                       QVNodeValue p5) {
  IL2Atom* type = il2MakeN(context, IL2KindType, 5);
  il2SetSlot(type, IL2TypeSlotCode, code);
  il2SetSlot(type, 2, p2);
  il2SetSlot(type, 3, p3);
  il2SetSlot(type, 4, p4);
  il2SetSlot(type, 5, p5);
  return type;
}

IL2Atom* qviswNumericType(QVExecuteContext* context, int code, int32_t precision, int32_t scale) {
  // Precision is counted in the radix: an INTEGER of precision 31 has 31 binary digits, while a
  // DECIMAL of precision 10 has 10 decimal ones. Any code not named here gets radix 10.
  const bool binary = code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint ||
                      code == QVTypeLongint || code == QVTypeFloat || code == QVTypeReal || code == QVTypeDouble;
  return qviswMakeType(context, code, precision, binary ? 2 : 10, scale, 0);
}

IL2Atom* qviswTextType(QVExecuteContext* context, int32_t length) {
  auto* set = static_cast<IL2Atom*>(context->sqlTextCharSetNode);
  // The character set node is made at first use and kept in the context, so the text types of one
  // context share a single node.
  if (!set) {
    set = il2Make2(context, IL2KindCharacterSet, context->characterSetKey, nullptr);
    context->sqlTextCharSetNode = set;
  }
  return qviswMakeType(context, QVTypeCharacter, length, set, qviswDefaultCollation(context, set),
                       IL2CoercibilityCoercible);
}

// The order of the arguments matters. INTEGER on the left accepts PRIMARY KEY on the right and
// SMALLINT does not, though PRIMARY KEY on the left accepts SMALLINT. In the Sybase dialect a
// number on the left accepts CHARACTER on the right, but not the reverse. A missing type is
// comparable with nothing, not even with QVTypeAny.
int qviswTypesComparable(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b) {
  if (!a || !b) return 0;
  const int left = il2TypeCode(a);
  const int right = il2TypeCode(b);
  if (left == QVTypeAny || right == QVTypeAny) return 1;
  const bool rightNumeric = qvtypeIsNumeric(right);
  const bool sybaseCharacter = context->dialect == QVDIALECT_SYBASE && right == QVTypeCharacter;
  switch (left) {
    case QVTypePrimaryKey:
      return right == QVTypePrimaryKey || right == QVTypeInteger || right == QVTypeSmallint ||
             right == QVTypeTinyint || right == QVTypeLongint;
    case QVTypeBoolean: case QVTypeTime: case QVTypeTimeTZ: case QVTypeClob: case QVTypeBlob:
      return right == left;
    case QVTypeInteger: case QVTypeDecimal:
      return rightNumeric || right == QVTypePrimaryKey || sybaseCharacter;
    case QVTypeSmallint: case QVTypeFloat: case QVTypeReal: case QVTypeDouble: case QVTypeNumeric:
    case QVTypeTinyint: case QVTypeLongint:
      return rightNumeric || sybaseCharacter;
    case QVTypeCharacter: case QVTypeVarchar:
      return qvtypeIsCharacter(right) && qviswSameCharacterSet(context, a, b);
    case QVTypeBit: case QVTypeVarbit:
      return right == QVTypeBit || right == QVTypeVarbit;
    case QVTypeDate: case QVTypeTimestamp: case QVTypeTimestampTZ:
      return right == left || right == QVTypeCircaDate;
    case QVTypeYearMonthInterval: case QVTypeDayTimeInterval:
      return qvtypeIsInterval(right);
    case QVTypeCircaDate:
      return right == QVTypeCircaDate || right == QVTypeDate || right == QVTypeTimestamp ||
             right == QVTypeTimestampTZ;
    default:
      return 0;
  }
}

// Both sides must be in the same state: two resolved sets are compared by key, two pending ones by
// name. A resolved set against a pending one counts as different.
int qviswSameCharacterSet(QVExecuteContext*, const IL2Atom* a, const IL2Atom* b) {
  const IL2Atom* x = il2Slot(a, IL2TypeSlotRadix);
  const IL2Atom* y = il2Slot(b, IL2TypeSlotRadix);
  if (il2Kind(x) == IL2KindCharacterSet && il2Kind(y) == IL2KindCharacterSet)
    return il2SlotInt(x, IL2CharacterSetSlotKey) == il2SlotInt(y, IL2CharacterSetSlotKey);
  if (il2Kind(x) == IL2KindPendingName && il2Kind(y) == IL2KindPendingName) {
    const char* p = il2SlotStringText(x, IL2PendingNameSlotName);
    const char* q = il2SlotStringText(y, IL2PendingNameSlotName);
    return p && q && qvcolmCompareNames(p, q) == 0;
  }
  return 0;
}

// Stricter than comparability: DECIMAL(10, 2) and DECIMAL(10, 0) can be compared but are not the
// same type. Which slots count depends on the code; types without a case of their own, such as
// DATE or BOOLEAN, are the same as soon as their codes agree. Two missing types are not the same,
// as null is tested before identity.
int qviswSameDataType(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b) {
  if (!a || !b) return 0;
  if (a == b) return 1;
  const int code = il2TypeCode(a);
  if (code != il2TypeCode(b)) return 0;
  auto same = [&](int slot) { return il2SlotInt(a, slot) == il2SlotInt(b, slot); };
  switch (code) {
    case QVTypeInteger: case QVTypeSmallint: case QVTypeNumeric: case QVTypeDecimal: case QVTypeTinyint:
    case QVTypeLongint:
      return same(2) && same(3) && same(4);
    case QVTypeFloat: case QVTypeReal: case QVTypeDouble:
      return same(2) && same(3);
    case QVTypeYearMonthInterval: case QVTypeDayTimeInterval:
      return same(3) && same(4);
    case QVTypeCharacter: case QVTypeVarchar: {
      if (!same(IL2TypeSlotPrecision) || !qviswSameCharacterSet(context, a, b)) return 0;
      const IL2Atom* x = il2Slot(a, IL2TypeSlotScale);
      const IL2Atom* y = il2Slot(b, IL2TypeSlotScale);
      if (il2Kind(x) == IL2KindCollation && il2Kind(y) == IL2KindCollation)
        return il2SlotInt(x, IL2CollationSlotKey) == il2SlotInt(y, IL2CollationSlotKey);
      if (il2Kind(x) != IL2KindCollation && il2Kind(y) == IL2KindPendingName) {
        const char* p = il2SlotStringText(x, IL2PendingNameSlotName);
        const char* q = il2SlotStringText(y, IL2PendingNameSlotName);
        return p && q && qvcolmCompareNames(p, q) == 0;
      }
      return x == y;
    }
    case QVTypeBit: case QVTypeVarbit: case QVTypeTime: case QVTypeTimeTZ: case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      return same(2);
    default:
      return 1;
  }
}

// The number of values a node supplies: items for a row, columns for a subquery, and 1 for any
// other node. VALUES is measured by its first row alone, so differing row lengths do not show
// here.
int qviswDegree(const IL2Atom* node) {
  if (!node) return 0;
  if (il2Kind(node) == IL2KindList) return il2ListCount(node);
  if (il2Kind(node) == IL2KindValues) return qviswDegree(il2ListItem(il2Slot(node, IL2ValuesSlotRows), 0));
  if (isRowSubquery(node)) return qviswColumnCount(resultTables(node));
  return 1;
}

int qviswHasValueType(QVExecuteContext* context, const IL2Atom* node) {
  if (!node) return 0;
  const int kind = il2Kind(node);
  if (kind == IL2KindList) {
    // Each item must have a value type in its turn, so one failing item fails the row; a list
    // without items passes.
    for (int i = 0; i < il2ListCount(node); i++)
      if (!qviswHasValueType(context, il2ListItem(node, i))) return 0;
    return 1;
  }
  // Accepted before its type is looked at.
  if (kind == IL2KindColumnDefinition) return 1;
  // A subquery used as a value must deliver exactly one column; otherwise the type of its first
  // column would wrongly speak for the whole row.
  if (isRowSubquery(node) && qviswDegree(node) != 1) return 0;
  const IL2Atom* type = qviswExpressionType(context, node);
  return type && il2TypeCode(type) >= 0 && il2TypeCode(type) < 26;
}

int qviswIsCharacterTypeNode(const IL2Atom* type) { return type && qvtypeIsCharacter(il2TypeCode(type)); }

int qviswIsCharacterExpression(QVExecuteContext* context, const IL2Atom* expression) {
  return qviswIsCharacterTypeNode(qviswExpressionType(context, expression));
}

// Counts the conditions joined by AND, which is the list size qviswFlattenAnd needs. For (a AND b)
// AND c it adds 1 for c, moves to a AND b, adds 1 for b and stops at a, giving 3. The left side is
// followed in a loop and only the right side by recursion, so a long left-deep chain does not use
// up the stack.
int qviswAndCount(const IL2Atom* node) {
  int count = 1;
  while (il2Kind(node) == IL2KindAnd) {
    count += qviswAndCount(il2Slot(node, 3));
    node = il2Slot(node, 2);
  }
  return count;
}

// Writes the conditions into list from index on and returns the next free index, so several trees
// can be laid one after another. The list must have room for qviswAndCount(node) more items.
int qviswFlattenAnd(QVExecuteContext*, IL2Atom* list, int index, IL2Atom* node) {
  // Depth first, left first, with a stack of its own: the chains the
  // parser builds are left-deep and may be thousands long.
  std::vector<IL2Atom*> pending{node};
  while (!pending.empty()) {
    IL2Atom* next = pending.back();
    pending.pop_back();
    if (il2Kind(next) == IL2KindAnd) {
      // The right side is pushed first so that the left is popped first: (a AND b) AND c comes out
      // as a, b, c, in the order it was written.
      pending.push_back(il2Slot(next, 3));
      pending.push_back(il2Slot(next, 2));
    } else {
      il2SetListItem(list, index++, next);
    }
  }
  return index;
}
