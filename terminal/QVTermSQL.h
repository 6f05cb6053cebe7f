// The SQL pass-through: a statement that is not a terminal command runs on
// the current session's server through the client library's direct SQL;
// its replies are checked (errors and warnings reported), data the server
// asks for ("*") is uploaded from the input, plans are printed, and each
// result set is fetched and printed in the reader's format: COLUMN (the
// default), ROW, a template, XML or SUPPRESS.
//
// Large-object definitions of DEFINE are substituted for @'name' outside
// quotes before the statement is sent; a statement that ends a transaction
// (COMMIT, ROLLBACK, or any failed statement) forgets them.
//
// While a request runs or a result prints, the session is the executing
// session (QVTermSession.h), the target of Ctrl-C; the printers stop after
// the row during which its interrupted flag was set.
#pragma once

#include <string>

struct QVCColumnMetaData;
struct QVCDatatypeMetaData;
struct QVCMetaData;
struct QVTermCommandContext;
struct QVTermReader;
struct QVTermSession;

void qvtermExecuteSQL(QVTermCommandContext* context, QVTermReader* reader, int length, const char* text);

// A new text with the references replaced, or none when nothing is to be
// replaced (free()).
char* qvtermSubstituteLOBs(QVTermCommandContext* context, QVTermReader* reader, int length, const char* text);
void qvtermForgetLOBs(QVTermCommandContext* context);

void qvtermPrintResultSet(QVTermCommandContext* context, QVTermReader* reader, QVTermSession* session,
                          QVCMetaData* reply, const char* fetchHandle, int resultSet);

// The text of one value (never NULL here) of a column in a format (ROW,
// COLUMN or template). labelWidth is the COLUMN format's label width, used
// where long large objects continue on new lines.
std::string qvtermValueText(int format, const QVCDatatypeMetaData* type, const void* value, int labelWidth);
// The same text appended to out.
void qvtermAppendValueText(std::string& out, int format, const QVCDatatypeMetaData* type, const void* value,
                           int labelWidth);

// What a template row expansion reads of one result row.
struct QVTermTemplateRow {
  int columnCount;
  const std::string* values;  // the value texts, one per column
  QVCColumnMetaData* const* columns;
  int rowNumber;  // from 1
  int resultSet;
};
std::string qvtermExpandTemplate(const char* templateText, const QVTermTemplateRow& row);
