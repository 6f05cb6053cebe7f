/*
 * Turns parsed query statements into compiled nodes: a query with its ORDER BY keys, or a SELECT
 * whose columns go into variables. The query expression is checked first, because sort keys and
 * INTO targets are matched against its result columns. A sort key is brought down to a 1-based
 * ordinal, whichever way it was written, and an expression key also lengthens the query
 * specification's list of extra columns. Faults are reported to the context while checking goes
 * on, so a returned node does not prove the statement valid.
 */
#include "QVCheckQuery.h"

#include <cstring>
#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckScope.h"
#include "QVCheckSelect.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVExecValues.h"
#include "QVDecimal.h"
#include "QVExecuteContext.h"
#include "QVParseCursors.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVSessionErrors.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr int kRoutineVariableName = 4;    // slot of a routine variable's name

bool isSelect(const IL2Atom* query) {
  return il2Kind(query) == IL2KindSelect || il2Kind(query) == IL2KindSelectDistinct;
}

// Matches by node identity, not by name, and follows each result column's chain of columns it
// stands for, so a table column finds the result column that shows it. A column selected twice
// gives the leftmost index; -1 means it is not among the results.
int indexOf(const IL2Atom* list, const IL2Atom* column) {
  for (int i = 0; i < il2ListCount(list); i++)
    for (const IL2Atom* c = il2ListItem(list, i); c; c = il2Slot(c, IL2ColumnSlotStandsFor))
      if (c == column) return i;
  return -1;
}

// The 1-based position n an unsigned literal names when 1 <= n <= count,
// else 0.
int32_t ordinalOf(const IL1Atom* literal, int count) {
  // A node of fewer than 9 words is too short to hold a decimal at slot 3, so the copy below is
  // not tried.
  if (il1WordCount(literal) < 9) return 0;
  QVDecimal value{};
  std::memcpy(&value, il1SlotAddress(literal, 3), sizeof value);
  // Comparing by value refuses fractions: 2.5 equals no n. With three columns, 3 gives 3 and 4
  // gives 0.
  for (int n = 1; n <= count; n++)
    if (qvdecCompareInt(&value, n) == 0) return n;
  return 0;
}

const char* targetName(const IL1Atom* target) {
  return il1Kind(target) == QVNODE_PARAMETER_REFERENCE ? il1NodeText(il1Child(target, 2)) : il1NodeText(target);
}

// A sort column looked up by name: among the result columns, else (for a
// SELECT) among the FROM tables, where it must stand for a result column.
int32_t columnKey(QVExecuteContext* context, IL1Atom* key, IL2Atom* query, IL2Atom* results, IL2Atom** column) {
  IL2Atom* table = nullptr;
  IL2Atom* found = nullptr;
  // The sort-key marker holds for this one lookup; the saved word is put back so that later checks
  // do not see it.
  const int32_t savedWord = context->joinCheckWord;
  context->joinCheckWord = QVSORT_KEY_LOOKUP;
  // A qualified key skips the result columns and is looked up only through the FROM tables below.
  if (!il1Child(key, 1)) found = qviswFindColumnReference(context, il2Slot(query, 2), key, &table);
  context->joinCheckWord = savedWord;
  if (!found && isSelect(query)) {
    IL2Atom* from = il2Slot(il2Slot(il2Slot(query, IL2SelectSlotQuerySpec), IL2QuerySpecSlotFrom),
                            IL2FromClauseSlotTables);
    QVCheckScope scope(context, IL2KindSortKey, from, nullptr);
    IL2Atom* columns = nullptr;
    if (IL1Atom* qualifier = il1Child(key, 1)) {
      bool outer = false;
      columns = qviswFindQualifiedColumns(scope.context, qualifier, &outer, &table);
    } else {
      columns = il2Slot(il2ListItem(from, 0), IL2TableSlotColumns);
    }
    found = columns ? qviswFindColumn(scope.context, columns, il1NodeText(il1Child(key, 2))) : nullptr;
  }
  // A column found in a FROM table still needs a place among the results: if t has a column b,
  // SELECT a FROM t ORDER BY b finds it there but gets no index and is reported as unknown.
  const int index = found ? indexOf(results, found) : -1;
  if (index < 0) {
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, il1NodeText(il1Child(key, 2)));
    return 0;
  }
  qviswAddReferencedObject(context, found);
  *column = il2ListItem(results, index);
  return index + 1;
}

