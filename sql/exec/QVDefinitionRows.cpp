/*
 * Writes and deletes the system catalogue rows behind constraints and collations. Adding a
 * constraint inserts its name row first, then the table or domain row that points at it, then the
 * rows for key columns, references or conditions, and for a table finally its index; dropping one
 * follows the same links and takes dependent foreign keys along. Keys in these rows are row ids,
 * set when a row is inserted. Functions report failure as 0, false or INT_MAX, and rows inserted
 * by earlier steps stay in place when a later step fails. Callers of the shared helpers release
 * the rows they are given.
 */
#include "QVDefinitionRows.h"

#include "QVUsage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckCondition.h"
#include "QVCheckConstraints.h"
#include "QVCheckExpression.h"
#include "QVCheckIndexStatements.h"
#include "QVCheckNames.h"
#include "QVCheckRoutines.h"
#include "QVCheckStatement.h"
#include "QVCheckTableDefinition.h"
#include "QVCheckTables.h"
#include "QVCollations.h"
#include "QVCreateTable.h"
#include "QVDataTypeDescriptors.h"
#include "QVContextNesting.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecDescriptors.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVIndexStatements.h"
#include "QVNameResolution.h"
#include "QVParseTableDefinitions.h"
#include "QVPrivilegeCache.h"
#include "QVPrivileges.h"
#include "QVResolveTable.h"
#include "QVRoutines.h"
#include "QVSessionErrors.h"
#include "QVTIdSet.h"
#include "QVTRow.h"
#include "QVTRowScans.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableConstraints.h"

namespace {

// Stands for a missing integer in catalogue columns and tree slots (no key, no storage, no column)
// and is also the failure result of functions that return a key. No real key may have this value.
constexpr int32_t kNone = 0x7FFFFFFF;

// Column numbers in the catalogue tables count from 0, and column 0 holds the row's own key, so
// the named ones start at 1. The numbers belong to different tables, which is why the same value
// appears several times: 4 is the class in a table's row but the type in a constraint's row.
enum : uint32_t {
  kTableCatalog = 1,
  kTableSchema = 2,
  kTableName = 3,
  kTableClass = 4,
  kTableStorage = 7,
  kTableOnCommit = 8,
  kColumnNullable = 6,
  kConstraintType = 4,       // TABLE_CONSTRAINTS
  kConstraintTable = 5,
  kConstraintDeferrable = 6,
  kKeyColumn = 3,            // KEY_COLUMN_USAGE
  kKeyPosition = 4,
  kCollationSet = 4,         // COLLATIONS
  kCollationPad = 5,
  kCollationKind = 6,
  kCollationExternal = 7,
  kCollationTranslation = 8,
  kCollationSource = 9,
  kTranslationTarget = 5,
  kDescriptorCollation = 8,
  kDomainCatalog = 1,
  kDomainSchema = 2,
};

// The REFERENCES body keeps the parser's order: slot 5 the ON DELETE
// action, slot 6 the ON UPDATE action.
constexpr int kParsedDeleteRule = 5;
constexpr int kParsedUpdateRule = 6;

// The pointer below is process-wide and never null, because the setter puts this empty table in
// place of a null argument. Its members may still be null, so test a member before calling through
// it.
const QVDefinitionExecServices kNoServices{};
const QVDefinitionExecServices* gServices = &kNoServices;

const char* yesNo(int32_t value) { return value == 1 ? "YES" : "NO"; }

// The first letters C, P, U and F must stay distinct: other functions here read back just the
// first letter of this stored text to tell the constraint types apart.
const char* typeText(int kind) {
  switch (kind) {
    case IL2KindCheckDef: return "CHECK";
    case IL2KindPrimaryKeyDef: return "PRIMARY KEY";
    case IL2KindUniqueDef: return "UNIQUE";
    default: return "FOREIGN KEY";
  }
}

// Has no case for CHECK, which would come out as 'F'. Call it only after CHECK has been ruled out,
// as verifyRows does.
char typeLetter(int kind) {
  switch (kind) {
    case IL2KindPrimaryKeyDef: return 'P';
    case IL2KindUniqueDef: return 'U';
    default: return 'F';
  }
}

const char* matchText(int32_t match) {
  return match == QVMATCH_PARTIAL ? "PARTIAL" : match == QVMATCH_FULL ? "FULL" : "NONE";
}

const char* ruleText(int32_t rule) {
  switch (rule) {
    case QVACTION_CASCADE: return "CASCADE";
    case QVACTION_SET_DEFAULT: return "SET DEFAULT";
    case QVACTION_SET_NULL: return "SET NULL";
    default: return "NO ACTION";
  }
}

// Copies the bytes with their length, so the result outlives the release of the row and needs no
// terminator in the stored value. A null column and an empty one both give an empty string.
std::string rowText(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(row, column, &length);
  return bytes ? std::string(bytes, length) : std::string();
}

int32_t slotOf(QVExecuteContext* context, int32_t slot) { return qvcatTableId(context, slot); }

// Checking is the default: it is skipped only if the service is installed, there is a session, and
// the service answers false for that session.
bool checksOnAdd(QVExecuteContext* context) {
  return !gServices->qvsesCheckOnAddConstraint || !context->session ||
         gServices->qvsesCheckOnAddConstraint(context->session);
}

// The name row of a constraint: its key, INT_MAX on failure.
int32_t nameRow(QVExecuteContext* context, IL2Atom* name, int32_t catalog, int32_t schema, const char* owner) {
  // A constraint lives in the schema of its table or domain. A name may repeat that schema or
  // leave it out, but naming another one is an error, raised before any row has been inserted.
  if (il2Kind(name) == IL2KindObjectName) {
    const int32_t named = il2SlotInt(name, IL2ObjectNameSlotSchema);
    if (named != kNone && named != schema) {
      qvsesSemanticError(context, QVERR_CONSTRAINT_OTHER_SCHEMA, nullptr);
      return kNone;
    }
  }
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_CONSTRAINTS);
  if (!row) return kNone;
  const int32_t key = int32_t(qvtRowId(row));
  // The two name kinds keep their text in different slots; any other kind, such as no name at all,
  // leaves this null and the generated name is used.
  const char* given = il2Kind(name) == IL2KindObjectName ? il2SlotStringText(name, IL2ObjectNameSlotName)
                      : il2Kind(name) == IL2KindPendingName ? il2SlotStringText(name, IL2PendingNameSlotName)
                                                           : nullptr;
  char generated[16];
  // The name is built from the row's own key padded to ten digits, so key 42 gives _C0000000042.
  // Distinct keys therefore give distinct generated names, and the longest result fits the 16
  // bytes.
  snprintf(generated, sizeof generated, "_C%010" PRId32, key);
  const bool ok = qvexecSetIntColumn(row, 1, catalog) && qvexecSetIntColumn(row, 2, schema) &&
                  qvexecSetTextColumn(row, 3, given && *given ? given : generated) &&
                  qvexecSetTextColumn(row, 4, owner) && qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ok ? key : kNone;
}

IL2Atom* tableNodeOf(QVExecuteContext* context, QVTRow* table) {
  const std::string name = rowText(table, kTableName);
  // The resolved name borrows the text of the local string above, which therefore has to live
  // until the call below has returned.
  QVResolvedName resolved{qvcatIntColumn(table, kTableCatalog), qvcatIntColumn(table, kTableSchema),
                          qvcatIntColumn(table, 0), name.c_str(), table, 0};
  return qviswResolveTable(context, &resolved);
}

