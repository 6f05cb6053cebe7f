/*
 * Checks the statements that change table data, INSERT from a query, from files or from input, and
 * searched UPDATE and DELETE, and builds their nodes. A table target is resolved first, and
 * nothing is built when that fails. Columns are then matched against the target's own descriptors,
 * and qviswBaseColumn leads from those of a view to the base columns that hold keys and defaults.
 * Some state is lent to the called checks through the context (schemaKey, insertColumnList,
 * checkList) and taken back afterwards. INSERT also uses the expression slot of the column
 * descriptors, first as a mark and then for defaults.
 */
#include "QVCheckDataChange.h"

#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckCondition.h"
#include "QVCheckConstraints.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckScope.h"
#include "QVCheckSelect.h"
#include "QVCheckStatement.h"
#include "QVCollations.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTableConstraints.h"

namespace {

// Stands for no key. qviswResolveUpdatableTable sets it before the lookup, so a name that still
// holds it afterwards was not found.
constexpr int32_t kNone = 0x7FFFFFFF;
constexpr uint32_t kTablesClassColumn = 4;
constexpr uint32_t kViewsUpdatableColumn = 4;
constexpr int32_t kValuesTag = 61;  // what the parser gives every VALUES node

// True while a CREATE FUNCTION or CREATE PROCEDURE is found from this context. Unknown target
// tables are then not reported, though the statement still gets no node.
bool inRoutineDefinition(QVExecuteContext* context) {
  return qvecFindContext(context, IL2KindCreateFunction) || qvecFindContext(context, IL2KindCreateProcedure);
}

IL2Atom* oneItemList(QVExecuteContext* context, IL2Atom* item) {
  IL2Atom* list = il2MakeList(context, 1);
  il2SetListItem(list, 0, item);
  return list;
}

// The target's table node and the base table under it; false (nothing
// built) when the name does not resolve to a table that may be changed.
struct Target {
  QVResolvedName name{};
  IL2Atom* table = nullptr;
  IL2Atom* base = nullptr;
};

bool resolveTarget(QVExecuteContext* context, const IL1Atom* name, Target* target) {
  const bool usable = qviswResolveUpdatableTable(context, name, &target->name);
  if (usable) target->table = qviswResolveTable(context, &target->name);
  // The row is released whether or not the name was usable, since a failed resolution can leave
  // one too. Clearing the pointer keeps it from being used or released again; the name and schema
  // key in target are still needed by the callers.
  if (target->name.row) qvtReleaseRow(target->name.row);
  target->name.row = nullptr;
  if (!target->table) return false;
  target->base = qviswViewBaseTable(target->table);
  return true;
}

const char* nameText(const IL1Atom* node) {
  const char* text = il1NodeText(node);
  return text ? text : "";
}

// The insert-column list of a column-name list: the target's descriptors
// in the order written, none (and 226) for a name it does not have.
IL2Atom* namedColumns(QVExecuteContext* context, IL1Atom* names, IL2Atom* targetColumns) {
  // Each name keeps its place, unknown ones as null, so that item i goes with column i of the
  // source.
  IL2Atom* list = il2MakeList(context, il1ListLength(names));
  int i = 0;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++) {
    const char* name = nameText(il1ListItem(cell));
    IL2Atom* column = qviswFindColumn(context, targetColumns, name);
    if (!column) qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
    il2SetListItem(list, i, column);
  }
  return list;
}

// DEFAULT VALUES: one VALUES row of n DEFAULT items, in place of the
// missing source of the parse node.
IL1Atom* defaultValuesSource(QVExecuteContext* context, IL1Atom* statement, int n) {
  // The cells are linked from back to front, which does not matter as all items are alike. For n =
  // 3 the source becomes VALUES (DEFAULT, DEFAULT, DEFAULT). The items start with an unknown type;
  // their defaults are put in by fillDefaultItems.
  IL1Atom* row = nullptr;
  for (int i = 0; i < n; i++) {
    IL1Atom* cell = il1MakeList(context, il1Make1(context, QVNODE_DEFAULT, QVTypeUnknown));
    il1SetNext(cell, row);
    row = cell;
  }
  IL1Atom* source = il1Make2(context, QVNODE_VALUES, kValuesTag, il1MakeList(context, row));
  // The new source is stored in the statement as well, so the parse tree itself changes.
  il1SetChild(statement, 3, source);
  return source;
}

