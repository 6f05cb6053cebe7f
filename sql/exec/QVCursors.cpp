/*
 * Runs the cursor statements on a QVCursor record that stays in the context from DECLARE to DROP.
 * OPEN attaches a table interface to the record, FETCH moves it and either assigns the row to
 * variables or builds a reply, and CLOSE strips the record back so that it can be opened again. A
 * scroll cursor reads its rows at OPEN and moves by index over that list; another cursor steps its
 * interface forward. Position counts from 0, and -1 means before the first row. Positioned UPDATE
 * and DELETE take the row the last move left current.
 */
#include "QVCursors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckCursors.h"
#include "QVCheckExpression.h"
#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "IL1PackedTree.h"
#include "QVCompound.h"
#include "QVContextNesting.h"
#include "QVDataChangeSupport.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVOpenFetch.h"
#include "QVSearchedChange.h"
#include "QVParseCursors.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"
#include "QVTableScans.h"

namespace {

// The first capacity of a cursor's row list; addRow doubles it from there, to 2000, 4000 and so
// on.
constexpr int32_t kUnknownRowCount = 1000;
constexpr int32_t kLongintPrecision = 63;
constexpr int32_t kBinaryRadix = 2;

// The cursor a statement's name node names; one dropped since the check is
// semantic error 413.
QVCursor* cursorOf(QVExecuteContext* context, const IL2Atom* name) {
  // The error is recorded here, so callers only need to return 0 on null. A missing name text is
  // treated like an unknown cursor.
  const char* text = il2StringText(name);
  QVCursor* cursor = text ? qviswFindCursor(context, text) : nullptr;
  if (!cursor) qvsesSemanticError(context, QVERR_NO_CURSOR, text);
  return cursor;
}

// The list is grown into a new block and the old one freed only after the copy, so a failed
// allocation leaves the cursor's rows intact. Each row added is retained; qvexecCloseCursorRecord
// gives that reference back.
bool addRow(QVCursor* cursor, QVTRow* row) {
  if (cursor->rowCount == cursor->rowCapacity) {
    const int32_t capacity = cursor->rowCapacity ? cursor->rowCapacity * 2 : kUnknownRowCount;
    auto* grown = static_cast<QVTRow**>(QVCommonMalloc(size_t(capacity) * sizeof(QVTRow*), "qvexecOpenCursor"));
    if (!grown) return false;
    if (cursor->rowCount) std::memcpy(grown, cursor->rows, size_t(cursor->rowCount) * sizeof(QVTRow*));
    QVCommonFree(cursor->rows);
    cursor->rows = grown;
    cursor->rowCapacity = capacity;
  }
  qvtRetainRow(row);
  cursor->rows[cursor->rowCount++] = row;
  return true;
}

// A SCROLL cursor reads its rows at once.
bool readAllRows(QVExecuteContext* context, QVCursor* cursor) {
  QVTableInterface* rows = cursor->tableInterface;
  for (int more = qvtinfPrepareFirstRow(rows); more; more = qvtinfPrepareNextRow(rows)) {
    // Looked at before each row is taken, and once more after the loop, because a step that raises
    // an exception may also end the loop.
    if (context->exceptionCount) return false;
    QVTRow* row = qvtinfCurrentRow(rows);
    if (row && !addRow(cursor, row)) {
      qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "no memory for the cursor's rows");
      return false;
    }
  }
  return context->exceptionCount == 0;
}

