// A printf-style text in a new block of the default zone, sized to the text.
// The caller frees it with ksZoneFree(nullptr, ...). Callable from any
// thread; it fails only as the zone allocator does (fatally).
#pragma once

#include "KSDiagnostics.h"

char* ksStringWithFormat(const char* format, ...) KS_PRINTF(1, 2);
