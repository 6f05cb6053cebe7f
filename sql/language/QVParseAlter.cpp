/*
 * Parses what follows the word ALTER and returns a parse tree node for the statement. The first
 * word picks a routine for the kind of object, which as a rule reads the object's name, then the
 * action word, then its operands, and stores them in a node whose kind stands for the action.
 * Optional parts that are absent become null or 0 slots. Errors are reported through the context
 * and several routines read on after one, so a node can come back with empty slots, while an
 * unknown action can yield null.
 */
#include "QVParseAlter.h"

#include "IL1Atom.h"
#include "QVContextNesting.h"
#include "QVParseCreate.h"
#include "QVParseDrop.h"
#include "QVParseExpressions.h"
#include "QVParseGrant.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseStorageStatements.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
// Compared with the token numbers that qvtpPeekToken returns, so they must agree with the
// tokenizer; a wrong one would silently match another word. DISK, ENCRYPTION and some others are
// matched by spelling through qvtpAcceptKeyword instead.
constexpr uint16_t CACHE = 26, COLLATE = 47, COLUMN = 52, CONSTRAINT = 61, DEFAULT = 90, DOMAIN = 100,
                   EXTERNAL = 114, GROUP = 133, IN = 139, INDEX = 140, IS = 153, MATCH = 167, NAME = 178, NO = 184,
                   PRESERVE = 213, PRIVILEGES = 217, SCHEMA = 239, SPACE = 254;
}  // namespace kw

// FALSE 0, TRUE 1, else syntax error 276 and -1.
int32_t truth(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, qvkw::FALSE)) return 0;
  if (qvtpAcceptToken(context, qvkw::TRUE)) return 1;
  qvsesSyntaxError(context, QVERR_TRUTH_EXPECTED);
  // Callers put the result straight into a node slot, so a node made after this error carries -1.
  return -1;
}

// A DROP followed by neither DEFAULT nor CONSTRAINT falls out of its block to the error at the
// end, with DROP itself already taken.
IL1Atom* alterDomain(QVExecuteContext* context) {
  IL1Atom* domain = qvparseQualifiedName(context);
  if (qvtpAcceptToken(context, qvkw::SET)) {
    // Only a peek, which leaves the word DEFAULT for qvparseDefaultClause. The null argument
    // stands where alterTableColumn passes its table; a domain has none.
    if (qvtpPeekToken(context) != kw::DEFAULT) qvsesSyntaxError(context, QVERR_DEFAULT_EXPECTED);
    return il1Make2(context, QVNODE_SET_DOMAIN_DEFAULT, domain, qvparseDefaultClause(context, nullptr));
  }
  if (qvtpAcceptToken(context, qvkw::ADD)) {
    // The constraint is parsed in a nested context of its own. Both paths below must reach
    // qvecPopContext, so a missing CHECK is reported without returning and leaves constraint null.
    QVExecuteContext* nested = qvecPushContext(context, QVMARK_DOMAIN);
    IL1Atom* name = qvtpAcceptToken(nested, kw::CONSTRAINT) ? qvparseQualifiedName(nested) : nullptr;
    IL1Atom* constraint = nullptr;
    // Without CHECK there is no constraint to add, named or not.
    if (qvtpAcceptToken(nested, qvkw::CHECK)) {
      constraint = qvparseCheckConstraint(nested, name, nullptr);
    } else {
      qvsesSemanticError(nested, QVERR_CHECK_EXPECTED, nullptr);
    }
    qvecPopContext(nested);
    return il1Make2(context, QVNODE_ADD_DOMAIN_CONSTRAINT, domain, constraint);
  }
  if (qvtpAcceptToken(context, qvkw::DROP)) {
    if (qvtpAcceptToken(context, kw::DEFAULT)) return il1Make1(context, QVNODE_DROP_DOMAIN_DEFAULT, domain);
    if (qvtpAcceptToken(context, kw::CONSTRAINT)) {
      return il1Make2(context, QVNODE_DROP_DOMAIN_CONSTRAINT, domain, qvparseQualifiedName(context));
    }
  }
  qvsesSyntaxError(context, QVERR_DOMAIN_ALTERATION);
  return nullptr;
}

