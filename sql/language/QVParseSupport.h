// What every production of the recursive-descent parser shares: the keyword
// numbers it names, the error numbers of the statement, name, data-type and
// literal productions, the nesting limit, and the seams through which it
// reaches productions and session services that are built elsewhere.
//
// Nesting. Productions recurse once per nested parenthesis, list, name part
// or statement block, and sessions run on 512000-byte stacks, so the depth of
// that recursion is bounded: qvparseEnterNesting counts one level in the
// context and refuses a level beyond QVPARSE_MAX_NESTING with syntax error
// QVERR_NESTING_TOO_DEEP. The rest of the request's tokens is then skipped,
// so the error is reported once, every production unwinds on the end token
// and the request is rejected; the stack never grows past the limit. Every
// production that recurses uses it.
//
// Seam (conventions: a layer built before its neighbours). The session
// services give the user keys of the SWITCH statements and the session's
// time zone; without them no user is the system user and times are read in
// UTC. The seam is set once at start-up (tests set it around a case) and
// read by every session thread after that.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"
#include "QVTokens.h"

struct IL1Atom;
struct KSTimeZone;

// Keywords the productions name (the full table is in QVTokens).
namespace qvkw {
constexpr uint16_t ADD = 3, ALL = 4, ALTER = 6, AND = 7, ANY = 8, BEGIN = 16, BIT = 18, BLOB = 20, BOOLEAN = 21,
                   BYTE = 24, CALL = 27, CHAR = 34, CHARACTER = 36, CHECK = 41, CLOB = 43, CLOSE = 44, COMMIT = 55,
                   CREATE = 70, DATE = 82, DAY = 85, DEC = 87, DECIMAL = 88, DECLARE = 89, DELETE = 93, DESCRIBE = 95,
                   DOUBLE = 101, DROP = 102, ELSE = 104, ELSEIF = 105, END = 106, EXECUTE = 112, EXTRACT = 115,
                   FALSE = 116, FETCH = 117, FLOAT = 120, FOR = 121, FROM = 125, GO = 130, GRANT = 132, HOUR = 135,
                   IF = 136, IMMEDIATE = 138, INSERT = 147, INT = 148, INTEGER = 149, INTERVAL = 151, LOCKING = 165,
                   MINUTE = 173, MODULE = 174, MONTH = 175, NATIONAL = 180, NCHAR = 182, NUMERIC = 190, ON = 193,
                   OPEN = 195, PRECISION = 211, PREPARE = 212, PRIMARY = 214, REAL = 221, RETURN = 227, REVOKE = 232,
                   ROLLBACK = 234, SECOND = 242, SELECT = 244, SET = 250, SIZE = 251, SMALLINT = 252, SQL = 256,
                   TABLE = 264, TIME = 268, TIMESTAMP = 269, TO = 272, TRANSACTION = 274, TRUE = 278, TYPE = 279,
                   UNIQUE = 282, UPDATE = 285, USER = 288, VARCHAR = 292, VARYING = 293, WHILE = 299, WITH = 300,
                   WORK = 301, WRITE = 302, YEAR = 303, ZONE = 304;
}  // namespace qvkw

// Error numbers of these productions.
enum : int32_t {
  QVERR_RIGHT_PAREN = 22,
  QVERR_VALUE_EXPECTED = 23,
  QVERR_DATE_EXPECTED = 34,
  QVERR_DATE_TEXT = 35,
  QVERR_TIME_EXPECTED = 36,
  QVERR_TIME_TEXT = 37,
  QVERR_TIMESTAMP_EXPECTED = 38,
  QVERR_TIMESTAMP_TEXT = 39,
  QVERR_INTERVAL_STRING = 40,
  QVERR_INTERVAL_TEXT = 43,
  QVERR_UNSIGNED_EXPECTED = 44,
  QVERR_INTERVAL_QUALIFIER = 45,
  QVERR_PARAMETER_IN_DEFINITION = 46,  // semantic
  QVERR_START_FIELD = 47,
  QVERR_END_FIELD = 48,
  QVERR_LEADING_PRECISION = 55,
  QVERR_NAME_EXPECTED = 61,
  QVERR_NUMBER_TOO_LARGE = 67,  // semantic
  QVERR_LEFT_PAREN = 80,
  QVERR_PRECISION_EXPECTED = 81,
  QVERR_ZONE_EXPECTED = 82,
  QVERR_EMPTY_LIST = 100,     // semantic
  QVERR_TYPE_EXPECTED = 103,
  QVERR_DUPLICATE_NAME = 104,  // semantic
  QVERR_DEFAULT_VALUES = 105,
  QVERR_INTO_EXPECTED = 107,
  QVERR_SEPARATOR = 108,
  QVERR_STRING_EXPECTED = 111,
  QVERR_SET_EXPECTED = 143,
  QVERR_FROM_EXPECTED = 147,
  QVERR_INTRODUCED_NAME = 152,
  QVERR_EXPECTED_WORD_153 = 153,
  QVERR_FOR_EXPECTED = 156,
  QVERR_NO_STATEMENT = 180,
  QVERR_EQUALS_EXPECTED = 174,
  QVERR_OF_EXPECTED = 175,
  QVERR_PARAMETER_NOT_ALLOWED = 183,
  QVERR_MODULE_EXPECTED = 185,
  QVERR_MODULE_PERIOD = 186,
  QVERR_STRING_AFTER_INTRODUCER = 190,
  QVERR_HANDLE_LENGTH = 200,
  QVERR_UNKNOWN_USER = 317,     // semantic, the name
  QVERR_USER_EXPECTED = 323,
  QVERR_NOT_SYSTEM_USER = 355,  // semantic
  QVERR_UNKNOWN_FORMAT = 391,   // semantic
  QVERR_ROUTINE_WORD = 428,
  QVERR_EXPECTED_WORD = 438,
  QVERR_NESTING_TOO_DEEP = 487,
};