// An expression key: a hidden expression column after the select list.
int32_t expressionKey(QVExecuteContext* context, IL1Atom* key, IL2Atom* query, IL2Atom** column) {
  IL2Atom* results = il2Slot(query, 2);
  // Declared outside the block so that the nested scope has ended before the descriptor is made
  // and the specification changed.
  IL2Atom* expression = nullptr;
  {
    QVCheckScope scope(context, IL2KindSortKey, results, nullptr);
    expression = qviswCheckValueExpression(scope.context, key);
  }
  IL2Atom* spec = il2Slot(query, IL2SelectSlotQuerySpec);
  IL2Atom* extra = il2Slot(spec, IL2QuerySpecSlotExtraSortColumns);
  const int before = il2ListCount(extra);
  // Hidden columns are numbered on from the select list: with 3 selected columns and 1 hidden one
  // already there, this one is 5.
  const int32_t position = il2ListCount(il2Slot(il2ListItem(results, 0), IL2TableSlotColumns)) + before + 1;
  *column = il2MakeColumnDescr(context, IL2KindExpressionColumnDescr, qviswExpressionType(context, expression), kNone,
                               position, nullptr, QVMARK_ITEM_EXPRESSION, expression);
  // The list is replaced by one an entry longer, with the earlier keys copied in the same order so
  // that their positions stay true.
  IL2Atom* longer = il2MakeList(context, uint32_t(before + 1));
  for (int i = 0; i < before; i++) il2SetListItem(longer, i, il2ListItem(extra, i));
  il2SetListItem(longer, before, *column);
  il2SetSlot(spec, IL2QuerySpecSlotExtraSortColumns, longer);
  return position;
}

}  // namespace

IL2Atom* qviswCheckSelectRows(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* query = qviswCheckQueryExpression(context, il1Child(node, 1));
  IL2Atom* keys = query ? qviswCheckSortSpecifications(context, il1Child(node, 2), query) : nullptr;
  return il2Make2(context, IL2KindSelectRows, query, keys);
}

// Makes one sort key node for each specification, in the order written. A key that fails keeps
// ordinal 0 and still gets its node, so the list stays as long as the clause.
IL2Atom* qviswCheckSortSpecifications(QVExecuteContext* context, IL1Atom* list, IL2Atom* query) {
  if (!list) return nullptr;
  IL2Atom* results = qviswFlattenColumns(context, il2Slot(query, 2));
  const int count = il2ListCount(results);
  std::vector<IL2Atom*> keys;
  std::vector<int32_t> ordinals;
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
    IL1Atom* specification = il1ListItem(cell);
    IL1Atom* key = il1Child(specification, 1);
    context->currentExpressionNode = key;
    IL2Atom* column = nullptr;
    int32_t ordinal = 0;
    const int kind = il1Kind(key);
    if (kind == QVNODE_COLUMN_REFERENCE) {
      ordinal = columnKey(context, key, query, results, &column);
    } else if (kind == QVNODE_EXACT_LITERAL || kind == QVNODE_UNSIGNED_LITERAL) {
      // ORDER BY 0 is refused like a position past the columns.
      ordinal = ordinalOf(key, count);
      if (!ordinal) qvsesSemanticError(context, QVERR_ORDER_BY_POSITION, nullptr);
      column = ordinal ? il2ListItem(results, ordinal - 1) : nullptr;
    } else if (isSelect(query)) {
      ordinal = expressionKey(context, key, query, &column);
    } else {
      qvsesSemanticError(context, QVERR_NOT_A_QUERY, nullptr);
    }
    // Duplicates are found by ordinal, not by spelling: if a is the first column, ORDER BY a, 1
    // gives 1 twice and is reported. Failed keys are left out, and an expression key has a fresh
    // position each time, so it repeats none before it.
    if (ordinal) {
      for (int32_t seen : ordinals)
        if (seen == ordinal) {
          qvsesSemanticError(context, QVERR_ORDER_BY_TWICE, nullptr);
          break;
        }
      ordinals.push_back(ordinal);
    }
    IL2Atom* type = il2Slot(column, IL2ColumnSlotType);
    IL2Atom* collation = nullptr;
    // A written COLLATE clause goes before the collation of the column's own type.
    if (IL1Atom* clause = il1Child(specification, 2)) {
      collation = qviswCheckCollateClause(context, clause, type);
    } else if (qviswIsCharacterTypeNode(type)) {
      // A character type keeps its collation in the scale slot; the kind test below rejects
      // whatever else that slot may hold.
      collation = il2Slot(type, IL2TypeSlotScale);
      if (il2Kind(collation) != IL2KindCollation && il2Kind(collation) != IL2KindPendingName) {
        qvsesSemanticError(context, QVERR_NO_COLLATION, nullptr);
        collation = nullptr;
      }
    }
    keys.push_back(il2Make5(context, IL2KindSortKey, ordinal, collation, il1SlotValue(specification, 3), column, 0));
  }
  IL2Atom* result = il2MakeList(context, uint32_t(keys.size()));
  for (size_t i = 0; i < keys.size(); i++) il2SetListItem(result, int(i), keys[i]);
  return result;
}