IL1Atom* alterGroup(QVExecuteContext* context) {
  IL1Atom* group = qvparseIdentifier(context);
  // ADD USER and DROP USER differ only in the node kind, so it is chosen first and the rest is
  // read once for both.
  int kind;
  if (qvtpAcceptToken(context, qvkw::ADD)) {
    kind = QVNODE_ALTER_GROUP_ADD_USER;
  } else if (qvtpAcceptToken(context, qvkw::DROP)) {
    kind = QVNODE_ALTER_GROUP_DROP_USER;
  } else {
    qvsesSyntaxError(context, QVERR_GROUP_ALTERATION);
    return nullptr;
  }
  qvparseExpect(context, qvkw::USER, QVERR_USER_EXPECTED);
  return il1Make2(context, kind, group, qvparseIdentifier(context));
}

IL1Atom* alterIndex(QVExecuteContext* context) {
  IL1Atom* index = qvparseQualifiedName(context);
  qvparseExpect(context, qvkw::SET, QVERR_SET_EXPECTED);
  if (qvtpAcceptKeyword(context, "DISK")) return qvparseSetIndexDiskZone(context, index);
  // CACHE is only peeked at and left for qvparseCacheClause, while DISK above is taken before its
  // routine is called.
  if (qvtpPeekToken(context) == kw::CACHE) return qvparseCacheClause(context, QVNODE_INDEX_CACHE, index);
  if (qvtpAcceptToken(context, qvkw::PREPARE)) {
    return il1Make2(context, QVNODE_SET_PREPARE_INDEX, index, truth(context));
  }
  qvsesSyntaxError(context, QVERR_SET_WHAT);
  return nullptr;
}

// ADD after ALTER TABLE name.
IL1Atom* addToTable(QVExecuteContext* context, IL1Atom* table) {
  if (qvtpAcceptToken(context, kw::INDEX)) return qvcmplAddTavrineIndex(context, table);
  QVTableElements elements;
  // COLUMN is optional: a token that can be part of a name starts a column definition too, so "ADD
  // c INTEGER" reads like "ADD COLUMN c INTEGER". Whatever else follows is parsed as a table
  // constraint.
  if (qvtpAcceptToken(context, kw::COLUMN) || qvparseIsNamePartToken(qvtpPeekToken(context))) {
    IL1Atom* column = qvparseColumnDefinition(context, &elements, table);
    // The definition is parsed in a statement of its own because C++ leaves the order of argument
    // evaluation open; within one call, elements.constraints could be read before it is filled.
    return il1Make3(context, QVNODE_ADD_COLUMN, table, column, elements.constraints);
  }
  return il1Make2(context, QVNODE_ADD_TABLE_CONSTRAINT, table, qvparseTableConstraint(context, &elements));
}

// DROP after ALTER TABLE name.
IL1Atom* dropFromTable(QVExecuteContext* context, IL1Atom* table) {
  if (qvtpAcceptToken(context, kw::CONSTRAINT)) {
    // Read before the call below for the same reason: the name must be taken before the drop
    // behavior that follows it in the text.
    IL1Atom* name = qvparseQualifiedName(context);
    return il1Make3(context, QVNODE_DROP_TABLE_CONSTRAINT, table, name, qvparseDropBehavior(context));
  }
  if (qvtpAcceptKeyword(context, "ENCRYPTION")) return il1Make1(context, QVNODE_DROP_TABLE_ENCRYPTION, table);
  if (qvtpAcceptToken(context, kw::INDEX)) return qvcmplDropTavrineIndex(context, table);
  // The word is optional, so the result is ignored. ENCRYPTION was tried above, so a column of
  // that name needs "DROP COLUMN ENCRYPTION".
  qvtpAcceptToken(context, kw::COLUMN);
  IL1Atom* column = qvparseIdentifier(context);
  return il1Make3(context, QVNODE_DROP_COLUMN, table, column, qvparseDropBehavior(context));
}

// ALTER [COLUMN] column ... after ALTER TABLE name.
IL1Atom* alterTableColumn(QVExecuteContext* context, IL1Atom* table) {
  // Only a table given as a qualified name may have its column defaults altered; other node kinds
  // from qvparseTableName are reported here.
  if (il1Kind(table) != QVNODE_QUALIFIED_NAME) qvsesSemanticError(context, QVERR_MODULE_TABLE_ALTERED, nullptr);
  qvtpAcceptToken(context, kw::COLUMN);
  IL1Atom* column = qvparseIdentifier(context);
  if (qvtpAcceptToken(context, qvkw::DROP)) {
    qvparseExpect(context, kw::DEFAULT, QVERR_DEFAULT_EXPECTED);
    return il1Make2(context, QVNODE_DROP_COLUMN_DEFAULT, table, column);
  }
  if (qvtpAcceptToken(context, qvkw::SET)) {
    return il1Make3(context, QVNODE_SET_COLUMN_DEFAULT, table, column, qvparseDefaultClause(context, table));
  }
  qvsesSyntaxError(context, QVERR_TABLE_ALTERATION);
  return nullptr;
}

