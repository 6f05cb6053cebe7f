/*
 * Turns the parse tree (IL1) of one SELECT into a checked IL2 tree: names become column
 * descriptors, result columns get types and positions, and the grouping rules are enforced.
 * qviswCheckQuerySpecification drives the work; it checks LIMIT and FROM in the caller's context,
 * then pushes a scope over the FROM tables for the other clauses. What the checks meet goes into
 * the context's referencedObjects list, in order and bracketed by start and end markers, and later
 * passes read index ranges of that list instead of the tree. The order of recording is therefore
 * part of the contract. Errors are recorded on the context and checking mostly goes on, so several
 * steps test errorCount first.
 */
#include "QVCheckSelect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckScope.h"
#include "QVCheckStatement.h"
#include "QVCheckTables.h"
#include "QVCollations.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr int32_t kSetCount = 2;           // IL2SetFunction's code of COUNT(x)
constexpr int32_t kQuantifierDistinct = 9; // DISTINCT as the parser records it
constexpr int kSelectItemKind = 169;       // <value> [AS name]
constexpr int kTableStarKind = 168;        // <qualifier>.*

// Parse slots of a query specification.
enum : int {
  kSpecTag = 1,
  // Null stands for a bare `*`; qviswCheckSelectList then takes the columns of the FROM tables.
  kSpecItems = 2,
  kSpecFrom = 3,
  kSpecWhere = 4,
  kSpecGroupBy = 5,
  kSpecHaving = 6,
  kSpecLimit = 8,
  kSpecHierarchy = 9,
};

const char* columnName(const IL2Atom* column) { return il2SlotStringText(column, IL2ColumnSlotName); }

bool sameName(const char* a, const char* b) { return qviswSameName(a, b); }

// A range test: it relies on the column descriptor kinds being numbered without a gap, so a new
// kind placed between these two counts as a column in checkGrouping.
bool isColumnDescr(const IL2Atom* node) {
  const int kind = il2Kind(node);
  return kind >= IL2KindRootColumnDescr && kind <= IL2KindTableColumnDescr;
}

// Makes no bounds test of its own; callers keep i below objectCount or below a bound taken from
// it.
IL2Atom* objectAt(QVExecuteContext* context, int i) {
  return static_cast<IL2Atom*>(qvaObjectAtIndex(context->referencedObjects, i));
}
// The list may not exist until something is recorded, which counts as zero objects.
int objectCount(QVExecuteContext* context) {
  return context->referencedObjects ? qvaCount(context->referencedObjects) : 0;
}

// The list holds the same nodes, not copies, so a slot set later through one of them is seen
// through the list too. Callers that want null for "nothing" test for empty before calling.
IL2Atom* listOf(QVExecuteContext* context, const std::vector<IL2Atom*>& items) {
  IL2Atom* list = il2MakeList(context, uint32_t(items.size()));
  for (size_t i = 0; i < items.size(); i++) il2SetListItem(list, int(i), items[i]);
  return list;
}

// The scopes of column look-ups: the given one, then those of the enclosing
// contexts, never past a view's stored query.
template <typename Visit>
void forEachScope(QVExecuteContext* context, IL2Atom* first, Visit visit) {
  // Level 0 is the given list and each further distinct list adds one, so callers read level > 0
  // as "belongs to an enclosing query".
  int level = 0;
  IL2Atom* previous = first;
  if (first && visit(first, level)) return;
  for (QVExecuteContext* c = context; c; c = c->parent) {
    auto* list = static_cast<IL2Atom*>(c->checkList);
    // The starting context usually holds the list just visited as first, and a nested context may
    // share its parent's. Skipping these keeps one list from being searched twice and from being
    // taken for an outer scope: with first equal to the context's own list, the next different
    // list up the chain gets level 1.
    if (list && list != previous && list != first) {
      if (visit(list, ++level)) return;
      previous = list;
    }
    // Tested after the visit, so the list of the view's own context is still searched; only the
    // contexts around it are cut off.
    if (c->marker == IL2KindCreateView) return;
  }
}

// Matches of an unqualified name in one scope (several: 227, the last).
IL2Atom* findInScope(QVExecuteContext* context, IL2Atom* tables, const char* name, IL2Atom** table) {
  IL2Atom* found = nullptr;
  int matches = 0;
  // Kept between calls to reuse its memory; its contents mean something only until the next
  // look-up on this thread.
  thread_local std::vector<QVScopeMatch> indexed;
  // A true result is final even with no matches: found stays null and the descriptors are not
  // walked, so the caller moves on to the next scope.
  if (qviswScopeLookup(tables, name, &indexed)) {
    for (const QVScopeMatch& match : indexed) {
      found = match.column;
      *table = match.table;
    }
    if (indexed.size() > 1) qvsesSemanticError(context, QVERR_AMBIGUOUS_COLUMN, name);
    return found;
  }
  const int tableCount = il2ListCount(tables);
  for (int t = 0; t < tableCount; t++) {
    IL2Atom* descriptor = il2ListItem(tables, t);
    const IL2Atom* columns = il2Slot(descriptor, IL2TableSlotColumns);
    const int columnCount = il2ListCount(columns);
    for (int c = 0; c < columnCount; c++) {
      IL2Atom* column = il2ListItem(columns, c);
      if (!sameName(columnName(column), name)) continue;
      found = column;
      *table = descriptor;
      matches++;
    }
  }
  if (matches > 1) qvsesSemanticError(context, QVERR_AMBIGUOUS_COLUMN, name);
  return found;
}

// A column that is already an outer reference is handed back as it is, so no second wrapper is
// added here. The new node carries the column's type, the column itself and its table descriptor;
// markOuterReferences later compares that descriptor by address.
IL2Atom* outerReference(QVExecuteContext* context, IL2Atom* column, IL2Atom* table) {
  if (il2Kind(column) == IL2KindOuterReference) return column;
  return il2Make3(context, IL2KindOuterReference, il2Slot(column, IL2ColumnSlotType), column, table);
}

// A column descriptor as it stands in the select list (an outer reference
// becomes a table column standing for the outer one).
IL2Atom* asSelectColumn(QVExecuteContext* context, IL2Atom* column, int32_t position, const char* name) {
  if (il2Kind(column) != IL2KindOuterReference) return column;
  IL2Atom* outer = column;
  while (il2Kind(outer) == IL2KindOuterReference) outer = il2Slot(outer, IL2OuterReferenceSlotColumn);
  return il2MakeColumnDescr(context, IL2KindTableColumnDescr, il2Slot(outer, IL2ColumnSlotType), kNone, position,
                            name ? il2MakeStringFromText(context, name) : il2Slot(outer, IL2ColumnSlotName), kNone,
                            nullptr);
}

