/*
 * Parses stored routines, their calls, block and branch statements, DROP of routines and CREATE
 * TRIGGER by recursive descent over the token stream in the context. Functions consume tokens in
 * grammar order and return a node whose numbered slots hold the parts. Bodies and branches go back
 * to the statement list parser, which leaves the closing word for the caller here to check. Errors
 * are reported through the session and parsing mostly goes on, so a returned tree can have empty
 * slots and counts only if no error was recorded.
 */
#include "QVParseRoutines.h"

#include <cstring>

#include "IL1Atom.h"
#include "QVParseCursors.h"
#include "QVParseDrop.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
// Compared directly with the tokenizer's token numbers, so they must agree with its keyword table.
// Words without a number here, such as BEFORE or EACH, are matched by spelling.
constexpr uint16_t AS = 10, FUNCTION = 127, IN = 139, INOUT = 144, OF = 192, OR = 198, ORDER = 199,
                   OUT = 200, PROCEDURE = 218, RETURNS = 228, SPECIFIC = 255, THEN = 267,
                   WHEN = 296;
}  // namespace kw

// Returns the new last cell, which the caller must keep as its tail. A null tail means the list is
// empty, and only then is head set; passing null again later would drop the cells gathered so far.
IL1Atom* append(QVExecuteContext* context, IL1Atom** head, IL1Atom* tail, IL1Atom* item) {
  IL1Atom* cell = il1MakeList(context, item);
  return tail ? il1SetNext(tail, cell) : (*head = cell);
}

// A name without text equals nothing, so two names that could not be read are not reported as
// duplicates. The comparison is case-sensitive.
bool sameText(const IL1Atom* a, const IL1Atom* b) {
  const char* x = il1NodeText(a);
  const char* y = il1NodeText(b);
  return x && y && std::strcmp(x, y) == 0;
}

IL1Atom* word(QVExecuteContext* context, const char* text) { return il1MakeString(context, nullptr, text); }

// BEFORE, AFTER or INSTEAD OF; null after the error for none.
IL1Atom* triggerTiming(QVExecuteContext* context) {
  if (qvtpAcceptKeyword(context, "BEFORE")) return word(context, "BEFORE");
  if (qvtpAcceptKeyword(context, "AFTER")) return word(context, "AFTER");
  if (qvtpAcceptKeyword(context, "INSTEAD")) {
    // A missing OF is reported, but the timing is still returned, so the trigger is parsed on.
    qvparseExpectWithText(context, kw::OF, QVERR_EXPECTED_WORD, "OF");
    return word(context, "INSTEAD OF");
  }
  qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "BEFORE|AFTER|INSTEAD OF");
  return nullptr;
}

// REFERENCING's aliases into a kind 328 node.
IL1Atom* referencing(QVExecuteContext* context) {
  static const char* const kAliases[] = {"OLD ROW", "OLD TABLE", "NEW ROW", "NEW TABLE"};
  IL1Atom* aliases[4] = {};
  int count = 0;
  for (int i = 0; i < 4; i++) {
    bool old = qvtpAcceptKeyword(context, "OLD");
    if (!old && !qvtpAcceptKeyword(context, "NEW")) break;
    bool table = qvtpAcceptToken(context, qvkw::TABLE);
    if (!table) qvtpAcceptKeyword(context, "ROW");
    qvtpAcceptToken(context, kw::AS);
    // OLD ROW is 0, OLD TABLE 1, NEW ROW 2 and NEW TABLE 3, the order of kAliases and of the
    // node's slots. ROW and AS may be left out, so "NEW n" fills slot 2. A repeated alias is an
    // error and replaces the earlier one, and it also uses up one of the four rounds.
    int slot = (old ? 0 : 2) + (table ? 1 : 0);
    if (aliases[slot]) qvsesSemanticError(context, QVERR_TRIGGER_ALIAS_TWICE, kAliases[slot]);
    aliases[slot] = qvparseIdentifier(context);
    count++;
  }
  if (count == 0) qvsesSyntaxErrorWithText(context, QVERR_TRIGGER_MISSING, "referencing alias");
  return il1Make4(context, QVNODE_REFERENCING, aliases[0], aliases[1], aliases[2], aliases[3]);
}

}  // namespace

