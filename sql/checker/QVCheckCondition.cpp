/*
 * Checks search conditions and turns their parse nodes into compiled predicate nodes.
 * qviswCheckSearchCondition enters qviswCheckConditionFrom, which picks a helper by parse kind; a
 * kind it does not know goes to the value checker and must come back boolean. Comparisons first
 * settle degree and collations in qviswComparisonCollations, and qviswMakeComparison then chooses
 * the node kind from the operand types. Errors are recorded in the session while building mostly
 * goes on, so some steps look at the context's errorCount before they rely on the operand types.
 * The boolean type and the list of outer join tables are also kept on the context and shared
 * between calls.
 */
#include "QVCheckCondition.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckFunctions.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVParseExpressions.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"

namespace {

// Fills the key and storage slots of descriptors that belong to no stored table.
constexpr int32_t kNone = 0x7FFFFFFF;

// A null type maps to IL2MissingTypeCode, so callers can compare codes without a null test first.
int codeOf(const IL2Atom* type) { return type ? il2TypeCode(type) : IL2MissingTypeCode; }
int exprCode(QVExecuteContext* context, const IL2Atom* node) { return codeOf(qviswExpressionType(context, node)); }
bool isBoolean(QVExecuteContext* context, const IL2Atom* node) { return exprCode(context, node) == QVTypeBoolean; }

// The compiled operator of a parse comparison kind.
int operatorOf(int parseKind) {
  // The default answers for the full outer join sign, but also for a kind that is no comparison at
  // all, so callers must pass comparison kinds only.
  switch (parseKind) {
    case QVNODE_LESS: return IL2OpLess;
    case QVNODE_GREATER: return IL2OpGreater;
    case QVNODE_LESS_EQUAL: return IL2OpLessOrEqual;
    case QVNODE_GREATER_EQUAL: return IL2OpGreaterOrEqual;
    case QVNODE_EQUAL: return IL2OpEqual;
    case QVNODE_NOT_EQUAL: return IL2OpNotEqual;
    case QVNODE_STAR_EQUALS: return IL2OpLeftOuter;
    case QVNODE_EQUALS_STAR: return IL2OpRightOuter;
    default: return IL2OpFullOuter;
  }
}

bool isOuterJoin(int op) { return op == IL2OpLeftOuter || op == IL2OpRightOuter || op == IL2OpFullOuter; }

// Fits node kinds whose first operand is the result type and which have exactly two more.
IL2Atom* boolean(QVExecuteContext* context, int kind, QVNodeValue a, QVNodeValue b) {
  return il2Make3(context, kind, qviswBooleanType(context), a, b);
}

// SATISFIES may not be negated nor stand in an OR list; the parse node
// tells even when the predicate itself could not be checked.
void refuseSatisfies(QVExecuteContext* context, const IL1Atom* parsed, const IL2Atom* node) {
  if (il1Kind(parsed) == QVNODE_SATISFIES || il2Kind(node) == IL2KindSatisfies)
    qvsesSemanticError(context, QVERR_SATISFIES_PLACE, "SATISFIES");
}

// AND chains: the left spine is walked with a loop, so that a chain of any
// length checks without recursion; each level is built bottom-up.
IL2Atom* checkAndChain(QVExecuteContext* context, IL1Atom* node) {
  // For a AND b AND c the tree is ((a AND b) AND c): the loop collects c, then b, and stops at a.
  std::vector<IL1Atom*> rights;
  while (il1Kind(node) == QVNODE_AND) {
    rights.push_back(il1Child(node, 3));
    node = il1Child(node, 2);
  }
  IL2Atom* left = qviswCheckSearchCondition(context, node);
  // Walking backwards takes b before c, which restores the written order for reports and rebuilds
  // the same left-deep shape.
  for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
    IL2Atom* right = qviswCheckSearchCondition(context, *it);
    const bool leftBoolean = isBoolean(context, left), rightBoolean = isBoolean(context, right);
    if (!leftBoolean) qvsesSemanticError(context, QVERR_AND_LEFT_BOOLEAN, nullptr);
    if (!rightBoolean) qvsesSemanticError(context, QVERR_AND_RIGHT_BOOLEAN, nullptr);
    left = boolean(context, IL2KindAnd, left, right);
  }
  return left;
}

// Recurses into both sides and reports with the codes of AND. Unlike checkOrList it keeps the two
// operands apart and attempts no rewrite of equalities.
IL2Atom* checkBinaryOr(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* left = qviswCheckSearchCondition(context, il1Child(node, 2));
  IL2Atom* right = qviswCheckSearchCondition(context, il1Child(node, 3));
  if (!isBoolean(context, left)) qvsesSemanticError(context, QVERR_AND_LEFT_BOOLEAN, nullptr);
  if (!isBoolean(context, right)) qvsesSemanticError(context, QVERR_AND_RIGHT_BOOLEAN, nullptr);
  return boolean(context, IL2KindOr, left, right);
}

IL2Atom* checkNot(QVExecuteContext* context, IL1Atom* node) {
  IL1Atom* parsed = il1Child(node, 2);
  IL2Atom* operand = qviswCheckSearchCondition(context, parsed);
  refuseSatisfies(context, parsed, operand);
  if (!isBoolean(context, operand)) qvsesSemanticError(context, QVERR_NOT_OPERAND_BOOLEAN, nullptr);
  // The degree is tested apart from the type, because NOT takes a single truth value and not a
  // row.
  if (qviswDegree(operand) != 1) qvsesSemanticError(context, QVERR_NOT_DEGREE_ONE, nullptr);
  return il2Make2(context, IL2KindNot, qviswBooleanType(context), operand);
}