// Unwraps to the real column first, so a stands-for chain can be followed by standsForAny from one
// column descriptor to the next.
void setStandsFor(IL2Atom* column, IL2Atom* outer) {
  while (il2Kind(outer) == IL2KindOuterReference) outer = il2Slot(outer, IL2OuterReferenceSlotColumn);
  il2SetSlot(column, IL2ColumnSlotStandsFor, outer);
}

// Compares addresses, not names or keys: the same table listed twice in FROM has two descriptors,
// and only the one referred to matches.
bool containsItem(const IL2Atom* list, const IL2Atom* item) {
  for (int i = 0; i < il2ListCount(list); i++)
    if (il2ListItem(list, i) == item) return true;
  return false;
}

// A set function was recorded from index on (nested SELECTs not looked into).
bool setFunctionSince(QVExecuteContext* context, int from) {
  // qviswSkipNestedScope gives back `to` when the kind does not occur in the range. Averages have
  // a node kind of their own, so both kinds are looked for.
  const int to = objectCount(context);
  return qviswSkipNestedScope(context, from, to, IL2KindSetFunction) != to ||
         qviswSkipNestedScope(context, from, to, IL2KindAverage) != to;
}

// The index of the end marker matching the start marker at i.
int matchingEnd(QVExecuteContext* context, int i, int startKind, int endKind) {
  // The marker at i counts itself. With starts at 3 and 5 and ends at 7 and 9, depth runs 1, 2, 1,
  // 0 and the answer for 3 is 9. Without a matching end the result is the object count, one past
  // the last object, which ends a caller's loop; walkItems also caps it to its own range.
  int depth = 0;
  for (int k = i; k < objectCount(context); k++) {
    const int kind = il2Kind(objectAt(context, k));
    if (kind == startKind) depth++;
    if (kind == endKind && --depth == 0) return k;
  }
  return objectCount(context);
}

// The object at `from` is looked at too. `to` means not found, so a caller that assigns the result
// to its loop index simply runs out of range.
int nextOfKind(QVExecuteContext* context, int from, int to, int kind) {
  for (int k = from; k < to; k++)
    if (il2Kind(objectAt(context, k)) == kind) return k;
  return to;
}

// Copies an IL1 text into the parse zone: catalogue rows are released
// before the tree is read again.
IL1Atom* identifier(QVExecuteContext* context, const char* text, size_t length) {
  // The size leaves at least one byte beyond the text: 7 characters take 1 word of 8 bytes, 8
  // characters take 2.
  auto* copy = static_cast<char*>(il1AllocWords(context, uint32_t(length / 8 + 1)));
  if (length) memcpy(copy, text, length);
  return il1MakeIdentifier(context, nullptr, copy);
}

// Copies the bytes into a string, because the row is released before the text is used. A null
// column comes back as an empty string, so callers cannot tell the two apart.
std::string rowText(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const auto* bytes = reinterpret_cast<const char*>(qvtGetColumnValue(row, column, &length));
  return bytes ? std::string(bytes, length) : std::string();
}

// Also gives an empty string when no row has the key. The row, if found, is released only after
// its text was copied.
std::string nameOfKey(QVExecuteContext* context, int32_t slot, int32_t key, uint32_t column) {
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, slot), key);
  std::string text = row ? rowText(row, column) : std::string();
  if (row) qvtReleaseRow(row);
  return text;
}

// The qualifier `*` is replaced by for one FROM descriptor, or null.
IL1Atom* qualifierOf(QVExecuteContext* context, const IL2Atom* table) {
  // A correlation name hides the table's own name, so it is used alone, with no schema or
  // catalogue part.
  if (const char* correlation = il2SlotStringText(table, IL2TableSlotCorrelationName))
    return il1Make3(context, QVNODE_QUALIFIED_NAME, nullptr, nullptr, identifier(context, correlation, strlen(correlation)));
  const bool view = il2Kind(table) == IL2KindViewTable;
  const int32_t key = il2SlotInt(table, view ? IL2ViewTableSlotTableKey : IL2TableSlotKey);
  // Null here makes appendQualifiedItems write the columns without a qualifier. That happens for a
  // descriptor with no table key and for a non-view whose key equals its storage id.
  if (key == kNone || (!view && key == il2SlotInt(table, IL2TableSlotStorageId))) return nullptr;
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), key);
  if (!row) return nullptr;
  const int32_t catalog = qvcatIntColumn(row, 1);
  const int32_t schema = qvcatIntColumn(row, 2);
  const std::string name = rowText(row, 3);
  qvtReleaseRow(row);
  IL1Atom* schemaName = nullptr;
  IL1Atom* catalogName = nullptr;
  // Writes no more parts than the session's current schema and catalogue require. With current
  // catalogue 1 and schema 5, a table in 1/5 becomes `name`, one in 1/7 becomes `schema.name`, and
  // one in 2/7 becomes `catalogue.schema.name`. A foreign catalogue brings in the schema part as
  // well, since a catalogue cannot qualify a table without one.
  if (schema != context->schemaKey || catalog != context->catalogKey) {
    const std::string text = nameOfKey(context, QVBT_SCHEMATA, schema, 3);
    schemaName = identifier(context, text.data(), text.size());
  }
  if (catalog != context->catalogKey) {
    const std::string text = nameOfKey(context, QVBT_CATALOGS, catalog, 1);
    catalogName = identifier(context, text.data(), text.size());
  }
  return il1Make3(context, QVNODE_QUALIFIED_NAME, catalogName, schemaName, identifier(context, name.data(), name.size()));
}

// Select items naming each column of the descriptors, qualified; appended
// after *tail.
void appendQualifiedItems(QVExecuteContext* context, const IL2Atom* tables, IL1Atom** head, IL1Atom** tail) {
  // Head and tail must both be null for a new list; a null tail is what tells that the first cell
  // becomes the head. The references made for one table share a single qualifier node, and columns
  // without a name are left out because nothing could refer to them.
  for (int t = 0; t < il2ListCount(tables); t++) {
    const IL2Atom* table = il2ListItem(tables, t);
    IL1Atom* qualifier = qualifierOf(context, table);
    const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
    for (int c = 0; c < il2ListCount(columns); c++) {
      const char* name = columnName(il2ListItem(columns, c));
      if (!name) continue;
      IL1Atom* reference = il1Make2(context, QVNODE_COLUMN_REFERENCE, qualifier, identifier(context, name, strlen(name)));
      IL1Atom* cell = il1MakeList(context, il1Make2(context, kSelectItemKind, reference, nullptr));
      if (*tail)
        il1SetNext(*tail, cell);
      else
        *head = cell;
      *tail = cell;
    }
  }
}

// True while a view is being defined, but not while a stored view is expanded inside another
// query: there the tree is only read, and rewriting its stars would serve nothing that gets
// stored. A check definition counts as well.
bool inDefinition(QVExecuteContext* context) {
  return (qvecFindContext(context, IL2KindCreateView) && !qviswInViewExpansion(context)) ||
         qvecFindContext(context, IL2KindCheckDef);
}