// Defaults are checked under the schema of the table they belong to.
class TableSchema {
 public:
  // Sets the schema key for the life of the object; the destructor puts the old one back on every
  // way out of the block. The context must outlive the object.
  TableSchema(QVExecuteContext* context, int32_t schemaKey) : context_(context), saved_(context->schemaKey) {
    context->schemaKey = schemaKey;
  }
  ~TableSchema() { context_->schemaKey = saved_; }
  TableSchema(const TableSchema&) = delete;
  TableSchema& operator=(const TableSchema&) = delete;

 private:
  QVExecuteContext* context_;
  int32_t saved_;
};

IL2Atom* columnDefault(QVExecuteContext* context, IL2Atom* column) {
  const int32_t key = il2SlotInt(column, IL2ColumnSlotKey);
  // Without a key there is no catalogue entry to read a default from, so the column counts as
  // having none.
  return key == kNone ? nullptr : qvcatColumnDefault(context, key, nullptr);
}

// Each DEFAULT item of a VALUES source stands for its column's default.
void fillDefaultItems(QVExecuteContext* context, IL2Atom* source, IL2Atom* insertColumns) {
  if (il2Kind(source) != IL2KindValues) return;
  IL2Atom* rows = il2Slot(source, IL2ValuesSlotRows);
  std::vector<IL2Atom*> defaults(size_t(il2ListCount(insertColumns)), nullptr);
  // A column without a default gives null, which looks the same as not looked up yet, so the
  // lookup has its own flag. Two hundred rows with DEFAULT in one column read the catalogue once
  // and share one default node.
  std::vector<bool> looked(defaults.size(), false);
  for (int r = 0; r < il2ListCount(rows); r++) {
    IL2Atom* row = il2ListItem(rows, r);
    // A row may also be a bare item instead of a list; it counts as a row of one.
    const int n = il2Kind(row) == IL2KindList ? il2ListCount(row) : 1;
    for (int i = 0; i < n && i < int(defaults.size()); i++) {
      IL2Atom* item = il2Kind(row) == IL2KindList ? il2ListItem(row, i) : row;
      IL2Atom* column = il2ListItem(insertColumns, i);
      if (il2Kind(item) != IL2KindDefault || !column) continue;
      if (!looked[size_t(i)]) {
        // Behind a view the default is that of the base column, while a missing type is taken from
        // the insert column itself.
        defaults[size_t(i)] = columnDefault(context, qviswBaseColumn(column));
        looked[size_t(i)] = true;
      }
      if (!il2Slot(item, IL2SlotType)) il2SetSlot(item, IL2SlotType, il2Slot(column, IL2ColumnSlotType));
      il2SetSlot(item, IL2DefaultSlotValue, defaults[size_t(i)]);
    }
  }
}

// Steps 7 of INSERT: the source's columns against the insert columns.
void compareSource(QVExecuteContext* context, IL2Atom* source, IL2Atom* insertColumns, const char* tableName) {
  IL2Atom* columns = qviswFlattenColumns(context, il2Slot(source, 2));
  const int n = il2ListCount(insertColumns);
  const int given = il2ListCount(columns);
  // A wrong count does not end the comparison. With insert columns A, B, C and a source of 2
  // columns, the count is reported once and A and B are still compared with what they would
  // receive.
  if (given != n) qvsesSemanticError(context, QVERR_INSERT_COLUMN_COUNT, tableName);
  for (int i = 0; i < n && i < given; i++) {
    IL2Atom* column = il2ListItem(insertColumns, i);
    const IL2Atom* target = il2Slot(column, IL2ColumnSlotType);
    const IL2Atom* type = il2Slot(il2ListItem(columns, i), IL2ColumnSlotType);
    // A column of NULLs or DEFAULTs has no type of its own: it takes any.
    if (!type || target == type) continue;
    if (!qviswTypesComparable(context, target, type))
      qvsesSemanticError(context, QVERR_INSERT_TYPE, il2SlotStringText(column, IL2ColumnSlotName));
  }
}