// A VALUES table of one column of the given type whose rows are the right
// operands of items first .. first + count - 1.
IL2Atom* valuesOfRun(QVExecuteContext* context, IL2Atom* items, int first, int count, IL2Atom* columnType) {
  // The table descriptor and its column descriptor are built together because the column points
  // back to its table.
  IL2Atom* columns = il2MakeList(context, 1);
  IL2Atom* table = il2MakeN(context, IL2KindTableDescr, 6);
  il2SetSlot(table, IL2TableSlotKey, kNone);
  il2SetSlot(table, IL2TableSlotColumns, columns);
  il2SetSlot(table, IL2TableSlotStorageId, kNone);
  il2SetSlot(table, IL2TableSlotClass, IL2TableClassDerived);
  il2SetListItem(columns, 0,
                 il2MakeColumnDescr(context, IL2KindTableColumnDescr, columnType, kNone, 1, nullptr, table, nullptr));
  IL2Atom* tables = il2MakeList(context, 1);
  il2SetListItem(tables, 0, table);
  IL2Atom* rows = il2MakeList(context, static_cast<uint32_t>(count));
  for (int i = 0; i < count; i++) {
    IL2Atom* row = il2MakeList(context, 1);
    // The right operands are placed in the rows as they are, not copied. For a = 1 OR a = 2 the
    // rows are (1) and (2).
    il2SetListItem(row, 0, il2Slot(il2ListItem(items, first + i), IL2ComparisonSlotRight));
    il2SetListItem(rows, i, row);
  }
  IL2Atom* rowType = qviswMakeType(context, IL2TypeCodeRow, 0, 0, 0, 0);
  return il2Make3(context, IL2KindValues, rowType, tables, rows);
}

bool isRewritableEquality(const IL2Atom* item) {
  const int kind = il2Kind(item);
  if (kind != IL2KindNumericComparison && kind != IL2KindCharacterComparison && kind != IL2KindComparison) return false;
  // Two operands of the same node kind start no run: a column against another table column stays a
  // plain comparison, while a column against a literal may start one.
  return il2SlotInt(item, IL2ComparisonSlotOperator) == IL2OpEqual &&
         il2Kind(il2Slot(item, IL2ComparisonSlotLeft)) != il2Kind(il2Slot(item, IL2ComparisonSlotRight));
}

bool continuesRun(const IL2Atom* first, const IL2Atom* item) {
  const int kind = il2Kind(first);
  if (il2Kind(item) != kind || il2SlotInt(item, IL2ComparisonSlotOperator) != IL2OpEqual) return false;
  // The left operands are compared by node identity, so two equal expressions built as separate
  // nodes do not join.
  if (il2Slot(item, IL2ComparisonSlotLeft) != il2Slot(first, IL2ComparisonSlotLeft)) return false;
  // The rewritten node has room for one collation, so character comparisons join only when they
  // use the same collation node.
  return kind != IL2KindCharacterComparison ||
         il2Slot(item, IL2ComparisonSlotCollation) == il2Slot(first, IL2ComparisonSlotCollation);
}

// Decimal digits every value of an integer type may need; 0 for others.
int integerDigits(int code) {
  // The largest values have this many digits: 255 has 3, 32767 has 5, 2147483647 has 10 and
  // 9223372036854775807 has 19. Not every number of that many digits fits, which is why
  // typeHoldsValues treats the two directions differently.
  switch (code) {
    case QVTypeTinyint: return 3;
    case QVTypeSmallint: return 5;
    case QVTypePrimaryKey: case QVTypeInteger: return 10;
    case QVTypeLongint: return 19;
    default: return 0;
  }
}

// Whether every value of type b is held unchanged by type a: the rewrite
// below converts the right operands to the left one's type, which must
// neither overflow (230 for every row), round a number nor cut a text into
// a false match.
bool typeHoldsValues(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b) {
  if (qviswSameDataType(context, a, b)) return true;
  const int ca = il2TypeCode(a), cb = il2TypeCode(b);
  const int32_t pa = il2SlotInt(a, IL2TypeSlotPrecision), pb = il2SlotInt(b, IL2TypeSlotPrecision);
  const int32_t sa = il2SlotInt(a, IL2TypeSlotScale), sb = il2SlotInt(b, IL2TypeSlotScale);
  const bool exactA = ca == QVTypeNumeric || ca == QVTypeDecimal;
  const bool exactB = cb == QVTypeNumeric || cb == QVTypeDecimal;
  // Between integer types the digit counts simply rank the sizes: SMALLINT fits INTEGER as 5 <=
  // 10, but LONGINT does not as 19 > 10.
  if (integerDigits(ca) && integerDigits(cb)) return integerDigits(cb) <= integerDigits(ca);
  // Digits of a type of n digits that hold all its values: one fewer.
  if (integerDigits(ca) && exactB) return sb == 0 && pb < integerDigits(ca);
  // What counts is the room before the decimal point: NUMERIC(7,2) has 7 - 2 = 5 digits there and
  // holds a SMALLINT, while NUMERIC(6,2) has 4 and does not.
  if (exactA && integerDigits(cb)) return integerDigits(cb) <= pa - sa;
  // Both parts must fit. DECIMAL(5,2) fits DECIMAL(8,3), as 2 <= 3 and 3 <= 5; it does not fit
  // DECIMAL(5,3), which leaves only 2 digits before the point.
  if (exactA && exactB) return sb <= sa && pb - sb <= pa - sa;
  // For character types the precision slot is compared as the length, and a longer left type is
  // enough only within one character set.
  if (qvtypeIsCharacter(ca) && qvtypeIsCharacter(cb)) return pb <= pa && qviswSameCharacterSet(context, a, b);
  return false;
}

// One operand that does not fit, or has no type, refuses the whole run. A bare NULL on the right
// therefore keeps the comparisons as they were written.
bool rightsHeld(QVExecuteContext* context, IL2Atom* items, int first, int count, const IL2Atom* type) {
  for (int i = first; i < first + count; i++) {
    const IL2Atom* right = qviswExpressionType(context, il2Slot(il2ListItem(items, i), IL2ComparisonSlotRight));
    if (!right || !typeHoldsValues(context, type, right)) return false;
  }
  return true;
}