IL1Atom* qvparseRoutineDefinition(QVExecuteContext* context) {
  // Either word is taken and then forgotten: RETURNS alone decides which node is built.
  if (!qvtpAcceptToken(context, kw::FUNCTION)) qvtpAcceptToken(context, kw::PROCEDURE);
  IL1Atom* name = qvparseQualifiedName(context);
  IL1Atom* parameters = qvparseParameterList(context);
  IL1Atom* returns = qvtpAcceptToken(context, kw::RETURNS) ? qvparseDataType(context) : nullptr;
  IL1Atom* specific = qvtpAcceptToken(context, kw::SPECIFIC) ? qvparseQualifiedName(context) : nullptr;
  IL1Atom* body = nullptr;
  // Without BEGIN no statements are read and END is not asked for, so one missing word gives one
  // error and a null body.
  if (qvparseExpectWithText(context, qvkw::BEGIN, QVERR_EXPECTED_WORD, "BEGIN")) {
    body = qvparseStatements(context);
    qvparseExpectWithText(context, qvkw::END, QVERR_EXPECTED_WORD, "END");
  }
  if (returns) return il1Make5(context, QVNODE_CREATE_FUNCTION, name, parameters, specific, body, returns);
  return il1Make4(context, QVNODE_CREATE_PROCEDURE, name, parameters, specific, body);
}

IL1Atom* qvparseParameterList(QVExecuteContext* context) {
  if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return nullptr;
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    uint16_t token = qvtpNextToken(context);
    int32_t mode = 0;
    if (token == kw::IN) {
      mode = 0;
    } else if (token == kw::OUT) {
      mode = 1;
    } else if (token == kw::INOUT) {
      mode = 2;
    } else {
      // The token was consumed to look for a mode, so one that is not a mode goes back for the
      // colon check or for the closing bracket check after the loop. With "()" the loop ends at
      // once and the result is null, as it is when "(" is missing, but without an error.
      if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
      if (token == QVTK_RIGHT_PAREN) break;
    }
    if (!qvparseExpect(context, QVTK_COLON, QVERR_COLON_EXPECTED)) break;
    IL1Atom* name = qvparseIdentifier(context);
    // Runs before the new parameter is appended, so it is compared only with earlier ones. The
    // break leaves this inner loop only: a duplicate is reported once and still added to the list.
    for (const IL1Atom* cell = head; cell; cell = il1ListNext(cell)) {
      if (sameText(il1Child(il1ListItem(cell), 1), name)) {
        qvsesSemanticError(context, QVERR_DUPLICATE_NAME, il1NodeText(name));
        break;
      }
    }
    IL1Atom* type = qvparseDataType(context);
    tail = append(context, &head, tail, il1Make3(context, QVNODE_ROUTINE_PARAMETER, name, type, mode));
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return head;
}

IL1Atom* qvparseCall(QVExecuteContext* context) {
  bool specific = qvtpAcceptToken(context, kw::SPECIFIC);
  IL1Atom* name = qvparseQualifiedName(context);
  IL1Atom* call = qvparseRoutineCall(context, specific ? nullptr : name, specific ? name : nullptr);
  // The shared routine call parser builds the node with its name and arguments in place; only the
  // kind is changed to make it a CALL statement.
  il1SetKind(call, QVNODE_CALL_PROCEDURE);
  return call;
}

IL1Atom* qvparseReturn(QVExecuteContext* context) {
  return il1Make2(context, QVNODE_RETURN, QVRETURN_MARK, qvparseSearchCondition(context));
}