// Reads a cipher word, then KEY with an expression, or DEFAULT KEY. The key slot has three
// outcomes: the expression, a QVNODE_NULL node for DEFAULT KEY, and a null pointer when the word
// KEY is missing.
IL1Atom* setEncryption(QVExecuteContext* context, IL1Atom* table) {
  int32_t cipher = QVCIPHER_NONE;
  if (qvtpAcceptKeyword(context, "DES")) {
    cipher = QVCIPHER_DES;
  } else if (qvtpAcceptKeyword(context, "CCSC")) {
    cipher = QVCIPHER_CCSC;
  } else if (qvtpAcceptKeyword(context, "XOR")) {
    cipher = QVCIPHER_XOR;
  } else {
    // An unknown cipher word is taken, so the key clause still reads.
    qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "DES | XOR");
    // Only an identifier is skipped. When the cipher is left out and KEY comes at once, KEY must
    // stay for the test below.
    if (qvtpPeekToken(context) == QVTK_IDENTIFIER) qvtpNextToken(context);
  }
  IL1Atom* key = nullptr;
  bool defaultKey = qvtpAcceptToken(context, kw::DEFAULT);
  if (qvtpAcceptToken(context, QVTK_KEY)) {
    key = defaultKey ? il1Make0(context, QVNODE_NULL) : qvparseValueExpression(context);
  } else {
    qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "KEY");
  }
  return il1Make3(context, QVNODE_SET_TABLE_ENCRYPTION, table, cipher, key);
}

// SET after ALTER TABLE name.
IL1Atom* setOnTable(QVExecuteContext* context, IL1Atom* table) {
  // The three words are synonyms and lead to QVNODE_DOPE_CACHE; a bare CACHE below leads to
  // QVNODE_TABLE_CACHE.
  if (qvtpAcceptToken(context, qvkw::CHAR) || qvtpAcceptToken(context, qvkw::CHARACTER) ||
      qvtpAcceptKeyword(context, "STRING")) {
    return qvparseCacheClause(context, QVNODE_DOPE_CACHE, table);
  }
  if (qvtpPeekToken(context) == kw::CACHE) return qvparseCacheClause(context, QVNODE_TABLE_CACHE, table);
  if (qvtpAcceptKeyword(context, "DISK")) return qvparseSetTableDiskZone(context, table);
  if (qvtpAcceptToken(context, kw::PRESERVE)) {
    return il1Make2(context, QVNODE_SET_PRESERVE_TABLE, table, truth(context));
  }
  if (qvtpAcceptToken(context, qvkw::PREPARE)) {
    return il1Make2(context, QVNODE_SET_PREPARE_TABLE, table, truth(context));
  }
  if (qvtpAcceptToken(context, kw::DEFAULT)) {
    // Stays 0 when PRIVILEGES is missing, and the USER clause is still read. Without USER the user
    // slot is null.
    int32_t mask = 0;
    if (qvparseExpect(context, kw::PRIVILEGES, QVERR_PRIVILEGES_EXPECTED)) mask = qvparseRowPrivileges(context);
    IL1Atom* user = qvtpAcceptToken(context, qvkw::USER) ? qvparseIdentifier(context) : nullptr;
    return il1Make3(context, QVNODE_SET_DEFAULT_PRIVILEGES, table, user, mask);
  }
  if (qvtpAcceptToken(context, kw::INDEX)) {
    // PRESERVE TIME gives 1 and PRESERVE SPACE gives 0. The empty branch skips both words when
    // PRESERVE is missing, so that mistake is not reported twice.
    int32_t preserve = 0;
    if (!qvparseExpect(context, kw::PRESERVE, QVERR_SET_WHAT)) {
    } else if (qvtpAcceptToken(context, qvkw::TIME)) {
      preserve = 1;
    } else if (!qvtpAcceptToken(context, kw::SPACE)) {
      qvsesSyntaxError(context, QVERR_SPACE_EXPECTED);
    }
    return il1Make2(context, QVNODE_SET_INDEX_PRESERVE, table, preserve);
  }
  if (qvtpAcceptToken(context, kw::COLUMN)) {
    // "SET COLUMN NO MATCH" stores 1 and "SET COLUMN MATCH" 0. Without MATCH no list is read and
    // columns stays null.
    int32_t no = qvtpAcceptToken(context, kw::NO) ? 1 : 0;
    IL1Atom* columns = nullptr;
    if (qvparseExpectWithText(context, kw::MATCH, QVERR_EXPECTED_WORD, "MATCH")) {
      columns = qvparseColumnNameList(context, 1);
    }
    return il1Make3(context, QVNODE_SET_COLUMN_MATCH, table, no, columns);
  }
  if (qvtpAcceptKeyword(context, "ENCRYPTION")) return setEncryption(context, table);
  qvsesSyntaxError(context, QVERR_TABLE_ALTERATION);
  return nullptr;
}

