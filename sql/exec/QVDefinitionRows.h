// Definition rows: the catalogue rows of constraints (table and domain
// constraints alike, with their key columns, check conditions and what
// they use, referential rules) and of collations, and the executors built
// directly on them: CREATE and DROP COLLATION, ALTER DOMAIN ADD and DROP
// CONSTRAINT, and ALTER TABLE ADD CONSTRAINT.
//
// Every row is written in the statement's transaction (context->
// transaction); a writer that fails returns 0 (INT_MAX for the constraint
// writers) and leaves what it wrote to the statement's rollback. Adding a
// key to a table that holds rows builds its index at once: rows whose keys
// clash are gathered in a row-id set and reported as exception 468 with a
// query that selects them, and the constraint is not added.
//
// Neighbours: the session's SET CHECK ON ADD CONSTRAINT setting, the
// server's index mode and the session's notes of temporary tables come
// through QVDefinitionExecServices (set once before sessions run; tests
// set fakes). Without them checks are on, the mode is 0 and no note is
// made. qvexecInstallDefinitionServices fills the checker's seam
// (QVCheckTableDefinition.h) with this layer's descriptor-cache release
// and completion conditions.
//
// One context, one thread; nothing here locks.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;
struct QVTTableHandle;

enum : int32_t {
  QVERR_CONSTRAINT_OTHER_SCHEMA = 415,  // semantic
  QVERR_KEY_VIOLATED_BY_ROWS = 468,     // exception, the query that selects the rows
  QVERR_REFERENCED_KEY_MISSING = 117,   // semantic, the table name
  QVERR_NO_REFERENCES_PRIVILEGE = 348,  // semantic
  QVERR_TEMPORARY_REFERENCE = 262,      // semantic, the referencing table name
  QVERR_COLLATION_SET_DIFFERS = 299,    // semantic
};

struct QVDefinitionExecServices {
  int (*qvsesCheckOnAddConstraint)(void* session);
  int32_t (*qvsrvIndexMode)(void* server);
  // kind 1 declared, 2 created local temporary table.
  void (*qvsesSetTempTableInfo)(void* session, int32_t kind, int32_t tableKey, int32_t storage, int32_t onCommit);
  int32_t (*qvsrvDefaultCollationKey)(void* server);
};
void qvexecSetDefinitionServices(const QVDefinitionExecServices* services);  // null: none
const QVDefinitionExecServices* qvexecDefinitionServices();                   // never null
void qvexecInstallDefinitionServices();

// --- Catalogue rows ---------------------------------------------------------------------------
// A new row of the catalogue table of the slot, column 0 its own id, left
// open for its columns (end it with qvtEndRowUpdate). Null when the table
// cannot be opened or the row made.
QVTRow* qvexecNewCatalogueRow(QVExecuteContext* context, int32_t slot);
bool qvexecSetIntColumn(QVTRow* row, uint32_t column, int32_t value);
bool qvexecSetTextColumn(QVTRow* row, uint32_t column, const char* text);  // null: NULL
// Every row of the slot's table whose index-n key is key, deleted.
bool qvexecDeleteCatalogueRows(QVExecuteContext* context, int32_t slot, int32_t key, int index);

// --- Constraints ------------------------------------------------------------------------------
// An IL2ConstraintDef of table row T over the column descriptors C (kind 32
// with keys): the constraint key, INT_MAX after a failure. This is what
// table creation and ALTER TABLE call to add a constraint.
int32_t qvexecTableConstraintRows(QVExecuteContext* context, IL2Atom* definition, QVTRow* table, IL2Atom* columns);
int qvexecKeyColumnRows(QVExecuteContext* context, IL2Atom* body, int32_t constraintKey, int32_t tableKey,
                        IL2Atom* columns, int32_t deferrable);
int qvexecCheckConditionRows(QVExecuteContext* context, IL2Atom* check, int32_t constraintKey);
int qvexecReferentialRows(QVExecuteContext* context, IL2Atom* body, int32_t constraintKey, QVTRow* table,
                          IL2Atom* columns);
int32_t qvexecDomainConstraintRows(QVExecuteContext* context, IL2Atom* definition, QVTRow* domain);
int qvexecDropTableConstraintRows(QVExecuteContext* context, int32_t constraintKey);
int qvexecDropDomainConstraintRows(QVExecuteContext* context, int32_t constraintKey);
int qvexecDropConstraintRows(QVExecuteContext* context, int32_t constraintKey);

// --- Executors --------------------------------------------------------------------------------
int qvexecCreateCollation(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropCollation(QVExecuteContext* context, IL2Atom* statement);
int qvexecAddDomainConstraint(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropDomainConstraint(QVExecuteContext* context, IL2Atom* statement);
int qvexecAddTableConstraint(QVExecuteContext* context, IL2Atom* statement);
