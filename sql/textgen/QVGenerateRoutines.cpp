/*
 * Writes the SQL text of cursors, routine drops, routines, triggers, schemas and other statements
 * that hold statement lists, appending it to the text buffer in the context. The core is a loop
 * over a stack of frames, one per open statement. For each frame it looks up a step function by
 * node kind; the step writes text up to the next nested list and hands that list back in a Walk.
 * The loop pushes a frame for each item and calls the step again once the list is used up, until
 * the step reports the text complete. Kinds without a step go to statementTemplate in one piece.
 * The context's sqlTextFailure is shared by all of this: once set, it stops the loops here.
 */
#include "QVGenerateRoutines.h"

#include <cstring>
#include <vector>

#include "IL1Atom.h"
#include "QVGenerateDefinitions.h"
#include "QVGenerateInternal.h"
#include "QVParseCreate.h"
#include "QVParseCursors.h"
#include "QVParseRoutines.h"
#include "QVParseStatements.h"

using namespace qvgsql;

namespace {

// A list of nested statements being written: what goes before and after
// each, and whether they are schema elements (no ";", listed kinds only).
struct Walk {
  const IL1Atom* cell = nullptr;    // the next cell of the list
  const IL1Atom* single = nullptr;  // or one statement instead of a list
  // Written just before an item's frame is pushed, so it precedes the item's first word.
  const char* before = "";
  // Written once an item's frame is popped, so it follows the item's ";" when there is one.
  const char* after = "";
  bool elements = false;
};

// One statement being written; step counts the lists written so far.
struct Frame {
  // Not fixed for the frame's life: ifStep replaces it while it follows an ELSEIF chain.
  const IL1Atom* node;
  int step;
  // Stays in place after its last cell is taken, because that item's closing text still needs its
  // after; the next list replaces it.
  Walk walk;
  bool terminate;  // ends with ";"
};

// The text of a nesting statement up to its next list: true with walk set
// when a list follows, false when the text is complete. frame->step counts
// the calls; a step may move the frame on to a node nested in its own.
using Step = bool (*)(QVExecuteContext* context, Frame* frame, Walk* walk);

// Sets up the usual list form: a blank before each statement and nothing after it, so two
// statements read " a; b;". An absent list leaves cell null, and the loop then goes straight to
// the next step.
void statements(QVExecuteContext* context, const IL1Atom* node, int slot, Walk* walk) {
  walk->cell = gsChild(context, node, slot);
  walk->before = " ";
}

// An else list that is one IF is written as ELSEIF, which reads back as
// the same tree: a long ELSEIF chain then never comes back as nesting
// deeper than the parser takes.
bool ifStep(QVExecuteContext* context, Frame* frame, Walk* walk) {
  // Taken before any move to a nested IF, so the slots read in this call all belong to the IF
  // whose turn it is.
  const IL1Atom* node = frame->node;
  switch (frame->step++) {
    case 0:
      word(context, "IF ");
      qvgsqlExpression(context, gsChild(context, node, 1));
      word(context, " THEN");
      statements(context, node, 2, walk);
      return true;
    case 1:
      // Reached after each THEN list, both of the first IF and of any IF that was folded in as
      // ELSEIF.
      if (const IL1Atom* otherwise = gsChild(context, node, 3)) {
        const IL1Atom* only = gsListItem(context, otherwise);
        // Both conditions matter: with a second statement in the else list, folding would lose
        // that statement, so such a list is written as ELSE with a complete inner IF.
        if (il1Kind(only) == QVNODE_IF && !gsListNext(context, otherwise)) {
          word(context, " ELSEIF ");
          qvgsqlExpression(context, gsChild(context, only, 1));
          word(context, " THEN");
          statements(context, only, 2, walk);
          // The frame now stands for the inner IF, and step 1 makes the next call look at that
          // IF's own else list. So IF a THEN x ELSE (IF b THEN y ELSE z) becomes IF a THEN x;
          // ELSEIF b THEN y; ELSE z; END IF, in one frame and with a single END IF for the whole
          // chain.
          frame->node = only;
          frame->step = 1;
          return true;
        }
        word(context, " ELSE");
        statements(context, node, 3, walk);
        return true;
      }
      break;
    default: break;
  }
  // Reached from step 1 when there is no else list, or from step 2 once the ELSE list has been
  // written.
  word(context, " END IF");
  return false;
}

bool whileStep(QVExecuteContext* context, Frame* frame, Walk* walk) {
  const IL1Atom* node = frame->node;
  int step = frame->step++;
  if (step == 0) {
    word(context, "WHILE ");
    qvgsqlExpression(context, gsChild(context, node, 1));
    // The list puts its own blank before each statement, so two blanks stand between the condition
    // and the first statement.
    qvgsqlPutChar(context, ' ');
    statements(context, node, 2, walk);
    return true;
  }
  word(context, " END WHILE");
  return false;
}

bool blockStep(QVExecuteContext* context, Frame* frame, Walk* walk) {
  const IL1Atom* node = frame->node;
  int step = frame->step++;
  if (step == 0) {
    word(context, "BEGIN\n");
    statements(context, node, 1, walk);
    return true;
  }
  word(context, "\nEND");
  return false;
}

// PREPARE has no closing word, so the second call writes nothing and only reports the end.
bool prepareStep(QVExecuteContext* context, Frame* frame, Walk* walk) {
  const IL1Atom* node = frame->node;
  int step = frame->step++;
  if (step == 0) {
    word(context, "PREPARE ");
    statements(context, node, 1, walk);
    return true;
  }
  return false;
}

// Gives the mode prefix of a parameter: 0 is IN, 1 is OUT and any other number INOUT. With
// definition set it is the form for CREATE, with blanks around the colon; otherwise the form for
// the list after a routine's name, which ends at the colon.
const char* modeWord(int32_t mode, bool definition) {
  switch (mode) {
    case 0: return definition ? "  IN : " : "   IN :";
    case 1: return definition ? "  OUT : " : "   OUT :";
    default: return definition ? "  INOUT : " : "   INOUT :";
  }
}

bool routineStep(QVExecuteContext* context, Frame* frame, Walk* walk) {
  const IL1Atom* node = frame->node;
  int step = frame->step++;
  if (step != 0) {
    // Needs no line break in front: BEGIN and each body statement have already ended their line.
    word(context, "END");
    return false;
  }
  bool function = il1Kind(node) == QVNODE_CREATE_FUNCTION;
  qvgsqlAppendString(context, function ? "CREATE FUNCTION " : "CREATE PROCEDURE ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  word(context, "\n(");
  for (const IL1Atom* cell = gsChild(context, node, 2); cell && !context->sqlTextFailure;
       cell = gsListNext(context, cell)) {
    const IL1Atom* parameter = gsListItem(context, cell);
    qvgsqlPutChar(context, '\n');
    qvgsqlAppendString(context, modeWord(gsSlot(context, parameter, 3), true));
    qvgsqlAppendQuotedName(context, gsChild(context, parameter, 1));
    qvgsqlPutChar(context, ' ');
    qvgsqlDataType(context, gsChild(context, parameter, 2));
    // The line break belongs to the start of each parameter, so a comma is enough between two of
    // them; the last one needs the break itself to put ")" on its own line. An empty list skips
    // the loop and gives "()".
    qvgsqlPutChar(context, gsListNext(context, cell) ? ',' : '\n');
  }
  word(context, ")\n");
  if (function) {
    word(context, "RETURNS ");
    qvgsqlDataType(context, gsChild(context, node, 5));
    qvgsqlPutChar(context, '\n');
  }
  if (const IL1Atom* specific = gsChild(context, node, 3)) {
    word(context, "SPECIFIC ");
    qvgsqlAppendQualifiedName(context, specific);
    qvgsqlPutChar(context, '\n');
  }
  word(context, "BEGIN\n");
  // The body is not written here. The loop writes each statement as three blanks, its text, ";"
  // and a line break, then calls this step again for END.
  walk->cell = gsChild(context, node, 4);
  walk->before = "   ";
  walk->after = "\n";
  return true;
}

// A trigger's word slot: its text when it is one of the words the statement
// has there; anything else would put foreign text into the statement.
void triggerWord(QVExecuteContext* context, const IL1Atom* node, std::initializer_list<const char*> words) {
  const char* text = gsText(context, node);
  // Writes nothing when there is no text. If the cause is a node of the wrong kind, gsText has
  // already recorded the failure.
  if (!text) return;
  for (const char* allowed : words) {
    // The match is exact, including case, so "before" is refused where "BEFORE" is allowed.
    if (std::strcmp(text, allowed) == 0) {
      qvgsqlAppendString(context, allowed);
      return;
    }
  }
  qvgsqlFail(context, "a trigger holds a word its statement cannot have");
}

bool triggerStep(QVExecuteContext* context, Frame* frame, Walk* walk) {
  const IL1Atom* node = frame->node;
  int step = frame->step++;
  if (step != 0) {
    // Ends the action's last line, so whatever the caller adds next starts on a fresh one.
    qvgsqlPutChar(context, '\n');
    return false;
  }
  word(context, "CREATE TRIGGER ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  qvgsqlPutChar(context, ' ');
  triggerWord(context, gsChild(context, node, 2), {"BEFORE", "AFTER", "INSTEAD OF"});
  qvgsqlPutChar(context, ' ');
  const IL1Atom* insert = gsChild(context, node, 3);
  const IL1Atom* remove = gsChild(context, node, 4);
  const IL1Atom* update = gsChild(context, node, 5);
  if (insert) triggerWord(context, insert, {"INSERT"});
  if (remove) {
    // " OR " goes in only if an earlier event was written. DELETE and UPDATE without INSERT give
    // "DELETE OR UPDATE", with no stray OR in front.
    if (insert) word(context, " OR ");
    triggerWord(context, remove, {"DELETE"});
  }
  if (update) {
    if (insert || remove) word(context, " OR ");
    word(context, "UPDATE");
    // Unlike the other two events, update is a node with slots of its own; slot 2 holds the column
    // list, and without one the trigger covers UPDATE as a whole.
    if (const IL1Atom* columns = gsChild(context, update, 2)) {
      word(context, " OF ");
      for (const IL1Atom* cell = columns; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
        qvgsqlAppendQuotedName(context, gsListItem(context, cell));
        if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
      }
    }
  }
  word(context, "\nON ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 6));
  // The text order differs from the slot order: slot 11 has to come out here, ahead of the aliases
  // in slot 7.
  if (const IL1Atom* order = gsChild(context, node, 11)) {
    word(context, " ORDER ");
    qvgsqlExpression(context, order);
  }
  if (const IL1Atom* aliases = gsChild(context, node, 7)) {
    word(context, " REFERENCING");
    static constexpr struct {
      int slot;
      const char* words;
    } kAliases[] = {{1, " OLD ROW AS "}, {3, " NEW ROW AS "}, {2, " OLD TABLE AS "}, {4, " NEW TABLE AS "}};
    // The table's order is the order of the text: both row aliases first, then both table aliases,
    // hence slots 1, 3, 2, 4. Absent aliases are skipped.
    for (const auto& alias : kAliases) {
      if (const IL1Atom* name = gsChild(context, aliases, alias.slot)) {
        qvgsqlAppendString(context, alias.words);
        qvgsqlAppendQuotedName(context, name);
      }
    }
  }
  word(context, "\nFOR EACH ");
  triggerWord(context, gsChild(context, node, 8), {"ROW", "STATEMENT"});
  if (const IL1Atom* condition = gsChild(context, node, 9)) {
    word(context, "\nWHEN ");
    qvgsqlExpression(context, condition);
  }
  qvgsqlPutChar(context, '\n');
  const IL1Atom* action = gsChild(context, node, 10);
  // The action is either one BEGIN ... END node or a list of statements. A block is not a list
  // cell, so it must go through single; reading it as a list would fail the text.
  if (il1Kind(action) == QVNODE_BEGIN_END) {
    walk->single = action;
  } else {
    walk->cell = action;
    walk->before = " ";
  }
  return true;
}

bool schemaStep(QVExecuteContext* context, Frame* frame, Walk* walk) {
  const IL1Atom* node = frame->node;
  int step = frame->step++;
  // A schema has no closing text; its last element ends it.
  if (step != 0) return false;
  qvgsqlSchemaHead(context, node);
  walk->cell = gsChild(context, node, 4);
  walk->before = "\n";
  walk->elements = true;
  return true;
}

// Returns null for kinds that are written in one piece. A new kind that holds a statement list
// needs a step here to be walked on the heap stack.
Step stepOf(int kind) {
  switch (kind) {
    case QVNODE_IF: return ifStep;
    case QVNODE_WHILE: return whileStep;
    case QVNODE_BEGIN_END: return blockStep;
    case QVNODE_PREPARE: return prepareStep;
    case QVNODE_CREATE_FUNCTION:
    case QVNODE_CREATE_PROCEDURE: return routineStep;
    case QVNODE_CREATE_TRIGGER: return triggerStep;
    case QVNODE_CREATE_SCHEMA: return schemaStep;
    default: return nullptr;
  }
}

// CREATE SCHEMA is not among the kinds, so a schema inside a schema fails the text.
bool isSchemaElement(int kind) {
  switch (kind) {
    case QVNODE_CREATE_ASSERTION:
    case QVNODE_CREATE_DOMAIN:
    case QVNODE_CREATE_GLOBAL_TEMPORARY_TABLE:
    case QVNODE_CREATE_LOCAL_TEMPORARY_TABLE:
    case QVNODE_CREATE_TABLE:
    case QVNODE_CREATE_VIEW:
    case QVNODE_CREATE_COLLATION:
    case QVNODE_CREATE_TRANSLATION:
    case QVNODE_CREATE_TRANSACTION_LOG:
    case QVNODE_CREATE_FUNCTION:
    case QVNODE_CREATE_PROCEDURE:
    case QVNODE_CREATE_TRIGGER:
    case QVNODE_GRANT: return true;
    default: return false;
  }
}

// Writes root and every statement nested in it, depth first, with the
// stack above instead of recursion.
void writeNested(QVExecuteContext* context, const IL1Atom* root, bool terminate) {
  std::vector<Frame> stack;
  stack.push_back(Frame{root, 0, Walk{}, terminate});
  // A failure leaves the loop with frames still open and the text cut off; the entry points
  // discard such text when they close it.
  while (!stack.empty() && !context->sqlTextFailure) {
    Frame& top = stack.back();
    // Pending items come before the next step, which is what places nested statements between the
    // two halves of their parent's text.
    if (top.walk.cell || top.walk.single) {
      const IL1Atom* item = top.walk.single;
      if (item) {
        // Cleared so that the one statement is written once and the next round goes on to the
        // step.
        top.walk.single = nullptr;
      } else {
        item = gsListItem(context, top.walk.cell);
        // Moved on before the push, since growing the vector may move the frames and leave top
        // dangling.
        top.walk.cell = gsListNext(context, top.walk.cell);
      }
      bool element = top.walk.elements;
      if (element && !isSchemaElement(il1Kind(item))) {
        // No element of another kind reads back inside a schema.
        qvgsqlFail(context, "a schema holds an element of no known kind");
        return;
      }
      qvgsqlAppendString(context, top.walk.before);
      stack.push_back(Frame{item, 0, Walk{}, !element});  // top is not used after this
      continue;
    }
    if (Step step = top.node ? stepOf(il1Kind(top.node)) : nullptr) {
      // A new Walk for each call, so the separators and the elements flag of one list never carry
      // over to the next.
      Walk walk;
      if (step(context, &top, &walk)) {
        top.walk = walk;
        continue;
      }
    } else {
      statementTemplate(context, top.node);
    }
    // The order counts: the statement's own ";" first, then the after of the parent's list. A
    // routine body line thus ends in ";" and then the line break.
    if (top.terminate) qvgsqlPutChar(context, ';');
    stack.pop_back();
    if (!stack.empty()) qvgsqlAppendString(context, stack.back().walk.after);
  }
}

}  // namespace

void qvgsqlAppendStatement(QVExecuteContext* context, const IL1Atom* node) { writeNested(context, node, true); }

// Gives " a; b;" for two statements and nothing for a null list. Each item is walked with a stack
// of its own.
void qvgsqlAppendStatementList(QVExecuteContext* context, const IL1Atom* list) {
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    qvgsqlPutChar(context, ' ');
    qvgsqlAppendStatement(context, gsListItem(context, cell));
  }
}

// Like the trigger and schema writers below, this only turns off the final ";" of the root;
// statements nested in a routine or trigger still get theirs. The step is chosen by the node's
// kind, not by which of the three is called.
void qvgsqlCreateRoutine(QVExecuteContext* context, const IL1Atom* node) { writeNested(context, node, false); }

void qvgsqlCreateTrigger(QVExecuteContext* context, const IL1Atom* node) { writeNested(context, node, false); }

void qvgsqlCreateSchema(QVExecuteContext* context, const IL1Atom* node) { writeNested(context, node, false); }

void qvgsqlParameterList(QVExecuteContext* context, const IL1Atom* list) {
  // No list means no parentheses at all.
  if (!list) return;
  qvgsqlPutChar(context, '(');
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    const IL1Atom* item = gsListItem(context, cell);
    if (il1Kind(item) == kDatatypeDef) {
      // A bare data type has neither mode nor name, so it is written as it is.
      qvgsqlDataType(context, item);
    } else if (item) {
      qvgsqlAppendString(context, modeWord(gsSlot(context, item, 3), false));
      qvgsqlAppendQuotedName(context, gsChild(context, item, 1));
      qvgsqlDataType(context, gsChild(context, item, 2));
    }
    if (gsListNext(context, cell)) word(context, ", ");
  }
  qvgsqlPutChar(context, ')');
}

void qvgsqlDeclareCursor(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "DECLARE ");
  qvgsqlAppendQuotedName(context, gsChild(context, node, 1));
  qvgsqlPutChar(context, ' ');
  // Only the value 1 turns on this option and the next; any other number leaves the word out.
  if (gsSlot(context, node, 2) == 1) word(context, "INSENSITIVE ");
  if (gsSlot(context, node, 3) == 1) word(context, "SCROLL ");
  word(context, "CURSOR FOR ");
  qvgsqlQuery(context, gsChild(context, node, 4));
  qvgsqlOrderBy(context, gsChild(context, node, 5));
  word(context, " FOR ");
  // Only 0 means read only; any other value is written as UPDATE.
  if (gsSlot(context, node, 6) == 0) {
    word(context, "READ ONLY ");
  } else {
    word(context, "UPDATE ");
  }
  if (const IL1Atom* columns = gsChild(context, node, 7)) {
    word(context, "OF ");
    for (const IL1Atom* cell = columns; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
      qvgsqlAppendQuotedName(context, gsListItem(context, cell));
      if (gsListNext(context, cell)) word(context, ", ");
    }
  }
}

void qvgsqlDropRoutine(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "DROP ");
  const IL1Atom* specific = gsChild(context, node, 3);
  if (specific) word(context, "SPECIFIC ");
  qvgsqlAppendString(context, il1Kind(node) == QVNODE_DROP_FUNCTION ? "FUNCTION " : "PROCEDURE ");
  // A specific name takes the place of the routine's name: with "s" in slot 3 of a function drop
  // the text starts DROP SPECIFIC FUNCTION "s", and slot 1 is not read.
  qvgsqlAppendQualifiedName(context, specific ? specific : gsChild(context, node, 1));
  qvgsqlParameterList(context, gsChild(context, node, 2));
  // The drop behaviour is always spelled out: 0 gives RESTRICT and any other number CASCADE.
  qvgsqlAppendString(context, gsSlot(context, node, 4) != 0 ? " CASCADE" : " RESTRICT");
}
