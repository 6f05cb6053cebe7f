/*
 * Turns parsed CREATE, ALTER, RENAME and DROP TABLE statements into the compiled nodes that
 * executors run, after testing them against the catalogue. A check usually resolves the table,
 * looks up the column or constraint by key, tests what depends on it and puts the keys it found
 * into a node. Columns and constraints pass through shared helpers, with the table under
 * definition set as scope in the context while its constraints are checked, and cleared
 * afterwards. Many errors are only counted and the check goes on, so a returned node does not mean
 * that the statement passed. Catalogue rows are released by hand, so text needed later is copied
 * first.
 */
#include "QVCheckTableDefinition.h"

#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVDataTypeDescriptors.h"
#include "QVCheckConstraints.h"
#include "QVCheckExpression.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseCreate.h"
#include "QVParseNames.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

// Stands for "no key": a name lookup that leaves objectKey at this value found no such object, and
// nodes carry it where a key is still unknown.
constexpr int32_t kNone = 0x7FFFFFFF;

// Columns of the catalogue rows read here.
enum : uint32_t {
  // Positions count within the row of one catalogue table, so equal numbers belong to different
  // tables: 3 is the name in TABLES and in SCHEMATA, but the constraint's key in
  // TABLE_CONSTRAINTS.
  kTableName = 3,
  kTableClass = 4,
  kTableColumnCount = 5,
  kColumnKey = 0,
  kColumnDefault = 5,
  kColumnDomain = 4,
  kSchemaName = 3,
  kConstraintKeyColumn = 3,   // TABLE_CONSTRAINTS: the constraint's key
  kConstraintClass = 4,
  kKeyColumnConstraint = 1,   // KEY_COLUMN_USAGE
  kKeyColumnColumn = 3,
  kKeyColumnPosition = 4,
  kTextIndexSchema = 2,
};

// Indexes of the catalogue tables used here.
enum : int {
  // An index number has meaning only together with its table. On TABLE_CONSTRAINTS, kByFirst
  // searches by constraint key and kBySecond by table key; on KEY_COLUMN_USAGE, kByFirst takes
  // constraint and table key, kBySecond the column key.
  kByFirst = 0,
  kBySecond = 1,
  kByThird = 2,
};

// Behaviour 1 skips the tests for dependent objects; with other values a dependent object makes
// the drop an error.
bool unrestricted(int32_t behaviour) { return behaviour == 1; }

// Copies the text, so the result can be used after the row is released. A null column gives an
// empty string and cannot be told apart from empty text.
std::string rowText(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(row, column, &length);
  return bytes ? std::string(bytes, length) : std::string();
}

int32_t tablesId(QVExecuteContext* context) { return qvcatTableId(context, QVBT_TABLES); }

// Its function pointers are all null, so gServices can point here instead of being null; callers
// still test the single pointer before they call it.
const QVDefinitionServices kNoServices{};
// Shared by all contexts. The caller's pointer is kept, not a copy of the struct, so an installed
// table must stay alive while checks run.
const QVDefinitionServices* gServices = &kNoServices;

void releaseDescriptors(QVExecuteContext* context) {
  if (context->session && gServices->qvsesReleaseDescrCache) gServices->qvsesReleaseDescrCache(context->session);
}

// The table's row with ownership (null after the errors), its keys.
QVTRow* ownedTable(QVExecuteContext* context, IL1Atom* name, QVResolvedName* keys) {
  return qviswBaseTableRow(context, name, keys, true);
}

// The table of slot 1 with ownership, the session's descriptors released;
// false after the errors.
bool changedTable(QVExecuteContext* context, IL1Atom* statement, QVResolvedName* keys) {
  // Comes before the lookup, so the cached descriptors are dropped even when the table turns out
  // to be missing or not owned.
  releaseDescriptors(context);
  QVTRow* table = ownedTable(context, il1Child(statement, 1), keys);
  if (!table) return false;
  qvtReleaseRow(table);
  // The row is gone after the release; clearing the pointer keeps callers, who go on with the keys
  // alone, from reading or releasing it again.
  keys->row = nullptr;
  return true;
}

// The type of a column from its descriptor row, or null.
IL2Atom* columnType(QVExecuteContext* context, int32_t tableKey, int32_t columnKey) {
  QVTRow* descriptor =
      qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), tableKey, columnKey, 0);
  if (!descriptor) return nullptr;
  IL2Atom* type = qviswDataTypeFromDescriptor(context, descriptor);
  qvtReleaseRow(descriptor);
  return type;
}

// A null name finds nothing, which callers treat like an unknown column. A row that is returned
// belongs to the caller, who must release it.
QVTRow* columnRow(QVExecuteContext* context, int32_t table, const char* name) {
  return name ? qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_COLUMNS), table, name) : nullptr;
}

IL2Atom* scopeOf(QVExecuteContext* context, IL2Atom* table) {
  IL2Atom* scope = il2MakeList(context, 1);
  il2SetListItem(scope, 0, table);
  return scope;
}

// Sets both fields to the same list, so that column lookup and the privilege test agree on the
// table being defined. Null ends the scope; code that sets one must clear it before other names
// are resolved.
void setScope(QVExecuteContext* context, IL2Atom* scope) {
  context->checkList = scope;
  context->tableDefList = scope;
}

