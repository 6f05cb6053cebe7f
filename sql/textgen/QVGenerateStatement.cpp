// The statement writer: one template per statement kind, found in a table
// indexed by kind, then the closing ";"; and the texts of cursors, prepared
// statements, routine bodies and REVOKE.
//
// Statements that nest others (BEGIN ... END, IF, WHILE, PREPARE, routines,
// triggers, schemas) are written by the walk of QVGenerateRoutines.cpp,
// which keeps its own stack; the templates here write one statement each.
// Lists of values and statements are walked, not recursed.
#include <array>
#include <cstring>

#include "IL1Atom.h"
#include "QVGenerateAlteration.h"
#include "QVGenerateDefinitions.h"
#include "QVGenerateInternal.h"
#include "QVGenerateRoutines.h"
#include "QVGenerateSet.h"
#include "QVGenerateStorageStatements.h"
#include "QVParseCreate.h"
#include "QVParseCursors.h"
#include "QVParseExpressions.h"
#include "QVParseRoutines.h"
#include "QVParseStatements.h"

using namespace qvgsql;

namespace {

// Bounds of the kinds that kTemplates covers. A kind's index is kind - 30, so 30 lands at 0 and
// 331 at 301, which makes 302 entries. Widen the bounds before registering a kind outside them.
constexpr int kFirstStatementKind = 30;
constexpr int kLastStatementKind = 331;

// An absent child still writes the two quotes alone, so the words around the name keep their
// places.
void name(QVExecuteContext* context, const IL1Atom* node, int slot) {
  qvgsqlAppendQuotedName(context, gsChild(context, node, slot));
}

// ---- Fixed texts

#define QVGSQL_FIXED(function, text) \
  void function(QVExecuteContext* context, const IL1Atom*) { word(context, text); }
// The node parameter is unnamed because the text depends on nothing in the tree; it is there so
// that these functions fit the Template signature.
QVGSQL_FIXED(commit, "COMMIT WORK")
QVGSQL_FIXED(rollback, "ROLLBACK WORK")
QVGSQL_FIXED(createTransactionLog, "CREATE TRANSACTION LOG")
QVGSQL_FIXED(dropTransactionLog, "DROP TRANSACTION LOG")
QVGSQL_FIXED(switchSqlLog, "SWITCH TO NEW SQL LOG")
QVGSQL_FIXED(switchTransactionLog, "SWITCH TO NEW TRANSACTION LOG")
QVGSQL_FIXED(switchDatabaseLog, "SWITCH TO NEW DATABASE LOG")
QVGSQL_FIXED(flushVersion, "FLUSH VERSION")
QVGSQL_FIXED(optimizeDatabase, "OPTIMIZE DATABASE")
QVGSQL_FIXED(dropVariables, "DROP VARIABLES")
QVGSQL_FIXED(checkDiskZones, "CHECK DISK ZONES")
QVGSQL_FIXED(blackAndWhiteCache, "UPDATE BLACK AND WHITE CACHE")
QVGSQL_FIXED(extractUsage, "EXTRACT USAGE")
QVGSQL_FIXED(extractDatabase, "EXTRACT DATABASE")
QVGSQL_FIXED(extractTransaction, "EXTRACT TRANSACTION")
#undef QVGSQL_FIXED

void extractLocking(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "EXTRACT LOCKING");
  // ALL is written for exactly 1; other values leave the plain form.
  if (gsSlot(context, node, 1) == 1) word(context, " ALL");
}

void returnValue(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "RETURN ");
  // The returned value sits in slot 2, not slot 1.
  qvgsqlExpression(context, gsChild(context, node, 2));
}

// ---- Cursors and prepared statements

void openCursor(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "OPEN ");
  name(context, node, 1);
}

void closeCursor(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CLOSE ");
  name(context, node, 1);
}

void dropCursor(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "DROP ");
  name(context, node, 1);
}

