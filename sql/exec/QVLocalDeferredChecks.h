// The deferred constraint checks of an in-process session's explicit
// transaction: recorded by the integrity checks (QVIntegrityChecks.h)
// through the connection's services, run by the session's COMMIT before
// the transaction commits, discarded by its rollback.
//
// A check of one row is kept once per (constraint, row), as the server's
// store keeps it; NO ACTION checks in their order of recording. The store
// retains the rows and table interfaces of its checks until they run or
// are discarded; what the checks point into (compiled nodes, key indexes,
// copied keys) lives in the context's IL2 zone, whose marks the recording
// sets. The in-process session has no SET CONSTRAINTS: a constraint goes
// by its own modes. One session, one thread: nothing is locked.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVLocalDeferredChecks;
struct QVTableInterface;
struct QVTRow;

QVLocalDeferredChecks* qvlocalNewDeferredChecks();
void qvlocalFreeDeferredChecks(QVLocalDeferredChecks* store);  // discards first; null is ignored

void qvlocalAddDeferredCheck(QVLocalDeferredChecks* store, QVExecuteContext* context, QVTableInterface* tableInterface,
                             void* indexList, QVTRow* row, IL2Atom* constraint, char kind,
                             QVTableInterface* secondTableInterface);
void qvlocalAddDeferredAction(QVLocalDeferredChecks* store, QVExecuteContext* context, int32_t kind, void* table,
                              intptr_t constraintKey, void* first, void* second, void* rowSet);
int32_t qvlocalDeferredCheckCount(const QVLocalDeferredChecks* store);
// Runs every check in the context (violations are its conditions), then
// discards them all; 1 when the context counts nothing new.
int qvlocalRunDeferredChecks(QVLocalDeferredChecks* store, QVExecuteContext* context);
void qvlocalDiscardDeferredChecks(QVLocalDeferredChecks* store);
