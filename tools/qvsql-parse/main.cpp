// qvsql-parse: shows how the server's SQL language layer reads a request.
//
//   qvsql-parse [--dialect=0|1|2] [--parameters] [--positions] [file]
//
// Reads the SQL text from the file (standard input without one) and prints
// its tokens, the error tuples, whether the request would run, the node dump
// of its statements, the text the text generator writes back for an accepted
// request, and each statement's packed tree, as the report is made. Exits 0
// for a request that would run, 1 for one that would be rejected, 2 for a
// usage or input error.
#include <cstdio>
#include <cstring>
#include <string>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "IL1Atom.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVParseReport.h"

namespace {

const char kUsage[] = "usage: qvsql-parse [--dialect=0|1|2] [--parameters] [--positions] [file]\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

int help() {
  fputs(kUsage, stdout);
  fputs("Reads one SQL request from file (standard input without one) and reports how it is read.\n"
        "  --dialect=N   SQL dialect: 0 own (the default), 1 Sybase, 2 Oracle\n"
        "  --parameters  allow dynamic parameters (?), as in the statement of PREPARE\n"
        "  --positions   add the excerpt and caret tuples (485) to each syntax error\n"
        "  --help        show this text\n"
        "Exit status: 0 the request would run, 1 it would be rejected, 2 usage or input error.\n",
        stdout);
  return 0;
}

// The request ends at a NUL byte (outside the data of an inline large
// object); say so when bytes follow it, since they are not read. Text with an
// inline object before the NUL is left alone: the NUL may be its data.
void warnAboutNul(const std::string& text) {
  const size_t nul = text.find('\0');
  if (nul == std::string::npos || nul + 1 == text.size()) return;
  if (nul >= 2 && text.rfind("#<", nul - 2) != std::string::npos) return;
  fprintf(stderr, "qvsql-parse: the request ends at the NUL byte at offset %zu; the %zu bytes after it are not read\n",
          nul, text.size() - nul - 1);
}

bool readAll(FILE* file, std::string* text) {
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
  return !ferror(file);
}

// The statement as the text generator writes it back; the buffer's length
// counts the closing NUL. The report's context knows nothing of this layer's
// buffer, so it is freed here each time.
// A SELECT statement has no statement writer of its own yet: its query is
// shown as the query writer writes it.
// A tree the writer cannot write shows why instead.
void writeStatementText(QVExecuteContext* context, const IL1Atom* statement, std::string* out) {
  const int written = qvgsqlStatements(context, statement);
  if (!written) {
    out->append("(not written: ").append(qvgsqlFailure(context)).append(")");
  } else if (context->sqlTextLength > 0) {
    out->append(context->sqlText, context->sqlTextLength - 1);
  }
  qvgsqlFree(context);
}

}  // namespace

int main(int argc, char** argv) {
  ksInitialize();
  ksthInitializeMain();
  QVParseReportOptions options{};
  options.writeStatementText = writeStatementText;
  const char* path = nullptr;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strncmp(arg, "--dialect=", 10) == 0 && arg[10] >= '0' && arg[10] <= '2' && arg[11] == '\0') {
      options.dialect = arg[10] - '0';
    } else if (strcmp(arg, "--parameters") == 0) {
      options.dynamicParameters = 1;
    } else if (strcmp(arg, "--positions") == 0) {
      options.errorPositions = 1;
    } else if (strcmp(arg, "--help") == 0) {
      return help();
    } else if (arg[0] == '-' || path) {
      return usage();
    } else {
      path = arg;
    }
  }
  FILE* file = path ? fopen(path, "rbe") : stdin;
  if (!file) {
    perror(path);
    return 2;
  }
  std::string text;
  bool read = readAll(file, &text);
  if (path) fclose(file);
  if (!read) {
    fputs("qvsql-parse: cannot read the input\n", stderr);
    return 2;
  }
  warnAboutNul(text);
  const int problems = qvparseReportTo(
      text.data(), text.size(), &options,
      [](void*, const char* bytes, size_t length) { fwrite(bytes, 1, length, stdout); }, nullptr);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("qvsql-parse: cannot write the report\n", stderr);
    return 2;
  }
  return problems == 0 ? 0 : 1;
}
