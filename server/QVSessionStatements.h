// Executors of SET COMMIT (kind 310), SET TIME ZONE (kind 202) and SET
// TRANSACTION (kind 140) on the server's sessions: 1 on success, 0 after an
// exception in the session. SET TRANSACTION sets the mode of the
// connection's next explicit transaction; inside one it is refused (246),
// and so is READ WRITE on a connection forced read-only (509), and a level
// and discipline no transaction can begin with (REPEATABLE READ or
// SERIALIZABLE with LOCKING REALISTIC: 123); the mode stays as it was.
#pragma once

struct QVExecuteContext;
struct IL2Atom;

int qvexecSetCommit(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetTimeZone(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetTransaction(QVExecuteContext* context, IL2Atom* statement);