// Wraps one table in a list, the form in which the condition check takes the tables whose columns
// may be named.
IL2Atom* scopeOf(QVExecuteContext* context, IL2Atom* table) {
  IL2Atom* scope = il2MakeList(context, 1);
  il2SetListItem(scope, 0, table);
  return scope;
}

// The descriptor of C at the checked column's position.
IL2Atom* descriptorAt(IL2Atom* columns, const IL2Atom* checked) {
  // Positions count from 1 and list items from 0, so position 3 is item 2.
  return il2ListItem(columns, il2SlotInt(checked, IL2ColumnSlotPosition) - 1);
}

// A name between double quotes, each one inside doubled.
void appendQuoted(QVExecuteContext* context, const std::string& name) {
  qvgsqlPutChar(context, '"');
  for (char c : name) {
    qvgsqlPutChar(context, c);
    if (c == '"') qvgsqlPutChar(context, '"');
  }
  qvgsqlPutChar(context, '"');
}

// The text of the query that selects the rows of the set.
void violationText(QVExecuteContext* context, QVTRow* table, QVTIdSet* ids) {
  QVTRow* schema = qvcatRowByKey(context, slotOf(context, QVBT_SCHEMATA), qvcatIntColumn(table, kTableSchema));
  const std::string schemaName = rowText(schema, 3);
  if (schema) qvtReleaseRow(schema);
  // Builds the statement in the context's shared SQL buffer, replacing whatever was there. For
  // rows 3 and 7 of table T in schema S it reads SELECT * FROM "S"."T" WHERE INDEX IN (3, 7). Use
  // the text before anything else generates SQL in the same context.
  qvgsqlReset(context);
  qvgsqlAppendString(context, "SELECT * FROM ");
  appendQuoted(context, schemaName);
  qvgsqlPutChar(context, '.');
  appendQuoted(context, rowText(table, kTableName));
  qvgsqlAppendString(context, " WHERE INDEX IN (");
  bool first = true;
  for (bool more = qvtIdSetFirst(ids); more; more = qvtIdSetNext(ids)) {
    char number[16];
    // At most two characters of separator, eleven of number and the terminator: 14 bytes, so 16
    // are enough for any row id.
    snprintf(number, sizeof number, "%s%" PRId32, first ? "" : ", ", qvtIdSetCurrent(ids));
    qvgsqlAppendString(context, number);
    first = false;
  }
  qvgsqlAppendString(context, ")");
  // The buffer is handed on as a C string in the error message, so it needs its own terminator.
  qvgsqlPutChar(context, '\0');
}

// Existing rows against a new key: its index built over them.
bool verifyRows(QVExecuteContext* context, IL2Atom* definition, int32_t key, QVTRow* table) {
  // The storage column separates the two cases: a table with its own storage is opened and its
  // rows are indexed now, while one without gets neither a handle nor an id set passed to the
  // index creation.
  const int32_t storage = qvcatIntColumn(table, kTableStorage);
  IL2Atom* body = il2Slot(definition, IL2ConstraintDefSlotBody);
  // A temporary table: the key's catalogue rows now, its index in each
  // session's instance.
  if (storage == kNone)
    return il2Kind(body) == IL2KindCheckDef ||
           qvexecCreateKeyIndex(context, key, typeLetter(il2Kind(body)), qvcatIntColumn(table, kTableCatalog),
                                qvcatIntColumn(table, kTableSchema), qvcatIntColumn(table, 0), nullptr,
                                il2Slot(definition, IL2ConstraintDefSlotIndexOptions), nullptr) == 1;
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, storage);
  if (!handle) return false;
  if (il2Kind(body) != IL2KindCheckDef) {
    // Collects the ids of rows that violate the key while the index is built. Building can succeed
    // and still leave ids here, so both the result and the count must be looked at; the ids then
    // become the query shown in the error.
    QVTIdSet* ids = qvtIdSetNew();
    const int built = qvexecCreateKeyIndex(context, key, typeLetter(il2Kind(body)), qvcatIntColumn(table, kTableCatalog),
                                           qvcatIntColumn(table, kTableSchema), qvcatIntColumn(table, 0), handle,
                                           il2Slot(definition, IL2ConstraintDefSlotIndexOptions), ids);
    const bool clashes = qvtIdSetCount(ids) > 0;
    if (built && clashes) {
      violationText(context, table, ids);
      qvsesExceptionCondition2(context, QVERR_KEY_VIOLATED_BY_ROWS, context->sqlText);
    }
    // The message text has been built from the set by now, so it can be freed before either way
    // out.
    qvtIdSetFree(ids);
    if (!built || clashes) return false;
  }
  if ((il2Kind(body) == IL2KindCheckDef || il2Kind(body) == IL2KindReferencesDef) && qvtRowCount(handle) > 0) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE,
                             "checking the rows of a table against a new CHECK or FOREIGN KEY is not built yet");
    return false;
  }
  return true;
}

// A missing row counts as failure here, unlike in qvexecDeleteCatalogueRows, where finding nothing
// is success. Use it for rows that must exist, such as a constraint's name row.
bool deleteRowByKey(QVExecuteContext* context, int32_t slot, int32_t key) {
  QVTRow* row = qvcatRowByKey(context, slotOf(context, slot), key);
  if (!row) return false;
  const bool ok = qvtGetWriteAccess(qvtRowTable(row)) && qvtMarkRowDeleted(row);
  qvtReleaseRow(row);
  return ok;
}

bool isTemporaryClass(char letter) { return letter == 'D' || letter == 'G' || letter == 'L'; }

// The table classes a reference may join (step 4 of the referential rows).
bool classesMatch(QVExecuteContext* context, QVTRow* referenced, QVTRow* referencing) {
  // The referenced table must be at least as widely visible as the referencing one: B may
  // reference only B, G only G, L may reference L or G, and D any of D, G and L. A V is refused
  // for every referencing class. So L to G passes, while G to L is an error.
  const char r = qviswRowLetter(referenced, kTableClass);
  const char s = qviswRowLetter(referencing, kTableClass);
  const std::string name = rowText(referenced, kTableName);
  int32_t error = 0;
  if (r == 'V') error = QVERR_NOT_A_BASE_TABLE;
  else if (s == 'B' && r != 'B') error = QVERR_INDEX_ON_NON_BASE;
  else if (s == 'G' && r != 'G') error = QVERR_CHECK_NAMES_NON_GLOBAL;
  else if (s == 'L' && r != 'L' && r != 'G') error = QVERR_CHECK_NAMES_NON_LOCAL;
  else if (s == 'D' && !isTemporaryClass(r)) error = QVERR_CHECK_NAMES_NON_TEMPORARY;
  if (error) {
    qvsesSemanticError(context, error, name.c_str());
    return false;
  }
  // Between temporary tables the on-commit settings must also fit: a referenced table with 0
  // cannot be used by a referencing table whose value is not 0. The message names the referencing
  // table, while the class errors above name the referenced one.
  if (isTemporaryClass(r) && qvcatIntColumn(referenced, kTableOnCommit) == 0 &&
      qvcatIntColumn(referencing, kTableOnCommit) != 0) {
    qvsesSemanticError(context, QVERR_TEMPORARY_REFERENCE, rowText(referencing, kTableName).c_str());
    return false;
  }
  return true;
}

