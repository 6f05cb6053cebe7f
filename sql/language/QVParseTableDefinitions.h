// Table elements: what goes between the parentheses of a table definition,
// and the clauses that column and domain definitions share (DEFAULT with
// NEW_UID, column and table constraints with their characteristics, CACHE).
//
// A table definition gives two lists: the column definitions, returned, and
// the constraints (table constraints and the column constraints turned into
// table constraints), left in the QVTableElements state for the statement
// production to take. The state belongs to the statement being read, so a
// nested definition (a schema element) gets its own.
//
// Nodes:
//   94  ColumnDefinition      1 column Identifier, 2 type (93, or 84 a domain), 3 default, 4 collation
//   121 CONSTRAINT            1 name, 2 initially deferred, 3 deferrable, 4 body, 5 CACHE node
//   122 CHECK                 1 the column it belongs to or null, 2 condition
//   123 PRIMARY KEY, 124 UNIQUE   1 column list
//   125 ReferencesDefinition  1 referencing columns, 2 table, 3 referenced columns, 4 match,
//                             5 delete action, 6 update action
//   280 NEW_UID               1 the value 12, 2 width
//   201 SET INDEX CACHE       1 subject, 2-4 the three numbers (-1 when omitted)
// NOT NULL is CHECK(column IS NOT NULL); a column's NOT NULL and CHECK both
// end up as table constraints.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_COLUMN_DEFINITION = 94,
  QVNODE_SELECT_UNIQUE = 96,
  QVNODE_CONSTRAINT = 121,
  QVNODE_CHECK = 122,
  QVNODE_PRIMARY_KEY = 123,
  QVNODE_UNIQUE = 124,
  QVNODE_REFERENCES = 125,
  QVNODE_TABLE_CACHE = 173,
  QVNODE_INDEX_CACHE = 201,
  QVNODE_DOPE_CACHE = 279,
  QVNODE_NEW_UID = 280,
};

// Match options and referential actions of kind 125.
enum : int32_t {
  QVMATCH_NONE = 0,
  QVMATCH_PARTIAL = 1,
  QVMATCH_FULL = 2,
  QVACTION_NO_ACTION = 0,
  QVACTION_CASCADE = 1,
  QVACTION_SET_DEFAULT = 2,
  QVACTION_SET_NULL = 3,
};

// A cache number not given.
constexpr int32_t QVPARSE_NO_CACHE = -1;

// Error numbers of the table-element and CREATE productions.
enum : int32_t {
  QVERR_NO_DEFAULT_VALUE = 71,     // semantic
  QVERR_CHECK_EXPECTED = 72,       // syntax; semantic in a domain
  QVERR_NOT_BOOLEAN = 73,          // semantic
  QVERR_INITIALLY_WORD = 74,       // semantic
  QVERR_NOT_WORD = 75,             // semantic
  QVERR_INITIALLY_TWICE = 76,      // semantic
  QVERR_DEFERRABILITY_TWICE = 77,  // semantic
  QVERR_DEFERRED_NOT_DEFERRABLE = 78,  // semantic
  QVERR_TEMPORARY_EXPECTED = 83,
  QVERR_TABLE_EXPECTED = 84,
  QVERR_COMMIT_EXPECTED = 86,
  QVERR_ON_COMMIT_ACTION = 87,
  QVERR_ROWS_EXPECTED = 88,
  QVERR_REPEATED_COLUMN = 89,      // semantic
  QVERR_CONSTRAINT_EXPECTED = 90,
  QVERR_NULL_EXPECTED = 91,
  QVERR_KEY_EXPECTED = 92,
  QVERR_MATCH_OPTION = 93,
  QVERR_ON_ACTION = 94,
  QVERR_ACTION_EXPECTED = 95,
  QVERR_SET_ACTION = 96,
  QVERR_REFERENTIAL_ACTION = 97,
  QVERR_FOREIGN_KEY_EXPECTED = 98,
  QVERR_TABLE_CONSTRAINT = 99,
  QVERR_COLUMN_LIST_EXPECTED = 101,
  QVERR_ON_COMMIT_PERMANENT = 102,  // semantic
  QVERR_SECOND_PRIMARY_KEY = 109,   // semantic
  QVERR_AS_EXPECTED = 134,
  QVERR_OPTION_EXPECTED = 135,
  QVERR_TABLE_ELEMENT = 144,
  QVERR_FOR_OR_ON = 151,
  QVERR_COMMA_EXPECTED = 159,
  QVERR_CREATE_WHAT = 251,
};

// The parse state of one table element list.
struct QVTableElements {
  IL1Atom* currentColumn = nullptr;  // while a column's constraints are read
  IL1Atom* constraints = nullptr;    // List cells of CONSTRAINT nodes
  IL1Atom* constraintsTail = nullptr;
  // The names met, for the repeated-name check; they view token texts,
  // which live as long as the request. A set keeps a wide table linear.
  std::unordered_set<std::string_view> columnNames;
  int primaryKeySeen = 0;
};

// "(" elements ")": the column definitions; the constraints are left in
// elements (which is reset first).
IL1Atom* qvparseTableElementList(QVExecuteContext* context, QVTableElements* elements, IL1Atom* tableName);
// A column definition and its constraints; null for a pseudo column of the
// Sybase dialect or a failed name.
IL1Atom* qvparseColumnDefinition(QVExecuteContext* context, QVTableElements* elements, IL1Atom* tableName);
// Null, nothing taken, when no DEFAULT follows.
IL1Atom* qvparseDefaultClause(QVExecuteContext* context, IL1Atom* tableName);
void qvparseConstraintCharacteristics(QVExecuteContext* context, int32_t* initiallyDeferred, int32_t* deferrable);
// After CHECK; the CHECK names column (may be null).
IL1Atom* qvparseCheckConstraint(QVExecuteContext* context, IL1Atom* constraintName, IL1Atom* column);
IL1Atom* qvparseTableConstraint(QVExecuteContext* context, QVTableElements* elements);
IL1Atom* qvparseReferencesSpecification(QVExecuteContext* context, IL1Atom* referencingColumns);
// Null, nothing taken, when no CACHE follows.
IL1Atom* qvparseCacheClause(QVExecuteContext* context, int kind, IL1Atom* subject);