// Gives a starred column the same bracketed form as a written item, so walkItems adds its mark to
// the summary and checkGrouping meets the column itself.
void recordItem(QVExecuteContext* context, IL2Atom* column) {
  qviswAddReferencedObject(context, il2Make1(context, IL2KindItemStart, QVMARK_ITEM_COLUMN));
  qviswAddReferencedObject(context, column);
  qviswAddReferencedObject(context, il2Make0(context, IL2KindItemEnd));
}

// A table of the current query's FROM given a correlation name, which
// replaces the table's own name there.
IL2Atom* namedUnderCorrelation(QVExecuteContext* context, int32_t tableKey) {
  // Searches the current query's table references only, not those of enclosing contexts. For `FROM
  // t x` the primary still holds the descriptor with the key of t, while the reference's own list
  // holds the one named x; the key is compared on the first and the second is returned. If t
  // occurs under several correlation names, the first one wins.
  const auto* references = static_cast<const IL2Atom*>(context->currentTableNode);
  for (int i = 0; i < il2ListCount(references); i++) {
    const IL2Atom* reference = il2ListItem(references, i);
    if (il2Kind(reference) != IL2KindTableReference) continue;
    const IL2Atom* primary = il2Slot(reference, IL2TableReferenceSlotPrimary);
    const IL2Atom* own = il2ListItem(il2Slot(primary, 2), 0);
    IL2Atom* shown = il2ListItem(il2Slot(reference, IL2TableReferenceSlotTables), 0);
    if (il2Kind(primary) != IL2KindTableName || !il2SlotStringText(shown, IL2TableSlotCorrelationName)) continue;
    const bool view = il2Kind(own) == IL2KindViewTable;
    if (il2SlotInt(own, view ? IL2ViewTableSlotTableKey : IL2TableSlotKey) == tableKey) return shown;
  }
  return nullptr;
}

IL2Atom* checkLimit(QVExecuteContext* context, IL1Atom* limit) {
  if (!limit) return nullptr;
  // The parser's limit must be a list of exactly two values. A value that is not numeric is
  // reported but still stored, so the pair is complete whenever it is returned.
  if (il1Kind(limit) != QVNODE_LIST || il1ListLength(limit) != 2) {
    qvsesSemanticError(context, QVERR_LIMIT_NOT_PAIR, nullptr);
    return nullptr;
  }
  IL2Atom* pair = il2MakeList(context, 2);
  int i = 0;
  for (IL1Atom* cell = limit; cell; cell = il1ListNext(cell), i++) {
    IL2Atom* value = qviswCheckValueExpression(context, il1ListItem(cell));
    if (!qvtypeIsNumeric(il2ExprTypeCode(value))) qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
    il2SetListItem(pair, i, value);
  }
  return pair;
}

// The FROM column a select column or grouping column stands for, through
// aliases and copies.
bool standsForAny(const IL2Atom* column, const std::vector<const IL2Atom*>& set) {
  // The guard bounds the walk to 64 columns, so a ring of stands-for links cannot hang it; a
  // column not found within that many steps counts as not grouped.
  for (int guard = 0; column && guard < 64; guard++) {
    for (const IL2Atom* item : set)
      if (item == column) return true;
    column = il2Slot(column, IL2ColumnSlotStandsFor);
  }
  return false;
}

// Every column reference of the select list and of HAVING outside a set
// function must be a grouping column (or an aggregate select column).
void checkGrouping(QVExecuteContext* context, int from, int to, const IL2Atom* groupBy) {
  // Collects each grouping column together with all it stands for. In `SELECT a AS x ... GROUP BY
  // x` the grouping column is the copy named x, which stands for the FROM column a. The select
  // item recorded a itself, before the copy was made, so a must be in the set for the item to
  // pass.
  std::vector<const IL2Atom*> grouped;
  for (int i = 0; i < il2ListCount(groupBy); i++)
    for (const IL2Atom* c = il2Slot(il2ListItem(groupBy, i), IL2GroupingColumnSlotColumn); c;
         c = il2Slot(c, IL2ColumnSlotStandsFor))
      grouped.push_back(c);
  for (int k = from; k < to; k++) {
    IL2Atom* object = objectAt(context, k);
    const int kind = il2Kind(object);
    // Columns recorded inside a nested query belong to that query's own grouping check, so the
    // whole bracket is stepped over.
    if (kind == IL2KindSelectStart) {
      k = matchingEnd(context, k, IL2KindSelectStart, IL2KindSelectEnd);
      continue;
    }
    // A set function's argument is recorded between the mark and the function node. Jumping to the
    // function exempts those columns, as they are read per row and not per group: in `SUM(b)`, b
    // need not be grouped.
    if (kind == IL2KindSetFunctionMark) {
      k = nextOfKind(context, k, to, IL2KindSetFunction);
      continue;
    }
    // A column of an enclosing query (recorded after its reference) has one
    // value for every group.
    if (kind == IL2KindOuterReference) {
      // The reference and the column it wraps are recorded as neighbours. Both must be passed
      // over, or the bare column would be tested next and reported as not grouped.
      if (k + 1 < to && objectAt(context, k + 1) == il2Slot(object, IL2OuterReferenceSlotColumn)) k++;
      continue;
    }
    if (!isColumnDescr(object)) continue;
    if (kind == IL2KindExpressionColumnDescr) {
      // An expression column belongs to no table, so its table slot holds the QVMARK_ITEM_ mark
      // instead. A column that is or contains a set function already has one value for each group.
      const int32_t mark = il2SlotInt(object, IL2ColumnSlotTable);
      if (mark == QVMARK_ITEM_SET_FUNCTION || mark == QVMARK_ITEM_OVER_SET_FUNCTIONS) continue;
    }
    if (!standsForAny(object, grouped)) {
      // Stops at the first ungrouped column, so a query gets this error once at the most from
      // here.
      qvsesSemanticError(context, QVERR_NOT_GROUPED, nullptr);
      return;
    }
  }
}

// Made without a name and with position 0; qviswCheckQuerySpecification sets the real position
// when the length of the select list is known. The mark goes into the table slot, as for visible
// expression columns.
IL2Atom* hiddenColumn(QVExecuteContext* context, IL2Atom* value, int32_t mark) {
  return il2MakeColumnDescr(context, IL2KindExpressionColumnDescr, qviswExpressionType(context, value), kNone, 0,
                            nullptr, mark, value);
}

// COUNT(DISTINCT x): x gets a hidden column of its own.
void countDistinct(QVExecuteContext* context, IL2Atom* function, std::vector<IL2Atom*>* hidden) {
  if (il2SlotInt(function, IL2SetFunctionSlotCode) != kSetCount ||
      il2SlotInt(function, IL2SetFunctionSlotFlag) != kQuantifierDistinct)
    return;
  IL2Atom* argument = il2Slot(function, IL2SetFunctionSlotArgument);
  const int kind = il2Kind(argument);
  IL2Atom* column = hiddenColumn(context, argument,
                                 kind == IL2KindTableColumnDescr || kind == IL2KindViewColumnDescr
                                     ? QVMARK_ITEM_COLUMN
                                     : QVMARK_ITEM_EXPRESSION);
  // The function and the hidden list share this node, so the position set later through the list
  // is the one the function sees.
  il2SetSlot(function, IL2SetFunctionSlotDistinct, column);
  hidden->push_back(column);
}

