/*
 * Parses the parenthesized element list of a table definition: columns with type, default and
 * constraints, and the constraints that stand on their own. Columns come back as the returned
 * list, while constraints of both forms are gathered in one chain in the QVTableElements the
 * caller passes, which also carries the current column, the names seen and the primary key flag
 * during the list. A column constraint is turned into the same node shape as a table constraint,
 * with the column's name filled in. Most errors are only recorded in the context and parsing goes
 * on, so nodes may have null slots after an error.
 */
#include "QVParseTableDefinitions.h"

#include <strings.h>

#include <cstring>

#include "IL1Atom.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
constexpr uint16_t ACTION = 1, CACHE = 26, CASCADE = 28, CAST = 31, COLLATE = 47, CONSTRAINT = 61,
                   CURRENT_DATE = 74, CURRENT_TIME = 76, CURRENT_TIMESTAMP = 77, CURRENT_USER = 78, DEFAULT = 90,
                   DEFERRABLE = 91, DEFERRED = 92, FOREIGN = 122, FULL = 126, INDEX = 140, INITIALLY = 142,
                   MATCH = 167, NO = 184, NOT = 185, NULL_ = 186, PARTIAL = 205, REFERENCES = 223,
                   SESSION_USER = 249, SYSTEM_USER = 263;
}  // namespace kw

const char* const kPseudoColumns[] = {"_LOCK", "_OWNER", "_CREATED", "_TIMESTAMP", "_VERSION"};

// Appends one cell in text order. Head and tail must both start null: a null tail marks the empty
// list, and only then is the head set.
void link(QVExecuteContext* context, IL1Atom** head, IL1Atom** tail, IL1Atom* item) {
  IL1Atom* cell = il1MakeList(context, item);
  *tail = *tail ? il1SetNext(*tail, cell) : (*head = cell);
}

// A null constraint comes from a table constraint that failed to parse; its error is already
// reported, so the chain just skips it.
void addConstraint(QVExecuteContext* context, QVTableElements* elements, IL1Atom* constraint) {
  if (constraint) link(context, &elements->constraints, &elements->constraintsTail, constraint);
}

// Makes a new identifier in a one-cell list, so that a INT PRIMARY KEY yields the same column list
// as PRIMARY KEY (a) would.
IL1Atom* oneColumn(QVExecuteContext* context, const IL1Atom* column) {
  return il1MakeList(context, il1MakeIdentifier(context, nullptr, il1NodeText(column)));
}

// Slots from 1: name or null, initially deferred, deferrable, body, cache or null. keyConstraint
// fills slot 5 by its number, so the order here must not change alone.
IL1Atom* constraintNode(QVExecuteContext* context, IL1Atom* name, int32_t deferred, int32_t deferrable,
                        IL1Atom* body, IL1Atom* cache) {
  return il1Make5(context, QVNODE_CONSTRAINT, name, deferred, deferrable, body, cache);
}

// A constraint after its characteristics, with the CACHE clause that keys
// and references may carry.
IL1Atom* keyConstraint(QVExecuteContext* context, IL1Atom* name, IL1Atom* body) {
  // The body was parsed while the caller built the arguments, so the tokens are read in text
  // order: body, characteristics, then CACHE. The node is made first with a null cache, and the
  // clause is put in its slot afterwards.
  int32_t deferred, deferrable;
  qvparseConstraintCharacteristics(context, &deferred, &deferrable);
  IL1Atom* node = constraintNode(context, name, deferred, deferrable, body, nullptr);
  il1SetChild(node, 5, qvparseCacheClause(context, QVNODE_INDEX_CACHE, nullptr));
  return node;
}

void primaryKeyOnce(QVExecuteContext* context, QVTableElements* elements) {
  // The flag is shared by the column and the table form, so a INT PRIMARY KEY, PRIMARY KEY (b) is
  // reported at the second one. The second constraint is still built.
  if (elements->primaryKeySeen) qvsesSemanticError(context, QVERR_SECOND_PRIMARY_KEY, nullptr);
  elements->primaryKeySeen = 1;
}

