/*
 * Turns parsed ALTER statements, and a few related ones, back into SQL text. The table at the end
 * pairs each statement kind with a writer, and qvgsqlAlterationTexts hands that table out for
 * dispatch by kind. A writer gets the context and one statement node, reads its operands by fixed
 * slot number and appends words to the context in the order they are to be read. Writers return
 * nothing; a tree that cannot be written is reported through qvgsqlFail. Slot numbers are a
 * contract with the code that builds the nodes, so changing one there means changing it here.
 */
#include "QVGenerateAlteration.h"

#include <array>

#include "IL1Atom.h"
#include "QVGenerateDefinitions.h"
#include "QVGenerateInternal.h"
#include "QVParseAlter.h"
#include "QVParseCreate.h"
#include "QVParseDrop.h"
#include "QVParseGrant.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseTableDefinitions.h"

using namespace qvgsql;

namespace {

// For a slot that holds a possibly qualified name, such as a table, domain or constraint; name()
// is for a slot that holds one plain identifier.
void qname(QVExecuteContext* context, const IL1Atom* node, int slot) {
  qvgsqlAppendQualifiedName(context, gsChild(context, node, slot));
}

void name(QVExecuteContext* context, const IL1Atom* node, int slot) {
  qvgsqlAppendQuotedName(context, gsChild(context, node, slot));
}

// Exactly 1 gives TRUE; every other value, not just 0, gives FALSE.
void truth(QVExecuteContext* context, int32_t value) {
  if (value == 1) {
    word(context, "TRUE");
  } else {
    word(context, "FALSE");
  }
}

// One of the two words is written in every case, so the text does not lean on the reader's
// default. Anything but QVDROP_RESTRICT counts as CASCADE.
void behaviour(QVExecuteContext* context, int32_t flag) {
  if (flag != QVDROP_RESTRICT) {
    word(context, " CASCADE");
  } else {
    word(context, " RESTRICT");
  }
}

// Shared opening for the table statements, with the table in slot 1. It ends without a space, so
// whatever a caller appends next has to start with one.
void alterTable(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER TABLE ");
  qname(context, node, 1);
}

void alterIndex(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER INDEX ");
  qname(context, node, 1);
}

void alterDomain(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER DOMAIN ");
  qname(context, node, 1);
}

// ---- Domains

void addDomainConstraint(QVExecuteContext* context, const IL1Atom* node) {
  // ADD has no trailing space because qvgsqlConstraint starts each of its clauses with one; adding
  // a space here would double it.
  alterDomain(context, node);
  word(context, " ADD");
  if (const IL1Atom* constraint = gsChild(context, node, 2)) qvgsqlConstraint(context, constraint);
}

void setDomainDefault(QVExecuteContext* context, const IL1Atom* node) {
  alterDomain(context, node);
  word(context, " SET DEFAULT ");
  const IL1Atom* value = gsChild(context, node, 2);
  // A unique-value default is shortened to the single word UNIQUE, where the statement of that
  // kind would be written as SELECT UNIQUE FROM and a table. Every other default is an ordinary
  // expression.
  if (il1Kind(value) == kSelectUnique) {
    word(context, "UNIQUE");
  } else {
    qvgsqlExpression(context, value);
  }
}

void dropDomainConstraint(QVExecuteContext* context, const IL1Atom* node) {
  alterDomain(context, node);
  word(context, " DROP CONSTRAINT ");
  // The constraint goes out as a qualified name, and unlike the table form no CASCADE or RESTRICT
  // follows.
  qname(context, node, 2);
}

void dropDomainDefault(QVExecuteContext* context, const IL1Atom* node) {
  alterDomain(context, node);
  word(context, " DROP DEFAULT");
}

// ---- Tables and columns

void addTableConstraint(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " ADD");
  // As with domains, the constraint text brings its own leading space.
  qvgsqlConstraint(context, gsChild(context, node, 2));
}

void dropTableConstraint(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " DROP CONSTRAINT ");
  qname(context, node, 2);
  // Slot 3 holds the drop behaviour, here and in dropColumn.
  behaviour(context, gsSlot(context, node, 3));
}