// Files of the server's machine are named only by _SYSTEM.
void requireSystemUserForFiles(QVExecuteContext* context) {
  if (!qviswIsSystemUser(context)) qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
}

// Whether a key (an IL2KeyConstraint) has a column among the updated ones.
bool keyHasColumn(const IL2Atom* key, const std::vector<int32_t>& updated) {
  // Columns are matched by key, so it does not matter whether both sides hold the same descriptor
  // node.
  const IL2Atom* columns = il2Slot(key, IL2KeyConstraintSlotColumns);
  for (int i = 0; i < il2ListCount(columns); i++) {
    const int32_t columnKey = il2SlotInt(il2ListItem(columns, i), IL2ColumnSlotKey);
    for (int32_t u : updated)
      if (u == columnKey) return true;
  }
  return false;
}

// Clears the items the test refuses; the slot becomes none when none is left.
template <typename Keep>
void pruneList(IL2Atom* constraints, int slot, Keep keep) {
  // Refused items become null in place and the list keeps its length, so whoever reads a pruned
  // list must skip nulls. The slot itself becomes null when no item is kept, which includes a
  // missing or empty list.
  IL2Atom* list = il2Slot(constraints, slot);
  bool any = false;
  for (int i = 0; i < il2ListCount(list); i++) {
    IL2Atom* item = il2ListItem(list, i);
    if (item && keep(item))
      any = true;
    else
      il2SetListItem(list, i, nullptr);
  }
  if (!any) il2SetSlot(constraints, slot, nullptr);
}

// ---- INSERT ... FROM INPUT options.

enum class OptionRule { Character, Boolean, Integer, Length, Columns, Unique, Positions, Column };

struct OptionWord {
  const char* word;
  OptionRule rule;
};
// The words that are options in their own right, with the rule for their values. ruleOf looks here
// first and takes any other word as a column of the target, so a word added here can no longer
// name a column in an option.
constexpr OptionWord kOptionWords[] = {
    {"RSEP", OptionRule::Character},  {"CSEP", OptionRule::Character},     {"FILE", OptionRule::Character},
    {"STRIP", OptionRule::Character},  {"METADATA", OptionRule::Character}, {"TYPE", OptionRule::Character},
    {"CHECK", OptionRule::Boolean},    {"RDQ", OptionRule::Boolean},        {"RSQ", OptionRule::Boolean},
    {"STOP", OptionRule::Boolean},     {"COLUMNS", OptionRule::Columns},    {"COUNT", OptionRule::Integer},
    {"SKIP", OptionRule::Integer},     {"LENGTH", OptionRule::Length},      {"UNIQUE", OptionRule::Unique},
    {"POSITIONS", OptionRule::Positions},
};

OptionRule ruleOf(const char* word) {
  for (const OptionWord& option : kOptionWords)
    if (qvcolmCompareNames(word, option.word) == 0) return option.rule;
  return OptionRule::Column;
}

bool isIntegerCode(int code) { return code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint; }

// fits tests the type code of the checked value. A wrong type is reported under typeName, but the
// value is still returned, so the option keeps its node.
IL2Atom* typedValue(QVExecuteContext* context, IL1Atom* node, bool (*fits)(int), const char* typeName) {
  IL2Atom* value = qviswCheckValueExpression(context, node);
  if (!fits(il2ExprTypeCode(value))) qvsesSemanticError(context, QVERR_VALUE_NOT_TYPE, typeName);
  return value;
}

bool characterCode(int code) { return qvtypeIsCharacter(code); }
bool booleanCode(int code) { return code == QVTypeBoolean; }
bool lengthCode(int code) { return isIntegerCode(code) || code == QVTypeNumeric || code == QVTypeDecimal; }

