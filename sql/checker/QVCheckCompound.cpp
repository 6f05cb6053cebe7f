/*
 * Checks blocks, IF, WHILE, PREPARE, EXECUTE and DROP STATEMENT by turning each parse node into a
 * compiled node of the kind the caller passes in. Conditions, argument values and nested statement
 * lists go to the other checkers, and their results become operands of the new node. Nesting
 * depth, prepare mode and the placeholder lists travel through shared fields of the context, so a
 * method that changes one has to put it back or clear it before its caller goes on.
 */
#include "QVCheckCompound.h"

#include <cstdio>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckScope.h"
#include "QVCheckStatement.h"
#include "QVContextNesting.h"
#include "QVExecuteContext.h"
#include "QVParseCreate.h"
#include "QVParseCursors.h"
#include "QVParseDrop.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseRoutines.h"
#include "QVParseStatements.h"
#include "QVParseTableDefinitions.h"
#include "QVPreparedStatements.h"
#include "QVSessionErrors.h"

namespace {

// Statements whose objects exist only once they have run.
bool definesOrEnds(int kind) {
  switch (kind) {
    case QVNODE_CREATE_ASSERTION: case QVNODE_CREATE_DOMAIN: case QVNODE_CREATE_GLOBAL_TEMPORARY_TABLE:
    case QVNODE_CREATE_LOCAL_TEMPORARY_TABLE: case QVNODE_CREATE_TABLE: case QVNODE_DECLARE_LOCAL_TEMPORARY_TABLE:
    case QVNODE_CREATE_VIEW: case QVNODE_CREATE_SCHEMA: case QVNODE_CREATE_CHARACTER: case QVNODE_CREATE_COLLATION:
    // COMMIT and ROLLBACK create nothing but belong here too, because they end the transaction in
    // the middle of a list.
    case QVNODE_CREATE_TRANSLATION: case QVNODE_CREATE_USER: case QVNODE_COMMIT: case QVNODE_ROLLBACK:
    case QVNODE_CREATE_GROUP: case QVNODE_DECLARE_CURSOR: case QVNODE_CREATE_FUNCTION: case QVNODE_CREATE_PROCEDURE:
      return true;
    default:
      return false;
  }
}

// The handle an EXECUTE or DROP STATEMENT names; -1 for a "?".
int32_t handleOf(const IL1Atom* number) {
  // The -1 is looked up like a real handle, so when the store has no such entry the report names
  // -1.
  return il1Kind(number) == QVNODE_UNSIGNED_LITERAL ? il1SlotValue(number, 2) : -1;
}

// Arguments used are those a placeholder took (their entries are nulled).
int32_t usedArguments(const QVArray* values) {
  int32_t used = 0;
  // With three arguments of which the first and third were taken, the sum is 1 + 0 + 1 = 2.
  for (int32_t i = 0; i < qvaCount(values); i++) used += qvaObjectAtIndex(values, i) ? 0 : 1;
  return used;
}

}  // namespace

