// The compiled node of a table a name resolved to (QVNameResolution.h): a
// table descriptor (kind 27) with one column descriptor per column, each
// carrying its data type from the table's descriptor rows, or, for a table
// of the definition schema, from the small type codes of ROOT_COLUMNS.
//
// Built here: base tables, definition-schema tables (named only inside a
// view's query that _SYSTEM defines or owns, else semantic error 10) and
// pseudo tables whose rows the root or storage tables give; views and
// temporary tables through QVCheckTables.h. The activity and disk-zone
// tables need the server's builders and SPH/TVR/TSW tables full-text
// indexing, not built yet: naming such a table fails with exception
// condition 123, which says what is missing.
//
// Nodes live in the context's IL2 zone. One context, one thread.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVResolvedName;

enum : int32_t {
  QVERR_ROOT_TABLE_NAMED = 10,          // semantic, the table name
  QVERR_DESCRIPTOR_COUNT = 113,         // exception
  QVERR_UNKNOWN_TABLE = 116,            // semantic, the table name
  QVERR_COLUMN_COUNT = 121,             // exception
  QVERR_DESCRIPTOR_FOR_NO_COLUMN = 371, // exception
  QVERR_UNKNOWN_PSEUDO_TABLE = 490,     // exception, the name
};

IL2Atom* qviswResolveTable(QVExecuteContext* context, const QVResolvedName* resolved);
// The storage table id of a pseudo table; -1 after a reported condition.
int32_t qviswPseudoTableStorage(QVExecuteContext* context, const QVResolvedName* resolved);