bool isPseudoColumn(const QVExecuteContext* context, const char* name) {
  // These names are special in the Sybase dialect only, and they match by exact case; in another
  // dialect _VERSION is an ordinary column.
  if (context->dialect != QVDIALECT_SYBASE || !name) return false;
  for (const char* pseudo : kPseudoColumns) {
    if (std::strcmp(pseudo, name) == 0) return true;
  }
  return false;
}

void checkRepeatedName(QVExecuteContext* context, QVTableElements* elements, const IL1Atom* column) {
  const char* text = il1NodeText(column);
  if (!text) return;
  // The insert does both the test and the recording: its second member is false when the name was
  // already there.
  if (!elements->columnNames.insert(text).second) qvsesSemanticError(context, QVERR_REPEATED_COLUMN, text);
}

// The column constraints after a column's type and default; false when none
// follows.
bool columnConstraint(QVExecuteContext* context, QVTableElements* elements) {
  // Reads one constraint per call; the caller loops until false. The column's name comes from
  // currentColumn, which must therefore be set before the first call.
  IL1Atom* name = qvtpAcceptToken(context, kw::CONSTRAINT) ? qvparseQualifiedName(context) : nullptr;
  IL1Atom* column = elements->currentColumn;
  uint16_t next = qvtpNextToken(context);
  switch (next) {
    // NOT NULL has no node kind of its own here: it becomes a CHECK constraint whose test is IS
    // NOT NULL on a reference to the column. It takes characteristics like the others, but no
    // CACHE clause.
    case kw::NOT: {
      if (!qvtpAcceptToken(context, kw::NULL_)) qvsesSyntaxError(context, QVERR_NULL_EXPECTED);
      int32_t deferred, deferrable;
      qvparseConstraintCharacteristics(context, &deferred, &deferrable);
      IL1Atom* reference = il1Make2(context, QVNODE_COLUMN_REFERENCE, nullptr,
                                    il1MakeIdentifier(context, nullptr, il1NodeText(column)));
      IL1Atom* test = il1Make3(context, QVNODE_IS, QVTypeBoolean, QVIS_NOT_NULL, il1MakeList(context, reference));
      IL1Atom* body = il1Make2(context, QVNODE_CHECK, il1MakeIdentifier(context, nullptr, il1NodeText(column)), test);
      addConstraint(context, elements, constraintNode(context, name, deferred, deferrable, body, nullptr));
      return true;
    }
    case qvkw::PRIMARY:
      if (!qvtpAcceptToken(context, QVTK_KEY)) qvsesSyntaxError(context, QVERR_KEY_EXPECTED);
      primaryKeyOnce(context, elements);
      addConstraint(context, elements,
                    keyConstraint(context, name, il1Make1(context, QVNODE_PRIMARY_KEY, oneColumn(context, column))));
      return true;
    case qvkw::UNIQUE:
      addConstraint(context, elements,
                    keyConstraint(context, name, il1Make1(context, QVNODE_UNIQUE, oneColumn(context, column))));
      return true;
    case kw::REFERENCES:
      addConstraint(context, elements,
                    keyConstraint(context, name, qvparseReferencesSpecification(context, oneColumn(context, column))));
      return true;
    case qvkw::CHECK:
      addConstraint(context, elements,
                    qvparseCheckConstraint(context, name, il1MakeIdentifier(context, nullptr, il1NodeText(column))));
      return true;
    // The word INDEX is taken and adds no constraint; true lets the loop read what follows it.
    case kw::INDEX:
      return true;
    default:
      // The token belongs to whatever follows the constraints, such as a comma or COLLATE, so it
      // is put back. After CONSTRAINT and a name, though, a constraint had to come, and its
      // absence is an error.
      if (next != QVTK_END_OF_TOKENS) qvtpBackUp(context);
      if (name) qvsesSyntaxError(context, QVERR_CONSTRAINT_EXPECTED);
      return false;
  }
}