// A copy the cursor owns; null when there is no memory.
char* ownedCopy(const std::string& text) {
  auto* copy = static_cast<char*>(QVCommonMalloc(text.size() + 1, "qvexecFetchFromCursor"));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The text of a reply field ("meta=...", "tz=...") up to the next "$".
// A "$" inside a quoted name or label (a quote in it doubled) is the
// text's own, and so is a "name=" there: fields are cut outside them only.
char* fieldOf(const char* reply, const char* name) {
  // Returns the field with its name still in front: from "$rows=1$tz=UTC" the name "tz=" gives
  // "tz=UTC". A null reply or a missing field gives an empty string; null comes back only when
  // memory runs out.
  std::string text;
  const size_t length = reply ? strlen(reply) : 0, nameLength = strlen(name);
  for (size_t start = 0; start < length;) {
    size_t end = start;
    for (bool quoted = false; end < length && (quoted || reply[end] != '$'); end++) {
      if (reply[end] != '"') continue;
      // A doubled quote inside a quoted part is stepped over as a pair, so in "a""$b" the "$" is
      // still inside the quotes and does not end the field.
      if (quoted && end + 1 < length && reply[end + 1] == '"') end++;
      else quoted = !quoted;
    }
    if (end - start >= nameLength && strncmp(reply + start, name, nameLength) == 0) {
      text.assign(reply + start, end - start);
      break;
    }
    start = end + 1;
  }
  return ownedCopy(text);
}

// The new position of a scrollable cursor, or false when the position
// value is NULL.
int32_t scrolledPosition(QVExecuteContext* context, QVCursor* cursor, int32_t orientation, IL2Atom* offset) {
  int64_t n = 0;
  bool isNull = false;
  // Only ABSOLUTE and RELATIVE carry an offset; the other orientations never evaluate it.
  if (orientation == QVFETCH_ABSOLUTE || orientation == QVFETCH_RELATIVE) {
    QVExpr value;
    qvexecEvaluateExpression(context, offset, &value);
    qvexecLoadValue(&value);
    QVExpr integer;
    isNull = !offset || value.isNull;
    if (!isNull) {
      IL2Atom* type = qviswMakeType(context, QVTypeLongint, kLongintPrecision, kBinaryRadix, 0, 0);
      // The offset may have another numeric type, so it is converted to a 64-bit integer first. A
      // failed conversion gives -1, like a position without a row.
      if (qvexecConvertValue(context, &value, type, &integer, 1) != 0) return -1;
      n = integer.longValue;
    }
  }
  switch (orientation) {
    case QVFETCH_NEXT: return cursor->position + 1;
    // PRIOR on the first row gives -1, and a cursor already before the first row stays there.
    case QVFETCH_PRIOR: return cursor->position < 0 ? -1 : cursor->position - 1;
    case QVFETCH_FIRST: return 0;
    // With an empty list this is -1, which moveTo takes as no row.
    case QVFETCH_LAST: return cursor->rowCount - 1;
    // ABSOLUTE counts from 1, so 3 gives position 2. Zero, negative or too large values and NULL
    // give -1.
    case QVFETCH_ABSOLUTE: return !isNull && n > 0 && n <= INT32_MAX ? int32_t(n - 1) : -1;
    default: {
      // From position 4, RELATIVE -2 gives 2. The sum is formed in 64 bits and checked before it
      // is narrowed to the 32-bit position.
      const int64_t moved = int64_t(cursor->position) + n;
      return isNull || moved < -1 || moved > INT32_MAX ? -1 : int32_t(moved);
    }
  }
}

// The row at the cursor's new place: true when there is one.
bool moveTo(QVExecuteContext* context, QVCursor* cursor, IL2Atom* statement) {
  if (cursor->scroll == 1) {
    const int32_t position = scrolledPosition(context, cursor, il2SlotInt(statement, IL2FetchSlotOrientation),
                                              il2Slot(statement, IL2FetchSlotPosition));
    // A target outside the list leaves the cursor's position as it was; only a successful move
    // changes it.
    if (position < 0 || position >= cursor->rowCount) return false;
    cursor->position = position;
    // The values are read through the interface, so it has to be pointed at the row chosen from
    // the list.
    qvtinfSetCurrentRow(cursor->tableInterface, cursor->rows[position]);
    return true;
  }
  // A negative position means that nothing was fetched yet or that the end was passed, and the
  // scan starts from the first row.
  const int more = cursor->position < 0 ? qvtinfPrepareFirstRow(cursor->tableInterface)
                                        : qvtinfPrepareNextRow(cursor->tableInterface);
  if (!more) {
    cursor->position = -1;  // the next FETCH starts again at the first row
    return false;
  }
  cursor->position++;
  return true;
}

// The row's values into the targets, converted by the assignment rules.
void assignRow(QVExecuteContext* context, QVCursor* cursor, IL2Atom* targets) {
  // Target i takes column i. The first failed assignment ends the loop, and the targets before it
  // keep their new values; a target whose record is gone is skipped.
  for (int i = 0; i < il2ListCount(targets); i++) {
    IL2Atom* target = il2ListItem(targets, i);
    QVExpr* record = qvexecVariableRecord(context, target);
    if (!record) continue;
    QVExpr value;
    qvexecClearValue(&value);
    qvtinfGetValueAtIndex(cursor->tableInterface, i, &value);
    qvexecLoadValue(&value);
    if (qvexecAssignToVariable(context, target, record, &value) != 0) return;
  }
}

// Builds the reply's text from the status, which is asked for at each FETCH, and a tail that stays
// the same while the cursor is open. The first FETCH makes the tail and keeps it in replyTail, and
// later ones reuse it. The row itself is not in the text; the interface is handed on in
// context->positionedTable.
void replyRow(QVExecuteContext* context, QVCursor* cursor) {
  // The result set reply is asked for once and only its two fields are kept. Closing the cursor
  // frees them, so a new OPEN gets fresh ones.
  if (!cursor->metadata) {
    const QVOpenFetchServices* services = qvexecOpenFetchServices();
    char* reply = services->qvsesResultSetReply
                      ? services->qvsesResultSetReply(context, cursor->tableInterface, "FETCH")
                      : nullptr;
    cursor->metadata = fieldOf(reply, "meta=");
    cursor->zone = fieldOf(reply, "tz=");
    free(reply);
  }
  const char* status = qvsesStatusCode(context);
  if (cursor->replyTail) {
    // The usual reply is short: put together on the stack, not the heap.
    char reply[512];
    const size_t head = strlen(status), tail = strlen(cursor->replyTail);
    // Strictly less, to leave a byte for the terminator: status and tail together may have up to
    // 511 characters. A longer reply falls through to the string below.
    if (head + tail < sizeof reply) {
      std::memcpy(reply, status, head);
      std::memcpy(reply + head, cursor->replyTail, tail + 1);
      qvecAddStmtReply(context, reply);
      context->positionedTable = cursor->tableInterface;
      return;
    }
  }
  std::string text = status;
  if (cursor->replyTail) {
    text += cursor->replyTail;
  } else {
    // The stored zone still starts with "tz=", so "tz=UTC" is cut to "UTC" here; a missing or
    // empty zone gives an empty text.
    const char* zone = cursor->zone && strlen(cursor->zone) > 3 ? cursor->zone + 3 : "";
    // Marks where the status ends, so that the copy kept for later replies leaves out the status
    // of this FETCH.
    const size_t head = text.size();
    text += "$rows=1$stmt=FETCH$fhandle=" + std::to_string(qvtinfFetchHandle(cursor->tableInterface)) + "$tz=" + zone +
            "$" + (cursor->metadata ? cursor->metadata : "");
    cursor->replyTail = ownedCopy(text.substr(head));
  }
  qvecAddStmtReply(context, text.c_str());
  context->positionedTable = cursor->tableInterface;
}

}  // namespace

