/*
 * Turns parsed table names, joins, set operations, VALUES lists and FROM clauses into typed IL2
 * nodes. The nodes built for query expressions carry their table descriptors in slot 2, and
 * enclosing checks find columns by walking these. qviswQueryExpressionCheck dispatches on the
 * parse kind; a join or set operation checks its operands first, then builds its own descriptors
 * from theirs. The pairing functions match columns by name or position, give each pair a common
 * type and may edit the descriptor lists they are handed. Errors are counted in the context while
 * checking goes on, so qviswCheckFromClause compares counts to decide which references to keep.
 */
#include "QVCheckJoins.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckOperators.h"
#include "QVCheckScope.h"
#include "QVCheckSelect.h"
#include "QVCheckTables.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVPrint.h"
#include "QVPrivilegeCache.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr int32_t kMaxPrecision = 38;
// Slot of the optional column list: when it is empty, checkSetOperation pairs by all common names
// instead of by the listed ones.
constexpr int kCorrespondingColumnsSlot = 1;  // of the parse node CORRESPONDING [BY (...)]

// Errors counted for privilege refusals of table names, so that a FROM entry refused
// only for the privilege stays in the clause (its columns still resolve).
thread_local int32_t tRefusals = 0;

const char* nameOf(const IL2Atom* column) { return il2SlotStringText(column, IL2ColumnSlotName); }

// Column names are compared through qviswSameName, so every pairing here follows the one rule for
// equal names.
bool sameName(const IL2Atom* column, const char* name) {
  const char* text = nameOf(column);
  return qviswSameName(text, name);
}

IL2Atom* listOf(QVExecuteContext* context, const std::vector<IL2Atom*>& items) {
  IL2Atom* list = il2MakeList(context, uint32_t(items.size()));
  for (size_t i = 0; i < items.size(); i++) il2SetListItem(list, int(i), items[i]);
  return list;
}

// Valid for the kinds isQueryNode accepts: those built here put their row type in slot 1 and their
// descriptor list in slot 2.
IL2Atom* tablesOf(const IL2Atom* node) { return il2Slot(node, 2); }

// Each descriptor copied with a list of its own (the column nodes shared),
// so that pairing can take columns out without touching the side's node.
IL2Atom* shallowCopies(QVExecuteContext* context, const IL2Atom* tables) {
  std::vector<IL2Atom*> copies;
  for (int i = 0; i < il2ListCount(tables); i++) {
    // The copied descriptor still points at the original's column list, so it needs the fresh list
    // set below; without that, removeFrom on the copy would shorten the operand's own list.
    IL2Atom* copy = il2CopyNode(context, il2ListItem(tables, i));
    const IL2Atom* columns = il2Slot(copy, IL2TableSlotColumns);
    std::vector<IL2Atom*> items;
    for (int c = 0; c < il2ListCount(columns); c++) items.push_back(il2ListItem(columns, c));
    il2SetSlot(copy, IL2TableSlotColumns, listOf(context, items));
    copies.push_back(copy);
  }
  return listOf(context, copies);
}

// Copies of the left then the right descriptors; a side without any leaves
// the other's list as it is.
IL2Atom* joinDescriptors(QVExecuteContext* context, const IL2Atom* left, const IL2Atom* right) {
  const IL2Atom* a = il2Slot(left, IL2TableReferenceSlotTables);
  const IL2Atom* b = il2Slot(right, IL2TableReferenceSlotTables);
  // Here the other side's list itself is returned, not a copy: the join and that operand then
  // share one list, and a change to either shows in both.
  if (il2ListCount(a) == 0) return const_cast<IL2Atom*>(b);
  if (il2ListCount(b) == 0) return const_cast<IL2Atom*>(a);
  std::vector<IL2Atom*> copies;
  for (const IL2Atom* side : {a, b})
    for (int i = 0; i < il2ListCount(side); i++) copies.push_back(qviswCopyTableDescr(context, il2ListItem(side, i)));
  return listOf(context, copies);
}

// A column found in a side's walk: its table and index there.
struct Place {
  // Both are held by pointer, so a Place goes on naming its column after other columns have been
  // removed from the list or swapped within it.
  IL2Atom* table = nullptr;
  IL2Atom* column = nullptr;
};

// Takes a snapshot in select-list order: tables in list order, and within each its columns.
// Callers take it before they edit the lists, so their loops and name searches see the sides as
// they were at the start.
std::vector<Place> walk(const IL2Atom* tables) {
  std::vector<Place> places;
  for (int i = 0; i < il2ListCount(tables); i++) {
    IL2Atom* table = il2ListItem(tables, i);
    const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
    for (int c = 0; c < il2ListCount(columns); c++) places.push_back({table, il2ListItem(columns, c)});
  }
  return places;
}

// The result points into places, so the vector must outlive it and must not grow meanwhile. With a
// name that occurs twice, the earlier table's column wins.
const Place* firstNamed(const std::vector<Place>& places, const char* name) {
  for (const Place& place : places)
    if (sameName(place.column, name)) return &place;
  return nullptr;
}