// COLUMNS: NULL items stay none; every other item names a column of the
// target. The parser puts a lone value in a list of one: when that value
// is neither NULL nor a column, the option was given no list.
IL2Atom* columnsOption(QVExecuteContext* context, IL1Atom* value) {
  const bool list = il1Kind(value) == QVNODE_LIST;
  // lone is the kind of a single item, or -1 when the value is no list or has more items. The
  // value (5) is thus refused as no list, while (A, 5) passes here and has its second item refused
  // in the loop.
  const int lone = list && il1ListLength(value) == 1 ? il1Kind(il1ListItem(value)) : -1;
  if (!list || (lone != -1 && lone != QVNODE_NULL && lone != QVNODE_COLUMN_REFERENCE)) {
    qvsesSemanticError(context, QVERR_NOT_A_LIST, nullptr);
    return nullptr;
  }
  IL2Atom* columns = il2MakeList(context, il1ListLength(value));
  int i = 0;
  for (IL1Atom* cell = value; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* item = il1ListItem(cell);
    // NULL and refused items leave null in their places, so the columns after them keep their
    // positions.
    if (il1Kind(item) == QVNODE_NULL) continue;
    if (il1Kind(item) != QVNODE_COLUMN_REFERENCE) {
      qvsesSemanticError(context, QVERR_NOT_A_COLUMN_REFERENCE, nullptr);
      continue;
    }
    il2SetListItem(columns, i, qviswCheckValueExpression(context, item));
  }
  return columns;
}

IL2Atom* uniqueOption(QVExecuteContext* context, IL1Atom* value) {
  // A lone column in parentheses arrives as a list of one.
  if (il1Kind(value) == QVNODE_LIST && il1ListLength(value) == 1) value = il1ListItem(value);
  if (il1Kind(value) != QVNODE_COLUMN_REFERENCE) {
    qvsesSemanticError(context, QVERR_NOT_A_COLUMN_REFERENCE, nullptr);
    return nullptr;
  }
  IL2Atom* column = qviswCheckValueExpression(context, value);
  // INTEGER exactly is required: SMALLINT and TINYINT, which isIntegerCode accepts for other
  // options, are reported here.
  if (column && il2ExprTypeCode(column) != QVTypeInteger)
    qvsesSemanticError(context, QVERR_UNIQUE_NOT_INTEGER, il2SlotStringText(column, IL2ColumnSlotName));
  return column;
}

// POSITIONS: single values or parenthesised rows of them, every item of the
// first item's degree, which is at most 2; every value an integer.
IL2Atom* positionsOption(QVExecuteContext* context, IL1Atom* value) {
  if (il1Kind(value) != QVNODE_LIST) {
    qvsesSemanticError(context, QVERR_NOT_A_LIST, nullptr);
    return nullptr;
  }
  IL2Atom* items = il2MakeList(context, il1ListLength(value));
  uint32_t firstDegree = 0;
  int i = 0;
  for (IL1Atom* cell = value; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* item = il1ListItem(cell);
    const bool row = il1Kind(item) == QVNODE_LIST;
    // A single value has degree 1. In (1, 2), (3, 4), 5 the first item sets the degree to 2, the
    // second agrees and the third is reported, though its value is still checked and kept.
    const uint32_t degree = row ? il1ListLength(item) : 1;
    if (i == 0)
      firstDegree = degree;
    else if (degree != firstDegree || firstDegree > 2)
      qvsesSemanticError(context, QVERR_VALUES_DEGREE, "LIST");
    if (!row) {
      il2SetListItem(items, i, typedValue(context, item, isIntegerCode, "INTEGER"));
      continue;
    }
    // A row becomes a list inside the list, while a single value stands in it directly, so readers
    // must tell the two apart by kind.
    IL2Atom* values = il2MakeList(context, degree);
    int j = 0;
    for (IL1Atom* part = item; part; part = il1ListNext(part), j++)
      il2SetListItem(values, j, typedValue(context, il1ListItem(part), isIntegerCode, "INTEGER"));
    il2SetListItem(items, i, values);
  }
  return items;
}

