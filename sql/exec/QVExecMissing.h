// Executors and checks of neighbours not built yet: import and export, and
// full-text indexing. Each fails its statement with an exception condition
// that says so, never pretending to have done the work. WRITE USER and the
// file-list form of WRITE ALL are refused with exception condition 377 for
// good: the system does not have them.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_WRITE_NOT_SUPPORTED = 377,
};

// 0 on success; here always -1 after the condition is added.
int qvexecWriteTable(QVExecuteContext* context, IL2Atom* node);
int qvexecWriteAll(QVExecuteContext* context, IL2Atom* node);
int qvexecWriteUser(QVExecuteContext* context, IL2Atom* node);
int qvexecWriteAllFiles(QVExecuteContext* context, IL2Atom* node);
int qvexecInsertFromInput(QVExecuteContext* context, IL2Atom* node);
int qvexecInsertFromFile(QVExecuteContext* context, IL2Atom* node);

// Full-text index statements; null (no compiled node) after the condition.
IL2Atom* qviswfAddTavrineIndex(QVExecuteContext* context, IL1Atom* parseTree);
IL2Atom* qviswfDropTavrineIndex(QVExecuteContext* context, IL1Atom* parseTree);
IL2Atom* qviswfUpdateTavrineIndex(QVExecuteContext* context, IL1Atom* parseTree);
