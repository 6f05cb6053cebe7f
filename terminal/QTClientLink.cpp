#include "QTClientLink.h"

// The terminal has foundation headers of its own; the library's C copies of
// those declarations would clash with them.
#define QVC_NO_FOUNDATION_DECLARATIONS
#include "QVCAccess.h"

void qtInitClientLibrary() { qvcInitialize(); }