void fetch(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "FETCH ");
  // Slot 2 holds the direction. Only ABSOLUTE and RELATIVE read slot 3, the row number, so a value
  // left there with another direction is not written. Code 4 with 5 in slot 3 gives FETCH ABSOLUTE
  // 5 FROM and the cursor's name.
  switch (gsSlot(context, node, 2)) {
    case 0: word(context, "NEXT "); break;
    case 1: word(context, "PRIOR "); break;
    case 2: word(context, "FIRST "); break;
    case 3: word(context, "LAST "); break;
    case 4:
      word(context, "ABSOLUTE ");
      qvgsqlExpression(context, gsChild(context, node, 3));
      break;
    case 5:
      word(context, "RELATIVE ");
      qvgsqlExpression(context, gsChild(context, node, 3));
      break;
    // A code outside 0 to 5 writes no direction word and records no failure.
    default: break;
  }
  word(context, " FROM ");
  name(context, node, 1);
  qvgsqlIntoList(context, gsChild(context, node, 4));
}

void execute(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "EXECUTE ");
  qvgsqlExpression(context, gsChild(context, node, 1));
  // The parentheses belong to the statement and are written whatever slot 2 holds; values 1 and 2
  // give WITH(1, 2).
  word(context, " WITH(");
  appendValueList(context, gsChild(context, node, 2), ", ");
  qvgsqlPutChar(context, ')');
}

// " USING " and the arguments, each with its parameter mode.
void usingArguments(QVExecuteContext* context, const IL1Atom* list) {
  // Without arguments the word USING has to go too, so the test comes before anything is written.
  if (!list) return;
  word(context, " USING ");
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    const IL1Atom* item = gsListItem(context, cell);
    // Slot 1 of an argument is its mode and slot 2 its value. Modes other than 1 and 2 write no
    // word, so a first argument of mode 0 and a second of mode 1 read " USING a, OUT b".
    switch (gsSlot(context, item, 1)) {
      case 1: word(context, "OUT "); break;
      case 2: word(context, "IN OUT "); break;
      default: break;
    }
    qvgsqlExpression(context, gsChild(context, item, 2));
    if (gsListNext(context, cell)) word(context, ", ");
  }
}

void executeImmediate(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "EXECUTE IMMEDIATE ");
  qvgsqlExpression(context, gsChild(context, node, 1));
  // The INTO targets of slot 2 come before the USING arguments of slot 3, and both may be left out
  // independently of each other.
  qvgsqlIntoList(context, gsChild(context, node, 2));
  usingArguments(context, gsChild(context, node, 3));
}

void dropStatement(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "DROP ");
  // The statement is identified by a number held directly in the slot, so it is read with gsSlot
  // and written as bare digits, unlike the quoted name in dropCursor.
  appendInt(context, gsSlot(context, node, 1));
}

// ---- Routine bodies

void call(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CALL ");
  // The call node itself is passed on, not one of its children, so a CALL gets the same text as a
  // routine call inside an expression.
  qvgsqlRoutineCall(context, node);
}

// One statement can declare several variables. The names of slot 1 share the single type of slot 2
// and the optional default of slot 3, as in DECLARE "A", "B" INTEGER DEFAULT 0.
void declareVariables(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "DECLARE ");
  for (const IL1Atom* cell = gsChild(context, node, 1); cell; cell = gsListNext(context, cell)) {
    qvgsqlAppendQuotedName(context, gsListItem(context, cell));
    if (gsListNext(context, cell)) word(context, ", ");
  }
  qvgsqlPutChar(context, ' ');
  qvgsqlDataType(context, gsChild(context, node, 2));
  if (const IL1Atom* value = gsChild(context, node, 3)) {
    word(context, " DEFAULT ");
    qvgsqlExpression(context, value);
  }
}

void setVariable(QVExecuteContext* context, const IL1Atom* node) {
  // The colon directly before the quoted name marks a variable and keeps this text apart from the
  // settings, which have a keyword after SET.
  word(context, "SET :");
  name(context, node, 1);
  qvgsqlPutChar(context, '=');
  appendSeparatedValue(context, gsChild(context, node, 2));
}

