#include "QTClientLink.h"

#include "KSZone.h"

// The terminal has foundation headers of its own; the library's C copies of
// those declarations would clash with them.
#define QVC_NO_FOUNDATION_DECLARATIONS
#include "QVCAccess.h"

void qtInitClientLibrary() {
  qvcInitialize();
  // The library's foundation is a copy of its own, hidden in it: the
  // terminal's (property lists of replies, zones) is started here.
  ksInitialize();
}
