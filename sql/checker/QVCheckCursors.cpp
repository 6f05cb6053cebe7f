/*
 * Checks the cursor statements and the positioned changes, and builds their checked nodes. DECLARE
 * checks its query for the reports but keeps the statement packed; OPEN unpacks it and runs the
 * same checkDeclaredQuery again, so both apply one set of rules. The statements after DECLARE
 * start from the cursor's record, found by name through the chain of contexts: FETCH compares its
 * targets with an open cursor's columns, and a positioned change tests the record's state,
 * updatability and table once the change itself has passed in its searched form.
 */
#include "QVCheckCursors.h"

#include <cstring>
#include <strings.h>

#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCheckDataChange.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckLookups.h"
#include "QVCheckQuery.h"
#include "QVCheckRoutines.h"
#include "QVCheckVariables.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVParseCursors.h"
#include "QVParseStatements.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr uint32_t kViewsUpdatableColumn = 4;
// Compared for equality, not as a bit: a SELECT whose flags hold anything else as well cannot be
// changed through a cursor.
constexpr int32_t kPlainColumnsOnly = 1;

// The one table reference of a plain SELECT's FROM, else null.
const IL2Atom* singleTableName(const IL2Atom* query) {
  if (il2Kind(query) != IL2KindSelect) return nullptr;
  const IL2Atom* spec = il2Slot(query, IL2SelectSlotQuerySpec);
  // A grouped row stands for several table rows, so there would be no single row to change.
  if (il2Slot(spec, IL2QuerySpecSlotGroupBy) || il2Slot(spec, IL2QuerySpecSlotHaving)) return nullptr;
  if (il2SlotInt(query, IL2SelectSlotFlags) != kPlainColumnsOnly) return nullptr;
  const IL2Atom* references = il2Slot(il2Slot(spec, IL2QuerySpecSlotFrom), IL2FromClauseSlotReferences);
  if (il2ListCount(references) != 1) return nullptr;
  const IL2Atom* reference = il2ListItem(references, 0);
  // A table reference node is unwrapped to what it names; other items of FROM are tested as they
  // are. Whatever is not a table name gives null at the last test.
  const IL2Atom* primary = il2Kind(reference) == IL2KindTableReference ? il2Slot(reference, IL2TableReferenceSlotPrimary)
                                                                      : reference;
  return il2Kind(primary) == IL2KindTableName ? primary : nullptr;
}

const IL2Atom* tableOf(const IL2Atom* tableName) {
  return il2ListItem(il2Slot(tableName, IL2TableNameSlotTables), 0);
}

// A view's descriptor keeps its key after its query.
int32_t keyOf(const IL2Atom* table) {
  return il2SlotInt(table, il2Kind(table) == IL2KindViewTable ? IL2ViewTableSlotTableKey : IL2TableSlotKey);
}

// The name of a cursor statement (slot 1); 413 when no such cursor.
QVCursor* namedCursor(QVExecuteContext* context, IL1Atom* name) {
  // A name without text finds nothing and is reported as an unknown cursor.
  const char* text = il1NodeText(name);
  QVCursor* cursor = text ? qviswFindCursor(context, text) : nullptr;
  if (!cursor) qvsesSemanticError(context, QVERR_NO_CURSOR, text);
  return cursor;
}