void dropColumn(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " DROP COLUMN ");
  name(context, node, 2);
  behaviour(context, gsSlot(context, node, 3));
}

void dropColumnDefault(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " ALTER COLUMN ");
  name(context, node, 2);
  word(context, " DROP DEFAULT");
}

void setColumnDefault(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " ALTER COLUMN ");
  name(context, node, 2);
  // No space after SET: the default clause is appended directly, just as columnDefinition appends
  // it directly after a type.
  word(context, " SET");
  qvgsqlDefaultClause(context, gsChild(context, node, 3));
}

// The word NAME after TABLE sets a rename apart from the other ALTER TABLE forms, so alterTable
// cannot supply the opening. Both the old and the new name may be qualified.
void renameTable(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER TABLE NAME ");
  qname(context, node, 1);
  word(context, " TO ");
  qname(context, node, 2);
}

// table.column of ALTER COLUMN.
void columnReference(QVExecuteContext* context, const IL1Atom* node) {
  qname(context, node, 1);
  qvgsqlPutChar(context, '.');
  name(context, node, 2);
}

void renameColumn(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER COLUMN NAME ");
  columnReference(context, node);
  word(context, " TO ");
  // The new name is a bare column name, since a rename cannot move the column to another table:
  // ALTER COLUMN NAME t.a TO b.
  name(context, node, 3);
}

// Type (slot 3) and collation (slot 4) are each optional. With both the tail reads TO type COLLATE
// c, with only a collation TO COLLATE c, and with only a type it stops after the type.
void alterColumn(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER COLUMN ");
  columnReference(context, node);
  word(context, " TO ");
  const IL1Atom* collation = gsChild(context, node, 4);
  if (const IL1Atom* type = gsChild(context, node, 3)) {
    // A qualified name in the type slot is written as a name; any other node is a built-up data
    // type and needs qvgsqlDataType.
    if (il1Kind(type) == kQualifiedName) {
      qvgsqlAppendQualifiedName(context, type);
    } else {
      qvgsqlDataType(context, type);
    }
    // The separator depends on both parts being there. Without the test, a type on its own would
    // leave a trailing space.
    if (collation) qvgsqlPutChar(context, ' ');
  }
  if (collation) {
    word(context, "COLLATE ");
    qvgsqlAppendQualifiedName(context, collation);
  }
}

void setColumnMatch(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " SET COLUMN ");
  // Only 1 in slot 2 gives NO MATCH; any other value gives plain MATCH. The column list follows
  // without a space.
  if (gsSlot(context, node, 2) == 1) word(context, "NO ");
  word(context, "MATCH");
  qvgsqlColumnList(context, gsChild(context, node, 3));
}

// Slots are not in text order: the mask is in slot 3 and is written first, the optional user is in
// slot 2 and comes last. Without a user the statement ends at the closing parenthesis.
void setDefaultPrivileges(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " SET DEFAULT PRIVILEGES(");
  qvgsqlPrivilegeMask(context, gsSlot(context, node, 3));
  qvgsqlPutChar(context, ')');
  if (gsChild(context, node, 2)) {
    word(context, " USER ");
    name(context, node, 2);
  }
}

void setIndexPreserve(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " SET INDEX PRESERVE ");
  // Zero means SPACE and any other value means TIME.
  if (gsSlot(context, node, 2) != 0) {
    word(context, "TIME");
  } else {
    word(context, "SPACE");
  }
}

void setPreserveTable(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " SET PRESERVE ");
  truth(context, gsSlot(context, node, 2));
}

void setPrepareTable(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " SET PREPARE ");
  truth(context, gsSlot(context, node, 2));
}

void setPrepareIndex(QVExecuteContext* context, const IL1Atom* node) {
  alterIndex(context, node);
  word(context, " SET PREPARE ");
  truth(context, gsSlot(context, node, 2));
}