// ---- REVOKE

void objectReference(QVExecuteContext* context, int32_t code, const IL1Atom* name) {
  // The code selects the object word that must stand before the name: code 4 with table T of
  // schema S gives TABLE "S"."T". The parameter called name hides the helper of that name in this
  // function.
  switch (code) {
    case 0: word(context, "DOMAIN "); break;
    case 1: word(context, "CHARACTER SET "); break;
    case 2: word(context, "COLLATION "); break;
    case 3: word(context, "TRANSLATION "); break;
    case 4: word(context, "TABLE "); break;
    default:
      // No statement reads back an object word it cannot name.
      qvgsqlFail(context, "a GRANT or REVOKE names an object of no known kind");
      return;
  }
  qvgsqlAppendQualifiedName(context, name);
}

void granteeList(QVExecuteContext* context, const IL1Atom* list) {
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    const IL1Atom* grantee = gsListItem(context, cell);
    // A cell without an item stands for PUBLIC. The word is written bare because in double quotes
    // it would read as the name of a user.
    if (grantee) {
      qvgsqlAppendQuotedName(context, grantee);
    } else {
      word(context, "PUBLIC");
    }
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
}

// The privileged object of GRANT (slot 3) or REVOKE (slot 4).
void privilegeObject(QVExecuteContext* context, int32_t code, const IL1Atom* object) {
  int objectKind = il1Kind(object);
  // Routines are recognised by the node's kind before the code is looked at, so the code passed
  // with a procedure or function has no influence and cannot cause a failure.
  if (objectKind == QVNODE_PROCEDURE_REFERENCE || objectKind == QVNODE_FUNCTION_REFERENCE) {
    qvgsqlRoutineDesignator(context, object);
  } else {
    objectReference(context, code, object);
  }
}

// The slots are those of GRANT moved up by one, because slot 1 holds the GRANT OPTION FOR flag:
// privileges in 2, object code in 3, object in 4, grantees in 5. Keep the two layouts apart when
// changing either writer.
void revoke(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "REVOKE ");
  if (gsSlot(context, node, 1) == 1) word(context, "GRANT OPTION FOR ");
  qvgsqlPrivileges(context, gsChild(context, node, 2));
  word(context, " ON ");
  privilegeObject(context, gsSlot(context, node, 3), gsChild(context, node, 4));
  word(context, " FROM ");
  granteeList(context, gsChild(context, node, 5));
  // One of the two words is written in every case, so the text states the drop behaviour instead
  // of leaving it to a default when it is read back.
  qvgsqlAppendString(context, gsSlot(context, node, 6) != 0 ? " CASCADE" : " RESTRICT");
}

// ---- Definitions

#define QVGSQL_TABLE(function, head) \
  void function(QVExecuteContext* context, const IL1Atom* node) { qvgsqlCreateTable(context, head, node); }
// The table forms differ only in their opening words; qvgsqlCreateTable receives those as head and
// writes the rest from the node.
QVGSQL_TABLE(createTable, "CREATE TABLE")
QVGSQL_TABLE(createGlobalTemporaryTable, "CREATE GLOBAL TEMPORARY TABLE")
QVGSQL_TABLE(createLocalTemporaryTable, "CREATE LOCAL TEMPORARY TABLE")
// LOCAL: the head without it does not read back.
QVGSQL_TABLE(declareTemporaryTable, "DECLARE LOCAL TEMPORARY TABLE")
#undef QVGSQL_TABLE

void values(QVExecuteContext* context, const IL1Atom* node) { qvgsqlValues(context, node); }

using Template = void (*)(QVExecuteContext*, const IL1Atom*);

