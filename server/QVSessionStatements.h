// Executors of SET COMMIT (kind 310) and SET TIME ZONE (kind 202) on the
// server's sessions: 1 on success, 0 after an exception in the session.
#pragma once

struct QVExecuteContext;
struct IL2Atom;

int qvexecSetCommit(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetTimeZone(QVExecuteContext* context, IL2Atom* statement);