// The tokens that start a default value read whole by the search condition.
bool startsDefaultValue(QVExecuteContext* context, uint16_t token) {
  switch (token) {
    case kw::CURRENT_DATE:
    case kw::CURRENT_TIME:
    case kw::CURRENT_TIMESTAMP:
    case kw::CURRENT_USER:
    case kw::SESSION_USER:
    case kw::SYSTEM_USER:
    case qvkw::USER:
    case qvkw::DATE:
    case qvkw::TIME:
    case qvkw::TIMESTAMP:
    case qvkw::INTERVAL:
    case qvkw::TRUE:
    case qvkw::FALSE:
    case QVTK_STRING:
    case QVTK_NATIONAL:
    case QVTK_BIT_STRING:
    case QVTK_HEX_STRING:
    case QVTK_QUESTION:
    case QVTK_UNSIGNED:
      return true;
    // The text decides for a number: it must begin with a digit, as 1.5 does. The text is that of
    // the token just taken, so this has to run before the caller resets its mark.
    case QVTK_NUMBER: {
      const char* text = qvtpTokenText(context);
      return text && text[0] >= '0' && text[0] <= '9';
    }
    default:
      return false;
  }
}

}  // namespace

IL1Atom* qvparseTableElementList(QVExecuteContext* context, QVTableElements* elements, IL1Atom* tableName) {
  *elements = QVTableElements{};
  // A table element list counts as one nesting level; beyond the limit nothing is read here, and
  // the caller gets null with elements already reset.
  QVParseNesting nesting(context);
  if (!nesting.entered()) return nullptr;
  qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN);
  IL1Atom* columns = nullptr;
  IL1Atom* tail = nullptr;
  do {
    elements->currentColumn = nullptr;
    uint16_t next = qvtpPeekToken(context);
    // These words open a table constraint, which has no current column; any other name part opens
    // a column definition.
    if (next == qvkw::CHECK || next == kw::CONSTRAINT || next == kw::FOREIGN || next == qvkw::PRIMARY ||
        next == qvkw::UNIQUE) {
      addConstraint(context, elements, qvparseTableConstraint(context, elements));
    } else if (qvparseIsNamePartToken(next)) {
      // Null means there is no column to list, either because no name was read or because it is a
      // Sybase pseudo column; the loop goes on to the next comma.
      if (IL1Atom* column = qvparseColumnDefinition(context, elements, tableName)) {
        link(context, &columns, &tail, column);
      }
    } else {
      qvsesSyntaxError(context, QVERR_TABLE_ELEMENT);
      break;
    }
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  // The names and the key flag serve only while the list is read. The constraint chain stays, for
  // the caller to use.
  elements->columnNames.clear();
  elements->primaryKeySeen = 0;
  // The test is on columns, not elements: a list holding only constraints, or only pseudo columns,
  // is reported as empty too.
  if (!columns) qvsesSemanticError(context, QVERR_EMPTY_LIST, "CREATE TABLE");
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return columns;
}

IL1Atom* qvparseColumnDefinition(QVExecuteContext* context, QVTableElements* elements, IL1Atom* tableName) {
  IL1Atom* column = qvparseIdentifier(context);
  if (!column) return nullptr;
  // Set for the constraints that follow and cleared after them, so that a later table constraint
  // does not see this column.
  elements->currentColumn = column;
  bool pseudo = isPseudoColumn(context, il1NodeText(column));
  checkRepeatedName(context, elements, column);
  IL1Atom* type = qvparseDataType(context);
  IL1Atom* value = qvparseDefaultClause(context, tableName);
  while (columnConstraint(context, elements)) {
  }
  elements->currentColumn = nullptr;
  if (context->dialect == QVDIALECT_SYBASE) {
    // In the Sybase dialect the default may also come after the constraints, as in a INT NOT NULL
    // DEFAULT 5; a value found here replaces the earlier one. A trailing INDEX is accepted without
    // effect.
    if (qvtpPeekToken(context) == kw::DEFAULT) value = qvparseDefaultClause(context, tableName);
    qvtpAcceptToken(context, kw::INDEX);
  }
  IL1Atom* collation = qvtpAcceptToken(context, kw::COLLATE) ? qvparseQualifiedName(context) : nullptr;
  // Decided only here, after the whole definition is read, so that the next token is the comma or
  // parenthesis the list expects.
  if (pseudo) return nullptr;
  return il1Make4(context, QVNODE_COLUMN_DEFINITION, column, type, value, collation);
}

