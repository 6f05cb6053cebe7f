// Quillterm, the SQL terminal: options, the start-up file, then standard
// input or one script.
#include <cstdio>

#include "QTClientLink.h"
#include "QVTerminal.h"

int main(int argc, char** argv) {
  qtInitClientLibrary();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  QVTerminal terminal;
  qvtermInit(&terminal, argc, argv);
  if (qvtermParseOptions(&terminal)) qvtermExit(&terminal, 1);
  qvtermRunStartupFile(&terminal);
  qvtermRun(&terminal);
  qvtermExit(&terminal, terminal.checkFailed ? 1 : 0);
}
