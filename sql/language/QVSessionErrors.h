// Error reports of the SQL language layer: the tuples that go into the
// session's error list and the counts kept in the execution context.
//
// A tuple is the text "(<number>, <class>, \"<text>\")" with the class SY
// (syntax error), SE (semantic error) or EC (exception condition). Every
// report counts in the context (errors or exceptions), whether or not a
// session takes the tuple, so a request that reported anything is rejected
// as a whole. With error positions on (qvtpSetTokenPositionMemory), a syntax
// error is followed by two 485 tuples: the excerpt of the text around the
// failing token and the caret line under it (qvtpErrorExcerpt/Caret). A
// semantic error is followed by a 485 tuple with the regenerated text of
// its statement, among the first 32 errors a request counts (so a reply
// stays linear in the statement's length).
//
// Texts that go inside a tuple are escaped as the session's replies need:
// a double quote gets a backslash before it, and "$" and "~" (where replies
// and statement replies are split) become "_".
//
// The session's error list and SQL log belong to the session layer, reached
// through QVSessionServices, which the program sets at start-up and tests set
// to fakes. Without an error list a tuple is written to the standard error
// log, so it is never lost silently. The services pointer is set before any
// session runs and only read afterwards; each context is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;

struct QVSessionServices {
  // Appends a copy of the tuple to the session's error list.
  void (*qvsesAddErrorTuple)(void* session, const char* tuple);
  // Writes the SQL-log line "9" of an exception condition; may be NULL.
  void (*qvsesWriteSQLLogCondition)(void* session, const char* tuple);
  // The regenerated SQL text of the context's current statement and current
  // expression, NULL when there is none; either function may be NULL.
  const char* (*qvecCurrentStatementText)(QVExecuteContext* context);
  const char* (*qvecCurrentExpressionText)(QVExecuteContext* context);
};

// Installs the services (NULL: none); the caller keeps the record alive.
void qvsesSetServices(const QVSessionServices* services);
const QVSessionServices* qvsesServices();

// The server's debug level: 0 keeps the language layer's traces off. Set by
// the server from its debug options before sessions run.
extern int32_t qvsrvDebugLevel;

// Error codes and the fixed texts of the lexer's reports.
enum : int32_t {
  QVERR_LITERAL_UNTERMINATED = 1,
  QVERR_LEXICAL = 2,
  QVERR_BAD_BIT_DIGIT = 3,
  QVERR_BAD_HEX_DIGIT = 4,
  QVERR_NAME_TOO_LONG = 5,
  QVERR_EMPTY_BIT_STRING = 6,
  QVERR_EMPTY_HEX_STRING = 7,
  QVERR_EMPTY_QUOTED_NAME = 61,
  QVERR_POSITION_TEXT = 485,
  QVERR_CONVERSION = 230,
  QVERR_RIGHT_TRUNCATION = 239,
  QVERR_BLOB_NOT_WRITTEN = 407,
  // Exception condition: the operation's layer is not built yet.
  QVERR_NOT_AVAILABLE = 123,
};
constexpr const char* QVERR_TEXT_STATEMENT = "SQL statement";
constexpr const char* QVERR_TEXT_STRING = "string literal";
constexpr const char* QVERR_TEXT_NAME = "quoted identifier";
constexpr const char* QVERR_TEXT_INLINE_OBJECT = "inline large object";

void qvsesSyntaxError(QVExecuteContext* context, int32_t code);
// text NULL: the empty text.
void qvsesSyntaxErrorWithText(QVExecuteContext* context, int32_t code, const char* text);
void qvsesSemanticError(QVExecuteContext* context, int32_t code, const char* text);
void qvsesExceptionCondition(QVExecuteContext* context, int32_t code);
void qvsesExceptionCondition2(QVExecuteContext* context, int32_t code, const char* text);
// Exception 230 (a value that does not fit its target type) and exception
// 239 (a text cut to its target's length). With error positions on (the
// context's detailedErrors, SET POSITION OF ERRORS) a 485 tuple follows,
// "<name>, datatype=<type>, value=<value>", the value quoted for 239; the
// name is the context's assignedColumnName when set, else name.
void qvsesECConversionError(QVExecuteContext* context, const IL2Atom* dataType, const char* value,
                            const char* name);
void qvsesECCharRightTruncation(QVExecuteContext* context, const IL2Atom* dataType, const char* value,
                                size_t length, const char* name);

// Writes text into out (room for size bytes, NUL included) with the tuple
// escapes above; returns the bytes written without the NUL. A text that does
// not fit is cut at a character boundary.
size_t qvsesEscapeTupleText(const char* text, size_t length, char* out, size_t size);
// The escaped length of text (what out needs, NUL not included).
size_t qvsesEscapedLength(const char* text, size_t length);