// The hidden columns set functions need, and the summary of the items
// recorded from `from` to `to`.
int32_t walkItems(QVExecuteContext* context, int from, int to, std::vector<IL2Atom*>* hidden) {
  // The marks are bits, and the result is the union over the items in the range, HAVING included.
  // Once an error is recorded, marks are still gathered but no hidden columns are made, since the
  // recorded objects may be incomplete.
  int32_t summary = 0;
  for (int i = from; i < to; i++) {
    IL2Atom* object = objectAt(context, i);
    if (il2Kind(object) == IL2KindSelectStart) {
      i = matchingEnd(context, i, IL2KindSelectStart, IL2KindSelectEnd);
      continue;
    }
    if (il2Kind(object) != IL2KindItemStart) continue;
    const int32_t mark = il2SlotInt(object, IL2ItemStartSlotMark);
    const int end = std::min(matchingEnd(context, i, IL2KindItemStart, IL2KindItemEnd), to);
    summary |= mark;
    if (context->errorCount) {
      i = end;
      continue;
    }
    if (mark == QVMARK_ITEM_SET_FUNCTION && end > i + 1) {
      // An item that is just a set function records that function last, right before its end
      // marker: for markers at 10 and 14 it is the object at 13.
      IL2Atom* function = objectAt(context, end - 1);
      if (il2Kind(function) == IL2KindSetFunction) countDistinct(context, function, hidden);
    } else if (mark == QVMARK_ITEM_OVER_SET_FUNCTIONS) {
      // An item computed from set functions needs its ingredients as columns of their own: each
      // set function, and each column outside one. For `COUNT(DISTINCT a) + b`, recorded from left
      // to right, the hidden columns are a, the count, then b.
      for (int k = i + 1; k < end; k++) {
        IL2Atom* inner = objectAt(context, k);
        switch (il2Kind(inner)) {
          case IL2KindSelectStart:
            k = matchingEnd(context, k, IL2KindSelectStart, IL2KindSelectEnd);
            break;
          case IL2KindSetFunctionMark:
            // Steps to just before the function, so that the loop's increment lands on it and its
            // own case below runs; the argument columns in between get no hidden column.
            // checkGrouping omits the -1 because it has nothing to do for the function itself.
            k = nextOfKind(context, k, end, IL2KindSetFunction) - 1;
            break;
          case IL2KindTableColumnDescr: case IL2KindViewColumnDescr:
            hidden->push_back(hiddenColumn(context, inner, QVMARK_ITEM_COLUMN));
            break;
          case IL2KindAverage:
            summary |= QVMARK_ITEM_OVER_SET_FUNCTIONS;
            break;
          case IL2KindSetFunction:
            summary |= QVMARK_ITEM_SET_FUNCTION;
            countDistinct(context, inner, hidden);
            hidden->push_back(hiddenColumn(context, inner, QVMARK_ITEM_SET_FUNCTION));
            break;
          default:
            break;
        }
      }
    }
    i = end;
  }
  return summary;
}

// The dependency flags of the query specifications that start from `from`
// on: an enclosing one marks itself when its own walk covers the range.
void markOuterReferences(QVExecuteContext* context, int from, int lastIndex) {
  // Holds the start markers of the queries around the current object, innermost last. Whatever
  // depends on an outside row is charged to all of them, not just the innermost, because each may
  // contain the dependency.
  std::vector<IL2Atom*> open;
  for (int i = from; i <= lastIndex && i < objectCount(context); i++) {
    IL2Atom* object = objectAt(context, i);
    switch (il2Kind(object)) {
      case IL2KindSelectStart: {
        // A finished nested query without the flag holds nothing that
        // depends on a row outside it.
        const int32_t end = il2WordCount(object) > 4 ? il2SlotInt(object, IL2SelectStartSlotEnd) : 0;
        // Jumping to the end marker leaves the stack balanced, as this start was never pushed and
        // its end is not seen. An end of 0 means the query is still being checked, so it is
        // walked. The query at `from` is exempt: its own flags are what this walk has to find.
        if (i != from && end > i && !(il2SlotInt(object, IL2SelectStartSlotFlags) & QVSELECT_OUTER_ROW_FLAG)) {
          i = end;
          break;
        }
        open.push_back(object);
        break;
      }
      case IL2KindSelectEnd:
        if (!open.empty()) open.pop_back();
        break;
      case IL2KindOuterReference: {
        const IL2Atom* table = il2Slot(object, IL2OuterReferenceSlotTable);
        // Take a query over t with a subquery that refers to t.a. Both are open at the reference,
        // so both get the outer-row flag, but only the query whose FROM list holds that descriptor
        // of t gets the own-table flag too.
        for (IL2Atom* start : open) {
          int32_t flags = il2SlotInt(start, IL2SelectStartSlotFlags) | QVSELECT_OUTER_ROW_FLAG;
          if (containsItem(il2Slot(start, IL2SelectStartSlotTables), table)) flags |= QVSELECT_OWN_TABLE_FLAG;
          il2SetSlot(start, IL2SelectStartSlotFlags, flags);
        }
        break;
      }
      // The value comes from outside the query, so the open queries are flagged as for an outer
      // row, but there is no table that could be their own.
      case IL2KindRoutineParameter: case IL2KindSessionVariable:
        for (IL2Atom* start : open)
          il2SetSlot(start, IL2SelectStartSlotFlags, il2SlotInt(start, IL2SelectStartSlotFlags) | QVSELECT_OUTER_ROW_FLAG);
        break;
      default:
        break;
    }
  }
}

// The WHERE condition as conjuncts; not checked while preparing.
IL2Atom* checkWhere(QVExecuteContext* context, IL1Atom* where) {
  if (!where || context->prepareMode == QVPREPARE_INSIDE) return nullptr;
  return qviswConjuncts(context, qviswCheckSearchCondition(context, where));
}

}  // namespace