// Context markers the productions look for (qvecFindContext).
enum : int32_t {
  QVMARK_VIEW_QUERY = 97,
  QVMARK_CHECK = 122,
  QVMARK_PARAMETERS_ALLOWED = 316,
};

// Levels of nested productions one request may open. With the expression
// productions' few frames per parenthesis this keeps a request within a
// fraction of a session's stack, sanitizer builds included. Statement lists
// count one level each (the request's own list included), so a request holds
// 200 nested IF, WHILE or BEGIN blocks with room for their conditions.
constexpr int32_t QVPARSE_MAX_NESTING = 256;

// 1 and one more level counted, or 0 (error reported) when the request is
// already at the limit; a production that gets 1 calls qvparseLeaveNesting
// when it returns.
int qvparseEnterNesting(QVExecuteContext* context);
void qvparseLeaveNesting(QVExecuteContext* context);

// Scope form of the two.
class QVParseNesting {
 public:
  explicit QVParseNesting(QVExecuteContext* context) : context_(context), entered_(qvparseEnterNesting(context)) {}
  ~QVParseNesting() {
    if (entered_) qvparseLeaveNesting(context_);
  }
  QVParseNesting(const QVParseNesting&) = delete;
  QVParseNesting& operator=(const QVParseNesting&) = delete;
  bool entered() const { return entered_ != 0; }

 private:
  QVExecuteContext* context_;
  int entered_;
};

// The expression productions every statement production reaches for
// (QVParseExpressions.h has the rest).
IL1Atom* qvparseValueExpression(QVExecuteContext* context);
IL1Atom* qvparseValuePrimary(QVExecuteContext* context);
IL1Atom* qvparseSearchCondition(QVExecuteContext* context);
// A query expression with its ORDER BY (kind 164), or a SELECT with INTO
// (kind 231).
IL1Atom* qvparseQueryStatement(QVExecuteContext* context);
// 1 when the tokens ahead form a query; consumes tokens (the caller goes
// back to its mark).
int qvparseIsQueryAhead(QVExecuteContext* context);

// The server-wide row-level-privileges switch, set when the database is
// opened: while it is on, USER, GROUP and PRIVILEGES(...) are row values.
extern int32_t qvsrvRowLevelPrivileges;

// Services of the session layer.
struct QVParseSessionServices {
  int32_t (*qvsesUserKey)(void* session);
  int32_t (*qvsrvSystemUserKey)();
  const KSTimeZone* (*qvsesTimeZone)(void* session);
};
void qvparseSetSessionServices(const QVParseSessionServices* services);

// qvsesUserKey of the context's session: 0x7FFFFFFF without a session or
// services. qvsrvSystemUserKey: -1 (no user's key) without services.
int32_t qvparseSessionUserKey(const QVExecuteContext* context);
int32_t qvparseSystemUserKey();
// The session's time zone, NULL (UTC) without one.
const KSTimeZone* qvparseSessionTimeZone(const QVExecuteContext* context);

// Token helpers every production uses.
// 1 when the token can serve as a name part: an identifier or a non-reserved
// keyword.
int qvparseIsNamePartToken(uint16_t token);
// Takes the next token when it is t; else reports syntax error code (when
// code is not 0) and takes nothing. 1 when it was taken.
int qvparseExpect(QVExecuteContext* context, uint16_t token, int32_t code);
// The same, with an expected-word error of that code and text.
int qvparseExpectWithText(QVExecuteContext* context, uint16_t token, int32_t code, const char* text);
// qvtpAcceptKeyword, else expected-word error 438 with the word.
int qvparseExpectWord(QVExecuteContext* context, const char* word);
