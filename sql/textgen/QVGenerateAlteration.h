// Texts of the statements that change an existing table, domain, column,
// index, user or group, of the full-text index clauses, of row locking
// tests and pseudo tables, and the shared texts of DECLARE CURSOR, SET
// TRANSACTION and SET UNIQUE ... FOR REPLICATION. No ";": the statement
// writer ends each statement.
//
// Secrets: a table key (SET ENCRYPTION ... KEY, a literal or any other
// expression) and a password (SET PASSWD) are written as '*****' through
// qvgsqlAppendSecret, in every mode.
//
// The clauses of UPDATE INDEX are written in the order the reader takes
// them (BLOCK SIZE, STOP WORDS, CACHE), so the text reads back.
#pragma once

#include <cstdint>
#include <span>

#include "QVExecuteContext.h"

struct IL1Atom;

struct QVStatementText {
  int32_t kind;
  void (*write)(QVExecuteContext* context, const IL1Atom* node);
};
// The statement kinds written here, for the statement writer's table.
std::span<const QVStatementText> qvgsqlAlterationTexts();

// Nothing for a null node; else " STOP WORDS IN " and the column or values.
void qvgsqlAppendStopWordsClause(QVExecuteContext* context, const IL1Atom* node);
