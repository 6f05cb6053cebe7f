// A readable account of how one request is tokenized and parsed, for the
// command-line tool of the SQL language layer and for tests: the tokens, the
// error tuples, whether the request would run, the node dump of the
// statement list with every address masked as "@", and each statement's
// packed tree (the form catalogue rows keep) as 32-bit words in hex.
//
// The report is handed to a writer piece by piece as it is made, so beyond
// the request's tokens and tree it holds only one statement's packed block
// and a buffer of bounded size: a request of millions of items costs memory
// in proportion to its tree, not to its report.
//
// A syntax error tuple whose text is empty is followed by what the parser
// expected there, as far as its number tells (until the server's error texts
// exist), and by the token the parser stood at, numbered as in the token list.
//
// The request is read in an execution context of its own, made and freed
// here. The session's error list is the report's while it runs (the session
// services are swapped in and put back), so it is for a program's one thread,
// not for a server's sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct QVExecuteContext;
struct IL1Atom;

struct QVParseReportOptions {
  int32_t dialect;            // 0 own, 1 Sybase, 2 Oracle
  int32_t dynamicParameters;  // 1: "?" allowed, as in the statement of PREPARE
  int32_t errorPositions;     // 1: syntax errors carry the excerpt and the caret
  // When set, the text of each accepted statement as the text generator
  // writes it back (that layer sits above this one, so a program passes it).
  void (*writeStatementText)(QVExecuteContext* context, const IL1Atom* statement, std::string* out);
};

// Takes the next piece of the report (not NUL-terminated).
using QVParseReportWriter = void (*)(void* sink, const char* bytes, size_t length);

// Writes the report through write. Returns 0 when the request would run, else
// the number of errors and exceptions (1 when only unread tokens stopped it).
int qvparseReportTo(const char* text, size_t length, const QVParseReportOptions* options,
                    QVParseReportWriter write, void* sink);

// As qvparseReportTo, appending the whole report to out.
int qvparseReport(const char* text, size_t length, const QVParseReportOptions* options, std::string* out);

// What the parser expected where it reports syntax error code, or null when
// the number alone does not tell.
const char* qvparseExpectedText(int32_t code);

// Dump lines of a node with addresses masked, each ending in a newline.
std::string qvparseMaskedDump(const IL1Atom* node, int indent);