// Rewrites each run of equalities on one operand into one = ANY (VALUES),
// when the operand's type holds every value of the run.
void rewriteEqualityRuns(QVExecuteContext* context, IL2Atom* items) {
  // The list shrinks while it is walked, so its count is read afresh on each pass. For a = 1 OR a
  // = 2 OR b = 3 the run covers items 0 and 1 and the list ends as a = ANY (VALUES 1, 2), b = 3.
  for (int i = 0; i < il2ListCount(items); i++) {
    IL2Atom* first = il2ListItem(items, i);
    if (!isRewritableEquality(first)) continue;
    int end = i + 1;
    while (end < il2ListCount(items) && continuesRun(first, il2ListItem(items, end))) end++;
    const int count = end - i;
    // A lone equality gains nothing from a VALUES table and stays as it is.
    if (count < 2) continue;
    IL2Atom* left = il2Slot(first, IL2ComparisonSlotLeft);
    IL2Atom* leftType = qviswExpressionType(context, left);
    if (!leftType || !rightsHeld(context, items, i, count, leftType)) {
      // Steps to the last item of the refused run; the loop's own increment then moves past it, so
      // the tail of the run is not tried again as a shorter one.
      i = end - 1;
      continue;
    }
    IL2Atom* row = il2MakeList(context, 1);
    il2SetListItem(row, 0, left);
    IL2Atom* collation =
        il2Kind(first) == IL2KindCharacterComparison ? il2Slot(first, IL2ComparisonSlotCollation) : nullptr;
    // Must be built before the items are replaced and removed below, since it reads the right
    // operands out of them.
    IL2Atom* values = valuesOfRun(context, items, i, count, leftType);
    IL2Atom* quantified = il2Make6(context, IL2KindQuantifiedComparison, qviswBooleanType(context), row, IL2OpEqual,
                                   QVQuantifierAny, values, collation);
    il2SetListItem(items, i, quantified);
    // Removes the same index each time because the later items move up: a run of 4 takes 3
    // removals at i + 1.
    for (int k = 1; k < count; k++) il2RemoveListItem(items, i + 1);
  }
}

IL2Atom* checkOrList(QVExecuteContext* context, IL1Atom* node) {
  IL1Atom* disjuncts = il1Child(node, 2);
  IL2Atom* items = il2MakeList(context, il1ListLength(disjuncts));
  int i = 0;
  for (IL1Atom* cell = disjuncts; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* parsed = il1ListItem(cell);
    IL2Atom* item = qviswCheckValueExpression(context, parsed);
    refuseSatisfies(context, parsed, item);
    if (!isBoolean(context, item)) qvsesSemanticError(context, QVERR_NOT_BOOLEAN, nullptr);
    il2SetListItem(items, i, item);
  }
  // Runs after the loop because a run can only be seen once its items are checked and stand side
  // by side.
  rewriteEqualityRuns(context, items);
  // When one run covered the whole list, the quantified comparison stands alone and needs no OR
  // around it.
  if (il2ListCount(items) == 1) return il2ListItem(items, 0);
  return il2Make2(context, IL2KindOrList, qviswBooleanType(context), items);
}

// Handles two different tests. The NULL forms accept any operand with a value type, including a
// row, while the truth value forms need a single condition.
IL2Atom* checkIs(QVExecuteContext* context, IL1Atom* node) {
  const int32_t code = il1SlotValue(node, 2);
  IL1Atom* operandNode = il1Child(node, 3);
  if (code == QVIS_NULL || code == QVIS_NOT_NULL) {
    IL2Atom* operand = qviswCheckValueExpression(context, operandNode);
    if (!qviswHasValueType(context, operand)) qvsesSemanticError(context, QVERR_IS_WITHOUT_TYPE, nullptr);
    IL2Atom* operands = operand;
    // Both NULL tests hold their operands as a list, so a single value is wrapped and a row is
    // used directly.
    if (il2Kind(operand) != IL2KindList) {
      operands = il2MakeList(context, 1);
      il2SetListItem(operands, 0, operand);
    }
    return il2Make2(context, code == QVIS_NULL ? IL2KindIsNull : IL2KindIsNotNull, qviswBooleanType(context),
                    operands);
  }
  IL2Atom* operand = qviswCheckSearchCondition(context, operandNode);
  // A parenthesized condition may arrive as a list of one item; the node takes the item itself.
  if (il2Kind(operand) == IL2KindList) {
    if (il2ListCount(operand) != 1) qvsesSemanticError(context, QVERR_CONDITION_NOT_BOOLEAN, nullptr);
    operand = il2ListItem(operand, 0);
  }
  return boolean(context, IL2KindIsTruthValue, code, operand);
}

IL2Atom* checkQuantified(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* left = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* query = qviswCheckQueryExpression(context, il1Child(node, 5));
  // Without a query there is nothing to pair the left side with, so no collations are worked out,
  // but the node is still built.
  IL2Atom* collations = query ? qviswComparisonCollations(context, left, query) : nullptr;
  return il2Make6(context, IL2KindQuantifiedComparison, qviswBooleanType(context), left,
                  operatorOf(il1SlotValue(node, 3)), il1SlotValue(node, 4), query, collations);
}

// Pairs the left row with the query's columns in the same way as checkQuantified, and also stores
// the row's degree in the node.
IL2Atom* checkMatch(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* left = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* query = qviswCheckQueryExpression(context, il1Child(node, 5));
  IL2Atom* collations = query ? qviswComparisonCollations(context, left, query) : nullptr;
  IL2Atom* match = il2MakeN(context, IL2KindMatch, 7);
  il2SetSlot(match, IL2SlotType, qviswBooleanType(context));
  il2SetSlot(match, IL2MatchSlotDegree, qviswDegree(left));
  il2SetSlot(match, IL2MatchSlotRow, left);
  il2SetSlot(match, IL2MatchSlotUnique, il1SlotValue(node, 3));
  il2SetSlot(match, IL2MatchSlotMatchKind, il1SlotValue(node, 4));
  il2SetSlot(match, IL2MatchSlotQuery, query);
  il2SetSlot(match, IL2MatchSlotCollation, collations);
  return match;
}

