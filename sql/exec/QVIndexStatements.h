// Index statements: CREATE INDEX, DROP INDEX, SET INDEX CACHE, SET INDEX
// PRESERVE and SET PREPARE INDEX, and the index of a key constraint.
//
// An index is described twice in the catalogue: one INDEXES row (0 its
// key, which is also the stored index's id; 1 the table key; 2 the schema
// key; 3 the name, "_I%010d" of the key when none was given; 4 the kind's
// text; 5 the column count; 6 the column numbers, four big-endian bytes
// each, when they fit the column, else NULL; 7 the constraint served or
// INT_MAX; 8 the kind: 0 primary key, 1 unique, 2 CREATE INDEX, 3 foreign
// key; 9 for a foreign key the referenced table's key) and one
// INDEX_COLUMN_USAGE row per column (1 index key, 2 table key, 3 column
// key, 4 position from 1). The index itself is made, dropped and tuned in
// the table layer, in the statement's transaction; a refusal there adds an
// exception with the transaction's error code.
//
// CACHE numbers, in the order written: MIN, MAX, PERCENT; -1 not given.
// MAX below MIN is completion 510 and the two are exchanged; PERCENT
// outside 0..100 is completion 511 and becomes 100.
//
// One context, one thread.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTIdSet;
struct QVTTableHandle;

enum : int32_t {
  QVERR_CACHE_LIMITS_EXCHANGED = 510,  // completion
  QVERR_CACHE_PERCENT_CUT = 511,       // completion
};

int qvexecCreateIndex(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropIndex(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetIndexCache(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetIndexPreserve(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetPrepareIndex(QVExecuteContext* context, IL2Atom* statement);

// The index of a key constraint (letter 'P', 'U', else a foreign key) over
// the stored table of handle. Rows whose keys clash go to ids (then the
// build leaves them out and succeeds); without ids a clash fails the build.
// cache: a node with the three numbers in slots 2 to 4, or null. Without a
// handle (a temporary table) only the catalogue rows are written.
int qvexecCreateKeyIndex(QVExecuteContext* context, int32_t constraintKey, char letter, int32_t catalogKey,
                         int32_t schemaKey, int32_t tableKey, QVTTableHandle* handle, IL2Atom* cache, QVTIdSet* ids);
int qvexecDropIndexByKey(QVExecuteContext* context, int32_t indexKey, int dropStored);
// The stored index dropped and built again from its catalogue rows.
int qvexecRebuildIndex(QVExecuteContext* context, int32_t indexKey);
// The stored index built from its catalogue rows (the column numbers from
// the columns' positions) after it was dropped, as a change of the table's
// columns does.
int qvexecBuildStoredIndex(QVExecuteContext* context, int32_t indexKey);
// Every index the INDEXES rows of the table describe, built over handle (a
// session's new instance of a temporary table); 1, or 0 after a report.
int qvexecBuildTableIndexes(QVExecuteContext* context, int32_t tableKey, QVTTableHandle* handle);