// A null list gives false, so an absent branch needs no test of its own. The search stops at the
// first hit.
bool qviswSchemaStatementsIn(const IL1Atom* list) {
  for (const IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
    const IL1Atom* statement = il1ListItem(cell);
    const int kind = il1Kind(statement);
    if (definesOrEnds(kind)) return true;
    switch (kind) {
      case QVNODE_IF:
        if (qviswSchemaStatementsIn(il1Child(statement, 2)) || qviswSchemaStatementsIn(il1Child(statement, 3)))
          return true;
        break;
      case QVNODE_WHILE:
        if (qviswSchemaStatementsIn(il1Child(statement, 2))) return true;
        break;
      case QVNODE_BEGIN_END:
        if (qviswSchemaStatementsIn(il1Child(statement, 1))) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool qviswInsideExecuteImmediate(QVExecuteContext* context) {
  return qvecFindContext(context, IL2KindExecuteImmediate) != nullptr;
}

IL2Atom* qviswCheckBlock(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* body = il1Child(statement, 1);
  if (qviswSchemaStatementsIn(body)) return il2Make2(context, compiledKind, nullptr, statement);
  // The statement list adds a level; the block itself adds none.
  context->statementBlockDepth--;
  IL2Atom* list = qviswCheckStatementList(context, body);
  // With the depth at 3 the body is checked from 2; without this step the statements after the
  // block would count one level too few.
  context->statementBlockDepth++;
  return il2Make2(context, compiledKind, list, nullptr);
}

// No test for schema statements is made here: for an IF inside a block, the test in
// qviswCheckBlock has already looked into both lists.
IL2Atom* qviswCheckIf(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL2Atom* condition = qviswCheckSearchCondition(context, il1Child(statement, 1));
  IL2Atom* thenList = qviswCheckStatementList(context, il1Child(statement, 2));
  IL2Atom* elseList = qviswCheckStatementList(context, il1Child(statement, 3));
  return il2Make3(context, compiledKind, condition, thenList, elseList);
}

IL2Atom* qviswCheckWhile(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL2Atom* condition = qviswCheckSearchCondition(context, il1Child(statement, 1));
  IL2Atom* body = qviswCheckStatementList(context, il1Child(statement, 2));
  return il2Make2(context, compiledKind, condition, body);
}

IL2Atom* qviswCheckPrepare(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // This only reports: unlike EXECUTE, PREPARE goes on and builds its node.
  if (qviswInsideExecuteImmediate(context)) qvsesSemanticError(context, QVERR_DYNAMIC_INSIDE_DYNAMIC, nullptr);
  IL1Atom* list = il1Child(statement, 1);
  IL2Atom* query = nullptr;
  IL1Atom* first = il1ListItem(list);
  if (il1Kind(first) == QVNODE_SELECT_MULTIPLE_ROWS) {
    const int32_t saved = context->prepareMode;
    context->prepareMode = QVPREPARE_INSIDE;
    query = qviswCheckStatement(context, first);
    context->prepareMode = saved;
    // The nested check may have left both fields at the inner query, so they are set back to the
    // PREPARE itself.
    context->currentStatementNode = statement;
    context->statementKind = il1Kind(statement);
  }
  return il2Make2(context, compiledKind, query, list);
}

IL2Atom* qviswCheckExecute(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (qviswInsideExecuteImmediate(context)) {
    qvsesSemanticError(context, QVERR_DYNAMIC_INSIDE_DYNAMIC, nullptr);
    return nullptr;
  }
  QVPreparedStatements* store = qvsesPreparedStatementsOf(context);
  // A missing store ends the check with no report from here.
  if (!store) return nullptr;
  size_t length = 0;
  const int32_t handle = handleOf(il1Child(statement, 1));
  const uint8_t* packed = qvsesPreparedStatement(store, handle, &length);
  IL1Atom* list = packed ? il1UnpackStoredTree(context, packed, length) : nullptr;
  if (!list) {
    char text[16];
    snprintf(text, sizeof text, "%d", handle);
    qvsesSemanticError(context, QVERR_UNKNOWN_HANDLE, text);
    return nullptr;
  }
  il1SetChild(statement, 3, list);
  QVArray* values = qvaAllocInit(0);
  QVArray* nodes = qvaAllocInit(0);
  // The arguments are checked before the new lists reach the context, so a placeholder inside an
  // argument cannot take from the list being built.
  for (IL1Atom* cell = il1Child(statement, 2); cell; cell = il1ListNext(cell)) {
    IL1Atom* argument = il1ListItem(cell);
    // NULL written as an argument is the parser's kind-0 mark.
    IL2Atom* value = il1Kind(argument) == 0 ? il2Make1(context, IL2KindNull, nullptr)
                                            : qviswCheckValueExpression(context, argument);
    // An argument that gave no node is entered as NULL too, since usedArguments would count a null
    // entry as taken.
    qvaAddObject(values, value ? static_cast<void*>(value) : static_cast<void*>(il2Make1(context, IL2KindNull, nullptr)));
    // Both arrays share their indexes: entry i here is the parse tree of entry i in values.
    qvaAddObject(nodes, argument);
  }
  context->executeArgumentValues = values;
  context->executeArgumentNodes = nodes;
  IL2Atom* checked = qviswCheckStatementList(context, list);
  const int32_t given = qvaCount(values);
  const int32_t used = usedArguments(values);
  // Three arguments for two placeholders give the text "2/3".
  if (used != given) {
    char text[32];
    snprintf(text, sizeof text, "%d/%d", used, given);
    qvsesSemanticError(context, QVERR_ARGUMENTS_UNUSED, text);
  }
  // Cleared before the release, so that the context is not left pointing at released arrays.
  context->executeArgumentValues = nullptr;
  context->executeArgumentNodes = nullptr;
  qvaRelease(values);
  qvaRelease(nodes);
  context->currentStatementNode = statement;
  context->statementKind = il1Kind(statement);
  return il2Make1(context, compiledKind, checked);
}

IL2Atom* qviswCheckDropStatement(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  const int32_t handle = il1SlotValue(statement, 1);
  QVPreparedStatements* store = qvsesPreparedStatementsOf(context);
  // Only existence matters here, hence no length is asked for. Without a store the handle goes
  // untested, and the node is built in either case.
  if (store && !qvsesPreparedStatement(store, handle, nullptr)) {
    char text[16];
    snprintf(text, sizeof text, "%d", handle);
    qvsesSemanticError(context, QVERR_UNKNOWN_HANDLE, text);
  }
  return il2Make1(context, compiledKind, handle);
}