void setTableCache(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  // The statement node doubles as the cache clause node: slot 1 is the table and slots 2 to 4 are
  // the cache numbers, so the same node is passed on. The result is ALTER TABLE t SET CACHE(...).
  qvgsqlCacheClause(context, node, " SET");
}

void setIndexCache(QVExecuteContext* context, const IL1Atom* node) {
  alterIndex(context, node);
  qvgsqlCacheClause(context, node, " SET");
}

void setDopeCache(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " SET CHARACTER");
  // CHARACTER has to stand between SET and CACHE, so SET is written here and the clause gets an
  // empty leading word.
  qvgsqlCacheClause(context, node, "");
}

void dropTableEncryption(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " DROP ENCRYPTION");
}

// The key reaches the logs and error texts, so it is shown only as '*****'
// unless the text is for replay.
void setTableEncryption(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " SET ENCRYPTION ");
  switch (gsSlot(context, node, 2)) {
    case QVCIPHER_DES: word(context, "DES"); break;
    case QVCIPHER_CCSC: word(context, "CCSC"); break;
    // Any cipher code other than the two above is written as XOR.
    default: word(context, "XOR"); break;
  }
  const IL1Atom* key = gsChild(context, node, 3);
  // Three cases end differently: no key node stops after the cipher, a null literal gives DEFAULT
  // KEY, and any other node gives a KEY clause.
  if (!key) return;
  if (il1Kind(key) == kNull) {
    word(context, " DEFAULT KEY");
    return;
  }
  word(context, " KEY ");
  qvgsqlAppendSecret(context, nullptr);
}

// ---- Full-text indexes

void dropTextIndex(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " DROP INDEX ");
  qname(context, node, 2);
}

void blockSize(QVExecuteContext* context, const IL1Atom* value) {
  // An index without a block size gets no clause, so callers pass the slot unchecked.
  if (!value) return;
  word(context, " BLOCK SIZE ");
  qvgsqlExpression(context, value);
}

void updateTextIndex(QVExecuteContext* context, const IL1Atom* node) {
  alterTable(context, node);
  word(context, " UPDATE INDEX ");
  qname(context, node, 2);
  // Slot order and text order differ here: slot 5 is written before slots 3 and 4.
  blockSize(context, gsChild(context, node, 5));
  qvgsqlAppendStopWordsClause(context, gsChild(context, node, 3));
  qvgsqlCacheClause(context, gsChild(context, node, 4), "");
}

// Writes the optional clauses in the order options, column, collation, type, stop words, cache,
// block size. The block size comes last here, while updateTextIndex puts it first, so the two
// tails cannot be merged. All checks run before the first word is appended, so a rejected node
// adds no partial statement.
void addTextIndex(QVExecuteContext* context, const IL1Atom* node) {
  const IL1Atom* indexName = gsChild(context, node, 3);
  const IL1Atom* typeColumn = gsChild(context, node, 7);
  const IL1Atom* typeValue = gsChild(context, node, 8);
  int32_t mode = gsSlot(context, node, 6);
  // The reader never builds these; a stored tree that holds one is damaged.
  if (!indexName || (typeColumn && typeValue) || (mode == QVTEXT_TYPE_IN_COLUMN && !typeColumn) ||
      (mode != QVTEXT_TYPE_IN_COLUMN && mode != QVTEXT_TYPE_VALUE)) {
    qvgsqlFail(context, "a full-text index has no name or no readable type clause");
    return;
  }
  alterTable(context, node);
  word(context, " ADD INDEX ");
  qvgsqlAppendQualifiedName(context, indexName);
  // The options expression stands in parentheses directly after the index name and is left out as
  // a whole when absent.
  if (const IL1Atom* options = gsChild(context, node, 2)) {
    qvgsqlPutChar(context, '(');
    qvgsqlExpression(context, options);
    qvgsqlPutChar(context, ')');
  }
  word(context, " ON ");
  // Only QVTEXT_HELD goes unmarked; every other storage code is written as EXTERNAL.
  if (gsSlot(context, node, 5) != QVTEXT_HELD) word(context, "EXTERNAL ");
  name(context, node, 4);
  if (const IL1Atom* collation = gsChild(context, node, 12)) {
    word(context, " COLLATE ");
    qvgsqlAppendQualifiedName(context, collation);
  }
  // The check above guarantees a type column in this mode. In the other mode the value is
  // optional, and without it no TYPE clause appears.
  if (mode == QVTEXT_TYPE_IN_COLUMN) {
    word(context, " TYPE IN ");
    qvgsqlAppendQuotedName(context, typeColumn);
  } else if (typeValue) {
    word(context, " TYPE ");
    qvgsqlExpression(context, typeValue);
  }
  qvgsqlAppendStopWordsClause(context, gsChild(context, node, 9));
  qvgsqlCacheClause(context, gsChild(context, node, 10), "");
  blockSize(context, gsChild(context, node, 11));
}