// Takes two shapes, "NAME old TO new" and a table followed by an action word, so NAME has to be
// tried before a table name is read.
IL1Atom* alterTable(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::NAME)) {
    IL1Atom* from = qvparseQualifiedName(context);
    qvparseExpectWithText(context, qvkw::TO, QVERR_TO_EXPECTED, "TO");
    return il1Make2(context, QVNODE_RENAME_TABLE, from, qvparseQualifiedName(context));
  }
  IL1Atom* table = qvparseTableName(context);
  if (qvtpAcceptToken(context, qvkw::ADD)) return addToTable(context, table);
  if (qvtpAcceptToken(context, qvkw::DROP)) return dropFromTable(context, table);
  if (qvtpAcceptToken(context, qvkw::UPDATE)) {
    if (qvtpAcceptToken(context, kw::INDEX)) return qvcmplUpdateTavrineIndex(context, table);
    qvsesSyntaxError(context, QVERR_TRUTH_EXPECTED);
  }
  if (qvtpAcceptToken(context, qvkw::ALTER)) return alterTableColumn(context, table);
  if (qvtpAcceptToken(context, qvkw::SET)) return setOnTable(context, table);
  qvsesSyntaxError(context, QVERR_TABLE_ALTERATION);
  return nullptr;
}

// The child order depends on the action: the password form stores the user first, the two DEFAULT
// forms store the schema or group first and the user second. Code that reads these nodes must go
// by their kind.
IL1Atom* alterUser(QVExecuteContext* context) {
  IL1Atom* user = qvparseIdentifier(context);
  qvparseExpect(context, qvkw::SET, QVERR_SET_EXPECTED);
  // SET PASSWORD is taken as well as the older SET PASSWD.
  if (qvtpAcceptToken(context, QVTK_PASSWD) || qvtpAcceptKeyword(context, "PASSWORD")) {
    if (qvtpPeekToken(context) != QVTK_STRING) qvsesSyntaxError(context, QVERR_STRING_EXPECTED);
    IL1Atom* password = nullptr;
    // The token has to be taken before its text is asked for. At the end of the tokens there is no
    // text and password stays null.
    if (qvtpNextToken(context) != QVTK_END_OF_TOKENS) {
      password = il1MakeString(context, nullptr, qvtpTokenText(context));
    }
    return il1Make2(context, QVNODE_ALTER_USER_SET_PASSWORD, user, password);
  }
  qvparseExpect(context, kw::DEFAULT, QVERR_DEFAULT_EXPECTED);
  if (qvtpAcceptToken(context, kw::SCHEMA)) {
    return il1Make2(context, QVNODE_ALTER_USER_SET_DEFAULT_SCHEMA, qvparseSchemaName(context), user);
  }
  // SCHEMA was tried just above, so a word other than GROUP is reported as a missing SCHEMA, and
  // an identifier is read all the same.
  qvparseExpect(context, kw::GROUP, QVERR_SCHEMA_EXPECTED);
  return il1Make2(context, QVNODE_ALTER_USER_SET_DEFAULT_GROUP, qvparseIdentifier(context), user);
}