IL2Atom* qviswCheckSelectInto(QVExecuteContext* context, IL1Atom* node, IL1Atom* targets) {
  IL2Atom* query = qviswCheckQueryExpression(context, il1Child(node, 1));
  IL2Atom* list = qviswCheckIntoTargets(context, targets ? targets : il1Child(node, 2));
  IL2Atom* columns = qviswFlattenColumns(context, il2Slot(query, 2));
  // Columns and targets are paired by position, so a wrong count is reported alone: three columns
  // into two targets give QVERR_INTO_COUNT and no type comparison.
  if (query && il2ListCount(columns) != il2ListCount(list)) {
    qvsesSemanticError(context, QVERR_INTO_COUNT, nullptr);
  } else {
    for (int i = 0; i < il2ListCount(list); i++) {
      const IL2Atom* target = il2ListItem(list, i);
      // This slot is a type only for a routine variable. For a session variable it is the value
      // record, which is why the target's kind is tested before this node's kind.
      const IL2Atom* targetType = il2Slot(target, 1);
      // A declared variable takes the type of what it is given.
      if (!target || il2Kind(target) == IL2KindSessionVariable || il2Kind(targetType) != IL2KindType) continue;
      if (!qviswTypesComparable(context, il2Slot(il2ListItem(columns, i), IL2ColumnSlotType), targetType))
        qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
    }
  }
  return il2Make2(context, IL2KindSelectInto, query, list);
}

IL2Atom* qviswCheckIntoTargets(QVExecuteContext* context, IL1Atom* names) {
  const uint32_t count = il1ListLength(names);
  if (!names || count == 0) return nullptr;
  IL2Atom* list = il2MakeList(context, count);
  int i = 0;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* name = il1ListItem(cell);
    // The routine's variables are searched first, so they hide session variables of the same name.
    // An unknown name leaves an empty entry, which keeps later targets at their positions.
    IL2Atom* target = qviswFindRoutineVariable(context, name);
    if (!target) target = qviswFindSessionVariable(context, name, context);
    if (!target) qvsesSemanticError(context, QVERR_UNKNOWN_VARIABLE, targetName(name));
    il2SetListItem(list, i, target);
  }
  return list;
}

// Returns the node held in the context's list, not a copy; qviswCheckRoutineBody puts the header's
// parameters there while it checks a body.
IL2Atom* qviswFindRoutineVariable(QVExecuteContext* context, IL1Atom* name) {
  const char* text = targetName(name);
  auto* variables = static_cast<IL2Atom*>(context->routineVariables);
  for (int i = 0; text && i < il2ListCount(variables); i++) {
    IL2Atom* variable = il2ListItem(variables, i);
    const char* own = il2SlotStringText(variable, kRoutineVariableName);
    if (own && qvcolmCompareNames(own, text) == 0) return variable;
  }
  return nullptr;
}

IL2Atom* qviswFindSessionVariable(QVExecuteContext* context, IL1Atom* name, QVExecuteContext* allocation) {
  const char* text = targetName(name);
  QVArray* variables = context->declaredVariables;
  for (int32_t i = 0; text && variables && i < qvaCount(variables); i++) {
    auto* entry = static_cast<char*>(qvaObjectAtIndex(variables, i));
    // An entry starts with a name field of fixed size. A name with no terminator inside it is
    // skipped, since the comparison would read on into the value record.
    if (!entry || strnlen(entry, QVVariableNameSize) == QVVariableNameSize || qvcolmCompareNames(entry, text) != 0)
      continue;
    // A new node is made at each call, but its slot 1 points into the array's entry, so the node
    // must not be used after that entry is gone.
    return il2Make4(allocation, IL2KindSessionVariable, entry + QVVariableNameSize, 0, i,
                    il2MakeStringFromText(allocation, entry));
  }
  return nullptr;
}