// Filled once by the lambda during program start and constant afterwards, so finding a writer is a
// single index operation.
const std::array<Template, kLastStatementKind - kFirstStatementKind + 1> kTemplates = [] {
  // The empty braces set all entries to null. statementTemplate relies on that to recognise a kind
  // that has no writer.
  std::array<Template, kLastStatementKind - kFirstStatementKind + 1> table{};
  // No range is checked here, so a kind passed to set must lie between 30 and 331; another one
  // would index outside the table. Setting a kind twice keeps the later writer.
  auto set = [&table](int kind, Template write) { table[static_cast<size_t>(kind - kFirstStatementKind)] = write; };
  set(QVNODE_COMMIT, commit);
  set(QVNODE_CREATE_TABLE, createTable);
  set(QVNODE_CREATE_GLOBAL_TEMPORARY_TABLE, createGlobalTemporaryTable);
  set(QVNODE_CREATE_LOCAL_TEMPORARY_TABLE, createLocalTemporaryTable);
  set(QVNODE_DECLARE_LOCAL_TEMPORARY_TABLE, declareTemporaryTable);
  set(QVNODE_CREATE_INDEX, qvgsqlCreateIndex);
  set(QVNODE_CREATE_VIEW, qvgsqlCreateView);
  set(QVNODE_CREATE_ASSERTION, qvgsqlCreateAssertion);
  set(QVNODE_CREATE_DOMAIN, qvgsqlCreateDomain);
  set(QVNODE_CREATE_COLLATION, qvgsqlCreateCollation);
  set(QVNODE_CREATE_TRANSLATION, qvgsqlCreateTranslation);
  set(QVNODE_CREATE_USER, qvgsqlCreateUser);
  set(QVNODE_CREATE_GROUP, qvgsqlCreateGroup);
  set(QVNODE_ROLLBACK, rollback);
  set(QVNODE_RETURN, returnValue);
  set(QVNODE_CREATE_TRANSACTION_LOG, createTransactionLog);
  set(QVNODE_DROP_TRANSACTION_LOG, dropTransactionLog);
  set(QVNODE_SWITCH_SQL_LOG, switchSqlLog);
  set(QVNODE_SWITCH_TRANSACTION_LOG, switchTransactionLog);
  set(QVNODE_SWITCH_DATABASE_LOG, switchDatabaseLog);
  set(QVNODE_FLUSH_VERSION, flushVersion);
  set(QVNODE_OPTIMIZE_DATABASE, optimizeDatabase);
  set(QVNODE_DROP_VARIABLES, dropVariables);
  set(QVNODE_CHECK_DISK_ZONES, checkDiskZones);
  set(QVNODE_UPDATE_BLACK_AND_WHITE_CACHE, blackAndWhiteCache);
  set(QVNODE_EXTRACT_USAGE, extractUsage);
  set(QVNODE_EXTRACT_DATABASE, extractDatabase);
  set(QVNODE_EXTRACT_TRANSACTION, extractTransaction);
  set(QVNODE_EXTRACT_LOCKING, extractLocking);
  set(QVNODE_VALUES, values);
  set(QVNODE_OPEN_CURSOR, openCursor);
  set(QVNODE_FETCH, fetch);
  set(QVNODE_CLOSE_CURSOR, closeCursor);
  set(QVNODE_DROP_CURSOR, dropCursor);
  set(QVNODE_EXECUTE, execute);
  set(QVNODE_EXECUTE_IMMEDIATE, executeImmediate);
  set(QVNODE_DROP_STATEMENT, dropStatement);
  set(QVNODE_CALL_PROCEDURE, call);
  set(QVNODE_DECLARE_CURSOR, qvgsqlDeclareCursor);
  set(QVNODE_DROP_FUNCTION, qvgsqlDropRoutine);
  set(QVNODE_DROP_PROCEDURE, qvgsqlDropRoutine);
  set(QVNODE_DECLARE_VARIABLES, declareVariables);
  set(QVNODE_SET_VARIABLE, setVariable);
  set(QVNODE_REVOKE, revoke);
  set(QVNODE_INSERT, insertStatement);
  set(QVNODE_INSERT_FROM_FILE, insertFromFile);
  set(QVNODE_INSERT_FROM_INPUT, insertFromInput);
  set(QVNODE_UPDATE, updateStatement);
  set(QVNODE_UPDATE_POSITIONED, updateStatement);
  set(QVNODE_DELETE, deleteStatement);
  set(QVNODE_DELETE_POSITIONED, deleteStatement);
  set(QVNODE_SELECT_INTO, selectInto);
  set(QVNODE_SELECT_MULTIPLE_ROWS, selectMultipleRows);
  set(QVNODE_SELECT_PRIMARY_KEY, selectPrimaryKey);
  set(kSelectUnique, selectUnique);
  set(QVNODE_UPDATE_SET_PRIVILEGES, updateSetPrivileges);
  set(QVNODE_UPDATE_SET_GROUP, updateSetOwner);
  set(QVNODE_UPDATE_SET_USER, updateSetOwner);
  // The tables kept by the other writers are merged after the entries above, so where a kind
  // appears in both, theirs replaces the one set here.
  size_t storageCount;
  const QVGsqlTemplate* storage = qvgsqlStorageTemplates(&storageCount);
  for (size_t i = 0; i < storageCount; i++) set(storage[i].kind, storage[i].write);
  size_t setCount = 0;
  const QVGsqlStatementTemplate* setTemplates = qvgsqlSetTemplates(&setCount);
  for (size_t i = 0; i < setCount; i++) set(setTemplates[i].kind, setTemplates[i].write);
  for (const QVStatementText& text : qvgsqlAlterationTexts()) set(text.kind, text.write);
  return table;
}();

}  // namespace