IL1Atom* qvparseDefaultClause(QVExecuteContext* context, IL1Atom* tableName) {
  if (!qvtpAcceptToken(context, kw::DEFAULT)) return nullptr;
  if (qvtpAcceptToken(context, kw::NULL_)) return il1Make1(context, QVNODE_NULL, QVTypeUnknown);
  if (qvtpAcceptToken(context, qvkw::UNIQUE)) {
    // DEFAULT UNIQUE becomes a SELECT UNIQUE node on the table being defined, with its other two
    // slots null.
    return il1Make3(context, QVNODE_SELECT_UNIQUE, tableName, nullptr, nullptr);
  }
  bool negated = qvtpAcceptToken(context, QVTK_MINUS);
  // The mark lies after the minus and before the value. The look-ahead takes the first token, or
  // for CAST ( the one inside the parenthesis, to see whether it can start a default; after the
  // reset the value is read again from its start. With CAST(CURRENT_DATE ...) the test sees
  // CURRENT_DATE, but the search condition reads from CAST.
  int32_t mark = qvtpMark(context);
  uint16_t first = qvtpNextToken(context);
  if (first == kw::CAST && qvtpAcceptToken(context, QVTK_LEFT_PAREN)) first = qvtpNextToken(context);
  bool whole = startsDefaultValue(context, first);
  const char* text = first == QVTK_IDENTIFIER ? qvtpTokenText(context) : nullptr;
  qvtpResetToMark(context, mark);
  IL1Atom* value = nullptr;
  if (whole) {
    value = qvparseSearchCondition(context);
  } else if (text && strcasecmp(text, "NEW_UID") == 0) {
    qvtpNextToken(context);
    value = qvparseNewUid(context);
  } else {
    // Nothing was taken after the mark, so the unread token is left to the caller, and the column
    // gets a null default.
    qvsesSemanticError(context, QVERR_NO_DEFAULT_VALUE, nullptr);
  }
  // For DEFAULT -5 the minus was set aside and 5 was read alone; the negation is put around it
  // here. It repeats slot 1 of the value, the slot in which the NULL and IS nodes built in these
  // productions hold their type.
  if (negated && value) value = il1Make2(context, QVNODE_NEGATE, il1SlotValue(value, 1), value);
  return value;
}

void qvparseConstraintCharacteristics(QVExecuteContext* context, int32_t* initiallyDeferred, int32_t* deferrable) {
  // -1 stands for a clause not given, which tells a repeated clause from a first one and lets the
  // defaults be settled after the loop.
  int32_t initially = -1;
  int32_t deferrability = -1;
  // Two rounds are enough for one INITIALLY and one DEFERRABLE clause in either order; the first
  // token that starts neither ends the loop early.
  for (int clause = 0; clause < 2; clause++) {
    if (qvtpAcceptToken(context, kw::INITIALLY)) {
      if (initially != -1) qvsesSemanticError(context, QVERR_INITIALLY_TWICE, nullptr);
      if (qvtpAcceptToken(context, kw::DEFERRED)) {
        initially = 1;
      } else if (qvtpAcceptToken(context, qvkw::IMMEDIATE)) {
        initially = 0;
      } else {
        qvsesSemanticError(context, QVERR_INITIALLY_WORD, nullptr);
      }
    } else if (qvtpAcceptToken(context, kw::NOT)) {
      if (qvtpPeekToken(context) == kw::NULL_) {
        // The NOT of a following NOT NULL constraint.
        qvtpBackUp(context);
        break;
      }
      if (deferrability != -1) qvsesSemanticError(context, QVERR_DEFERRABILITY_TWICE, nullptr);
      if (qvtpAcceptToken(context, kw::DEFERRABLE)) {
        deferrability = 0;
      } else {
        qvsesSemanticError(context, QVERR_NOT_WORD, nullptr);
      }
    } else if (qvtpAcceptToken(context, kw::DEFERRABLE)) {
      if (deferrability != -1) qvsesSemanticError(context, QVERR_DEFERRABILITY_TWICE, nullptr);
      deferrability = 1;
    } else {
      break;
    }
  }
  // INITIALLY DEFERRED implies DEFERRABLE, and a NOT DEFERRABLE beside it is an error and is
  // overridden. So nothing given ends as 0 and 0, DEFERRABLE alone as 0 and 1, and INITIALLY
  // DEFERRED alone as 1 and 1.
  if (initially == 1) {
    if (deferrability == 0) qvsesSemanticError(context, QVERR_DEFERRED_NOT_DEFERRABLE, nullptr);
    deferrability = 1;
  }
  if (initially == -1) initially = 0;
  if (initially == 0 && deferrability == -1) deferrability = 0;
  *initiallyDeferred = initially;
  *deferrable = deferrability;
}

