// COMMIT and ROLLBACK of the connection's explicit transaction, and the
// removal of the catalogue rows that name an object.
//
// Both statements do nothing (and succeed) outside an explicit
// transaction: the idle transaction of plain reads is the session
// runner's. Inside one they release what the context cached for the
// transaction (the session's descriptor cache, the zone marks, cached
// table interfaces, a grown SQL text buffer) before the connection ends
// the transaction:
//   COMMIT   --qvconCommitTransaction--> no transaction in the context; a
//            failure's code is one exception condition, and the
//            transaction is gone either way. A failure without a code
//            adds none: the connection gives one whenever the cause is
//            not already among the session's conditions (its deferred
//            checks, its own counted failures), and a caller that finds
//            no condition at all reports 305
//   ROLLBACK --qvconRollbackTransaction--> the connection's current (idle)
//            transaction in the context; the session's saved current
//            schema is restored by the connection
// The connection is reached through QVExecServices (QVExecContext.h).
// One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVTTransaction;

// 1 on success or when there is nothing to commit, 0 on failure.
int qvexecCommit(QVExecuteContext* context);
// 1 when there is nothing to roll back, else the connection's result.
int qvexecRollback(QVExecuteContext* context);
// Deletes every row of the table whose 32-bit column holds value, in the
// transaction: 1 (also when none does), 0 when the table cannot be opened
// for writing or a deletion was refused (the reason stays in the
// transaction's error code).
int qvexecDeleteRowsWithValue(QVTTransaction* transaction, int32_t tableId, uint32_t column, int32_t value);
