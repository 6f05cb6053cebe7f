// The export statements checked: WRITE TABLE (a query's rows), WRITE USER
// (user definitions) and WRITE ALL (every table, with a list of file texts
// or a list of options).
//
// They write files at paths the client gives, so only _SYSTEM may run them
// (semantic error 355, the node built all the same) until the export
// confines its paths to the installation's folders.
//
// Nodes (slots from 1): 245 WRITE TABLE the checked query, 0, the format,
// the texts (string nodes); 246 WRITE USER the user keys (INT_MAX for an
// unknown name, unset for a reserved one; none when no user qualifies), the
// format, the texts; 281 WRITE ALL the texts; 282 WRITE ALL with options:
// option nodes (233: the name as written, the checked value or none).
//
// Reports: 355 another user than _SYSTEM; 385 a number of texts the format
// cannot take; 391 a reserved user name; 317 an unknown user; 62
// "CHARACTER" or "BOOLEAN" an option value of the wrong type. Reports go on
// as in QVCheckExpression.h; nodes live in the context's IL2 zone; rows
// read are released. One context, one thread.
#pragma once

#include <cstdint>

#include "QVParseSupport.h"  // QVERR_UNKNOWN_USER

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_RESERVED_USER_NAME = 391,   // semantic, the name
};

// Null when the query fails.
IL2Atom* qviswCheckWriteTable(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// Null when the users table cannot be read.
IL2Atom* qviswCheckWriteUser(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckWriteAll(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckWriteAllOptions(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