IL1Atom* alterColumn(QVExecuteContext* context) {
  uint16_t next = qvtpPeekToken(context);
  IL1Atom *table, *column;
  // NAME is tested first so that the rename form wins even if NAME also passes as part of a name.
  // A token that cannot start a name takes this branch too, where the missing NAME is reported.
  if (next == kw::NAME || !qvparseIsNamePartToken(next)) {
    qvparseExpect(context, kw::NAME, QVERR_NAME_WORD_EXPECTED);
    qvparseColumnReference(context, &table, &column);
    qvparseExpectWithText(context, qvkw::TO, QVERR_TO_EXPECTED, "TO");
    return il1Make3(context, QVNODE_RENAME_COLUMN, table, column, qvparseIdentifier(context));
  }
  qvparseColumnReference(context, &table, &column);
  qvparseExpectWithText(context, qvkw::TO, QVERR_TO_EXPECTED, "TO");
  // "t.c TO INTEGER" leaves the collation null, "t.c TO COLLATE x" leaves the type null, and a
  // type followed by COLLATE fills both.
  IL1Atom* type = qvtpPeekToken(context) == kw::COLLATE ? nullptr : qvparseDataType(context);
  IL1Atom* collation = qvtpAcceptToken(context, kw::COLLATE) ? qvparseQualifiedName(context) : nullptr;
  return il1Make4(context, QVNODE_ALTER_COLUMN, table, column, type, collation);
}

// WITH NAME name, or a name alone.
IL1Atom* textIndexName(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, qvkw::WITH)) {
    qvparseExpectWithText(context, kw::NAME, QVERR_EXPECTED_WORD, "NAME");
  }
  // The offending token stays unread and the name slot of the caller's node becomes null.
  if (!qvparseIsNamePartToken(qvtpPeekToken(context)) && qvtpPeekToken(context) != QVTK_UNDERSCORE_NAME) {
    qvsesSyntaxError(context, QVERR_NAME_EXPECTED);
    return nullptr;
  }
  return qvparseQualifiedName(context);
}

// [STOP WORDS IN (column reference | values)]
IL1Atom* stopWords(QVExecuteContext* context) {
  if (!qvtpAcceptKeyword(context, "STOP")) return nullptr;
  qvparseExpectWord(context, "WORDS");
  qvparseExpectWithText(context, kw::IN, QVERR_EXPECTED_WORD, "IN");
  // The first token decides: a part of a name means a column reference, which must include its
  // table as in t.c, and anything else starts a list of values.
  if (qvparseIsNamePartToken(qvtpPeekToken(context))) {
    IL1Atom *table, *column;
    qvparseColumnReference(context, &table, &column);
    return il1Make2(context, QVNODE_STOP_WORDS_COLUMN, table, column);
  }
  IL1Atom* values = nullptr;
  IL1Atom* tail = nullptr;
  // The first pass sets values and tail to the same cell; later passes append behind tail, so
  // values stays at the head and 1, 2, 3 keep their order. This relies on il1SetNext returning the
  // cell it linked.
  do {
    IL1Atom* cell = il1MakeList(context, qvparseValueExpression(context));
    tail = tail ? il1SetNext(tail, cell) : (values = cell);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return il1Make1(context, QVNODE_STOP_WORDS_VALUES, values);
}

// [BLOCK SIZE value]
IL1Atom* blockSize(QVExecuteContext* context) {
  // Nothing is read when the word is absent, so callers can try the clause unconditionally, as
  // with stopWords.
  if (!qvtpAcceptKeyword(context, "BLOCK")) return nullptr;
  qvparseExpectWithText(context, qvkw::SIZE, QVERR_EXPECTED_WORD, "SIZE");
  return qvparseSearchCondition(context);
}

}  // namespace

// Each test takes its word only when it matches, so the routine called starts right behind that
// word and a failed test leaves the token for the next.
IL1Atom* qvparseAlter(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::DOMAIN)) return alterDomain(context);
  if (qvtpAcceptToken(context, kw::GROUP)) return alterGroup(context);
  if (qvtpAcceptToken(context, kw::INDEX)) return alterIndex(context);
  if (qvtpAcceptToken(context, qvkw::TABLE)) return alterTable(context);
  if (qvtpAcceptToken(context, qvkw::USER)) return alterUser(context);
  if (qvtpAcceptToken(context, kw::COLUMN)) return alterColumn(context);
  if (qvtpAcceptKeyword(context, "DEVICE")) return qvparseAlterDevice(context);
  if (qvtpAcceptKeyword(context, "DISK")) return qvparseAlterDiskZone(context);
  if (qvtpAcceptKeyword(context, "PARTITION")) return qvparseAlterPartition(context);
  qvsesSyntaxError(context, QVERR_ALTER_WHAT);
  return nullptr;
}