// Compares node identity, not names: two columns called A are different items. Gives -1 when the
// node is not in the list.
int indexIn(const IL2Atom* list, const IL2Atom* item) {
  for (int i = 0; i < il2ListCount(list); i++)
    if (il2ListItem(list, i) == item) return i;
  return -1;
}

// Edits the table's list in place, so the table should be a descriptor from shallowCopies and not
// one that still belongs to an operand.
void removeFrom(IL2Atom* table, const IL2Atom* column) {
  IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
  il2RemoveListItem(columns, indexIn(columns, column));
}

// The common type of a pair, after the comparability test (217); the
// pair's collation through collation.
IL2Atom* pairType(QVExecuteContext* context, const IL2Atom* l, const IL2Atom* r, IL2Atom** collation) {
  IL2Atom* a = il2Slot(l, IL2ColumnSlotType);
  IL2Atom* b = il2Slot(r, IL2ColumnSlotType);
  if (collation) *collation = nullptr;
  // A pair that cannot be compared adds the error and leaves the collation null, yet still goes on
  // to qviswCommonType, so that the caller can finish its column and report further errors in the
  // same pass.
  if (!qviswTypesComparable(context, a, b)) {
    qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  } else if (collation) {
    *collation = qviswComparisonCollation(context, a, b);
  }
  return qviswCommonType(context, a, b);
}

// Gives a column a new kind and type without touching the original, which other descriptors may
// share. standsFor links the copy to the column it represents; null cuts that link, as the set
// operations do.
IL2Atom* copyAs(QVExecuteContext* context, const IL2Atom* column, int kind, IL2Atom* type, IL2Atom* standsFor) {
  IL2Atom* copy = il2CopyNode(context, column);
  il2SetKind(copy, kind);
  il2SetSlot(copy, IL2ColumnSlotType, type);
  il2SetSlot(copy, IL2ColumnSlotStandsFor, standsFor);
  return copy;
}

// L = R joined to the chain built so far.
IL2Atom* addEquality(QVExecuteContext* context, IL2Atom* chain, IL2Atom* l, IL2Atom* r, IL2Atom* collation) {
  IL2Atom* comparison = qviswMakeComparison(context, IL2OpEqual, l, r, collation, nullptr);
  // If no comparison could be made, the chain stays as it was, so one bad pair does not lose the
  // equalities before it. Three good pairs nest to the left: ((p1 AND p2) AND p3).
  if (!comparison) return chain;
  return chain ? il2Make3(context, IL2KindAnd, qviswBooleanType(context), chain, comparison) : comparison;
}

// ---- Table names, joins, set operations, VALUES

IL2Atom* checkTableName(QVExecuteContext* context, IL1Atom* name) {
  QVResolvedName resolved{};
  const int found = qviswResolveTableName(context, name, &resolved);
  IL2Atom* table = found ? qviswResolveTable(context, &resolved) : nullptr;
  // Released only now because qviswResolveTable works from the resolved name, and released whether
  // or not a table was found. specialKind, read further down, is a field of resolved itself.
  if (resolved.row) qvtReleaseRow(resolved.row);
  // An unresolved name still yields a table-name node, with an empty descriptor list, so a join
  // above it can read its tables without a special case.
  IL2Atom* list = il2MakeList(context, table ? 1 : 0);
  if (table) {
    il2SetListItem(list, 0, table);
    const bool view = il2Kind(table) == IL2KindViewTable;
    const int32_t key = il2SlotInt(table, view ? IL2ViewTableSlotTableKey : IL2TableSlotKey);
    // Definition-schema tables (key = storage id) are guarded by where
    // they may be named, every other table by the user's privilege.
    if (view || key != il2SlotInt(table, IL2TableSlotStorageId)) {
      context->tableRefCheckWord = key;
      // Only what the privilege test itself adds goes into tRefusals. Errors from resolving the
      // name stay outside it and so still make qviswCheckFromClause drop the entry.
      const int32_t before = context->errorCount;
      qvpchkCheckTablePrivilege(context, key, QVPCHK_SELECT);
      tRefusals += context->errorCount - before;
    }
    qviswAddReferencedObject(context, table);
  }
  return il2Make3(context, IL2KindTableName, qviswRowType(context), list, resolved.specialKind);
}

// Nothing is merged or compared: the result shows all columns of the left side, then all of the
// right, and columns with equal names both stay.
IL2Atom* checkCrossJoin(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* left = qviswCheckTableReference(context, il1Child(node, 2));
  IL2Atom* right = qviswCheckTableReference(context, il1Child(node, 3));
  return il2Make4(context, IL2KindCrossJoin, qviswRowType(context), joinDescriptors(context, left, right), left,
                  right);
}