// The checked node of an existing table (its columns typed), or null.
IL2Atom* tableNode(QVExecuteContext* context, const QVResolvedName& keys) {
  // Works on a copy of the keys with a freshly read row, because callers have already released
  // theirs; the caller's keys stay as they were.
  QVResolvedName resolved = keys;
  resolved.row = qvcatRowByKey(context, tablesId(context), keys.objectKey);
  if (!resolved.row) return nullptr;
  IL2Atom* node = qviswResolveTable(context, &resolved);
  qvtReleaseRow(resolved.row);
  return node;
}

// SELECT UNIQUE names its table fully in the stored default.
void qualifySelectUnique(QVExecuteContext* context, IL1Atom* node) {
  IL1Atom* name = il1Child(node, 1);
  // Child 2 is the schema part. A name that already has one is left alone, as is a node of another
  // kind.
  if (il1Kind(name) != QVNODE_QUALIFIED_NAME || il1Child(name, 2)) return;
  QVTRow* schema = qvcatRowByKey(context, qvcatTableId(context, QVBT_SCHEMATA), context->schemaKey);
  if (!schema) return;
  const std::string text = rowText(schema, kSchemaName);
  qvtReleaseRow(schema);
  IL1Atom* schemaName = il1MakeString(context, nullptr, text.c_str());
  il1SetKind(schemaName, QVNODE_IDENTIFIER);
  // With current schema S, the name T becomes S.T, so the stored default does not depend on which
  // schema is current when it is used later. Catalogue and table parts are carried over unchanged.
  IL1Atom* qualified = il1Make3(context, QVNODE_QUALIFIED_NAME, il1Child(name, 1), schemaName, il1Child(name, 3));
  il1SetChild(node, 1, qualified);
}

// Column types that accept SELECT UNIQUE as their default; for other types the column check
// reports the same error as for a default that is not comparable.
bool isSelectUniqueType(int code) {
  return code == QVTypePrimaryKey || code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeLongint;
}

// A default's check against the column type: 217 when not comparable.
void checkDefault(QVExecuteContext* context, IL1Atom* value, IL2Atom* type, bool skipNull) {
  // The value is checked before the target type is set, so only the derivation of its type and the
  // comparison below see dataTypeNode.
  IL2Atom* checked = qviswCheckValueExpression(context, value);
  // With skipNull a NULL default is accepted for whatever type the column has. CREATE TABLE and
  // ADD COLUMN use this; SET DEFAULT passes false and lets NULL go through the comparison.
  if (skipNull && il2Kind(checked) == IL2KindNull) return;
  void* saved = context->dataTypeNode;
  context->dataTypeNode = type;
  if (!qviswTypesComparable(context, type, qviswExpressionType(context, checked)))
    qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  // Puts back the earlier value rather than null, so an enclosing check keeps its own target type.
  context->dataTypeNode = saved;
}

// Compares the key columns as sets, by node identity and not by catalogue key; this works because
// the keys of one CREATE TABLE are built from the same column list. (A, B) equals (B, A), while
// (A) and (A, B) already differ in length.
bool sameKeyColumns(const IL2Atom* a, const IL2Atom* b) {
  const int n = il2ListCount(a);
  if (n != il2ListCount(b)) return false;
  for (int i = 0; i < n; i++) {
    bool found = false;
    for (int j = 0; j < n && !found; j++) found = il2ListItem(a, i) == il2ListItem(b, j);
    if (!found) return false;
  }
  return true;
}

IL2Atom* checkedDefinitionStatement(QVExecuteContext* context, IL1Atom* statement) {
  // The kind comes from the parse node, so each form of CREATE TABLE keeps its own compiled kind
  // while its tree waits to be checked.
  const int kind = il2KindOfIl1Kind(il1Kind(statement));
  return il2Make2(context, kind, 0, statement);
}

}  // namespace

// Passing null goes back to the empty table, so the getter below has something to return in either
// case.
void qviswSetDefinitionServices(const QVDefinitionServices* services) {
  gServices = services ? services : &kNoServices;
}
const QVDefinitionServices* qviswDefinitionServices() { return gServices; }

