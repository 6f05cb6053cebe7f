// SET UNIQUE (kind 119) and SET UNIQUE REPLICATION (kind 120): a base
// table's unique-number counter set from a value or from the largest value
// of an INTEGER column. SET UNIQUE sets it as given; SET UNIQUE
// REPLICATION only raises it, so that a replayed counter never falls
// behind the numbers already drawn (the transaction log writes it after
// every INSERT that drew unique numbers, QVLiteralStatements.h).
//
// A null value, or one that is no 32-bit integer, adds exception 475 "SET
// UNIQUE" and leaves the counter; the statement still succeeds. A storage
// table that cannot be opened fails it (the catalogue access reported
// why). One context, one thread; the counter is the table's, changed in
// the context's transaction.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;

enum : int32_t {
  QVERR_UNIQUE_VALUE = 475,  // exception, "SET UNIQUE"
};

int qvexecSetUnique(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetUniqueReplication(QVExecuteContext* context, IL2Atom* statement);
