// Checks of the cursor statements: DECLARE CURSOR, OPEN, FETCH, CLOSE and
// DROP CURSOR.
//
// A cursor is a record (QVCursor, sql/exec/QVExecContext.h) in the
// context that declared it; the checks find it by name in this context and
// the enclosing ones and read its packed DECLARE statement, its open flag
// and, while open, its column count and table. DECLARE keeps the statement
// packed, not the checked query: OPEN checks the query again, so that it
// sees the catalogue as it is then.
//
// A cursor is updatable when its query is a plain SELECT (not DISTINCT,
// no GROUP BY or HAVING, plain columns only) over exactly one table named
// in FROM, and that table is no view marked not updatable.
//
// Reports go to the session's lists; the node is built unless said
// otherwise. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVCursor;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_CURSOR_TWICE = 411,          // semantic, the name
  QVERR_NO_CURSOR = 413,             // semantic, the name
  QVERR_CURSOR_NOT_OPEN = 414,       // exception (semantic for positioned changes)
  QVERR_CURSOR_NOT_SCROLLABLE = 417, // semantic, the name
  QVERR_CURSOR_NOT_UPDATABLE = 418,  // semantic, the name: FOR UPDATE of a query that is not
  QVERR_CURSOR_READ_ONLY = 419,      // semantic, the name: positioned change through it
  QVERR_CURSOR_OTHER_TABLE = 421,    // semantic, the table named
  QVERR_FETCH_TARGET_TYPE = 434,     // semantic, the target's name
  QVERR_UNKNOWN_COLUMN_OF_QUERY = 115,  // semantic, the name
};

IL2Atom* qviswCheckDeclareCursor(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckOpenCursor(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckFetch(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// CLOSE and DROP CURSOR.
IL2Atom* qviswCheckCursorName(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// UPDATE and DELETE ... WHERE CURRENT OF: the statement checked as its
// searched form without WHERE, which the node keeps in slot
// QVPositionedSlotSearched (UPDATE) or 3 (DELETE), so that the executor
// applies the same privileges, constraints and referential actions to the
// cursor's row. Null for an unknown table (116) or cursor (413).
constexpr int QVPositionedSlotSearched = 6;
constexpr int QVPositionedDeleteSlotSearched = 3;
IL2Atom* qviswCheckPositionedUpdate(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckPositionedDelete(QVExecuteContext* context, IL1Atom* statement, int compiledKind);

// 1 when the checked query may be changed through a cursor.
int qviswCursorIsUpdatable(QVExecuteContext* context, const IL2Atom* query);
// The key of the one table an updatable query reads, else IL2NoKey.
int32_t qviswCursorTableKey(const IL2Atom* query);
// The cursor of that name in this context or an enclosing one.
QVCursor* qviswFindCursor(const QVExecuteContext* context, const char* name);