// Builds the node of one column from its parsed name (child 1), type or domain (2), default (3)
// and collation (4). The position is left to the caller, who knows where the column stands in the
// table. Type errors do not stop the later steps.
IL2Atom* qviswCheckColumnDefinition(QVExecuteContext* context, IL1Atom* definition) {
  const char* name = il1NodeText(il1Child(definition, 1));
  IL2Atom* nameNode = il2MakeStringFromText(context, name ? name : "");
  IL1Atom* typeNode = il1Child(definition, 2);
  IL2Atom* type = nullptr;
  IL2Atom* domain = nullptr;
  // A qualified name in place of a type is a domain: the column takes the domain's data type, and
  // a separate name node records the domain's key.
  if (il1Kind(typeNode) == QVNODE_QUALIFIED_NAME) {
    int32_t key = kNone;
    type = qviswDomainType(context, typeNode, &key);
    domain = il2Make4(context, IL2KindObjectName, context->catalogKey, kNone, key,
                      il2MakeStringFromText(context, il1NodeText(il1Child(typeNode, 3))));
  } else {
    type = qviswDefinitionDataType(context, typeNode);
  }
  if (IL1Atom* collate = il1Child(definition, 4)) {
    IL2Atom* collation = qviswCheckCollateClause(context, collate, type);
    if (collation && type) {
      // The collation is written into a copy, so the type node handed back by the domain or data
      // type lookup stays unchanged for its other users.
      type = il2CopyNode(context, type);
      il2SetSlot(type, IL2TypeSlotScale, collation);
    }
  }
  IL1Atom* value = il1Child(definition, 3);
  if (il1Kind(value) == QVNODE_SELECT_UNIQUE) {
    if (!isSelectUniqueType(il2TypeCode(type))) qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
    // Changes the parse tree in place, so it has to run before the tree is packed below; otherwise
    // the stored default would hold the short name.
    qualifySelectUnique(context, value);
  } else if (value) {
    checkDefault(context, value, type, true);
  }
  // The default is kept as its packed parse tree, not as the checked expression; null means that
  // the column has no default.
  uint8_t* packed = value ? il1PackTree(context, value) : nullptr;
  return il2Make7(context, IL2KindColumnDefinition, type, kNone, 0, nameNode, packed, nullptr, domain);
}

// Returns the name node for a table about to be created, its own key still kNone. A name already
// in use is reported but gives a node all the same; null comes back only when a qualified name
// cannot be resolved.
IL2Atom* qviswNewTableName(QVExecuteContext* context, IL1Atom* name) {
  if (il1Kind(name) == QVNODE_QUALIFIED_LOCAL_TABLE_NAME) {
    const char* text = il1NodeText(il1Child(name, 1));
    QVResolvedName resolved{};
    if (qvcatResolveLocalTableName(context, name, &resolved)) {
      qvsesSemanticError(context, QVERR_TABLE_EXISTS, text);
      if (resolved.row) qvtReleaseRow(resolved.row);
    }
    // Local tables are placed under the pseudo schema, so no schema owner is tested for them.
    return il2Make4(context, IL2KindObjectName, context->catalogKey, qvcatPseudoSchemaKey(context), kNone,
                    il2MakeStringFromText(context, text ? text : ""));
  }
  QVResolvedName resolved{};
  if (!qvcatResolveQualifiedName(context, tablesId(context), name, &resolved)) return nullptr;
  if (resolved.row) qvtReleaseRow(resolved.row);
  // Here finding the object is the error: kNone means that the name is still free.
  if (resolved.objectKey != kNone) qvsesSemanticError(context, QVERR_TABLE_EXISTS, resolved.name);
  // Ownership is tested only when the table goes into a schema other than the current one or the
  // one just being defined.
  if (resolved.schemaKey != context->schemaKey && resolved.schemaKey != context->definedSchemaKey)
    qviswCheckSchemaOwner(context, resolved.schemaKey);
  return il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, kNone,
                  il2MakeStringFromText(context, resolved.name ? resolved.name : ""));
}

// The kind parameter is unused because the later step derives the kind from the parse node.
// Outside CREATE SCHEMA the name is checked first, and without a name node nothing else is looked
// at.
IL2Atom* qviswCheckCreateTable(QVExecuteContext* context, IL1Atom* statement, int) {
  if (context->definedSchemaName) return checkedDefinitionStatement(context, statement);
  IL2Atom* name = qviswNewTableName(context, il1Child(statement, 1));
  if (!name) return nullptr;
  return qviswfCreateTablePostCreateSchema(context, statement, name, kNone);
}

