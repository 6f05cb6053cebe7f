// The texts of stored routines and triggers, and the statement writer's walk
// over nested statements.
//
// Statements nest through the lists of BEGIN ... END, IF, WHILE, PREPARE,
// routine bodies, trigger actions and schema elements. The writer walks them
// with a stack of its own on the heap, one entry per open statement, so the
// machine stack it uses is the same for a flat list and for a tree nested
// thousands deep; only a statement's own expressions and queries recurse,
// under the writers' depth limit.
//
// Layout of a routine (the statement writer adds the closing ";"):
//   CREATE FUNCTION "f"
//   (
//     IN : "a" INT,           two blanks, the mode, " : ", name, blank, type
//     INOUT : "b" INT
//   )
//   RETURNS INT               functions only
//   SPECIFIC "s"              when given
//   BEGIN
//      statement;             three blanks, each statement on its line
//   END
// A trigger ends with a newline, so its ";" stands on a line of its own.
#pragma once

#include "QVExecuteContext.h"

struct IL1Atom;

// Kinds 217 and 218, without the closing ";".
void qvgsqlCreateRoutine(QVExecuteContext* context, const IL1Atom* node);
// Kind 327, without the closing ";".
void qvgsqlCreateTrigger(QVExecuteContext* context, const IL1Atom* node);
// The parameter list after the name of a DROP or EXTRACT of a routine:
// nothing for none; "(" items ")", an item a data type (kind 93) or a
// parameter ("   IN :" and the name and type with no blank between).
void qvgsqlParameterList(QVExecuteContext* context, const IL1Atom* list);
// Kind 212: DECLARE "c" [INSENSITIVE ][SCROLL ]CURSOR FOR query [ORDER BY ...]
// FOR READ ONLY |FOR UPDATE [OF "a", "b"] (the FOR clause always written).
void qvgsqlDeclareCursor(QVExecuteContext* context, const IL1Atom* node);
// Kinds 228 and 229.
void qvgsqlDropRoutine(QVExecuteContext* context, const IL1Atom* node);