// The query of a DECLARE statement with its FOR UPDATE OF columns (115
// for unknown ones) and ORDER BY; null when the query fails.
IL2Atom* checkDeclaredQuery(QVExecuteContext* context, IL1Atom* declaration, IL2Atom** orderBy) {
  // Child 4 is the query, 7 the FOR UPDATE OF names, 5 the sort specifications. DECLARE passes the
  // parser's node and OPEN the unpacked one, so both must have this shape.
  IL2Atom* query = qviswCheckQueryExpression(context, il1Child(declaration, 4));
  *orderBy = nullptr;
  // Without a query there is nothing to look names up in: FOR UPDATE OF and ORDER BY go unchecked
  // and orderBy stays null.
  if (!query) return nullptr;
  IL2Atom* columns = qviswFlattenColumns(context, il2Slot(query, IL2SelectSlotDescriptors));
  // An unknown name is reported and the loop goes on, so one check names all the unknown ones.
  for (IL1Atom* cell = il1Child(declaration, 7); cell; cell = il1ListNext(cell)) {
    const char* name = il1NodeText(il1ListItem(cell));
    if (!qviswFindColumn(context, columns, name)) qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN_OF_QUERY, name);
  }
  *orderBy = qviswCheckSortSpecifications(context, il1Child(declaration, 5), query);
  return query;
}

}  // namespace

// Walks outwards through the parents, so a cursor of an inner context hides one of the same name
// further out. Case is ignored and null places in the array are skipped. name must not be null;
// the callers here test it first.
QVCursor* qviswFindCursor(const QVExecuteContext* context, const char* name) {
  for (const QVExecuteContext* c = context; c; c = c->parent)
    for (int32_t i = 0; i < qvaCount(c->cursors); i++) {
      auto* cursor = static_cast<QVCursor*>(qvaObjectAtIndex(c->cursors, i));
      if (cursor && strncasecmp(cursor->name, name, QVCursorNameSize) == 0) return cursor;
    }
  return nullptr;
}

// The key is that of the table as FROM names it: for a view it is the view's own key, not that of
// the table beneath. checkPositioned takes the key of the changed table in the same way, so the
// two can be compared.
int32_t qviswCursorTableKey(const IL2Atom* query) {
  const IL2Atom* name = singleTableName(query);
  const IL2Atom* table = name ? tableOf(name) : nullptr;
  return table ? keyOf(table) : IL2NoKey;
}

int qviswCursorIsUpdatable(QVExecuteContext* context, const IL2Atom* query) {
  const IL2Atom* name = singleTableName(query);
  const IL2Atom* table = name ? tableOf(name) : nullptr;
  if (!table) return 0;
  if (il2Kind(table) != IL2KindViewTable) return 1;
  // A view is refused when its row says N; without a row it counts as updatable. The letter is
  // read before the row is released.
  QVTRow* view = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_VIEWS), keyOf(table), 0);
  const bool refused = view && qviswRowLetter(view, kViewsUpdatableColumn) == 'N';
  if (view) qvtReleaseRow(view);
  return refused ? 0 : 1;
}

IL2Atom* qviswCheckDeclareCursor(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  const char* name = il1NodeText(il1Child(statement, 1));
  // A shorter name lies wholly within the bounded comparison of qviswFindCursor, so two declared
  // names never match on a common beginning alone.
  if (!name || strlen(name) >= QVCursorNameSize) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "a cursor name longer than 255 bytes");
    return nullptr;
  }
  // Enclosing contexts are searched too, so a name in use further out is refused as well. The
  // check goes on, and the query's own errors are still reported.
  if (qviswFindCursor(context, name)) qvsesSemanticError(context, QVERR_CURSOR_TWICE, name);
  IL2Atom* orderBy = nullptr;
  IL2Atom* query = checkDeclaredQuery(context, statement, &orderBy);
  // A cursor read only by its FOR clause (or by SCROLL, INSENSITIVE or
  // ORDER BY, which make the parser's default read only) changes nothing.
  const bool forUpdate = il1SlotValue(statement, 6) == QVCURSOR_UPDATABLE;
  // A failed query counts as not updatable, so FOR UPDATE then adds 418 to the query's own
  // reports.
  const int updatable = query && qviswCursorIsUpdatable(context, query) ? 1 : 0;
  if (forUpdate && !updatable) qvsesSemanticError(context, QVERR_CURSOR_NOT_UPDATABLE, name);
  // The whole statement is packed, not just its query, because OPEN also needs the flags and the
  // ORDER BY.
  uint8_t* packed = il1PackTree(context, statement);
  if (!packed) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the cursor's statement cannot be kept");
    return nullptr;
  }
  return il2Make3(context, compiledKind, il2MakeStringFromText(context, name), packed, forUpdate ? updatable : 0);
}