// A range test, which relies on the date, time and timestamp codes being numbered without foreign
// types in between.
bool isDateTimeOrTimestamp(int code) { return code >= QVTypeDate && code <= QVTypeTimestampTZ; }
// Groups types that may overlap each other: TIME and TIME WITH TIME ZONE share 2. Other codes fall
// into 3, so the answer has a meaning only after isDateTimeOrTimestamp.
int overlapsFamily(int code) {
  if (code == QVTypeDate) return 1;
  if (code == QVTypeTime || code == QVTypeTimeTZ) return 2;
  return 3;
}

// The second item of a pair is either an end point or a duration, so both a matching date type and
// an interval may be accepted.
bool overlapsPairValid(QVExecuteContext* context, const IL2Atom* pair) {
  const IL2Atom* a = qviswExpressionType(context, il2ListItem(pair, 0));
  const IL2Atom* b = qviswExpressionType(context, il2ListItem(pair, 1));
  const int x = codeOf(a), y = codeOf(b);
  // A date moves by whole months or days: DATE with an INTERVAL DAY passes, while DATE with an
  // INTERVAL HOUR does not.
  if (x == QVTypeDate)
    return y == QVTypeDate || y == QVTypeYearMonthInterval ||
           (y == QVTypeDayTimeInterval && il2SlotInt(b, IL2TypeSlotStartField) == QVFieldDay);
  if (x == QVTypeTime || x == QVTypeTimeTZ)
    return y == QVTypeTime || y == QVTypeTimeTZ ||
           (y == QVTypeDayTimeInterval && il2SlotInt(b, IL2TypeSlotLeadingPrecision) != QVFieldDay);
  // A timestamp has both date and time fields, so an interval of either class may follow it.
  if (x == QVTypeTimestamp || x == QVTypeTimestampTZ)
    return y == QVTypeTimestamp || y == QVTypeTimestampTZ || qvtypeIsInterval(y);
  return false;
}

IL2Atom* checkOverlaps(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* left = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* right = qviswCheckValueExpression(context, il1Child(node, 3));
  const int degree = qviswDegree(left);
  // The degrees are settled first because the tests below read items 0 and 1 of each side.
  if (degree != qviswDegree(right)) {
    qvsesSemanticError(context, QVERR_DEGREES_DIFFER, nullptr);
  } else if (degree != 2) {
    qvsesSemanticError(context, QVERR_OVERLAPS_DEGREE, nullptr);
  } else {
    const int x = exprCode(context, il2ListItem(left, 0)), y = exprCode(context, il2ListItem(right, 0));
    if (!isDateTimeOrTimestamp(x)) qvsesSemanticError(context, QVERR_OVERLAPS_NOT_DATETIME, nullptr);
    if (!isDateTimeOrTimestamp(y)) qvsesSemanticError(context, QVERR_OVERLAPS_NOT_DATETIME, nullptr);
    // The kinds are compared only when both are date types, so a wrong operand does not bring a
    // second report. DATE against TIMESTAMP gives 1 and 3 and is refused.
    if (isDateTimeOrTimestamp(x) && isDateTimeOrTimestamp(y) && overlapsFamily(x) != overlapsFamily(y))
      qvsesSemanticError(context, QVERR_OVERLAPS_KINDS, nullptr);
    if (!overlapsPairValid(context, left)) qvsesSemanticError(context, QVERR_OVERLAPS_PAIR, nullptr);
    if (!overlapsPairValid(context, right)) qvsesSemanticError(context, QVERR_OVERLAPS_PAIR, nullptr);
  }
  return boolean(context, IL2KindOverlaps, left, right);
}

// Checks value, pattern and optional escape, then finds the one collation under which all of them
// are compared. The node is built even after errors, then without a collation.
IL2Atom* checkLike(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* value = qviswCheckValueExpression(context, il1Child(node, 3));
  IL2Atom* pattern = qviswCheckValueExpression(context, il1Child(node, 4));
  IL2Atom* escape = qviswCheckValueExpression(context, il1Child(node, 5));
  if (!qviswIsCharacterExpression(context, value) || !qviswIsCharacterExpression(context, pattern))
    qvsesSemanticError(context, QVERR_LIKE_NOT_CHARACTER, "LIKE");
  if (escape && !qviswIsCharacterExpression(context, escape))
    qvsesSemanticError(context, QVERR_LIKE_NOT_CHARACTER, "LIKE");
  IL2Atom* collation = nullptr;
  // The steps below read the character type slots of the operands, which is only sound when the
  // checks above reported nothing. An error from earlier in the statement also skips them.
  if (context->errorCount == 0) {
    IL2Atom* valueType = qviswExpressionType(context, value);
    IL2Atom* patternType = qviswExpressionType(context, pattern);
    if (!escape) {
      collation = qviswComparisonCollation(context, valueType, patternType);
    } else {
      // Preset to the pattern's level, since qviswDyadicCollation leaves it alone when both sides
      // are explicit; the preset is then already explicit.
      int32_t coercibility = il2SlotInt(patternType, IL2TypeSlotCoercibility);
      IL2Atom* dyadic = qviswDyadicCollation(context, valueType, patternType, &coercibility);
      // The combined collation goes into a copy, because writing it into patternType would change
      // the type of the pattern itself.
      IL2Atom* copy = il2CopyNode(context, patternType);
      il2SetSlot(copy, IL2TypeSlotScale, dyadic);
      il2SetSlot(copy, IL2TypeSlotCoercibility, coercibility);
      collation = qviswComparisonCollation(context, copy, qviswExpressionType(context, escape));
    }
    // A COLLATE on the pattern that names the value's own collation adds nothing.
    if (collation && il2Kind(pattern) == IL2KindCollate) {
      const IL2Atom* a = il2Slot(qviswExpressionType(context, pattern), IL2TypeSlotScale);
      const IL2Atom* b = il2Slot(valueType, IL2TypeSlotScale);
      // Dropping the COLLATE is harmless at this point, because collation was already chosen with
      // it in place.
      if (a && b && il2SlotInt(a, IL2CollationSlotKey) == il2SlotInt(b, IL2CollationSlotKey))
        pattern = il2Slot(pattern, IL2CollateSlotOperand);
    }
  }
  IL2Atom* like = il2MakeN(context, IL2KindLike, 6);
  il2SetSlot(like, IL2SlotType, qviswBooleanType(context));
  il2SetSlot(like, IL2LikeSlotNot, il1SlotValue(node, 2));
  il2SetSlot(like, IL2LikeSlotCollation, collation);
  il2SetSlot(like, IL2LikeSlotValue, value);
  il2SetSlot(like, IL2LikeSlotPattern, pattern);
  il2SetSlot(like, IL2LikeSlotEscape, escape);
  return like;
}

