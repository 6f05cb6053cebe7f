// Steps the data-change executors share (INSERT, searched UPDATE and
// DELETE, SELECT ... INTO): the privilege test of a statement, the
// conversion of a value to the type of the column it goes to, the keys
// that NO ACTION tests need, and the statement reply.
//
// One context, one thread; values and keys live as their callers say.
#pragma once

#include <cstdint>
#include <vector>

#include "QVPrivileges.h"

struct IL2Atom;
struct QVExecuteContext;
struct QVExpr;
struct QVReferencedKeys;
struct QVTableInterface;
struct QVTRow;
struct QVTRowSet;
struct QVTTableHandle;

enum : int32_t {
  QVCOND_NO_ROW = 250,  // completion condition: no row qualified
  QVERR_SUBQUERY_ROWS = 303,
};

// A session's own table (declared or created temporary): its rows are never
// logged, the session alone has them.
bool qvexecIsTemporaryTable(const IL2Atom* table);
// Whether a change of base logs its rows one by one rather than its text:
// inside a routine, and when the statement reads a temporary table (a
// replay has no temporary rows to read); never for a temporary base.
bool qvexecLogsRowByRow(QVExecuteContext* context, const IL2Atom* base);
// A change of base that reads a temporary table while the transaction
// keeps a log, where base has no primary key (primaryKey null): no text
// would replay it (the rows cannot be named, and the statement's own text
// would read temporary rows a replay does not have), so it is refused
// before any row changes: true after exception 123 saying so. Changes
// inside routines keep their own logging.
bool qvexecRefusesUnloggableChange(QVExecuteContext* context, const IL2Atom* base, const IL2Atom* primaryKey);

// The catalogue key privileges are granted on: a base table's (slot 1) or
// a view's (slot 7).
int32_t qvexecTargetObjectKey(const IL2Atom* target);
// The session user holds the table privilege: 1, or 0 after semantic error
// 389 with the statement's name. Always 1 while privileges are not tested.
int qvexecTablePrivilege(QVExecuteContext* context, int32_t objectKey, QVCachePrivilege privilege, const char* text);
int qvexecColumnPrivilege(QVExecuteContext* context, int32_t objectKey, int32_t column, QVCachePrivilege privilege,
                          const char* text);

// The interface of a data change's target (the statement node), made with
// a view's check option requested (the context's viewCheckNeeded then
// says whether one applies); null after the failure was reported.
QVTableInterface* qvexecTargetInterface(QVExecuteContext* context, IL2Atom* statement);
// A view's check option: an interface over the view's query (target, an
// IL2ViewTable) must yield each of the rows; 1, or 0 with exception 362.
int qvexecCheckViewRows(QVExecuteContext* context, IL2Atom* target, QVTRowSet* rows);

// value converted to the type of column (a column descriptor) into result
// by the storing rules: 1, or 0 after the conversion's exception and
// semantic error 485 "Column = <name>".
int qvexecValueForColumn(QVExecuteContext* context, QVExpr* value, const IL2Atom* column, QVExpr* result);
// A value the column's row did not take: exception code (a store's own,
// else the transaction's failure, else 51) and 485 "Column = <name>".
void qvexecStoreFailed(QVExecuteContext* context, const IL2Atom* column, int code);

// For the primary and unique keys of the bundle that foreign keys
// reference, an empty key collection each (QVIntegrityChecks.h), to be
// filled with the keys rows had before the statement changed them.
std::vector<QVReferencedKeys*> qvexecReferencedKeysOf(QVExecuteContext* context, const IL2Atom* constraints,
                                                      QVTTableHandle* table, int32_t rows);
void qvexecTakeKeys(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, QVTRow* row);
// After an UPDATE changed the row: its keys now, beside those taken before.
void qvexecTakeNewKeys(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, QVTRow* row);
// The referential rules of every collection (QVReferentialActions.h); 1
// when all passed.
int qvexecCheckReferences(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, int deleted);

// A walk over rows the transaction cut short: a row lock refused (380), a
// row changed under a reader (379) or a cancel (477) doom the transaction
// and end the walk as if no row were left, so the rows found are not all
// the rows that qualify. Taken before the walk; qvexecRowWalkFailed after
// it is true when the transaction was doomed meanwhile, with its failure
// reported as the statement's exception unless one was already.
struct QVRowWalk {
  bool transactionOk;
  int32_t exceptions;
};
QVRowWalk qvexecBeginRowWalk(const QVExecuteContext* context);
bool qvexecRowWalkFailed(QVExecuteContext* context, const QVRowWalk& walk);

// The reply of a data change: "<status>$rows=<n>$stmt=<name>", with
// "$rindex=<row id>" after the count when rowId is not negative; added
// while the context returns meta data.
void qvexecDataChangeReply(QVExecuteContext* context, int32_t rows, int64_t rowId, const char* statement);