// Column keys of a key constraint in key order.
std::vector<int32_t> keyColumnKeys(QVExecuteContext* context, int32_t constraintKey) {
  std::vector<int32_t> keys;
  QVTRowSet* rows = qvcatRowsByIntKey(context, slotOf(context, QVBT_KEY_COLUMN_USAGE), constraintKey, 0);
  const int32_t n = rows ? qvtrsCount(rows) : 0;
  // Sized by the number of rows and filled by position, so the order in which rows are found does
  // not matter. Rows (position 2, key 31) and (position 1, key 30) give 30, 31. A position without
  // a row keeps INT_MAX, and positions outside 1 to n are ignored.
  keys.assign(size_t(n), kNone);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    const int32_t position = qvcatIntColumn(qvtrsCurrent(rows), kKeyPosition);
    if (position >= 1 && position <= n) keys[size_t(position - 1)] = qvcatIntColumn(qvtrsCurrent(rows), kKeyColumn);
  }
  if (rows) qvtrsRelease(rows);
  return keys;
}

// Gives null if no descriptor has the key; the caller has to test for it.
IL2Atom* columnWithKey(IL2Atom* columns, int32_t key) {
  for (int i = 0; i < il2ListCount(columns); i++)
    if (il2SlotInt(il2ListItem(columns, i), IL2ColumnSlotKey) == key) return il2ListItem(columns, i);
  return nullptr;
}

// Names are compared by the collation module's name comparison and not byte by byte here. A null
// name on either side matches nothing, and the first match wins.
IL2Atom* columnNamed(IL2Atom* columns, const char* name) {
  for (int i = 0; i < il2ListCount(columns); i++) {
    const char* text = il2SlotStringText(il2ListItem(columns, i), IL2ColumnSlotName);
    if (text && name && qvcolmCompareNames(text, name) == 0) return il2ListItem(columns, i);
  }
  return nullptr;
}

bool sameList(const std::vector<int32_t>& a, const std::vector<int32_t>& b) { return a == b; }

// Keeps the order of the constraint's column list, so comparing two results with sameList also
// compares the order of the columns.
std::vector<int32_t> columnKeysOf(const IL2Atom* keyConstraint) {
  std::vector<int32_t> keys;
  IL2Atom* list = il2Slot(keyConstraint, IL2KeyConstraintSlotColumns);
  for (int i = 0; i < il2ListCount(list); i++) keys.push_back(il2SlotInt(il2ListItem(list, i), IL2ColumnSlotKey));
  return keys;
}

}  // namespace

// Keeps the pointer and not a copy, so the table passed in must stay alive as long as it is
// installed. Null brings back the empty table.
void qvexecSetDefinitionServices(const QVDefinitionExecServices* services) {
  gServices = services ? services : &kNoServices;
}
const QVDefinitionExecServices* qvexecDefinitionServices() { return gServices; }

// The tables are static because their addresses are handed to other modules and must stay valid
// after the return. The lambdas look up the services when they are called, so those may be
// installed before or after this runs.
void qvexecInstallDefinitionServices() {
  static const QVDefinitionServices kServices = {
      [](void* session) {
        if (qvecServices()->qvsesReleaseDescrCache) qvecServices()->qvsesReleaseDescrCache(session);
      },
      qvsesCompletionCondition};
  qviswSetDefinitionServices(&kServices);
  // A session's first use of a temporary table makes its storage here and
  // notes it in the session.
  static const QVTemporaryTableServices kTemporary = {
      qvexecCreateTemporaryStorage, [](void* session, int32_t tableClass, int32_t key, int32_t storage, int32_t option) {
        if (gServices->qvsesSetTempTableInfo) gServices->qvsesSetTempTableInfo(session, tableClass, key, storage, option);
      }};
  qviswSetTemporaryTableServices(&kTemporary);
}

// Inserts a row and stores its row id in column 0, which is what makes the id usable as a key
// everywhere else. The caller fills the other columns, calls qvtEndRowUpdate to finish the insert,
// and releases the row whether or not that worked.
QVTRow* qvexecNewCatalogueRow(QVExecuteContext* context, int32_t slot) {
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, slotOf(context, slot));
  QVTRow* row = handle ? qvtInsertRow(handle) : nullptr;
  if (!row) return nullptr;
  // A row without its key could not be found again by key, so it is marked deleted before null is
  // returned.
  if (!qvexecSetIntColumn(row, 0, int32_t(qvtRowId(row)))) {
    qvtMarkRowDeleted(row);
    qvtReleaseRow(row);
    return nullptr;
  }
  return row;
}

// Integers are stored as four bytes, highest first, whatever the machine's own order: 258 becomes
// 00 00 01 02. Writing the native integer instead would give values the readers misread on
// little-endian machines.
bool qvexecSetIntColumn(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  return qvtSetColumnValue(row, column, bytes, 4);
}

// Null is allowed and is passed on with length 0, without a call to strlen. The terminator is not
// part of the stored value.
bool qvexecSetTextColumn(QVTRow* row, uint32_t column, const char* text) {
  return qvtSetColumnValue(row, column, text, text ? uint32_t(strlen(text)) : 0);
}

// The last argument picks which of the table's integer indexes the key is looked up in, so the
// same key can mean the constraint in one call and another column in the next. No matching rows is
// success, which lets callers clear tables that may have nothing for this key.
bool qvexecDeleteCatalogueRows(QVExecuteContext* context, int32_t slot, int32_t key, int index) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, slotOf(context, slot), key, index);
  if (!rows) return true;
  bool ok = true;
  for (bool more = qvtrsFirst(rows); more && ok; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    ok = qvtGetWriteAccess(qvtRowTable(row)) && qvtMarkRowDeleted(row);
  }
  qvtrsRelease(rows);
  return ok;
}

// Writes one row per key column, numbered from 1 in the order written in the definition;
// keyColumnKeys later rebuilds the order from these numbers. It serves primary, unique and foreign
// keys alike. The foreign key caller passes -1 for deferrable, which has no effect, as that value
// matters only for a primary key.
int qvexecKeyColumnRows(QVExecuteContext* context, IL2Atom* body, int32_t constraintKey, int32_t tableKey,
                        IL2Atom* columns, int32_t deferrable) {
  IL2Atom* list = il2Slot(body, IL2KeyDefSlotColumns);
  for (int i = 0; i < il2ListCount(list); i++) {
    IL2Atom* column = descriptorAt(columns, il2ListItem(list, i));
    const int32_t columnKey = il2SlotInt(column, IL2ColumnSlotKey);
    QVTRow* row = qvexecNewCatalogueRow(context, QVBT_KEY_COLUMN_USAGE);
    if (!row) return 0;
    const bool ok = qvexecSetIntColumn(row, 1, constraintKey) && qvexecSetIntColumn(row, 2, tableKey) &&
                    qvexecSetIntColumn(row, 3, columnKey) && qvexecSetIntColumn(row, 4, i + 1) && qvtEndRowUpdate(row);
    qvtReleaseRow(row);
    if (!ok) return 0;
    // Columns of a primary key that is not deferrable are also marked as not nullable in their own
    // catalogue rows. For a unique key, a foreign key or a deferrable primary key the work for
    // this column ends here.
    if (il2Kind(body) != IL2KindPrimaryKeyDef || deferrable != 0) continue;
    QVTTableHandle* handle = qvcatOpenTableForUpdate(context, slotOf(context, QVBT_COLUMNS));
    // A column's key is its row id, so the row is fetched directly without an index lookup.
    QVTRow* columnRow = handle ? qvtFetchRow(handle, uint32_t(columnKey)) : nullptr;
    if (!columnRow) return 0;
    const bool marked =
        qvtBeginRowUpdate(columnRow) && qvexecSetTextColumn(columnRow, kColumnNullable, "NO") && qvtEndRowUpdate(columnRow);
    qvtReleaseRow(columnRow);
    if (!marked) return 0;
  }
  return 1;
}