// ON keeps both sides whole and is left to qviswCheckJoinOn. Otherwise the descriptors start with
// a derived table of the merged columns, followed by what remains of each side. For T(a, b) JOIN
// U(a, c) USING (a) that is (a), T(b), U(c), so a walk gives a, b, c with a only once.
IL2Atom* checkJoin(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* left = qviswCheckTableReference(context, il1Child(node, 2));
  const int32_t type = il1SlotValue(node, 3);
  IL2Atom* right = qviswCheckTableReference(context, il1Child(node, 4));
  if (IL1Atom* on = il1Child(node, 5)) return qviswCheckJoinOn(context, left, type, right, on);
  // USING, or a union join, which merges nothing.
  IL2Atom* a = shallowCopies(context, il2Slot(left, IL2TableReferenceSlotTables));
  IL2Atom* b = shallowCopies(context, il2Slot(right, IL2TableReferenceSlotTables));
  if (qvsrvDebugLevel > 1) {
    qviswDumpTableDescriptors("Join 1+", a);
    qviswDumpTableDescriptors("Join 2+", b);
  }
  IL2Atom* condition = nullptr;
  // Must run before the sides are copied into tables below, since it takes the paired columns out
  // of a and b. Without a USING list the loop inside does nothing: merged is empty and the
  // condition stays null.
  IL2Atom* merged = qviswJoinUsingColumns(context, a, b, il1Child(node, 6), &condition);
  std::vector<IL2Atom*> tables{qviswDerivedTable(context, merged, nullptr)};
  for (const IL2Atom* side : {a, b})
    for (int i = 0; i < il2ListCount(side); i++) tables.push_back(qviswCopyTableDescr(context, il2ListItem(side, i)));
  IL2Atom* descriptors = listOf(context, tables);
  if (qvsrvDebugLevel > 1) qviswDumpTableDescriptors("Join 1*", descriptors);
  return il2Make7(context, IL2KindJoin, qviswRowType(context), descriptors, left, type, right, condition, 1);
}

// Like USING, but the names are found by comparing each left column with each right one. For T(a,
// b, c) and U(c, a) the merged table is (a, c), in the left side's order, followed by T(b) and an
// empty U.
IL2Atom* checkNaturalJoin(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* left = qviswCheckTableReference(context, il1Child(node, 2));
  const int32_t type = il1SlotValue(node, 3);
  IL2Atom* right = qviswCheckTableReference(context, il1Child(node, 4));
  IL2Atom* a = shallowCopies(context, il2Slot(left, IL2TableReferenceSlotTables));
  IL2Atom* b = shallowCopies(context, il2Slot(right, IL2TableReferenceSlotTables));
  if (qvsrvDebugLevel > 4) {
    qviswDumpTableDescriptors("Natural Join 1", a);
    qviswDumpTableDescriptors("Natural Join 2", b);
  }
  const std::vector<Place> lefts = walk(a);
  const std::vector<Place> rights = walk(b);
  std::vector<IL2Atom*> merged;
  IL2Atom* chain = nullptr;
  // Walks both sides from the back, so the pairs come out last first: merged is reversed
  // afterwards to regain the left side's order, while the equality chain keeps the backward order.
  // The loops run over the snapshots, so the removals below do not disturb them.
  for (size_t i = lefts.size(); i-- > 0;) {
    for (size_t j = rights.size(); j-- > 0;) {
      IL2Atom* l = lefts[i].column;
      IL2Atom* r = rights[j].column;
      if (!sameName(l, nameOf(r))) continue;
      IL2Atom* collation = nullptr;
      IL2Atom* type0 = pairType(context, l, r, &collation);
      chain = addEquality(context, chain, l, r, collation);
      IL2Atom* column = copyAs(context, l, IL2KindTableColumnDescr, type0, l);
      // The merged column stands for the left column and keeps the right one in its spare slot.
      // Unlike in USING, the left column node itself gets the link too; that node is shared with
      // the left operand, so the mark is visible there as well.
      il2SetSlot(column, IL2ColumnSlotSpare, r);
      il2SetSlot(l, IL2ColumnSlotSpare, r);
      removeFrom(lefts[i].table, l);
      removeFrom(rights[j].table, r);
      merged.push_back(column);
    }
  }
  IL2Atom* descriptors;
  if (merged.empty()) {
    // Without a common name the join is built from the operands' own descriptors, as a cross
    // join's would be, and chain is still null, so the join has no condition.
    descriptors = joinDescriptors(context, left, right);
  } else {
    std::reverse(merged.begin(), merged.end());
    std::vector<IL2Atom*> tables{qviswDerivedTable(context, listOf(context, merged), nullptr)};
    for (const IL2Atom* side : {a, b})
      for (int i = 0; i < il2ListCount(side); i++) tables.push_back(qviswCopyTableDescr(context, il2ListItem(side, i)));
    descriptors = listOf(context, tables);
    if (qvsrvDebugLevel > 4) qviswDumpTableDescriptors("Natural Join 3", descriptors);
  }
  return il2Make7(context, IL2KindJoin, qviswRowType(context), descriptors, left, type, right,
                  qviswConjuncts(context, chain), 1);
}