// Undoes an OPEN, including one that failed partway: null pointers and a zero row count are
// accepted. Rows, reply texts and interface go, while the name, the packed declaration and the
// record itself stay for the next OPEN.
void qvexecCloseCursorRecord(QVExecuteContext*, QVCursor* cursor) {
  for (int32_t i = 0; i < cursor->rowCount; i++) qvtReleaseRow(cursor->rows[i]);
  QVCommonFree(cursor->rows);
  cursor->rows = nullptr;
  cursor->rowCount = cursor->rowCapacity = 0;
  QVCommonFree(cursor->metadata);
  QVCommonFree(cursor->zone);
  QVCommonFree(cursor->replyTail);
  cursor->metadata = cursor->zone = cursor->replyTail = nullptr;
  if (cursor->tableInterface) {
    // The interface's link back to the cursor is cut before the reference is given up, so it no
    // longer points at this record if something else still holds it.
    qvtinfSetCursor(cursor->tableInterface, nullptr);
    qvtinfRelease(cursor->tableInterface, 1);
  }
  cursor->tableInterface = nullptr;
  cursor->query = nullptr;
  cursor->state = 0;
  cursor->offRows = 1;
}

// Makes a closed cursor with its own copy of the packed declaration, so the record does not depend
// on the statement's memory. Nothing is read or opened yet.
int qvexecDeclareCursor(QVExecuteContext* context, IL2Atom* statement) {
  const auto* packed = static_cast<const uint8_t*>(il2SlotPtr(statement, IL2DeclareCursorSlotPacked));
  const char* name = il2SlotStringText(statement, IL2CursorSlotName);
  const size_t length = packed ? il1PackedSize(packed) : 0;
  const size_t nameLength = name ? strlen(name) : 0;
  auto* cursor = static_cast<QVCursor*>(QVCommonCalloc(1, sizeof(QVCursor), "qvexecDeclareCursor"));
  void* copy = length ? QVCommonMalloc(length, "qvexecDeclareCursor") : nullptr;
  // One test covers every refusal: no memory, no packed declaration (its length is then 0 and no
  // copy is made) and a name too long. The name must be shorter than QVCursorNameSize, because the
  // zero byte after it comes from the cleared record.
  if (!cursor || !copy || nameLength >= QVCursorNameSize) {
    QVCommonFree(cursor);
    QVCommonFree(copy);
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the cursor cannot be made");
    return 0;
  }
  std::memcpy(cursor->name, name, nameLength);
  std::memcpy(copy, packed, length);
  cursor->buffer = copy;
  cursor->bufferLength = length;
  cursor->updatable = il2SlotInt(statement, IL2DeclareCursorSlotUpdatable);
  cursor->position = -1;
  cursor->offRows = 1;
  cursor->tableKey = IL2NoKey;
  qvecAddCursor(context, cursor);
  return 1;
}