IL2Atom* qviswCheckOpenCursor(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVCursor* cursor = namedCursor(context, il1Child(statement, 1));
  if (!cursor) return nullptr;
  // OPEN itself gives just the cursor's name; the query, the order and the flags all come from the
  // stored declaration.
  IL1Atom* declaration = il1UnpackStoredTree(context, static_cast<const uint8_t*>(cursor->buffer), cursor->bufferLength);
  if (!declaration) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the cursor's statement cannot be read");
    return nullptr;
  }
  IL2Atom* orderBy = nullptr;
  IL2Atom* query = checkDeclaredQuery(context, declaration, &orderBy);
  // The node is built even when the query failed; its query and ORDER BY slots are then null.
  IL2Atom* node = il2MakeN(context, compiledKind, 7);
  il2SetSlot(node, IL2CursorSlotName, il2MakeStringFromText(context, cursor->name));
  il2SetSlot(node, IL2OpenCursorSlotInsensitive, il1SlotValue(declaration, 2));
  il2SetSlot(node, IL2OpenCursorSlotScroll, il1SlotValue(declaration, 3));
  il2SetSlot(node, IL2OpenCursorSlotQuery, query);
  il2SetSlot(node, IL2OpenCursorSlotOrderBy, orderBy);
  il2SetSlot(node, IL2OpenCursorSlotForUpdate, il1SlotValue(declaration, 6) == QVCURSOR_UPDATABLE ? 1 : 0);
  return node;
}

IL2Atom* qviswCheckFetch(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVCursor* cursor = namedCursor(context, il1Child(statement, 1));
  if (!cursor) return nullptr;
  IL1Atom* names = il1Child(statement, 4);
  IL2Atom* targets = nullptr;
  if (names) {
    const uint32_t count = il1ListLength(names);
    const bool open = cursor->state == QVCursorOpen;
    // Types are compared when the cursor is open and the counts agree. With 3 columns and 2
    // targets the count is reported once, columns stays empty and no type is compared, but both
    // targets are still looked up. A cursor that is not open is no error here.
    const bool counted = open && int32_t(count) == cursor->columnCount;
    if (open && !counted) qvsesSemanticError(context, QVERR_INTO_COUNT, nullptr);
    // An open cursor's columns must have the targets' types.
    const std::vector<IL2Atom*> columns =
        counted && cursor->query ? qviswRowColumnTypes(context, cursor->query) : std::vector<IL2Atom*>{};
    targets = il2MakeList(context, count);
    int i = 0;
    for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++) {
      IL1Atom* name = il1ListItem(cell);
      const char* text =
          il1Kind(name) == QVNODE_PARAMETER_REFERENCE ? il1NodeText(il1Child(name, 2)) : il1NodeText(name);
      IL2Atom* target = qviswFindVariable(context, name);
      if (!target) {
        qvsesSemanticError(context, QVERR_UNKNOWN_VARIABLE, text);
      } else if (size_t(i) < columns.size() && columns[size_t(i)]) {
        // A routine parameter has a declared type, a session variable the type of its value. A
        // target whose type cannot be told is reported like one of the wrong type.
        const IL2Atom* type = il2Kind(target) == IL2KindRoutineParameter
                                  ? il2Slot(target, IL2RoutineParameterSlotType)
                                  : qviswRecordType(context, static_cast<const QVExpr*>(
                                                                 il2SlotPtr(target, IL2SessionVariableSlotValue)));
        if (!type || !qviswSameParameterType(columns[size_t(i)], type))
          qvsesSemanticError(context, QVERR_FETCH_TARGET_TYPE, text);
      }
      // An unknown target leaves null in its place, so the later targets keep their column's
      // position.
      il2SetListItem(targets, i, target);
    }
  }
  IL2Atom* position = qviswCheckValueExpression(context, il1Child(statement, 3));
  return il2Make4(context, compiledKind, il2MakeStringFromText(context, cursor->name), il1SlotValue(statement, 2),
                  position, targets);
}