// Works on index ranges of the recorded objects: startIndex is the query's start marker, n1 the
// first object after FROM, n2 the first after HAVING. Select items and HAVING lie between n1 and
// n2, which is the range the grouping and set function rules look at. The result has the given
// kind and holds the row type, the tables it shows to its surroundings, the specification and the
// summary bits.
IL2Atom* qviswCheckQuerySpecification(QVExecuteContext* context, IL1Atom* node, int kind) {
  // Checked before the start marker is recorded and before the scope is pushed. Names in LIMIT
  // therefore cannot mean columns of this query, and its objects do not count as part of it.
  IL2Atom* limit = checkLimit(context, il1Child(node, kSpecLimit));
  // Slot 3 gets the index of the end marker: a walk of an enclosing query
  // steps over a nested one that depends on nothing outside it.
  IL2Atom* start = il2Make3(context, IL2KindSelectStart, nullptr, 0, 0);
  const int startIndex = qviswAddReferencedObject(context, start);
  IL2Atom* from = qviswCheckFromClause(context, il1Child(node, kSpecFrom));
  IL2Atom* fromTables = il2Slot(from, IL2FromClauseSlotTables);
  // Set as soon as the tables are known: markOuterReferences reads this slot to tell a query's own
  // tables from outer ones.
  il2SetSlot(start, IL2SelectStartSlotTables, fromTables);
  const int n1 = objectCount(context);
  IL2Atom* selectList = nullptr;
  IL2Atom* groupBy = nullptr;
  IL2Atom* having = nullptr;
  IL2Atom* where = nullptr;
  IL2Atom* connectBy = nullptr;
  int n2 = n1;
  {
    // The block ends the scope before the passes below. They use the parent context, which keeps
    // the objects recorded through c, so n1 and n2 stay valid indexes.
    QVCheckScope scope(context, IL2KindSelect, fromTables, il2Slot(from, IL2FromClauseSlotReferences));
    QVExecuteContext* c = scope.context;
    // Has to come first: GROUP BY and HAVING look up their names among the select columns built
    // here.
    selectList = qviswCheckSelectList(c, fromTables, node);
    groupBy = qviswCheckGroupBy(c, il1Child(node, kSpecGroupBy), from, selectList, n1);
    having = qviswCheckHaving(c, il1Child(node, kSpecHaving), selectList);
    // Taken before WHERE and CONNECT BY are checked, so their columns fall outside the range.
    // `SELECT a ... WHERE b = 1 GROUP BY a` is fine although b is not grouped.
    n2 = objectCount(c);
    if (groupBy && !c->errorCount) checkGrouping(c, n1, n2, groupBy);
    where = checkWhere(c, il1Child(node, kSpecWhere));
    if (IL1Atom* hierarchy = il1Child(node, kSpecHierarchy)) connectBy = qviswCheckConnectBy(c, hierarchy);
    // Closes the bracket and stores its index in the start marker. This must happen before the
    // query around this one is walked, or that walk could not step over it.
    il2SetSlot(start, IL2SelectStartSlotEnd, qviswAddReferencedObject(c, il2Make0(c, IL2KindSelectEnd)));
  }
  std::vector<IL2Atom*> hidden;
  int32_t summary = walkItems(context, n1, n2, &hidden);
  markOuterReferences(context, startIndex, objectCount(context) - 1);
  // Without GROUP BY the whole input is one group, so a select list may not combine set functions
  // with plain columns: `SELECT a, COUNT(x)` gathers both the column and the set function bit and
  // is reported. With GROUP BY, checkGrouping decides instead.
  if (!groupBy && (summary & (QVMARK_ITEM_SET_FUNCTION | QVMARK_ITEM_OVER_SET_FUNCTIONS)) &&
      (summary & (QVMARK_ITEM_COLUMN | QVMARK_ITEM_EXPRESSION | 16)))
    qvsesSemanticError(context, QVERR_SET_FUNCTIONS_MIXED, nullptr);
  // The dependency flags share the summary word with the item marks, so they are added only after
  // the test above has read the marks.
  summary |= il2SlotInt(start, IL2SelectStartSlotFlags);
  const int selectCount = il2ListCount(selectList);
  // Hidden columns are numbered on from the visible ones: with 2 select columns and 3 hidden ones
  // they get positions 3, 4 and 5.
  for (size_t i = 0; i < hidden.size(); i++)
    il2SetSlot(hidden[i], IL2ColumnSlotPosition, int32_t(selectCount + int(i) + 1));
  IL2Atom* spec = il2MakeN(context, IL2KindQuerySpec, 8);
  il2SetSlot(spec, IL2QuerySpecSlotHiddenColumns, hidden.empty() ? nullptr : listOf(context, hidden));
  il2SetSlot(spec, IL2QuerySpecSlotFrom, from);
  il2SetSlot(spec, IL2QuerySpecSlotWhere, where);
  il2SetSlot(spec, IL2QuerySpecSlotGroupBy, groupBy);
  il2SetSlot(spec, IL2QuerySpecSlotHaving, having);
  il2SetSlot(spec, IL2QuerySpecSlotLimit, limit);
  il2SetSlot(spec, IL2QuerySpecSlotConnectBy, connectBy);
  // A table-level query shows its FROM descriptors as they are; otherwise the surroundings see a
  // single derived table made of the select columns.
  IL2Atom* tables = il1SlotValue(node, kSpecTag) == QVQUERY_TABLE_LEVEL
                        ? fromTables
                        : listOf(context, {qviswDerivedTable(context, selectList, nullptr)});
  return il2Make4(context, kind, qviswRowType(context), tables, spec, summary);
}

