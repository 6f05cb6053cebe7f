#include "QTClientLink.h"

// Calls the client library's initialisation (qvcInitialize) once the library
// is part of the build; until then the terminal opens no connection and
// there is nothing to set up.
void qtInitClientLibrary() {}
