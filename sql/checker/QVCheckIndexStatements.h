// Checks of the index statements: CREATE INDEX, DROP INDEX, SET INDEX
// CACHE, SET INDEX PRESERVE and SET PREPARE INDEX.
//
// Index names live in the indexes table and belong to a schema; only the
// schema's owner may create, drop or tune one. CREATE INDEX over columns
// an existing index already begins with, in the same order, adds
// completion 249 and still compiles.
//
// Nodes live in the context's IL2 zone; rows read are released. One
// context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_INDEX_EXISTS = 242,          // semantic, the index name
  QVERR_INDEX_OTHER_SCHEMA = 243,    // semantic, the index name
  // semantic, the table name: an index on, or a base table's reference to,
  // a table that is not a base table
  QVERR_INDEX_ON_NON_BASE = 244,
  QVERR_INDEX_DUPLICATES = 249,      // completion
  QVERR_UNKNOWN_INDEX = 266,         // semantic, the index name
};

IL2Atom* qviswCheckCreateIndex(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropIndex(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetIndexCache(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetIndexPreserve(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetPrepareIndex(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