// The degree of a set-operation operand: a list its items, a VALUES list
// its first row, a query its columns, anything else 1.
int operandDegree(const IL2Atom* node) {
  if (!node) return 0;
  // The rows are counted here, not the descriptor's columns. checkValues reports rows of unequal
  // length itself, so the first row can speak for the list.
  if (il2Kind(node) == IL2KindValues) return qviswDegree(il2ListItem(il2Slot(node, IL2ValuesSlotRows), 0));
  return qviswQueryDegree(node);
}

IL2Atom* checkSetOperation(QVExecuteContext* context, IL1Atom* node, int kind) {
  IL2Atom* left = qviswCheckQueryExpression(context, il1Child(node, 2));
  IL2Atom* right = qviswCheckQueryExpression(context, il1Child(node, 5));
  const IL1Atom* corresponding = il1Child(node, 4);
  IL2Atom* columns = nullptr;
  const int count = operandDegree(left);
  // An operand whose check gave null is reported as a degree mismatch, and the pairing functions,
  // which need both descriptor lists, are not reached.
  if (!left || !right) {
    qvsesSemanticError(context, QVERR_DEGREES_DIFFER, nullptr);
  } else if (corresponding) {
    // Pairs by name: the operands may differ in degree.
    if (IL1Atom* names = il1Child(corresponding, kCorrespondingColumnsSlot))
      columns = qviswCorrespondingByColumns(context, tablesOf(left), tablesOf(right), names, nullptr);
    else
      columns = qviswCorrespondingColumns(context, tablesOf(left), tablesOf(right));
  } else if (count != operandDegree(right)) {
    qvsesSemanticError(context, QVERR_DEGREES_DIFFER, nullptr);
  } else {
    columns = qviswSetOperationColumns(context, tablesOf(left), tablesOf(right), count);
  }
  // After any failure above, an empty column list stands in, so the node always has its one
  // derived table and enclosing checks can go on.
  if (!columns) columns = il2MakeList(context, 0);
  IL2Atom* tables = listOf(context, {qviswDerivedTable(context, columns, nullptr)});
  return il2Make5(context, kind, qviswRowType(context), tables, left, il1SlotValue(node, 3), right);
}

// Lists the kinds whose descriptors may be read through tablesOf. A kind added here must keep its
// descriptor list in slot 2, since qviswQueryDegree and rowTypes read it there without a further
// test.
bool isQueryNode(const IL2Atom* node) {
  switch (il2Kind(node)) {
    case IL2KindCrossJoin: case IL2KindJoin: case IL2KindUnion: case IL2KindExcept: case IL2KindIntersect:
    case IL2KindTableName: case IL2KindValues: case IL2KindSelect: case IL2KindSelectDistinct:
      return true;
    default:
      return false;
  }
}

// The type of item i of a VALUES row: a DEFAULT or NULL item takes the
// type of the INSERT's target column i (targets: the insert-column list,
// or null), which it keeps.
IL2Atom* itemType(QVExecuteContext* context, IL2Atom* item, const IL2Atom* targets, int i) {
  const int kind = il2Kind(item);
  IL2Atom* target = il2ListItem(targets, i);
  // A type the item already has is left alone; only an untyped DEFAULT or NULL borrows the
  // target's. Writing it into the item also lets later passes see it.
  if ((kind == IL2KindDefault || kind == IL2KindNull) && target && !il2Slot(item, IL2SlotType))
    il2SetSlot(item, IL2SlotType, il2Slot(target, IL2ColumnSlotType));
  return qviswScalarType(context, item);
}

// The types of one checked VALUES row.
std::vector<IL2Atom*> rowTypes(QVExecuteContext* context, IL2Atom* row, const IL2Atom* targets) {
  std::vector<IL2Atom*> types;
  if (isQueryNode(row)) {
    for (const Place& place : walk(tablesOf(row))) types.push_back(il2Slot(place.column, IL2ColumnSlotType));
  } else if (il2Kind(row) == IL2KindList) {
    for (int i = 0; i < il2ListCount(row); i++) types.push_back(itemType(context, il2ListItem(row, i), targets, i));
  } else {
    types.push_back(itemType(context, row, targets, 0));
  }
  return types;
}

// The type a VALUES column is described with: numbers at their widest.
IL2Atom* valuesColumnType(QVExecuteContext* context, const IL2Atom* type) {
  if (!type) return nullptr;
  // The type node may belong to a literal or a stored column, so the widening is done on a copy. A
  // column that is untyped in every row returns null above and is described without a type.
  IL2Atom* copy = il2CopyNode(context, type);
  switch (il2TypeCode(type)) {
    case QVTypeNumeric: case QVTypeFloat: case QVTypeReal:
      il2SetSlot(copy, IL2TypeSlotPrecision, 19);
      break;
    case QVTypeDecimal: case QVTypeDouble:
      il2SetSlot(copy, IL2TypeSlotPrecision, kMaxPrecision);
      break;
    default:
      break;
  }
  return copy;
}

