// The statement dispatcher: runs one compiled statement by its kind. The
// executors are not built yet: until they are, every statement fails with
// an exception condition that says so.
#pragma once

struct QVExecuteContext;
struct IL2Atom;

// 0 when the statement ran; -1 with the condition in the context.
int qvexecExecuteStatement(QVExecuteContext* context, IL2Atom* statement);