IL1Atom* qvparseCheckConstraint(QVExecuteContext* context, IL1Atom* constraintName, IL1Atom* column) {
  IL1Atom* condition = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    // The condition is parsed in a pushed context marked as CHECK, so productions can find that
    // they are inside one. The closing parenthesis is read before the pop, and the characteristics
    // after it in the outer context.
    QVExecuteContext* nested = qvecPushContext(context, QVMARK_CHECK);
    condition = qvparseSearchCondition(nested);
    qvparseExpect(nested, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    qvecPopContext(nested);
  }
  int32_t deferred, deferrable;
  qvparseConstraintCharacteristics(context, &deferred, &deferrable);
  return constraintNode(context, constraintName, deferred, deferrable,
                        il1Make2(context, QVNODE_CHECK, column, condition), nullptr);
}

IL1Atom* qvparseTableConstraint(QVExecuteContext* context, QVTableElements* elements) {
  IL1Atom* name = qvtpAcceptToken(context, kw::CONSTRAINT) ? qvparseQualifiedName(context) : nullptr;
  auto columnList = [context]() {
    // A missing list is an error for PRIMARY KEY, UNIQUE and FOREIGN KEY alike; the null still
    // goes into the constraint's node.
    IL1Atom* list = qvparseColumnNameList(context, 1);
    if (!list) qvsesSyntaxError(context, QVERR_COLUMN_LIST_EXPECTED);
    return list;
  };
  uint16_t next = qvtpNextToken(context);
  switch (next) {
    case qvkw::CHECK:
      return qvparseCheckConstraint(context, name, nullptr);
    case qvkw::PRIMARY: {
      if (!qvtpAcceptToken(context, QVTK_KEY)) qvsesSyntaxError(context, QVERR_KEY_EXPECTED);
      primaryKeyOnce(context, elements);
      return keyConstraint(context, name, il1Make1(context, QVNODE_PRIMARY_KEY, columnList()));
    }
    case qvkw::UNIQUE:
      return keyConstraint(context, name, il1Make1(context, QVNODE_UNIQUE, columnList()));
    case kw::FOREIGN: {
      if (!qvtpAcceptToken(context, QVTK_KEY)) qvsesSyntaxError(context, QVERR_FOREIGN_KEY_EXPECTED);
      IL1Atom* columns = columnList();
      return keyConstraint(context, name, qvparseReferencesSpecification(context, columns));
    }
    default:
      // The word is put back so that it is not lost to the list, and the null makes addConstraint
      // leave the chain as it is.
      if (next != QVTK_END_OF_TOKENS) qvtpBackUp(context);
      qvsesSyntaxError(context, QVERR_TABLE_CONSTRAINT);
      return nullptr;
  }
}

