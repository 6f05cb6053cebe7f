/*
 * Drops a schema together with its translations, collations, character sets, tables and views. It
 * first refuses schemas holding objects it cannot drop, then deletes the contents, then the schema
 * row, and last clears the references to it in USERS and in the session. Each stage runs only if
 * the ones before succeeded, and the stages find their rows through the schema's key.
 */
#include "QVSchemas.h"

#include <cstdint>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCommitRollback.h"
#include "QVDefinitionRows.h"
#include "QVDropStatements.h"
#include "QVExecuteContext.h"
#include "QVGrants.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr uint32_t kObjectSchema = 2;  // TRANSLATIONS, COLLATIONS, CHARACTER_SETS, TABLES, DOMAINS, ASSERTIONS
constexpr uint32_t kRoutineSchema = 2;  // PSM_ROUTINES
constexpr uint32_t kTableType = 4;      // TABLES
constexpr uint32_t kUserDefaultSchema = 3;  // USERS

// The keys of the live rows of the slot's table whose column holds value.
std::vector<int32_t> keysWith(QVExecuteContext* context, int32_t slot, uint32_t column, int32_t value,
                              std::vector<char>* types = nullptr) {
  // Returns a copied list, so callers can delete or change the rows it names without disturbing an
  // open row set.
  std::vector<int32_t> keys;
  QVTRowSet* rows = qvcatRowsByColumnValue(context, qvcatTableId(context, slot), column, value);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    if (qvtRowIsDeleted(row)) continue;
    keys.push_back(qvcatIntColumn(row, 0));
    // Pushed in step with the key, so types[i] belongs to keys[i]; skipped rows add to neither.
    if (types) types->push_back(qviswRowLetter(row, kTableType));
  }
  if (rows) qvtrsRelease(rows);
  return keys;
}

bool deleteWith(QVExecuteContext* context, int32_t slot, uint32_t column, int32_t value) {
  return qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, slot), column, value) != 0;
}

}  // namespace

int qvexecDropSchema(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecDropSchemaByKey(context, il2SlotInt(statement, IL2StatementSlotKey));
}

int qvexecDropSchemaByKey(QVExecuteContext* context, int32_t schemaKey) {
  QVTRow* schema = qvexecCatalogueRowForUpdate(context, QVBT_SCHEMATA, schemaKey);
  if (!schema) return 0;
  // All three tests come before the first deletion, so a refused schema is left untouched. Only
  // the first obstacle found is reported.
  const char* waits = nullptr;
  if (!keysWith(context, QVBT_ASSERTIONS, kObjectSchema, schemaKey).empty())
    waits = "a schema with assertions cannot be dropped";
  else if (!keysWith(context, QVBT_DOMAINS, kObjectSchema, schemaKey).empty())
    waits = "dropping a schema's domains is not built yet";
  else if (!keysWith(context, QVBT_PSM_ROUTINES, kRoutineSchema, schemaKey).empty())
    waits = "dropping a schema's routines is not built yet";
  if (waits) {
    qvtReleaseRow(schema);
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, waits);
    return 0;
  }
  // The && stops at the first failure, and ok then keeps the table loop and the schema's own
  // deletion from running.
  bool ok = deleteWith(context, QVBT_TRANSLATIONS, kObjectSchema, schemaKey) &&
            deleteWith(context, QVBT_COLLATIONS, kObjectSchema, schemaKey) &&
            deleteWith(context, QVBT_CHARACTER_SETS, kObjectSchema, schemaKey);
  std::vector<char> types;
  const std::vector<int32_t> tables = keysWith(context, QVBT_TABLES, kObjectSchema, schemaKey, &types);
  for (size_t i = 0; i < tables.size() && ok; i++) {
    // A view dropped with the views over it may have taken a later one.
    QVTRow* still = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tables[i]);
    // The key lookup may yield no row or one already marked deleted; both mean there is nothing
    // left to drop. If views 12 and 15 are listed and 15 is built over 12, dropping 12 takes 15
    // along, and the turn of 15 is skipped.
    const bool live = still && !qvtRowIsDeleted(still);
    if (still) qvtReleaseRow(still);
    if (!live) continue;
    // Views go with the views built over them; any other type letter is dropped as a table.
    ok = (types[i] == 'V' ? qvexecDropViewCascade(context, tables[i]) : qvexecDropTableByKey(context, tables[i])) != 0;
  }
  ok = ok && qvtMarkRowDeleted(schema);
  qvtReleaseRow(schema);
  if (ok) {
    // Users who had this schema as their default are left with none, rather than with the key of a
    // deleted row.
    for (int32_t user : keysWith(context, QVBT_USERS, kUserDefaultSchema, schemaKey)) {
      QVTRow* row = qvexecCatalogueRowForUpdate(context, QVBT_USERS, user);
      // The trailing ok keeps an earlier user's failure from being overwritten by a later success,
      // while the loop still goes through the remaining users.
      ok = row && qvtBeginRowUpdate(row) && qvtSetColumnValue(row, kUserDefaultSchema, nullptr, 0) &&
           qvtEndRowUpdate(row) && ok;
      if (row) qvtReleaseRow(row);
    }
  }
  if (!ok) {
    // A step that failed with its own exception has already told the reason; the general
    // transaction failure is raised only when none is recorded.
    if (context->exceptionCount == 0) qvexecTransactionFailure(context);
    return 0;
  }
  // The session may be working in the dropped schema. Its current schema is cleared only after
  // success, so a failed drop leaves it in place.
  if (context->schemaKey == schemaKey) context->schemaKey = kNone;
  return 1;
}
