// Literal statements of the transaction log: a stored value written as an
// SQL literal, and the statements that the data-change executors log row by
// row where their own text would not replay the same rows (inside a
// routine, and an INSERT whose defaults drew unique numbers or read the
// clock):
//
//   INSERT INTO "S"."T" VALUES (v1, v2, ...);       one per new row
//   UPDATE "S"."T" SET "C" = v, ... WHERE "K" = k;   one per changed row
//   DELETE FROM "S"."T" WHERE "K" = k AND ...;       one per removed row
//   DELETE FROM "S"."T";                             a whole-table DELETE
//   SET UNIQUE=<n> FOR "S"."T" FOR REPLICATION;      once after an INSERT
//                                                    that drew unique numbers
//
// The roll-forward replays these texts as _SYSTEM, so nothing in them is
// taken unescaped: names are written in double quotes with every embedded
// double quote doubled, character values in single quotes with every quote
// doubled, and every other value from its stored form. The WHERE clause of
// a logged UPDATE carries the key values the row had before the statement
// (the caller takes them with qvexecKeyCondition before it changes the
// row), so a changed key still finds its row on replay.
//
// A value that has no literal form (a number stored invalid, a BOOLEAN
// that is neither TRUE nor FALSE, a non-null ANY TYPE column, whose row
// keeps no actual type, a large object that cannot be read) fails the
// statement: exception 123 naming the column, and nothing is logged for the
// row. A text that cannot be replayed is never written.
//
// Large objects (BLOB and CLOB) travel in the log record in front of the
// statement as the inline entry "#<10,<n>,@'<handle>'>" followed by the n
// bytes as hexadecimal digits (a line end after every 80 bytes), and the
// value is written @'<handle>': the replay writes the bytes as a new object
// in disk zone 0 and reads the handle literal as the new object's. The
// digits keep the record free of NUL bytes, so it replays as one request.
//
// Each text is built whole, with its entries in front, before it is
// appended to the context transaction's log as one record
// (qvtLogStatement); a transaction without a log record takes nothing. The
// catalogue names are read in the context's transaction. One context, one
// thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>

struct IL2Atom;
struct QVExecuteContext;
struct QVExpr;
struct QVTRow;

enum : int32_t {
  QVERR_NO_LOG_LITERAL = 123,  // exception, "transaction log literal of <column>"
};

// Appends the literal of column (from 0) of row, typed by the type node
// (kind 51), to text; the inline entries of large objects go to entries.
// 1, or 0 after exception 123 with name (the column's name, may be null)
// when the value has no literal form.
int qvexecColumnLiteral(QVExecuteContext* context, QVTRow* row, const IL2Atom* type, uint32_t column,
                        const char* name, std::string* text, std::string* entries);
// The same for a value record (loaded or stored form); a value of ANY TYPE
// is written as a literal of its actual type.
int qvexecValueLiteral(QVExecuteContext* context, const QVExpr* value, const char* name, std::string* text,
                       std::string* entries);

// The quoted table name "<schema>"."<table>" of a table's catalogue key;
// 0 when the rows cannot be read (the lookup reported why).
int qvexecQuotedTableName(QVExecuteContext* context, int32_t tableKey, std::string* text);
// A name in double quotes, embedded double quotes doubled.
void qvexecAppendQuotedName(std::string* text, const char* name);

// The condition that finds row by the primary-key descriptor (kind 179):
// "K1" = v1 AND "K2" = v2, from the values the row holds now, into
// condition, its large-object entries into entries. 1, or 0 after the
// failure was reported.
int qvexecKeyCondition(QVExecuteContext* context, QVTRow* row, const IL2Atom* primaryKey, std::string* condition,
                       std::string* entries);

// The logged statements (baseTable: the table descriptor, kind 27, slot 1
// its catalogue key and slot 3 its columns). 1 when the text was appended
// to the log; 0 after the failure was reported.
int qvexecLogInsertRow(QVExecuteContext* context, IL2Atom* baseTable, QVTRow* row);
// setColumns: the SET column descriptors (view columns lead through slot
// 8 to the base column); before and beforeEntries: qvexecKeyCondition of
// the row taken before it changed.
int qvexecLogUpdateRow(QVExecuteContext* context, IL2Atom* setColumns, QVTRow* row, IL2Atom* baseTable,
                       const std::string& before, const std::string& beforeEntries);
// row null: the whole table. A row without a primary key cannot be named:
// 0 after exception 123.
int qvexecLogDeleteRow(QVExecuteContext* context, QVTRow* row, const IL2Atom* primaryKey, IL2Atom* baseTable);
// "SET UNIQUE=<counter> FOR <table> FOR REPLICATION;" with the counter
// written over the eleven spaces after "=".
int qvexecLogUniqueCounter(QVExecuteContext* context, IL2Atom* baseTable, uint32_t counter);
