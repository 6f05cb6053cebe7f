// The unique-number statements checked. SELECT UNIQUE (a value, and the
// default of a column that draws the table's next number): an INTEGER
// type, the table, the parse node. SET UNIQUE and SET UNIQUE REPLICATION:
// the table (a base table), and the counter's new value from a column
// (INTEGER or primary key) or a numeric value expression.
//
// Compiled node of SELECT UNIQUE (103): an INTEGER(31, radix 2) type node,
// the table node (kind 27: table key, storage id, class 3) or none after a
// report, the parse node.
// Compiled nodes: SET UNIQUE (119) table node, column descriptor or none,
// value or none; SET UNIQUE REPLICATION (120) an INTEGER(31, radix 2)
// type node, then the same three. A name that does not resolve leaves the
// three empty (the resolution reported why).
//
// Reports go on as in QVCheckExpression.h. Nodes live in the context's IL2
// zone. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

// Reports of SELECT UNIQUE: 8 no table, 10 a table of the definition
// schema, 238 a view that cannot be updated, 383 a read-only transaction.
// Reports of SET UNIQUE: 57 a value that is not numeric (QVERR_VALUE_NOT_NUMERIC), 115
// an unknown column, 244 a table that is not a base table
// (QVERR_INDEX_ON_NON_BASE), 300 a column neither INTEGER nor primary key
// (QVERR_UNIQUE_NOT_INTEGER).
enum : int32_t {
  QVERR_UNIQUE_WITHOUT_TABLE = 8,  // semantic
  QVERR_UNIQUE_READ_ONLY = 383,    // semantic
};

IL2Atom* qviswCheckSelectUnique(QVExecuteContext* context, IL1Atom* node);
// compiledKind: 119 or 120.
IL2Atom* qviswCheckSetUnique(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
