// The texts of table and schema-object definitions: CREATE TABLE in its
// forms, the constraint definition (shared with domains and ALTER), the cache
// clause, CREATE INDEX and CREATE VIEW. No ";": the statement writer ends
// each statement.
//
// A column's NOT NULL and CHECK are written as table CHECK constraints; the
// deferral words are always written, so a constraint reads back the same.
#pragma once

#include "QVExecuteContext.h"

struct IL1Atom;

// head, blank, the table definition.
void qvgsqlCreateTable(QVExecuteContext* context, const char* head, const IL1Atom* node);
// A CONSTRAINT node; the text begins with a blank.
void qvgsqlConstraint(QVExecuteContext* context, const IL1Atom* node);
// Nothing for a null node; else leading, " CACHE(" and the three numbers,
// each -1 left empty.
void qvgsqlCacheClause(QVExecuteContext* context, const IL1Atom* node, const char* leading);
// ALTER TABLE ... ADD COLUMN: the column and its constraints.
void qvgsqlAddColumn(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlCreateIndex(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlCreateView(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlCreateAssertion(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlCreateDomain(QVExecuteContext* context, const IL1Atom* node);
// An EXTERNAL file name is written as a character literal, quotes doubled,
// so no name splices SQL into the logged text.
void qvgsqlCreateCollation(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlCreateTranslation(QVExecuteContext* context, const IL1Atom* node);
// With its DEFAULT SCHEMA, so a replayed CREATE USER keeps it.
void qvgsqlCreateUser(QVExecuteContext* context, const IL1Atom* node);
// Each element on a line of its own, without ";"; assertions included, so
// a replayed schema keeps them (QVGenerateRoutines.cpp: elements may hold
// routine bodies).
void qvgsqlCreateSchema(QVExecuteContext* context, const IL1Atom* node);
// CREATE SCHEMA up to its elements.
void qvgsqlSchemaHead(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlCreateGroup(QVExecuteContext* context, const IL1Atom* node);
