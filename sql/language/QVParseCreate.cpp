/*
 * Reads one CREATE statement, or the tail of DECLARE LOCAL TEMPORARY TABLE, by recursive descent
 * and returns it as an IL1Atom node. qvparseCreate looks at the next token and hands over to one
 * reader per statement, each taking its clauses from the context in source order. Some readers
 * expect their leading word still unread and others expect it taken, so a new branch in the
 * dispatcher must match its reader. CREATE SCHEMA loops back into the dispatcher for the elements
 * it holds. Many syntax errors are recorded in the session while reading goes on, so a returned
 * node does not prove that the statement was free of errors.
 */
#include "QVParseCreate.h"

#include "IL1Atom.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVParseLiterals.h"
#include "QVParseExpressions.h"
#include "QVParseGrant.h"
#include "QVParseNames.h"
#include "QVParseDrop.h"
#include "QVParseRoutines.h"
#include "QVParseStorageStatements.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
// These numbers are compared directly with the token codes the tokenizer returns, so a changed
// value stops its word from being recognised. Words without a code here, such as PSEUDO and
// TRIGGER, are matched by their text through qvtpAcceptKeyword.
constexpr uint16_t AS = 10, COLLATE = 47, CONSTRAINT = 61, CASCADED = 29, GLOBAL = 129, INDEX = 140, LOCAL = 164, OPTION = 197, PRESERVE = 213,
                   ROWS = 237, TEMPORARY = 266, VIEW = 295;
constexpr uint16_t ASSERTION = 12, COLLATION = 48, DEFAULT = 90, DESC = 94, DOMAIN = 100, EXTERNAL = 114,
                   GROUP = 133, IDENTITY = 137, NO = 184, PAD = 204, SCHEMA = 239, SPACE = 254, THEN = 267,
                   TRANSLATION = 276;
constexpr uint16_t AUTHORIZATION = 14, TRANSLATE = 275;
constexpr uint16_t FUNCTION = 127, PROCEDURE = 218;
// The CREATE statements a schema holds (TRANSLATE is taken for TRANSLATION).
constexpr uint16_t kSchemaElements[] = {ASSERTION, COLLATION, DOMAIN, GLOBAL, LOCAL, qvkw::TABLE, qvkw::TRANSACTION,
                                        TRANSLATION, VIEW};
}  // namespace kw

// ON COMMIT DELETE|PRESERVE ROWS, or absent.
int32_t onCommit(QVExecuteContext* context, int32_t absent) {
  // The caller picks the value for a missing clause. It is also returned after an error in COMMIT
  // or in the action, so the result alone does not tell a missing clause from a malformed one.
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
  // ROWS is still demanded after a bad action: ON COMMIT ROWS reports the action error once, takes
  // ROWS, and returns the absent value.
  qvparseExpect(context, kw::ROWS, QVERR_ROWS_EXPECTED);
  return value;
}