IL2Atom* checkValues(QVExecuteContext* context, IL1Atom* node) {
  // The INSERT's columns serve the VALUES list that is its source, not one
  // nested in its rows.
  const auto* targets = static_cast<const IL2Atom*>(context->insertColumnList);
  // Cleared before any row is checked: a VALUES list nested inside a row comes through this
  // function too and would otherwise give its NULLs the types of the INSERT's columns.
  context->insertColumnList = nullptr;
  IL1Atom* parsedRows = il1Child(node, 2);
  IL2Atom* rows = il2MakeList(context, il1ListLength(parsedRows));
  std::vector<IL2Atom*> types;
  int i = 0;
  for (IL1Atom* cell = parsedRows; cell; cell = il1ListNext(cell), i++) {
    IL2Atom* row = qviswCheckValueExpression(context, il1ListItem(cell));
    il2SetListItem(rows, i, row);
    const std::vector<IL2Atom*> own = rowTypes(context, row, targets);
    // The first row fixes the degree and the starting types. Each later row is measured against
    // it, and one of another length adds an error and takes no part in the types, though it stays
    // in rows.
    if (i == 0) {
      types = own;
      continue;
    }
    if (own.size() != types.size()) {
      qvsesSemanticError(context, QVERR_VALUES_DEGREE, "VALUES");
      continue;
    }
    for (size_t c = 0; c < types.size(); c++) {
      // Types are merged column by column, and an untyped entry gives way to the first typed one.
      // VALUES (NULL, 1), (2, 3) starts as (none, integer) and ends as (integer, integer).
      if (!types[c]) {
        types[c] = own[c];
      } else if (own[c] && !qviswSameDataType(context, types[c], own[c])) {
        // The error does not end the loop: the common type is still taken, so the remaining
        // columns and rows are checked as well.
        if (!qviswTypesComparable(context, types[c], own[c])) qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
        types[c] = qviswCommonType(context, types[c], own[c]);
      }
    }
  }
  IL2Atom* table = qviswDerivedTable(context, il2MakeList(context, uint32_t(types.size())), nullptr);
  IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
  for (size_t c = 0; c < types.size(); c++) {
    char name[16];
    // The number counts from 1 and is padded to at least three digits: the first column is
    // _VALUES001, the twelfth _VALUES012, the thousandth _VALUES1000.
    snprintf(name, sizeof name, "_VALUES%03d", int(c + 1));
    il2SetListItem(columns, int(c),
                   il2MakeColumnDescr(context, IL2KindTableColumnDescr, valuesColumnType(context, types[c]), kNone,
                                      int32_t(c + 1), il2MakeStringFromText(context, name), kNone, nullptr));
  }
  return il2Make3(context, IL2KindValues, qviswRowType(context), listOf(context, {table}), rows);
}

}  // namespace

IL2Atom* qviswRowType(QVExecuteContext* context) { return qviswMakeType(context, IL2TypeCodeRow, 0, 0, 0, 0); }

// Used where one value is wanted but the expression may be a row, such as a subquery: the type of
// its first column then counts. A row for which no column types are known keeps the row type.
IL2Atom* qviswScalarType(QVExecuteContext* context, const IL2Atom* value) {
  IL2Atom* type = qviswExpressionType(context, value);
  if (il2TypeCode(type) != IL2TypeCodeRow) return type;
  const std::vector<IL2Atom*> columns = qviswRowColumnTypes(context, value);
  return columns.empty() ? type : columns.front();
}

// A table with no stored counterpart: its key is kNone, so it cannot be taken for a table of the
// catalogue. A null correlationName leaves it unnamed.
IL2Atom* qviswDerivedTable(QVExecuteContext* context, IL2Atom* columns, IL2Atom* correlationName) {
  return il2Make6(context, IL2KindTableDescr, kNone, correlationName, columns, kNone, IL2TableClassDerived, nullptr);
}

// The list is new but the column nodes are those of tables, so changing a column through it
// changes the table's column too.
IL2Atom* qviswFlattenColumns(QVExecuteContext* context, const IL2Atom* tables) {
  std::vector<IL2Atom*> columns;
  for (const Place& place : walk(tables)) columns.push_back(place.column);
  return listOf(context, columns);
}

IL2Atom* qviswCopyTableDescr(QVExecuteContext* context, const IL2Atom* table) {
  IL2Atom* copy = il2CopyNode(context, table);
  const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
  IL2Atom* list = il2MakeList(context, uint32_t(il2ListCount(columns)));
  for (int i = 0; i < il2ListCount(columns); i++) {
    const IL2Atom* column = il2ListItem(columns, i);
    if (!column) continue;
    // Each copy stands for the column it was made from, and repeated copying builds a chain: in (T
    // JOIN U ON ...) JOIN V ON ..., the outer T.a stands for the inner join's T.a, which stands
    // for T's own.
    IL2Atom* item = copyAs(context, column, IL2KindTableColumnDescr, il2Slot(column, IL2ColumnSlotType),
                           const_cast<IL2Atom*>(column));
    // The spare slot may hold the right-hand partner of a merged column; that pairing belongs to
    // the join that made it and must not travel with the copy.
    il2SetSlot(item, IL2ColumnSlotSpare, nullptr);
    il2SetListItem(list, i, item);
  }
  il2SetSlot(copy, IL2TableSlotColumns, list);
  return copy;
}

