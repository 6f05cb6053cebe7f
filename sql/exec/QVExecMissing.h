// Executors of a neighbour not built yet, import and export: each fails its
// statement with an exception condition that says so, never pretending to
// have done the work. WRITE USER and the file-list form of WRITE ALL are
// refused with exception condition 377 for good: the system does not have
// them.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;

enum : int32_t {
  QVERR_WRITE_NOT_SUPPORTED = 377,
};

// 1 on success; here always 0 after the condition is added.
int qvexecWriteQuery(QVExecuteContext* context, IL2Atom* node);
int qvexecWriteAll(QVExecuteContext* context, IL2Atom* node);
int qvexecWriteUser(QVExecuteContext* context, IL2Atom* node);
int qvexecWriteAllRefused(QVExecuteContext* context, IL2Atom* node);
int qvexecInsertFromInput(QVExecuteContext* context, IL2Atom* node);
int qvexecInsertFromFile(QVExecuteContext* context, IL2Atom* node);
