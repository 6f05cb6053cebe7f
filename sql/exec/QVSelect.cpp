#include "QVSelect.h"

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVContextNesting.h"
#include "QVDataChangeSupport.h"
#include "QVExecContext.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVOpenFetch.h"
#include "QVParseLiterals.h"
#include "QVParseStatements.h"
#include "QVSessionErrors.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"

namespace {

constexpr int32_t kPrepareMode = 1;  // the statement is only prepared (QVExecuteContext::prepareMode)

bool counted(const QVExecuteContext* context) { return context->errorCount != 0 || context->exceptionCount != 0; }

// The seam's two calls; a missing one adds 123 naming it.
int32_t insertFetch(QVExecuteContext* context, QVTableInterface* query) {
  const QVOpenFetchServices* services = qvexecOpenFetchServices();
  if (!services->qvsesInsertInFetchTableInterfaces) {
    qvsesExceptionCondition2(context, QVERR_NOT_EVALUABLE, "qvsesInsertInFetchTableInterfaces");
    return -1;
  }
  return services->qvsesInsertInFetchTableInterfaces(context->session, query);
}

void resultSetReply(QVExecuteContext* context, QVTableInterface* query, const char* kind) {
  const QVOpenFetchServices* services = qvexecOpenFetchServices();
  if (!services->qvsesResultSetReply) {
    qvsesExceptionCondition2(context, QVERR_NOT_EVALUABLE, "qvsesResultSetReply");
    return;
  }
  services->qvsesResultSetReply(context, query, kind);
}

}  // namespace

namespace {

// Makes, prepares and registers the result set of one query node.
// kind names the result set in its reply ("SELECT", or "UNIQUE" with the
// number drawn); that number goes to *unique when it is given.
int runQuery(QVExecuteContext* context, IL2Atom* queryNode, IL2Atom* sortKeys, const char* kind, int32_t* unique) {
  const QVExecServices* services = qvecServices();
  const int32_t describe =
      context->session && services->qvsesDescribeSelect ? services->qvsesDescribeSelect(context->session) : 0;
  QVTableInterface* query = qvtinfAllocTableInterface(context, queryNode, 1, 0, describe);
  if (!query) return 0;
  if (unique) *unique = qvtinfUniqueValue(query);
  if (context->prepareMode == kPrepareMode) {
    resultSetReply(context, query, "PREPARE");
    qvtinfRelease(query, 1);
    return counted(context) ? 0 : 1;
  }
  // The text of EXECUTE IMMEDIATE runs in a context of its own whose nodes
  // go when it ends: a result set made there would outlive them.
  if (!qvecFindContext(context, IL2KindCallFunction) && qvecFindContext(context, IL2KindExecuteImmediate)) {
    qvtinfRelease(query, 1);
    qvsesExceptionCondition2(context, QVERR_NOT_EVALUABLE, "a result set inside EXECUTE IMMEDIATE");
    return 0;
  }
  if (sortKeys) qvtinfSetOrderBy(query, sortKeys);
  if (qvecFindContext(context, IL2KindCallProcedure) || qvecFindContext(context, IL2KindCallFunction))
    qvtinfShiftOneRowFlag(query);
  // The result set is stepped once: a cached interface would keep every
  // row stepped past.
  qvtinfSetCacheable(query, 0);
  // A preparation the transaction cut short (a refused row lock) holds too
  // few rows: no result set.
  const QVRowWalk walk = qvexecBeginRowWalk(context);
  if (!qvtinfPrepareTableForFetch(query) || qvexecRowWalkFailed(context, walk) || counted(context)) {
    qvtinfRelease(query, 1);
    return 0;
  }
  if (!qvecFindContext(context, IL2KindCallFunction)) {
    const int32_t handle = insertFetch(context, query);
    if (handle < 0) {
      qvtinfRelease(query, 1);
      return 0;
    }
    qvtinfSetFetchHandle(query, handle);
    if (!counted(context)) resultSetReply(context, query, kind);
    context->currentTableInterface = query;
  }
  qvtinfRelease(query, 1);
  return counted(context) ? 0 : 1;
}

}  // namespace

int qvexecSelect(QVExecuteContext* context, IL2Atom* statement) {
  return runQuery(context, il2Slot(statement, IL2SelectRowsSlotQuery), il2Slot(statement, IL2SelectRowsSlotSortKeys),
                  "SELECT", nullptr);
}

int qvexecSelectUnique(QVExecuteContext* context, IL2Atom* statement) {
  int32_t drawn = 0;
  const int result = runQuery(context, statement, nullptr, "UNIQUE", &drawn);
  // The log gets the drawn number as the counter to raise, so that a
  // replay draws on from the same place: SET UNIQUE=n FOR t FOR REPLICATION.
  auto* parseNode = static_cast<IL1Atom*>(il2SlotPtr(statement, IL2SelectUniqueSlotParse));
  if (result == 1 && parseNode && context->prepareMode != kPrepareMode && context->transaction &&
      context->transaction->log) {
    il1SetKind(parseNode, QVNODE_SET_UNIQUE_REPLICATION);
    il1SetChild(parseNode, 2, QVNodeValue(static_cast<const void*>(nullptr)));
    il1SetChild(parseNode, 3, QVNodeValue(static_cast<const void*>(qvparseMakeUnsigned(context, uint32_t(drawn)))));
  }
  return result;
}