// Checks all columns first and the constraints second, so a constraint may name a column wherever
// it stands in the definition. The name has been checked by the caller. Returns null only for a
// pseudo table whose source is not usable.
IL2Atom* qviswfCreateTablePostCreateSchema(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name,
                                           int32_t storageId) {
  const int kind = il2KindOfIl1Kind(il1Kind(statement));
  context->currentStatementNode = statement;
  context->tableDefValue = kind;
  // As the table's row will hold it: 1 PRESERVE ROWS, else 0.
  context->checkWord = il1SlotValue(statement, 4) == 1 ? 1 : 0;
  IL1Atom* definitions = il1Child(statement, 2);
  IL2Atom* columns = il2MakeList(context, il1ListLength(definitions));
  int position = 0;
  for (IL1Atom* cell = definitions; cell; cell = il1ListNext(cell), position++) {
    IL2Atom* column = qviswCheckColumnDefinition(context, il1ListItem(cell));
    // Positions count from 1 while list slots count from 0: the third column goes into slot 2 with
    // position 3.
    il2SetSlot(column, IL2ColumnDefinitionSlotPosition, position + 1);
    il2SetListItem(columns, position, column);
  }
  // A temporary descriptor of the table, which has no catalogue row yet; constraint expressions
  // find their columns through it.
  IL2Atom* table = il2Make6(context, IL2KindTableDescr, storageId, nullptr, columns, kNone, 1, nullptr);
  setScope(context, scopeOf(context, table));
  IL1Atom* parsedConstraints = il1Child(statement, 3);
  const uint32_t constraintCount = il1ListLength(parsedConstraints);
  IL2Atom* constraints = constraintCount ? il2MakeList(context, constraintCount) : nullptr;
  // Column lists of the PRIMARY KEY and UNIQUE constraints accepted so far, against which each
  // further key is compared.
  std::vector<IL2Atom*> keys;
  int i = 0;
  for (IL1Atom* cell = parsedConstraints; cell; cell = il1ListNext(cell), i++) {
    IL2Atom* constraint = qviswCheckTableConstraint(context, il1ListItem(cell), columns);
    il2SetListItem(constraints, i, constraint);
    IL2Atom* body = il2Slot(constraint, IL2ConstraintDefSlotBody);
    // Other constraints define no key and take no part in the comparison.
    if (il2Kind(body) != IL2KindPrimaryKeyDef && il2Kind(body) != IL2KindUniqueDef) continue;
    IL2Atom* keyColumns = il2Slot(body, IL2KeyDefSlotColumns);
    bool repeated = false;
    for (IL2Atom* earlier : keys) repeated = repeated || sameKeyColumns(earlier, keyColumns);
    // PRIMARY KEY (A, B) followed by UNIQUE (B, A) is reported here. The repeated list is not
    // added, since an equal one is already there.
    if (repeated)
      qvsesSemanticError(context, QVERR_SAME_KEY_TWICE, nullptr);
    else
      keys.push_back(keyColumns);
  }
  // Cleared before the pseudo table part, so its source name is not resolved within the new
  // table's scope and the early returns below leave no scope behind.
  setScope(context, nullptr);
  IL2Atom* pseudo = nullptr;
  if (il1Kind(statement) == QVNODE_CREATE_PSEUDO_TABLE) {
    IL1Atom* source = il1Child(statement, 5);
    const int32_t pseudoKind = source ? il1SlotValue(source, 2) : 0;
    int32_t key = kNone;
    // A missing source was turned into kind 0 above, so this one range test covers both cases.
    if (pseudoKind < 1 || pseudoKind > 3) {
      // No source named, or a kind the parser could not read.
      const char* text = il1NodeText(il1Child(il1Child(statement, 1), 3));
      qvsesSemanticError(context, QVERR_UNKNOWN_PSEUDO_TABLE, text ? text : "");
      return nullptr;
    }
    // Kind 1 names a table as source, kinds 2 and 3 a text index. The key goes into the pseudo
    // source node together with the kind, as the key alone does not tell which catalogue table it
    // belongs to.
    if (pseudoKind == 1) {
      QVResolvedName resolved{};
      if (qviswResolveTableName(context, il1Child(source, 1), &resolved)) key = resolved.objectKey;
      if (resolved.row) qvtReleaseRow(resolved.row);
    } else if (pseudoKind == 2 || pseudoKind == 3) {
      QVResolvedName resolved{};
      qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TV_INDEXES), il1Child(source, 1), &resolved);
      if (resolved.row) qvtReleaseRow(resolved.row);
      if (resolved.objectKey == kNone) {
        qvsesSemanticError(context, QVERR_UNKNOWN_TEXT_INDEX, resolved.name);
        return nullptr;
      }
      qviswCheckSchemaOwner(context, resolved.schemaKey);
      key = resolved.objectKey;
    }
    pseudo = il2Make2(context, IL2KindPseudoSource, key, pseudoKind);
  }
  // The node takes the ON COMMIT option as parsed, while checkWord above holds it reduced to 0 or
  // 1.
  return il2Make6(context, kind, name, columns, constraints, il1SlotValue(statement, 4), 0, pseudo);
}

IL2Atom* qviswCheckAddColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  releaseDescriptors(context);
  QVResolvedName keys{};
  QVTRow* table = ownedTable(context, il1Child(statement, 1), &keys);
  // Runs before the test for a missing table, so errors in the column definition are reported in
  // the same pass.
  IL2Atom* column = qviswCheckColumnDefinition(context, il1Child(statement, 2));
  if (!table) return nullptr;
  const char* name = il2SlotStringText(column, IL2ColumnDefinitionSlotName);
  if (QVTRow* existing = columnRow(context, keys.objectKey, name)) {
    qvtReleaseRow(existing);
    qvtReleaseRow(table);
    qvsesSemanticError(context, QVERR_DUPLICATE_NAME, name);
    return nullptr;
  }
  // Only the keys are needed from here on; tableNode reads the row again if there are constraints
  // to check.
  qvtReleaseRow(table);
  IL2Atom* constraints = nullptr;
  IL2Atom* scope = nullptr;
  IL1Atom* parsed = il1Child(statement, 3);
  // The scope is built only for a column that brings constraints; otherwise constraints and scope
  // stay null in the returned node.
  if (parsed) {
    IL2Atom* node = tableNode(context, keys);
    if (!node) return nullptr;
    IL2Atom* old = il2Slot(node, IL2TableSlotColumns);
    const int count = il2ListCount(old);
    // The old columns are copied into a list one longer. For a table of 3 columns the new one goes
    // into slot 3 with position 4.
    IL2Atom* extended = il2MakeList(context, count + 1);
    for (int i = 0; i < count; i++) il2SetListItem(extended, i, il2ListItem(old, i));
    il2SetSlot(column, IL2ColumnDefinitionSlotPosition, count + 1);
    il2SetListItem(extended, count, column);
    // The table node must show the extended list before it becomes the scope, or a constraint
    // could not refer to the column being added.
    il2SetSlot(node, IL2TableSlotColumns, extended);
    scope = scopeOf(context, node);
    setScope(context, scope);
    // Makes the constraint pass under the same rules as within CREATE TABLE. It is set back to 0
    // afterwards, so later checks in this context are not taken for part of a definition.
    context->tableDefValue = IL2KindCreateTable;
    constraints = il2MakeList(context, il1ListLength(parsed));
    int i = 0;
    for (IL1Atom* cell = parsed; cell; cell = il1ListNext(cell), i++)
      il2SetListItem(constraints, i, qviswCheckTableConstraint(context, il1ListItem(cell), extended));
    setScope(context, nullptr);
    context->tableDefValue = 0;
  }
  return il2Make4(context, compiledKind, keys.objectKey, column, constraints, scope);
}

