// The checker's entry: one parsed statement in, its compiled node out (null
// with the errors in the context). The statement checks are not built yet:
// until they are, every statement is refused with an exception condition
// that says so.
#pragma once

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

IL2Atom* qviswCheckStatement(QVExecuteContext* context, IL1Atom* statement);
