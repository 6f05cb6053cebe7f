// INSERT, UPDATE and DELETE, and the option list of imports and exports.
//
// An INSERT's source is read in a nested context marked 136, so that
// DEFAULT stands as a value only in the rows of an INSERT.
#include <cstring>

#include "IL1Atom.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVParseExpressions.h"
#include "QVParseGrant.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
constexpr uint16_t BOTH = 22, CACHE = 26, COUNT = 69, CURRENT = 72, DEFAULT = 90, EXTERNAL = 114,
                   GROUP = 133, INPUT = 145, INTO = 152, LEADING = 159, LENGTH = 161, NULL_ = 186, OF = 192,
                   PRIVILEGES = 217, SCHEMA = 239, TRAILING = 273, VALUES = 291, WHERE = 298;
}  // namespace kw

// One table serves both directions: fromFiles looks up a code by name, and qvparseFormatName a
// name by code.
struct Format {
  const char* name;
  int32_t code;
};
constexpr Format kFormats[] = {
    {"Quernvale", QVFORMAT_QUERNVALE}, {"Sybase", QVFORMAT_SYBASE}, {"Informix", QVFORMAT_INFORMIX},
    {"OpenBase", QVFORMAT_OPENBASE},   {"Access", QVFORMAT_ACCESS}, {"MSSQL", QVFORMAT_MSSQL},
    {"Butler", QVFORMAT_BUTLER},
};

// Appends in constant time. The caller keeps the returned cell as the next tail; a null tail
// starts the list and overwrites *head.
IL1Atom* append(QVExecuteContext* context, IL1Atom** head, IL1Atom* tail, IL1Atom* item) {
  IL1Atom* cell = il1MakeList(context, item);
  if (tail) return il1SetNext(tail, cell);
  *head = cell;
  return cell;
}

// Gives an empty string instead of null, so the result can go straight to strcmp.
const char* tokenText(QVExecuteContext* context) {
  const char* text = qvtpTokenText(context);
  return text ? text : "";
}

IL1Atom* stringNode(QVExecuteContext* context) { return il1MakeString(context, nullptr, tokenText(context)); }

// COMMIT n or PROGRESS n; -1 without either, or (error 44) without a number.
int32_t commitInterval(QVExecuteContext* context, bool progressToo) {
  // COMMIT is tried first and PROGRESS only when progressToo is set, so at most one of the two is
  // read.
  if (!qvtpAcceptToken(context, qvkw::COMMIT) && !(progressToo && qvtpAcceptKeyword(context, "PROGRESS"))) {
    return QVPARSE_NO_COMMIT_INTERVAL;
  }
  // The token is taken even when it is not a number, so parsing resumes after it.
  if (qvtpNextToken(context) != QVTK_UNSIGNED) {
    qvsesSyntaxError(context, QVERR_UNSIGNED_EXPECTED);
    return QVPARSE_NO_COMMIT_INTERVAL;
  }
  // Reads the value of the number just taken, so no other token may be taken in between.
  return qvtpTokenInteger(context);
}

// 'name' INPUT ('file', ...) [COMMIT n], after FROM.
IL1Atom* fromFiles(QVExecuteContext* context, IL1Atom* target, IL1Atom* columns) {
  // Stays in force when the format string is missing or unknown, so the node still carries a valid
  // code.
  int32_t code = QVFORMAT_QUERNVALE;
  if (qvtpNextToken(context) != QVTK_STRING) {
    qvsesSyntaxError(context, QVERR_STRING_EXPECTED);
  } else {
    const char* name = tokenText(context);
    bool known = false;
    for (const Format& format : kFormats) {
      // The comparison is exact and case counts: 'Sybase' is found, 'sybase' is reported as
      // unknown.
      if (std::strcmp(format.name, name) == 0) {
        code = format.code;
        known = true;
      }
    }
    if (!known) qvsesSemanticError(context, QVERR_UNKNOWN_FORMAT, name);
  }
  IL1Atom* files = nullptr;
  int32_t interval = QVPARSE_NO_COMMIT_INTERVAL;
  // The second test runs only if INPUT was there, so one missing word gives one error. In either
  // failure files stays null and the interval keeps its "none" value.
  if (qvparseExpectWithText(context, kw::INPUT, QVERR_EXPECTED_WORD, "INPUT") &&
      qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    IL1Atom* tail = nullptr;
    do {
      if (qvtpNextToken(context) != QVTK_STRING) {
        // The names read so far are kept; only the rest of the list is given up.
        qvsesSyntaxError(context, QVERR_STRING_EXPECTED);
        break;
      }
      tail = append(context, &files, tail, stringNode(context));
    } while (qvtpAcceptToken(context, QVTK_COMMA));
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    interval = commitInterval(context, false);
  }
  return il1Make5(context, QVNODE_INSERT_FROM_FILE, target, columns, code, files, interval);
}

