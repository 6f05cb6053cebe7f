// The reply header that describes a result set: status, row count, fetch
// handle, time zone, statement kind, the primary-key labels and one tuple
// per column. Clients (Client/QVCAccess/QVCMetaData) parse it.
//
//   SELECT, FETCH: <status>$rows=<r>$fhandle=<h>$tz=<zone>$stmt=<kind>[$pk=("L1",...)]$meta=(<n>,"<catalog>",<tuples>)
//   PREPARE, ANY:  <status>$rows=0$stmt=<kind>$meta=(<n>,"<catalog>",<tuples>)
//   UNIQUE:        <status>$rows=1$fhandle=<h>$tz=<zone>$ukey=<u>$stmt=UNIQUE$meta=(1,"<catalog>",(_NA,_NA,_NA,"UNIQUE",0,2,31,2))
//
// Under SET DESCRIBE SELECT a SELECT's and UNIQUE's header ends with the
// plan text the query's planning wrote ("$plan={ ... }", QVPlanText.h).
//
// A tuple is ("<schema>","<table>","<column>","<label>",<nullable>,<type>)
// for a column shown straight from a base table, (_NA,_NA,_NA,"<label>",0,
// <type>) for any other; <type> is the data-type code and its parameters
// (precision; precision and radix; and scale; interval fields), "-1" for a
// code without a form. rows is "-1" when the count is not known without
// fetching, "-2" when counting failed. The catalog is "_NA" when its row
// cannot be read.
//
// Key labels: the result's base table (down a chain of single members; a
// join has none) and its primary key; each result column that shows a key
// column straight (its descriptor chain ends at that table's column, not an
// expression) contributes its label, in select-list order, each key column
// once. Unless every key column is shown, there is no "$pk".
//
// Every quoted text (catalog, names, labels, key labels) has its quotes
// doubled ("x""y" for x"y) and nothing else changed, so a text without a
// quote is written as it always was. "$", "~", ")" and "," inside a quoted
// text are its own: a client finds the end of "$meta=" and "$pk=" (and of
// a reply in a "~" batch) by skipping quoted texts
// (docs/formats/client-protocol.md). qvexecAppendQuotedName writes them,
// and WRITE BACKUP's path in "$msg=" too.
//
// Runs on the session's thread in the statement's transaction.
#pragma once

#include <string>

struct QVExecuteContext;
struct QVTableInterface;

// FETCH: the text, which the caller frees with free(); any other kind: the
// text goes to the statement's replies and the result is null.
char* qvsesResultSetReply(QVExecuteContext* context, QVTableInterface* tableInterface, const char* kind);
// "$pk=(...)" or "".
std::string qvsesPrimaryKeyInfo(QVExecuteContext* context, QVTableInterface* tableInterface);