// Reads a qualified name and shifts it by one place: the last part is the column, and the parts
// held in catalog and schema become the table's schema and name. "s.t.c" gives column c and the
// table node (null, s, t); "t.c" gives (null, null, t). A bare "c" raises the error and leaves
// *table null with *column set.
void qvparseColumnReference(QVExecuteContext* context, IL1Atom** table, IL1Atom** column) {
  IL1Atom* name = qvparseQualifiedName(context);
  IL1Atom* catalog = il1Child(name, 1);
  IL1Atom* schema = il1Child(name, 2);
  *column = il1Child(name, 3);
  *table = nullptr;
  if (!schema) {
    qvsesSyntaxError(context, QVERR_COLUMN_WITHOUT_TABLE);
  } else {
    *table = il1Make3(context, QVNODE_QUALIFIED_NAME, nullptr, catalog, schema);
  }
}

// The clauses are read in one fixed order, and each optional one is tested only where it may
// stand. One written out of place is not taken here and stays in the token stream.
IL1Atom* qvcmplAddTavrineIndex(QVExecuteContext* context, IL1Atom* table) {
  IL1Atom* name = textIndexName(context);
  IL1Atom* options = nullptr;
  if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    options = qvparseSearchCondition(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  qvparseExpectWithText(context, qvkw::ON, QVERR_EXPECTED_WORD, "ON");
  int32_t held = qvtpAcceptToken(context, kw::EXTERNAL) ? QVTEXT_EXTERNAL : QVTEXT_HELD;
  IL1Atom* column = qvparseIdentifier(context);
  IL1Atom* collation = qvtpAcceptToken(context, kw::COLLATE) ? qvparseQualifiedName(context) : nullptr;
  // Also the mode when there is no TYPE clause, with typeValue null. TYPE IN fills typeColumn, and
  // TYPE with a plain value fills typeValue.
  int32_t typeMode = QVTEXT_TYPE_VALUE;
  IL1Atom* typeColumn = nullptr;
  IL1Atom* typeValue = nullptr;
  if (qvtpAcceptToken(context, qvkw::TYPE)) {
    if (qvtpAcceptToken(context, kw::IN)) {
      typeMode = QVTEXT_TYPE_IN_COLUMN;
      typeColumn = qvparseIdentifier(context);
    } else if (qvtpAcceptToken(context, kw::IS)) {
      // Refused whatever follows: no statement holds this mode.
      typeMode = QVTEXT_TYPE_IS;
      typeValue = qvparseSearchCondition(context);
      qvsesSyntaxError(context, QVERR_RIGHT_PAREN);
    } else {
      typeValue = qvparseSearchCondition(context);
    }
  }
  IL1Atom* stop = stopWords(context);
  // Null stands where alterIndex passes its index; here the clause is one slot of the larger node.
  IL1Atom* cache = qvparseCacheClause(context, QVNODE_INDEX_CACHE, nullptr);
  IL1Atom* block = blockSize(context);
  IL1Atom* node = il1MakeN(context, QVNODE_ADD_TEXT_INDEX, 12);
  // Slot order is not reading order: the collation is read before the type but goes last. Children
  // count from 1, so table is child 1 and collation child 12. The two literal 12s and this list
  // must change together.
  const IL1Value slots[] = {table, options, name, column, held, typeMode, typeColumn, typeValue, stop, cache, block,
                            collation};
  for (int i = 0; i < 12; i++) il1SetChild(node, i + 1, slots[i]);
  return node;
}

// Takes the name in the same forms as ADD INDEX, since both go through textIndexName.
IL1Atom* qvcmplDropTavrineIndex(QVExecuteContext* context, IL1Atom* table) {
  return il1Make2(context, QVNODE_DROP_TEXT_INDEX, table, textIndexName(context));
}

IL1Atom* qvcmplUpdateTavrineIndex(QVExecuteContext* context, IL1Atom* table) {
  IL1Atom* name = nullptr;
  if (qvparseIsNamePartToken(qvtpPeekToken(context))) {
    name = qvparseQualifiedName(context);
  } else {
    qvsesSyntaxError(context, QVERR_NAME_EXPECTED);
  }
  // Read here as block, stop words, cache, while the node holds stop words, cache, block. The
  // calls stay separate statements so that reading follows the text and not the slots.
  IL1Atom* block = blockSize(context);
  IL1Atom* stop = stopWords(context);
  IL1Atom* cache = qvparseCacheClause(context, QVNODE_INDEX_CACHE, nullptr);
  return il1Make5(context, QVNODE_UPDATE_TEXT_INDEX, table, name, stop, cache, block);
}
