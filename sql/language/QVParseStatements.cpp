/*
 * Reads a list of statements into a linked list of IL1 nodes. For each statement qvparseStatements
 * takes the first token and passes it to statement, which picks a production by that token or lets
 * wordStatement try words by their spelling. The node and an Outcome come back, and the Outcome
 * decides whether the loop reports an error, looks for a separator or stops. Blocks read their
 * inner lists through qvparseNestedStatements, which counts the block depth in the shared context.
 * The smaller productions defined here begin after their leading word has been taken.
 */
#include "QVParseStatements.h"

#include "IL1Atom.h"
#include "QVParseAlter.h"
#include "QVParseCreate.h"
#include "QVParseCursors.h"
#include "QVParseDrop.h"
#include "QVParseGrant.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseRoutines.h"
#include "QVParseSet.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

// In this dialect GO separates statements just as a semicolon does, and parsed nodes can be
// dumped.
bool isSybase(const QVExecuteContext* context) { return context->dialect == QVDIALECT_SYBASE; }

// SWITCH TO NEW ... LOG, after SWITCH.
IL1Atom* switchLog(QVExecuteContext* context) {
  // The error does not stop the reading, so the rest of the statement is still taken from the
  // tokens.
  if (qvparseSessionUserKey(context) != qvparseSystemUserKey()) {
    qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
  }
  // Makes sure the node has a kind even when the words after SWITCH are wrong.
  int kind = QVNODE_SWITCH_SQL_LOG;
  if (qvparseExpectWithText(context, qvkw::TO, QVERR_EXPECTED_WORD, "TO") && qvparseExpectWord(context, "NEW")) {
    if (qvtpAcceptToken(context, qvkw::SQL)) {
      kind = QVNODE_SWITCH_SQL_LOG;
    } else if (qvtpAcceptToken(context, qvkw::TRANSACTION)) {
      kind = QVNODE_SWITCH_TRANSACTION_LOG;
    } else if (qvtpAcceptKeyword(context, "DATABASE")) {
      kind = QVNODE_SWITCH_DATABASE_LOG;
    } else {
      qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "SQL | TRANSACTION | DATABASE");
    }
    qvparseExpectWord(context, "LOG");
  }
  return il1Make0(context, kind);
}

// TEST AND SET LOCKING ON name [(condition)], after TEST.
IL1Atom* testAndSetLocking(QVExecuteContext* context) {
  IL1Atom* name = nullptr;
  IL1Atom* condition = nullptr;
  // The first missing word ends the chain; name and condition then stay null and the node is made
  // anyway.
  if (qvparseExpectWithText(context, qvkw::AND, QVERR_EXPECTED_WORD, "AND") &&
      qvparseExpectWithText(context, qvkw::SET, QVERR_EXPECTED_WORD, "SET") &&
      qvparseExpectWithText(context, qvkw::LOCKING, QVERR_EXPECTED_WORD, "LOCKING") &&
      qvparseExpectWithText(context, qvkw::ON, QVERR_EXPECTED_WORD, "ON")) {
    name = qvparseQualifiedName(context);
    if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
      condition = qvparseSearchCondition(context);
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  }
  return il1Make2(context, QVNODE_TEST_AND_SET_LOCKING, name, condition);
}

// RESTORE FROM BACKUP [FILE value], after RESTORE; null when FROM or BACKUP
// is missing.
IL1Atom* restoreFromBackup(QVExecuteContext* context) {
  if (!qvparseExpectWithText(context, qvkw::FROM, QVERR_EXPECTED_WORD, "FROM") ||
      !qvparseExpectWord(context, "BACKUP")) {
    return nullptr;
  }
  // Without FILE the slot is null, which keeps "no file named" apart from a value.
  IL1Atom* file = qvtpAcceptKeyword(context, "FILE") ? qvparseSearchCondition(context) : nullptr;
  return il1Make1(context, QVNODE_RESTORE_FROM_BACKUP, file);
}

// The statements that begin with a word that is no keyword, and the query
// statements; null (error reported by the caller) when none is read.
IL1Atom* wordStatement(QVExecuteContext* context) {
  // The first word that matches decides the statement; its production is then responsible for the
  // errors, and no other alternative is tried.
  if (qvtpAcceptKeyword(context, "SWITCH")) return switchLog(context);
  if (qvtpAcceptKeyword(context, "TEST")) return testAndSetLocking(context);
  if (qvtpAcceptKeyword(context, "FLUSH")) return qvparseFlushVersion(context);
  if (qvtpAcceptKeyword(context, "OPTIMIZE")) return qvparseOptimizeDatabase(context);
  if (qvtpAcceptKeyword(context, "RESTORE")) return restoreFromBackup(context);
  // The look-ahead only reads: the placeholder numbering is put back as it
  // was here, not to an older mark's number, so no parameter is numbered
  // twice.
  int32_t nextPlaceholder = context->nextPlaceholder;
  int32_t savedPlaceholder = context->savedPlaceholder;
  int32_t mark = qvtpMark(context);
  int query = qvparseIsQueryAhead(context);
  // The reset must come before the two assignments, so that the saved placeholder numbers have the
  // last word.
  qvtpResetToMark(context, mark);
  context->nextPlaceholder = nextPlaceholder;
  context->savedPlaceholder = savedPlaceholder;
  return query ? qvparseQueryStatement(context) : nullptr;
}

