// Resolution of a qualified name (catalog.schema.name, or a local temporary
// table's MODULE.name) into the keys of its catalog and schema, and the
// catalogue row of the object itself when it exists.
//
// Not finding the object is no error here: the result is 1 with object key
// INT_MAX and no row, and the caller reports it in its own words. An unknown
// catalog (semantic error 63), an unknown schema (110) and an unqualified
// name with neither a default nor a current schema (exception 288) are.
//
// A name qualified by DEFINITION_SCHEMA resolves to the id ROOT_TABLES
// lists for it, without a row.
//
// The row is retained for the caller, who releases it (qvtReleaseRow). The
// name points into the parse node and is not copied. One context, one
// thread; nothing is locked.
#pragma once

#include <cstdint>

struct IL1Atom;
struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;

struct QVResolvedName {
  int32_t catalogKey;
  int32_t schemaKey;
  int32_t objectKey;  // INT_MAX when not found
  const char* name;
  QVTRow* row;          // retained; null when not found and for a DEFINITION_SCHEMA table
  int32_t specialKind;  // 0; 1 or 2 for a trigger's table aliases (not built yet)
};

enum : int32_t {
  QVERR_UNKNOWN_CATALOG = 63,     // semantic, the catalog name
  QVERR_UNKNOWN_SCHEMA = 110,     // semantic, the schema name
  QVERR_NO_SCHEMA_FOR_NAME = 288, // exception
};

// The schema key under which the session's local temporary tables are
// catalogued: derived from the session record's address, with the sign bit
// set, so that no stored schema key (a row id) takes it.
int32_t qvcatPseudoSchemaKey(const QVExecuteContext* context);

// table: the catalogue table id in which the object is looked up (the
// tables table for tables and views, the domains table for domains, ...).
int qvcatResolveQualifiedName(QVExecuteContext* context, int32_t table, const IL1Atom* nameNode,
                              QVResolvedName* resolved);
// True when the session's local temporary table exists.
bool qvcatResolveLocalTableName(QVExecuteContext* context, const IL1Atom* nameNode, QVResolvedName* resolved);

// The object a checked name node denotes, in catalogue table table: a
// character-set, collation or translation node (kinds 53, 54, 56) carries
// its key; an IL2PendingName (91) is looked up under the current schema; an
// IL2ObjectName (90) carries its key, or else its schema key (the current
// schema when INT_MAX) and its name. The row is retained for the caller;
// the key is INT_MAX for no node or no object.
QVTRow* qvcatRowOfNameNode(QVExecuteContext* context, int32_t table, const IL2Atom* name);
int32_t qvcatKeyOfNameNode(QVExecuteContext* context, const IL2Atom* name, int32_t table);