// The option's word chooses the check. Every rule but Column returns from within the switch, so
// the code after it deals with options that name a target column.
IL2Atom* checkOption(QVExecuteContext* context, IL1Atom* option, IL2Atom* targetColumns) {
  const char* word = nameText(il1Child(option, 1));
  IL1Atom* value = il1Child(option, 2);
  switch (ruleOf(word)) {
    case OptionRule::Character:
      // FILE shares the character rule with other words, so the word is looked at once more to ask
      // for the system user.
      if (qvcolmCompareNames(word, "FILE") == 0) requireSystemUserForFiles(context);
      return typedValue(context, value, characterCode, "CHARACTER");
    case OptionRule::Boolean:
      return typedValue(context, value, booleanCode, "BOOLEAN");
    case OptionRule::Integer:
      return typedValue(context, value, isIntegerCode, "INTEGER");
    case OptionRule::Length:
      return typedValue(context, value, lengthCode, "INT/DECIMAL(x,0)");
    case OptionRule::Columns:
      return columnsOption(context, value);
    case OptionRule::Unique:
      return uniqueOption(context, value);
    case OptionRule::Positions:
      return positionsOption(context, value);
    case OptionRule::Column:
      break;
  }
  IL2Atom* column = qviswFindColumn(context, targetColumns, word);
  if (!column) {
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, word);
    return nullptr;
  }
  IL2Atom* checked = qviswCheckValueExpression(context, value);
  // The types need to be comparable, not equal. A value that came back null gets no further report
  // here.
  if (checked && !qviswTypesComparable(context, il2Slot(column, IL2ColumnSlotType),
                                       qviswScalarType(context, checked)))
    qvsesSemanticError(context, QVERR_IMPORT_VALUE_TYPE, nullptr);
  return checked;
}

// Files an input kind reads: a count, or for OpenBase one or two.
bool fileCountFits(int32_t kind, int count) {
  // A kind not listed fits no count, so qviswCheckInsertFromFile reports it whatever files are
  // given.
  switch (kind) {
    case QVFORMAT_QUERNVALE: case QVFORMAT_ACCESS: return count == 1;
    case QVFORMAT_SYBASE: case QVFORMAT_MSSQL: return count == 2;
    case QVFORMAT_INFORMIX: case QVFORMAT_BUTLER: return count == 3;
    case QVFORMAT_OPENBASE: return count == 1 || count == 2;
    default: return false;
  }
}

}  // namespace

// Follows the links from a view's column down to the descriptor that stands for nothing further.
// Null gives null, and a column without a link is returned itself. INSERT puts its marks on the
// result and UPDATE takes its keys from it, so both work the same through a view.
IL2Atom* qviswBaseColumn(IL2Atom* column) {
  // Views nest at most QVCHECK_MAX_VIEW_DEPTH deep, and a copy leads to
  // what it copies: the chain ends.
  while (column && (il2Kind(column) == IL2KindViewColumnDescr || il2Kind(column) == IL2KindTableColumnDescr)) {
    IL2Atom* next = il2Slot(column, IL2ColumnSlotStandsFor);
    if (!next) break;
    column = next;
  }
  return column;
}

// Finds the table that a local or qualified name means and tests that it may be changed.
// resolved->row can hold a catalogue row on return, also when the result is false; releasing it is
// the caller's duty, which resolveTarget fulfils.
bool qviswResolveUpdatableTable(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* resolved) {
  *resolved = QVResolvedName{};
  resolved->objectKey = kNone;
  if (il1Kind(name) == QVNODE_QUALIFIED_LOCAL_TABLE_NAME) {
    if (!qvcatResolveLocalTableName(context, name, resolved)) {
      if (!inRoutineDefinition(context)) qvsesSemanticError(context, QVERR_UNKNOWN_LOCAL_TABLE, resolved->name);
      return false;
    }
  } else if (!qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TABLES), name, resolved)) {
    return false;
  }
  if (resolved->objectKey == kNone) {
    if (!inRoutineDefinition(context)) qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, resolved->name);
    return false;
  }
  if (qviswRowLetter(resolved->row, kTablesClassColumn) == 'V') {
    // The view's own row is read for its flag and released here; the row in resolved stays with
    // the caller.
    QVTRow* view = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_VIEWS), resolved->objectKey, 0);
    if (qviswRowLetter(view, kViewsUpdatableColumn) == 'N')
      qvsesSemanticError(context, QVERR_VIEW_NOT_UPDATABLE, resolved->name);
    if (view) qvtReleaseRow(view);
  }
  // The count is the context's, not that of this call, so an error counted earlier also leaves the
  // statement without a target.
  return context->errorCount == 0;
}