// ---- Users and groups

void alterGroup(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER GROUP ");
  name(context, node, 1);
  // One writer serves two kinds. The else branch is right only because the table sends it nothing
  // but the add and drop kinds.
  if (il1Kind(node) == QVNODE_ALTER_GROUP_ADD_USER) {
    word(context, " ADD USER ");
  } else {
    word(context, " DROP USER ");
  }
  name(context, node, 2);
}

void setPassword(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER USER ");
  name(context, node, 1);
  word(context, " SET PASSWD ");
  qvgsqlAppendSecret(context, gsText(context, gsChild(context, node, 2)));
}

void setDefaultGroup(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER USER ");
  // The user is in slot 2 and the group in slot 1, the reverse of the text order.
  name(context, node, 2);
  word(context, " SET DEFAULT GROUP ");
  name(context, node, 1);
}

void setDefaultSchema(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER USER ");
  const IL1Atom* user = gsChild(context, node, 2);
  // An identifier is quoted as a name. Any other node goes out as an expression, since quoting
  // would make a name of it.
  if (il1Kind(user) == kIdentifier) {
    qvgsqlAppendQuotedName(context, user);
  } else {
    qvgsqlExpression(context, user);
  }
  word(context, " SET DEFAULT SCHEMA ");
  const IL1Atom* schema = gsChild(context, node, 1);
  // Only a schema name node has the catalog and schema slots read below, so any other node is
  // written whole as an expression and the function ends here.
  if (il1Kind(schema) != QVNODE_SCHEMA_NAME) {
    qvgsqlExpression(context, schema);
    return;
  }
  if (const IL1Atom* catalog = gsChild(context, schema, 1)) {
    qvgsqlAppendQuotedName(context, catalog);
    qvgsqlPutChar(context, '.');
  }
  name(context, schema, 2);
}

// ---- Locking and pseudo tables

void testAndSetLocking(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "TEST AND SET LOCKING ON ");
  qname(context, node, 1);
  // The condition is optional; without one the statement ends after the table name and no empty
  // parentheses are written.
  if (const IL1Atom* condition = gsChild(context, node, 2)) {
    qvgsqlPutChar(context, '(');
    qvgsqlExpression(context, condition);
    qvgsqlPutChar(context, ')');
  }
}

void createPseudoTable(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE PSEUDO ");
  if (const IL1Atom* pseudo = gsChild(context, node, 5)) {
    static constexpr const char* kKinds[] = {"SPELLING", "INDEXWORDS", "STOPWORDS"};
    // The kind is checked before it is used as an index. The array needs the three kind constants
    // to be consecutive and in the order SPELLING, INDEXWORDS, STOPWORDS; a new kind needs both a
    // new word and a new upper bound.
    int32_t kind = gsSlot(context, pseudo, 2);
    if (kind < QVPSEUDO_SPELLING || kind > QVPSEUDO_STOPWORDS) {
      // The reader refuses any other word, so no text reads back as it.
      qvgsqlFail(context, "a pseudo table is of no known kind");
      return;
    }
    qvgsqlPutChar(context, '(');
    qname(context, pseudo, 1);
    word(context, ", ");
    qvgsqlAppendString(context, kKinds[kind - QVPSEUDO_SPELLING]);
    qvgsqlPutChar(context, ')');
  }
  // The rest is an ordinary table definition read from the same node, giving for example CREATE
  // PSEUDO (t, SPELLING) TABLE p(...).
  qvgsqlCreateTable(context, " TABLE", node);
}

