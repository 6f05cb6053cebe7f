// The SET statements every client sends when it connects, SET COMMIT and
// SET TIME ZONE, and SET TRANSACTION, run on the server's session (the
// executors of the dispatcher's kinds 310, 202 and 140, installed by
// qvacInstallServices). Runs on the connection's thread.
#include "QVSessionStatements.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSTimeZone.h"
#include "QVAgentConnection.h"
#include "QVDataTypes.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVSession.h"
#include "QVSessionErrors.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kInTransaction = 246;
constexpr int32_t kReadOnlyConnection = 509;
constexpr int32_t kOffsetOutOfRange = 13;
constexpr int32_t kNoSuchZone = 508;
constexpr size_t kZoneNameLimit = 127;
constexpr int32_t kLowestOffset = -46740;
constexpr int32_t kHighestOffset = 46800;

QVSession* sessionOf(QVExecuteContext* context) { return static_cast<QVSession*>(context->session); }

// The whole-second value of a number or day-time interval; false when it
// does not convert.
bool secondsOf(QVExpr* value, int32_t* seconds) {
  qvexecLoadValue(value);
  if (value->isNull) return false;
  switch (int(value->typeWords[2])) {
    case QVTypeInteger:
    case QVTypeSmallint:
    case QVTypeTinyint:
    case QVTypeLongint:
      if (value->longValue < INT32_MIN || value->longValue > INT32_MAX) return false;
      *seconds = int32_t(value->longValue);
      return true;
    default:
      return value->decimal && qvdecToInt(value->decimal, seconds) == 1;
  }
}

// SET TRANSACTION's clause flags as the checker compiles them, and the
// connection's modes they ask for.
int32_t isolationOf(int64_t flags) {
  switch (flags) {
    case 1: return QVAC_READ_UNCOMMITTED;
    case 2: return QVAC_READ_COMMITTED;
    case 4: return QVAC_REPEATABLE_READ;
    case 8: return QVAC_SERIALIZABLE;
    default: return QVAC_VERSIONED;  // VERSIONED, or no clause
  }
}
int32_t accessOf(int64_t flags) { return flags == 1 ? QVAC_READ_ONLY : QVAC_READ_WRITE; }
int32_t lockingOf(int64_t flags) {
  switch (flags) {
    case 2: return QVAC_OPTIMISTIC;
    case 4: return QVAC_REALISTIC;
    case 1: return QVAC_DEFERRED;
    default: return QVAC_PESSIMISTIC;  // PESSIMISTIC, or no clause
  }
}

}  // namespace

int qvexecSetTransaction(QVExecuteContext* context, IL2Atom* statement) {
  QVSession* session = sessionOf(context);
  if (qvacInTransaction(session->connection)) {
    qvsesExceptionCondition(context, kInTransaction);
    return 0;
  }
  const int32_t isolation = isolationOf(il2SlotInt(statement, 1)), locking = lockingOf(il2SlotInt(statement, 3));
  // The connection's levels and disciplines are the transactions' own
  // numbers: a pair that every begin would refuse is refused here, before
  // it fails each later statement with "table not opened".
  if (!qvtTransactionModeSupported(uint32_t(isolation), uint32_t(locking))) {
    qvsesExceptionCondition(context, QVERR_NOT_AVAILABLE);
    return 0;
  }
  if (!qvacSetTransactionMode(session->connection, isolation, accessOf(il2SlotInt(statement, 2)), locking)) {
    qvsesExceptionCondition(context, kReadOnlyConnection);
    return 0;
  }
  // The next statement takes the next explicit transaction, in the new mode.
  context->transaction = nullptr;
  return 1;
}

int qvexecSetCommit(QVExecuteContext* context, IL2Atom* statement) {
  QVSession* session = sessionOf(context);
  if (qvacInTransaction(session->connection)) {
    qvsesExceptionCondition(context, kInTransaction);
    return 0;
  }
  qvsesSetAutoCommit(session, il2SlotInt(statement, 1) == 1 ? 1 : 0);
  return 1;
}

int qvexecSetTimeZone(QVExecuteContext* context, IL2Atom* statement) {
  QVSession* session = sessionOf(context);
  IL2Atom* zone = il2Slot(statement, 1);
  if (il2Kind(zone) == IL2KindLocalTimeZone) {
    qvsesSetLocalTimeZone(session);
  } else {
    QVExpr value{};
    qvexecEvaluateExpression(context, zone, &value);
    if (context->errorCount || context->exceptionCount) return 0;
    const int code = int(value.typeWords[2]);
    if (code == QVTypeCharacter || code == QVTypeVarchar) {
      qvexecLoadValue(&value);
      const size_t length = value.chars ? value.length : 0;
      const std::string name(value.chars ? value.chars : "", length > kZoneNameLimit ? kZoneNameLimit : length);
      if (length > kZoneNameLimit || !qvsesSetTimeZoneNamed(session, name.data(), uint32_t(name.size()))) {
        qvsesExceptionCondition2(context, kNoSuchZone, name.c_str());
        return 0;
      }
    } else {
      int32_t seconds = 0;
      if (!secondsOf(&value, &seconds) || seconds < kLowestOffset || seconds > kHighestOffset) {
        qvsesExceptionCondition(context, kOffsetOutOfRange);
        return 0;
      }
      qvsesSetTimeZoneOffset(session, seconds < 0 ? 1 : 0, seconds < 0 ? -seconds : seconds);
    }
  }
  if (context->errorCount || context->exceptionCount || context->returnMetaData != 1) return 1;
  const std::string reply = std::string(qvsesStatusCode(context)) + "$stmt=SETTZ$msg=" +
                            (session->timeZone ? kstzName(session->timeZone) : "");
  qvecAddStmtReply(context, reply.c_str());
  return 1;
}