// Stores the condition in packed form and as SQL text, then checks it once more to find out which
// routines, tables and columns it uses and writes a usage row for them. Those rows let later
// statements find the constraint from the objects it depends on. The caller must have set up the
// scope in which the condition's names are looked up.
int qvexecCheckConditionRows(QVExecuteContext* context, IL2Atom* check, int32_t constraintKey) {
  const uint8_t* packed = static_cast<const uint8_t*>(il2SlotPtr(check, IL2CheckDefSlotPackedCondition));
  IL1Atom* condition = static_cast<IL1Atom*>(il2SlotPtr(check, IL2CheckDefSlotCondition));
  // The packed form is enough to work from: without a ready tree one is unpacked from it, so that
  // the text can be generated.
  if (!condition && packed) condition = il1UnpackTree(context, packed);
  std::string text;
  // The length counts one character more than the text needs, so the last one is left off. If no
  // text can be generated, an empty text is stored and the work goes on.
  if (condition && qvgsqlValueExpression(context, condition) && context->sqlTextLength > 0)
    text.assign(context->sqlText, context->sqlTextLength - 1);
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_CHECK_CONSTRAINTS);
  if (!row) return 0;
  bool ok = qvexecSetIntColumn(row, 1, constraintKey) &&
            qvtSetColumnValue(row, 2, packed, packed ? uint32_t(il1PackedSize(packed)) : 0) &&
            qvexecSetTextColumn(row, 3, text.c_str()) && qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  // With neither a tree nor a packed form there is nothing to analyse, and the row written above
  // is the whole result.
  if (!ok || !condition) return ok ? 1 : 0;
  // Remembers how long the list of referenced objects was, so that entries from earlier work are
  // not charged to this constraint. With 4 entries before the check and 7 after, entries 4, 5 and
  // 6 are looked at.
  const int32_t from = context->referencedObjects ? qvaCount(context->referencedObjects) : 0;
  // The analysis runs in a pushed context and, where a packed form exists, on a freshly unpacked
  // copy, which keeps the tree in the definition out of it. The pushed context must be popped
  // again before the usage rows are written with the outer one.
  QVExecuteContext* nested = qvecPushContext(context, IL2KindCheckDef);
  IL1Atom* copy = packed ? il1UnpackTree(nested, packed) : condition;
  // Has to exist before the check starts, because its keys are read afterwards as the routines the
  // condition used.
  QVRoutineUses routines;
  qviswCheckSearchCondition(nested, copy);
  qvecPopContext(nested);
  ok = qvexecInsertRoutineUses(context, constraintKey, QVRoutineUserConstraint, routines.keys());
  QVArray* objects = context->referencedObjects;
  const int32_t count = objects ? qvaCount(objects) : 0;
  // A condition may name the same column or table many times, as in A > 0 AND A < 10, but gets one
  // usage row for it. The sets hold what has been written so far.
  std::set<std::pair<int32_t, int32_t>> columnsSeen;
  std::set<int32_t> tablesSeen;
  for (int32_t i = from; i < count && ok; i++) {
    auto* node = static_cast<IL2Atom*>(qvaObjectAtIndex(objects, i));
    const int kind = il2Kind(node);
    if (kind == IL2KindTableColumnDescr || kind == IL2KindViewColumnDescr) {
      const int32_t table = il2SlotInt(node, IL2ColumnSlotTable);
      const int32_t column = il2SlotInt(node, IL2ColumnSlotKey);
      // Descriptors without a table key or a column key do not stand for a catalogued column and
      // get no row.
      if (table == kNone || column == kNone || !columnsSeen.insert({table, column}).second) continue;
      QVTRow* usage = qvexecNewCatalogueRow(context, QVBT_CHECK_COLUMN_USAGE);
      ok = usage && qvexecSetIntColumn(usage, 1, constraintKey) && qvexecSetIntColumn(usage, 2, table) &&
           qvexecSetIntColumn(usage, 3, column) && qvtEndRowUpdate(usage);
      if (usage) qvtReleaseRow(usage);
    } else if (kind == IL2KindTableDescr || kind == IL2KindViewTable) {
      // Tables and views keep their key in different slots, but share one usage table and one set.
      const int32_t table = il2SlotInt(node, kind == IL2KindTableDescr ? IL2TableSlotKey : IL2ViewTableSlotTableKey);
      if (table == kNone || !tablesSeen.insert(table).second) continue;
      QVTRow* usage = qvexecNewCatalogueRow(context, QVBT_CHECK_TABLE_USAGE);
      ok = usage && qvexecSetIntColumn(usage, 1, constraintKey) && qvexecSetIntColumn(usage, 2, table) &&
           qvtEndRowUpdate(usage);
      if (usage) qvtReleaseRow(usage);
    }
  }
  return ok ? 1 : 0;
}