IL2Atom* qviswCheckSelectList(QVExecuteContext* context, IL2Atom* fromTables, IL1Atom* node) {
  IL1Atom* items = il1Child(node, kSpecItems);
  std::vector<IL2Atom*> result;
  if (!items) {
    // Rewrites the parse node only; the columns of this check still come from the FROM descriptors
    // below.
    if (inDefinition(context)) qviswExpandStarInDefinition(context, node, fromTables);
    IL2Atom* columns = qviswFlattenColumns(context, fromTables);
    for (int i = 0; i < il2ListCount(columns); i++) {
      IL2Atom* column = il2ListItem(columns, i);
      qvpchkCheckColumnPrivilege(context, column, QVPCHK_SELECT);
      recordItem(context, column);
    }
    return columns;
  }
  const bool definition = inDefinition(context);
  IL1Atom* previous = nullptr;
  int32_t position = 1;
  for (IL1Atom* cell = items; cell; previous = cell, cell = il1ListNext(cell)) {
    IL1Atom* item = il1ListItem(cell);
    if (il1Kind(item) == kTableStarKind) {
      bool outer = false;
      IL2Atom* table = nullptr;
      IL2Atom* columns = qviswFindQualifiedColumns(context, il1Child(item, 1), &outer, &table);
      if (!table) {
        qvsesSemanticError(context, QVERR_QUALIFIER_STAR, nullptr);
        continue;
      }
      for (int i = 0; i < il2ListCount(columns); i++, position++) {
        IL2Atom* column = il2ListItem(columns, i);
        recordItem(context, column);
        result.push_back(column);
      }
      // Left alone after an error, so a definition that has failed is not rewritten further.
      if (definition && !context->errorCount) {
        // The stored definition names the columns: the item becomes one
        // qualified reference per column.
        IL1Atom* head = nullptr;
        IL1Atom* tail = nullptr;
        IL2Atom* one = listOf(context, {table});
        appendQualifiedItems(context, one, &head, &tail);
        if (head) {
          // Splices the new cells in place of the star. For `a, t.*, b` with t(x, y), t.y is
          // linked to b and a to t.x; with no item before the star, the node itself gets the new
          // head.
          il1SetNext(tail, il1ListNext(cell));
          if (previous)
            il1SetNext(previous, head);
          else
            il1SetChild(node, kSpecItems, head);
          // Goes on from the last new cell, so that it becomes `previous` and b comes next. The
          // new cells are not checked again. If `previous` were the removed star cell, a second
          // star after it would be linked into a list nobody reads.
          cell = tail;
        }
      }
      continue;
    }
    // The mark is provisional: whether the item is a plain column or an expression is known only
    // after the check, but the marker has to precede what the check records. It is corrected below
    // from the mark in the expression column's table slot.
    IL2Atom* startMarker = il2Make1(context, IL2KindItemStart, QVMARK_ITEM_COLUMN);
    qviswAddReferencedObject(context, startMarker);
    IL2Atom* column = qviswCheckSelectItem(context, static_cast<IL2Atom*>(context->checkList), item, position);
    qviswAddReferencedObject(context, il2Make0(context, IL2KindItemEnd));
    if (il2Kind(column) == IL2KindExpressionColumnDescr)
      il2SetSlot(startMarker, IL2ItemStartSlotMark, il2SlotInt(column, IL2ColumnSlotTable));
    if (il2Kind(column) == IL2KindOuterReference) {
      IL2Atom* outer = column;
      const char* alias = il1NodeText(il1Child(item, 2));
      column = asSelectColumn(context, outer, position, alias);
      setStandsFor(column, outer);
    }
    // A failed item is left out of the result, but the position still advances, so later generated
    // names keep the number of their written place.
    if (column) result.push_back(column);
    position++;
  }
  for (IL2Atom* column : result) qvpchkCheckColumnPrivilege(context, column, QVPCHK_SELECT);
  return listOf(context, result);
}

IL2Atom* qviswCheckSelectItem(QVExecuteContext* context, IL2Atom* tables, IL1Atom* item, int32_t position) {
  IL1Atom* value = il1Kind(item) == kSelectItemKind ? il1Child(item, 1) : item;
  const char* alias = il1Kind(item) == kSelectItemKind ? il1NodeText(il1Child(item, 2)) : nullptr;
  IL1Atom* collate = nullptr;
  // COLLATE directly on a column is taken apart here, so that the column is found and recorded as
  // a plain reference. COLLATE on other values goes through the expression check further down.
  if (il1Kind(value) == QVNODE_COLLATE && il1Kind(il1Child(value, 2)) == QVNODE_COLUMN_REFERENCE) {
    collate = il1Child(value, 3);
    value = il1Child(value, 2);
  }
  if (il1Kind(value) == QVNODE_COLUMN_REFERENCE) {
    IL2Atom* table = nullptr;
    IL2Atom* column = qviswFindColumnReference(context, tables, value, &table);
    if (!column) {
      qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, il1NodeText(il1Child(value, 2)));
      return nullptr;
    }
    qviswAddReferencedObject(context, column);
    // The wrapped column must follow its reference immediately; checkGrouping recognises the pair
    // by this order.
    if (il2Kind(column) == IL2KindOuterReference) qviswAddReferencedObject(context, il2Slot(column, 2));
    // An expression computed by a table of the scope is an ordinary column to this query. As a
    // table column the copy keeps the item's mark at QVMARK_ITEM_COLUMN; left as an expression, it
    // would pass on the mark of the query that computed it.
    if (il2Kind(column) == IL2KindExpressionColumnDescr) {
      IL2Atom* copy = il2CopyNode(context, column);
      il2SetKind(copy, IL2KindTableColumnDescr);
      il2SetSlot(copy, IL2ColumnSlotStandsFor, column);
      column = copy;
    }
    if (collate) {
      IL2Atom* type = il2Slot(column, IL2ColumnSlotType);
      IL2Atom* collation = qviswCheckCollateClause(context, collate, type);
      if (collation && type) {
        // The type node is shared with the column descriptor, so it is copied before the collation
        // is put in; changing it in place would alter the collation for other uses of the column.
        // Character types keep their collation in the scale slot, which qviswCheckGroupBy reads as
        // well.
        type = il2CopyNode(context, type);
        il2SetSlot(type, IL2TypeSlotScale, collation);
        il2SetSlot(type, IL2TypeSlotCoercibility, IL2CoercibilityExplicit);
      }
      IL2Atom* name = alias ? il2MakeStringFromText(context, alias) : il2Slot(column, IL2ColumnSlotName);
      return il2MakeColumnDescr(context, IL2KindExpressionColumnDescr, type, kNone, position, name,
                                QVMARK_ITEM_EXPRESSION, column);
    }
    // The alias goes on a copy, because the original descriptor is still looked up by its own name
    // in WHERE and elsewhere. Outer references pass through unnamed; qviswCheckSelectList gives
    // them the alias when it turns them into table columns.
    if (alias && il2Kind(column) != IL2KindOuterReference) {
      IL2Atom* copy = il2CopyNode(context, column);
      il2SetSlot(copy, IL2ColumnSlotName, il2MakeStringFromText(context, alias));
      il2SetSlot(copy, IL2ColumnSlotStandsFor, column);
      column = copy;
    }
    return column;
  }
  char generated[16];
  // Names an item without an alias by its position: the seventh becomes _C007. The buffer has room
  // for the longest int.
  snprintf(generated, sizeof generated, "_C%03d", int(position));
  // Taken before the check, so that setFunctionSince sees just what this expression records.
  const int from = objectCount(context);
  IL2Atom* expression = qviswCheckValueExpression(context, value);
  // A list of one value counts as that value. A longer list has no single value and ends in the
  // error below.
  if (il2Kind(expression) == IL2KindList && il2ListCount(expression) == 1) expression = il2ListItem(expression, 0);
  int32_t mark = QVMARK_ITEM_EXPRESSION;
  if (expression && il2Kind(expression) != IL2KindList && qviswHasValueType(context, expression)) {
    // Tells a bare set function from an expression over one, since walkItems treats them
    // differently: the function at the top is itself the result column, while one inside an
    // expression needs a hidden column. Set functions in a subquery of the item do not count.
    if (il2Kind(expression) == IL2KindSetFunction)
      mark = QVMARK_ITEM_SET_FUNCTION;
    else if (il2Kind(expression) == IL2KindAverage || setFunctionSince(context, from))
      mark = QVMARK_ITEM_OVER_SET_FUNCTIONS;
  } else {
    qvsesSemanticError(context, QVERR_NO_VALUE_TYPE, nullptr);
  }
  return il2MakeColumnDescr(context, IL2KindExpressionColumnDescr, qviswExpressionType(context, expression), kNone,
                            position, il2MakeStringFromText(context, alias ? alias : generated), mark, expression);
}