// Checks one new constraint against the existing table and its keys. Rules that concern other
// constraints of the table, a second primary key and a repeated key, are tested here, since the
// constraint check itself is given only the columns.
IL2Atom* qviswCheckAddTableConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName keys{};
  if (!changedTable(context, statement, &keys)) return nullptr;
  IL2Atom* node = tableNode(context, keys);
  if (!node) return nullptr;
  IL2Atom* columns = il2Slot(node, IL2TableSlotColumns);
  IL1Atom* parsed = il1Child(statement, 2);
  const int32_t constraintsTable = qvcatTableId(context, QVBT_TABLE_CONSTRAINTS);
  QVTRowSet* existing = qvcatRowsByIntKey(context, constraintsTable, keys.objectKey, kBySecond);
  // Can be decided from the parsed body alone, so it comes before the constraint is checked; the
  // loop stops at the first row of class 'P'.
  if (il1Kind(il1Child(parsed, 4)) == QVNODE_PRIMARY_KEY) {
    bool hasPrimary = false;
    for (bool more = existing && qvtrsFirst(existing); more && !hasPrimary; more = qvtrsNext(existing))
      hasPrimary = qviswRowLetter(qvtrsCurrent(existing), kConstraintClass) == 'P';
    if (hasPrimary) qvsesSemanticError(context, QVERR_SECOND_PRIMARY_KEY, nullptr);
  }
  setScope(context, scopeOf(context, node));
  context->tableDefValue = IL2KindCreateTable;
  IL2Atom* constraint = qviswCheckTableConstraint(context, parsed, columns);
  setScope(context, nullptr);
  context->tableDefValue = 0;
  IL2Atom* body = il2Slot(constraint, IL2ConstraintDefSlotBody);
  // Existing keys are known only by their catalogue rows, so columns are compared by key here and
  // not by node as in CREATE TABLE.
  if (il2Kind(body) == IL2KindUniqueDef && existing) {
    IL2Atom* keyColumns = il2Slot(body, IL2KeyDefSlotColumns);
    const int n = il2ListCount(keyColumns);
    const int32_t usage = qvcatTableId(context, QVBT_KEY_COLUMN_USAGE);
    for (bool more = qvtrsFirst(existing); more; more = qvtrsNext(existing)) {
      QVTRow* row = qvtrsCurrent(existing);
      const char letter = qviswRowLetter(row, kConstraintClass);
      if (letter != 'U' && letter != 'P') continue;
      QVTRowSet* parts =
          qvcatRowsByTwoIntKeys(context, usage, qvcatIntColumn(row, kConstraintKeyColumn), keys.objectKey, kByFirst);
      // A different number of columns rules out equality at once and spares the loop.
      bool same = parts && qvtrsCount(parts) == n;
      // Column order does not matter. With an existing key on columns 11 and 12 and a new UNIQUE
      // over 12 and 11, n is 2, both keys are found and the constraint is reported; over 11 and
      // 13, column 12 is not found and same becomes false.
      for (bool p = same && qvtrsFirst(parts); p && same; p = qvtrsNext(parts)) {
        const int32_t column = qvcatIntColumn(qvtrsCurrent(parts), kKeyColumnColumn);
        bool found = false;
        for (int i = 0; i < n && !found; i++) found = il2SlotInt(il2ListItem(keyColumns, i), IL2ColumnSlotKey) == column;
        same = found;
      }
      if (parts) qvtrsRelease(parts);
      if (same) qvsesSemanticError(context, QVERR_SAME_KEY_TWICE, nullptr);
    }
  }
  // Released only here because both the primary key test and the comparison walk through this set.
  if (existing) qvtrsRelease(existing);
  return il2Make3(context, compiledKind, keys.objectKey, constraint, columns);
}