// IN with a value list or a query (parse trees built by hand; the parser
// writes IN as = ANY).
IL2Atom* checkIn(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* row = qviswCheckValueExpression(context, il1Child(node, 3));
  IL1Atom* right = il1Child(node, 4);
  // The first slot tells a query tree from a value list, and the two need different checkers.
  const int32_t tag = il1FirstSlotValue(right);
  if (tag == QVQUERY_TABLE_LEVEL || tag == QVQUERY_QUERY_LEVEL) {
    IL2Atom* query = qviswCheckQueryExpression(context, right);
    if (query && qviswDegree(row) != qviswDegree(query)) qvsesSemanticError(context, QVERR_DEGREES_DIFFER, nullptr);
    // A query on the right takes the same node form as = ANY.
    return il2Make6(context, IL2KindQuantifiedComparison, qviswBooleanType(context), row, IL2OpEqual,
                    QVQuantifierAny, query, nullptr);
  }
  IL2Atom* values = qviswCheckValueExpression(context, right);
  if (qviswDegree(row) != 1) qvsesSemanticError(context, QVERR_DEGREES_DIFFER, nullptr);
  // A tested value in parentheses arrives as a one-item list, while the node wants the item.
  IL2Atom* tested = il2Kind(row) == IL2KindList ? il2ListItem(row, 0) : row;
  return il2Make4(context, IL2KindInValueList, qviswBooleanType(context), il1SlotValue(node, 2), tested, values);
}

// Collects the distinct tables named by outer join comparisons, by identity. The list lives on the
// context, so it grows across several comparisons: a second one over the same two tables adds
// nothing, and a third table is reported.
void noteOuterJoinTable(QVExecuteContext* context, void* table) {
  if (!context->seenObjects) context->seenObjects = qvaAllocInit(0);
  if (qvaIndexOfObjectIdenticalTo(context->seenObjects, table) != QVAAbsentIndex) return;
  qvaAddObject(context->seenObjects, table);
  if (qvaCount(context->seenObjects) > 2) qvsesSemanticError(context, QVERR_OUTER_JOIN_TABLES, nullptr);
}

bool isTableColumn(const IL2Atom* node) {
  const int kind = il2Kind(node);
  return kind == IL2KindTableColumnDescr || kind == IL2KindViewColumnDescr;
}

// Spreads one side of a comparison into the types of its columns. An item without a type still
// adds a null entry, so that positions keep matching the other side.
IL2Atom* typesOf(QVExecuteContext* context, IL2Atom* side, std::vector<IL2Atom*>* types) {
  if (il2Kind(side) == IL2KindList) {
    for (int i = 0; i < il2ListCount(side); i++) types->push_back(qviswExpressionType(context, il2ListItem(side, i)));
  } else if (il2Kind(side) == IL2KindValues) {
    // Only the first row of a VALUES table is read; its types stand for the whole column.
    return typesOf(context, il2ListItem(il2Slot(side, IL2ValuesSlotRows), 0), types);
  } else if (il2TypeCode(il2Slot(side, IL2SlotType)) == IL2TypeCodeRow) {
    *types = qviswRowColumnTypes(context, side);  // a row subquery: its columns
  } else {
    types->push_back(qviswExpressionType(context, side));
  }
  return side;
}

}  // namespace

// Turns x = ANY (SELECT y ...) into an existence test by moving the comparison into the query's
// WHERE. It edits the node and its query in place, and leaves them untouched unless x is a single
// numeric column and the right side is a plain select.
void qvexecQuantifiedToExists(QVExecuteContext* context, IL2Atom* node) {
  if (il2Kind(node) != IL2KindQuantifiedComparison) return;
  IL2Atom* row = il2Slot(node, IL2QuantifiedSlotLeft);
  IL2Atom* select = il2Slot(node, IL2QuantifiedSlotQuery);
  IL2Atom* left = il2ListItem(row, 0);
  if (il2ListCount(row) != 1 || il2SlotInt(node, IL2QuantifiedSlotQuantifier) != QVQuantifierAny ||
      il2SlotInt(node, IL2QuantifiedSlotOperator) != IL2OpEqual || il2Kind(select) != IL2KindSelect ||
      !isTableColumn(left) || !qvtypeIsNumeric(exprCode(context, left)))
    return;
  // The selected column is found as the first column of the select's first table descriptor.
  IL2Atom* firstTable = il2ListItem(il2Slot(select, IL2SelectSlotDescriptors), 0);
  IL2Atom* selected = il2ListItem(il2Slot(firstTable, IL2TableSlotColumns), 0);
  IL2Atom* type = qviswExpressionType(context, left);
  // Inside the query the left column belongs to the surrounding row, so it is wrapped as an outer
  // reference together with its table.
  IL2Atom* outer = il2Make3(context, IL2KindOuterReference, type, left, il2Slot(left, IL2ColumnSlotTable));
  IL2Atom* test = il2Make6(context, IL2KindNumericComparison, type, IL2OpEqual, selected, outer, type, nullptr);
  IL2Atom* specification = il2Slot(select, IL2SelectSlotQuerySpec);
  IL2Atom* where = il2Slot(specification, IL2QuerySpecSlotWhere);
  // Counts the conjuncts already there: a list gives its length, a single condition 1 and no WHERE
  // 0.
  const int old = il2Kind(where) == IL2KindList ? il2ListCount(where) : where ? 1 : 0;
  IL2Atom* conjuncts = il2MakeList(context, static_cast<uint32_t>(old + 1));
  // The new test takes place 0 and the old conjuncts follow in order: x = ANY (SELECT y FROM t
  // WHERE p) becomes WHERE y = x AND p.
  il2SetListItem(conjuncts, 0, test);
  for (int i = 0; i < old; i++)
    il2SetListItem(conjuncts, i + 1, il2Kind(where) == IL2KindList ? il2ListItem(where, i) : where);
  il2SetSlot(specification, IL2QuerySpecSlotWhere, conjuncts);
  // The query now reads a value of the outer row, which this flag records; the other flags are
  // kept.
  il2SetSlot(select, IL2SelectSlotFlags, il2SlotInt(select, IL2SelectSlotFlags) | QVSELECT_OUTER_ROW_FLAG);
  // The changed kind also guards against a second run, as the first test of the function then
  // returns before another conjunct is added.
  il2SetKind(node, IL2KindInAsExists);
}