IL2Atom* qviswCheckGroupBy(QVExecuteContext* context, IL1Atom* items, IL2Atom*, IL2Atom* selectList, int32_t) {
  if (!items || context->prepareMode == QVPREPARE_INSIDE) return nullptr;
  std::vector<IL2Atom*> grouping;
  std::vector<int> seen;
  for (IL1Atom* cell = items; cell; cell = il1ListNext(cell)) {
    IL1Atom* item = il1ListItem(cell);
    IL1Atom* collate = nullptr;
    if (il1Kind(item) == QVNODE_COLLATE) {
      collate = il1Child(item, 3);
      item = il1Child(item, 2);
    }
    const char* name = il1NodeText(il1Child(item, 2));
    int index = -1;
    // Finds the grouping column by its name in the select list, where an alias has replaced the
    // column's own name. The first match wins.
    for (int i = 0; i < il2ListCount(selectList) && index < 0; i++)
      if (sameName(columnName(il2ListItem(selectList, i)), name)) index = i;
    if (index < 0) {
      qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
      continue;
    }
    // A repeated column adds nothing to the grouping: `GROUP BY a, a` gives one grouping column.
    bool repeated = false;
    for (int s : seen) repeated = repeated || s == index;
    if (repeated) continue;
    seen.push_back(index);
    IL2Atom* column = il2ListItem(selectList, index);
    IL2Atom* type = il2Slot(column, IL2ColumnSlotType);
    // An explicit COLLATE wins over the collation of the column's type; types that are not
    // character types have none. The zero-based index of the select column is stored along with
    // it.
    IL2Atom* collation = collate ? qviswCheckCollateClause(context, collate, type)
                                 : (qviswIsCharacterTypeNode(type) ? il2Slot(type, IL2TypeSlotScale) : nullptr);
    grouping.push_back(il2Make3(context, IL2KindGroupingColumn, column, collation, index));
  }
  return grouping.empty() ? nullptr : listOf(context, grouping);
}

IL2Atom* qviswCheckHaving(QVExecuteContext* context, IL1Atom* condition, IL2Atom* selectList) {
  if (!condition || context->prepareMode == QVPREPARE_INSIDE) return nullptr;
  // For the time of the check the scope shows one derived table of the select columns instead of
  // the FROM tables, so unqualified names in HAVING mean result columns first. The list must be
  // put back before returning, since WHERE is checked afterwards in the same context.
  void* saved = context->checkList;
  context->checkList = listOf(context, {qviswDerivedTable(context, selectList, nullptr)});
  il2SetSlot(il2ListItem(static_cast<IL2Atom*>(context->checkList), 0), IL2TableSlotClass, IL2TableClassBase);
  // Brackets the condition like a select item, which lets walkItems find the set functions in it.
  // It starts as a plain expression and is marked again below if a set function was recorded, so
  // that the function gets its hidden column.
  IL2Atom* start = il2Make1(context, IL2KindItemStart, QVMARK_ITEM_EXPRESSION);
  qviswAddReferencedObject(context, start);
  const int from = objectCount(context);
  IL2Atom* checked = qviswCheckSearchCondition(context, condition);
  if (setFunctionSince(context, from)) il2SetSlot(start, IL2ItemStartSlotMark, QVMARK_ITEM_OVER_SET_FUNCTIONS);
  qviswAddReferencedObject(context, il2Make0(context, IL2KindItemEnd));
  context->checkList = saved;
  return checked;
}

// Tries three readings in turn: a correlation name, a table shown under its own name, then a table
// hidden by a correlation name, which is an error. Each goes from the innermost scope outwards and
// stops at the first match. *outer tells whether the match lies in an enclosing query; a null
// *table means nothing matched.
IL2Atom* qviswFindQualifiedColumns(QVExecuteContext* context, IL1Atom* qualifier, bool* outer, IL2Atom** table) {
  *outer = false;
  *table = nullptr;
  IL2Atom* columns = nullptr;
  if (il1Kind(qualifier) == QVNODE_QUALIFIED_NAME) {
    const char* name = il1NodeText(il1Child(qualifier, 3));
    const bool schema = il1Child(qualifier, 2) || il1Child(qualifier, 1);
    forEachScope(context, static_cast<IL2Atom*>(context->checkList), [&](IL2Atom* tables, int level) {
      for (int t = 0; t < il2ListCount(tables); t++) {
        IL2Atom* descriptor = il2ListItem(tables, t);
        if (!sameName(il2SlotStringText(descriptor, IL2TableSlotCorrelationName), name)) continue;
        // A correlation name cannot take a schema or catalogue part. The table is still returned
        // after the error, so that checking can go on.
        if (schema) qvsesSemanticError(context, QVERR_CORRELATED_TABLE, name);
        *outer = level > 0;
        *table = descriptor;
        columns = il2Slot(descriptor, IL2TableSlotColumns);
        return true;
      }
      return false;
    });
    if (*table) return columns;
  }
  QVResolvedName resolved{};
  const int found = qviswResolveTableName(context, qualifier, &resolved);
  if (resolved.row) qvtReleaseRow(resolved.row);
  if (!found) return nullptr;
  // Left for qviswCheckColumnReference, which checks the privilege on this table. A match by
  // correlation name returns earlier and does not set it.
  context->tableRefCheckWord = resolved.objectKey;
  // A table under a correlation name does not show its own name: a query
  // around it that names the table plainly is the one meant, as in a
  // subquery over the table an UPDATE or DELETE changes.
  forEachScope(context, static_cast<IL2Atom*>(context->checkList), [&](IL2Atom* tables, int level) {
    for (int t = 0; t < il2ListCount(tables); t++) {
      IL2Atom* descriptor = il2ListItem(tables, t);
      const bool view = il2Kind(descriptor) == IL2KindViewTable;
      if (il2SlotInt(descriptor, view ? IL2ViewTableSlotTableKey : IL2TableSlotKey) != resolved.objectKey ||
          il2SlotStringText(descriptor, IL2TableSlotCorrelationName))
        continue;
      *outer = level > 0;
      *table = descriptor;
      columns = il2Slot(descriptor, IL2TableSlotColumns);
      return true;
    }
    return false;
  });
  if (*table) return columns;
  // The current query has the table, but under another name, as with `t.a` over `FROM t x`. The
  // error is recorded and the columns are returned anyway, so the reference does not also fail as
  // unknown.
  if (IL2Atom* shown = namedUnderCorrelation(context, resolved.objectKey)) {
    qvsesSemanticError(context, QVERR_CORRELATED_TABLE, resolved.name);
    *table = shown;
    return il2Slot(shown, IL2TableSlotColumns);
  }
  // The second search took any table with this key that shows its own name, so a match here is one
  // hidden by a correlation name.
  forEachScope(context, static_cast<IL2Atom*>(context->checkList), [&](IL2Atom* tables, int level) {
    for (int t = 0; t < il2ListCount(tables); t++) {
      IL2Atom* descriptor = il2ListItem(tables, t);
      const bool view = il2Kind(descriptor) == IL2KindViewTable;
      if (il2SlotInt(descriptor, view ? IL2ViewTableSlotTableKey : IL2TableSlotKey) != resolved.objectKey) continue;
      if (il2SlotStringText(descriptor, IL2TableSlotCorrelationName))
        qvsesSemanticError(context, QVERR_CORRELATED_TABLE, resolved.name);
      *outer = level > 0;
      *table = descriptor;
      columns = il2Slot(descriptor, IL2TableSlotColumns);
      return true;
    }
    return false;
  });
  return columns;
}

