// The pieces every EXTRACT reply shares: the envelope, quoted names and
// texts, the catalog-and-schema piece, data-type entries and SQL, and
// constraint entries. Each appends to the context's SQL text buffer
// (QVGenerateSQL.h), which an EXTRACT executor owns from its
// qvexecExtractBegin to its qvexecExtractFinish.
//
// Property-list text is read back by administration clients with the
// property-list reader (QVCPList.h), so every text taken from a row or a
// session is escaped: '"' and '\' are written with a backslash in front.
// No text reaches the reply unescaped, names included.
//
// Rows are read in the context's transaction and released before each
// writer returns. One context, one thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVExecuteContext;
struct QVTRow;

// Escapes '"' and '\' with a backslash; buffer holds at least 2 x length + 1
// bytes and gets a closing NUL. The bytes written, NUL not counted.
size_t qvexecEscapeDoubleQuotes(const char* text, size_t length, char* buffer);

// Empties the buffer and writes the status, "$stmt=EXTRACT$msg=".
void qvexecExtractBegin(QVExecuteContext* context);
// Adds the buffer as the statement's reply; 1. When the text could not be
// written whole, exception 123 with the reason and 0.
int qvexecExtractFinish(QVExecuteContext* context);

// printf into the buffer (numbers and fixed words only: no outside text).
void qvexecAppendf(QVExecuteContext* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The bytes escaped, without quotes.
void qvexecAppendEscaped(QVExecuteContext* context, const char* text, size_t length);
// "text" escaped; a null text as "".
void qvexecAppendQuoted(QVExecuteContext* context, const char* text, size_t length);
// A column of a row quoted and escaped; "_NA" without the row.
void qvexecAppendQuotedColumn(QVExecuteContext* context, QVTRow* row, uint32_t column);
// The name (column 3) of the catalogue row of key in the table of slot,
// quoted; "_NA" when there is no row.
void qvexecAppendQuotedName(QVExecuteContext* context, int32_t slot, int32_t key);
// "catalog.schema.name" of an object of a catalogue table whose columns 1,
// 2 and 3 are its catalog, schema and name keys.
void qvexecAppendQualifiedName(QVExecuteContext* context, int32_t slot, int32_t key);
// CATALOG = "c"; SCHEMA = "s"  (no closing separator)
void qvexecAppendCatalogAndSchema(QVExecuteContext* context, int32_t catalogKey, int32_t schemaKey);

// "; CODE = n; DATATYPE = ..." and its size entries; a null row reads as
// code -1.
void qvexecAppendDataTypeEntries(QVExecuteContext* context, QVTRow* descriptor);
// The type as SQL text (INT, VARCHAR(20), INTERVAL DAY TO SECOND(6)); nothing
// without a descriptor of that key.
void qvexecAppendDataTypeSQL(QVExecuteContext* context, int32_t descriptorKey);
// prefix NAME = "n"; [DEFERRABLE = ...;] ["CHECK TIME" = ...;] and, when the
// constraint has key columns, prefix COLUMNS = ("a","b"); flags null: left
// out.
void qvexecAppendConstraintEntries(QVExecuteContext* context, int32_t constraintKey, const char* prefix,
                                   const char* deferrable, const char* initiallyDeferred);
// A column's collation when it is set and not the server's default:
// "; COLLATION = \"[schema.]name\"", the schema only when it differs from
// ownerSchema.
void qvexecAppendCollation(QVExecuteContext* context, QVTRow* descriptor, int32_t ownerSchema);
