#include "QVParseCreate.h"

#include "IL1Atom.h"
#include "QVContextNesting.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
constexpr uint16_t AS = 10, CASCADED = 29, GLOBAL = 129, INDEX = 140, LOCAL = 164, OPTION = 197, PRESERVE = 213,
                   ROWS = 237, TEMPORARY = 266, VIEW = 295;
constexpr uint16_t kNotBuilt[] = {12 /* ASSERTION */, qvkw::CHARACTER, 48 /* COLLATION */, 100 /* DOMAIN */,
                                  127 /* FUNCTION */, 133 /* GROUP */, 218 /* PROCEDURE */, 239 /* SCHEMA */,
                                  276 /* TRANSLATION */, qvkw::USER};
}  // namespace kw

// ON COMMIT DELETE|PRESERVE ROWS, or absent.
int32_t onCommit(QVExecuteContext* context, int32_t absent) {
  if (!qvtpAcceptToken(context, qvkw::ON)) return absent;
  if (!qvparseExpect(context, qvkw::COMMIT, QVERR_COMMIT_EXPECTED)) return absent;
  int32_t value = absent;
  if (qvtpAcceptToken(context, qvkw::DELETE)) {
    value = QVON_COMMIT_DELETE_ROWS;
  } else if (qvtpAcceptToken(context, kw::PRESERVE)) {
    value = QVON_COMMIT_PRESERVE_ROWS;
  } else {
    qvsesSyntaxError(context, QVERR_ON_COMMIT_ACTION);
  }
  qvparseExpect(context, kw::ROWS, QVERR_ROWS_EXPECTED);
  return value;
}

// PSEUDO [(table, kind)], after PSEUDO.
IL1Atom* pseudoSpecification(QVExecuteContext* context) {
  if (!qvtpAcceptToken(context, QVTK_LEFT_PAREN)) return nullptr;
  IL1Atom* table = qvparseQualifiedName(context);
  int32_t kind = QVPSEUDO_UNKNOWN;
  if (qvparseExpect(context, QVTK_COMMA, QVERR_COMMA_EXPECTED)) {
    if (qvtpAcceptKeyword(context, "SPELLING")) {
      kind = QVPSEUDO_SPELLING;
    } else if (qvtpAcceptKeyword(context, "INDEXWORDS")) {
      kind = QVPSEUDO_INDEXWORDS;
    } else if (qvtpAcceptKeyword(context, "STOPWORDS")) {
      kind = QVPSEUDO_STOPWORDS;
    } else {
      qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "SPELLING | INDEXWORDS | STOPWORDS");
    }
  }
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return il1Make2(context, QVNODE_PSEUDO, table, kind);
}

IL1Atom* createTable(QVExecuteContext* context) {
  int kind = QVNODE_CREATE_TABLE;
  IL1Atom* pseudo = nullptr;
  if (qvtpAcceptToken(context, kw::GLOBAL) || qvtpAcceptToken(context, kw::LOCAL)) {
    qvtpBackUp(context);
    kind = qvtpNextToken(context) == kw::GLOBAL ? QVNODE_CREATE_GLOBAL_TEMPORARY_TABLE
                                                : QVNODE_CREATE_LOCAL_TEMPORARY_TABLE;
    qvparseExpect(context, kw::TEMPORARY, QVERR_TEMPORARY_EXPECTED);
  } else if (qvtpAcceptKeyword(context, "PSEUDO")) {
    kind = QVNODE_CREATE_PSEUDO_TABLE;
    pseudo = pseudoSpecification(context);
  }
  qvparseExpect(context, qvkw::TABLE, QVERR_TABLE_EXPECTED);
  IL1Atom* name = qvparseQualifiedName(context);
  QVTableElements elements;
  IL1Atom* columns = qvparseTableElementList(context, &elements, name);
  int32_t commit;
  if (kind == QVNODE_CREATE_TABLE) {
    commit = onCommit(context, QVON_COMMIT_NONE);
    if (commit != QVON_COMMIT_NONE) qvsesSemanticError(context, QVERR_ON_COMMIT_PERMANENT, nullptr);
  } else {
    commit = onCommit(context, QVON_COMMIT_DELETE_ROWS);
  }
  return il1Make5(context, kind, name, columns, elements.constraints, commit, pseudo);
}

// INDEX [name] FOR|ON table (columns), after INDEX; the error text names
// the statement.
bool indexHead(QVExecuteContext* context, const char* statement, IL1Atom** name, IL1Atom** table,
               IL1Atom** columns) {
  uint16_t next = qvtpPeekToken(context);
  *name = next == qvkw::FOR || next == qvkw::ON ? nullptr : qvparseQualifiedName(context);
  if (!qvtpAcceptToken(context, qvkw::FOR) && !qvtpAcceptToken(context, qvkw::ON)) {
    qvsesSyntaxError(context, QVERR_FOR_OR_ON);
  }
  *table = qvparseQualifiedName(context);
  *columns = qvparseColumnNameList(context, 1);
  if (!*columns) qvsesSemanticError(context, QVERR_EMPTY_LIST, statement);
  return true;
}

