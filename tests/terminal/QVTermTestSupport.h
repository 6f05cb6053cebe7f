// Runs the collector in-process over a text, with a recording callback or
// the dispatcher, and keeps what the reader printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QVTermDispatch.h"
#include "QVTermReader.h"
#include "QVTerminal.h"

namespace qvtermtest {

struct Handed {
  std::string text;
  int line, column;
};

inline std::vector<Handed>& handed() {
  static std::vector<Handed> list;
  return list;
}

inline int record(QVTermCommandContext*, QVTermReader* reader, int length, char* text) {
  handed().push_back({std::string(text, size_t(length)), reader->statementLine, reader->statementColumn});
  return 1;
}

struct Collected {
  std::vector<Handed> statements;
  std::string output;
  std::string errorFile;
};

// A terminal as after option parsing; stop on error off, so that the
// process lives through the errors under test.
struct Terminal {
  QVTerminal terminal;
  Terminal() {
    static char name[] = "Quillterm";
    static char* argv[] = {name, nullptr};
    qvtermInit(&terminal, 1, argv);
    terminal.stopOnError = 0;
  }
  ~Terminal() { qvtermCommandContextFree(terminal.commandContext); }

  Collected collect(const std::string& input, QVTermStatementCallback callback = record,
                    const std::vector<std::string>* parameters = nullptr, bool withErrorFile = false) {
    handed().clear();
    Collected result;
    char* outText = nullptr;
    size_t outSize = 0;
    FILE* out = open_memstream(&outText, &outSize);
    char* errText = nullptr;
    size_t errSize = 0;
    if (withErrorFile) terminal.errorFile = open_memstream(&errText, &errSize);
    // fmemopen of an empty buffer is refused; a file of one byte read to
    // its end stands in for no input.
    std::string copy = input;
    FILE* in = input.empty() ? fopen("/dev/null", "re") : fmemopen(copy.data(), copy.size(), "r");
    QVTermReader reader;
    qvtermReaderOpen(&reader, &terminal, in, out, 0, 1, nullptr, parameters);
    qvtermCollectStatements(&reader, callback);
    qvtermReaderClose(&reader);
    fclose(in);
    fclose(out);
    result.output.assign(outText, outSize);
    free(outText);
    if (withErrorFile) {
      fclose(terminal.errorFile);
      terminal.errorFile = nullptr;
      result.errorFile.assign(errText, errSize);
      free(errText);
    }
    result.statements = handed();
    return result;
  }
};

inline std::vector<std::string> texts(const Collected& c) {
  std::vector<std::string> list;
  for (const Handed& h : c.statements) list.push_back(h.text);
  return list;
}

}  // namespace qvtermtest