IL1Atom* qvparseBeginEnd(QVExecuteContext* context) {
  IL1Atom* statements = qvparseStatements(context);
  qvparseExpectWithText(context, qvkw::END, QVERR_EXPECTED_WORD, "END");
  return il1Make1(context, QVNODE_BEGIN_END, statements);
}

IL1Atom* qvparseIf(QVExecuteContext* context) {
  // Each ELSEIF is an IF of its own in the else list of the one before; the
  // chain is read here in a loop, and its one END IF closes it.
  IL1Atom* first = nullptr;
  // The IF that the next ELSEIF hangs from; null in the first round. "IF a THEN x ELSEIF b THEN y
  // ELSE z END IF" becomes IF(a, [x], [IF(b, [y], [z])]), so a final ELSE belongs to the last
  // condition.
  IL1Atom* previous = nullptr;
  for (;;) {
    IL1Atom* condition = qvparseSearchCondition(context);
    IL1Atom* node = il1Make3(context, QVNODE_IF, condition, nullptr, nullptr);
    if (previous) {
      // Linked before THEN is checked, so that when THEN is missing the returned tree still
      // contains this condition.
      il1SetChild(previous, 3, il1MakeList(context, node));
    } else {
      first = node;
    }
    if (!qvparseExpectWithText(context, kw::THEN, QVERR_EXPECTED_WORD, "THEN")) return first;
    il1SetChild(node, 2, qvparseNestedStatements(context));
    if (qvtpAcceptToken(context, qvkw::ELSEIF)) {
      previous = node;
      continue;
    }
    if (qvtpAcceptToken(context, qvkw::ELSE)) il1SetChild(node, 3, qvparseNestedStatements(context));
    // IF is looked for only after END was found, so a missing END does not cause a second error.
    if (qvparseExpectWithText(context, qvkw::END, QVERR_EXPECTED_WORD, "END")) {
      qvparseExpectWithText(context, qvkw::IF, QVERR_EXPECTED_WORD, "IF");
    }
    return first;
  }
}

IL1Atom* qvparseWhile(QVExecuteContext* context) {
  IL1Atom* condition = qvparseSearchCondition(context);
  // DO is optional; the body is read the same way with or without it.
  qvtpAcceptKeyword(context, "DO");
  IL1Atom* body = qvparseNestedStatements(context);
  if (qvparseExpectWithText(context, qvkw::END, QVERR_EXPECTED_WORD, "END")) {
    qvparseExpectWithText(context, qvkw::WHILE, QVERR_EXPECTED_WORD, "WHILE");
  }
  return il1Make2(context, QVNODE_WHILE, condition, body);
}