IL1Atom* createIndex(QVExecuteContext* context) {
  IL1Atom *name, *table, *columns;
  indexHead(context, "CREATE INDEX", &name, &table, &columns);
  IL1Atom* cache = qvparseCacheClause(context, QVNODE_INDEX_CACHE, nullptr);
  int32_t numbers[3] = {QVPARSE_NO_CACHE, QVPARSE_NO_CACHE, QVPARSE_NO_CACHE};
  for (int i = 0; i < 3 && cache; i++) numbers[i] = il1SlotValue(cache, i + 2);
  return il1Make6(context, QVNODE_CREATE_INDEX, name, table, columns, numbers[0], numbers[1], numbers[2]);
}

IL1Atom* createUniqueIndex(QVExecuteContext* context) {
  qvparseExpectWithText(context, kw::INDEX, QVERR_EXPECTED_WORD, "INDEX");
  IL1Atom *name, *table, *columns;
  indexHead(context, "CREATE UNIQUE INDEX", &name, &table, &columns);
  IL1Atom* constraint =
      il1Make5(context, QVNODE_CONSTRAINT, name, 0, 0, il1Make1(context, QVNODE_UNIQUE, columns), nullptr);
  return il1Make2(context, QVNODE_ADD_TABLE_CONSTRAINT, table, constraint);
}

IL1Atom* createView(QVExecuteContext* context) {
  IL1Atom* name = qvparseQualifiedName(context);
  IL1Atom* columns = qvparseColumnNameList(context, 1);
  qvparseExpect(context, kw::AS, QVERR_AS_EXPECTED);
  QVExecuteContext* nested = qvecPushContext(context, QVMARK_VIEW_QUERY);
  IL1Atom* query = qvparseQueryExpression(nested);
  qvecPopContext(nested);
  int32_t check = QVVIEW_NO_CHECK;
  if (qvtpAcceptToken(context, qvkw::WITH)) {
    check = qvtpAcceptToken(context, kw::LOCAL) ? QVVIEW_LOCAL_CHECK : QVVIEW_CASCADED_CHECK;
    if (check == QVVIEW_CASCADED_CHECK) qvtpAcceptToken(context, kw::CASCADED);
    if (qvparseExpect(context, qvkw::CHECK, QVERR_CHECK_EXPECTED)) {
      qvparseExpect(context, kw::OPTION, QVERR_OPTION_EXPECTED);
    }
  }
  return il1Make4(context, QVNODE_CREATE_VIEW, name, columns, query, check);
}

}  // namespace

IL1Atom* qvparseCreate(QVExecuteContext* context) {
  uint16_t next = qvtpPeekToken(context);
  if (next == kw::GLOBAL || next == kw::LOCAL || next == qvkw::TABLE) return createTable(context);
  if (qvtpAcceptToken(context, kw::INDEX)) return createIndex(context);
  if (qvtpAcceptToken(context, qvkw::UNIQUE)) return createUniqueIndex(context);
  if (qvtpAcceptToken(context, kw::VIEW)) return createView(context);
  if (qvtpAcceptToken(context, qvkw::TRANSACTION)) {
    qvparseExpectWord(context, "LOG");
    return il1Make0(context, QVNODE_CREATE_TRANSACTION_LOG);
  }
  int32_t mark = qvtpMark(context);
  if (qvtpAcceptKeyword(context, "PSEUDO")) {
    qvtpResetToMark(context, mark);
    return createTable(context);
  }
  bool later = qvtpAcceptKeyword(context, "TRIGGER") || qvtpAcceptKeyword(context, "PARTITION") ||
               qvtpAcceptKeyword(context, "DISK");
  qvtpResetToMark(context, mark);
  for (uint16_t token : kw::kNotBuilt) later = later || next == token;
  // Statements whose productions are not built yet read as no statement.
  qvsesSyntaxError(context, later ? int32_t{QVERR_NO_STATEMENT} : int32_t{QVERR_CREATE_WHAT});
  return nullptr;
}

IL1Atom* qvparseDeclareTemporaryTable(QVExecuteContext* context) {
  qvparseExpect(context, kw::TEMPORARY, QVERR_TEMPORARY_EXPECTED);
  qvparseExpect(context, qvkw::TABLE, QVERR_TABLE_EXPECTED);
  IL1Atom* name = qvparseModuleName(context);
  QVTableElements elements;
  IL1Atom* columns = qvparseTableElementList(context, &elements, name);
  int32_t commit = onCommit(context, QVON_COMMIT_DELETE_ROWS);
  return il1Make5(context, QVNODE_DECLARE_LOCAL_TEMPORARY_TABLE, name, columns, elements.constraints, commit, 1);
}