// PSEUDO [(table, kind)], after PSEUDO.
IL1Atom* pseudoSpecification(QVExecuteContext* context) {
  // The parenthesis is optional, and without it the table has no PSEUDO node. Once it is open, a
  // missing comma or an unknown word leaves the kind at QVPSEUDO_UNKNOWN, and the node is still
  // built.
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

// Serves permanent, temporary and pseudo tables. It needs GLOBAL, LOCAL, PSEUDO or TABLE still
// unread, because that first word decides the node kind.
IL1Atom* createTable(QVExecuteContext* context) {
  int kind = QVNODE_CREATE_TABLE;
  IL1Atom* pseudo = nullptr;
  if (qvtpAcceptToken(context, kw::GLOBAL) || qvtpAcceptToken(context, kw::LOCAL)) {
    // The accept only says that one of the two words was there, so the token is put back and read
    // again to learn which one.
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
  // The list returns the columns and leaves the table constraints in elements, so it must run
  // before elements.constraints is used for the node.
  IL1Atom* columns = qvparseTableElementList(context, &elements, name);
  int32_t commit;
  if (kind == QVNODE_CREATE_TABLE) {
    commit = onCommit(context, QVON_COMMIT_NONE);
    // A malformed clause comes back as QVON_COMMIT_NONE after its own syntax error, so this
    // semantic error is added only when an action was really read.
    if (commit != QVON_COMMIT_NONE) qvsesSemanticError(context, QVERR_ON_COMMIT_PERMANENT, nullptr);
  } else {
    // Pseudo tables take this branch too, so without a clause they carry QVON_COMMIT_DELETE_ROWS
    // just as temporary tables do.
    commit = onCommit(context, QVON_COMMIT_DELETE_ROWS);
  }
  return il1Make5(context, kind, name, columns, elements.constraints, commit, pseudo);
}

// INDEX [name] FOR|ON table (columns), after INDEX; the error text names
// the statement.
bool indexHead(QVExecuteContext* context, const char* statement, IL1Atom** name, IL1Atom** table,
               IL1Atom** columns) {
  // The name may be left out, which shows only by FOR or ON coming next. The peek leaves that word
  // in place for the check below.
  uint16_t next = qvtpPeekToken(context);
  *name = next == qvkw::FOR || next == qvkw::ON ? nullptr : qvparseQualifiedName(context);
  if (!qvtpAcceptToken(context, qvkw::FOR) && !qvtpAcceptToken(context, qvkw::ON)) {
    qvsesSyntaxError(context, QVERR_FOR_OR_ON);
  }
  *table = qvparseQualifiedName(context);
  *columns = qvparseColumnNameList(context, 1);
  // An empty list is reported but does not stop the caller, which goes on to build a node with
  // null columns.
  if (!*columns) qvsesSemanticError(context, QVERR_EMPTY_LIST, statement);
  return true;
}

IL1Atom* createIndex(QVExecuteContext* context) {
  IL1Atom *name, *table, *columns;
  indexHead(context, "CREATE INDEX", &name, &table, &columns);
  IL1Atom* cache = qvparseCacheClause(context, QVNODE_INDEX_CACHE, nullptr);
  int32_t numbers[3] = {QVPARSE_NO_CACHE, QVPARSE_NO_CACHE, QVPARSE_NO_CACHE};
  // The cache node keeps its numbers in slots 2 to 4, after the index in slot 1, so i = 0 reads
  // slot 2 and i = 2 reads slot 4. Without a cache clause the loop does not run and all three stay
  // at QVPARSE_NO_CACHE.
  for (int i = 0; i < 3 && cache; i++) numbers[i] = il1SlotValue(cache, i + 2);
  return il1Make6(context, QVNODE_CREATE_INDEX, name, table, columns, numbers[0], numbers[1], numbers[2]);
}

// A unique index has no node kind of its own. It becomes a table constraint with a UNIQUE body,
// the index name serving as constraint name, and no cache clause is read. For CREATE UNIQUE INDEX
// i ON t (a), slot 1 holds t and slot 2 the constraint i over column a.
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
  // The query is read in a nested context marked as a view query. The pop has to come before WITH
  // is read, since the check option belongs to the outer statement.
  QVExecuteContext* nested = qvecPushContext(context, QVMARK_VIEW_QUERY);
  IL1Atom* query = qvparseQueryExpression(nested);
  qvecPopContext(nested);
  int32_t check = QVVIEW_NO_CHECK;
  if (qvtpAcceptToken(context, qvkw::WITH)) {
    // WITH CHECK OPTION without a qualifier means cascaded, so the word CASCADED is merely skipped
    // when present. The value stays set even if CHECK or OPTION is then found missing.
    check = qvtpAcceptToken(context, kw::LOCAL) ? QVVIEW_LOCAL_CHECK : QVVIEW_CASCADED_CHECK;
    if (check == QVVIEW_CASCADED_CHECK) qvtpAcceptToken(context, kw::CASCADED);
    if (qvparseExpect(context, qvkw::CHECK, QVERR_CHECK_EXPECTED)) {
      qvparseExpect(context, kw::OPTION, QVERR_OPTION_EXPECTED);
    }
  }
  return il1Make4(context, QVNODE_CREATE_VIEW, name, columns, query, check);
}

// EXTERNAL ('text'), after EXTERNAL: a node of the kind over the text, or
// null after an error.
IL1Atom* externalSource(QVExecuteContext* context, int kind) {
  if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return nullptr;
  if (!qvtpAcceptToken(context, QVTK_STRING)) {
    qvsesSyntaxError(context, QVERR_EXTERNAL_STRING);
    return nullptr;
  }
  // The text belongs to the token just accepted, so it is copied into a node before the closing
  // parenthesis is read.
  IL1Atom* text = il1MakeString(context, nullptr, qvtpTokenText(context));
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return il1Make1(context, kind, text);
}

IL1Atom* createAssertion(QVExecuteContext* context) {
  IL1Atom* name = qvparseQualifiedName(context);
  IL1Atom* condition = nullptr;
  if (qvparseExpect(context, qvkw::CHECK, QVERR_CHECK_EXPECTED) &&
      qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    condition = qvparseSearchCondition(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    // A condition that is a bare placeholder has no type yet and is given Boolean here. Anything
    // else must already carry Boolean in slot 1. A condition that is null because CHECK or the
    // parenthesis was missing draws no second error.
    if (il1Kind(condition) == QVNODE_PLACEHOLDER) {
      il1SetFirstSlot(condition, QVTypeBoolean);
    } else if (condition && il1SlotValue(condition, 1) != QVTypeBoolean) {
      qvsesSemanticError(context, QVERR_NOT_BOOLEAN, nullptr);
    }
  }
  return il1Make2(context, QVNODE_CREATE_ASSERTION, name, condition);
}

// The clauses are read in a fixed order: type, default, CHECK constraints, then COLLATE. A COLLATE
// written before a CHECK therefore ends the constraint loop at once, and the CHECK is left unread.
IL1Atom* createDomain(QVExecuteContext* context) {
  IL1Atom* name = qvparseQualifiedName(context);
  qvtpAcceptToken(context, kw::AS);
  IL1Atom* type = qvparseDataType(context);
  if (il1Kind(type) != QVNODE_DATATYPE_DEF) qvsesSyntaxError(context, QVERR_TYPE_EXPECTED);
  IL1Atom* value = qvparseDefaultClause(context, nullptr);
  IL1Atom* checks = nullptr;
  IL1Atom* tail = nullptr;
  // The checks are read under a domain mark. The loop is left by break and never by return, so the
  // pop below always runs.
  QVExecuteContext* nested = qvecPushContext(context, QVMARK_DOMAIN);
  for (;;) {
    IL1Atom* constraintName = qvtpAcceptToken(nested, kw::CONSTRAINT) ? qvparseQualifiedName(nested) : nullptr;
    if (!qvtpAcceptToken(nested, qvkw::CHECK)) {
      // A CONSTRAINT name must be followed by CHECK. If it is not, the name is dropped after the
      // error and the loop ends with the checks read so far.
      if (constraintName) qvsesSemanticError(nested, QVERR_CHECK_EXPECTED, nullptr);
      break;
    }
    IL1Atom* cell = il1MakeList(nested, qvparseCheckConstraint(nested, constraintName, nullptr));
    // The first cell becomes the head kept in checks, and later cells are linked behind tail, so
    // the constraints stay in source order.
    tail = tail ? il1SetNext(tail, cell) : (checks = cell);
  }
  qvecPopContext(nested);
  IL1Atom* collation = nullptr;
  if (qvtpAcceptToken(context, kw::COLLATE)) {
    // A type that failed to parse counts as unknown, so COLLATE after it is reported as well. The
    // collation name is read in either case, which keeps the tokens in step.
    int32_t code = il1Kind(type) == QVNODE_DATATYPE_DEF ? il1SlotValue(type, 1) : QVTypeUnknown;
    if (code != QVTypeCharacter && code != QVTypeVarchar) {
      qvsesSemanticError(context, QVERR_COLLATE_ON_NON_CHARACTER, "COLLATE");
    }
    collation = qvparseQualifiedName(context);
  }
  return il1Make5(context, QVNODE_CREATE_DOMAIN, name, type, value, checks, collation);
}

IL1Atom* createCollation(QVExecuteContext* context) {
  IL1Atom* name = qvparseQualifiedName(context);
  qvparseExpect(context, qvkw::FOR, QVERR_FOR_EXPECTED);
  IL1Atom* characterSet = qvparseSimpleQualifiedName(context);
  qvparseExpect(context, qvkw::FROM, QVERR_FROM_EXPECTED);
  IL1Atom* source = nullptr;
  if (qvtpAcceptToken(context, kw::TRANSLATION)) {
    IL1Atom* translation = qvparseQualifiedName(context);
    IL1Atom* then = nullptr;
    if (qvtpAcceptToken(context, kw::THEN)) {
      qvparseExpect(context, kw::COLLATION, QVERR_FOR_EXPECTED);
      then = qvparseQualifiedName(context);
    }
    source = il1Make2(context, QVNODE_TRANSLATION_COLLATION, translation, then);
  } else if (qvtpAcceptToken(context, kw::DEFAULT)) {
  } else if (qvtpAcceptToken(context, kw::EXTERNAL)) {
    source = externalSource(context, QVNODE_EXTERNAL_COLLATION);
  } else if (qvtpAcceptToken(context, kw::DESC)) {
    if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
      source = il1Make1(context, QVNODE_DESC_COLLATION, qvparseQualifiedName(context));
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  } else {
    source = qvparseQualifiedName(context);
  }
  // The pad value is set once its first word is seen, even if the second is missing: NO PAD gives
  // 0, PAD SPACE gives 1, and neither gives -1.
  int32_t pad = QVPAD_NONE;
  if (qvtpAcceptToken(context, kw::NO)) {
    qvparseExpect(context, kw::PAD, QVERR_PAD_EXPECTED);
    pad = QVPAD_NO_PAD;
  } else if (qvtpAcceptToken(context, kw::PAD)) {
    qvparseExpect(context, kw::SPACE, QVERR_SPACE_EXPECTED);
    pad = QVPAD_SPACE;
  }
  return il1Make4(context, QVNODE_CREATE_COLLATION, name, characterSet, source, pad);
}

IL1Atom* createTranslation(QVExecuteContext* context) {
  IL1Atom* name = qvparseQualifiedName(context);
  qvparseExpect(context, qvkw::FOR, QVERR_FOR_EXPECTED);
  IL1Atom* from = qvparseSimpleQualifiedName(context);
  qvparseExpectWithText(context, qvkw::TO, QVERR_TO_EXPECTED, "TO");
  IL1Atom* to = qvparseSimpleQualifiedName(context);
  qvparseExpect(context, qvkw::FROM, QVERR_FROM_EXPECTED);
  IL1Atom* source = nullptr;
  if (qvtpAcceptToken(context, kw::EXTERNAL)) {
    source = externalSource(context, QVNODE_EXTERNAL_TRANSLATION);
  } else if (!qvtpAcceptToken(context, kw::IDENTITY)) {
    source = qvparseQualifiedName(context);
  }
  return il1Make4(context, QVNODE_CREATE_TRANSLATION, name, from, to, source);
}

IL1Atom* createUser(QVExecuteContext* context) {
  // A token that can be part of a name is read as an identifier, and anything else as a value
  // expression, so slot 1 may hold either kind of node.
  IL1Atom* user = qvparseIsNamePartToken(qvtpPeekToken(context)) ? qvparseIdentifier(context)
                                                                  : qvparseValueExpression(context);
  IL1Atom* schema = nullptr;
  if (qvtpAcceptToken(context, kw::DEFAULT)) {
    qvparseExpect(context, kw::SCHEMA, QVERR_SCHEMA_EXPECTED);
    schema = qvparseSchemaName(context);
  }
  return il1Make2(context, QVNODE_CREATE_USER, user, schema);
}

// One element after CREATE, or null (error reported) for none.
IL1Atom* schemaElement(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::TRANSLATE)) return createTranslation(context);
  uint16_t next = qvtpPeekToken(context);
  if (next == kw::FUNCTION || next == kw::PROCEDURE) return qvparseRoutineDefinition(context);
  for (uint16_t token : kw::kSchemaElements) {
    if (next == token) return qvparseCreate(context);
  }
  int32_t mark = qvtpMark(context);
  if (qvtpAcceptKeyword(context, "TRIGGER")) {
    // qvparseCreateTrigger reads the word TRIGGER itself, so the position goes back to before it.
    qvtpResetToMark(context, mark);
    return qvparseCreateTrigger(context);
  }
  qvsesSyntaxError(context, QVERR_SCHEMA_ELEMENT);
  return nullptr;
}