// These keywords may stand bare as an option's value. option() stores their text as a character
// literal instead of handing them to the expression parser.
bool isOptionWord(uint16_t token) {
  return token == kw::BOTH || token == kw::LEADING || token == kw::TRAILING || token == qvkw::DROP ||
         token == kw::EXTERNAL;
}

// Accepts a few reserved words as option names, which qvparseIdentifier is not relied on to do.
// Their keyword text becomes an ordinary identifier, so option() treats both sorts of name alike.
IL1Atom* optionName(QVExecuteContext* context) {
  uint16_t next = qvtpPeekToken(context);
  if (next == kw::COUNT || next == qvkw::CHECK || next == qvkw::UNIQUE || next == qvkw::TYPE ||
      next == kw::LENGTH) {
    qvtpNextToken(context);
    return il1MakeIdentifier(context, nullptr, qvtkKeywordText(next));
  }
  if (IL1Atom* name = qvparseIdentifier(context)) return name;
  // When no name could be read, a stand-by name keeps the option node from having an empty first
  // child.
  return il1MakeIdentifier(context, nullptr, "FILE");
}

// Tells which options have a list as their value. The match is on the exact upper-case text.
bool namedListOption(const IL1Atom* name) {
  const char* text = il1NodeText(name);
  return text && (std::strcmp(text, "COLUMNS") == 0 || std::strcmp(text, "POSITIONS") == 0);
}

IL1Atom* option(QVExecuteContext* context) {
  IL1Atom* name = optionName(context);
  qvparseExpect(context, QVTK_EQUALS, QVERR_EQUALS_EXPECTED);
  IL1Atom* value;
  // Checked before the expression parser: an option with the value BOTH gets the character literal
  // "BOTH".
  if (isOptionWord(qvtpPeekToken(context))) {
    uint16_t word = qvtpNextToken(context);
    value = il1Make2(context, QVNODE_CHARACTER_LITERAL, QVTypeCharacter,
                     il1MakeString(context, nullptr, qvtkKeywordText(word)));
  } else {
    value = qvparseSearchCondition(context);
    // A single value for COLUMNS or POSITIONS is wrapped in a one-item list, so that readers of
    // the node find a list whether one value or several were written.
    if (namedListOption(name) && il1Kind(value) != QVNODE_LIST) value = il1MakeList(context, value);
  }
  return il1Make2(context, QVNODE_TWO_SUBNODES, name, value);
}

// The source of an INSERT after its target and columns, in the nested context.
IL1Atom* insertSource(QVExecuteContext* context, IL1Atom* table, IL1Atom* columns) {
  // After FROM there are two forms: INPUT with an option list, or a quoted format name with files.
  // The peek picks one and leaves INPUT for qvparseInsertFromInput to take.
  if (qvtpAcceptToken(context, qvkw::FROM)) {
    return qvparseInsertFromInput(context, table, columns, qvtpPeekToken(context) == kw::INPUT);
  }
  // INPUT may also follow the target directly, without FROM.
  if (qvtpPeekToken(context) == kw::INPUT) return qvparseInsertFromInput(context, table, columns, 1);
  return il1Make3(context, QVNODE_INSERT, table, columns, qvparseQueryExpression(context));
}