int qvexecOpenCursor(QVExecuteContext* context, IL2Atom* statement) {
  QVCursor* cursor = cursorOf(context, il2Slot(statement, IL2CursorSlotName));
  if (!cursor) return 0;
  // Opening an open cursor adds an exception but returns 1, since the statement did run; the rows
  // already open are not touched.
  if (cursor->state == QVCursorOpen) {
    qvsesExceptionCondition(context, QVERR_CURSOR_NOT_OPEN);
    return 1;
  }
  // The text of EXECUTE IMMEDIATE runs in a context of its own whose nodes
  // go when it ends: rows opened there would outlive them.
  if (qvecFindContext(context, IL2KindExecuteImmediate)) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "a cursor opened inside EXECUTE IMMEDIATE");
    return 0;
  }
  IL2Atom* query = il2Slot(statement, IL2OpenCursorSlotQuery);
  cursor->insensitive = il2SlotInt(statement, IL2OpenCursorSlotInsensitive);
  cursor->scroll = il2SlotInt(statement, IL2OpenCursorSlotScroll);
  cursor->forUpdate = il2SlotInt(statement, IL2OpenCursorSlotForUpdate);
  cursor->position = -1;
  cursor->offRows = 1;
  cursor->tableKey = cursor->updatable ? qviswCursorTableKey(query) : IL2NoKey;
  // Rows are read lazily unless the cursor is insensitive and the transaction's mode is at most 2;
  // without a transaction the result is lazy too.
  const int32_t lazy =
      cursor->insensitive == 1 && context->transaction && qvtTransactionMode(context->transaction) <= 2 ? 0 : 1;
  QVTableInterface* rows = qvtinfAllocTableInterface(context, query, lazy, 0, 0);
  if (!rows || context->exceptionCount) {
    if (rows) qvtinfRelease(rows, 1);
    return 0;
  }
  // The interface is attached before the steps that can still fail, so that from here on
  // qvexecCloseCursorRecord alone cleans up.
  cursor->tableInterface = rows;
  cursor->state = QVCursorOpen;
  qvtinfSetCacheable(rows, 0);
  if (IL2Atom* orderBy = il2Slot(statement, IL2OpenCursorSlotOrderBy)) qvtinfSetOrderBy(rows, orderBy);
  if (cursor->scroll == 1 && !qvtinfIsSingleTable(rows)) qvtinfShiftOneRowFlag(rows);
  if (!qvtinfPrepareTableForFetch(rows) || context->exceptionCount) {
    qvexecCloseCursorRecord(context, cursor);
    return 0;
  }
  // A forward-only cursor that changes nothing reads its rows in place, as
  // a result set does: each FETCH takes the row's values before the next
  // one steps on and keeps no row. A positioned change needs an updatable
  // cursor, and a SCROLL cursor holds its rows, so both keep the row scan.
  if (lazy && cursor->scroll != 1 && !cursor->updatable) qvtinfStepInPlace(rows);
  cursor->singleTable = qvtinfIsSingleTable(rows);
  cursor->columnCount = qvtinfColumnCount(rows);
  cursor->query = query;
  qvecSetZoneMarks(context);
  // Done inside OPEN because scrolledPosition needs the final row count for LAST, and moveTo needs
  // it for its range check.
  if (cursor->scroll == 1 && !readAllRows(context, cursor)) {
    qvexecCloseCursorRecord(context, cursor);
    return 0;
  }
  qvtinfSetCursor(rows, cursor);
  const QVOpenFetchServices* services = qvexecOpenFetchServices();
  if (services->qvsesInsertInFetchTableInterfaces) {
    const int32_t handle = services->qvsesInsertInFetchTableInterfaces(context->session, rows);
    // A negative handle means the interface could not be registered with the session, and the OPEN
    // is undone. A good handle is later put into the FETCH replies.
    if (handle < 0) {
      qvexecCloseCursorRecord(context, cursor);
      return 0;
    }
    qvtinfSetFetchHandle(rows, handle);
  }
  return 1;
}

