/*
 * Turns DECLARE, the cursor statements and the dynamic statements into IL1 nodes, reading tokens
 * straight from the context as it goes. The functions share one token position, so a word taken
 * too early must be given back with qvtpBackUp before another production can read it. Errors are
 * recorded on the context, and parsing mostly goes on to build a node, so a returned node does not
 * prove that the statement was correct. PREPARE also changes the context's dynamicParameters while
 * it runs and puts the old value back.
 */
#include "QVParseCursors.h"

#include <cstring>

#include "IL1Atom.h"
#include "QVParseCreate.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
constexpr uint16_t ABSOLUTE = 0, BY = 23, CURSOR = 79, FIRST = 118, IN = 139, INOUT = 144, INSENSITIVE = 146,
                   INTO = 152, LAST = 157, LOCAL = 164, NEXT = 183, NULL_ = 186, OF = 192, ONLY = 194, ORDER = 199,
                   OUT = 200, PRIOR = 216, READ = 220, RELATIVE = 224, SCROLL = 241, USING = 289;
}  // namespace kw

// Adds item at the end of a list without walking it. Pass a null tail for the first item, which
// sets *head, and afterwards pass the cell returned by the previous call.
IL1Atom* append(QVExecuteContext* context, IL1Atom** head, IL1Atom* tail, IL1Atom* item) {
  IL1Atom* cell = il1MakeList(context, item);
  return tail ? il1SetNext(tail, cell) : (*head = cell);
}

// After the cursor's name: [INSENSITIVE] [SCROLL] CURSOR FOR query
// [ORDER BY ...] [FOR READ ONLY | FOR UPDATE [OF columns]].
IL1Atom* declareCursor(QVExecuteContext* context, IL1Atom* name) {
  int32_t insensitive = qvtpAcceptToken(context, kw::INSENSITIVE) ? 1 : -1;
  int32_t scroll = qvtpAcceptToken(context, kw::SCROLL) ? 1 : -1;
  // Without CURSOR or FOR there is no query to read, so the result is null; later errors still
  // give a node.
  if (!qvparseExpect(context, kw::CURSOR, QVERR_CURSOR_EXPECTED)) return nullptr;
  if (!qvparseExpect(context, qvkw::FOR, QVERR_FOR_EXPECTED)) return nullptr;
  IL1Atom* query = qvparseQueryExpression(context);
  IL1Atom* sort = nullptr;
  if (qvtpAcceptToken(context, kw::ORDER) && qvparseExpect(context, kw::BY, QVERR_BY_EXPECTED)) {
    sort = qvparseSortSpecificationList(context, query);
  }
  // This is the default when no FOR clause follows. SCROLL alone gives read only, while a plain
  // query gives updatable. An explicit clause below replaces it, so SCROLL with FOR UPDATE ends as
  // updatable.
  int32_t updatability = insensitive == 1 || scroll == 1 || sort ? QVCURSOR_READ_ONLY : QVCURSOR_UPDATABLE;
  IL1Atom* columns = nullptr;
  if (qvtpAcceptToken(context, qvkw::FOR)) {
    if (qvtpAcceptToken(context, kw::READ)) {
      qvparseExpect(context, kw::ONLY, QVERR_ONLY_EXPECTED);
      updatability = QVCURSOR_READ_ONLY;
    } else if (qvtpAcceptToken(context, qvkw::UPDATE)) {
      updatability = QVCURSOR_UPDATABLE;
      if (qvtpAcceptToken(context, kw::OF)) columns = qvparseColumnNameList(context, 0);
    } else {
      qvsesSyntaxError(context, QVERR_FOR_CLAUSE);
      updatability = QVCURSOR_FOR_ERROR;
    }
  }
  // INSENSITIVE already defaults to read only, so this is reached only when FOR UPDATE was written
  // out.
  if (insensitive == 1 && updatability == QVCURSOR_UPDATABLE) qvsesSyntaxError(context, QVERR_INSENSITIVE_UPDATABLE);
  return il1Make7(context, QVNODE_DECLARE_CURSOR, name, insensitive, scroll, query, sort, updatability, columns);
}

