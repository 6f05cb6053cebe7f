// Executors of the cursor statements: DECLARE CURSOR, OPEN, FETCH, CLOSE
// and DROP CURSOR.
//
// Life cycle of a cursor (QVCursor, QVExecContext.h):
//   (DECLARE)  declared   the record joins the declaring context's cursors,
//                         with its DECLARE statement packed in its buffer
//   (OPEN)     open       a table interface over the query checked again;
//                         a SCROLL cursor reads every row at once (one
//                         retain each) and moves a position over them
//   (CLOSE)    declared   interface, rows and reply texts released
//   (DROP CURSOR, or the end of its context)  gone
// OPEN marks the context's zones, so the compiled query the interface reads
// outlives the statement; the context keeps the marks while a cursor is
// open. A forward cursor that is not updatable reads its rows in place
// (QVTableScans.h): its FETCH takes the row's values before the next FETCH
// steps on, and no row record is held between FETCHes; an updatable cursor
// holds its current row's record (with its row lock where the level takes
// one) for a positioned change.
//
// FETCH with INTO assigns the row's values to the targets; without, it
// replies "<status>$rows=1$stmt=FETCH$fhandle=<h>$tz=<zone>$<meta>" and
// makes the interface the context's positioned table, whose row the
// session's batch writer delivers once. Past the last row: completion
// condition 250, and a forward-only cursor starts again at its first row.
//
// One context, one thread: nothing here locks.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVCursor;
struct IL2Atom;

int qvexecDeclareCursor(QVExecuteContext* context, IL2Atom* statement);
int qvexecOpenCursor(QVExecuteContext* context, IL2Atom* statement);
int qvexecFetchFromCursor(QVExecuteContext* context, IL2Atom* statement);
int qvexecCloseCursor(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropCursor(QVExecuteContext* context, IL2Atom* statement);
// UPDATE and DELETE ... WHERE CURRENT OF: the searched form's executor on
// the cursor's current row, so the privileges, constraints, NO ACTION tests
// and referential actions are those of a searched change. 0 when anything
// was reported. A SCROLL cursor's deleted row leaves its list.
int qvexecPositionedUpdate(QVExecuteContext* context, IL2Atom* statement);
int qvexecPositionedDelete(QVExecuteContext* context, IL2Atom* statement);

enum : int32_t {
  QVERR_NOT_READ_WRITE = 246,  // exception: a positioned change outside a read-write transaction
  QVCOND_ROW_DELETED = 420,    // completion: the cursor's row is deleted already
};

// Releases what an open cursor holds and marks it closed; the context's
// close service (QVExecServices::qvcurCloseCursor).
void qvexecCloseCursorRecord(QVExecuteContext* context, QVCursor* cursor);