IL1Atom* createSchema(QVExecuteContext* context) {
  uint16_t next = qvtpPeekToken(context);
  // AUTHORIZATION is ruled out first, so that CREATE SCHEMA AUTHORIZATION ann is not read as a
  // schema called AUTHORIZATION.
  IL1Atom* name = next != kw::AUTHORIZATION && qvparseIsNamePartToken(next) ? qvparseSchemaName(context) : nullptr;
  IL1Atom* authorization = qvtpAcceptToken(context, kw::AUTHORIZATION) ? qvparseIdentifier(context) : nullptr;
  if (!name && !authorization) qvsesSemanticError(context, QVERR_SCHEMA_UNNAMED, nullptr);
  if (!name && authorization) {
    // A schema without a name takes that of its owner: AUTHORIZATION ann alone gives a schema name
    // node with a null first slot and the identifier ann in the second.
    name = il1Make2(context, QVNODE_SCHEMA_NAME, nullptr, il1MakeIdentifier(context, nullptr, il1NodeText(authorization)));
  }
  IL1Atom* characterSet = nullptr;
  if (qvtpAcceptToken(context, kw::DEFAULT)) {
    qvparseExpectWithText(context, qvkw::CHARACTER, QVERR_EXPECTED_WORD, "CHARACTER");
    qvparseExpect(context, qvkw::SET, QVERR_SET_EXPECTED);
    characterSet = qvparseSimpleQualifiedName(context);
  }
  IL1Atom* elements = nullptr;
  IL1Atom* tail = nullptr;
  // Elements follow one another with no separator. The loop ends at the end of the tokens, at a
  // semicolon, or at the first element that fails; those read before it stay in the list.
  for (;;) {
    uint16_t token = qvtpNextToken(context);
    if (token == QVTK_END_OF_TOKENS) break;
    if (token == QVTK_SEMICOLON) {
      // The semicolon ends the whole CREATE SCHEMA and is put back for the code that reads the
      // statement list.
      qvtpBackUp(context);
      break;
    }
    IL1Atom* element;
    if (token == qvkw::GRANT) {
      element = qvparseGrant(context);
    } else if (token == qvkw::CREATE) {
      element = schemaElement(context);
    } else {
      qvsesSyntaxError(context, QVERR_SCHEMA_ELEMENT);
      break;
    }
    if (!element) break;
    IL1Atom* cell = il1MakeList(context, element);
    tail = tail ? il1SetNext(tail, cell) : (elements = cell);
  }
  return il1Make4(context, QVNODE_CREATE_SCHEMA, name, authorization, characterSet, elements);
}

}  // namespace