// The order of steps matters: the insert columns must be known before the source, whose DEFAULT
// items depend on them, and the source is checked under the statement's schema before the block
// below switches to the table's schema for the defaults.
IL2Atom* qviswCheckInsert(QVExecuteContext* context, IL1Atom* statement) {
  Target target;
  if (!resolveTarget(context, il1Child(statement, 1), &target)) return nullptr;
  IL2Atom* constraints = qviswTableConstraints(context, target.table);
  IL2Atom* targetColumns = il2Slot(target.table, IL2TableSlotColumns);
  // A base table can have more columns than the view over it shows. The defaults go by the base
  // columns, so the hidden ones get theirs too.
  IL2Atom* baseColumns = il2Slot(target.base, IL2TableSlotColumns);
  const int count = il2ListCount(baseColumns);
  IL1Atom* names = il1Child(statement, 2);
  IL2Atom* insertColumns = names ? namedColumns(context, names, targetColumns) : targetColumns;
  const int n = il2ListCount(insertColumns);
  // Given columns carry the mark (made once) until the defaults are made.
  IL2Atom* mark = il2Make0(context, IL2KindColumnGiven);
  // The mark goes on the base column, so the later loop over baseColumns can recognise it by its
  // pointer. Unknown names are null in the list and are skipped.
  for (int i = 0; i < n; i++)
    if (IL2Atom* column = qviswBaseColumn(il2ListItem(insertColumns, i))) il2SetSlot(column, IL2ColumnSlotExpression, mark);
  // Unknown names have left nulls among the insert columns; stopping here keeps them from the
  // checks of the source and from compareSource.
  if (context->errorCount != 0) return nullptr;
  IL1Atom* parsedSource = il1Child(statement, 3);
  if (!parsedSource) parsedSource = defaultValuesSource(context, statement, n);
  // A VALUES source types its DEFAULT and NULL items by these columns.
  if (il1Kind(parsedSource) == QVNODE_VALUES) context->insertColumnList = insertColumns;
  IL2Atom* source = qviswCheckQueryExpression(context, parsedSource);
  // Cleared at once, so that no later check types its items by these columns.
  context->insertColumnList = nullptr;
  if (source) compareSource(context, source, insertColumns, target.name.name);
  {
    TableSchema schema(context, target.name.schemaKey);
    for (int i = 0; i < count; i++) {
      IL2Atom* column = il2ListItem(baseColumns, i);
      // The mark must be read before the slot is cleared. For columns A, B, C, D and an INSERT
      // into (A, C), count is 4 and n is 2: A and C end with an empty slot, B and D with their
      // defaults. When n equals count, no default is looked up in this loop.
      const bool given = il2Slot(column, IL2ColumnSlotExpression) == mark;
      il2SetSlot(column, IL2ColumnSlotExpression, nullptr);
      if (count != n && !given) il2SetSlot(column, IL2ColumnSlotExpression, columnDefault(context, column));
    }
    fillDefaultItems(context, source, insertColumns);
  }
  return il2Make5(context, IL2KindInsert, target.table, insertColumns, source, constraints, target.base);
}

// Leaves just the keys whose values the UPDATE can change. With primary key (ID), UNIQUE (NAME)
// and a foreign key on DEPT, setting NAME keeps the unique key and drops the other two. The
// constraints node is changed in place, so a caller that needs the primary key afterwards must
// read it first.
void qviswPruneConstraintsForUpdate(QVExecuteContext*, IL2Atom* constraints, const IL2Atom* targets) {
  std::vector<int32_t> updated;
  for (int i = 0; i < il2ListCount(targets); i++)
    if (IL2Atom* column = qviswBaseColumn(il2ListItem(targets, i)))
      updated.push_back(il2SlotInt(column, IL2ColumnSlotKey));
  IL2Atom* primary = il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey);
  if (primary && !keyHasColumn(primary, updated)) il2SetSlot(constraints, IL2TableConstraintsSlotPrimaryKey, nullptr);
  pruneList(constraints, IL2TableConstraintsSlotUniqueKeys,
            [&](const IL2Atom* key) { return keyHasColumn(key, updated); });
  // The referencing columns decide, as they are the ones this table holds and the UPDATE can
  // change.
  pruneList(constraints, IL2TableConstraintsSlotForeignKeys, [&](const IL2Atom* foreign) {
    return keyHasColumn(il2Slot(foreign, IL2ForeignKeySlotReferencing), updated);
  });
}

