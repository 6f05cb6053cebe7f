/*
 * Exercises the life of an execution context: creation, reset between statements, nesting through
 * push and pop, and the replies, cursors, caches and timestamps it holds. The context reaches its
 * session through a table of services, which here read and write a FakeSession, so a test steers
 * the context by setting session fields and sees its effects in the retain counts and closed
 * cursors. Resetting the context stands for starting the next statement, and much of what is
 * checked is which state survives that step. A pushed child shares or hands back its state when
 * popped, so children are popped before their parent is used again.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <vector>
#include <map>
#include <string>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCommonAlloc.h"
#include "QVContextNesting.h"
#include "QVExecContext.h"
#include "QVExecValues.h"

namespace {

// The session, connection and server of a context in these tests: one
// record for all three.
struct FakeSession {
  int temporaryTableNotes = 0;
  int deferredChecks = 0;
  int openFetches = 0;
  int32_t displacement = 0;
  int32_t noopt = 0;
  QVExecuteContext* current = nullptr;
  std::map<const void*, int> retains;  // per table interface: retains minus releases
  int closedCursors = 0;
};

FakeSession* fake(void* p) { return static_cast<FakeSession*>(p); }
// The retain, release and close services receive no session argument, so they find the record
// through this pointer.
FakeSession* gSession = nullptr;

const QVExecServices kServices = [] {
  QVExecServices s{};
  // Connection and server are the session pointer itself, which is what makes the casts in the
  // qvcon and qvsrv services below valid.
  s.qvsesConnection = [](void* session) -> void* { return session; };
  s.qvsesServer = [](void* session) -> void* { return session; };
  s.qvsesNameKeys = [](void*, int32_t* catalog, int32_t* schema, int32_t* charset) {
    *catalog = 7;
    *schema = 8;
    *charset = 9;
  };
  s.qvsesSetCurrentContext = [](void* session, QVExecuteContext* context) { fake(session)->current = context; };
  s.qvsesZoneDisplacement = [](void* session, int64_t) { return fake(session)->displacement; };
  s.qvsesHasTemporaryTableNotes = [](void* session) { return fake(session)->temporaryTableNotes; };
  s.qvsesHasOpenFetches = [](void* session) { return fake(session)->openFetches; };
  s.qvconHasDeferredChecks = [](void* connection) { return fake(connection)->deferredChecks; };
  s.qvsrvNoopt = [](void* server) { return fake(server)->noopt; };
  s.qvtiRetain = [](QVTableInterface* t) { gSession->retains[t]++; };
  s.qvtiRelease = [](QVTableInterface* t) { gSession->retains[t]--; };
  s.qvcurCloseCursor = [](QVExecuteContext*, QVCursor*) { gSession->closedCursors++; };
  return s;
}();

class ExecContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the services use gSession, and creating the context already asks them for
    // the name keys.
    gSession = &session;
    qvecSetServices(&kServices);
    context = qvecCreateContext(&session, 0);
    qvecResetForStatement(context, 0);
  }
  void TearDown() override {
    // Destroying the context may still release interfaces or close cursors through the services,
    // so the table and gSession are cleared only afterwards.
    qvecDestroyContext(context);
    qvecSetServices(nullptr);
    gSession = nullptr;
  }
  QVCursor* makeCursor(const char* name, int32_t state) {
    // Record and buffer come from the common allocator because a context that is given the cursor
    // also frees it; a cursor on the stack would not do.
    auto* cursor = static_cast<QVCursor*>(QVCommonCalloc(1, sizeof(QVCursor), "test cursor"));
    std::snprintf(cursor->name, sizeof cursor->name, "%s", name);
    cursor->state = state;
    cursor->buffer = QVCommonMalloc(16, "test cursor buffer");
    return cursor;
  }

  FakeSession session;
  QVExecuteContext* context = nullptr;
};

TEST_F(ExecContextTest, CreationTakesTheSessionsKeysAndDefaults) {
  EXPECT_EQ(context->catalogKey, 7);
  EXPECT_EQ(context->schemaKey, 8);
  EXPECT_EQ(context->characterSetKey, 9);
  EXPECT_EQ(context->definedSchemaKey, IL2NoKey);
  EXPECT_EQ(context->returnMetaData, 1);
  EXPECT_EQ(context->marker, 0);
  EXPECT_EQ(context->parent, nullptr);
}

TEST_F(ExecContextTest, RepliesAreJoinedForTheClient) {
  // One reply is sent bare. From two on, the text opens with a tilde and the count, and each reply
  // follows its own tilde, so empty replies keep their place: x, empty, y gives ~3, ~x, ~, ~y.
  struct Case {
    std::vector<std::string> replies;
    const char* joined;  // null: no reply
  } cases[] = {
      {{}, nullptr},
      {{"A"}, "A"},
      {{"A", "BC"}, "~2~A~BC"},
      {{"", ""}, "~2~~"},
      {{"x", "", "y"}, "~3~x~~y"},
  };
  for (const Case& c : cases) {
    qvecResetForStatement(context, 0);
    for (const std::string& r : c.replies) qvecAddStmtReply(context, r.c_str());
    const char* all = qvecAllStmtReplies(context);
    if (!c.joined) {
      EXPECT_EQ(all, nullptr);
    } else {
      EXPECT_STREQ(all, c.joined);
    }
  }
  // Many empty replies need the count's digits and one tilde each: the
  // buffer of n + 11 bytes must hold them (a sanitizer build sees any overrun).
  qvecResetForStatement(context, 0);
  for (int i = 0; i < 1000; i++) qvecAddStmtReply(context, "");
  // Here the text is 5 + 1000 = 1005 characters, 1006 with the terminator, against a buffer of
  // 1011.
  std::string expected = "~1000" + std::string(1000, '~');
  EXPECT_EQ(qvecAllStmtReplies(context), expected);
}

TEST_F(ExecContextTest, LatestReplyGrows) {
  EXPECT_EQ(qvecLatestStmtReply(context), nullptr);
  qvecAddStmtReply(context, "one");
  qvecAddStmtReply(context, "two");
  qvecAddToLatestStmtReply(context, "+more");
  EXPECT_STREQ(qvecLatestStmtReply(context), "two+more");
  // The addition went into the second reply itself, so the count stays at 2.
  EXPECT_STREQ(qvecAllStmtReplies(context), "~2~one~two+more");
}

TEST_F(ExecContextTest, ReplyOfANestedContextStandsBetweenItsNeighbours) {
  // With and without a parent list before the push: the child either shares
  // the parent's list or makes the one the parent takes.
  for (bool before : {true, false}) {
    qvecResetForStatement(context, 0);
    if (before) qvecAddStmtReply(context, "before");
    QVExecuteContext* child = qvecPushStatementContext(context, IL2KindCallProcedure);
    qvecAddStmtReply(child, "inside");
    EXPECT_EQ(qvecPopStatementContext(child), context);
    qvecAddStmtReply(context, "after");
    EXPECT_STREQ(qvecAllStmtReplies(context), before ? "~3~before~inside~after" : "~2~inside~after");
  }
}

TEST_F(ExecContextTest, NestingCountsRoutinesAndCopiesBack) {
  QVExecuteContext* function = qvecPushStatementContext(context, IL2KindCallFunction);
  QVExecuteContext* procedure = qvecPushStatementContext(function, IL2KindCallProcedure);
  // The function and the procedure each add one to the depth of the context they are pushed on.
  EXPECT_EQ(procedure->routineDepth, 2);
  EXPECT_EQ(session.current, procedure);
  EXPECT_EQ(qvecFindContext(procedure, IL2KindCallFunction), function);
  // The search stops at its last argument without testing it, so the function is not found
  // although its kind matches.
  EXPECT_EQ(qvecFindContextUntil(procedure, IL2KindCallFunction, function), nullptr);
  // A view's query does not count as a routine.
  QVExecuteContext* view = qvecPushStatementContext(procedure, 104);
  EXPECT_EQ(view->routineDepth, 2);
  EXPECT_EQ(qvecPopStatementContext(view), procedure);

  // Distinct values, so that a count copied back into the wrong field would show.
  procedure->errorCount = 3;
  procedure->completionCount = 4;
  procedure->exceptionCount = 5;
  procedure->viewCheckNeeded = 1;
  procedure->viewCheckCascade = 1;
  procedure->nestedRowCount = 6;
  EXPECT_EQ(qvecPopStatementContext(procedure), function);
  EXPECT_EQ(function->routineDepth, 1);
  EXPECT_EQ(function->errorCount, 3);
  EXPECT_EQ(function->completionCount, 4);
  EXPECT_EQ(function->exceptionCount, 5);
  EXPECT_EQ(function->viewCheckNeeded, 1);
  EXPECT_EQ(function->viewCheckCascade, 1);
  EXPECT_EQ(function->nestedRowCount, 6);
  // The marker is not copied back: the function keeps its own kind after the procedure is popped.
  EXPECT_EQ(function->marker, IL2KindCallFunction);
  EXPECT_EQ(qvecPopStatementContext(function), context);
  EXPECT_EQ(context->routineDepth, 0);
  // The row count climbs one level with each pop, so the procedure's 6 has now passed through the
  // function to the outermost context.
  EXPECT_EQ(context->nestedRowCount, 6);
  EXPECT_EQ(session.current, context);
}

TEST_F(ExecContextTest, CursorsOfAChildCloseOnPopAndParentsAreFound) {
  qvecAddCursor(context, makeCursor("Outer", QVCursorOpen));
  QVExecuteContext* child = qvecPushStatementContext(context, IL2KindCallProcedure);
  // A child starts with no cursors of its own; the parent's are reached by climbing, not by
  // sharing the list.
  EXPECT_EQ(child->cursors, nullptr);
  qvecAddCursor(child, makeCursor("inner", QVCursorOpen));
  qvecAddCursor(child, makeCursor("closed", 0));
  // Names match without regard to case, and the lookup goes on from the child to its parent. It
  // does not go down: the parent cannot see the child's cursor.
  QVCursor* outer = qvecFindCursor(child, "OUTER");
  ASSERT_NE(outer, nullptr);
  EXPECT_STREQ(outer->name, "Outer");
  EXPECT_NE(qvecFindCursor(child, "Inner"), nullptr);
  EXPECT_EQ(qvecFindCursor(context, "inner"), nullptr);
  EXPECT_EQ(qvecFindCursor(child, "nothing"), nullptr);

  qvecPopStatementContext(child);
  EXPECT_EQ(session.closedCursors, 1);  // only the open one is closed; both freed
  EXPECT_EQ(qvecFindCursor(context, "outer"), outer);
  EXPECT_EQ(qvaCount(context->cursors), 1);
  qvecRemoveCursor(context, outer);
  EXPECT_EQ(qvecFindCursor(context, "outer"), nullptr);
}

TEST_F(ExecContextTest, ResetKeepsCompiledNodesOnlyWhileSomethingUsesThem) {
  enum Keep { kNothing, kOpenCursor, kTemporaryTables, kDeferredChecks, kOpenFetches };
  for (Keep keep : {kNothing, kOpenCursor, kTemporaryTables, kDeferredChecks, kOpenFetches}) {
    SCOPED_TRACE(keep);
    qvecResetForStatement(context, 0);
    IL2Atom* node = il2Make1(context, IL2KindCirca, 1);
    // The marks are set after the node is made, so the node lies in the part they protect. A reset
    // honours them only while something still uses compiled nodes; with kNothing the node goes
    // too.
    qvecSetZoneMarks(context);
    // At most one reason to keep the nodes holds in each round, so each is shown to be enough by
    // itself.
    session.temporaryTableNotes = keep == kTemporaryTables;
    session.deferredChecks = keep == kDeferredChecks;
    session.openFetches = keep == kOpenFetches;
    QVCursor* cursor = keep == kOpenCursor ? makeCursor("c", QVCursorOpen) : nullptr;
    if (cursor) qvecAddCursor(context, cursor);
    qvecResetForStatement(context, 0);
    // The zone's first block is kept and cleared past the mark, so a node
    // that was released reads as kind 0.
    EXPECT_EQ(il2Kind(node), keep == kNothing ? 0 : IL2KindCirca);
    // With the cursor gone and a fresh session record no reason is left, and the next reset must
    // drop the node that the last one kept.
    if (cursor) qvecRemoveCursor(context, cursor);
    session = FakeSession{};
    qvecResetForStatement(context, 0);
    EXPECT_EQ(il2Kind(node), 0);
  }
}

TEST_F(ExecContextTest, ResetReleasesEachCachedInterfaceOnceAndSetsItsWords) {
  // Made-up addresses: the interfaces are never read through here, the fake services only use the
  // pointers as keys for counting.
  auto* first = reinterpret_cast<QVTableInterface*>(0x1000);
  auto* second = reinterpret_cast<QVTableInterface*>(0x2000);
  int queryA = 0;
  int queryB = 0;
  session.retains[first] = 1;  // the creator's own reference
  session.retains[second] = 1;
  qvecInsertInTableInterfaceCache(context, first, &queryA);
  qvecInsertInTableInterfaceCache(context, second, &queryB);
  EXPECT_EQ(session.retains[first], 2);
  // A hit hands the caller a reference of its own, on top of the creator's and the cache's: 1 + 1
  // + 1 = 3.
  EXPECT_EQ(qvecLookupInTableInterfaceCache(context, &queryB), second);
  EXPECT_EQ(session.retains[second], 3);
  session.retains[second]--;  // the looker's reference, given back
  // Values unlike those a reset writes, so that the checks below prove it wrote them. Not all of
  // them go back to zero: the cascade word becomes -1 and the row index the largest 32-bit signed
  // value.
  context->viewCheckCascade = 1;
  context->currentRowIndex = 12;
  context->nextPlaceholder = 4;
  qvecResetForStatement(context, 0);
  // Only the cache's reference is given back; the creator's remains.
  EXPECT_EQ(session.retains[first], 1);
  EXPECT_EQ(session.retains[second], 1);
  EXPECT_EQ(context->tableInterfaceCache, nullptr);
  EXPECT_EQ(context->viewCheckCascade, -1);
  EXPECT_EQ(context->currentRowIndex, 0x7FFFFFFF);
  EXPECT_EQ(context->nextPlaceholder, 0);
  EXPECT_EQ(qvecLookupInTableInterfaceCache(context, &queryA), nullptr);

  qvecInsertInTableInterfaceCache(context, first, &queryA);
  // Removal goes by interface, not by the query it was stored under, and gives back the cache's
  // reference at once, without waiting for a reset.
  qvecRemoveFromTableInterfaceCache(context, first);
  EXPECT_EQ(session.retains[first], 1);
  EXPECT_EQ(qvecLookupInTableInterfaceCache(context, &queryA), nullptr);
}

TEST_F(ExecContextTest, ChildCacheEntriesJoinTheParentsCache) {
  auto* outer = reinterpret_cast<QVTableInterface*>(0x1000);
  auto* inner = reinterpret_cast<QVTableInterface*>(0x2000);
  int queryA = 0;
  int queryB = 0;
  // No creator's reference is counted in this test, so the cache holds the only one and a balanced
  // run ends at 0.
  qvecInsertInTableInterfaceCache(context, outer, &queryA);
  QVExecuteContext* child = qvecPushStatementContext(context, IL2KindCallFunction);
  qvecInsertInTableInterfaceCache(child, inner, &queryB);
  // The entry moves up with its reference. For inner the count is 1 after the insert, 2 after the
  // lookup below, 1 when that is given back, and 0 after the reset.
  qvecPopStatementContext(child);
  EXPECT_EQ(qvecLookupInTableInterfaceCache(context, &queryB), inner);
  session.retains[inner]--;
  qvecResetForStatement(context, 0);
  EXPECT_EQ(session.retains[outer], 0);
  EXPECT_EQ(session.retains[inner], 0);
}

TEST_F(ExecContextTest, NooptAndInsertTurnCachesOff) {
  auto* table = reinterpret_cast<QVTableInterface*>(0x1000);
  int query = 0;
  QVExpr value;
  qvexecClearValue(&value);
  value.ival = 42;
  QVExpr out;
  // Each noopt bit turns off one cache and leaves the other working. An INSERT turns off only the
  // scalar subquery cache.
  struct Case {
    int32_t noopt;
    int32_t statementKind;
    bool tableCached;
    bool scalarCached;
  } cases[] = {
      {0, 0, true, true},
      {QVNooptNoTableInterfaceCache, 0, false, true},
      {QVNooptNoScalarSubqueryCache, 0, true, false},
      {0, IL2KindInsert, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noopt * 1000 + c.statementKind);
    qvecResetForStatement(context, 0);
    session.noopt = c.noopt;
    context->statementKind = c.statementKind;
    qvecInsertInTableInterfaceCache(context, table, &query);
    QVTableInterface* found = qvecLookupInTableInterfaceCache(context, &query);
    EXPECT_EQ(found != nullptr, c.tableCached);
    if (found) session.retains[found]--;
    qvecInsertInScalarSubqueryCache(context, &query, &value);
    // Cleared before each lookup, so that a 42 left from an earlier case cannot pass for a hit.
    qvexecClearValue(&out);
    EXPECT_EQ(qvecLookupInScalarSubqueryCache(context, &query, &out), c.scalarCached ? 1 : 0);
    if (c.scalarCached) {
      EXPECT_EQ(out.ival, 42);
      // The decimal pointer must lead to the storage inside out. Copied as it stood in the cached
      // value, it would point into another record.
      EXPECT_EQ(out.decimal, &out.inlineDecimal);
    }
  }
  // An INSERT does not even read what a SELECT cached.
  qvecResetForStatement(context, 0);
  session.noopt = 0;
  qvecInsertInScalarSubqueryCache(context, &query, &value);
  context->statementKind = IL2KindInsert;
  EXPECT_EQ(qvecLookupInScalarSubqueryCache(context, &query, &out), 0);
}

TEST_F(ExecContextTest, OneInstantPerStatementWithTheSessionsZone) {
  session.displacement = 7200;
  QVDecimal first;
  QVDecimal again;
  qvecCurrentTimestamp(context, &first, 0);
  qvecCurrentTimestamp(context, &again, 0);
  EXPECT_EQ(qvdecCompare(&first, &again), 0);
  // The low bits hold the displacement in seconds beside the 0x20000 flag. A negative one is
  // stored as its size with 0x10000 added, as the -3600 case at the end shows.
  EXPECT_EQ(first.flags & QVDecZoneBits, 0x20000u | 7200u);
  int32_t seconds = 0;
  // The zone bits are taken off a copy, leaving the bare seconds for the conversion and for
  // comparing with plain numbers.
  QVDecimal plain = first;
  plain.flags &= ~QVDecZoneBits;
  ASSERT_EQ(qvdecToInt(&plain, &seconds), 0);
  EXPECT_EQ(seconds, context->stmtSeconds);
  EXPECT_GT(seconds, 800000000);  // after 2026

  // A statement that began at second 5 keeps it; the next takes a new time.
  context->stmtSeconds = 5;
  qvecCurrentTimestamp(context, &first, 3);
  plain = first;
  plain.flags &= ~QVDecZoneBits;
  QVDecimal five;
  qvdecFromInt(&five, 5);
  QVDecimal six;
  qvdecFromInt(&six, 6);
  // The value may carry a fraction of a second, so it is held between 5 and 6 and not compared for
  // equality.
  EXPECT_GE(qvdecCompare(&plain, &five), 0);
  EXPECT_LT(qvdecCompare(&plain, &six), 0);
  qvecResetForStatement(context, 0);
  // Zero means that no time has been taken yet; the next call for a timestamp then fills it in.
  EXPECT_EQ(context->stmtSeconds, 0);
  qvecCurrentTimestamp(context, &again, 0);
  EXPECT_GT(context->stmtSeconds, 800000000);

  session.displacement = -3600;
  qvecResetForStatement(context, 0);
  qvecCurrentTimestamp(context, &first, 0);
  EXPECT_EQ(first.flags & QVDecZoneBits, 0x20000u | 0x10000u | 3600u);
}

TEST_F(ExecContextTest, TransactionEndDropsMarksAndCaches) {
  auto* table = reinterpret_cast<QVTableInterface*>(0x1000);
  int query = 0;
  qvecInsertInTableInterfaceCache(context, table, &query);
  // Checked beforehand, so that the null after the release proves the mark was dropped and not
  // merely never set.
  EXPECT_NE(context->il2Mark, nullptr);
  // The buffer comes from the common allocator because the context takes it over. Pointer and
  // count are cleared together, so no count is left without a buffer.
  context->updateBuffer = QVCommonMalloc(8, "test update buffer");
  context->updateBufferCount = 1;
  qvecReleaseTransactionCaches(context);
  EXPECT_EQ(context->il2Mark, nullptr);
  EXPECT_EQ(context->il1Mark, nullptr);
  EXPECT_EQ(context->updateBuffer, nullptr);
  EXPECT_EQ(context->updateBufferCount, 0);
  EXPECT_EQ(session.retains[table], 0);
}

TEST_F(ExecContextTest, ReferencedObjectsAndCharacterSetNode) {
  int a = 0;
  int b = 0;
  // The result is the index the object was stored at.
  EXPECT_EQ(qvecAddReferencedObject(context, &a), 0);
  EXPECT_EQ(qvecAddReferencedObject(context, &b), 1);
  IL2Atom* node = qvecSQLTextCharacterSetNode(context);
  EXPECT_EQ(il2Kind(node), IL2KindCharacterSet);
  // The node is made on first request and then reused within the statement. The reset must forget
  // the pointer, since the nodes it leads to do not outlive the statement.
  EXPECT_EQ(qvecSQLTextCharacterSetNode(context), node);
  qvecResetForStatement(context, 0);
  EXPECT_EQ(qvaCount(context->referencedObjects), 0);
  EXPECT_EQ(context->sqlTextCharSetNode, nullptr);
}

// The array is kept between statements, emptied: each statement sees only
// its own objects, a nested context's objects join its parent's, and a
// child that empties the shared array never leaves its parent a freed one.
TEST_F(ExecContextTest, EachStatementSeesOnlyItsOwnReferencedObjects) {
  // Only the addresses matter. Slots 0 to 2 belong to the three statements and slot 3 to the
  // child, so the order in the array shows who added what.
  int objects[4] = {};
  for (int statement = 0; statement < 3; statement++) {
    qvecResetForStatement(context, 0);
    QVArray* kept = context->referencedObjects;
    EXPECT_EQ(qvaCount(kept), 0) << statement;
    EXPECT_EQ(qvecAddReferencedObject(context, &objects[statement]), 0) << statement;
    // The first round is left out because the array may not exist until its first object is added;
    // the count of 0 above holds either way.
    if (statement > 0) EXPECT_EQ(context->referencedObjects, kept) << statement;  // not made again
    QVExecuteContext* child = qvecPushStatementContext(context, IL2KindCallProcedure);
    // Index 1 shows that the child appends to its parent's array, behind the parent's object.
    EXPECT_EQ(qvecAddReferencedObject(child, &objects[3]), 1) << statement;
    EXPECT_EQ(qvecPopStatementContext(child), context);
    ASSERT_EQ(qvaCount(context->referencedObjects), 2) << statement;
    EXPECT_EQ(qvaObjectAtIndex(context->referencedObjects, 0), &objects[statement]);
    EXPECT_EQ(qvaObjectAtIndex(context->referencedObjects, 1), &objects[3]);
  }
  // A child running statements of its own empties the array it shares.
  QVExecuteContext* child = qvecPushStatementContext(context, IL2KindCallProcedure);
  // Emptying is done in place: the child's next object gets index 0, and after the pop the parent
  // counts just that one.
  qvecClearReferencedObjects(child);
  EXPECT_EQ(qvecAddReferencedObject(child, &objects[0]), 0);
  EXPECT_EQ(qvecPopStatementContext(child), context);
  EXPECT_EQ(qvaCount(context->referencedObjects), 1);
  // Grown past what is kept, the array goes.
  for (int32_t i = 0; i <= QVReferencedObjectsKept; i++) qvecAddReferencedObject(context, &objects[0]);
  qvecResetForStatement(context, 0);
  EXPECT_EQ(context->referencedObjects, nullptr);
}

}  // namespace
