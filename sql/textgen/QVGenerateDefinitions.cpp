/*
 * Writes the SQL text of CREATE statements and of the pieces they share with ALTER: column
 * definitions, constraints and cache clauses. Each function reads its node by fixed slot numbers
 * and appends to the context in the order of the SQL clauses. Optional clauses start with their
 * own space and are skipped when their slot is empty, so they can follow one another without
 * separators. List loops stop once the context records a failure, and nodes of an unexpected kind
 * are reported through qvgsqlFail where they are checked.
 */
#include "QVGenerateDefinitions.h"

#include "IL1Atom.h"
#include "QVGenerateInternal.h"
#include "QVParseCreate.h"
#include "QVParseStatements.h"
#include "QVParseNames.h"
#include "QVParseTableDefinitions.h"

using namespace qvgsql;

namespace {

// Writes all three positions even when some are unset, because position alone tells the numbers
// apart: 5, unset, 7 gives CACHE(5,,7), and three unset numbers give CACHE(,,).
void cacheNumbers(QVExecuteContext* context, int32_t first, int32_t second, int32_t third) {
  word(context, " CACHE(");
  const int32_t numbers[3] = {first, second, third};
  for (int i = 0; i < 3; i++) {
    if (numbers[i] != QVPARSE_NO_CACHE) appendInt(context, numbers[i]);
    qvgsqlPutChar(context, i < 2 ? ',' : ')');
  }
}

// The constraints of ALTER TABLE ... ADD COLUMN go before the collation,
// where the reader takes them: a COLLATE right after a default value would
// read back as part of the value.
void columnDefinition(QVExecuteContext* context, const IL1Atom* column, const IL1Atom* constraints = nullptr) {
  qvgsqlAppendQuotedName(context, gsChild(context, column, 1));
  qvgsqlPutChar(context, ' ');
  const IL1Atom* type = gsChild(context, column, 2);
  // A column may be typed by a name in place of a built-up data type, and the two need different
  // writers.
  if (il1Kind(type) == QVNODE_QUALIFIED_NAME) {
    qvgsqlAppendQualifiedName(context, type);
  } else {
    qvgsqlDataType(context, type);
  }
  qvgsqlDefaultClause(context, gsChild(context, column, 3));
  for (const IL1Atom* cell = constraints; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    qvgsqlConstraint(context, gsListItem(context, cell));
  }
  if (const IL1Atom* collation = gsChild(context, column, 4)) {
    word(context, " COLLATE ");
    qvgsqlAppendQualifiedName(context, collation);
  }
}

// Writes one referential action, such as ON DELETE CASCADE, with the event passed in by the
// caller.
void action(QVExecuteContext* context, const char* on, int32_t code) {
  static const char* const kActions[] = {nullptr, " CASCADE", " SET DEFAULT", " SET NULL"};
  // Codes outside the range write nothing, not even the event words. The code indexes kActions
  // directly, so the action constants must match the positions in that array; entry 0 only fills
  // the place below them.
  if (code < QVACTION_CASCADE || code > QVACTION_SET_NULL) return;
  qvgsqlAppendString(context, on);
  qvgsqlAppendString(context, kActions[code]);
}

// Slot 1 holds the referencing columns, slot 2 the referenced table and slot 3 its columns. Match
// type and actions are written only when they carry a known code.
void references(QVExecuteContext* context, const IL1Atom* body) {
  word(context, " FOREIGN KEY");
  qvgsqlColumnList(context, gsChild(context, body, 1));
  word(context, " REFERENCES ");
  qvgsqlAppendQualifiedName(context, gsChild(context, body, 2));
  qvgsqlColumnList(context, gsChild(context, body, 3));
  switch (gsSlot(context, body, 4)) {
    case QVMATCH_FULL: word(context, " MATCH FULL"); break;
    case QVMATCH_PARTIAL: word(context, " MATCH PARTIAL"); break;
    default: break;
  }
  action(context, " ON DELETE", gsSlot(context, body, 5));
  action(context, " ON UPDATE", gsSlot(context, body, 6));
}

// Shared by collations and translations, whose external source keeps its text in slot 1 in both
// cases.
void external(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "EXTERNAL(");
  qvgsqlAppendQuotedText(context, gsText(context, gsChild(context, node, 1)));
  qvgsqlPutChar(context, ')');
}

}  // namespace