IL2Atom* qviswCheckSearchedUpdate(QVExecuteContext* context, IL1Atom* statement) {
  Target target;
  if (!resolveTarget(context, il1Child(statement, 1), &target)) return nullptr;
  IL2Atom* constraints = qviswTableConstraints(context, target.table);
  // Read before the pruning below, which clears the slot when no key column is updated; the
  // routine test and the finished node need the key in either case.
  IL2Atom* primary = il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey);
  IL2Atom* targetColumns = il2Slot(target.table, IL2TableSlotColumns);
  IL1Atom* items = il1Child(statement, 2);
  IL2Atom* columns = il2MakeList(context, il1ListLength(items));
  IL2Atom* values = il2MakeList(context, il1ListLength(items));
  IL2Atom* where = nullptr;
  {
    // No list of table references: the correlation-name and ROWINDEX
    // checks would read the table node's cells as references.
    QVCheckScope scope(context, IL2KindUpdate, oneItemList(context, target.table), nullptr);
    // The SET values and the condition are checked in the scope's own context, made with the
    // target as its table. It ends with the block, and the finished node is made in the outer
    // context.
    QVExecuteContext* nested = scope.context;
    int i = 0;
    for (IL1Atom* cell = items; cell; cell = il1ListNext(cell), i++) {
      IL1Atom* item = il1ListItem(cell);
      const char* name = nameText(il1Child(item, 1));
      // The value is checked before the column is looked up, so an unknown column does not hide
      // errors in its value.
      IL2Atom* value = qviswCheckValueExpression(nested, il1Child(item, 2));
      IL2Atom* column = qviswFindColumn(nested, targetColumns, name);
      if (column) {
        IL2Atom* type = il2Slot(column, IL2ColumnSlotType);
        // A bare NULL takes the column's type before the comparison, so SET A = NULL is compared
        // as a value of A's own type.
        if (il2Kind(value) == IL2KindNull) il2SetSlot(value, IL2SlotType, type);
        if (!qviswTypesComparable(nested, type, qviswScalarType(nested, value)))
          qvsesSemanticError(nested, QVERR_NOT_COMPARABLE, name);
        qviswAddReferencedObject(nested, column);
      } else {
        qvsesSemanticError(nested, QVERR_UNKNOWN_COLUMN, name);
      }
      // Both lists are filled at the same place, so columns and values stay paired. An unknown
      // column is null there, and the pruning passes over it.
      il2SetListItem(columns, i, column);
      il2SetListItem(values, i, value);
    }
    // Inside a routine an UPDATE needs a primary key with or without a WHERE, whereas DELETE below
    // lets a base table be emptied without one.
    if (!primary && nested->routineDepth != 0) qvsesSemanticError(nested, QVERR_NO_PRIMARY_KEY_IN_ROUTINE, "UPDATE");
    qviswPruneConstraintsForUpdate(nested, constraints, columns);
    if (IL1Atom* condition = il1Child(statement, 3))
      where = qviswConjuncts(nested, qviswCheckSearchCondition(nested, condition));
  }
  return il2Make7(context, IL2KindUpdate, target.table, columns, values, where, constraints, target.base, primary);
}

IL2Atom* qviswCheckSearchedDelete(QVExecuteContext* context, IL1Atom* statement) {
  Target target;
  if (!resolveTarget(context, il1Child(statement, 1), &target)) return nullptr;
  IL1Atom* condition = il1Child(statement, 2);
  IL2Atom* where = nullptr;
  // Without a condition no scope is opened and where stays null. The check of a positioned delete
  // calls this function that way.
  if (condition) {
    QVCheckScope scope(context, IL2KindUpdate, oneItemList(context, target.table), nullptr);
    where = qviswConjuncts(scope.context, qviswCheckSearchCondition(scope.context, condition));
  }
  // The constraints stay whole, unlike for UPDATE: a deletion takes the entire row, so no key can
  // be left out as unchanged.
  IL2Atom* constraints = qviswTableConstraints(context, target.table);
  IL2Atom* primary = il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey);
  // Emptying a base table needs no key; removing chosen rows inside a
  // routine does (the literal log names each row by it).
  if (!primary && context->routineDepth != 0 && (condition || il2Kind(target.table) == IL2KindViewTable))
    qvsesSemanticError(context, QVERR_NO_PRIMARY_KEY_IN_ROUTINE, "DELETE");
  return il2Make5(context, IL2KindDelete, target.table, where, constraints, target.base, primary);
}