// After the first name: [, name ...] type [DEFAULT ...].
IL1Atom* declareVariables(QVExecuteContext* context, IL1Atom* first) {
  IL1Atom* names = nullptr;
  // The first name goes in before the loop so that later names are compared with it too.
  IL1Atom* tail = append(context, &names, nullptr, first);
  while (qvtpAcceptToken(context, QVTK_COMMA)) {
    IL1Atom* name = qvparseIdentifier(context);
    const char* text = il1NodeText(name);
    // The search runs before the new name is appended, so a name does not match itself. In DECLARE
    // a, b, a the third name matches the first cell and is reported once, yet it still joins the
    // list.
    for (const IL1Atom* cell = names; cell && text; cell = il1ListNext(cell)) {
      const char* earlier = il1NodeText(il1ListItem(cell));
      if (earlier && std::strcmp(earlier, text) == 0) {
        qvsesSemanticError(context, QVERR_DUPLICATE_VARIABLE, text);
        break;
      }
    }
    tail = append(context, &names, tail, name);
  }
  IL1Atom* type = qvparseDataType(context);
  IL1Atom* value = qvparseDefaultClause(context, nullptr);
  return il1Make3(context, QVNODE_DECLARE_VARIABLES, names, type, value);
}

}  // namespace

IL1Atom* qvparseDeclare(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::LOCAL)) return qvparseDeclareTemporaryTable(context);
  // Only peeked at, so the offending token is still unread when null is returned.
  if (!qvparseIsNamePartToken(qvtpPeekToken(context))) {
    qvsesSyntaxError(context, QVERR_DECLARE_NAME);
    return nullptr;
  }
  IL1Atom* name = qvparseIdentifier(context);
  // Cursor and variable declarations both begin with a name; the word after it decides. It is left
  // unread because declareCursor takes INSENSITIVE, SCROLL and CURSOR itself.
  uint16_t next = qvtpPeekToken(context);
  if (next == kw::CURSOR || next == kw::INSENSITIVE || next == kw::SCROLL) return declareCursor(context, name);
  return declareVariables(context, name);
}

IL1Atom* qvparseOpen(QVExecuteContext* context) {
  return il1Make1(context, QVNODE_OPEN_CURSOR, qvparseIdentifier(context));
}

IL1Atom* qvparseClose(QVExecuteContext* context) {
  return il1Make1(context, QVNODE_CLOSE_CURSOR, qvparseIdentifier(context));
}

IL1Atom* qvparseFetch(QVExecuteContext* context) {
  static constexpr struct {
    uint16_t token;
    int32_t orientation;
  } kOrientations[] = {{kw::NEXT, QVFETCH_NEXT},         {kw::PRIOR, QVFETCH_PRIOR},
                       {kw::FIRST, QVFETCH_FIRST},       {kw::LAST, QVFETCH_LAST},
                       {kw::ABSOLUTE, QVFETCH_ABSOLUTE}, {kw::RELATIVE, QVFETCH_RELATIVE}};
  // Taken before it is known to be an orientation word; if it is not, it belongs to the cursor's
  // name and is given back below.
  uint16_t token = qvtpNextToken(context);
  int32_t orientation = -1;
  for (const auto& entry : kOrientations) {
    if (entry.token == token) orientation = entry.orientation;
  }
  IL1Atom* offset = nullptr;
  if (orientation < 0) {
    // Without an orientation word no FROM is read.
    if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
    // FETCH c therefore gives NEXT with cursor c, the same orientation as FETCH NEXT FROM c.
    orientation = QVFETCH_NEXT;
  } else {
    // FETCH ABSOLUTE 5 FROM c reads 5 as the offset before FROM; the other four orientations leave
    // the offset null.
    if (orientation == QVFETCH_ABSOLUTE || orientation == QVFETCH_RELATIVE) offset = qvparseLiteralValue(context);
    qvparseExpect(context, qvkw::FROM, QVERR_FROM_EXPECTED);
  }
  IL1Atom* cursor = qvparseIdentifier(context);
  IL1Atom* targets = qvtpAcceptToken(context, kw::INTO) ? qvparseIntoList(context) : nullptr;
  return il1Make4(context, QVNODE_FETCH, cursor, orientation, offset, targets);
}

