// Integrity checks: a table's CHECK constraints, primary key, UNIQUE keys
// and foreign keys tested on the rows a statement inserted or changed; the
// NO ACTION tests of the foreign keys that reference keys a statement
// removed or changed; and the report of a violation.
//
// Now or at commit. Each constraint is tested when the statement runs or,
// when deferred (its own modes and the connection's SET CONSTRAINTS
// setting, asked through the connection's services), recorded with the
// connection and tested at its commit by the same routines. Primary and
// unique keys tested now are recorded as well below SERIALIZABLE: rows
// another transaction commits meanwhile become visible only then.
//
// Keys are looked up through their own index: every primary, unique and
// foreign key has one, which the key list of the constraint bundle names by
// the constraint's key. A QVKeyIndex (index id and key columns) is made
// once per statement and key and serves every row the statement checks; a
// key whose index is not in the list cannot be tested (exception 364). A
// referenced key is looked up through the index the foreign key names
// (slot 7 of IL2ForeignKey) in the referenced table, opened once per
// statement and key.
//
// NULLs: a key with a NULL column passes a UNIQUE key and a foreign key of
// match NONE; a primary key may have none (359); FULL match fails a key
// with some but not all columns NULL. A CHECK fails only when FALSE.
//
// NO ACTION. The keys referenced rows had before the statement (the keys of
// removed rows, the former keys of changed rows) must not be held by a row
// of a referencing table, unless a live row of the referenced table holds
// that key again. The keys are copied when the statement takes them, so a
// row inserted and changed in one transaction is tested by the key it had.
// The other rules (CASCADE, SET NULL, SET DEFAULT) are carried out by
// QVReferentialActions.h.
//
// Violations are exception conditions naming the constraint and the row's
// key values ("T.C(A=1,B='x')", qvsesIntegrityViolation). Checks return 1
// when they reported nothing; the context's counters decide the statement.
//
// Memory: key indexes and the key copies of NO ACTION checks live in the
// context's IL2 zone; recording a deferred check sets the zone marks (the
// connection's store does), so they live until the commit. A deferred
// check keeps its row and table interfaces retained until it runs or is
// discarded. A context and its transaction belong to the session's thread;
// nothing here is shared between threads.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTableInterface;
struct QVTKeyItem;
struct QVTRow;
struct QVTRowSet;
struct QVTTableHandle;

enum : int32_t {
  QVERR_CHECK_VIOLATED = 357,
  QVERR_PRIMARY_KEY_NOT_UNIQUE = 358,
  QVERR_PRIMARY_KEY_NULL = 359,
  QVERR_UNIQUE_KEY_NOT_UNIQUE = 360,
  QVERR_FOREIGN_KEY_VIOLATED = 361,
  QVERR_KEY_INDEX_MISSING = 364,
  QVERR_NO_FOREIGN_KEY_INDEX = 441,  // completion condition
};

// Kinds of deferred checks as the connection records them.
enum : char {
  QVDeferredCheck = 'C',
  QVDeferredPrimaryKey = 'P',
  QVDeferredUnique = 'U',
  QVDeferredForeignKey = 'F',
};
// Deferred NO ACTION checks: referenced rows removed, or their keys changed.
enum : int32_t {
  QVDeferredChangedKeys = 0,
  QVDeferredRemovedKeys = 1,
};
// Match options and rules of a foreign key (IL2ForeignKey slots 4 to 6).
enum : int32_t {
  QVMatchNone = -1,
  QVMatchPartial = 1,
  QVMatchFull = 2,
  QVRuleNoAction = 0,
  QVRuleCascade = 1,
  QVRuleSetDefault = 2,
  QVRuleSetNull = 3,
};

// A key and the index that holds it: the index id and the key's columns
// (numbers from 0) in the index's order. Lives in the IL2 zone.
struct QVKeyIndex {
  uint32_t indexId;
  uint32_t count;
  uint32_t* columns;
};
// The index of a key (IL2KeyConstraint) among the bundle's key list (slot
// 5); null after exception 364 when none serves the key.
QVKeyIndex* qvexecKeyIndex(QVExecuteContext* context, const IL2Atom* constraints, const IL2Atom* key);

// The checks of a bundle (IL2TableConstraints) on new (newRows 1) or
// changed rows of the interface's table; 1 for an empty set; 0 when the
// context counts errors or exceptions afterwards, or a referenced table
// cannot be opened.
int qvexecCheckInsertedRows(QVExecuteContext* context, IL2Atom* constraints, QVTableInterface* tableInterface,
                            QVTRowSet* rows, int newRows);

// One referencing row against the referenced table the interface reads
// (made by qvtinfAllocForBaseTable for the foreign key).
int qvexecCheckForeignKeyRow(QVExecuteContext* context, IL2Atom* foreignKey, QVTableInterface* referenced,
                             QVTRow* row);
// 1 when the row satisfies the key without a look-up (its NULLs decide).
int qvexecForeignKeyNeedsNoLookup(const IL2Atom* foreignKey, QVTRow* row);
// Deferred CHECK, primary-key and unique-key checks of one row.
int qvexecCheckConstraintRow(QVExecuteContext* context, IL2Atom* condition, QVTRow* row,
                             QVTableInterface* tableInterface, int32_t constraintKey);