int qvexecFetchFromCursor(QVExecuteContext* context, IL2Atom* statement) {
  QVCursor* cursor = cursorOf(context, il2Slot(statement, IL2CursorSlotName));
  if (!cursor) return 0;
  if (cursor->state != QVCursorOpen) {
    qvsesExceptionCondition(context, QVERR_CURSOR_NOT_OPEN);
    return 1;
  }
  // A cursor without SCROLL has no row list to move in, so only NEXT can work on it.
  if (il2SlotInt(statement, IL2FetchSlotOrientation) != QVFETCH_NEXT && cursor->scroll != 1) {
    qvsesSemanticError(context, QVERR_CURSOR_NOT_SCROLLABLE, cursor->name);
    return 1;
  }
  // Remembered so that "no row" is added only when the move raised no exception of its own;
  // otherwise a failed offset conversion would be reported twice.
  const int32_t exceptions = context->exceptionCount;
  if (!moveTo(context, cursor, statement)) {
    cursor->offRows = 1;
    if (context->exceptionCount == exceptions) qvsesCompletionCondition(context, QVCOND_NO_ROW);
    return 1;
  }
  cursor->offRows = 0;
  if (IL2Atom* targets = il2Slot(statement, IL2FetchSlotTargets))
    assignRow(context, cursor, targets);
  else
    replyRow(context, cursor);
  return 1;
}