// No condition gives null and not an empty list, so callers can pass on a chain that never got an
// equality. The list is sized by qviswAndCount before qviswFlattenAnd fills it from index 0, so
// the two must agree on what counts as a conjunct.
IL2Atom* qviswConjuncts(QVExecuteContext* context, IL2Atom* condition) {
  if (!condition) return nullptr;
  IL2Atom* list = il2MakeList(context, uint32_t(qviswAndCount(condition)));
  qviswFlattenAnd(context, list, 0, condition);
  return list;
}

// A VALUES node is measured here by its described columns, while operandDegree looks at its first
// row. Null counts as 0 and a plain value as 1.
int qviswQueryDegree(const IL2Atom* node) {
  if (!node) return 0;
  if (il2Kind(node) == IL2KindList) return il2ListCount(node);
  if (isQueryNode(node)) return qviswColumnCount(tablesOf(node));
  return 1;
}

IL2Atom* qviswQueryExpressionCheck(QVExecuteContext* context, IL1Atom* query) {
  // Each level of a query (a join of a join, a view over a view, a
  // subquery) takes several frames of the session's stack: a statement
  // nested deeper is refused, not followed until the stack runs out.
  thread_local int32_t tQueryDepth = 0;
  // The destructor lowers the count on every way out, including the early return below, so one
  // refused statement does not leave the thread's next one with less depth.
  struct Depth {
    Depth() { tQueryDepth++; }
    ~Depth() { tQueryDepth--; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth;
  if (tQueryDepth > QVCHECK_MAX_QUERY_DEPTH) {
    // With a limit of N, level N is still checked and level N + 1 adds the error and returns null
    // without descending. Callers must therefore expect null from a query check.
    if (tQueryDepth == QVCHECK_MAX_QUERY_DEPTH + 1) qvsesSemanticError(context, QVERR_CHECK_TOO_DEEP, nullptr);
    return nullptr;
  }
  const int kind = il1Kind(query);
  switch (kind) {
    case QVNODE_QUALIFIED_LOCAL_TABLE_NAME: case QVNODE_QUALIFIED_NAME:
      return checkTableName(context, query);
    case QVNODE_VALUES:
      return checkValues(context, query);
    case QVNODE_CROSS_JOIN:
      return checkCrossJoin(context, query);
    case QVNODE_JOIN:
      return checkJoin(context, query);
    case QVNODE_NATURAL_JOIN:
      return checkNaturalJoin(context, query);
    case QVNODE_UNION:
      return checkSetOperation(context, query, IL2KindUnion);
    case QVNODE_EXCEPT:
      return checkSetOperation(context, query, IL2KindExcept);
    case QVNODE_INTERSECT:
      return checkSetOperation(context, query, IL2KindIntersect);
    case QVNODE_SELECT_ALL:
      return qviswCheckQuerySpecification(context, query, IL2KindSelect);
    case QVNODE_SELECT_DISTINCT:
      return qviswCheckQuerySpecification(context, query, IL2KindSelectDistinct);
    default:
      qvsesSemanticError(context, QVERR_NOT_A_QUERY, nullptr);
      return nullptr;
  }
}

IL2Atom* qviswCheckFromClause(QVExecuteContext* context, IL1Atom* references) {
  const uint32_t count = il1ListLength(references);
  IL2Atom* kept = il2MakeList(context, count);
  std::vector<IL2Atom*> tables;
  int i = 0;
  for (IL1Atom* cell = references; cell; cell = il1ListNext(cell), i++) {
    // Privilege refusals are subtracted, so they leave this number unchanged. With 3 errors of
    // which 1 is a refusal it is 2; a further refusal gives 4 - 2 = 2 and the entry stays, whereas
    // an unknown table gives 4 - 1 = 3 and it is dropped.
    const int32_t errors = context->errorCount - tRefusals;
    const int32_t exceptions = context->exceptionCount;
    // Reset for each entry, because checkTableName writes here the key of a table whose privilege
    // it tests, and a key from the entry before must not remain.
    context->tableRefCheckWord = kNone;
    IL2Atom* reference = qviswCheckTableReference(context, il1ListItem(cell));
    // A dropped entry contributes no descriptors, and its place i in kept is not filled; the
    // entries after it still go to their own index.
    if (!reference || context->errorCount - tRefusals != errors || context->exceptionCount != exceptions) continue;
    il2SetListItem(kept, i, reference);
    const IL2Atom* own = il2Slot(reference, IL2TableReferenceSlotTables);
    const int primary = il2Kind(il2Slot(reference, IL2TableReferenceSlotPrimary));
    const bool select = primary == IL2KindSelect || primary == IL2KindSelectDistinct;
    for (int t = 0; t < il2ListCount(own); t++) {
      IL2Atom* table = il2ListItem(own, t);
      // The columns of a SELECT in FROM are copied, so that the outer query refers to columns that
      // stand for the inner ones and does not share nodes with the inner query. Other references
      // hand over their descriptors as they are.
      tables.push_back(select ? qviswCopyTableDescr(context, table) : table);
    }
  }
  return il2Make2(context, IL2KindFromClause, listOf(context, tables), kept);
}

IL2Atom* qviswCheckJoinOn(QVExecuteContext* context, IL2Atom* left, int32_t joinType, IL2Atom* right,
                          IL1Atom* condition) {
  IL2Atom* descriptors = joinDescriptors(context, left, right);
  IL2Atom* conjuncts = nullptr;
  // In this prepare mode the condition is not checked at all, and the join node is built with null
  // conjuncts.
  if (context->prepareMode != QVPREPARE_INSIDE) {
    // The condition is checked in a scope of its own whose tables are the joined descriptors, so
    // its names resolve against both sides of this join. The scope ends with the block, before the
    // join node is made.
    QVCheckScope scope(context, IL2KindSelect, descriptors, nullptr);
    conjuncts = qviswConjuncts(scope.context, qviswCheckSearchCondition(scope.context, condition));
  }
  return il2Make7(context, IL2KindJoin, qviswRowType(context), descriptors, left, joinType, right, conjuncts, 0);
}

IL2Atom* qviswCheckValuesOrQuery(QVExecuteContext* context, IL1Atom* node) {
  // A parse list is a row of values, each checked on its own into the item of the same index; any
  // other node is taken as a query.
  if (il1Kind(node) != QVNODE_LIST) return qviswCheckQueryExpression(context, node);
  IL2Atom* list = il2MakeList(context, il1ListLength(node));
  int i = 0;
  for (IL1Atom* cell = node; cell; cell = il1ListNext(cell), i++)
    il2SetListItem(list, i, qviswCheckValueExpression(context, il1ListItem(cell)));
  return list;
}

// ---- Pairing

namespace {

// One name of a USING or CORRESPONDING BY list: the first column of that
// name on each side (as the sides stood at the start), their common type,
// and the equality added to *chain when one is asked for; false after 215.
struct NamedPair {
  // Both point into the vectors given to pairNamed, so a pair must not outlive its caller's lefts
  // and rights.
  const Place* left = nullptr;
  const Place* right = nullptr;
  IL2Atom* type = nullptr;
};

bool pairNamed(QVExecuteContext* context, const std::vector<Place>& lefts, const std::vector<Place>& rights,
               IL1Atom* nameNode, IL2Atom** chain, NamedPair* pair) {
  const char* name = il1NodeText(nameNode);
  pair->left = firstNamed(lefts, name);
  pair->right = firstNamed(rights, name);
  // A name missing on either side adds the error with that name and returns before any type or
  // equality is made; callers then skip to the next name.
  if (!pair->left || !pair->right) {
    qvsesSemanticError(context, QVERR_USING_COLUMN, name);
    return false;
  }
  IL2Atom* collation = nullptr;
  pair->type = pairType(context, pair->left->column, pair->right->column, &collation);
  if (chain) *chain = addEquality(context, *chain, pair->left->column, pair->right->column, collation);
  return true;
}

}  // namespace

// Takes the paired columns out of left and right, so the caller passes lists it owns, as checkJoin
// does with shallowCopies. The merged columns follow the order of names, not of the tables. With a
// null condition the pairs are made without building equalities.
IL2Atom* qviswJoinUsingColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right, IL1Atom* names,
                               IL2Atom** condition) {
  const std::vector<Place> lefts = walk(left);
  const std::vector<Place> rights = walk(right);
  std::vector<IL2Atom*> merged;
  IL2Atom* chain = nullptr;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell)) {
    NamedPair pair;
    if (!pairNamed(context, lefts, rights, il1ListItem(cell), condition ? &chain : nullptr, &pair)) continue;
    removeFrom(pair.left->table, pair.left->column);
    removeFrom(pair.right->table, pair.right->column);
    IL2Atom* column = copyAs(context, pair.left->column, IL2KindTableColumnDescr, pair.type, pair.left->column);
    // The merged column stands for the left one and keeps the right one here, so both sources can
    // be reached from it.
    il2SetSlot(column, IL2ColumnSlotSpare, pair.right->column);
    merged.push_back(column);
  }
  if (condition) *condition = qviswConjuncts(context, chain);
  return listOf(context, merged);
}