// A writer is reached only through its row here, so a new statement kind needs one. The group
// writer appears twice and tells its kinds apart itself; GRANT and ADD COLUMN use writers defined
// elsewhere.
constexpr QVStatementText kTexts[] = {
    {QVNODE_ALTER_USER_SET_DEFAULT_SCHEMA, setDefaultSchema},
    {QVNODE_GRANT, qvgsqlGrant},
    {QVNODE_SET_DOMAIN_DEFAULT, setDomainDefault},
    {QVNODE_ADD_DOMAIN_CONSTRAINT, addDomainConstraint},
    {QVNODE_DROP_DOMAIN_CONSTRAINT, dropDomainConstraint},
    {QVNODE_DROP_DOMAIN_DEFAULT, dropDomainDefault},
    {QVNODE_ADD_COLUMN, qvgsqlAddColumn},
    {QVNODE_DROP_COLUMN, dropColumn},
    {QVNODE_DROP_COLUMN_DEFAULT, dropColumnDefault},
    {QVNODE_SET_COLUMN_DEFAULT, setColumnDefault},
    {QVNODE_ADD_TABLE_CONSTRAINT, addTableConstraint},
    {QVNODE_DROP_TABLE_CONSTRAINT, dropTableConstraint},
    {QVNODE_RENAME_TABLE, renameTable},
    {QVNODE_RENAME_COLUMN, renameColumn},
    {QVNODE_TABLE_CACHE, setTableCache},
    {QVNODE_SET_PRESERVE_TABLE, setPreserveTable},
    {QVNODE_SET_PREPARE_TABLE, setPrepareTable},
    {QVNODE_ALTER_GROUP_ADD_USER, alterGroup},
    {QVNODE_ALTER_GROUP_DROP_USER, alterGroup},
    {QVNODE_ALTER_USER_SET_DEFAULT_GROUP, setDefaultGroup},
    {QVNODE_SET_DEFAULT_PRIVILEGES, setDefaultPrivileges},
    {QVNODE_SET_INDEX_PRESERVE, setIndexPreserve},
    {QVNODE_INDEX_CACHE, setIndexCache},
    {QVNODE_SET_PREPARE_INDEX, setPrepareIndex},
    {QVNODE_ALTER_USER_SET_PASSWORD, setPassword},
    {QVNODE_ALTER_COLUMN, alterColumn},
    {QVNODE_SET_COLUMN_MATCH, setColumnMatch},
    {QVNODE_ADD_TEXT_INDEX, addTextIndex},
    {QVNODE_DROP_TEXT_INDEX, dropTextIndex},
    {QVNODE_UPDATE_TEXT_INDEX, updateTextIndex},
    {QVNODE_DOPE_CACHE, setDopeCache},
    {QVNODE_TEST_AND_SET_LOCKING, testAndSetLocking},
    {QVNODE_CREATE_PSEUDO_TABLE, createPseudoTable},
    {QVNODE_DROP_TABLE_ENCRYPTION, dropTableEncryption},
    {QVNODE_SET_TABLE_ENCRYPTION, setTableEncryption},
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::span<const QVStatementText> qvgsqlAlterationTexts() { return kTexts; }

void qvgsqlAppendStopWordsClause(QVExecuteContext* context, const IL1Atom* node) {
  if (!node) return;
  word(context, " STOP WORDS IN ");
  // A column source is written as table.column from slots 1 and 2; any other kind is taken to hold
  // a value list in slot 1.
  if (il1Kind(node) == QVNODE_STOP_WORDS_COLUMN) {
    qname(context, node, 1);
    qvgsqlPutChar(context, '.');
    name(context, node, 2);
  } else {
    appendValueList(context, gsChild(context, node, 1), ", ");
  }
}
