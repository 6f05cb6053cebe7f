// Table references of a FROM clause (correlation name, derived column
// list, keys, SAMPLE), the keys of a table as IL2KeyColumns, views used as
// tables and the session's temporary-table instances.
//
// Views. A view's stored query (the packed parse tree of its VIEWS row) is
// unpacked and checked anew every time the view is named, in a context of
// kind 104 pushed with the view's catalog and schema and with privilege
// checks off: the user's privileges apply to the view, not to what it
// reads. Column i of the view stands for (slot 8) column i of the checked
// query. Expansions nest at most QVCHECK_MAX_VIEW_DEPTH deep (a catalogue
// whose views name each other is refused, not followed for ever).
//
// Definition-schema tables may be named only inside a view's query, and
// only where the view belongs to _SYSTEM (a schema _SYSTEM owns, which
// covers the views the bootstrap makes) or _SYSTEM defines it; elsewhere
// semantic error 10, so no user reads the catalogue through a view of his
// own.
//
// Temporary tables. A session's instance of a temporary table is made on
// its first use (a TEMPORARY_TABLES row keyed by the session value,
// qviswSessionValue) and found through that row afterwards;
// inside CREATE FUNCTION or PROCEDURE nothing is made (storage INT_MAX).
// The storage table and the session's note come from neighbours reached
// through QVTemporaryTableServices, set at start-up (tests set fakes);
// without one, naming a temporary table that has no instance yet answers
// exception 123.
//
// Reports go on as in QVCheckExpression.h. Nodes live in the context's IL2
// zone. One context, one thread; the services are set before sessions run.
#pragma once

#include <cstdint>
#include <vector>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;
struct QVResolvedName;

enum : int32_t {
  QVERR_DERIVED_COLUMN_COUNT = 213,  // semantic
  QVERR_NO_TABLE_KEY = 369,          // exception
};

constexpr int32_t QVCHECK_MAX_VIEW_DEPTH = 64;

struct QVTemporaryTableServices {
  // A new storage table for the session's instance of the table; INT_MAX
  // when it cannot be made (the callee reports why).
  int32_t (*qvexecCreateTemporaryStorage)(QVExecuteContext* context, int32_t catalogKey, int32_t sessionValue,
                                          int32_t tableKey, IL2Atom* columns);
  // Records the session's note on the table (class 1 declared, 2 local,
  // 3 global; option: column 8 of the table's row).
  void (*qvsesSetTempTableInfo)(void* session, int32_t tableClass, int32_t tableKey, int32_t storageId,
                                int32_t option);
};
void qviswSetTemporaryTableServices(const QVTemporaryTableServices* services);  // null: none

// The session value that keys the session's TEMPORARY_TABLES rows: what
// the function set here gives for the context's session record (the
// server: 0x80000000 | the session's number, which no other session of
// the process has), else the record's address + 1. Set before sessions
// run; null: the address.
int32_t qviswSessionValue(const QVExecuteContext* context);
void qviswSetSessionValueFunction(int32_t (*value)(const void* session));

IL2Atom* qviswCheckTableReference(QVExecuteContext* context, IL1Atom* reference);
// 227 "%s.%s" for every repeat of a column name among the descriptors.
void qviswCheckDuplicateColumnNames(QVExecuteContext* context, const IL2Atom* tables, const char* correlationName);
// One IL2KeyColumns per index row of the table, the primary key first;
// null without rows.
IL2Atom* qviswTableKeys(QVExecuteContext* context, int32_t tableKey);
// classLetter: 'L', 'G' or 'D'; value: column 8 of the table's row.
IL2Atom* qviswTemporaryTable(QVExecuteContext* context, int32_t tableKey, IL2Atom* columns, char classLetter,
                             int32_t value);
// The IL2ViewTable of a view whose columns are made (the stored query
// checked); null after a report.
IL2Atom* qviswViewTable(QVExecuteContext* context, const QVResolvedName* resolved, IL2Atom* columns,
                        int32_t storageId, int32_t viewRow, const std::vector<uint8_t>& tree);
// The key of the view's VIEWS row and its stored query (packed parse tree);
// INT_MAX and nothing when the row is missing.
void qviswStoredViewQuery(QVExecuteContext* context, int32_t tableKey, int32_t* viewRow, std::vector<uint8_t>* tree);
// True when the nearest enclosing kind-104 context expands a stored view
// (rather than checking a new view's definition).
bool qviswInViewExpansion(QVExecuteContext* context);
// The node itself when it is a collation-bearing pending name (91), else an
// IL2Collation of the character set's default collation.
IL2Atom* qviswCollationOfCharacterSet(QVExecuteContext* context, IL2Atom* node);
