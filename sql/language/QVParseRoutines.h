// Stored routines and control flow: CREATE FUNCTION and CREATE PROCEDURE,
// CALL, RETURN, BEGIN ... END, IF / ELSEIF / ELSE, WHILE, DROP FUNCTION and
// DROP PROCEDURE, and CREATE TRIGGER. The statement lists of bodies and
// branches are read by qvparseStatements, which stops at the ELSE, ELSEIF or
// END that closes them.
//
// Nodes:
//   217 CREATE FUNCTION    1 name, 2 parameters, 3 specific name, 4 body or null, 5 return type
//   218 CREATE PROCEDURE   as 217 without slot 5 (a routine is a function when RETURNS is
//                          written, whichever word began it)
//   219 parameter          1 name, 2 data type, 3 mode (0 IN, 1 OUT, 2 INOUT)
//   220 CALL PROCEDURE     1 name or null, 2 specific name or null, 3 arguments or null
//   226 RETURN             1 the value 50, 2 the value returned
//   254 BEGIN ... END      1 statements
//   232 IF                 1 condition, 2 THEN statements, 3 ELSE statements or null (an
//                          ELSEIF is an else list of one cell holding an IF)
//   251 WHILE              1 condition, 2 body
//   228, 229 DROP FUNCTION, DROP PROCEDURE  1 name or null, 2 data types or null (one null
//                          cell for "()"), 3 specific name or null, 4 0 RESTRICT, 1 CASCADE, -1
//   327 CREATE TRIGGER     1 name, 2 timing, 3 INSERT, 4 DELETE, 5 UPDATE (326), 6 table,
//                          7 REFERENCING (328), 8 granularity, 9 WHEN condition, 10 body, 11 ORDER
//   326 UPDATE event       1 String "UPDATE", 2 OF columns or null
//   328 REFERENCING        1 old row, 2 old table, 3 new row, 4 new table
// The timing, the INSERT and DELETE events and the granularity are String
// nodes with their words ("INSTEAD OF" for INSTEAD OF).
//
// Depth: a block, an IF and a WHILE each read their statements one parsing
// level deeper (qvparseStatements counts the level), and an ELSEIF chain is
// read in a loop, so no nesting of statements passes the parser's one depth
// limit.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_CREATE_FUNCTION = 217,
  QVNODE_CREATE_PROCEDURE = 218,
  QVNODE_ROUTINE_PARAMETER = 219,
  QVNODE_CALL_FUNCTION = 221,
  QVNODE_DROP_FUNCTION = 228,
  QVNODE_DROP_PROCEDURE = 229,
  QVNODE_TRIGGER_UPDATE_EVENT = 326,
  QVNODE_CREATE_TRIGGER = 327,
  QVNODE_REFERENCING = 328,
};

// RETURN's slot 1.
constexpr int32_t QVRETURN_MARK = 50;

enum : int32_t {
  QVERR_COLON_EXPECTED = 60,
  QVERR_TRIGGER_MISSING = 522,
  QVERR_TRIGGER_ALIAS_TWICE = 523,  // semantic
};

// Entered with FUNCTION or PROCEDURE next.
IL1Atom* qvparseRoutineDefinition(QVExecuteContext* context);
// "(" [[IN|OUT|INOUT] : name type, ...] ")"; null and error 80 without "(".
IL1Atom* qvparseParameterList(QVExecuteContext* context);
// Each after its first word.
IL1Atom* qvparseCall(QVExecuteContext* context);
IL1Atom* qvparseReturn(QVExecuteContext* context);
IL1Atom* qvparseBeginEnd(QVExecuteContext* context);
IL1Atom* qvparseIf(QVExecuteContext* context);
IL1Atom* qvparseWhile(QVExecuteContext* context);
// After DROP, with [SPECIFIC] FUNCTION or PROCEDURE next.
IL1Atom* qvparseDropRoutine(QVExecuteContext* context);
// After CREATE, with the word TRIGGER next.
IL1Atom* qvparseCreateTrigger(QVExecuteContext* context);