// Tells whether something depends on the column: a trigger, view or check, or a foreign key that
// refers to a primary or unique key beginning with this column. Returns 1 without reporting,
// except in the case of later key positions, so callers add the error themselves.
int qviswColumnIsReferenced(QVExecuteContext* context, int32_t columnKey, const char* columnName) {
  if (qviswAnyRow(context, QVBT_TRIGGER_COLUMN_USAGE, columnKey, kByThird) ||
      qviswAnyRow(context, QVBT_VIEW_COLUMN_USAGE, columnKey, kByFirst) ||
      qviswAnyRow(context, QVBT_CHECK_COLUMN_USAGE, columnKey, kByFirst))
    return 1;
  QVTRowSet* parts = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_KEY_COLUMN_USAGE), columnKey, kBySecond);
  int referenced = 0;
  for (bool more = parts && qvtrsFirst(parts); more && !referenced; more = qvtrsNext(parts)) {
    QVTRow* part = qvtrsCurrent(parts);
    // A column in second or later position of a key is reported right here, whatever the
    // constraint's class, and does not set the result. In a key (A, B), B is reported at once,
    // while A counts only if a foreign key refers to that key. A result of 0 can therefore still
    // come with an error.
    if (qvcatIntColumn(part, kKeyColumnPosition) > 1) {
      qvsesSemanticError(context, QVERR_COLUMN_IS_USED, columnName);
      continue;
    }
    const int32_t constraintKey = qvcatIntColumn(part, kKeyColumnConstraint);
    QVTRow* constraint =
        qvcatRowByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), constraintKey, kByFirst);
    const char letter = qviswRowLetter(constraint, kConstraintClass);
    if (constraint) qvtReleaseRow(constraint);
    // Only primary and unique keys can be the target of a foreign key; the second index of
    // REFERENTIAL_CONSTRAINTS is searched by the key referred to.
    if ((letter == 'P' || letter == 'U') && qviswAnyRow(context, QVBT_REFERENTIAL_CONSTRAINTS, constraintKey, kBySecond))
      referenced = 1;
  }
  if (parts) qvtrsRelease(parts);
  return referenced;
}

IL2Atom* qviswCheckAlterColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName keys{};
  QVTRow* table = ownedTable(context, il1Child(statement, 1), &keys);
  if (!table) return nullptr;
  qvtReleaseRow(table);
  const char* name = il1NodeText(il1Child(statement, 2));
  QVTRow* column = columnRow(context, keys.objectKey, name);
  int32_t columnKey = kNone;
  IL2Atom* current = nullptr;
  if (!column) {
    // The check goes on with no key and no current type, so errors in the new type or collation
    // are found as well.
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
  } else {
    columnKey = qvcatIntColumn(column, kColumnKey);
    qvtReleaseRow(column);
    current = columnType(context, keys.objectKey, columnKey);
  }
  IL2Atom* fresh = nullptr;
  int32_t domainKey = kNone;
  if (IL1Atom* typeNode = il1Child(statement, 3)) {
    // Dependent objects matter only when the type changes; a statement that gives just a collation
    // skips this test.
    if (columnKey != kNone && qviswColumnIsReferenced(context, columnKey, name))
      qvsesSemanticError(context, QVERR_COLUMN_IS_USED, name);
    if (il1Kind(typeNode) == QVNODE_QUALIFIED_NAME)
      fresh = qviswDomainType(context, typeNode, &domainKey);
    else
      fresh = qviswDefinitionDataType(context, typeNode);
    // A change from one character type to another keeps the column's collation, which character
    // types hold in the scale slot. It is written into a copy, leaving the looked-up type
    // unchanged.
    if (fresh && current && qvtypeIsCharacter(il2TypeCode(fresh)) && qvtypeIsCharacter(il2TypeCode(current))) {
      fresh = il2CopyNode(context, fresh);
      il2SetSlot(fresh, IL2TypeSlotScale, il2Slot(current, IL2TypeSlotScale));
    }
  }
  // A collation has to fit the type the column will have, so the new type is used when there is
  // one and the current type otherwise.
  IL2Atom* collation = qviswCheckCollateClause(context, il1Child(statement, 4), fresh ? fresh : current);
  const int32_t collationKey = collation ? il2SlotInt(collation, IL2CollationSlotKey) : kNone;
  // Current and new type both go into the node; a null new type means that the type is not
  // changed.
  return il2Make6(context, compiledKind, keys.objectKey, columnKey, current, fresh, collationKey, domainKey);
}

IL2Atom* qviswCheckDropColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  releaseDescriptors(context);
  QVResolvedName keys{};
  QVTRow* table = ownedTable(context, il1Child(statement, 1), &keys);
  if (!table) return nullptr;
  // Read now because the row is released on the next line.
  const int32_t columnCount = qvcatIntColumn(table, kTableColumnCount);
  qvtReleaseRow(table);
  const char* name = il1NodeText(il1Child(statement, 2));
  QVTRow* column = columnRow(context, keys.objectKey, name);
  int32_t columnKey = kNone;
  int32_t position = -1;
  if (column) {
    columnKey = qvcatIntColumn(column, kColumnKey);
    position = qvcatIntColumn(column, 1);
    qvtReleaseRow(column);
  } else {
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
  }
  // A table must keep at least one column. The test follows the name lookup, so an unknown column
  // in a one-column table gives both errors.
  if (columnCount == 1) {
    qvsesSemanticError(context, QVERR_EMPTY_LIST, "DROP COLUMN");
    return nullptr;
  }
  // Without a key there is nothing to look up, and the unknown column has already been reported.
  if (!unrestricted(il1SlotValue(statement, 3)) && columnKey != kNone &&
      qviswColumnIsReferenced(context, columnKey, name))
    qvsesSemanticError(context, QVERR_COLUMN_IS_USED, name);
  return il2Make3(context, compiledKind, keys.objectKey, columnKey, position);
}

IL2Atom* qviswCheckDropColumnDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName keys{};
  if (!changedTable(context, statement, &keys)) return nullptr;
  const char* name = il1NodeText(il1Child(statement, 2));
  QVTRow* column = columnRow(context, keys.objectKey, name);
  int32_t columnKey = kNone;
  if (!column) qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
  uint32_t length = 0;
  // The text itself is not used: a null value means that the column has no default. For an unknown
  // column this is reported in addition to the error above.
  if (!column || !qvcatTextColumn(column, kColumnDefault, &length)) {
    qvsesSemanticError(context, QVERR_NO_DEFAULT_TO_DROP, name);
  }
  if (column) {
    columnKey = qvcatIntColumn(column, kColumnKey);
    qvtReleaseRow(column);
  }
  // The column key alone identifies the default; it stays kNone when the column was not found.
  return il2Make1(context, compiledKind, columnKey);
}

IL2Atom* qviswCheckSetColumnDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  releaseDescriptors(context);
  QVResolvedName keys{};
  QVTRow* table = ownedTable(context, il1Child(statement, 1), &keys);
  if (!table) return nullptr;
  const char* name = il1NodeText(il1Child(statement, 2));
  QVTRow* column = columnRow(context, keys.objectKey, name);
  qvtReleaseRow(table);
  // Ends here, unlike DROP DEFAULT, because without a column there is no type to compare the value
  // with.
  if (!column) {
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
    return nullptr;
  }
  const int32_t columnKey = qvcatIntColumn(column, kColumnKey);
  qvtReleaseRow(column);
  // The type comes from the column's descriptor row, found by table and column key, so the column
  // row can be released before.
  IL2Atom* type = columnType(context, keys.objectKey, columnKey);
  IL1Atom* value = il1Child(statement, 3);
  if (value && il1Kind(value) != QVNODE_SELECT_UNIQUE) checkDefault(context, value, type, false);
  // A statement without a value gives a null tree in the node.
  return il2Make2(context, compiledKind, columnKey, value ? il1PackTree(context, value) : nullptr);
}

IL2Atom* qviswCheckDropTableConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName keys{};
  if (!changedTable(context, statement, &keys)) return nullptr;
  QVResolvedName constraint{};
  // Two lookups are needed: the name leads to the constraint's key in CONSTRAINTS, and that key to
  // the TABLE_CONSTRAINTS row that holds its class. A constraint without such a row gets the same
  // error as an unknown name.
  if (!qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_CONSTRAINTS), il1Child(statement, 2),
                                 &constraint))
    return nullptr;
  if (constraint.row) qvtReleaseRow(constraint.row);
  if (constraint.objectKey == kNone) {
    qvsesSemanticError(context, QVERR_UNKNOWN_CONSTRAINT, constraint.name);
    return nullptr;
  }
  if (!qviswCheckSchemaOwner(context, constraint.schemaKey)) return nullptr;
  QVTRow* row =
      qvcatRowByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), constraint.objectKey, kByFirst);
  if (!row) {
    qvsesSemanticError(context, QVERR_UNKNOWN_CONSTRAINT, constraint.name);
    return nullptr;
  }
  const int32_t key = qvcatIntColumn(row, kConstraintKeyColumn);
  const char letter = qviswRowLetter(row, kConstraintClass);
  qvtReleaseRow(row);
  // Dropping a primary or unique key would leave foreign keys that refer to it without a target,
  // so this is an error unless the behaviour is unrestricted. Other classes have no such
  // dependents.
  if (!unrestricted(il1SlotValue(statement, 3)) && (letter == 'P' || letter == 'U') &&
      qviswAnyRow(context, QVBT_REFERENTIAL_CONSTRAINTS, key, kBySecond))
    qvsesSemanticError(context, QVERR_KEY_IS_REFERENCED, nullptr);
  return il2Make2(context, compiledKind, keys.objectKey, key);
}

IL2Atom* qviswCheckRenameTable(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  releaseDescriptors(context);
  QVResolvedName keys{};
  if (!qviswResolveTableName(context, il1Child(statement, 1), &keys)) return nullptr;
  if (keys.row) qvtReleaseRow(keys.row);
  // The result is not used: a missing right is reported, and the remaining tests still run.
  qviswCheckSchemaOwner(context, keys.schemaKey);
  IL1Atom* fresh = il1Child(statement, 2);
  // The new name may be written with a qualifier, but only its last part counts: renaming S.T to
  // X.U looks for U in S and puts U into the node. The table stays in its schema.
  const char* freshText = il1Kind(fresh) == QVNODE_QUALIFIED_NAME ? il1NodeText(il1Child(fresh, 3)) : il1NodeText(fresh);
  QVTRow* existing = freshText ? qvcatRowByKeyAndName(context, tablesId(context), keys.schemaKey, freshText) : nullptr;
  if (existing) {
    qvtReleaseRow(existing);
    qvsesSemanticError(context, QVERR_TABLE_EXISTS, freshText);
  }
  // RENAME has no behaviour option, so use by a view or a check is an error each time. The two
  // tests are separate, and a table used by both is reported twice.
  if (qviswAnyRow(context, QVBT_VIEW_TABLE_USAGE, keys.objectKey, kByFirst))
    qvsesSemanticError(context, QVERR_TABLE_IS_USED, keys.name);
  if (qviswAnyRow(context, QVBT_CHECK_TABLE_USAGE, keys.objectKey, kByFirst))
    qvsesSemanticError(context, QVERR_TABLE_IS_USED, keys.name);
  return il2Make2(context, compiledKind, keys.objectKey, il2MakeStringFromText(context, freshText ? freshText : ""));
}

