// DECLARE (cursors and variables; LOCAL hands over to the temporary-table
// production), the cursor statements OPEN, FETCH and CLOSE, and the dynamic
// statements PREPARE, EXECUTE and EXECUTE IMMEDIATE. Each production is
// entered with its first word taken (EXECUTE IMMEDIATE: both words).
//
// Nodes:
//   212 DECLARE CURSOR     1 name, 2 insensitive (1 or -1), 3 scroll (1 or -1), 4 query,
//                          5 ORDER BY list or null, 6 updatability (0 read only, 1 updatable,
//                          -1 a FOR clause of neither kind), 7 FOR UPDATE OF columns or null
//   225 DECLARE VARIABLES  1 names, 2 data type, 3 default or null
//   213, 215 OPEN, CLOSE   1 cursor
//   214 FETCH              1 cursor, 2 orientation, 3 offset or null, 4 INTO targets or null
//   224 PARAMETER REFERENCE 1 mode, 2 the target's name or the argument's value
//   243 PREPARE            1 the statements
//   242 EXECUTE            1 statement number, 2 arguments or null, 3 null
//   314 EXECUTE IMMEDIATE  1 statement text, 2 INTO targets or null, 3 USING arguments or null
//
// PREPARE reads the rest of the request as the statements it prepares,
// with "?" allowed and numbered from the context's counter. A request ends
// with PREPARE's list: a statement after a PREPARE is one of the prepared.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_DECLARE_CURSOR = 212,
  QVNODE_PARAMETER_REFERENCE = 224,
};

// FETCH orientations (slot 2 of kind 214).
enum : int32_t {
  QVFETCH_NEXT = 0,
  QVFETCH_PRIOR = 1,
  QVFETCH_FIRST = 2,
  QVFETCH_LAST = 3,
  QVFETCH_ABSOLUTE = 4,
  QVFETCH_RELATIVE = 5,
};

// Modes of kind 224: a ":" target, and the EXECUTE IMMEDIATE arguments.
enum : int32_t {
  QVPARAMETER_IN = 0,
  QVPARAMETER_OUT = 1,
  QVPARAMETER_INOUT = 2,
  QVPARAMETER_TARGET = 50,
};

// Updatability of a cursor (slot 6 of kind 212).
enum : int32_t {
  QVCURSOR_FOR_ERROR = -1,
  QVCURSOR_READ_ONLY = 0,
  QVCURSOR_UPDATABLE = 1,
};

enum : int32_t {
  QVERR_ONLY_EXPECTED = 165,
  QVERR_FOR_CLAUSE = 168,
  QVERR_NOT_A_LITERAL = 172,
  QVERR_DECLARE_NAME = 184,
  QVERR_BY_EXPECTED = 187,
  QVERR_CURSOR_EXPECTED = 409,
  QVERR_INSENSITIVE_UPDATABLE = 410,
  QVERR_DUPLICATE_VARIABLE = 435,  // semantic
};

// Largest statement number EXECUTE accepts.
constexpr uint32_t QVPARSE_MAX_STATEMENT_NUMBER = 1000000;

IL1Atom* qvparseDeclare(QVExecuteContext* context);
IL1Atom* qvparseOpen(QVExecuteContext* context);
IL1Atom* qvparseClose(QVExecuteContext* context);
IL1Atom* qvparseFetch(QVExecuteContext* context);
IL1Atom* qvparsePrepare(QVExecuteContext* context);
// Null (error 80) when WITH is not followed by "(".
IL1Atom* qvparseExecute(QVExecuteContext* context);
IL1Atom* qvparseExecuteImmediate(QVExecuteContext* context);

// After a statement list that ran to the end of the request or to the ";"
// that closes the enclosing statement: gives that ";" back, so the enclosing
// list sees its terminator again. Nothing when the list ended at the end of
// the text without one.
void qvparseGiveBackTerminator(QVExecuteContext* context);
