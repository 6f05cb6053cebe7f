// Result batches of a table interface: the rows of a fetch appended to a
// QVBatchRows, batch after batch.
//
// A fetch's interface is filled batch by batch: the first call steps to the
// first row, each later call continues where the previous one stopped (the
// interface stays on the row after the last one sent). The done mark tells
// the session to report "done=1"; once it is set, a batch stays empty.
// A lone COUNT(*) and SELECT UNIQUE give one row and are done. An interface
// serving a cursor's FETCH delivers the one row the cursor positioned and
// sets the cursor's offRows mark; while the mark is set, a batch is empty
// and the done mark is left as it is.
//
// Failure: an exception while a row's values are read or while stepping
// ends the batch after that row and marks the fetch done; the exception
// travels in the statement's tuples. A batch whose rows would pass the
// largest batch (two rows of a gigabyte each) cannot be sent whole: the
// fetch ends with exception 240.
#include <cstring>

#include "KSDiagnostics.h"
#include "QVBatchRows.h"
#include "QVDecimal.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVResultBatches.h"
#include "QVSessionErrors.h"
#include "QVTableInterface.h"
#include "QVTableInterfaceSupport.h"
#include "QVTableScans.h"

namespace {

void patchRowCount(QVBatchRows* batch, uint32_t rows) {
  for (uint32_t i = 0; i < QVBR_HEADER_SIZE; i++) qvbrUpdateBatchAtIndex(batch, i, uint8_t(rows >> (24 - 8 * i)));
}

}  // namespace

void qvtinfNextBatch(QVTableInterface* t, QVExecuteContext* context, int32_t wanted, QVBatchRows* batch) {
  (void)wanted;  // the batch carries the limits
  if (qvtinf::tracing(0)) ksLogMessage("qvtinfNextBatch, self=%s, init=%d", qvtinfDebugName(t), t->batchInitialised);
  t->batch = batch;
  t->context = context;
  // The cursor has no row waiting: an empty batch, the done mark kept.
  if (t->cursor && t->cursor->offRows) return patchRowCount(batch, 0);
  int more = 1;
  if (!t->batchInitialised && !t->done) {
    t->batchInitialised = 1;
    // Each row's values go into the batch before the next step and none is
    // kept, so scans may read them in place; a cursor chose its scan when it
    // was opened (only one that changes nothing reads in place).
    if (!t->cursor) {
      qvtinfStepInPlace(t);
      more = qvtinfPrepareFirstRow(t);
    }
  }
  if (t->done) return;
  const int32_t exceptions = context->exceptionCount;
  uint32_t rows = 0;
  if (t->countOnly) {
    qvbrCountRow(batch);
    rows++;
    QVDecimal count;
    qvtinfCountRows(t, &count);
    qvtinfPutNumber(batch, &count);
  } else if (t->kind == IL2KindSelectUnique) {
    qvbrCountRow(batch);
    rows++;
    qvtinfPutInteger(batch, uint32_t(t->uniqueValue));
    more = 0;
  } else if (more) {
    const int32_t columns = qvtinfColumnCount(t);
    QVExpr value;
    while (qvbrWantsMoreRows(batch)) {
      qvbrCountRow(batch);
      rows++;
      for (int32_t i = 0; i < columns; i++) {
        qvexecClearValue(&value);
        qvtinfGetValueAtIndex(t, i, &value);
        qvexecLoadValue(&value);
        qvtinfPutValue(batch, &value);
      }
      if (t->cursor) {
        t->cursor->offRows = 1;
        break;
      }
      qvtinfRetainCurrentRows(t);
      more = qvtinfPrepareNextRow(t);
      if (!more) {
        t->done = 1;
        break;
      }
      if (context->exceptionCount != exceptions) {
        t->done = 1;
        break;
      }
    }
  }
  patchRowCount(batch, rows);
  if (batch->overflowed) {
    qvsesExceptionCondition(context, QVERR_CHARACTER_TOO_LONG);
    t->done = 1;
    return;
  }
  if (t->countOnly || t->kind == IL2KindSelectUnique || (!more && qvbrWantsMoreRows(batch))) t->done = 1;
}

int32_t qvtinfBatchRowCount(const QVTableInterface* t) {
  return t && t->batch ? int32_t(qvbrRowCount(t->batch)) : 0;
}