IL2Atom* qviswCheckRenameColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  releaseDescriptors(context);
  QVResolvedName keys{};
  if (!qviswResolveTableName(context, il1Child(statement, 1), &keys)) return nullptr;
  if (keys.row) qvtReleaseRow(keys.row);
  qviswCheckSchemaOwner(context, keys.schemaKey);
  const char* old = il1NodeText(il1Child(statement, 2));
  const char* fresh = il1NodeText(il1Child(statement, 3));
  QVTRow* column = columnRow(context, keys.objectKey, old);
  int32_t columnKey = kNone;
  if (column) {
    columnKey = qvcatIntColumn(column, kColumnKey);
    qvtReleaseRow(column);
  } else {
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, old);
  }
  // Tested even when the old name is unknown. Renaming a column to its present name also ends
  // here, since the lookup finds the column itself.
  if (QVTRow* clash = columnRow(context, keys.objectKey, fresh)) {
    qvtReleaseRow(clash);
    qvsesSemanticError(context, QVERR_COLUMN_EXISTS, fresh);
  }
  if (columnKey != kNone) {
    // Looks at triggers, views and checks only, not through qviswColumnIsReferenced, because being
    // part of a key does not prevent a rename.
    if (qviswAnyRow(context, QVBT_TRIGGER_COLUMN_USAGE, columnKey, kByThird))
      qvsesSemanticError(context, QVERR_COLUMN_IS_USED, old);
    if (qviswAnyRow(context, QVBT_VIEW_COLUMN_USAGE, columnKey, kByFirst))
      qvsesSemanticError(context, QVERR_COLUMN_IS_USED, old);
    if (qviswAnyRow(context, QVBT_CHECK_COLUMN_USAGE, columnKey, kByFirst))
      qvsesSemanticError(context, QVERR_COLUMN_IS_USED, old);
  }
  return il2Make2(context, compiledKind, columnKey, il2MakeStringFromText(context, fresh ? fresh : ""));
}

IL2Atom* qviswCheckDropTable(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  releaseDescriptors(context);
  QVResolvedName keys{};
  const int found = qvcatResolveQualifiedName(context, tablesId(context), il1Child(statement, 1), &keys);
  if (!found) return nullptr;
  if (keys.objectKey == kNone) {
    qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, keys.name);
    return nullptr;
  }
  QVTRow* table = keys.row;
  // Without ownership the check stops here, so no dependency errors follow; the row from the name
  // lookup has to be released on this path too.
  if (!qviswCheckSchemaOwner(context, keys.schemaKey)) {
    if (table) qvtReleaseRow(table);
    return nullptr;
  }
  if (!table) return nullptr;
  const char letter = qviswRowLetter(table, kTableClass);
  // A copy, because the errors below need the name after the row is released.
  const std::string name = rowText(table, kTableName);
  qvtReleaseRow(table);
  // Classes other than these four are reported, but the dependency tests still run.
  if (letter != 'B' && letter != 'G' && letter != 'L' && letter != 'P')
    qvsesSemanticError(context, QVERR_NOT_A_BASE_TABLE, name.c_str());
  // Each kind of use is reported by itself, so one statement may give several errors for the same
  // table.
  if (!unrestricted(il1SlotValue(statement, 2))) {
    const int32_t key = keys.objectKey;
    if (qviswAnyRow(context, QVBT_VIEW_TABLE_USAGE, key, kByFirst))
      qvsesSemanticError(context, QVERR_TABLE_IS_USED, name.c_str());
    if (qviswAnyRow(context, QVBT_CHECK_TABLE_USAGE, key, kByFirst))
      qvsesSemanticError(context, QVERR_TABLE_IS_USED, name.c_str());
    if (qviswAnyRow(context, QVBT_TRIGGER_TABLE_USAGE, key, kBySecond))
      qvsesSemanticError(context, QVERR_TABLE_IS_USED, name.c_str());
    QVTRowSet* constraints =
        qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), key, kBySecond);
    // Looks for foreign keys that refer to a primary or unique key of this table; each key
    // referred to adds an error, as the loop does not stop at the first.
    for (bool more = constraints && qvtrsFirst(constraints); more; more = qvtrsNext(constraints)) {
      QVTRow* row = qvtrsCurrent(constraints);
      const char kind = qviswRowLetter(row, kConstraintClass);
      if ((kind == 'P' || kind == 'U') &&
          qviswAnyRow(context, QVBT_REFERENTIAL_CONSTRAINTS, qvcatIntColumn(row, kConstraintKeyColumn), kBySecond))
        qvsesSemanticError(context, QVERR_TABLE_IS_USED, name.c_str());
    }
    if (constraints) qvtrsRelease(constraints);
  }
  return il2Make1(context, compiledKind, keys.objectKey);
}