// Resolves a foreign key to the primary or unique key it points at and stores the pair. Semantic
// errors over columns are collected, so that one statement can report several, and are tested
// together before the referential row is written. The duplicate test comes last, since it needs
// this key among the table's constraints.
int qvexecReferentialRows(QVExecuteContext* context, IL2Atom* body, int32_t constraintKey, QVTRow* table,
                          IL2Atom* columns) {
  const int32_t tableKey = qvcatIntColumn(table, 0);
  if (!qvexecKeyColumnRows(context, body, constraintKey, tableKey, columns, -1)) return 0;
  IL2Atom* name = il2Slot(body, IL2ReferencesDefSlotTable);
  QVTRow* referenced = qvexecObjectRow(context, slotOf(context, QVBT_TABLES), name);
  const char* nameText = il2Kind(name) == IL2KindPendingName ? il2SlotStringText(name, IL2PendingNameSlotName)
                                                             : il2SlotStringText(name, IL2ObjectNameSlotName);
  if (!referenced) {
    qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, nameText);
    return 0;
  }
  const int32_t referencedKey = qvcatIntColumn(referenced, 0);
  // The count on entry is the mark to compare with later: errors that were there before do not
  // stop this constraint, new ones do.
  const int32_t errorsBefore = context->errorCount;
  const bool other = referencedKey != tableKey;
  // Privileges are asked for only if the referenced table is a different one and lies outside the
  // schema now being defined. A table that references itself needs none.
  const bool outside = qvcatIntColumn(referenced, kTableSchema) != context->definedSchemaKey;
  const int32_t user = qviswSessionUserKey(context);
  if (other && outside && !qvpchkTableHasPrivilege(context, user, referencedKey, QVPCHK_REFERENCES)) {
    qvsesSemanticError(context, QVERR_NO_REFERENCES_PRIVILEGE, nullptr);
    qvtReleaseRow(referenced);
    return 0;
  }
  IL2Atom* referencedNode = tableNodeOf(context, referenced);
  // Notes the referenced table as used by this definition; its columns follow below, once they
  // have been paired.
  if (referencedNode) qviswAddReferencedObject(context, referencedNode);
  const bool classesOk = classesMatch(context, referenced, table);
  // The name is copied now because the row is released on the next line, while later error
  // messages still need it.
  const std::string referencedName = rowText(referenced, kTableName);
  qvtReleaseRow(referenced);
  if (!classesOk || !referencedNode) return 0;
  IL2Atom* referencedColumns = il2Slot(referencedNode, IL2TableSlotColumns);
  // Index 1 finds constraint rows by their table, so this gives the constraints of the referenced
  // table, CHECK and FOREIGN KEY included. The loops below have to filter by type.
  QVTRowSet* keys = qvcatRowsByIntKey(context, slotOf(context, QVBT_TABLE_CONSTRAINTS), referencedKey, 1);
  if (!keys) {
    qvsesSemanticError(context, QVERR_NO_REFERENCED_KEY, referencedName.c_str());
    return 0;
  }
  IL2Atom* referencing = il2Slot(body, IL2ReferencesDefSlotColumns);
  IL2Atom* names = il2Slot(body, IL2ReferencesDefSlotReferencedColumns);
  int32_t uniqueKey = kNone;
  bool deferrable = false;
  std::vector<int32_t> targetColumns;
  if (names) {
    std::vector<int32_t> wanted;
    for (int i = 0; i < il2ListCount(names); i++) {
      const char* columnName = il2StringText(il2ListItem(names, i));
      IL2Atom* column = columnNamed(referencedColumns, columnName);
      // An unknown name is reported and skipped so that the remaining names are still looked at.
      if (!column) {
        qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, columnName);
        continue;
      }
      // The privilege test takes a column index from 0 while positions start at 1. A missing
      // privilege is reported, yet the column stays in the list, so the search for the key goes on
      // as usual.
      if (other && outside &&
          !qvpchkColumnHasPrivilege(context, user, referencedKey, il2SlotInt(column, IL2ColumnSlotPosition) - 1,
                                    QVPCHK_REFERENCES))
        qvsesSemanticError(context, QVERR_NO_COLUMN_REFERENCES, columnName);
      wanted.push_back(il2SlotInt(column, IL2ColumnSlotKey));
    }
    for (bool more = qvtrsFirst(keys); more && uniqueKey == kNone; more = qvtrsNext(keys)) {
      QVTRow* row = qvtrsCurrent(keys);
      const char letter = qviswRowLetter(row, kConstraintType);
      if (letter != 'P' && letter != 'U') continue;
      // Column 3 of a constraint's row is the constraint key, not the row's own key in column 0;
      // the key column rows are found by it.
      std::vector<int32_t> have = keyColumnKeys(context, qvcatIntColumn(row, 3));
      // The order of the names does not matter for finding the key: REFERENCES T (B, A) finds a
      // key declared as (A, B).
      bool same = have.size() == wanted.size();
      for (int32_t key : wanted) {
        bool found = false;
        for (int32_t h : have) found = found || h == key;
        same = same && found;
      }
      if (!same) continue;
      uniqueKey = qvcatIntColumn(row, 3);
      deferrable = qviswRowLetter(row, kConstraintDeferrable) == 'Y';
      // Keeps the order the user wrote, not that of the key, because the referencing columns are
      // paired with these by position: FOREIGN KEY (X, Y) REFERENCES T (B, A) pairs X with B and Y
      // with A.
      targetColumns = wanted;
    }
    if (uniqueKey == kNone) {
      qvtrsRelease(keys);
      qvsesSemanticError(context, QVERR_NO_REFERENCED_KEY, referencedName.c_str());
      return 0;
    }
  } else {
    // Without a column list only the primary key will do; a unique key is not considered, even if
    // it is the only key.
    for (bool more = qvtrsFirst(keys); more && uniqueKey == kNone; more = qvtrsNext(keys)) {
      QVTRow* row = qvtrsCurrent(keys);
      if (qviswRowLetter(row, kConstraintType) != 'P') continue;
      uniqueKey = qvcatIntColumn(row, 3);
      deferrable = qviswRowLetter(row, kConstraintDeferrable) == 'Y';
    }
    if (uniqueKey == kNone) {
      qvtrsRelease(keys);
      qvsesSemanticError(context, QVERR_REFERENCED_KEY_MISSING, referencedName.c_str());
      return 0;
    }
    // Here the key's own order decides the pairing, so the number of referencing columns must
    // equal the number of key columns.
    targetColumns = keyColumnKeys(context, uniqueKey);
    if (int(targetColumns.size()) != il2ListCount(referencing)) {
      qvtrsRelease(keys);
      qvsesSemanticError(context, QVERR_KEY_COLUMN_COUNT, nullptr);
      return 0;
    }
  }
  qvtrsRelease(keys);
  // Each pair must have the same data type. A mismatch is reported with the referenced column's
  // name and the loop goes on, so several can show up at once.
  for (int i = 0; i < il2ListCount(referencing) && size_t(i) < targetColumns.size(); i++) {
    IL2Atom* from = descriptorAt(columns, il2ListItem(referencing, i));
    IL2Atom* to = columnWithKey(referencedColumns, targetColumns[size_t(i)]);
    if (!to) continue;
    if (!qviswSameDataType(context, il2Slot(from, IL2ColumnSlotType), il2Slot(to, IL2ColumnSlotType)))
      qvsesSemanticError(context, QVERR_KEY_TYPES_DIFFER, il2SlotStringText(to, IL2ColumnSlotName));
    qviswAddReferencedObject(context, to);
  }
  // A foreign key may not rest on a deferrable key, whichever way the key was found.
  if (deferrable) qvsesSemanticError(context, QVERR_REFERENCED_KEY_DEFERRABLE, nullptr);
  if (context->errorCount != errorsBefore) return 0;
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_REFERENTIAL_CONSTRAINTS);
  if (!row) return 0;
  // The update rule goes into column 4 and the delete rule into column 5, the reverse of the
  // parsed body, where the delete action comes first. Swapping the two here would silently
  // exchange the actions.
  const bool ok = qvexecSetIntColumn(row, 1, constraintKey) && qvexecSetIntColumn(row, 2, uniqueKey) &&
                  qvexecSetTextColumn(row, 3, matchText(il2SlotInt(body, IL2ReferencesDefSlotMatch))) &&
                  qvexecSetTextColumn(row, 4, ruleText(il2SlotInt(body, kParsedUpdateRule))) &&
                  qvexecSetTextColumn(row, 5, ruleText(il2SlotInt(body, kParsedDeleteRule))) &&
                  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  if (!ok) return 0;
  // Two foreign keys over the same columns to the same key are one too many.
  IL2Atom* self = tableNodeOf(context, table);
  // Reads the table's constraints with the new one included, so the rows above must be complete by
  // now.
  IL2Atom* bundle = self ? qviswTableConstraints(context, self) : nullptr;
  IL2Atom* foreign = il2Slot(bundle, IL2TableConstraintsSlotForeignKeys);
  IL2Atom* mine = nullptr;
  for (int i = 0; i < il2ListCount(foreign); i++)
    if (il2SlotInt(il2ListItem(foreign, i), IL2ConstraintSlotKey) == constraintKey) mine = il2ListItem(foreign, i);
  // The new key is compared with itself as well, so a count of 1 is the normal case and 2 means
  // that another foreign key has the same referencing and referenced columns.
  int same = 0;
  for (int i = 0; mine && i < il2ListCount(foreign); i++) {
    IL2Atom* fk = il2ListItem(foreign, i);
    if (sameList(columnKeysOf(il2Slot(fk, IL2ForeignKeySlotReferencing)),
                 columnKeysOf(il2Slot(mine, IL2ForeignKeySlotReferencing))) &&
        sameList(columnKeysOf(il2Slot(fk, IL2ForeignKeySlotReferenced)),
                 columnKeysOf(il2Slot(mine, IL2ForeignKeySlotReferenced))))
      same++;
  }
  if (same > 1) {
    qvsesSemanticError(context, QVERR_SAME_KEY_TWICE, nullptr);
    return 0;
  }
  return 1;
}

