// The prepared statements of one session: each PREPARE's statement list,
// packed, under a handle that is its index (from 0). A dropped handle leaves
// an empty entry, so the handles after it keep their numbers; when every
// entry is empty the list is emptied and handles start at 0 again.
//
// Ownership: the store owns copies of the packed trees (they outlive the
// statement zones); the session owns the store and frees it when it ends.
// The checker (EXECUTE, DROP STATEMENT) and the executor (PREPARE) find the
// store of a context's session through QVPreparedServices, which the
// session layer sets before sessions run and tests set to their own.
// Without the service PREPARE and EXECUTE answer exception 123.
//
// One session, one thread: a store is not locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVExecuteContext;
struct QVPreparedStatements;

struct QVPreparedServices {
  // The session's store, made on first use; null when it cannot be made.
  QVPreparedStatements* (*qvsesPreparedStatements)(void* session);
};
void qvpsSetServices(const QVPreparedServices* services);  // null: none

QVPreparedStatements* qvpsAlloc();
void qvpsFree(QVPreparedStatements* store);  // null is ignored

// The store of the context's session; null with exception 123 added when
// there is none.
QVPreparedStatements* qvsesPreparedStatementsOf(QVExecuteContext* context);

// A copy of the packed list under a new handle; -1 when out of memory.
int32_t qvsesAddPreparedStatement(QVPreparedStatements* store, const uint8_t* packed, size_t length);
// The packed list of a live handle and its length, else null.
const uint8_t* qvsesPreparedStatement(const QVPreparedStatements* store, int32_t handle, size_t* length);
// Empties a handle's entry; handles never given are ignored.
void qvsesDropPreparedStatement(QVPreparedStatements* store, int32_t handle);
// Live handles (tests and listings).
int32_t qvpsLiveCount(const QVPreparedStatements* store);
