// SET CONSTRAINTS ALL | name, ... DEFERRED | IMMEDIATE: the names resolved
// to the constraints they denote, each of which must be deferrable.
//
// Compiled node IL2SetConstraints (134): slot 1 a list of IL2ConstraintRef
// (125: the catalogue table of the constraint's own row, and the
// constraint's key), none for ALL; slot 2 the mode (QVCONSTRAINTS_*). An
// unknown name is semantic error 254 and leaves its item none; a constraint
// that is not deferrable is 253. Reports go on as in QVCheckExpression.h;
// nodes live in the context's IL2 zone. One context, one thread.
#pragma once

#include <cstdint>

#include "QVCheckTableDefinition.h"

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

// 254, an unknown constraint, is QVERR_UNKNOWN_CONSTRAINT of the table
// definition checks.
enum : int32_t {
  QVERR_CONSTRAINT_NOT_DEFERRABLE = 253,  // semantic, the constraint name
};

IL2Atom* qviswCheckSetConstraints(QVExecuteContext* context, IL1Atom* statement);
