// The EXTRACT executors of schema objects: SCHEMA, VIEW, COLLATION,
// TRANSLATION, DOMAIN, FUNCTION, PROCEDURE and TRIGGER. Each reads the
// object's catalogue rows in the context's transaction, writes one
// property-list reply ("<status>$stmt=EXTRACT$msg=" and the text) through
// QVExtractWriters.h and answers 1.
//
// The checks (QVCheckExtract.h) resolved the object, so its rows exist; a
// key of INT_MAX (a statement run although its check failed) is refused
// with exception 123 and 0, never followed to a missing row.
//
// One context, one thread. Rows and row sets are released before each
// executor returns; nothing is kept.
#pragma once

#include <cstdint>
#include <vector>

struct QVExecuteContext;
struct IL2Atom;
struct QVTRow;

int qvexecExtractSchema(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractViewInfo(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractCollation(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractTranslation(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractDomainInfo(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractFunction(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractProcedure(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractTriggerInfo(QVExecuteContext* context, IL2Atom* statement);

// Shared with EXTRACT TABLE: a bare word as stored (YES, ROW, CASCADE), or
// the text quoted and escaped when it is not a plain word.
void qvexecAppendWord(QVExecuteContext* context, const char* text, uint32_t length);
// Every row of the catalogue table of slot whose 32-bit column holds value,
// each retained; none when the catalogue has no such table.
std::vector<QVTRow*> qvexecRowsWith(QVExecuteContext* context, int32_t slot, uint32_t column, int32_t value);
// The columns of a table or view ordered by position: each row retained
// (release with qvexecReleaseRows).
std::vector<QVTRow*> qvexecColumnRows(QVExecuteContext* context, int32_t tableKey);
void qvexecReleaseRows(std::vector<QVTRow*>& rows);
// A column's type: "; DATATYPE = " and its domain's quoted name (and
// "; DOMAIN_SCHEMA = " with its schema's when domainSchema), or else its
// descriptor's entries and collation (see qvexecAppendCollation).
void qvexecAppendColumnType(QVExecuteContext* context, QVTRow* columnRow, int32_t tableKey, int32_t ownerSchema,
                            bool domainSchema);
