// SET CONSTRAINTS (compiled kind 134): the connection's deferral setting
// of all constraints, or of each listed one, through the connection's
// services (QVExecContext.h). Making constraints IMMEDIATE inside a
// transaction runs their deferred checks at once; their violations are
// this statement's. One context, one thread.
#pragma once

struct QVExecuteContext;
struct IL2Atom;

// 1, or 0 when a setting failed or a check found a violation.
int qvexecSetConstraints(QVExecuteContext* context, IL2Atom* statement);