IL2Atom* qviswFindColumnReference(QVExecuteContext* context, IL2Atom* tables, IL1Atom* reference, IL2Atom** table) {
  const char* name = il1NodeText(il1Child(reference, 2));
  *table = nullptr;
  if (IL1Atom* qualifier = il1Child(reference, 1)) {
    bool outer = false;
    IL2Atom* holder = nullptr;
    IL2Atom* columns = qviswFindQualifiedColumns(context, qualifier, &outer, &holder);
    IL2Atom* found = columns ? qviswFindColumn(context, columns, name) : nullptr;
    // *table stays null when the qualifier matches but the column does not exist.
    if (!found) return nullptr;
    *table = holder;
    return outer ? outerReference(context, found, holder) : found;
  }
  IL2Atom* found = nullptr;
  bool outer = false;
  if (context->joinCheckWord == QVSORT_KEY_LOOKUP) return findInScope(context, tables, name, table);
  // Stops at the first scope that has the name, so an inner column hides an outer one of the same
  // name, and ambiguity is judged within one scope only.
  forEachScope(context, tables, [&](IL2Atom* scope, int level) {
    found = findInScope(context, scope, name, table);
    outer = level > 0;
    return found != nullptr;
  });
  return found && outer ? outerReference(context, found, *table) : found;
}

IL2Atom* qviswCheckColumnReference(QVExecuteContext* context, IL1Atom* reference) {
  // Cleared first, so that a key found afterwards comes from this look-up and not from an earlier
  // one.
  context->tableRefCheckWord = kNone;
  IL2Atom* table = nullptr;
  IL2Atom* result = qviswFindColumnReference(context, static_cast<IL2Atom*>(context->checkList), reference, &table);
  if (!result) {
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, il1NodeText(il1Child(reference, 2)));
    return nullptr;
  }
  qviswAddReferencedObject(context, result);
  IL2Atom* column = result;
  if (il2Kind(result) == IL2KindOuterReference) {
    // Privileges are checked on the real column, while the caller gets the outer reference back.
    // The pair is recorded in the order checkGrouping expects.
    column = il2Slot(result, IL2OuterReferenceSlotColumn);
    qviswAddReferencedObject(context, column);
  }
  qvpchkCheckColumnPrivilege(context, column, QVPCHK_SELECT);
  // Set only when the reference named its table directly; the check is skipped inside an
  // IL2KindSetColumnMatch context.
  if (context->tableRefCheckWord != kNone && !qvecFindContext(context, IL2KindSetColumnMatch))
    qvpchkCheckTablePrivilege(context, context->tableRefCheckWord, QVPCHK_SELECT);
  return result;
}

void qviswExpandStarInDefinition(QVExecuteContext* context, IL1Atom* node, IL2Atom* fromTables) {
  // After an error the descriptors may be incomplete, so the star is kept rather than replaced by
  // a partial list.
  if (context->errorCount) return;
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  appendQualifiedItems(context, fromTables, &head, &tail);
  il1SetChild(node, kSpecItems, head);
}

void qviswMarkOuterReferences(QVExecuteContext* context, int32_t lastIndex) {
  // Starts at the first recorded object, so queries at all levels up to and including lastIndex
  // are covered, apart from finished ones known to depend on nothing outside.
  markOuterReferences(context, 0, lastIndex);
}

namespace {

bool isComparison(const IL2Atom* node) {
  const int kind = il2Kind(node);
  return kind == IL2KindBooleanComparison || kind == IL2KindComparison || kind == IL2KindNumericComparison ||
         kind == IL2KindCharacterComparison;
}

bool isBoolean(const IL2Atom* node) { return il2ExprTypeCode(node) == QVTypeBoolean; }

}  // namespace

IL2Atom* qviswCheckConnectBy(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* start = nullptr;
  if (IL1Atom* startWith = il1Child(node, 1)) {
    // START WITH is optional; without it the first slot of the result stays null.
    start = qviswCheckSearchCondition(context, startWith);
    if (isBoolean(start))
      start = qviswConjuncts(context, start);
    else
      qvsesSemanticError(context, QVERR_CONDITION_NOT_BOOLEAN_73, nullptr);
  }
  IL2Atom* connect = qviswCheckSearchCondition(context, il1Child(node, 2));
  IL2Atom* prior = nullptr;
  IL2Atom* others = nullptr;
  if (!isBoolean(connect)) {
    qvsesSemanticError(context, QVERR_CONDITION_NOT_BOOLEAN_73, nullptr);
  } else {
    IL2Atom* conjuncts = qviswConjuncts(context, connect);
    std::vector<IL2Atom*> rest;
    for (int i = 0; i < il2ListCount(conjuncts); i++) {
      IL2Atom* item = il2ListItem(conjuncts, i);
      // The first comparison with PRIOR as one whole side becomes the link between parent and
      // child rows. Later ones, and conditions with PRIOR deeper inside an operand, go to the
      // remaining conjuncts.
      if (!prior && isComparison(item)) {
        if (il2Kind(il2Slot(item, IL2ComparisonSlotLeft)) == IL2KindPrior) {
          prior = item;
          continue;
        }
        if (il2Kind(il2Slot(item, IL2ComparisonSlotRight)) == IL2KindPrior) {
          // Puts PRIOR on the left, so later steps need to look at one side only. The operator is
          // turned round with the operands to keep the meaning: `a < PRIOR b` becomes `PRIOR b >
          // a`.
          IL2Atom* left = il2Slot(item, IL2ComparisonSlotLeft);
          il2SetSlot(item, IL2ComparisonSlotLeft, il2Slot(item, IL2ComparisonSlotRight));
          il2SetSlot(item, IL2ComparisonSlotRight, left);
          il2SetSlot(item, IL2ComparisonSlotOperator, il2CommutedComparison(il2SlotInt(item, IL2ComparisonSlotOperator)));
          prior = item;
          continue;
        }
      }
      rest.push_back(item);
    }
    others = rest.empty() ? nullptr : listOf(context, rest);
  }
  // Also reached when the condition was not boolean, as no link was looked for then.
  if (!prior) qvsesSemanticError(context, QVERR_PRIOR_MISSING, "PRIOR");
  return il2Make3(context, IL2KindConnectBy, start, prior, others);
}