void qvgsql::statementTemplate(QVExecuteContext* context, const IL1Atom* node) {
  Nesting nesting(context);
  // When the depth limit is reached nothing is written for this node, which keeps a deeply nested
  // tree from exhausting the thread's stack.
  if (!nesting.open()) return;
  // The cast to unsigned turns a negative kind into a very large number, so the upper bound below
  // rejects it as well. The 333 of an absent node also lies above 331.
  const auto kind = static_cast<uint32_t>(il1Kind(node));  // 333 for an absent node
  if (node && kind >= kFirstStatementKind && kind <= kLastStatementKind) {
    // A null entry is a kind without a text. Nothing is written and no failure is recorded, so the
    // statement shrinks to its closing ";".
    if (Template write = kTemplates[kind - kFirstStatementKind]) write(context, node);
  }
}

void qvgsqlPrivileges(QVExecuteContext* context, const IL1Atom* list) {
  // A null list is not an empty set of privileges but all of them, so it must be told apart before
  // the loop.
  if (!list) {
    word(context, "ALL PRIVILEGES");
    return;
  }
  // The codes are single bits, but a list item carries one action each, so they serve here as
  // plain keys.
  static constexpr struct {
    int32_t code;
    const char* word;
  } kActions[] = {{1, "USAGE"},       {2, "SELECT"},   {4, "DELETE"},   {8, "INSERT"},
                  {16, "UPDATE"},     {32, "REFERENCES"}, {64, "EXECUTE"}, {128, "TRIGGER"}};
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    const IL1Atom* privilege = gsListItem(context, cell);
    const char* action = nullptr;
    for (const auto& entry : kActions) {
      // Compared for equality, not tested as a mask: 2 gives SELECT, while 6, which would combine
      // SELECT and DELETE, matches no entry and ends in the failure below.
      if (entry.code == gsSlot(context, privilege, 1)) action = entry.word;
    }
    // Leaving out an unknown action would write a statement that grants or revokes something else,
    // so the whole text is given up.
    if (!action) {
      qvgsqlFail(context, "a privilege has no known action");
      return;
    }
    qvgsqlAppendString(context, action);
    // The columns follow the action without a blank, and an absent list adds nothing. Code 2
    // without columns, then 16 with column A, gives SELECT,UPDATE("A").
    qvgsqlColumnList(context, gsChild(context, privilege, 2));
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
}