// Made on first use and then shared by the nodes checked under this context, so no one may change
// the returned type in place.
IL2Atom* qviswBooleanType(QVExecuteContext* context) {
  if (!context->booleanType) context->booleanType = qviswMakeType(context, QVTypeBoolean, 0, 0, 0, 0);
  return context->booleanType;
}

// A null node gives null, which lets callers pass on an absent condition without a test.
IL2Atom* qviswCheckConditionFrom(QVExecuteContext* context, IL1Atom* node, bool fromOther) {
  if (!node) return nullptr;
  context->currentExpressionNode = node;
  const int kind = il1Kind(node);
  switch (kind) {
    case QVNODE_AND:
      return checkAndChain(context, node);
    case QVNODE_BINARY_OR:
      return checkBinaryOr(context, node);
    case QVNODE_NOT:
      return checkNot(context, node);
    case QVNODE_OR:
      return checkOrList(context, node);
    case QVNODE_EXISTS: case QVNODE_UNIQUE_PREDICATE:
      return il2Make2(context, kind == QVNODE_EXISTS ? IL2KindExists : IL2KindUniquePredicate,
                      qviswBooleanType(context), qviswCheckQueryExpression(context, il1Child(node, 2)));
    case QVNODE_IS:
      return checkIs(context, node);
    case QVNODE_ALL_OR_ANY:
      return checkQuantified(context, node);
    case QVNODE_MATCH:
      return checkMatch(context, node);
    case QVNODE_OVERLAPS:
      return checkOverlaps(context, node);
    case QVNODE_LIKE:
      return checkLike(context, node);
    case QVNODE_IN_VALUE_LIST:
      return checkIn(context, node);
    // PRIOR takes the type of its operand and not the boolean type, as it is an operand within a
    // condition and not a truth value.
    case QVNODE_PRIOR: {
      IL2Atom* operand = qviswCheckValueExpression(context, il1Child(node, 2));
      return il2Make2(context, IL2KindPrior, qviswExpressionType(context, operand), operand);
    }
    case QVNODE_LESS: case QVNODE_GREATER: case QVNODE_LESS_EQUAL: case QVNODE_GREATER_EQUAL: case QVNODE_EQUAL:
    case QVNODE_NOT_EQUAL: case QVNODE_STAR_EQUALS: case QVNODE_EQUALS_STAR: case QVNODE_STAR_EQUALS_STAR:
      return qviswCheckComparison(context, kind, node);
    case QVNODE_SATISFIES:
      qviswNotBuilt(context, "full-text indexing is not built yet");
      return nullptr;
    case QVNODE_INDEX_IN:
      return qviswCheckRowIndexIn(context, node);
    default:
      break;
  }
  // With fromOther set, an unknown kind is reported here and not passed on to the value checker,
  // so the two checkers do not hand the same node back and forth.
  if (fromOther) {
    char text[160];
    snprintf(text, sizeof text, "%s is no search condition", il1KindName(kind));
    qviswNotBuilt(context, text);
    return nullptr;
  }
  IL2Atom* value = qviswCheckValueFrom(context, node, true);
  // Only a single value can be judged as boolean here. A wider row is returned without a report,
  // and callers that need one value test the degree themselves, as checkNot does.
  if (qviswDegree(value) == 1) {
    const IL2Atom* item = il2Kind(value) == IL2KindList ? il2ListItem(value, 0) : value;
    if (!isBoolean(context, item)) qvsesSemanticError(context, QVERR_CONDITION_NOT_BOOLEAN, nullptr);
  }
  return value;
}

IL2Atom* qviswCheckSearchCondition(QVExecuteContext* context, IL1Atom* condition) {
  return qviswCheckConditionFrom(context, condition, false);
}