namespace {

// Moves column to position k of the first table's list (the former
// occupant to the column's place).
void moveToPosition(IL2Atom* tables, IL2Atom* column, int k) {
  IL2Atom* first = il2Slot(il2ListItem(tables, 0), IL2TableSlotColumns);
  if (k >= il2ListCount(first)) return;
  IL2Atom* occupant = il2ListItem(first, k);
  if (occupant == column) return;
  for (int i = 0; i < il2ListCount(tables); i++) {
    IL2Atom* columns = il2Slot(il2ListItem(tables, i), IL2TableSlotColumns);
    const int at = indexIn(columns, column);
    if (at < 0) continue;
    il2SetListItem(columns, at, occupant);
    il2SetListItem(first, k, column);
    return;
  }
}

}  // namespace

IL2Atom* qviswCorrespondingByColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right, IL1Atom* names,
                                     IL2Atom** condition) {
  const std::vector<Place> lefts = walk(left);
  const std::vector<Place> rights = walk(right);
  std::vector<IL2Atom*> result;
  IL2Atom* chain = nullptr;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell)) {
    NamedPair pair;
    if (!pairNamed(context, lefts, rights, il1ListItem(cell), condition ? &chain : nullptr, &pair)) continue;
    // The next free position, counted from the pairs made so far, so a name that failed leaves no
    // gap. Both sides get the column at the same index, which lines the operands up by position.
    const int k = int(result.size());
    // This reorders the operand's own descriptor list, since checkSetOperation passes it without
    // copying. The snapshots above still hold the original order, so later names are found as
    // before.
    moveToPosition(left, pair.left->column, k);
    moveToPosition(right, pair.right->column, k);
    result.push_back(copyAs(context, pair.left->column, il2Kind(pair.left->column), pair.type, nullptr));
  }
  if (condition) *condition = qviswConjuncts(context, chain);
  return listOf(context, result);
}

