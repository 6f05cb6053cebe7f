// Quillterm, the SQL terminal: options, the start-up file, then standard
// input or one script.
#include <unistd.h>

#include <cstdio>

#include "QTClientLink.h"
#include "QVTerminal.h"

int main(int argc, char** argv) {
  qtInitClientLibrary();
  // Line by line for a person; in blocks into a file or a pipe, where a
  // write per line would cost more than the rows themselves.
  if (isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOLBF, 0);
  else
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  QVTerminal terminal;
  qvtermInit(&terminal, argc, argv);
  if (qvtermParseOptions(&terminal)) qvtermExit(&terminal, 1);
  qvtermRunStartupFile(&terminal);
  qvtermRun(&terminal);
  qvtermExit(&terminal, terminal.checkFailed ? 1 : 0);
}