// WHERE CURRENT OF cursor: the cursor, or null (*condition then holds the
// WHERE condition, or null without WHERE).
IL1Atom* whereClause(QVExecuteContext* context, IL1Atom** condition, bool* positioned) {
  *condition = nullptr;
  *positioned = false;
  if (!qvtpAcceptToken(context, kw::WHERE)) return nullptr;
  if (qvtpAcceptToken(context, kw::CURRENT)) {
    *positioned = true;
    qvparseExpect(context, kw::OF, QVERR_OF_EXPECTED);
    // The name may fail to parse and come back null, so callers must test *positioned, not the
    // cursor, to tell the two kinds of WHERE apart.
    return qvparseIdentifier(context);
  }
  *condition = qvparseSearchCondition(context);
  return nullptr;
}

// Serves the SET PRIVILEGES, GROUP and USER forms, which have no positioned variant; here CURRENT
// is not looked for after WHERE.
IL1Atom* optionalWhere(QVExecuteContext* context) {
  return qvtpAcceptToken(context, kw::WHERE) ? qvparseSearchCondition(context) : nullptr;
}

// Reads column = value pairs into a list of two-child nodes, with the column as child 1. A pair
// whose column failed to parse is still added, with a null column, so the walk over earlier pairs
// has to allow for null.
IL1Atom* assignments(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  bool named = false;
  do {
    IL1Atom* column = qvparseIdentifier(context);
    if (column) {
      named = true;
      const char* text = il1NodeText(column);
      // For SET a = 1, b = 2, a = 3 the third column is compared with a and b, matches a and is
      // reported once. The pair is appended all the same.
      for (IL1Atom* cell = head; cell; cell = il1ListNext(cell)) {
        const IL1Atom* earlier = il1Child(il1ListItem(cell), 1);
        if (earlier && text && std::strcmp(il1NodeText(earlier), text) == 0) {
          qvsesSemanticError(context, QVERR_DUPLICATE_NAME, text);
          break;
        }
      }
    }
    qvparseExpect(context, QVTK_EQUALS, QVERR_EQUALS_EXPECTED);
    // A bare NULL becomes a null node of unknown type without going through the expression parser.
    IL1Atom* value = qvtpAcceptToken(context, kw::NULL_) ? il1Make1(context, QVNODE_NULL, QVTypeUnknown)
                                                          : qvparseSearchCondition(context);
    tail = append(context, &head, tail, il1Make2(context, QVNODE_TWO_SUBNODES, column, value));
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  // Reported only if not a single column name could be read in the whole list.
  if (!named) qvsesSemanticError(context, QVERR_EMPTY_LIST, "UPDATE");
  return head;
}

}  // namespace

// The reverse of the lookup in fromFiles; null for a code that is not in the table.
const char* qvparseFormatName(int32_t code) {
  for (const Format& format : kFormats) {
    if (format.code == code) return format.name;
  }
  return nullptr;
}

IL1Atom* qvparseInsert(QVExecuteContext* context) {
  // A missing INTO is reported, but parsing goes on with the target.
  qvparseExpect(context, kw::INTO, QVERR_INTO_EXPECTED);
  if (qvtpAcceptToken(context, kw::SCHEMA)) {
    IL1Atom* schema = qvparseSchemaName(context);
    if (!qvparseExpect(context, qvkw::FROM, QVERR_FROM_EXPECTED)) return nullptr;
    // Passing 0 for input allows only the format-and-files form for a whole schema. There are no
    // columns to pass.
    return qvparseInsertFromInput(context, schema, nullptr, 0);
  }
  IL1Atom* table = qvparseTableName(context);
  if (qvtpAcceptToken(context, kw::DEFAULT)) {
    qvparseExpect(context, kw::VALUES, QVERR_DEFAULT_VALUES);
    // DEFAULT VALUES is recorded as an INSERT with neither columns nor a source.
    return il1Make3(context, QVNODE_INSERT, table, nullptr, nullptr);
  }
  // A parenthesis straight after the table is read as the column list, not as the start of a
  // query.
  IL1Atom* columns = qvtpPeekToken(context) == QVTK_LEFT_PAREN ? qvparseColumnNameList(context, 1) : nullptr;
  // The mark must cover only the source, so the table and columns are read before the push.
  // insertSource has several returns; calling it between push and pop gives all of them the same
  // pop.
  QVExecuteContext* nested = qvecPushContext(context, QVMARK_INSERT_SOURCE);
  IL1Atom* node = insertSource(nested, table, columns);
  qvecPopContext(nested);
  return node;
}

