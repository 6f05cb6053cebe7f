// A readable account of how one request is tokenized and parsed, for the
// command-line tool of the SQL language layer and for tests: the tokens, the
// error tuples, whether the request would run, the node dump of the
// statement list with every address masked as "@", and each statement's
// packed tree (the form catalogue rows keep) as 32-bit words in hex.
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

// Appends the report to out. Returns 0 when the request would run, else the
// number of errors and exceptions (1 when only unread tokens stopped it).
int qvparseReport(const char* text, size_t length, const QVParseReportOptions* options, std::string* out);

// Dump lines of a node with addresses masked, each ending in a newline.
std::string qvparseMaskedDump(const IL1Atom* node, int indent);