IL1Atom* qvparseDropRoutine(QVExecuteContext* context) {
  bool specific = qvtpAcceptToken(context, kw::SPECIFIC);
  uint16_t token = qvtpNextToken(context);
  // Stands in when neither FUNCTION nor PROCEDURE follows. That word has been consumed by then,
  // and the node is still built, with a null name, after the error.
  int kind = QVNODE_DROP_PROCEDURE;
  IL1Atom* name = nullptr;
  if (token == kw::FUNCTION || token == kw::PROCEDURE) {
    kind = token == kw::FUNCTION ? QVNODE_DROP_FUNCTION : QVNODE_DROP_PROCEDURE;
    name = qvparseQualifiedName(context);
  } else {
    qvsesSyntaxError(context, QVERR_ROUTINE_WORD);
  }
  IL1Atom* types = nullptr;
  // A specific name identifies the routine by itself, so no type list is read after it. Otherwise
  // null types mean that no brackets were written.
  if (!specific && qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    if (qvtpAcceptToken(context, QVTK_RIGHT_PAREN)) {
      // "()": an empty list, as opposed to none.
      types = il1MakeList(context, nullptr);
    } else {
      IL1Atom* tail = nullptr;
      do {
        tail = append(context, &types, tail, qvparseDataType(context));
      } while (qvtpAcceptToken(context, QVTK_COMMA));
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  }
  int32_t behaviour = qvparseDropBehavior(context);
  return il1Make4(context, kind, specific ? nullptr : name, types, specific ? name : nullptr, behaviour);
}

IL1Atom* qvparseCreateTrigger(QVExecuteContext* context) {
  qvtpAcceptKeyword(context, "TRIGGER");
  // Slots are filled as clauses are found, and absent clauses leave theirs empty. The repeat check
  // on events relies on a fresh node having empty slots.
  IL1Atom* node = il1MakeN(context, QVNODE_CREATE_TRIGGER, 11);
  il1SetChild(node, 1, qvparseQualifiedName(context));
  il1SetChild(node, 2, triggerTiming(context));
  // Events, at most three, joined by OR; a repeated one keeps the later.
  int events = 0;
  do {
    int slot;
    IL1Atom* event;
    if (qvtpAcceptToken(context, qvkw::INSERT)) {
      slot = 3;
      event = word(context, "INSERT");
    } else if (qvtpAcceptToken(context, qvkw::DELETE)) {
      slot = 4;
      event = word(context, "DELETE");
    } else if (qvtpAcceptToken(context, qvkw::UPDATE)) {
      slot = 5;
      IL1Atom* columns = qvtpAcceptToken(context, kw::OF) ? qvparseColumnNameList(context, 0) : nullptr;
      event = il1Make2(context, QVNODE_TRIGGER_UPDATE_EVENT, word(context, "UPDATE"), columns);
    } else {
      break;
    }
    if (il1Child(node, slot)) qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "xxx");
    il1SetChild(node, slot, event);
    events++;
  } while (events < 3 && qvtpAcceptToken(context, kw::OR));
  if (events == 0) qvsesSyntaxErrorWithText(context, QVERR_TRIGGER_MISSING, "trigger event");
  if (qvparseExpectWithText(context, qvkw::ON, QVERR_EXPECTED_WORD, "ON")) {
    il1SetChild(node, 6, qvparseQualifiedName(context));
  }
  // Clauses are accepted in this fixed order: ORDER, REFERENCING, FOR EACH, WHEN, body. ORDER is
  // read first although its slot is the last.
  if (qvtpAcceptToken(context, kw::ORDER)) il1SetChild(node, 11, qvparseValueExpression(context));
  if (qvtpAcceptKeyword(context, "REFERENCING")) il1SetChild(node, 7, referencing(context));
  IL1Atom* granularity = nullptr;
  if (qvtpAcceptToken(context, qvkw::FOR)) {
    qvparseExpectWord(context, "EACH");
    if (qvtpAcceptKeyword(context, "ROW")) {
      granularity = word(context, "ROW");
    } else if (qvtpAcceptKeyword(context, "STATEMENT")) {
      granularity = word(context, "STATEMENT");
    } else {
      qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "ROW|STATEMENT");
    }
  } else {
    // Without FOR EACH the trigger is a statement trigger. The slot stays null only when FOR was
    // written and neither ROW nor STATEMENT followed.
    granularity = word(context, "STATEMENT");
  }
  il1SetChild(node, 8, granularity);
  if (qvtpAcceptToken(context, kw::WHEN)) il1SetChild(node, 9, qvparseSearchCondition(context));
  if (qvtpAcceptToken(context, qvkw::BEGIN)) {
    // Slot 10 holds a BEGIN ... END node here but a one-cell statement list in the other branch,
    // so code that reads the body must handle both forms.
    il1SetChild(node, 10, qvparseBeginEnd(context));
  } else {
    // A body without BEGIN is the rest of the request, which must be one
    // statement.
    IL1Atom* body = qvparseNestedStatements(context);
    qvparseGiveBackTerminator(context);
    // An empty body and one of two or more statements are both errors; the list is stored either
    // way.
    if (il1ListLength(body) != 1) qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "<SQL statement>");
    il1SetChild(node, 10, body);
  }
  return node;
}