// Tells the loop what a null node means. Without it an empty statement, the end of a block and an
// error already reported would look the same, and the loop could not know whether to report one.
enum class Outcome {
  Read,         // a node, or null after the production reported its error
  NoStatement,  // nothing could be read here: error 180
  Empty,        // ";" alone
  Closes,       // ELSE, ELSEIF or END, given back
};

// A statement whose first token has been taken.
IL1Atom* statement(QVExecuteContext* context, uint16_t first, Outcome* outcome) {
  *outcome = Outcome::Read;
  switch (first) {
    case qvkw::COMMIT:
    case qvkw::ROLLBACK:
      // WORK is optional and leaves no trace in the node.
      qvtpAcceptToken(context, qvkw::WORK);
      return il1Make0(context, first == qvkw::COMMIT ? QVNODE_COMMIT : QVNODE_ROLLBACK);
    case qvkw::ADD: return qvparseAddDevice(context);
    case qvkw::INSERT: return qvparseInsert(context);
    case qvkw::UPDATE: return qvparseUpdate(context);
    case qvkw::DELETE: return qvparseDelete(context);
    case qvkw::CHECK: return qvparseCheckDiskZones(context);
    case qvkw::CREATE: return qvparseCreate(context);
    case qvkw::DROP: return qvparseDrop(context);
    case qvkw::WRITE: return qvparseWrite(context);
    case qvkw::EXTRACT:
    case qvkw::DESCRIBE: return qvparseExtractStatement(context);
    case qvkw::DECLARE: return qvparseDeclare(context);
    case qvkw::OPEN: return qvparseOpen(context);
    case qvkw::CLOSE: return qvparseClose(context);
    case qvkw::FETCH: return qvparseFetch(context);
    case qvkw::PREPARE: return qvparsePrepare(context);
    case qvkw::EXECUTE:
      // Tried first, since IMMEDIATE selects a different production from a plain EXECUTE.
      if (qvtpAcceptToken(context, qvkw::IMMEDIATE)) return qvparseExecuteImmediate(context);
      return qvparseExecute(context);
    case qvkw::BEGIN: return qvparseBeginEnd(context);
    case qvkw::CALL: return qvparseCall(context);
    case qvkw::IF: return qvparseIf(context);
    case qvkw::RETURN: return qvparseReturn(context);
    case qvkw::WHILE: return qvparseWhile(context);
    case qvkw::SET: return qvparseSet(context);
    case qvkw::ALTER: return qvparseAlter(context);
    case qvkw::GRANT: return qvparseGrant(context);
    case qvkw::REVOKE: return qvparseRevoke(context);
    case qvkw::SELECT:
      if (qvtpAcceptToken(context, qvkw::UNIQUE)) return qvparseSelectUnique(context);
      if (qvtpAcceptToken(context, qvkw::PRIMARY)) return qvparseSelectPrimaryKey(context);
      // The query production reads SELECT itself, so the word is given back once UNIQUE and
      // PRIMARY are ruled out. A null query leaves the switch and counts as no statement.
      qvtpBackUp(context);
      if (IL1Atom* query = qvparseQueryStatement(context)) return query;
      break;
    case QVTK_SEMICOLON:
      // Given back so that the loop can take it as the separator. ";;" is thus two empty
      // statements and no error.
      qvtpBackUp(context);
      *outcome = Outcome::Empty;
      return nullptr;
    case qvkw::ELSE:
    case qvkw::ELSEIF:
    case qvkw::END:
      // The word stays in place for the production that reads the surrounding block.
      qvtpBackUp(context);
      *outcome = Outcome::Closes;
      return nullptr;
    default: {
      // At the end of tokens nothing was taken, so there is nothing to give back.
      if (first != QVTK_END_OF_TOKENS) qvtpBackUp(context);
      IL1Atom* node = wordStatement(context);
      if (!node) *outcome = Outcome::NoStatement;
      return node;
    }
  }
  *outcome = Outcome::NoStatement;
  return nullptr;
}

}  // namespace