// Runs in a fixed order: the name row supplies the constraint key, the TABLE_CONSTRAINTS row ties
// it to the table, and then come the rows for the kind of constraint and the index. Returns the
// constraint key, or INT_MAX on failure.
int32_t qvexecTableConstraintRows(QVExecuteContext* context, IL2Atom* definition, QVTRow* table, IL2Atom* columns) {
  const int32_t catalog = qvcatIntColumn(table, kTableCatalog);
  const int32_t schema = qvcatIntColumn(table, kTableSchema);
  const int32_t tableKey = qvcatIntColumn(table, 0);
  const int32_t key = nameRow(context, il2Slot(definition, IL2ConstraintDefSlotName), catalog, schema, "TABLE");
  if (key == kNone) return kNone;
  IL2Atom* body = il2Slot(definition, IL2ConstraintDefSlotBody);
  const int32_t deferrable = il2SlotInt(definition, IL2ConstraintDefSlotDeferrable);
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_TABLE_CONSTRAINTS);
  if (!row) return kNone;
  const bool written = qvexecSetIntColumn(row, 1, catalog) && qvexecSetIntColumn(row, 2, schema) &&
                       qvexecSetIntColumn(row, 3, key) && qvexecSetTextColumn(row, 4, typeText(il2Kind(body))) &&
                       qvexecSetIntColumn(row, 5, tableKey) && qvexecSetTextColumn(row, 6, yesNo(deferrable)) &&
                       qvexecSetTextColumn(row, 7, yesNo(il2SlotInt(definition, IL2ConstraintDefSlotInitiallyDeferred))) &&
                       qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  if (!written) return kNone;
  // With checking switched off the work ends here: the name and the TABLE_CONSTRAINTS row exist
  // and the key is returned as a success, but no key columns, condition or index are written.
  if (!checksOnAdd(context)) return key;
  switch (il2Kind(body)) {
    case IL2KindPrimaryKeyDef:
    case IL2KindUniqueDef:
      if (!qvexecKeyColumnRows(context, body, key, tableKey, columns, deferrable)) return kNone;
      break;
    case IL2KindReferencesDef:
      if (!qvexecReferentialRows(context, body, key, table, columns)) return kNone;
      break;
    // A CHECK condition names columns of the table being changed, so a descriptor with the given
    // columns is built and made the one table in scope while the condition is analysed.
    default: {
      IL2Atom* node = il2Make6(context, IL2KindTableDescr, tableKey, nullptr, columns,
                               qvcatIntColumn(table, kTableStorage), IL2TableClassBase, nullptr);
      // The three fields are shared with whatever statement is running, so they are saved and put
      // back before the result is looked at. An early return between here and the last restore
      // would leave the wrong scope behind.
      void* savedScope = context->checkList;
      void* savedDefinitions = context->tableDefList;
      const int32_t savedKind = context->tableDefValue;
      context->checkList = context->tableDefList = scopeOf(context, node);
      context->tableDefValue = IL2KindCreateTable;
      const int ok = qvexecCheckConditionRows(context, body, key);
      context->checkList = savedScope;
      context->tableDefList = savedDefinitions;
      context->tableDefValue = savedKind;
      // The analysis can report errors without returning 0, so the context's counters decide too.
      if (!ok || context->errorCount || context->exceptionCount) return kNone;
      break;
    }
  }
  // Comes last because the index creation is given the constraint key and no list of columns: the
  // key column rows have to be there first.
  if (!verifyRows(context, definition, key, table)) return kNone;
  return key;
}

// The counterpart for a domain: a name row with owner DOMAIN, a DOMAIN_CONSTRAINTS row and the
// condition's rows. The caller must have set the context's data type node beforehand, as
// qvexecAddDomainConstraint does.
int32_t qvexecDomainConstraintRows(QVExecuteContext* context, IL2Atom* definition, QVTRow* domain) {
  const int32_t catalog = qvcatIntColumn(domain, kDomainCatalog);
  const int32_t schema = qvcatIntColumn(domain, kDomainSchema);
  const int32_t key = nameRow(context, il2Slot(definition, IL2ConstraintDefSlotName), catalog, schema, "DOMAIN");
  if (key == kNone) return kNone;
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_DOMAIN_CONSTRAINTS);
  if (!row) return kNone;
  const bool ok = qvexecSetIntColumn(row, 1, catalog) && qvexecSetIntColumn(row, 2, schema) &&
                  qvexecSetIntColumn(row, 3, key) && qvexecSetIntColumn(row, 4, qvcatIntColumn(domain, 0)) &&
                  qvexecSetTextColumn(row, 5, yesNo(il2SlotInt(definition, IL2ConstraintDefSlotDeferrable))) &&
                  qvexecSetTextColumn(row, 6, yesNo(il2SlotInt(definition, IL2ConstraintDefSlotInitiallyDeferred))) &&
                  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  if (!ok) return kNone;
  return qvexecCheckConditionRows(context, il2Slot(definition, IL2ConstraintDefSlotBody), key) ? key : kNone;
}

namespace {

// A check constraint's condition and what it uses.
bool dropCheckRows(QVExecuteContext* context, int32_t constraintKey) {
  // The condition row is found by index 0, the usage rows by index 1; both lookups take the
  // constraint key. The first failure stops the chain.
  return qvexecDeleteCatalogueRows(context, QVBT_CHECK_CONSTRAINTS, constraintKey, 0) &&
         qvexecDeleteCatalogueRows(context, QVBT_CHECK_TABLE_USAGE, constraintKey, 1) &&
         qvexecDeleteCatalogueRows(context, QVBT_CHECK_COLUMN_USAGE, constraintKey, 1) &&
         qvexecDeleteRoutineUses(context, constraintKey, QVRoutineUserConstraint);
}

}  // namespace

int qvexecDropDomainConstraintRows(QVExecuteContext* context, int32_t constraintKey) {
  QVTRow* row = qvcatRowByIntKey(context, slotOf(context, QVBT_DOMAIN_CONSTRAINTS), constraintKey, 0);
  if (!row) return 0;
  // Write access is asked for before anything is deleted, so a refusal leaves both this row and
  // the name row alone.
  const bool ok = qvtGetWriteAccess(qvtRowTable(row)) &&
                  deleteRowByKey(context, QVBT_CONSTRAINTS, constraintKey) && qvtMarkRowDeleted(row);
  qvtReleaseRow(row);
  return ok && dropCheckRows(context, constraintKey) ? 1 : 0;
}

