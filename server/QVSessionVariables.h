// Declared variables that outlive the request that declared them.
//
// A CHARACTER or VARCHAR variable's value record holds its type by words,
// and two of those words point at the character-set and collation nodes
// of the statement that declared it (or last gave it a value). Those nodes
// live in the execution context's node zone, which the next request cuts
// back, while a replayed transaction keeps its variables from one logged
// text to the next. So at the end of every request the session redirects
// each such pointer to a copy it owns (with the name text the node points
// at); nodes of other kinds there are cleared, never left dangling.
//
// Ownership: the copies live in a node zone of the session, freed when no
// variable is left at the end of a request and when the session ends
// (after its context, whose records point into it). One session, one
// thread: nothing is locked.
#pragma once

struct QVSession;

// Makes the session's variables independent of the request's zone;
// releases the copies when the context has no variables left.
void qvsesKeepVariableTypes(QVSession* session);
// Frees the copies (null is ignored); the variables must be gone first.
void qvsesReleaseVariableTypes(QVSession* session);