int qvexecCheckReferencedRowExists(QVExecuteContext* context, QVKeyIndex* index, QVTRow* row, int32_t constraintKey);
int qvexecCheckRowIsUnique(QVExecuteContext* context, QVKeyIndex* index, QVTRow* row, int32_t constraintKey);

// ---- NO ACTION.

// The keys one referenced key had in rows a statement removed or changed,
// copied when taken, with what a later test needs: the referenced table
// and the key's own index there (a live row holding a key again satisfies
// its references). For changed rows the new key of each taken key may be
// added beside it (newItems, an item of a NULL column without a value),
// which the update rules give the referencing rows. Lives in the IL2 zone.
struct QVReferencedKeys {
  int32_t constraintKey;   // the referenced key's constraint
  QVKeyIndex* index;       // its own index in the referenced table
  QVTTableHandle* table;   // the referenced table
  int32_t count;           // keys taken
  int32_t capacity;
  QVTKeyItem* items;       // count keys of index->count items, the bytes copied
  QVTKeyItem* newItems;    // null, or the new key of each taken key
  int32_t lastTaken;       // whether the latest row offered gave a key
};
// The referenced key (an IL2KeyConstraint) of the bundle's table and its
// index; count: the rows to come.
QVReferencedKeys* qvexecNewReferencedKeys(QVExecuteContext* context, const IL2Atom* key, QVKeyIndex* index,
                                          QVTTableHandle* table, int32_t count);
QVReferencedKeys* qvexecNewReferencedKeysOf(QVExecuteContext* context, int32_t constraintKey, QVKeyIndex* index,
                                            QVTTableHandle* table, int32_t count);
// Copies the row's values of the key (a key with a NULL column is left out).
void qvexecTakeReferencedKey(QVExecuteContext* context, QVReferencedKeys* keys, QVTRow* row);
// After the row changed: its key now, beside the key the last
// qvexecTakeReferencedKey took from it (nothing when that took none).
void qvexecTakeNewKey(QVExecuteContext* context, QVReferencedKeys* keys, QVTRow* row);
int32_t qvexecReferencedKeyCount(const QVReferencedKeys* keys);

// No row of the referencing table may hold one of the keys through the
// foreign key's own index (referencingIndex); 361 (without a row) and 0 at
// the first that does. Removed rows (qvexecCheckUniqueRows) and changed
// keys (qvexecCheckUniqueRowsViaIndex) are tested alike.
int qvexecCheckUniqueRows(QVExecuteContext* context, QVTTableHandle* referencing, int32_t foreignKey,
                          QVKeyIndex* referencingIndex, QVReferencedKeys* keys);
int qvexecCheckUniqueRowsViaIndex(QVExecuteContext* context, QVTTableHandle* referencing, int32_t foreignKey,
                                  QVKeyIndex* referencingIndex, QVReferencedKeys* keys);

// The foreign keys that reference the key, each by its rule for the event
// (deleted: the delete rule, else the update rule), and what their actions
// reach in turn (QVReferentialActions.h); 1 when nothing was reported. A
// table that no foreign key references passes at once.
int qvexecCheckReferencingKeys(QVExecuteContext* context, QVReferencedKeys* keys, int deleted);
// NO ACTION of one foreign key (its constraint key, the referencing table
// and its own index of the key, its deferral modes): tested now, or
// recorded with the connection for the commit.
int qvexecNoActionForeignKey(QVExecuteContext* context, QVTTableHandle* referencing, int32_t foreignKey,
                             QVKeyIndex* referencingIndex, QVReferencedKeys* keys, int deleted,
                             int32_t initiallyDeferred, int32_t deferrable);
// The index of a table (by its catalogue key) that serves a constraint:
// its INDEXES row; null when there is none.
QVKeyIndex* qvexecConstraintIndex(QVExecuteContext* context, int32_t tableKey, int32_t constraintKey);
// Whether any foreign key references the key (an IL2KeyConstraint), or
// one of the bundle's primary or unique keys (the whole-table path of
// DELETE is taken only without).
bool qvexecKeyIsReferenced(QVExecuteContext* context, const IL2Atom* key);
bool qvexecTableIsReferenced(QVExecuteContext* context, const IL2Atom* constraints);

// Exception condition number naming the constraint ("<table>.<name>", then
// "(<check clause>)" or "(<column>=<literal>,...)" with the row's values,
// while the 1024 bytes of the text hold them); the empty text when the
// constraint is not in the catalogue.
void qvsesIntegrityViolation(QVExecuteContext* context, int32_t number, int32_t constraintKey, QVTRow* row);

// One deferred check as the connection recorded it, run at its commit (or
// when SET CONSTRAINTS makes it immediate): by its kind and constraint
// node (IL2CheckConstraint, IL2KeyConstraint, IL2ForeignKey). A deleted
// row is not checked. The NO ACTION checks run by theirs.
int qvexecRunDeferredCheck(QVExecuteContext* context, char kind, IL2Atom* constraint, void* indexList, QVTRow* row,
                           QVTableInterface* tableInterface, QVTableInterface* secondTableInterface);
int qvexecRunDeferredAction(QVExecuteContext* context, int32_t kind, void* table, intptr_t constraintKey, void* first,
                            void* second);