namespace {

// Reads the action after ON DELETE or ON UPDATE. Each error path returns NO ACTION, the value the
// clause has when it is not written, so the REFERENCES node gets a valid code in any case.
int32_t referentialAction(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::NO)) {
    if (qvtpAcceptToken(context, kw::ACTION)) return QVACTION_NO_ACTION;
    qvsesSyntaxError(context, QVERR_ACTION_EXPECTED);
    return QVACTION_NO_ACTION;
  }
  if (qvtpAcceptToken(context, kw::CASCADE)) return QVACTION_CASCADE;
  if (qvtpAcceptToken(context, qvkw::SET)) {
    if (qvtpAcceptToken(context, kw::DEFAULT)) return QVACTION_SET_DEFAULT;
    if (qvtpAcceptToken(context, kw::NULL_)) return QVACTION_SET_NULL;
    qvsesSyntaxError(context, QVERR_SET_ACTION);
    return QVACTION_NO_ACTION;
  }
  qvsesSyntaxError(context, QVERR_REFERENTIAL_ACTION);
  return QVACTION_NO_ACTION;
}

}  // namespace

IL1Atom* qvparseReferencesSpecification(QVExecuteContext* context, IL1Atom* referencingColumns) {
  // Optional because the two callers differ: columnConstraint has already taken the word, while
  // the FOREIGN KEY path leaves it to be read here.
  qvtpAcceptToken(context, kw::REFERENCES);
  IL1Atom* table = qvparseTableName(context);
  // The referenced column list may be left out: null is stored without an error.
  IL1Atom* referenced = qvparseColumnNameList(context, 1);
  int32_t match = QVMATCH_NONE;
  if (qvtpAcceptToken(context, kw::MATCH)) {
    if (qvtpAcceptToken(context, kw::FULL)) {
      match = QVMATCH_FULL;
    } else if (qvtpAcceptToken(context, kw::PARTIAL)) {
      match = QVMATCH_PARTIAL;
    } else {
      qvsesSyntaxError(context, QVERR_MATCH_OPTION);
    }
  }
  int32_t onDelete = QVACTION_NO_ACTION;
  int32_t onUpdate = QVACTION_NO_ACTION;
  uint16_t first = 0;
  // At most one clause per event, in either order. For ON DELETE CASCADE ON UPDATE SET NULL the
  // first round sets onDelete and remembers DELETE, the second sets onUpdate; a second ON DELETE
  // would equal first and be an error. The start value 0 equals neither keyword.
  for (int clause = 0; clause < 2 && qvtpAcceptToken(context, qvkw::ON); clause++) {
    uint16_t event = qvtpNextToken(context);
    if ((event != qvkw::DELETE && event != qvkw::UPDATE) || event == first) {
      if (event != QVTK_END_OF_TOKENS) qvtpBackUp(context);
      qvsesSyntaxError(context, QVERR_ON_ACTION);
      break;
    }
    first = event;
    (event == qvkw::DELETE ? onDelete : onUpdate) = referentialAction(context);
  }
  return il1Make6(context, QVNODE_REFERENCES, referencingColumns, table, referenced, match, onDelete, onUpdate);
}

IL1Atom* qvparseCacheClause(QVExecuteContext* context, int kind, IL1Atom* subject) {
  if (!qvtpAcceptToken(context, kw::CACHE)) return nullptr;
  if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return nullptr;
  int32_t numbers[3] = {QVPARSE_NO_CACHE, QVPARSE_NO_CACHE, QVPARSE_NO_CACHE};
  for (int i = 0; i < 3; i++) {
    // Each number may be left out, but both commas are required: CACHE (100,,5) gives 100,
    // QVPARSE_NO_CACHE and 5.
    if (qvtpAcceptToken(context, QVTK_UNSIGNED)) numbers[i] = qvtpTokenInteger(context);
    if (i < 2) {
      qvparseExpect(context, QVTK_COMMA, QVERR_COMMA_EXPECTED);
    } else {
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  }
  return il1Make4(context, kind, subject, numbers[0], numbers[1], numbers[2]);
}
