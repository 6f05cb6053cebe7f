/*
 * Ends the process, or just logs a line, when a block index is refused.
 */
#include "IOBlockIndex.h"

#include "KSDiagnostics.h"

void ioBadIndex(const char* what) { ksBugCheck("%s", what); }

bool ioAccessIndexOfZero() {
  ksLogMessage("isAccessIndex(0)");
  return false;
}