void qvparseGiveBackTerminator(QVExecuteContext* context) {
  // Stepping back shows the last token taken. If it is not a semicolon it is taken again, which
  // leaves the position as it was.
  qvtpBackUp(context);
  if (qvtpPeekToken(context) != QVTK_SEMICOLON) qvtpNextToken(context);
}

IL1Atom* qvparsePrepare(QVExecuteContext* context) {
  // "?" is allowed only in what PREPARE reads; the context serves the
  // requests that follow as well.
  int32_t dynamic = context->dynamicParameters;
  context->dynamicParameters = 1;
  IL1Atom* statements = qvparseStatements(context);
  // The saved value is restored rather than zero, so a PREPARE among the prepared statements does
  // not turn "?" off for the rest of the outer one.
  context->dynamicParameters = dynamic;
  if (context->errorCount == 0 && context->exceptionCount == 0) qvparseGiveBackTerminator(context);
  return il1Make1(context, QVNODE_PREPARE, statements);
}

IL1Atom* qvparseExecute(QVExecuteContext* context) {
  IL1Atom* number = qvparseLengthOrParameter(context, 0, QVPARSE_MAX_STATEMENT_NUMBER);
  IL1Atom* arguments = nullptr;
  if (qvtpAcceptToken(context, qvkw::WITH)) {
    if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return nullptr;
    // WITH () leaves the arguments null, just as leaving out WITH does.
    if (qvtpPeekToken(context) != QVTK_RIGHT_PAREN) {
      IL1Atom* tail = nullptr;
      do {
        // A bare NULL is caught before the expression parser and becomes a node of kind 0 holding
        // -1.
        IL1Atom* argument = qvtpAcceptToken(context, kw::NULL_) ? il1Make1(context, 0, -1)
                                                                : qvparseSearchCondition(context);
        tail = append(context, &arguments, tail, argument);
      } while (qvtpAcceptToken(context, QVTK_COMMA));
    }
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make3(context, QVNODE_EXECUTE, number, arguments, nullptr);
}

IL1Atom* qvparseExecuteImmediate(QVExecuteContext* context) {
  IL1Atom* text = qvparseValueExpression(context);
  IL1Atom* targets = qvtpAcceptToken(context, kw::INTO) ? qvparseIntoList(context) : nullptr;
  IL1Atom* arguments = nullptr;
  if (qvtpAcceptToken(context, kw::USING)) {
    IL1Atom* tail = nullptr;
    do {
      // An argument without a mode word is IN. The two words IN OUT and the single word INOUT both
      // give QVPARAMETER_INOUT.
      int32_t mode = QVPARAMETER_IN;
      if (qvtpAcceptToken(context, kw::IN)) {
        if (qvtpAcceptToken(context, kw::OUT)) mode = QVPARAMETER_INOUT;
      } else if (qvtpAcceptToken(context, kw::OUT)) {
        mode = QVPARAMETER_OUT;
      } else if (qvtpAcceptToken(context, kw::INOUT)) {
        mode = QVPARAMETER_INOUT;
      }
      IL1Atom* value = qvparseValueExpression(context);
      tail = append(context, &arguments, tail, il1Make2(context, QVNODE_PARAMETER_REFERENCE, mode, value));
    } while (qvtpAcceptToken(context, QVTK_COMMA));
  }
  return il1Make3(context, QVNODE_EXECUTE_IMMEDIATE, text, targets, arguments);
}
