/*
 * Keeps the execution context of a session through its life: creation, the reset before each
 * statement, a nested child for a routine or other inner statement, and destruction. The context
 * owns its cursors, reply texts, zones and two caches keyed by compiled node. A push gives the
 * child its own cursor list and makes it the session's current context; the matching pop merges
 * its results into the parent. Everything outside, such as session, server and connection, is
 * reached through one service table whose entries may be null. The order of release matters, since
 * cursors and caches refer to other parts of the context.
 */
#include "QVExecContext.h"

#include <strings.h>
#include <time.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVCommonAlloc.h"
#include "QVCursors.h"
#include "QVConstraintCache.h"
#include "QVContextNesting.h"
#include "QVDecimal.h"
#include "QVExecValues.h"
#include "QVTableInterface.h"
#include "QVTokenParser.h"

namespace {

// An empty table stands in when no services are installed, so gServices is not null and callers
// test just the entry they need.
const QVExecServices kNoServices{};
const QVExecServices* gServices = &kNoServices;

// Seconds from 1970-01-01 to 2001-01-01.
constexpr int64_t kUnixToSystemEpoch = 978307200;

void* sessionConnection(void* session) {
  return session && gServices->qvsesConnection ? gServices->qvsesConnection(session) : nullptr;
}

void setCurrentContext(QVExecuteContext* context) {
  if (context->session && gServices->qvsesSetCurrentContext) gServices->qvsesSetCurrentContext(context->session, context);
}

void loadSessionKeys(QVExecuteContext* context) {
  // The keys are zeroed first, so a context without a session or without this service has 0 for
  // all three.
  context->catalogKey = context->schemaKey = context->characterSetKey = 0;
  if (context->session && gServices->qvsesNameKeys) {
    gServices->qvsesNameKeys(context->session, &context->catalogKey, &context->schemaKey, &context->characterSetKey);
  }
}

QVTTransaction* currentTransaction(void* connection) {
  const QVCheckServices* check = qviswServices();
  return connection && check->qvconCurrentTransaction ? check->qvconCurrentTransaction(connection) : nullptr;
}

// The table interfaces' own retain and release unless the services name
// others (tests' fakes).
void releaseInterface(void* tableInterface) {
  auto* t = static_cast<QVTableInterface*>(tableInterface);
  if (gServices->qvtiRelease)
    gServices->qvtiRelease(t);
  else
    qvtinfRelease(t, 1);
}
void retainInterface(QVTableInterface* tableInterface) {
  if (gServices->qvtiRetain)
    gServices->qvtiRetain(tableInterface);
  else
    qvtinfRetain(tableInterface);
}

// Releases each cached interface once, then the array.
void releaseTableInterfaceCache(QVExecuteContext* context) {
  // Each entry's object is the query node that serves as key; the interface is the value stored
  // beside it. The release below gives back the retain taken at insertion.
  QVArray* cache = context->tableInterfaceCache;
  if (!cache) return;
  for (int32_t i = 0; i < qvaCount(cache); i++) {
    void* tableInterface = qvaObjectWithIndex(cache, i);
    if (qvsrvDebugLevel > 0) {
      ksLogMessage("qvecRemoveFromTableInterfaceCache, tinf=0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(tableInterface));
    }
    releaseInterface(tableInterface);
  }
  qvaRelease(cache);
  context->tableInterfaceCache = nullptr;
}

void releaseScalarSubqueryCache(QVExecuteContext* context) {
  QVArray* cache = context->scalarSubqueryCache;
  if (!cache) return;
  // The values are the heap copies made by qvecInsertInScalarSubqueryCache. The keys are compiled
  // nodes and are not freed here.
  for (int32_t i = 0; i < qvaCount(cache); i++) QVCommonFree(qvaObjectWithIndex(cache, i));
  qvaRelease(cache);
  context->scalarSubqueryCache = nullptr;
}

// Takes the field's address so that it can be nulled: a later reset or destroy then does not
// release the same array twice.
void releaseArray(QVArray** array) {
  qvaRelease(*array);
  *array = nullptr;
}

// Frees the record and its buffer without closing the cursor; a caller with an open one must close
// it first, as dropCursors does.
void freeCursor(QVCursor* cursor) {
  QVCommonFree(cursor->buffer);
  QVCommonFree(cursor);
}

void closeCursor(QVExecuteContext* context, QVCursor* cursor) {
  if (cursor->state != QVCursorOpen) return;
  if (gServices->qvcurCloseCursor)
    gServices->qvcurCloseCursor(context, cursor);
  else
    qvexecCloseCursorRecord(context, cursor);
  // Cleared whichever closer ran, so that a second call returns at the test above and a cursor is
  // closed once per opening.
  cursor->state = 0;
}

// Closes and frees every cursor of this context alone.
void dropCursors(QVExecuteContext* context) {
  QVArray* cursors = context->cursors;
  if (!cursors) return;
  for (int32_t i = 0; i < qvaCount(cursors); i++) {
    auto* cursor = static_cast<QVCursor*>(qvaObjectAtIndex(cursors, i));
    closeCursor(context, cursor);
    freeCursor(cursor);
  }
  qvaRelease(cursors);
  context->cursors = nullptr;
}

// Whether the zone marks must survive this reset: something compiled in an
// earlier statement is still in use.
bool keepZoneMarks(const QVExecuteContext* context) {
  // Looks at the cursors of this context alone, not at those of its parents. Below, a missing
  // service counts as no reason to keep the marks.
  if (qvecHasOpenCursor(context)) return true;
  void* session = context->session;
  void* connection = context->connection;
  if (session && gServices->qvsesHasTemporaryTableNotes && gServices->qvsesHasTemporaryTableNotes(session)) return true;
  if (connection && gServices->qvconHasDeferredChecks && gServices->qvconHasDeferredChecks(connection)) return true;
  if (session && gServices->qvsesHasOpenFetches && gServices->qvsesHasOpenFetches(session)) return true;
  return false;
}

// The execution part of the record: every field from server on.
char* executionFields(QVExecuteContext* context) { return reinterpret_cast<char*>(&context->server); }

// Appends every entry (key and value) of from to to, then frees from's
// tables without touching the entries.
void moveEntries(QVArray* to, QVArray* from) {
  for (int32_t i = 0; i < qvaCount(from); i++) {
    // The index returned by the add places the value beside its own key in the target array.
    int32_t index = qvaAddObject(to, qvaObjectAtIndex(from, i));
    qvaSetObjectWithIndex(to, index, qvaObjectWithIndex(from, i));
  }
  // The entries now belong to the target array. Releasing this one with the flag still on would
  // free objects that the target points to.
  qvaSetReleaseObjects(from, 0);
  qvaRelease(from);
}

}  // namespace

// Returns the server's bits that turn optimizations off; 0, with nothing turned off, when there is
// no context, server or service.
int32_t qvecNoopt(const QVExecuteContext* context) {
  return context && context->server && gServices->qvsrvNoopt ? gServices->qvsrvNoopt(context->server) : 0;
}

// Stores the pointer and not a copy, so the table must stay alive for as long as it is installed.
// Null puts the empty table back.
void qvecSetServices(const QVExecServices* services) { gServices = services ? services : &kNoServices; }
const QVExecServices* qvecServices() { return gServices; }

// The push and the pop both ask this about the same kind, which keeps routineDepth balanced.
bool qvecCountsAsRoutine(int32_t contextKind) {
  return contextKind == IL2KindCreateFunction || contextKind == IL2KindCreateProcedure ||
         contextKind == IL2KindCallFunction || contextKind == IL2KindCallProcedure;
}

QVExecuteContext* qvecCreateContext(void* session, int32_t prepareMode) {
  // The record starts zeroed, so a field whose service is missing below stays null or 0.
  auto* context = static_cast<QVExecuteContext*>(QVCommonCalloc(1, sizeof(QVExecuteContext), "QVExecuteContext*1"));
  context->session = session;
  context->connection = sessionConnection(session);
  context->server = session && gServices->qvsesServer ? gServices->qvsesServer(session) : nullptr;
  // Depends on the connection set two lines earlier.
  context->transaction = currentTransaction(context->connection);
  if (void* server = context->server) {
    if (gServices->qvsrvDatabase) context->database = gServices->qvsrvDatabase(server);
    if (gServices->qvsrvBaseTableHandler) context->baseTableHandler = gServices->qvsrvBaseTableHandler(server);
    if (gServices->qvsrvBaseTableInfo) context->baseTableInfo = gServices->qvsrvBaseTableInfo(server);
    if (gServices->qvsrvDefinitionSchemaKey) context->definitionSchemaKey = gServices->qvsrvDefinitionSchemaKey(server);
    if (gServices->qvsrvSkipPrivilegeChecks) context->skipPrivilegeChecks = gServices->qvsrvSkipPrivilegeChecks(server);
  }
  loadSessionKeys(context);
  context->prepareMode = prepareMode;
  context->definedSchemaKey = IL2NoKey;
  context->returnMetaData = 1;
  return context;
}

void qvecResetForStatement(QVExecuteContext* context, int32_t prepareMode) {
  // 1. Per-statement words.
  context->sqlTextCharSetNode = nullptr;
  // qvsesStatusCode reads these three counters; clearing them makes the next reply start from
  // "00000".
  context->errorCount = context->completionCount = context->exceptionCount = 0;
  context->statementKind = 0;
  context->currentStatementNode = context->currentExpressionNode = nullptr;
  context->whereTableInterface = context->currentTableInterface = nullptr;
  context->interruptRequest = 0;
  if (context->connection && gServices->qvconClearStatementWord) gServices->qvconClearStatementWord(context->connection);
  // 2.
  context->prepareMode = prepareMode;
  context->definedSchemaName = nullptr;
  context->positionedTable = nullptr;
  context->viewCheckRequested = context->viewCheckNeeded = 0;
  context->nextPlaceholder = 0;
  context->executeArgumentNodes = context->executeArgumentValues = nullptr;
  context->viewCheckCascade = -1;
  context->currentRowIndex = INT_MAX;
  // 3.
  releaseArray(&context->tempIdSet);
  // This is the joined text last returned by qvecAllStmtReplies, so a pointer a caller kept from
  // it ends with the statement.
  QVCommonFree(context->allStmtReplies);
  context->allStmtReplies = nullptr;
  // 4.
  loadSessionKeys(context);
  // The field is only a copy of the connection's current transaction, which can change between two
  // statements.
  context->transaction = currentTransaction(context->connection);
  // 5-7.
  qvecClearReferencedObjects(context);
  // Both caches find entries by node address. They go before the zones are reset, because a new
  // node placed at an old address would otherwise match a stale entry.
  releaseTableInterfaceCache(context);
  releaseScalarSubqueryCache(context);
  // 8-9. Without a reason to keep them the marks go and the zones are cut
  // back to nothing; the SQL text buffer is the writers' own business.
  if (!keepZoneMarks(context)) {
    context->il1Mark = nullptr;
    context->il2Mark = nullptr;
  }
  il1ResetZone(context);
  il2ResetZone(context);
  // 11.
  releaseArray(&context->schemaElements);
  // The reply list is emptied, not freed: most statements add a reply, and
  // a row-by-row FETCH loop would make and free the list each time.
  for (int32_t n = qvaCount(context->stmtReplies); n > 0; n--) qvaRemoveObjectAtIndex(context->stmtReplies, n - 1);
  releaseArray(&context->seenObjects);
  // Zero in both fields means that no instant has been taken, so the statement's first
  // qvecCurrentTimestamp reads the clock again.
  context->stmtSeconds = context->stmtMicroseconds = 0;
  context->nestedRowCount = 0;
}

void qvecDestroyContext(QVExecuteContext* context) {
  if (!context) return;
  releaseArray(&context->declaredVariables);
  releaseArray(&context->parseArray);
  releaseArray(&context->referencedObjects);
  releaseArray(&context->firedTriggers);
  qvtpRelease(context->tokenParser);
  context->tokenParser = nullptr;
  // Closing a cursor is handed this context, so it comes before the caches, zones and update
  // buffer are released.
  dropCursors(context);
  QVCommonFree(context->allStmtReplies);
  // The reset leaves the SQL text in place, so its buffer is freed here.
  QVCommonFree(context->sqlText);
  releaseTableInterfaceCache(context);
  releaseScalarSubqueryCache(context);
  qviswReleaseConstraintCache(context);
  context->il1Mark = nullptr;
  context->il2Mark = nullptr;
  il1ReleaseZone(context->il1Zone, nullptr);
  il2ReleaseZone(context->il2Zone, nullptr);
  releaseArray(&context->stmtReplies);
  releaseArray(&context->tempIdSet);
  releaseArray(&context->seenObjects);
  releaseArray(&context->schemaElements);
  QVCommonFree(context->updateBuffer);
  // The full-text query context belongs to a layer not built yet; nothing
  // makes one until it exists.
  QVCommonFree(context);
}

QVExecuteContext* qvecPushStatementContext(QVExecuteContext* context, int32_t kind) {
  // Raised before the child exists. The pop lowers the child's count and stores it in the parent,
  // which restores the old depth only if the child began with the raised one: 1 becomes 2 here and
  // 1 again there.
  if (qvecCountsAsRoutine(kind)) context->routineDepth++;
  QVExecuteContext* child = qvecPushContext(context, kind);
  // The child starts with lists of its own. With the parent's cursor list in the child,
  // dropCursors in the pop would close and free the parent's cursors. Those stay reachable by
  // name, since qvecFindCursor follows the parent links.
  child->seenObjects = nullptr;
  child->declaredVariables = nullptr;
  child->cursors = nullptr;
  child->currentTableNode = nullptr;
  setCurrentContext(child);
  if (qvsrvDebugLevel > 2) {
    ksLogMessage("qvecPushContext, new=%p, new->zoneMark=%p, ec=%p, ec->zoneMark=%p", static_cast<void*>(child),
          static_cast<void*>(child->il2Mark), static_cast<void*>(context), static_cast<void*>(context->il2Mark));
  }
  return child;
}

QVExecuteContext* qvecPopStatementContext(QVExecuteContext* child) {
  QVExecuteContext* parent = child->parent;
  // The language layer's fields come back whole, as its own pop does
  // (counters, zones and their marks, placeholders, SQL text), keeping the
  // parent's kind and link; execution's fields are merged one by one, so the
  // record is not copied whole twice over.
  int32_t marker = parent->marker;
  // The copy below overwrites this link with child->parent, which is the parent itself. Without
  // the saved value, a walk up the chain such as qvecFindCursor's would not end.
  QVExecuteContext* grandParent = parent->parent;
  // The length is the offset of server in the record. A field declared before server therefore
  // comes back from the child by itself, while one declared from server on needs its own merge
  // below or the child's value is lost.
  std::memcpy(static_cast<void*>(parent), child, static_cast<size_t>(executionFields(parent) - reinterpret_cast<char*>(parent)));
  parent->marker = marker;
  parent->parent = grandParent;

  // The kind is read from the child, because the parent's marker has just been put back to its
  // own.
  if (qvecCountsAsRoutine(child->marker)) child->routineDepth--;
  parent->routineDepth = child->routineDepth;
  parent->nestedRowCount += child->nestedRowCount;
  // Cursors declared in the child end with it, and are closed while the child still has its
  // caches.
  dropCursors(child);
  if (!parent->referencedObjects) parent->referencedObjects = child->referencedObjects;
  parent->viewCheckNeeded = child->viewCheckNeeded;
  parent->viewCheckCascade = child->viewCheckCascade;
  parent->completionCount = child->completionCount;
  if (qvsrvDebugLevel > 2) {
    ksLogMessage("qvecPopContext, new=%p, new->zoneMark=%p, ec=%p, ec->zoneMark=%p", static_cast<void*>(parent),
                 static_cast<void*>(parent->il2Mark), static_cast<void*>(child), static_cast<void*>(child->il2Mark));
  }
  // There are three cases. A parent without a cache takes the child's array, two separate arrays
  // are joined, and one shared array is left alone. When 3 entries join 2, the parent has 5 and no
  // retain count changes, since each entry's retain moves with it.
  if (!parent->tableInterfaceCache) {
    parent->tableInterfaceCache = child->tableInterfaceCache;
  } else if (child->tableInterfaceCache && child->tableInterfaceCache != parent->tableInterfaceCache) {
    moveEntries(parent->tableInterfaceCache, child->tableInterfaceCache);
  }
  if (!parent->stmtReplies) {
    parent->stmtReplies = child->stmtReplies;
  } else if (child->stmtReplies && child->stmtReplies != parent->stmtReplies) {
    for (int32_t i = 0; i < qvaCount(child->stmtReplies); i++) {
      // The child's replies follow the parent's in the order they were added. Only the pointers
      // move, not the texts.
      qvaAddObject(parent->stmtReplies, qvaObjectAtIndex(child->stmtReplies, i));
    }
    // The texts now belong to the parent's list, so the child's list must give up ownership before
    // it is released.
    qvaSetReleaseObjects(child->stmtReplies, 0);
    qvaRelease(child->stmtReplies);
  }
  if (!parent->scalarSubqueryCache) parent->scalarSubqueryCache = child->scalarSubqueryCache;
  if (!parent->constraintCache) parent->constraintCache = child->constraintCache;
  if (!parent->updateBuffer) {
    parent->updateBuffer = child->updateBuffer;
    parent->updateBufferCount = child->updateBufferCount;
  }
  if (!parent->fullTextContext) parent->fullTextContext = child->fullTextContext;
  // The push set both lists to null, so one found here was made later. The comparison spares an
  // array that the parent holds as well.
  if (child->seenObjects != parent->seenObjects) qvaRelease(child->seenObjects);
  if (child->declaredVariables != parent->declaredVariables) qvaRelease(child->declaredVariables);
  setCurrentContext(parent);
  return parent;
}

int32_t qvecAddReferencedObject(QVExecuteContext* context, void* object) {
  return qviswAddReferencedObject(context, object);
}

void qvecClearReferencedObjects(QVExecuteContext* context) {
  QVArray* objects = context->referencedObjects;
  // The array is emptied in place only when it does not own its objects, as setting the count to 0
  // frees none of them. One grown beyond QVReferencedObjectsKept is released, so a single large
  // statement does not hold its memory for good.
  if (objects && !objects->releaseObjects && objects->capacity <= QVReferencedObjectsKept)
    objects->count = 0;
  else
    releaseArray(&context->referencedObjects);
}

void qvecSetZoneMarks(QVExecuteContext* context) {
  // Missing zones are made before the marks are set. The IL2 zone is placed in memZone when the
  // context has one.
  if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
  if (!context->il2Zone) context->il2Zone = context->memZone ? il2AllocZoneIn(context->memZone, 0) : il2AllocZone(0);
  il2SetMark(context);
  il1SetMark(context);
}

void qvecInsertInTableInterfaceCache(QVExecuteContext* context, QVTableInterface* tableInterface,
                                     const void* queryNode) {
  // With this bit set nothing is stored and no retain is taken, so the caller's own reference is
  // the only one involved.
  if (qvecNoopt(context) & QVNooptNoTableInterfaceCache) return;
  qvecSetZoneMarks(context);
  if (!context->tableInterfaceCache) context->tableInterfaceCache = qvaAllocInit(0);
  int32_t index = qvaAddObject(context->tableInterfaceCache, const_cast<void*>(queryNode));
  qvaSetObjectWithIndex(context->tableInterfaceCache, index, tableInterface);
  // This retain belongs to the cache and is separate from the caller's. It is given back by
  // qvecRemoveFromTableInterfaceCache or when the cache is released.
  retainInterface(tableInterface);
  if (qvsrvDebugLevel > 0) {
    ksLogMessage("qvecInsertInTableInterfaceCache, tableExpr=%p, tinf=%p", queryNode, static_cast<void*>(tableInterface));
  }
}

QVTableInterface* qvecLookupInTableInterfaceCache(QVExecuteContext* context, const void* queryNode) {
  QVArray* cache = context->tableInterfaceCache;
  // The match is by address: two queries with the same text but different nodes have separate
  // entries.
  int32_t index = qvaIndexOfObjectIdenticalTo(cache, queryNode);
  QVTableInterface* found = nullptr;
  if (index != QVAAbsentIndex) {
    found = static_cast<QVTableInterface*>(qvaObjectWithIndex(cache, index));
    // The caller gets a reference of its own and must release it, even if the cache drops the
    // entry meanwhile.
    retainInterface(found);
  }
  if (qvsrvDebugLevel > 4) ksLogMessage("qvecLookupInTableInterfaceCache, tableExpr=%p, tinf=%p", queryNode, static_cast<void*>(found));
  return found;
}

void qvecRemoveFromTableInterfaceCache(QVExecuteContext* context, QVTableInterface* tableInterface) {
  QVArray* cache = context->tableInterfaceCache;
  for (int32_t i = 0; i < qvaCount(cache); i++) {
    if (qvaObjectWithIndex(cache, i) == tableInterface) {
      // The entry goes before the release, so the cache does not hold a pointer to an interface
      // that the release may have freed. Only the first match is removed, and returning at once
      // avoids using the shifted indexes.
      qvaRemoveObjectAtIndex(cache, i);
      releaseInterface(tableInterface);
      return;
    }
  }
}

void qvecInsertInScalarSubqueryCache(QVExecuteContext* context, const void* subqueryNode, const QVExpr* value) {
  // An INSERT neither stores values here nor looks them up.
  if ((qvecNoopt(context) & QVNooptNoScalarSubqueryCache) || context->statementKind == IL2KindInsert) return;
  if (!context->scalarSubqueryCache) context->scalarSubqueryCache = qvaAllocInit(0);
  int32_t index = qvaAddObject(context->scalarSubqueryCache, const_cast<void*>(subqueryNode));
  if (qvsrvDebugLevel > 4) ksLogMessage("qvecInsertInScalarSubqueryCache, tableExpr=%p", subqueryNode);
  // The cache owns this record, so the caller may reuse or drop its own afterwards.
  auto* copy = static_cast<QVExpr*>(QVCommonMalloc(sizeof(QVExpr), "qvecInsertInScalarSubqueryCache"));
  qvexecCopyValue(copy, value);
  qvaSetObjectWithIndex(context->scalarSubqueryCache, index, copy);
  qvecSetZoneMarks(context);
}

int qvecLookupInScalarSubqueryCache(QVExecuteContext* context, const void* subqueryNode, QVExpr* value) {
  // The noopt bit needs no test here, since with it set the insert stores nothing to find.
  if (context->statementKind == IL2KindInsert) return 0;
  int32_t index = qvaIndexOfObjectIdenticalTo(context->scalarSubqueryCache, subqueryNode);
  int found = index != QVAAbsentIndex;
  // The caller gets a copy and can change it without touching the cached record. On a miss value
  // is left as it was; the return value tells a cached null from no entry.
  if (found) qvexecCopyValue(value, static_cast<QVExpr*>(qvaObjectWithIndex(context->scalarSubqueryCache, index)));
  if (qvsrvDebugLevel > 4) ksLogMessage("qvecLookupInScalarSubqueryCache, tableExpr=%p, found=%d", subqueryNode, found);
  return found;
}

// Cursors are closed in this context and all its parents, but their records stay in the lists. The
// buffers and caches released are those of this context only.
void qvecReleaseTransactionCaches(QVExecuteContext* context) {
  // An open cursor reads the transaction's rows: it closes with it.
  qvecCloseAllCursors(context);
  context->il1Mark = nullptr;
  context->il2Mark = nullptr;
  QVCommonFree(context->updateBuffer);
  context->updateBuffer = nullptr;
  context->updateBufferCount = 0;
  releaseArray(&context->firedTriggers);
  releaseTableInterfaceCache(context);
  qviswEndTransactionConstraints(context);
}

void qvecAddStmtReply(QVExecuteContext* context, const char* text) {
  if (!context->stmtReplies) {
    context->stmtReplies = qvaAllocInit(0);
    // With this flag the list owns its texts, so removing or replacing a reply frees it.
    qvaSetReleaseObjects(context->stmtReplies, 1);
  }
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(QVCommonMalloc(length + 1, "qvecAddStmtReply"));
  std::memcpy(copy, text, length + 1);
  qvaAddObject(context->stmtReplies, copy);
  if (qvsrvDebugLevel > 1) {
    ksLogMessage("qvecAddStmtReply, stmtReplies.count=%d, reply=%s", static_cast<int>(qvaCount(context->stmtReplies)), text);
  }
}

// The pointer is borrowed from the list: it ends when the reply is extended or the context is
// reset. Null when there is no reply.
const char* qvecLatestStmtReply(const QVExecuteContext* context) {
  int32_t count = qvaCount(context->stmtReplies);
  return count > 0 ? static_cast<const char*>(qvaObjectAtIndex(context->stmtReplies, count - 1)) : nullptr;
}

// Extends an existing reply and does not start one; at least one qvecAddStmtReply must have come
// before in the statement.
void qvecAddToLatestStmtReply(QVExecuteContext* context, const char* text) {
  const char* latest = qvecLatestStmtReply(context);
  if (!latest) ksBugCheck("qvecAddToLatestStmtReply: no reply");
  size_t first = std::strlen(latest);
  size_t second = std::strlen(text);
  // The joined text needs a new block, since latest points into the list and is freed by the
  // replacement below. "ab" and "cd" take 5 bytes, and the second copy brings the terminator.
  auto* joined = static_cast<char*>(QVCommonMalloc(first + second + 1, "qvecAddToLatestStmtReply"));
  std::memcpy(joined, latest, first);
  std::memcpy(joined + first, text, second + 1);
  // Replacing frees the old text: the list owns its texts.
  qvaReplaceObjectAtIndex(context->stmtReplies, qvaCount(context->stmtReplies) - 1, joined);
}

// No reply gives null and a single one its own text without a prefix. Several are joined with
// their count in front: "OK" and "NO" give "~2~OK~NO". The caller does not free the result, which
// belongs to the list or to the context.
const char* qvecAllStmtReplies(QVExecuteContext* context) {
  int32_t count = qvaCount(context->stmtReplies);
  if (count == 0) return nullptr;
  if (count == 1) return static_cast<const char*>(qvaObjectAtIndex(context->stmtReplies, 0));
  // n + 11 holds the count's digits, its tilde and one tilde per reply.
  size_t size = static_cast<size_t>(count) + 11;
  for (int32_t i = 0; i < count; i++) size += std::strlen(static_cast<const char*>(qvaObjectAtIndex(context->stmtReplies, i)));
  // A joined text returned by an earlier call becomes invalid here.
  QVCommonFree(context->allStmtReplies);
  auto* out = static_cast<char*>(QVCommonMalloc(size, "qvecAllStmtReplies"));
  size_t used = static_cast<size_t>(std::snprintf(out, size, "~%d", static_cast<int>(count)));
  for (int32_t i = 0; i < count; i++) {
    const char* reply = static_cast<const char*>(qvaObjectAtIndex(context->stmtReplies, i));
    size_t length = std::strlen(reply);
    out[used++] = '~';
    std::memcpy(out + used, reply, length);
    used += length;
  }
  out[used] = 0;
  context->allStmtReplies = out;
  return out;
}

// The context takes the cursor over; dropCursors or qvecRemoveCursor later frees the record.
int32_t qvecAddCursor(QVExecuteContext* context, QVCursor* cursor) {
  if (!context->cursors) context->cursors = qvaAllocInit(0);
  return qvaAddObject(context->cursors, cursor);
}

QVCursor* qvecFindCursor(const QVExecuteContext* context, const char* name) {
  // The search goes from the innermost context outward, so a routine's cursor hides one of the
  // same name in its caller. Case is ignored.
  for (const QVExecuteContext* c = context; c; c = c->parent) {
    for (int32_t i = 0; i < qvaCount(c->cursors); i++) {
      auto* cursor = static_cast<QVCursor*>(qvaObjectAtIndex(c->cursors, i));
      if (strncasecmp(cursor->name, name, QVCursorNameSize) == 0) return cursor;
    }
  }
  return nullptr;
}

void qvecRemoveCursor(QVExecuteContext* context, QVCursor* cursor) {
  for (QVExecuteContext* c = context; c; c = c->parent) {
    // The cursor may belong to a parent, so the chain is searched by address. A cursor found in no
    // list is left alone and not freed.
    int32_t index = qvaIndexOfObjectIdenticalTo(c->cursors, cursor);
    if (index != QVAAbsentIndex) {
      qvaRemoveObjectAtIndex(c->cursors, index);
      freeCursor(cursor);
      return;
    }
  }
}

void qvecCloseCursorIfOpen(QVExecuteContext* context, QVCursor* cursor) { closeCursor(context, cursor); }

void qvecCloseAllCursors(QVExecuteContext* context) {
  for (QVExecuteContext* c = context; c; c = c->parent) {
    // Each cursor is closed with the context that holds it, c, and not with the one the call began
    // from.
    for (int32_t i = 0; i < qvaCount(c->cursors); i++) closeCursor(c, static_cast<QVCursor*>(qvaObjectAtIndex(c->cursors, i)));
  }
}

// Parents are not searched, unlike in qvecFindCursor.
int qvecHasOpenCursor(const QVExecuteContext* context) {
  for (int32_t i = 0; i < qvaCount(context->cursors); i++) {
    if (static_cast<const QVCursor*>(qvaObjectAtIndex(context->cursors, i))->state == QVCursorOpen) return 1;
  }
  return 0;
}

IL2Atom* qvecSQLTextCharacterSetNode(QVExecuteContext* context) {
  // The node is made at most once per statement: the reset clears the field when it also resets
  // the zones. Without a session or service the key is 0.
  if (!context->sqlTextCharSetNode) {
    int32_t key = context->session && gServices->qvsesSQLTextCharacterSetKey
                      ? gServices->qvsesSQLTextCharacterSetKey(context->session)
                      : 0;
    context->sqlTextCharSetNode = il2Make2(context, IL2KindCharacterSet, key, nullptr);
  }
  return static_cast<IL2Atom*>(context->sqlTextCharSetNode);
}

void qvecCurrentTimestamp(QVExecuteContext* context, QVDecimal* result, int fractionDigits) {
  // The clock is read once per statement, so every call in it sees the same instant.
  if (context->stmtSeconds == 0 && context->stmtMicroseconds == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Unix second 978307260 becomes 60.
    context->stmtSeconds = static_cast<int32_t>(now.tv_sec - kUnixToSystemEpoch);
    context->stmtMicroseconds = static_cast<int32_t>(now.tv_nsec / 1000);
    // The instant 2001-01-01 00:00:00.000000 would read as "not taken"; one
    // microsecond off it keeps the statement's single instant.
    if (context->stmtSeconds == 0 && context->stmtMicroseconds == 0) context->stmtMicroseconds = 1;
  }
  int32_t displacement = 0;
  if (context->session && gServices->qvsesZoneDisplacement) {
    // The displacement is asked for the statement's own instant, in Unix seconds. The sum is
    // formed in 64 bits because it can pass the 32-bit limit: 2147483647 + 978307200 is
    // 3125790847.
    displacement = gServices->qvsesZoneDisplacement(context->session, int64_t{context->stmtSeconds} + kUnixToSystemEpoch);
  }
  // The seconds are not shifted by the displacement, which is recorded only in the flags.
  qvdecFromInt(result, context->stmtSeconds);
  if (fractionDigits > 0) {
    QVDecimal micro;
    QVDecimal million;
    QVDecimal fraction;
    qvdecFromInt(&micro, context->stmtMicroseconds);
    qvdecFromInt(&million, 1000000);
    // With 60 seconds, 123456 microseconds and 3 digits, the fraction is 0.123456, the sum
    // 60.123456 and the result 60.123.
    qvdecDivide(&fraction, &micro, &million);
    qvdecAdd(result, result, &fraction);
    qvdecRoundToScale(result, -fractionDigits, 1);
  }
  // The flags are set after the arithmetic, which writes result itself. Old zone bits are cleared
  // first, because the lines below only add bits.
  result->flags &= ~QVDecZoneBits;
  result->flags |= QVDecZonePresentBit;
  if (displacement < 0) result->flags |= QVDecDisplacementSignBit;
  // Sign and size are stored apart: -300 gives the sign bit and 300. Negating in 64 bits keeps the
  // smallest 32-bit value from overflowing.
  uint32_t magnitude = displacement < 0 ? static_cast<uint32_t>(-int64_t{displacement}) : static_cast<uint32_t>(displacement);
  // The mask keeps a displacement that is too large from changing other flag bits.
  result->flags |= magnitude & QVDecDisplacementMask;
}