IL2Atom* qviswCheckInsertFromFile(QVExecuteContext* context, IL1Atom* statement) {
  // The report does not end the check, so errors in the target and the files show in the same run.
  requireSystemUserForFiles(context);
  IL1Atom* targetName = il1Child(statement, 1);
  const bool schemaTarget = il1Kind(targetName) == QVNODE_SCHEMA_NAME;
  IL2Atom* target = nullptr;
  IL2Atom* columns = nullptr;
  if (schemaTarget) {
    const int32_t catalog = qviswCatalogKey(context, il1Child(targetName, 1));
    const int32_t schema = qviswSchemaKey(context, catalog, il1Child(targetName, 2));
    // With an unknown catalog there is no schema to look for, so no second report is made for the
    // schema. Ownership is tested for a schema that was found.
    if (catalog != kNone && schema == kNone)
      qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, nameText(il1Child(targetName, 2)));
    else if (schema != kNone)
      qviswCheckSchemaOwner(context, schema);
    target = il2Make2(context, IL2KindSchemaTarget, schema, nullptr);
  } else {
    Target resolved;
    if (!resolveTarget(context, targetName, &resolved)) return nullptr;
    target = resolved.table;
    IL2Atom* targetColumns = il2Slot(target, IL2TableSlotColumns);
    IL1Atom* names = il1Child(statement, 2);
    columns = names ? namedColumns(context, names, targetColumns) : targetColumns;
  }
  IL1Atom* parsedFiles = il1Child(statement, 4);
  IL2Atom* files = il2MakeList(context, il1ListLength(parsedFiles));
  int count = 0;
  // count ends as the number of files, which is tested against the input kind below.
  for (IL1Atom* cell = parsedFiles; cell; cell = il1ListNext(cell), count++)
    il2SetListItem(files, count, il2MakeStringFromText(context, nameText(il1ListItem(cell))));
  const int32_t kind = il1SlotValue(statement, 3);
  if (!fileCountFits(kind, count)) qvsesSemanticError(context, QVERR_INPUT_FILE_COUNT, nullptr);
  // Both sides must agree: OpenBase input goes to a schema, every other kind to a table. A table
  // with OpenBase files and a schema with an Access file are both reported.
  if (schemaTarget != (kind == QVFORMAT_OPENBASE)) qvsesSemanticError(context, QVERR_INPUT_TARGET, nullptr);
  return il2Make5(context, IL2KindInsertFromFile, target, columns, kind, files, il1SlotValue(statement, 5));
}

IL2Atom* qviswCheckInsertFromInput(QVExecuteContext* context, IL1Atom* statement) {
  Target target;
  if (!resolveTarget(context, il1Child(statement, 1), &target)) return nullptr;
  IL2Atom* targetColumns = il2Slot(target.table, IL2TableSlotColumns);
  IL1Atom* parsed = il1Child(statement, 2);
  IL2Atom* options = il2MakeList(context, il1ListLength(parsed));
  // The options are checked with the target table in the context, as COLUMNS and UNIQUE hold
  // column references. It is set after the target is resolved, so the early return leaves nothing
  // behind, and it is cleared after the loop.
  context->checkList = oneItemList(context, target.table);
  int i = 0;
  for (IL1Atom* cell = parsed; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* option = il1ListItem(cell);
    IL2Atom* value = checkOption(context, option, targetColumns);
    IL2Atom* word = il2MakeStringFromText(context, nameText(il1Child(option, 1)));
    il2SetListItem(options, i, il2Make2(context, IL2KindImportOption, word, value));
  }
  context->checkList = nullptr;
  // The last slot holds the parse node itself, not a copy, so that node must live as long as the
  // checked one. No constraints are attached, unlike in the node of a plain INSERT.
  return il2Make4(context, IL2KindInsertFromInput, target.table, options, il1SlotValue(statement, 3), statement);
}
