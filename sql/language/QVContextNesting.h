// Nested execution contexts: the parser pushes one for the clause it is in
// (a CHECK constraint, a view's query, a select list, ...) so that rules
// such as "no dynamic parameter inside a CHECK constraint" can ask which
// clauses enclose the current token; and the dynamic-parameter numbering.
//
// A nested context starts as a copy of its parent with a marker of its own
// and a link to the parent. Everything it changes (counters, zones and their
// marks, placeholder numbers) goes back to the parent when it is popped; the
// parent's own marker and link stay. Nodes built in a nested context stay
// valid. A nested record takes its cells from the parse zone and goes with
// the zone's reset after the statement, so every push is popped before it.
// Contexts are used by the one thread of their session.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

// Never fails.
QVExecuteContext* qvecPushContext(QVExecuteContext* context, int32_t marker);
// Merges nested into its parent and returns the parent.
QVExecuteContext* qvecPopContext(QVExecuteContext* nested);
// The nearest context with the marker, the context itself first; NULL when
// none. qvecFindContextUntil ends the walk before stop (NULL: the whole chain).
QVExecuteContext* qvecFindContext(QVExecuteContext* context, int32_t marker);
QVExecuteContext* qvecFindContextUntil(QVExecuteContext* context, int32_t marker, QVExecuteContext* stop);
// Gives a dynamic-parameter node (kind 9) the context's next number (slot 2)
// and counts it up.
void qvecNumberPlaceholder(QVExecuteContext* context, IL1Atom* placeholder);