// Chooses between three shapes. (1, 2) = (3, 4) has a list on each side and becomes a row
// comparison; a subquery of two columns against a row becomes a row subquery comparison; a = 5
// becomes a single comparison.
IL2Atom* qviswCheckComparison(QVExecuteContext* context, int parseKind, IL1Atom* node) {
  IL2Atom* left = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* right = qviswCheckValueExpression(context, il1Child(node, 3));
  const int op = operatorOf(parseKind);
  // A subquery in parentheses reads as a row of one item: a subquery of
  // several columns is the row itself.
  for (IL2Atom** side : {&left, &right}) {
    IL2Atom* item = il2Kind(*side) == IL2KindList && il2ListCount(*side) == 1 ? il2ListItem(*side, 0) : nullptr;
    if (item && il2Kind(item) != IL2KindList && qviswDegree(item) > 1) *side = item;
  }
  // Read after the unwrapping above, as are the collations, so both see the row itself and not the
  // parentheses around it.
  const int n = qviswDegree(left);
  IL2Atom* collations = qviswComparisonCollations(context, left, right);
  const bool leftList = il2Kind(left) == IL2KindList, rightList = il2Kind(right) == IL2KindList;
  if (leftList && rightList && n > 1) {
    IL2Atom* columns = il2MakeList(context, static_cast<uint32_t>(n));
    for (int i = 0; i < n; i++) {
      // After a failed check there may be no list, and the columns are then compared without a
      // collation.
      IL2Atom* collation = il2Kind(collations) == IL2KindList ? il2ListItem(collations, i) : nullptr;
      // Each column pair gets its own comparison node, without a parse node, because the row node
      // around them holds it.
      il2SetListItem(columns, i,
                     qviswMakeComparison(context, op, il2ListItem(left, i), il2ListItem(right, i), collation, nullptr));
    }
    IL2Atom* row = il2MakeN(context, IL2KindRowComparison, 5);
    il2SetSlot(row, IL2SlotType, qviswBooleanType(context));
    il2SetSlot(row, IL2RowComparisonSlotOperator, op);
    il2SetSlot(row, IL2RowComparisonSlotDegree, n);
    il2SetSlot(row, IL2RowComparisonSlotColumns, columns);
    il2SetSlot(row, IL2RowComparisonSlotParseNode, node);
    return row;
  }
  // Reached when at least one side is not a written row, so its columns cannot be paired here and
  // the node keeps both sides whole.
  if (n > 1)
    return il2Make6(context, IL2KindRowSubqueryComparison, qviswBooleanType(context), op, n, left, right, collations);
  if (leftList) left = il2ListItem(left, 0);
  if (rightList) right = il2ListItem(right, 0);
  // An outer join sign needs a table or view column on each side, since the tables to be joined
  // are taken from the columns.
  if (isOuterJoin(op)) {
    if (!isTableColumn(left) || !isTableColumn(right)) {
      qvsesSemanticError(context, QVERR_OUTER_JOIN_OPERANDS, nullptr);
    } else {
      noteOuterJoinTable(context, il2Slot(left, IL2ColumnSlotTable));
      noteOuterJoinTable(context, il2Slot(right, IL2ColumnSlotTable));
    }
  }
  return qviswMakeComparison(context, op, left, right, collations, node);
}

// Picks the node kind mainly from the left type, in a fixed order of tests. It expects operands
// already found comparable, as it does not repeat that check.
IL2Atom* qviswMakeComparison(QVExecuteContext* context, int op, IL2Atom* left, IL2Atom* right, IL2Atom* collation,
                             IL1Atom* parseNode) {
  IL2Atom* leftType = qviswExpressionType(context, left);
  const int l = codeOf(leftType), r = exprCode(context, right);
  auto make = [&](int kind, IL2Atom* extra) {
    return il2Make6(context, kind, qviswBooleanType(context), op, left, right, extra, parseNode);
  };
  // Integer pairs go first because they carry the type to compare in; the general numeric branch
  // below would leave that slot empty.
  if (IL2Atom* common = qviswIntegerComparisonType(context, l, leftType, right))
    return make(IL2KindNumericComparison, common);
  // Tested before the branches on the left type, so that a numeric left with a QVTypeAny right
  // still becomes an any-type comparison.
  if (l == QVTypeAny || r == QVTypeAny) {
    if (isOuterJoin(op)) qvsesSemanticError(context, QVERR_OUTER_JOIN_OPERANDS, nullptr);
    return make(IL2KindAnyTypeComparison, nullptr);
  }
  if (qvtypeIsNumeric(l) || l == QVTypePrimaryKey) return make(IL2KindNumericComparison, nullptr);
  if (qvtypeIsCharacter(l)) return make(IL2KindCharacterComparison, collation);
  if (l == QVTypeCircaDate) return make(IL2KindCircaDateComparison, nullptr);
  if (qvtypeIsDateTime(l)) {
    if (r != QVTypeCircaDate) return make(IL2KindNumericComparison, nullptr);
    // The node wants the circa date on the left, so the sides are swapped and the operator is
    // turned with them: d < c becomes c > d.
    return il2Make6(context, IL2KindCircaDateComparison, qviswBooleanType(context), il2CommutedComparison(op), right,
                    left, nullptr, parseNode);
  }
  if (l == QVTypeBoolean) {
    // Truth values have no order here, so only equal and not equal are accepted; the node is built
    // even after the report.
    if (op != IL2OpEqual && op != IL2OpNotEqual) qvsesSemanticError(context, QVERR_BOOLEAN_OPERATOR, nullptr);
    return make(IL2KindBooleanComparison, nullptr);
  }
  if (l == QVTypeBit || l == QVTypeVarbit) return make(IL2KindComparison, nullptr);
  // A left type that none of the branches names gives no node and no report from here.
  return nullptr;
}

// Returns the wider of two integer types as the type to compare in: SMALLINT with INTEGER gives
// the right type, INTEGER with TINYINT the left. Null means no such type, for example with a
// DECIMAL on the right, and the caller then goes on to its other tests.
IL2Atom* qviswIntegerComparisonType(QVExecuteContext* context, int l, IL2Atom* leftType, IL2Atom* right) {
  IL2Atom* rightType = qviswExpressionType(context, right);
  const int r = codeOf(rightType);
  switch (l) {
    case QVTypePrimaryKey: case QVTypeInteger: case QVTypeYearMonthInterval:
      if (r == l || r == QVTypeSmallint || r == QVTypeTinyint) return leftType;
      return r == QVTypeLongint ? rightType : nullptr;
    case QVTypeSmallint:
      if (r == QVTypeSmallint || r == QVTypeTinyint) return leftType;
      return r == QVTypeInteger || r == QVTypeLongint ? rightType : nullptr;
    case QVTypeTinyint:
      if (r == QVTypeTinyint) return leftType;
      return r == QVTypePrimaryKey || r == QVTypeInteger || r == QVTypeSmallint || r == QVTypeYearMonthInterval ||
                     r == QVTypeLongint
                 ? rightType
                 : nullptr;
    case QVTypeLongint:
      return r == QVTypeInteger || r == QVTypeSmallint || r == QVTypeTinyint || r == QVTypeLongint ? leftType
                                                                                                     : nullptr;
    default:
      return nullptr;
  }
}

