/*
 * Turns the trees of SET statements into SQL text in the context's buffer, without the closing
 * ";". The writers read a node's numbered slots, flags through gsSlot and subtrees through
 * gsChild, and append words, names and values in statement order. Plain settings are stamped out
 * by macros over the helpers truth and value; the others pick a form from what the slots hold.
 * kTemplates pairs kinds with writers, and qvgsqlSetTemplates hands it to the statement writer,
 * which copies the pairs into its own table indexed by kind.
 */
#include "QVGenerateSet.h"

#include "IL1Atom.h"
#include "QVGenerateInternal.h"
#include "QVParseAlter.h"
#include "QVParseNames.h"
#include "QVParseSet.h"
#include "QVParseStatements.h"

using namespace qvgsql;

namespace {

// The slot is compared with exactly 1, so 2 or -1 also gives FALSE. No blank is written before the
// word, so the caller's text has to end with one.
void truth(QVExecuteContext* context, const IL1Atom* node, int slot) {
  if (gsSlot(context, node, slot) == 1) {
    word(context, "TRUE");
  } else {
    word(context, "FALSE");
  }
}

void value(QVExecuteContext* context, const IL1Atom* node, int slot) {
  qvgsqlExpression(context, gsChild(context, node, slot));
}

// A SchemaName node: ["catalog".]"schema"; any other node (a string) as a value.
void schemaOrValue(QVExecuteContext* context, const IL1Atom* node, int slot) {
  const IL1Atom* schema = gsChild(context, node, slot);
  // Only a SchemaName node is taken apart into names. Anything else goes through the expression
  // writer, which keeps a schema given as a string a string instead of turning it into a quoted
  // name.
  if (il1Kind(schema) != QVNODE_SCHEMA_NAME) {
    qvgsqlExpression(context, schema);
    return;
  }
  // The catalogue is optional and brings its own dot: catalog A with schema B gives "A"."B", and
  // schema B alone gives "B" with no leading dot.
  if (const IL1Atom* catalog = gsChild(context, schema, 1)) {
    qvgsqlAppendQuotedName(context, catalog);
    qvgsqlPutChar(context, '.');
  }
  qvgsqlAppendQuotedName(context, gsChild(context, schema, 2));
}

// An Identifier as a quoted name; a user given as a value otherwise.
void userOrValue(QVExecuteContext* context, const IL1Atom* node, int slot) {
  const IL1Atom* user = gsChild(context, node, slot);
  // The node's kind decides between a name in double quotes and a value. Writing an identifier as
  // a value, or the reverse, would change what the parser reads back.
  if (il1Kind(user) == kIdentifier) {
    qvgsqlAppendQuotedName(context, user);
  } else {
    qvgsqlExpression(context, user);
  }
}

// ---- Switches: the words and the flag of slot 1

#define QVGSQL_SWITCH(function, text) \
  void function(QVExecuteContext* context, const IL1Atom* node) { \
    word(context, text);                                            \
    truth(context, node, 1);                                        \
  }
// The macro's words end in a blank because truth adds none: slot 1 holding 1 gives "SET COMMIT
// TRUE".
QVGSQL_SWITCH(setCommit, "SET COMMIT ")
QVGSQL_SWITCH(setDescribeSelect, "SET DESCRIBE SELECT ")
QVGSQL_SWITCH(setDescribeTransaction, "SET DESCRIBE TRANSACTION ")
QVGSQL_SWITCH(setCheckOnAddConstraint, "SET CHECK ON ADD CONSTRAINT ")
QVGSQL_SWITCH(setPositionOfErrors, "SET POSITION OF ERRORS ")
QVGSQL_SWITCH(setReturnCompletionCondition, "SET RETURN COMPLETION CONDITION ")
QVGSQL_SWITCH(setReturnMetaData, "SET RETURN META_DATA ")
#undef QVGSQL_SWITCH

#define QVGSQL_GLOBAL_SWITCH(function, text)                         \
  void function(QVExecuteContext* context, const IL1Atom* node) {    \
    word(context, text);                                               \
    truth(context, node, 1);                                           \
    if (gsSlot(context, node, 2) == 1) word(context, " GLOBAL");                \
  }
QVGSQL_GLOBAL_SWITCH(setSqlInUsage, "SET SQL IN USAGE ")
QVGSQL_GLOBAL_SWITCH(setWriteSql, "SET WRITE SQL ")
#undef QVGSQL_GLOBAL_SWITCH

// ---- Settings that take a value: the words and the value of slot 1

#define QVGSQL_VALUE(function, text)                              \
  void function(QVExecuteContext* context, const IL1Atom* node) { \
    word(context, text);                                            \
    value(context, node, 1);                                        \
  }
QVGSQL_VALUE(setCatalog, "SET CATALOG ")
QVGSQL_VALUE(setNames, "SET NAMES ")
QVGSQL_VALUE(setMaxFetchSize, "SET MAX FETCH SIZE ")
QVGSQL_VALUE(setTransactionLogLimit, "SET TRANSACTION LOG LIMIT ")
QVGSQL_VALUE(setDatabaseTransaction, "SET DATABASE TRANSACTION ")
QVGSQL_VALUE(setConnectionMax, "SET CONNECTION MAX TO ")
QVGSQL_VALUE(setTransactionMax, "SET TRANSACTION MAX TO ")
QVGSQL_VALUE(setCopySqlLog, "SET COPY SQL LOG TO CONSOLE ")
// Written in the form the parser reads, so that it replays.
QVGSQL_VALUE(setDatabaseId, "SET DATABASE IDENTITY ")
#undef QVGSQL_VALUE

void setSchema(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SET SCHEMA ");
  schemaOrValue(context, node, 1);
}

// The password of slot 2 is never written.
void setSessionAuthorization(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SET SESSION AUTHORIZATION ");
  userOrValue(context, node, 1);
}

void setTimeZone(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SET TIME ZONE ");
  const IL1Atom* zone = gsChild(context, node, 1);
  // LOCAL is a node kind of its own, not a value, so it is caught before the expression writer is
  // called.
  if (il1Kind(zone) == kLocalTimeZone) {
    word(context, "LOCAL");
  } else {
    qvgsqlExpression(context, zone);
  }
}

void setConstraints(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SET CONSTRAINTS ");
  const IL1Atom* names = gsChild(context, node, 1);
  // An absent list stands for all constraints. The loop below then has no cell to visit, so ALL is
  // never followed by names.
  if (!names) word(context, "ALL");
  // Once a failure is recorded further appends are dropped, so the walk stops there instead of
  // visiting the rest of the list.
  for (const IL1Atom* cell = names; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    qvgsqlAppendQualifiedName(context, gsListItem(context, cell));
    // The comma depends on a following cell, so the last name has none after it: two names give
    // a,b.
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
  // Here any non-zero mode counts, unlike the flags written by truth, which need exactly 1.
  if (gsSlot(context, node, 2) != 0) {
    word(context, " DEFERRED");
  } else {
    word(context, " IMMEDIATE");
  }
}

// "SET UNIQUE", "=value" or nothing, " FOR " table, "(column)" or nothing.
void uniqueSetting(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SET UNIQUE");
  const IL1Atom* column = gsChild(context, node, 2);
  // The column of slot 2 picks the form. Without one, the value of slot 3 is written, as in SET
  // UNIQUE=100 FOR "S"."T"; with one, slot 3 is not read and the text is SET UNIQUE FOR
  // "S"."T"("C").
  if (!column) {
    qvgsqlPutChar(context, '=');
    value(context, node, 3);
  }
  word(context, " FOR ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  if (column) {
    qvgsqlPutChar(context, '(');
    qvgsqlAppendQuotedName(context, column);
    qvgsqlPutChar(context, ')');
  }
}

// One bit of a transaction mode and the text written when that bit is set.
struct ModeWord {
  int32_t bit;
  const char* text;
};

// These texts have no leading blank because " ISOLATION LEVEL " already ends in one.
constexpr ModeWord kIsolationWords[] = {{QVISOLATION_READ_UNCOMMITTED, "READ UNCOMMITTED"},
                                        {QVISOLATION_READ_COMMITTED, "READ COMMITTED"},
                                        {QVISOLATION_REPEATABLE_READ, "REPEATABLE READ"},
                                        {QVISOLATION_SERIALIZABLE, "SERIALIZABLE"},
                                        {QVISOLATION_VERSIONED, "VERSIONED"}};
// The access and locking texts start with a blank, since they follow either "SET TRANSACTION" or a
// comma directly.
constexpr ModeWord kAccessWords[] = {{QVACCESS_READ_ONLY, " READ ONLY"}, {QVACCESS_READ_WRITE, " READ WRITE"}};
constexpr ModeWord kLockingWords[] = {{QVLOCKING_OPTIMISTIC, " LOCKING OPTIMISTIC"},
                                      {QVLOCKING_REALISTIC, " LOCKING REALISTIC"},
                                      {QVLOCKING_PESSIMISTIC, " LOCKING PESSIMISTIC"},
                                      {QVLOCKING_DEFERRED, " LOCKING DEFERRED"}};

// Tests each table entry's bit in turn and writes the texts in table order, whatever order the
// bits have. N is deduced from the table, so an added entry needs no change here.
template <size_t N>
void modeWords(QVExecuteContext* context, int32_t bits, const ModeWord (&words)[N]) {
  for (const ModeWord& entry : words) {
    if (bits & entry.bit) qvgsqlAppendString(context, entry.text);
  }
}

// The order of the entries has no effect, because the statement writer files them by kind. A new
// SET kind needs an entry here, and its number must lie within that writer's range of 30 to 331.
const QVGsqlStatementTemplate kTemplates[] = {
    {QVNODE_SET_CATALOG, setCatalog},
    {QVNODE_SET_CONSTRAINTS, setConstraints},
    {QVNODE_SET_NAMES, setNames},
    {QVNODE_SET_SCHEMA, setSchema},
    {QVNODE_SET_SESSION_AUTHORIZATION, setSessionAuthorization},
    {QVNODE_SET_TIME_ZONE, setTimeZone},
    {QVNODE_SET_TRANSACTION, qvgsqlSetTransaction},
    {QVNODE_SET_UNIQUE, qvgsqlSetUnique},
    {QVNODE_SET_UNIQUE_REPLICATION, qvgsqlSetUniqueReplication},
    {QVNODE_SET_COMMIT, setCommit},
    {QVNODE_SET_DESCRIBE_SELECT, setDescribeSelect},
    {QVNODE_SET_MAX_FETCH_SIZE, setMaxFetchSize},
    {QVNODE_SET_SQL_IN_USAGE, setSqlInUsage},
    {QVNODE_SET_DESCRIBE_TRANSACTION, setDescribeTransaction},
    {QVNODE_SET_CHECK_ON_ADD_CONSTRAINT, setCheckOnAddConstraint},
    {QVNODE_SET_WRITE_SQL, setWriteSql},
    {QVNODE_SET_TRANSACTION_LOG_LIMIT, setTransactionLogLimit},
    {QVNODE_SET_DATABASE_ID, setDatabaseId},
    {QVNODE_SET_DATABASE_TRANSACTION, setDatabaseTransaction},
    {QVNODE_SET_POSITION_OF_ERRORS, setPositionOfErrors},
    {QVNODE_SET_CONNECTION_MAX, setConnectionMax},
    {QVNODE_SET_TRANSACTION_MAX, setTransactionMax},
    {QVNODE_SET_COPY_SQL_LOG, setCopySqlLog},
    {QVNODE_SET_RETURN_COMPLETION_CONDITION, setReturnCompletionCondition},
    {QVNODE_SET_RETURN_META_DATA, setReturnMetaData},
};

}  // namespace

// Called while the statement writer builds its own table during program start. kTemplates must
// therefore stay an array of constants; an initialiser that runs code might not have run yet at
// that point.
const QVGsqlStatementTemplate* qvgsqlSetTemplates(size_t* count) {
  *count = sizeof kTemplates / sizeof kTemplates[0];
  return kTemplates;
}

// Writes the modes in a fixed order: isolation, access, locking, diagnostics size. Serializable
// with read only gives "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY".
void qvgsqlSetTransaction(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SET TRANSACTION");
  int32_t isolation = gsSlot(context, node, 1);
  int32_t access = gsSlot(context, node, 2);
  int32_t locking = gsSlot(context, node, 3);
  // Zero means that the mode was not given, so neither its words nor a comma appear.
  if (isolation != 0) {
    word(context, " ISOLATION LEVEL ");
    modeWords(context, isolation, kIsolationWords);
  }
  if (access != 0) {
    // A comma is needed only when an earlier mode was written; each later part therefore tests all
    // the slots before it.
    if (isolation != 0) qvgsqlPutChar(context, ',');
    modeWords(context, access, kAccessWords);
  }
  if (locking != 0) {
    if (isolation != 0 || access != 0) qvgsqlPutChar(context, ',');
    modeWords(context, locking, kLockingWords);
  }
  // The size is a subtree, not a bit mask, so its absence is a null child instead of 0.
  if (const IL1Atom* size = gsChild(context, node, 4)) {
    if (isolation != 0 || access != 0 || locking != 0) qvgsqlPutChar(context, ',');
    word(context, " DIAGNOSTICS SIZE ");
    qvgsqlExpression(context, size);
  }
}

void qvgsqlSetUnique(QVExecuteContext* context, const IL1Atom* node) { uniqueSetting(context, node); }

// The suffix comes after the whole text, so it follows the table in one form and the closing
// parenthesis of the column in the other.
void qvgsqlSetUniqueReplication(QVExecuteContext* context, const IL1Atom* node) {
  uniqueSetting(context, node);
  word(context, " FOR REPLICATION");
}
