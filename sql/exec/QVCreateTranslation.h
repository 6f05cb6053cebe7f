// CREATE TRANSLATION executed: the TRANSLATIONS row (1 catalog, 2 schema,
// 3 name, 4 and 5 the source and target character sets, 6 "IDENTITY",
// "EXTERNAL" or "INHERITED", 7 the external name, 8 the translation it is
// built on), the process-wide translation table told of it, and USAGE on
// it for the creator (for PUBLIC when INFORMATION_SCHEMA creates it),
// grantable.
//
// The row is written in the statement's transaction; a step that fails
// returns 0 and leaves what was written to the statement's rollback. One
// context, one thread; the translation table locks itself.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;

int qvexecCreateTranslation(QVExecuteContext* context, IL2Atom* statement);
// The steps, which CREATE SCHEMA runs one by one. The row comes back
// retained, its update open for the source step.
QVTRow* qvexecInsertTranslationRow(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetTranslationSource(QVExecuteContext* context, IL2Atom* statement, QVTRow* row);
int qvexecTranslationUsage(QVExecuteContext* context, IL2Atom* statement, QVTRow* row);