int qvexecCloseCursor(QVExecuteContext* context, IL2Atom* statement) {
  QVCursor* cursor = cursorOf(context, il2Slot(statement, IL2CursorSlotName));
  if (!cursor) return 0;
  if (cursor->state != QVCursorOpen) {
    qvsesExceptionCondition(context, QVERR_CURSOR_NOT_OPEN);
    return 1;
  }
  qvexecCloseCursorRecord(context, cursor);
  return 1;
}

// An open cursor is closed first, so that its rows and interface are released before the context
// forgets the record.
int qvexecDropCursor(QVExecuteContext* context, IL2Atom* statement) {
  QVCursor* cursor = cursorOf(context, il2Slot(statement, IL2CursorSlotName));
  if (!cursor) return 0;
  if (cursor->state == QVCursorOpen) qvexecCloseCursorRecord(context, cursor);
  qvecRemoveCursor(context, cursor);
  return 1;
}

namespace {

// The row a positioned change acts on: none (reported) outside a read-write
// transaction (246) or before the cursor's first row (414); a row deleted
// already gives completion 420 and none.
QVTRow* positionedRow(QVExecuteContext* context, QVCursor* cursor) {
  if (!context->transaction || qvtTransactionAccess(context->transaction) != QVTAccessReadWrite) {
    qvsesExceptionCondition(context, QVERR_NOT_READ_WRITE);
    return nullptr;
  }
  if (cursor->state != QVCursorOpen || cursor->position < 0) {
    qvsesExceptionCondition(context, QVERR_CURSOR_NOT_OPEN);
    return nullptr;
  }
  // A scroll cursor's row comes from its own list, another cursor's from the interface, where the
  // last step left it.
  QVTRow* row = cursor->scroll == 1 ? cursor->rows[cursor->position] : qvtinfCurrentRow(cursor->tableInterface);
  if (row && qvtRowIsDeleted(row)) {
    qvsesCompletionCondition(context, QVCOND_ROW_DELETED);
    return nullptr;
  }
  return row;
}

}  // namespace

int qvexecPositionedUpdate(QVExecuteContext* context, IL2Atom* statement) {
  QVCursor* cursor = cursorOf(context, il2Slot(statement, IL2PositionedUpdateSlotCursor));
  QVTRow* row = cursor ? positionedRow(context, cursor) : nullptr;
  // No row has two meanings: with an error or exception counted the statement failed and gives 0,
  // while a row already deleted is only a completion condition and gives 1.
  if (!row) return context->errorCount || context->exceptionCount ? 0 : 1;
  // The change runs through the searched UPDATE held in the statement, given this one row to work
  // on.
  return qvexecUpdateRows(context, il2Slot(statement, QVPositionedSlotSearched), row);
}

int qvexecPositionedDelete(QVExecuteContext* context, IL2Atom* statement) {
  QVCursor* cursor = cursorOf(context, il2Slot(statement, IL2PositionedDeleteSlotCursor));
  QVTRow* row = cursor ? positionedRow(context, cursor) : nullptr;
  if (!row) return context->errorCount || context->exceptionCount ? 0 : 1;
  // Held for the rest of the function, because the list's own reference is given up below while
  // the row is still in use.
  qvtRetainRow(row);
  const int result = qvexecDeleteRows(context, il2Slot(statement, QVPositionedDeleteSlotSearched), row);
  if (result == 1 && cursor->scroll == 1) {
    // The row leaves the list; the next FETCH NEXT gives the one after it.
    const int32_t at = cursor->position;
    qvtReleaseRow(cursor->rows[at]);
    // With 5 rows and position 2, the 2 pointers after it move down, the count becomes 4 and the
    // position 1. Deleting at position 0 leaves -1, so another positioned change needs a FETCH
    // first.
    std::memmove(cursor->rows + at, cursor->rows + at + 1, size_t(cursor->rowCount - at - 1) * sizeof(QVTRow*));
    cursor->rowCount--;
    cursor->position--;
  }
  qvtReleaseRow(row);
  return result;
}