IL1Atom* qvparseCreate(QVExecuteContext* context) {
  // The peek consumes nothing and a failed accept leaves the position alone, so next still holds
  // the first word in the later tests.
  uint16_t next = qvtpPeekToken(context);
  if (next == kw::GLOBAL || next == kw::LOCAL || next == qvkw::TABLE) return createTable(context);
  if (qvtpAcceptToken(context, kw::INDEX)) return createIndex(context);
  if (qvtpAcceptToken(context, qvkw::UNIQUE)) return createUniqueIndex(context);
  if (qvtpAcceptToken(context, kw::VIEW)) return createView(context);
  if (qvtpAcceptToken(context, kw::ASSERTION)) return createAssertion(context);
  if (qvtpAcceptToken(context, kw::SCHEMA)) return createSchema(context);
  if (qvtpAcceptToken(context, kw::DOMAIN)) return createDomain(context);
  if (qvtpAcceptToken(context, kw::COLLATION)) return createCollation(context);
  if (qvtpAcceptToken(context, kw::TRANSLATION)) return createTranslation(context);
  if (qvtpAcceptToken(context, qvkw::USER)) return createUser(context);
  if (qvtpAcceptToken(context, kw::GROUP)) return il1Make1(context, QVNODE_CREATE_GROUP, qvparseIdentifier(context));
  if (qvtpAcceptToken(context, qvkw::TRANSACTION)) {
    // The node is built even when LOG is missing; only the recorded error tells the difference.
    qvparseExpectWord(context, "LOG");
    return il1Make0(context, QVNODE_CREATE_TRANSACTION_LOG);
  }
  // The word is left for the statement list, which then reports the
  // missing separator.
  if (next == qvkw::CHARACTER) return il1Make0(context, QVNODE_CREATE_CHARACTER);
  if (qvtpAcceptKeyword(context, "PARTITION")) return qvparseCreatePartition(context);
  if (qvtpAcceptKeyword(context, "DISK")) return qvparseCreateDiskZone(context);
  if (next == kw::FUNCTION || next == kw::PROCEDURE) return qvparseRoutineDefinition(context);
  // PSEUDO and TRIGGER have no token code to peek at, so they are accepted by text and the
  // position is then reset, because createTable and qvparseCreateTrigger expect to read the word
  // themselves.
  int32_t mark = qvtpMark(context);
  if (qvtpAcceptKeyword(context, "PSEUDO")) {
    qvtpResetToMark(context, mark);
    return createTable(context);
  }
  if (qvtpAcceptKeyword(context, "TRIGGER")) {
    qvtpResetToMark(context, mark);
    return qvparseCreateTrigger(context);
  }
  qvsesSyntaxError(context, QVERR_CREATE_WHAT);
  return nullptr;
}

// LOCAL has already been taken by the caller, so reading starts at TEMPORARY. The name is a module
// name rather than a qualified one, and without ON COMMIT the rows are deleted at commit.
IL1Atom* qvparseDeclareTemporaryTable(QVExecuteContext* context) {
  qvparseExpect(context, kw::TEMPORARY, QVERR_TEMPORARY_EXPECTED);
  qvparseExpect(context, qvkw::TABLE, QVERR_TABLE_EXPECTED);
  IL1Atom* name = qvparseModuleName(context);
  QVTableElements elements;
  IL1Atom* columns = qvparseTableElementList(context, &elements, name);
  int32_t commit = onCommit(context, QVON_COMMIT_DELETE_ROWS);
  return il1Make5(context, QVNODE_DECLARE_LOCAL_TEMPORARY_TABLE, name, columns, elements.constraints, commit, 1);
}