IL2Atom* qviswCheckCursorName(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVCursor* cursor = namedCursor(context, il1Child(statement, 1));
  if (!cursor) return nullptr;
  return il2Make1(context, compiledKind, il2MakeStringFromText(context, cursor->name));
}

namespace {

// The cursor a positioned change names: open (414), updatable (419) and
// over the statement's table (421). change is the searched form's node.
void checkPositioned(QVExecuteContext* context, QVCursor* cursor, const IL2Atom* change, const char* tableName) {
  // The first failing test gives the one report, so a cursor that is not open is not also called
  // read only.
  if (cursor->state != QVCursorOpen) {
    qvsesSemanticError(context, QVERR_CURSOR_NOT_OPEN, cursor->name);
  } else if (!cursor->updatable) {
    qvsesSemanticError(context, QVERR_CURSOR_READ_ONLY, cursor->name);
  } else if (const IL2Atom* table = il2Slot(change, 1); table && keyOf(table) != cursor->tableKey) {
    qvsesSemanticError(context, QVERR_CURSOR_OTHER_TABLE, tableName);
  }
}

// A name node without text of its own keeps the text in child 2.
const char* tableText(IL1Atom* name) {
  const char* text = il1NodeText(name);
  return text ? text : il1NodeText(il1Child(name, 2));
}

}  // namespace

// The searched form (no WHERE) carries the privileges, constraints and
// referential actions; the executor gives it the cursor's row.
IL2Atom* qviswCheckPositionedDelete(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* table = il1Child(statement, 1);
  // The change is checked before the cursor is looked up, so a target that fails returns here
  // without a report about the cursor.
  IL2Atom* change = qviswCheckSearchedDelete(context, il1Make2(context, QVNODE_DELETE, table, nullptr));
  if (!change) return nullptr;
  QVCursor* cursor = namedCursor(context, il1Child(statement, 2));
  if (!cursor) return nullptr;
  checkPositioned(context, cursor, change, tableText(table));
  return il2Make3(context, compiledKind, il2MakeStringFromText(context, cursor->name), cursor->tableKey, change);
}

IL2Atom* qviswCheckPositionedUpdate(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* table = il1Child(statement, 1);
  // Child 3 holds the cursor's name in the positioned form but the condition in the searched one,
  // so it must be null in the new node. The SET items are child 2 in both.
  IL2Atom* change =
      qviswCheckSearchedUpdate(context, il1Make3(context, QVNODE_UPDATE, table, il1Child(statement, 2), nullptr));
  if (!change) return nullptr;
  QVCursor* cursor = namedCursor(context, il1Child(statement, 3));
  if (!cursor) return nullptr;
  checkPositioned(context, cursor, change, tableText(table));
  IL2Atom* node = il2MakeN(context, compiledKind, 6);
  // The slots repeat parts of the checked change, which is also kept whole in the last one; both
  // lead to the same atoms.
  il2SetSlot(node, IL2PositionedUpdateSlotTable, il2Slot(change, IL2UpdateSlotTarget));
  il2SetSlot(node, IL2PositionedUpdateSlotColumns, il2Slot(change, IL2UpdateSlotColumns));
  il2SetSlot(node, IL2PositionedUpdateSlotValues, il2Slot(change, IL2UpdateSlotValues));
  il2SetSlot(node, IL2PositionedUpdateSlotConstraints, il2Slot(change, IL2UpdateSlotConstraints));
  il2SetSlot(node, IL2PositionedUpdateSlotCursor, il2MakeStringFromText(context, cursor->name));
  il2SetSlot(node, QVPositionedSlotSearched, change);
  return node;
}
