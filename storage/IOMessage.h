// Messages for the user: operations that a user can get wrong return a new
// string of the default zone through an optional char** out-parameter, which
// the caller frees with ksZoneFree(nullptr, ...). A null out-parameter makes
// no message.
#pragma once

#include "KSDiagnostics.h"

void ioSetMessage(char** error, const char* format, ...) KS_PRINTF(2, 3);