// The head is the text up to the table name, so a caller can put words of its own before it; the
// pseudo table writer passes TABLE with a leading space after its own opening.
void qvgsqlCreateTable(QVExecuteContext* context, const char* head, const IL1Atom* node) {
  qvgsqlAppendString(context, head);
  qvgsqlPutChar(context, ' ');
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  qvgsqlPutChar(context, '(');
  for (const IL1Atom* cell = gsChild(context, node, 2); cell && !context->sqlTextFailure;
       cell = gsListNext(context, cell)) {
    columnDefinition(context, gsListItem(context, cell));
    // Columns are separated by a comma only when another one follows, which leaves the list open
    // for the constraints.
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
  for (const IL1Atom* cell = gsChild(context, node, 3); cell && !context->sqlTextFailure;
       cell = gsListNext(context, cell)) {
    // Each constraint puts its comma in front, which relies on at least one column having been
    // written before it.
    qvgsqlPutChar(context, ',');
    qvgsqlConstraint(context, gsListItem(context, cell));
  }
  qvgsqlPutChar(context, ')');
  // Any other code means the table has no ON COMMIT clause.
  switch (gsSlot(context, node, 4)) {
    case QVON_COMMIT_DELETE_ROWS: word(context, " ON COMMIT DELETE ROWS"); break;
    case QVON_COMMIT_PRESERVE_ROWS: word(context, " ON COMMIT PRESERVE ROWS"); break;
    default: break;
  }
}

// Every part starts with a space, so the text can directly follow ADD, a column's default or a
// comma. The order is name, body, checking time, deferrability, cache.
void qvgsqlConstraint(QVExecuteContext* context, const IL1Atom* node) {
  if (const IL1Atom* name = gsChild(context, node, 1)) {
    word(context, " CONSTRAINT ");
    qvgsqlAppendQualifiedName(context, name);
  }
  const IL1Atom* body = gsChild(context, node, 4);
  // The body in slot 4 decides the form. A check keeps its expression in slot 2, while the two key
  // forms keep their columns in slot 1; anything else is written as a foreign key.
  switch (il1Kind(body)) {
    case QVNODE_CHECK:
      word(context, " CHECK(");
      qvgsqlExpression(context, gsChild(context, body, 2));
      qvgsqlPutChar(context, ')');
      break;
    case QVNODE_PRIMARY_KEY:
      word(context, " PRIMARY KEY");
      qvgsqlColumnList(context, gsChild(context, body, 1));
      break;
    case QVNODE_UNIQUE:
      word(context, " UNIQUE");
      qvgsqlColumnList(context, gsChild(context, body, 1));
      break;
    default: references(context, body); break;
  }
  // Both properties are always spelled out, so the text does not rest on defaults: slots 2 and 3
  // both at 0 give INITIALLY IMMEDIATE NOT DEFERRABLE.
  qvgsqlAppendString(context, gsSlot(context, node, 2) == 0 ? " INITIALLY IMMEDIATE" : " INITIALLY DEFERRED");
  qvgsqlAppendString(context, gsSlot(context, node, 3) == 1 ? " DEFERRABLE" : " NOT DEFERRABLE");
  qvgsqlCacheClause(context, gsChild(context, node, 5), "");
}

// Serves both as a clause inside another statement and as the tail of ALTER ... SET CACHE, where
// the statement node itself is passed. The leading text comes before CACHE; a null node writes
// neither.
void qvgsqlCacheClause(QVExecuteContext* context, const IL1Atom* node, const char* leading) {
  if (!node) return;
  const int kind = il1Kind(node);
  // The three kinds share one layout with the numbers in slots 2 to 4. Any other node would have
  // unrelated values read as cache numbers, so it is refused before anything is written.
  if (kind != QVNODE_TABLE_CACHE && kind != QVNODE_INDEX_CACHE && kind != QVNODE_DOPE_CACHE) {
    qvgsqlFail(context, "a parse tree holds another node where the text needs a cache clause");
    return;
  }
  qvgsqlAppendString(context, leading);
  cacheNumbers(context, gsSlot(context, node, 2), gsSlot(context, node, 3), gsSlot(context, node, 4));
}

void qvgsqlAddColumn(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER TABLE ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  word(context, " ADD COLUMN ");
  // The constraints sit beside the column in the statement node and not inside it, so they are
  // passed separately for columnDefinition to place before the collation.
  columnDefinition(context, gsChild(context, node, 2), gsChild(context, node, 3));
}

void qvgsqlCreateIndex(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE INDEX ");
  // The index name is optional; without it the text goes straight on to ON, as in CREATE INDEX ON
  // t(a).
  if (const IL1Atom* name = gsChild(context, node, 1)) {
    qvgsqlAppendQualifiedName(context, name);
    qvgsqlPutChar(context, ' ');
  }
  word(context, "ON ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 2));
  qvgsqlColumnList(context, gsChild(context, node, 3));
  int32_t first = gsSlot(context, node, 4), second = gsSlot(context, node, 5), third = gsSlot(context, node, 6);
  // One given number is enough to write the clause, with the others left blank. Only when all
  // three are unset is it dropped, which avoids an empty CACHE(,,).
  if (first != QVPARSE_NO_CACHE || second != QVPARSE_NO_CACHE || third != QVPARSE_NO_CACHE) {
    cacheNumbers(context, first, second, third);
  }
}

void qvgsqlCreateView(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE VIEW ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  // Without a column list the view name is followed directly by AS.
  if (const IL1Atom* columns = gsChild(context, node, 2)) {
    qvgsqlColumnList(context, columns);
  }
  word(context, " AS ");
  qvgsqlQuery(context, gsChild(context, node, 3));
  // A view without a check option has some other code here and gets no clause.
  switch (gsSlot(context, node, 4)) {
    case QVVIEW_LOCAL_CHECK: word(context, " WITH LOCAL CHECK OPTION"); break;
    case QVVIEW_CASCADED_CHECK: word(context, " WITH CASCADED CHECK OPTION"); break;
    default: break;
  }
}

void qvgsqlCreateAssertion(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE ASSERTION ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  word(context, " CHECK(");
  qvgsqlExpression(context, gsChild(context, node, 2));
  qvgsqlPutChar(context, ')');
}

void qvgsqlCreateDomain(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE DOMAIN ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  word(context, " AS ");
  qvgsqlDataType(context, gsChild(context, node, 2));
  qvgsqlDefaultClause(context, gsChild(context, node, 3));
  // Domain constraints follow one another without commas, as each starts with its own space.
  for (const IL1Atom* cell = gsChild(context, node, 4); cell && !context->sqlTextFailure;
       cell = gsListNext(context, cell)) {
    qvgsqlConstraint(context, gsListItem(context, cell));
  }
  if (const IL1Atom* collation = gsChild(context, node, 5)) {
    word(context, " COLLATE ");
    qvgsqlAppendQualifiedName(context, collation);
  }
}

void qvgsqlCreateCollation(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE COLLATION ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  word(context, " FOR ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 2));
  word(context, " FROM ");
  const IL1Atom* source = gsChild(context, node, 3);
  // The source kind selects the form after FROM. The fallback writes the source as a qualified
  // name, so a new kind of source needs its own case or it would be written as a name.
  switch (il1Kind(source)) {
    case IL1KindMark: word(context, "DEFAULT"); break;
    case QVNODE_TRANSLATION_COLLATION:
      word(context, "TRANSLATION ");
      qvgsqlAppendQualifiedName(context, gsChild(context, source, 1));
      // The second collation is optional and applies after the translation: TRANSLATION t THEN
      // COLLATION c.
      if (const IL1Atom* then = gsChild(context, source, 2)) {
        word(context, " THEN COLLATION ");
        qvgsqlAppendQualifiedName(context, then);
      }
      break;
    case QVNODE_EXTERNAL_COLLATION: external(context, source); break;
    case QVNODE_DESC_COLLATION:
      word(context, "DESC(");
      qvgsqlAppendQualifiedName(context, gsChild(context, source, 1));
      qvgsqlPutChar(context, ')');
      break;
    default: qvgsqlAppendQualifiedName(context, source); break;
  }
  // The padding clause appears only for the two known codes; otherwise nothing is said about
  // padding.
  switch (gsSlot(context, node, 4)) {
    case QVPAD_NO_PAD: word(context, " NO PAD"); break;
    case QVPAD_SPACE: word(context, " PAD SPACE"); break;
    default: break;
  }
}

void qvgsqlCreateTranslation(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE TRANSLATION ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  word(context, " FOR ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 2));
  word(context, " TO ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 3));
  word(context, " FROM ");
  const IL1Atom* source = gsChild(context, node, 4);
  // A missing source has a meaning of its own here: the translation maps each character to itself
  // and is written as IDENTITY.
  if (!source) {
    word(context, "IDENTITY");
  } else if (il1Kind(source) == QVNODE_EXTERNAL_TRANSLATION) {
    external(context, source);
  } else {
    qvgsqlAppendQualifiedName(context, source);
  }
}

void qvgsqlCreateUser(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE USER ");
  const IL1Atom* user = gsChild(context, node, 1);
  // Same choice as in ALTER USER: an identifier is quoted as a name, any other node is written as
  // an expression.
  if (il1Kind(user) == QVNODE_IDENTIFIER) {
    qvgsqlAppendQuotedName(context, user);
  } else {
    qvgsqlExpression(context, user);
  }
  if (const IL1Atom* schema = gsChild(context, node, 2)) {
    word(context, " DEFAULT SCHEMA ");
    // The catalog is optional and brings its own dot, giving either catalog.schema or just schema.
    if (const IL1Atom* catalog = gsChild(context, schema, 1)) {
      qvgsqlAppendQuotedName(context, catalog);
      qvgsqlPutChar(context, '.');
    }
    qvgsqlAppendQuotedName(context, gsChild(context, schema, 2));
  }
}

void qvgsqlCreateGroup(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE GROUP ");
  qvgsqlAppendQuotedName(context, gsChild(context, node, 1));
}

// Writes only the opening of CREATE SCHEMA: the name, then the owner, then the character set.
// Elements created inside the schema are not written here.
void qvgsqlSchemaHead(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE SCHEMA ");
  const IL1Atom* name = gsChild(context, node, 1);
  if (const IL1Atom* catalog = gsChild(context, name, 1)) {
    qvgsqlAppendQuotedName(context, catalog);
    qvgsqlPutChar(context, '.');
  }
  qvgsqlAppendQuotedName(context, gsChild(context, name, 2));
  // The owner is a single identifier, while the character set below may be qualified, hence the
  // two different name writers.
  if (const IL1Atom* authorization = gsChild(context, node, 2)) {
    word(context, " AUTHORIZATION ");
    qvgsqlAppendQuotedName(context, authorization);
  }
  if (const IL1Atom* characterSet = gsChild(context, node, 3)) {
    word(context, " DEFAULT CHARACTER SET ");
    qvgsqlAppendQualifiedName(context, characterSet);
  }
}