// Checks that both sides pair up column by column and finds the collation for each pair. The
// result is a list only for two or more pairs; for one pair it is the bare collation or null, so
// callers test the kind before they index it.
IL2Atom* qviswComparisonCollations(QVExecuteContext* context, IL2Atom* left, IL2Atom* right) {
  const int n = qviswDegree(left);
  if (n != 0 && n != qviswDegree(right)) {
    qvsesSemanticError(context, QVERR_DEGREES_DIFFER, nullptr);
    return nullptr;
  }
  std::vector<IL2Atom*> leftTypes, rightTypes;
  typesOf(context, left, &leftTypes);
  typesOf(context, right, &rightTypes);
  // The shorter side sets the count, so that neither vector is read past its end when the degrees
  // say less than the types found.
  const size_t pairs = std::min(leftTypes.size(), rightTypes.size());
  IL2Atom* list = pairs > 1 ? il2MakeList(context, static_cast<uint32_t>(pairs)) : nullptr;
  IL2Atom* single = nullptr;
  for (size_t i = 0; i < pairs; i++) {
    // A NULL operand has no type and compares with anything.
    const bool typed = leftTypes[i] && rightTypes[i];
    if (typed && !qviswTypesComparable(context, leftTypes[i], rightTypes[i])) {
      // Goes on with the next pair, so each pair that cannot be compared gets its own report.
      qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
      continue;
    }
    // Once an error is recorded no collation is looked for, which avoids further reports that only
    // follow from the first.
    IL2Atom* collation =
        typed && context->errorCount == 0 ? qviswComparisonCollation(context, leftTypes[i], rightTypes[i]) : nullptr;
    if (list)
      il2SetListItem(list, static_cast<int>(i), collation);
    else
      single = collation;
  }
  return list ? list : single;
}

namespace {

bool sameCollation(const IL2Atom* a, const IL2Atom* b) {
  // A pending name is compared by node identity before the key slots are read.
  if (il2Kind(a) == IL2KindPendingName) return a == b;
  if (!a || !b) return a == b;
  return il2SlotInt(a, IL2CollationSlotKey) == il2SlotInt(b, IL2CollationSlotKey);
}

}  // namespace

// Decides under which collation two character values are compared, from how firmly each side holds
// its own. In a character type the scale slot holds the collation and not a number of digits.
// Types that are not character types give null without a report.
IL2Atom* qviswComparisonCollation(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b) {
  if (!qviswIsCharacterTypeNode(a) || !qviswIsCharacterTypeNode(b)) return nullptr;
  const int x = il2SlotInt(a, IL2TypeSlotCoercibility), y = il2SlotInt(b, IL2TypeSlotCoercibility);
  IL2Atom* A = il2Slot(a, IL2TypeSlotScale);
  IL2Atom* B = il2Slot(b, IL2TypeSlotScale);
  // A side without a usable collation can only be overruled by an explicit one, and this accepts
  // that only from the right side.
  if (y == IL2CoercibilityNone || (x == IL2CoercibilityNone && y != IL2CoercibilityExplicit)) {
    qvsesSemanticError(context, QVERR_NO_COLLATION, nullptr);
    return x == IL2CoercibilityCoercible ? B : nullptr;
  }
  // Two implicit or two explicit collations must agree, as neither outranks the other; two
  // coercible sides skip this and take the right one's below.
  if (x == y && x != IL2CoercibilityCoercible) {
    if (!sameCollation(A, B)) qvsesSemanticError(context, QVERR_COLLATIONS_DIFFER, nullptr);
    return A;
  }
  // A literal on the left yields to a column on the right. A left side with no collation gets here
  // only when the right is explicit.
  if (x == IL2CoercibilityCoercible || x == IL2CoercibilityNone) return B;
  if (y == IL2CoercibilityExplicit) return B;  // x implicit
  return A;                                    // x explicit or implicit over a weaker right
}

// Finds the collation of a value formed from two operands and how firmly the result holds it.
// Where qviswComparisonCollation reports a conflict of implicit collations, this one gives
// IL2CoercibilityNone and leaves the report to a later comparison.
IL2Atom* qviswDyadicCollation(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b, int32_t* coercibility) {
  const int x = il2SlotInt(a, IL2TypeSlotCoercibility), y = il2SlotInt(b, IL2TypeSlotCoercibility);
  IL2Atom* A = il2Slot(a, IL2TypeSlotScale);
  IL2Atom* B = il2Slot(b, IL2TypeSlotScale);
  switch (x) {
    case IL2CoercibilityExplicit:
      if (y == IL2CoercibilityNone) {
        qvsesSemanticError(context, QVERR_NO_COLLATION, nullptr);
        return nullptr;
      }
      if (y == IL2CoercibilityExplicit && !sameCollation(A, B)) {
        qvsesSemanticError(context, QVERR_COLLATIONS_DIFFER, nullptr);
        return nullptr;
      }
      // When both sides are explicit and agree, the output is not written, nor is it on the two
      // error returns above, so the caller must preset it.
      if (y != IL2CoercibilityExplicit) *coercibility = IL2CoercibilityExplicit;
      return A;
    case IL2CoercibilityImplicit:
      if (y == IL2CoercibilityExplicit) {
        *coercibility = IL2CoercibilityExplicit;
        return B;
      }
      // Two columns of different collations may be combined, but the result has no collation until
      // an explicit one is given.
      if (y == IL2CoercibilityNone || (y == IL2CoercibilityImplicit && !sameCollation(A, B))) {
        *coercibility = IL2CoercibilityNone;
        return nullptr;
      }
      *coercibility = IL2CoercibilityImplicit;
      return A;
    case IL2CoercibilityCoercible:
      if (y == IL2CoercibilityNone) {
        *coercibility = IL2CoercibilityNone;
        return nullptr;
      }
      *coercibility = y;
      // A coercible left adds nothing of its own, so collation and level both come from the right:
      // with an implicit column there, the result is implicit too.
      return B;
    default:
      // The left has no collation, and only an explicit one on the right can settle the result.
      if (y == IL2CoercibilityExplicit) {
        *coercibility = IL2CoercibilityExplicit;
        return B;
      }
      *coercibility = IL2CoercibilityNone;
      return nullptr;
  }
}
