// The checks of the EXTRACT statements: the object named is looked up in the
// catalogue and its key put into a compiled node of the statement's kind,
// which the EXTRACT executors (QVExtract*.h) read.
//
// Compiled slots (kinds in IL2Kinds.h):
//   ExtractSchema        1 schema key
//   ExtractTable         1 schema key, 2 table key, 3 WITH SIZE (1 or 0)
//   ExtractView          1 the view's table key
//   ExtractDomain        1 domain key
//   ExtractCollation     1 collation key, INT_MAX for ALL
//   ExtractTranslation   1 translation key, INT_MAX for ALL
//   ExtractTrigger       1 trigger key
//   ExtractTransactionLogs 1 the checked count expression
//   ExtractLocking       1 the ALL flag
//   ExtractFunction, ExtractProcedure  1 the routine's PSM_ROUTINES key
//   ExtractDatabase, ExtractUsage, ExtractTransaction  no slots
// A key is INT_MAX after an error; the node is made all the same and the
// error count stops it from running.
//
// Routines are found in PSM_ROUTINES: by specific name, or by name and kind
// and, when parameter types are written, by their number and types.
//
// One context, one thread; every row read is released before returning.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_ROUTINE_NOT_FOUND = 426,  // semantic, the routine's name
  QVERR_UNKNOWN_TRIGGER = 532,    // semantic, the trigger's name
};

// Every EXTRACT statement; compiledKind chooses the check.
IL2Atom* qviswCheckExtract(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