IL1Atom* qvparseInsertFromInput(QVExecuteContext* context, IL1Atom* target, IL1Atom* columns, int input) {
  // With input set, INPUT is still checked for; without it the files form is read.
  if (input && qvtpAcceptToken(context, kw::INPUT)) {
    IL1Atom* options = qvparseOptionList(context);
    // This form takes COMMIT n or PROGRESS n, while the files form takes only COMMIT.
    int32_t interval = commitInterval(context, true);
    return il1Make3(context, QVNODE_INSERT_FROM_INPUT, target, options, interval);
  }
  return fromFiles(context, target, columns);
}

IL1Atom* qvparseOptionList(QVExecuteContext* context) {
  QVParseNesting nesting(context);
  // Nothing is read if the nesting guard refuses entry; the result is then null, as it is when the
  // parenthesis is missing.
  if (!nesting.entered() || !qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return nullptr;
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    tail = append(context, &head, tail, option(context));
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return head;
}

IL1Atom* qvparseUpdate(QVExecuteContext* context) {
  if (qvtpAcceptKeyword(context, "BLACK")) {
    // Each word is taken when it is there; only the first missing one is
    // reported.
    bool reported = false;
    // The accept call is evaluated as an argument before the body runs, so a word is taken even
    // after an error was reported. For UPDATE BLACK CACHE the missing AND is reported, the missing
    // WHITE passes silently and CACHE is still taken.
    auto word = [&](bool present, const char* text) {
      if (!present && !reported) qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, text);
      reported = reported || !present;
    };
    word(qvtpAcceptToken(context, qvkw::AND), "AND");
    word(qvtpAcceptKeyword(context, "WHITE"), "WHITE");
    word(qvtpAcceptToken(context, kw::CACHE), "CACHE");
    return il1Make0(context, QVNODE_UPDATE_BLACK_AND_WHITE_CACHE);
  }
  IL1Atom* table = qvparseTableName(context);
  qvparseExpect(context, qvkw::SET, QVERR_SET_EXPECTED);
  uint16_t next = qvtpPeekToken(context);
  if (next == kw::PRIVILEGES) {
    qvtpNextToken(context);
    // Read into a local first, because the privileges come before WHERE in the text and C++ does
    // not fix the order in which arguments are evaluated.
    int32_t mask = qvparseRowPrivileges(context);
    return il1Make3(context, QVNODE_UPDATE_SET_PRIVILEGES, table, optionalWhere(context), mask);
  }
  if (next == kw::GROUP || next == qvkw::USER) {
    qvtpNextToken(context);
    // The text has the name before WHERE, but the node stores the condition before the name. The
    // two locals keep the reading order right.
    IL1Atom* name = qvparseIdentifier(context);
    IL1Atom* condition = optionalWhere(context);
    return il1Make3(context, next == kw::GROUP ? QVNODE_UPDATE_SET_GROUP : QVNODE_UPDATE_SET_USER, table,
                    condition, name);
  }
  IL1Atom* list = assignments(context);
  IL1Atom* condition;
  bool positioned;
  IL1Atom* cursor = whereClause(context, &condition, &positioned);
  // Child 3 is a cursor here and a condition in the plain UPDATE; only the node kind tells them
  // apart.
  if (positioned) return il1Make3(context, QVNODE_UPDATE_POSITIONED, table, list, cursor);
  return il1Make3(context, QVNODE_UPDATE, table, list, condition);
}

IL1Atom* qvparseDelete(QVExecuteContext* context) {
  qvparseExpect(context, qvkw::FROM, QVERR_FROM_EXPECTED);
  IL1Atom* table = qvparseTableName(context);
  IL1Atom* condition;
  bool positioned;
  IL1Atom* cursor = whereClause(context, &condition, &positioned);
  if (positioned) return il1Make2(context, QVNODE_DELETE_POSITIONED, table, cursor);
  return il1Make2(context, QVNODE_DELETE, table, condition);
}