// Removes a table constraint with everything that hangs on it: the name row, the index, the key
// columns and, for a primary or unique key, the foreign keys that reference it. Returns 0 if the
// constraint does not exist.
int qvexecDropTableConstraintRows(QVExecuteContext* context, int32_t constraintKey) {
  QVTRow* row = qvcatRowByIntKey(context, slotOf(context, QVBT_TABLE_CONSTRAINTS), constraintKey, 0);
  if (!row) return 0;
  // Read now, because the row is released before the type decides what else has to go.
  const char letter = qviswRowLetter(row, kConstraintType);
  bool ok = qvtGetWriteAccess(qvtRowTable(row)) &&
            deleteRowByKey(context, QVBT_CONSTRAINTS, constraintKey) && qvtMarkRowDeleted(row);
  qvtReleaseRow(row);
  if (!ok) return 0;
  if (letter == 'C') return dropCheckRows(context, constraintKey) ? 1 : 0;
  // Column 7 of an index row holds the key of the constraint the index was made for. Not finding
  // an index is no error.
  QVTRow* index = qvcatRowByColumnValue(context, slotOf(context, QVBT_INDEXES), 7, constraintKey);
  if (index) {
    const int32_t indexKey = qvcatIntColumn(index, 0);
    qvtReleaseRow(index);
    if (!qvexecDropIndexByKey(context, indexKey, 1)) return 0;
  }
  // A foreign key ends here, so the recursion further down goes one level deep: no constraint can
  // reference a foreign key.
  if (letter == 'F')
    return qvexecDeleteCatalogueRows(context, QVBT_REFERENTIAL_CONSTRAINTS, constraintKey, 0) &&
                   qvexecDeleteCatalogueRows(context, QVBT_KEY_COLUMN_USAGE, constraintKey, 0)
               ? 1
               : 0;
  if (!qvexecDeleteCatalogueRows(context, QVBT_KEY_COLUMN_USAGE, constraintKey, 0)) return 0;
  // Index 1 looks up by the referenced key in column 2, while index 0, used above, looks up by the
  // foreign key itself.
  QVTRowSet* referencing = qvcatRowsByIntKey(context, slotOf(context, QVBT_REFERENTIAL_CONSTRAINTS), constraintKey, 1);
  // The keys are copied and the row set is released before anything is dropped, because each
  // recursive call deletes a row that the set contains. If foreign keys 50 and 51 reference this
  // key, both are dropped in turn.
  std::vector<int32_t> foreign;
  for (bool more = referencing && qvtrsFirst(referencing); more; more = qvtrsNext(referencing))
    foreign.push_back(qvcatIntColumn(qvtrsCurrent(referencing), 1));
  if (referencing) qvtrsRelease(referencing);
  for (int32_t key : foreign)
    if (!qvexecDropTableConstraintRows(context, key)) return 0;
  return 1;
}

// For callers that have a constraint key but not its kind. A key found in neither table gives 0.
int qvexecDropConstraintRows(QVExecuteContext* context, int32_t constraintKey) {
  if (qviswAnyRow(context, QVBT_DOMAIN_CONSTRAINTS, constraintKey, 0))
    return qvexecDropDomainConstraintRows(context, constraintKey);
  if (qviswAnyRow(context, QVBT_TABLE_CONSTRAINTS, constraintKey, 0))
    return qvexecDropTableConstraintRows(context, constraintKey);
  return 0;
}

// Works out from the source clause the stored kind, the source collation, the file name or the
// translation, and inserts the collation. It then installs it for use and gives the creator the
// usage privilege. ORDINAL, with no source, is the result if no source clause applies.
int qvexecCreateCollation(QVExecuteContext* context, IL2Atom* statement) {
  IL2Atom* name = il2Slot(statement, IL2CreateSlotName);
  const int32_t setKey =
      qvexecObjectKeyForName(context, il2Slot(statement, IL2CreateCollationSlotCharacterSet), slotOf(context, QVBT_CHARACTER_SETS));
  if (setKey == kNone) return 0;
  const int32_t collations = slotOf(context, QVBT_COLLATIONS);
  IL2Atom* source = il2Slot(statement, IL2CreateCollationSlotSource);
  QVTRow* sourceRow = nullptr;
  const char* kind = "ORDINAL";
  const char* external = nullptr;
  int32_t translation = kNone;
  switch (il2Kind(source)) {
    case IL2KindTranslationCollation: {
      kind = "TRANSLATION";
      IL2Atom* translationName = il2Slot(source, IL2TranslationCollationSlotTranslation);
      QVTRow* translationRow = qvexecObjectRow(context, slotOf(context, QVBT_TRANSLATIONS), translationName);
      translation = translationRow ? qvcatIntColumn(translationRow, 0) : kNone;
      const int32_t target = qvcatIntColumn(translationRow, kTranslationTarget);
      if (translationRow) qvtReleaseRow(translationRow);
      // A collation named after the translation must belong to the character set the translation
      // produces, since it is applied to translated text. With none named, one belonging to that
      // set is looked up.
      if (IL2Atom* collation = il2Slot(source, IL2TranslationCollationSlotCollation)) {
        sourceRow = qvexecObjectRow(context, collations, collation);
        if (sourceRow && qvcatIntColumn(sourceRow, kCollationSet) != target)
          qvsesSemanticError(context, QVERR_COLLATION_SET_DIFFERS, nullptr);
      } else if (target != kNone) {
        sourceRow = qvcatRowByColumnValue(context, collations, kCollationSet, target);
      }
      break;
    }
    case IL2KindExternalCollation:
      kind = "EXTERNAL";
      external = il2SlotStringText(source, IL2ExternalCollationSlotFileName);
      break;
    case IL2KindReverseCollation:
      kind = "REVERSE";
      sourceRow = qvexecObjectRow(context, collations, il2Slot(source, IL2ReverseCollationSlotCollation));
      break;
    case IL2KindCollation:
      kind = "INHERITED";
      sourceRow = qvexecObjectRow(context, collations, source);
      break;
    default:
      break;
  }
  // 0 means NO PAD and 1 PAD SPACE. Any other value means that the statement did not say: the
  // setting is then taken from the source collation, or is PAD SPACE if there is none.
  const int32_t pad = il2SlotInt(statement, IL2CreateCollationSlotPad);
  std::string padText = pad == 0 ? "NO PAD" : "PAD SPACE";
  if (pad != 0 && pad != 1 && sourceRow) padText = rowText(sourceRow, kCollationPad);
  const int32_t sourceKey = sourceRow ? qvcatIntColumn(sourceRow, 0) : kNone;
  if (sourceRow) qvtReleaseRow(sourceRow);
  // Tested only after the source row has been released, so the error return leaks nothing, and
  // before the insert, so no row is left by a refused statement.
  if (context->errorCount) return 0;
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_COLLATIONS);
  if (!row) return 0;
  bool ok = qvexecSetIntColumn(row, 1, il2SlotInt(name, IL2ObjectNameSlotCatalog)) &&
            qvexecSetIntColumn(row, 2, il2SlotInt(name, IL2ObjectNameSlotSchema)) &&
            qvexecSetTextColumn(row, 3, il2SlotStringText(name, IL2ObjectNameSlotName)) &&
            qvexecSetIntColumn(row, kCollationSet, setKey) && qvexecSetTextColumn(row, kCollationPad, padText.c_str()) &&
            qvexecSetTextColumn(row, kCollationKind, kind);
  // The optional columns are written only if there is a value; otherwise they stay as the insert
  // left them.
  if (ok && external) ok = qvexecSetTextColumn(row, kCollationExternal, external);
  if (ok && translation != kNone) ok = qvexecSetIntColumn(row, kCollationTranslation, translation);
  if (ok && sourceKey != kNone) ok = qvexecSetIntColumn(row, kCollationSource, sourceKey);
  ok = ok && qvtEndRowUpdate(row);
  // Installed only once the row is complete, since it is built from the row's columns, and before
  // the row is released.
  if (ok) qvcolmInstall(context, row);
  const int32_t key = int32_t(qvtRowId(row));
  qvtReleaseRow(row);
  if (!ok) return 0;
  // The creator may use what he made.
  QVTRow* usage = qvexecNewCatalogueRow(context, QVBT_USAGE_PRIVILEGES);
  // The system user's key goes in as the first party of the privilege and the session's user as
  // the second. Without a server or the service the first one is INT_MAX.
  const int32_t system =
      context->server && qviswServices()->qvsrvSystemUserKey ? qviswServices()->qvsrvSystemUserKey(context->server) : kNone;
  ok = usage && qvexecSetIntColumn(usage, 1, system) && qvexecSetIntColumn(usage, 2, qviswSessionUserKey(context)) &&
       qvexecSetIntColumn(usage, 3, il2SlotInt(name, IL2ObjectNameSlotCatalog)) &&
       qvexecSetIntColumn(usage, 4, il2SlotInt(name, IL2ObjectNameSlotSchema)) && qvexecSetIntColumn(usage, 5, key) &&
       qvexecSetTextColumn(usage, 6, "COLLATION") && qvexecSetTextColumn(usage, 7, "YES") && qvtEndRowUpdate(usage);
  if (usage) qvtReleaseRow(usage);
  return ok ? 1 : 0;
}

