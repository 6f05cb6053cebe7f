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
// sets. The store also keeps the transaction's SET CONSTRAINTS modes (all
// constraints, and each constraint by its key), which decide with a
// constraint's own modes whether it is checked now; they end with the
// transaction. One session, one thread: nothing is locked.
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

// Whether a constraint is checked now: one that is not deferrable unless
// initially deferred; else SET CONSTRAINTS ALL when given, else the
// constraint's own setting, else its initial mode.
int qvlocalConstraintIsImmediate(const QVLocalDeferredChecks* store, intptr_t constraintKey, int initiallyDeferred,
                                 int deferrable);
// SET CONSTRAINTS (key 0x7FFFFFFF: ALL; mode 0 immediate, 1 deferred);
// immediate inside a transaction runs the pending checks concerned now,
// in the context. 1.
int qvlocalSetConstraintsMode(QVLocalDeferredChecks* store, QVExecuteContext* context, intptr_t constraintKey,
                              int32_t mode, bool inTransaction);
void qvlocalResetConstraintModes(QVLocalDeferredChecks* store);