void qvgsqlRoutineDesignator(QVExecuteContext* context, const IL1Atom* node) {
  // Kinds other than a procedure reference are written as FUNCTION. privilegeObject passes only
  // the two routine kinds, and another caller has to keep to them too.
  const char* routine = il1Kind(node) == QVNODE_PROCEDURE_REFERENCE ? "PROCEDURE " : "FUNCTION ";
  // A specific name identifies the routine by itself, so when slot 3 is present the ordinary name
  // and the parameter types of slots 1 and 2 are not read.
  if (const IL1Atom* specific = gsChild(context, node, 3)) {
    word(context, "SPECIFIC ");
    qvgsqlAppendString(context, routine);
    qvgsqlAppendQualifiedName(context, specific);
    return;
  }
  qvgsqlAppendString(context, routine);
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  // Without a type list the parentheses are left out as well; with one, the types follow the name
  // directly, as in "F"(INTEGER, DATE).
  if (const IL1Atom* types = gsChild(context, node, 2)) {
    qvgsqlPutChar(context, '(');
    for (const IL1Atom* cell = types; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
      qvgsqlDataType(context, gsListItem(context, cell));
      if (gsListNext(context, cell)) word(context, ", ");
    }
    qvgsqlPutChar(context, ')');
  }
}

void qvgsqlGrant(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "GRANT ");
  qvgsqlPrivileges(context, gsChild(context, node, 1));
  word(context, " ON ");
  // The object goes through the same function as in revoke, so both statements name it in the same
  // way and fail on the same unknown codes.
  privilegeObject(context, gsSlot(context, node, 2), gsChild(context, node, 3));
  word(context, " TO ");
  granteeList(context, gsChild(context, node, 4));
  // Only 1 adds the option, so an unexpected flag value cannot widen what the text grants.
  if (gsSlot(context, node, 5) == 1) word(context, " WITH GRANT OPTION");
}

namespace {

// "$qv1$<digits>$<32 hex>$<64 hex>": a salted hash that logs nobody in, put
// in the tree by ALTER USER after it ran so that a replay stores the same.
bool isStoredPasswordForm(const char* text) {
  // strncmp stops at a NUL, so a text shorter than the prefix is rejected without reading past its
  // end. A null text is no stored form either.
  if (!text || strncmp(text, "$qv1$", 5) != 0) return false;
  const char* at = text + 5;
  // The scan below may count up to 9, one more than allowed, so that a ninth digit is noticed and
  // rejected instead of being taken for the separator.
  size_t digits = 0;
  while (*at >= '0' && *at <= '9' && digits <= 8) at++, digits++;
  // The digit count is tested first; at then steps over the "$" in the same expression that checks
  // it, which leaves it on the first hex character.
  if (digits == 0 || digits > 8 || *at++ != '$') return false;
  // Checks 32 and then 64 hex characters. With 5 digits in front, a matching text is 5 + 5 + 1 +
  // 32 + 1 + 64 = 108 bytes long.
  for (size_t run : {size_t{32}, size_t{64}}) {
    // A NUL is not a hex character, so a text that ends early stops the scan at its terminator.
    // Capital A to F are refused.
    for (size_t i = 0; i < run; i++, at++)
      if (!((*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f'))) return false;
    // Only the first run is followed by a "$"; after the second the text has to end.
    if (run == 32 && *at++ != '$') return false;
  }
  // Anything after the last run makes this an ordinary secret, which is then masked.
  return *at == '\0';
}

}  // namespace

// Every text this writer makes reaches some log, so no mode writes the
// secret; only a password's stored form, which a replay needs, is written.
void qvgsqlAppendSecret(QVExecuteContext* context, const char* text) {
  // The complete form is required, not just the prefix, so a password that merely begins with
  // "$qv1$" is still masked. A null text also gets the mask.
  if (isStoredPasswordForm(text)) {
    qvgsqlAppendQuotedText(context, text);
    return;
  }
  // The mask has a fixed width, so it does not reveal the length of the secret, and its quotes let
  // it stand where a string literal is expected.
  word(context, "'*****'");
}
