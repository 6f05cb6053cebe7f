// The query that produces a result set (compiled kind 49, and SELECT
// UNIQUE, kind 103, whose one row is the number drawn): its table
// interface is made, prepared and handed to the session's open fetches
// through the open-fetch seam (QVOpenFetch.h), which keeps its own
// reference; the rows are read later, batch by batch or by qvsql-run.
//
// Failure leaves nothing behind: an interface that cannot be made,
// prepared or registered is released and the statement fails with the
// reasons in the context. One context, one thread.
#pragma once

struct QVExecuteContext;
struct IL2Atom;

// 1 on success, 0 on failure.
int qvexecSelect(QVExecuteContext* context, IL2Atom* statement);

// SELECT UNIQUE as a statement: draws the table's next unique number as a
// one-row result set. While the transaction keeps a log, the statement's
// parse node is turned into SET UNIQUE=<number> FOR <table> FOR REPLICATION,
// so that the text logged for it brings a replay's counter to the same
// number. 1 on success, 0 on failure.
int qvexecSelectUnique(QVExecuteContext* context, IL2Atom* statement);