// Pairs all names the sides share, in the left side's order, and lines both operands up as it
// goes. For left (a, b, c) and right (c, b) the result is (b, c); left becomes (b, c, a) and right
// (b, c).
IL2Atom* qviswCorrespondingColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right) {
  const std::vector<Place> lefts = walk(left);
  const std::vector<Place> rights = walk(right);
  std::vector<IL2Atom*> result;
  for (const Place& l : lefts) {
    for (const Place& r : rights) {
      if (!sameName(l.column, nameOf(r.column))) continue;
      IL2Atom* type = pairType(context, l.column, r.column, nullptr);
      const int k = int(result.size());
      moveToPosition(left, l.column, k);
      moveToPosition(right, r.column, k);
      result.push_back(copyAs(context, l.column, IL2KindTableColumnDescr, type, nullptr));
    }
  }
  // Operands with no common name add an error and give null, for which checkSetOperation puts in
  // an empty list.
  if (result.empty()) {
    qvsesSemanticError(context, QVERR_CORRESPONDING_NONE, "UNION|EXCEPT|INTERSECT");
    return nullptr;
  }
  return listOf(context, result);
}

IL2Atom* qviswSetOperationColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right, int count) {
  // Once the statement has any error, pairing by position is skipped, which avoids follow-on type
  // errors. The left operand's first column list itself is returned, not a copy.
  if (context->errorCount) return il2Slot(il2ListItem(left, 0), IL2TableSlotColumns);
  const std::vector<Place> lefts = walk(left);
  const std::vector<Place> rights = walk(right);
  std::vector<IL2Atom*> result;
  for (size_t i = 0; i < lefts.size() && i < rights.size() && int(i) < count; i++) {
    IL2Atom* l = lefts[i].column;
    IL2Atom* r = rights[i].column;
    IL2Atom* type = pairType(context, l, r, nullptr);
    IL2Atom* column = copyAs(context, l, IL2KindTableColumnDescr, type, nullptr);
    // The result column belongs to no stored table, so it must not keep the key copied from the
    // left column.
    il2SetSlot(column, IL2ColumnSlotKey, kNone);
    const char* name = nameOf(l);
    // Where the two sides disagree on the name, the left one is kept with an underscore in front:
    // a over b becomes _a, and a nameless left column becomes _. Where they agree, the copied name
    // stays.
    if (!sameName(l, nameOf(r))) {
      std::string renamed = std::string("_") + (name ? name : "");
      il2SetSlot(column, IL2ColumnSlotName, il2MakeStringFromText(context, renamed.c_str()));
    }
    result.push_back(column);
  }
  return listOf(context, result);
}

void qviswDumpTableDescriptors(const char* title, const IL2Atom* tables) {
  qvprPrintf("%s with %d tdescrs", title, il2ListCount(tables));
  for (int i = 0; i < il2ListCount(tables); i++) {
    const IL2Atom* table = il2ListItem(tables, i);
    const char* correlation = il2SlotStringText(table, IL2TableSlotCorrelationName);
    const auto address = reinterpret_cast<uintptr_t>(table);
    // Two calls because the correlation name may be null, which must not be passed to %s; the
    // column name below is guarded for the same reason.
    if (correlation)
      qvprPrintf("0x%" PRIxPTR " %d %s", address, il2SlotInt(table, IL2TableSlotKey), correlation);
    else
      qvprPrintf("0x%" PRIxPTR " %d <null>", address, il2SlotInt(table, IL2TableSlotKey));
    const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
    for (int c = 0; c < il2ListCount(columns); c++) {
      const IL2Atom* column = il2ListItem(columns, c);
      const char* name = nameOf(column);
      qvprPrintf("  %d %d %s type %d", il2Kind(column), il2SlotInt(column, IL2ColumnSlotPosition),
                 name ? name : "<null>", il2TypeCode(il2Slot(column, IL2ColumnSlotType)));
    }
  }
  qvprPrintf("Done");
}