IL1Atom* qvparseStatements(QVExecuteContext* context) {
  // A request's own list; the lists of blocks are read one level deeper.
  bool topLevel = context->parseDepth == 0;
  QVParseNesting nesting(context);
  // If the nesting level could not be entered, no token has been taken yet.
  if (!nesting.entered()) return nullptr;
  // Created by the first list that needs it; the lists of inner blocks find it already set and
  // share it.
  if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
  // Empty input is no error and gives a null list.
  if (qvtpPeekToken(context) == QVTK_END_OF_TOKENS) return nullptr;
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  for (;;) {
    uint16_t first = qvtpNextToken(context);
    // Leading GO words are skipped in a run, so input made up only of GO ends the loop quietly.
    if (isSybase(context)) {
      while (first == qvkw::GO) first = qvtpNextToken(context);
      if (first == QVTK_END_OF_TOKENS) break;
    }
    Outcome outcome;
    IL1Atom* node = statement(context, first, &outcome);
    if (node) {
      IL1Atom* cell = il1MakeList(context, node);
      // Null nodes add no cell, so empty statements and failed ones leave no gap in the list.
      tail = tail ? il1SetNext(tail, cell) : (head = cell);
      if (isSybase(context) && qvsrvDebugLevel > 0) il1Dump(node, 0);
    }
    if (outcome == Outcome::Closes) {
      // Inside a block the closing word simply ends the list. At the top level there is no block
      // it could close, so it is an error.
      if (topLevel) qvsesSyntaxError(context, QVERR_NO_STATEMENT);
      break;
    }
    if (outcome == Outcome::NoStatement) qvsesSyntaxError(context, QVERR_NO_STATEMENT);
    // After a separator the end is allowed, so "COMMIT;" is complete. In a block the next round
    // then meets END as a first token: "COMMIT; END" closes the list, while "COMMIT END" fails
    // below for want of a separator.
    if (qvtpAcceptToken(context, QVTK_SEMICOLON) || (isSybase(context) && qvtpAcceptToken(context, qvkw::GO))) {
      if (qvtpPeekToken(context) == QVTK_END_OF_TOKENS) break;
      continue;
    }
    if (qvtpPeekToken(context) == QVTK_END_OF_TOKENS) break;
    // The list stops here, and the tokens after this point are not read by this loop.
    qvsesSyntaxError(context, QVERR_SEPARATOR);
    break;
  }
  if (context->errorCount != 0 && qvsrvDebugLevel > 1) il1Dump(head, 0);
  // The list is returned even when errors were counted, so a caller has to look at errorCount and
  // not only at the result.
  return head;
}

// Raises the block depth just for the inner list and lowers it again however that list ended, so
// productions running inside can see that they are in a block.
IL1Atom* qvparseNestedStatements(QVExecuteContext* context) {
  context->statementBlockDepth++;
  IL1Atom* list = qvparseStatements(context);
  context->statementBlockDepth--;
  return list;
}

// Reads SET UNIQUE after UNIQUE, in two forms. "= 100 FOR t" gives table t, a null column and
// value 100; "FOR t (c)" gives table t, column c and a null value.
IL1Atom* qvparseSetUnique(QVExecuteContext* context) {
  IL1Atom* value = qvtpAcceptToken(context, QVTK_EQUALS) ? qvparseValueExpression(context) : nullptr;
  qvparseExpect(context, qvkw::FOR, QVERR_FOR_EXPECTED);
  IL1Atom* table = qvparseTableName(context);
  IL1Atom* column = nullptr;
  // Without a value the column in parentheses is required; with a value it is not looked for.
  if (!value) {
    if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
      column = qvparseIdentifier(context);
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  }
  int kind = QVNODE_SET_UNIQUE;
  // A second FOR can only introduce REPLICATION, and it changes the node kind, not the slots.
  if (qvtpAcceptToken(context, qvkw::FOR)) {
    qvparseExpectWord(context, "REPLICATION");
    kind = QVNODE_SET_UNIQUE_REPLICATION;
  }
  return il1Make3(context, kind, table, column, value);
}

// A missing DEVICE is reported and reading goes on, but a missing PATH ends with null, as no path
// can be read. Without SIZE the last slot is null.
IL1Atom* qvparseAddDevice(QVExecuteContext* context) {
  qvparseExpectWord(context, "DEVICE");
  IL1Atom* name = qvparseIdentifier(context);
  if (!qvparseExpectWord(context, "PATH")) return nullptr;
  IL1Atom* path = qvparseValueExpression(context);
  IL1Atom* size = qvtpAcceptToken(context, qvkw::SIZE) ? qvparseValueExpression(context) : nullptr;
  return il1Make3(context, QVNODE_ADD_DEVICE, name, path, size);
}

// Unlike the two productions below, this one returns null when a word is missing.
IL1Atom* qvparseCheckDiskZones(QVExecuteContext* context) {
  if (!qvparseExpectWord(context, "DISK") || !qvparseExpectWord(context, "ZONES")) return nullptr;
  return il1Make0(context, QVNODE_CHECK_DISK_ZONES);
}

// The node is made even when VERSION is missing; only the reported error shows it.
IL1Atom* qvparseFlushVersion(QVExecuteContext* context) {
  qvparseExpectWord(context, "VERSION");
  return il1Make0(context, QVNODE_FLUSH_VERSION);
}

// Works as the production above does: the word is checked, and the node is made in either case.
IL1Atom* qvparseOptimizeDatabase(QVExecuteContext* context) {
  qvparseExpectWord(context, "DATABASE");
  return il1Make0(context, QVNODE_OPTIMIZE_DATABASE);
}