// Drops a collation that others may be built on. Direct heirs and the columns that used it move to
// the server's default collation, indexes whose order may have changed are rebuilt, and the
// collation's own row goes last.
int qvexecDropCollation(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t key = il2SlotInt(statement, IL2StatementSlotKey);
  // A domain may have the same key: only the collation's rows go.
  if (!qvexecDropUsagePrivilegesOfObject(context, key, "COLLATION")) return 0;
  const int32_t fallback = context->server && gServices->qvsrvDefaultCollationKey
                               ? gServices->qvsrvDefaultCollationKey(context->server)
                               : kNone;
  const int32_t collations = slotOf(context, QVBT_COLLATIONS);
  // Serves as list and work queue in one: heirs found for an entry are appended and visited later.
  // If B reverses A and C inherits from B, dropping A gives A, B, C. The loop goes by index
  // because the vector grows and may move while it runs.
  std::vector<int32_t> affected{key};
  for (size_t i = 0; i < affected.size(); i++) {
    QVTRowSet* heirs = qvcatRowsByColumnValue(context, collations, kCollationSource, affected[i]);
    for (bool more = heirs && qvtrsFirst(heirs); more; more = qvtrsNext(heirs)) {
      QVTRow* heir = qvtrsCurrent(heirs);
      const int32_t heirKey = qvcatIntColumn(heir, 0);
      bool seen = false;
      // Adding each collation once also guarantees that the loop ends, even if the sources form a
      // circle.
      for (int32_t a : affected) seen = seen || a == heirKey;
      if (!seen) affected.push_back(heirKey);
      // Only direct heirs name the dropped collation, so only their rows change. In the example B
      // is rewritten, while C still points at B and is listed just for its indexes.
      if (affected[i] != key) continue;
      const char letter = qviswRowLetter(heir, kCollationKind);
      bool ok = qvtGetWriteAccess(qvtRowTable(heir)) && qvtBeginRowUpdate(heir) &&
                qvexecSetIntColumn(heir, kCollationSource, fallback);
      // Reversing or inheriting the dropped collation no longer means anything, so these two kinds
      // become ORDINAL. The others keep their kind.
      if (ok && (letter == 'R' || letter == 'I')) ok = qvexecSetTextColumn(heir, kCollationKind, "ORDINAL");
      ok = ok && qvtEndRowUpdate(heir);
      if (!ok) {
        qvtrsRelease(heirs);
        return 0;
      }
    }
    if (heirs) qvtrsRelease(heirs);
  }
  std::vector<int32_t> indexes;
  const int32_t descriptors = slotOf(context, QVBT_DATA_TYPE_DESCRIPTOR);
  for (int32_t collation : affected) {
    QVTRowSet* rows = qvcatRowsByColumnValue(context, descriptors, kDescriptorCollation, collation);
    for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
      QVTRow* descriptor = qvtrsCurrent(rows);
      const int32_t column = qvcatIntColumn(descriptor, 2);
      if (column == kNone) continue;
      // Columns of heirs keep their collation, as it still exists; only columns of the dropped one
      // get the fallback. The indexes of both are collected, because the order behind either may
      // have changed.
      if (collation == key) {
        const bool ok = qvtGetWriteAccess(qvtRowTable(descriptor)) && qvtBeginRowUpdate(descriptor) &&
                        qvexecSetIntColumn(descriptor, kDescriptorCollation, fallback) && qvtEndRowUpdate(descriptor);
        if (!ok) {
          qvtrsRelease(rows);
          return 0;
        }
      }
      QVTRowSet* usage = qvcatRowsByIntKey(context, slotOf(context, QVBT_INDEX_COLUMN_USAGE), column, 0);
      for (bool u = usage && qvtrsFirst(usage); u; u = qvtrsNext(usage)) {
        const int32_t index = qvcatIntColumn(qvtrsCurrent(usage), 1);
        // An index over several affected columns turns up once per column but is to be rebuilt
        // once.
        bool seen = false;
        for (int32_t i : indexes) seen = seen || i == index;
        if (!seen) indexes.push_back(index);
      }
      if (usage) qvtrsRelease(usage);
    }
    if (rows) qvtrsRelease(rows);
  }
  // Runs after all descriptors have been changed, so that an index over several columns is built
  // with the final collation of each.
  for (int32_t index : indexes)
    if (!qvexecRebuildIndex(context, index)) return 0;
  QVTRow* row = qvcatRowByKey(context, collations, key);
  if (!row) return 0;
  const bool ok = qvtGetWriteAccess(qvtRowTable(row)) && qvtMarkRowDeleted(row);
  qvtReleaseRow(row);
  return ok ? 1 : 0;
}

// Statement slots: 1 is the domain's key, 2 its data type, 3 the constraint definition.
int qvexecAddDomainConstraint(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* domain = qvcatRowByKey(context, slotOf(context, QVBT_DOMAINS), il2SlotInt(statement, 1));
  if (!domain) return 0;
  void* saved = context->dataTypeNode;
  // The condition is analysed with the domain's data type at hand in the context. The earlier
  // value is put back on success and on failure alike.
  context->dataTypeNode = il2Slot(statement, 2);
  const int32_t key = qvexecDomainConstraintRows(context, il2Slot(statement, 3), domain);
  context->dataTypeNode = saved;
  qvtReleaseRow(domain);
  return key == kNone ? 0 : 1;
}

// Slot 2 of the statement holds the constraint's key, not that of the domain.
int qvexecDropDomainConstraint(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecDropDomainConstraintRows(context, il2SlotInt(statement, 2));
}

// Statement slots: 1 is the table's key, 2 the constraint definition, 3 the column descriptors in
// position order, which descriptorAt relies on. The table's row stays held until the constraint
// rows are written, since they take catalogue, schema and storage from it.
int qvexecAddTableConstraint(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* table = qvcatRowByKey(context, slotOf(context, QVBT_TABLES), il2SlotInt(statement, 1));
  if (!table) return 0;
  const int32_t key = qvexecTableConstraintRows(context, il2Slot(statement, 2), table, il2Slot(statement, 3));
  qvtReleaseRow(table);
  return key == kNone ? 0 : 1;
}
