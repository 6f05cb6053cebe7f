// The text of the SET statements: session and server settings, SET
// TRANSACTION, SET UNIQUE (also met as a value) and SET PASSWD. Each writer
// appends the statement without its closing ";".
//
// Flags are written "TRUE" only for 1 and "FALSE" for any other value, a
// SET CONSTRAINTS mode other than 0 as DEFERRED, and transaction-mode bits
// outside the known ones not at all. A password is a secret: SET PASSWD
// writes '*****' in its place (qvgsqlAppendSecret), and SET SESSION
// AUTHORIZATION never writes its password.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

struct QVGsqlStatementTemplate {
  int32_t kind;
  void (*write)(QVExecuteContext* context, const IL1Atom* node);
};

// Every SET statement kind with its writer, for the statement writer's table.
const QVGsqlStatementTemplate* qvgsqlSetTemplates(size_t* count);

void qvgsqlSetTransaction(QVExecuteContext* context, const IL1Atom* node);
// Kind 38 and kind 308 (FOR REPLICATION).
void qvgsqlSetUnique(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlSetUniqueReplication(QVExecuteContext* context, const IL1Atom* node);
