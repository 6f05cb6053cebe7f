// DROP SCHEMA, and the drop of a schema by its key that DROP USER uses for
// the schemas a dropped user owns. (CREATE SCHEMA's executor comes later.)
//
// A schema goes with everything in it: its translations, collations and
// character sets, its views (with the views over them elsewhere) and its
// tables; users whose default schema it was get none, and when it was the
// session's current schema the context's is unset (the commit then unsets
// the session's). Its domains and routines wait for their own drops, not
// built yet: a schema that holds any is refused with exception 123, and so
// is one that holds assertions, which cannot be dropped. A failure leaves
// what was removed to the statement's rollback. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;

int qvexecDropSchema(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropSchemaByKey(QVExecuteContext* context, int32_t schemaKey);
