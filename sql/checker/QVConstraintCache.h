// A context's copies of the constraint bundles (QVTableConstraints.h) its
// transaction built, so that a run of data changes on one table does not
// read the table's constraint, key-column, reference and index rows again
// for every statement.
//
// An entry is a plain copy (numbers only): a hit builds new nodes in the
// context's IL2 zone, the key columns found among the columns of the table
// node the caller gives (a referenced table's columns resolved again), as
// the rows would give them. Bundles holding a CHECK condition are not kept
// (their conditions are checked trees), nor those of tables whose columns
// use domains.
//
// An entry is stamped (QVResolvedTables.h) as the resolved tables are,
// with the catalogue tables the bundle is read from, and is served only
// under the same stamp: nothing is kept or served for a snapshot reader or
// a transaction that changed one of those tables itself. An entry stamped
// with the database's catalogue counter stays when the context's
// transaction ends (qviswEndTransactionConstraints) and serves the
// context's later transactions until a catalogue change ends; one stamped
// with its transaction goes then. All go with the context
// (qviswReleaseConstraintCache).
//
// One context, one thread (its session's): nothing is locked. A nested
// context shares its parent's entries; the one that makes the first entry
// hands it to its parent when it is popped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVResolvedTables.h"

struct IL2Atom;
struct QVExecuteContext;

QVCatalogueStamp qviswConstraintStamp(QVExecuteContext* context);
// The bundle of table (not a view) built from the context's entry, or null
// on a miss.
IL2Atom* qviswCachedConstraints(QVExecuteContext* context, IL2Atom* table, const QVCatalogueStamp& stamp);
// Keeps a copy of table's bundle built under stamp without errors; one
// holding a CHECK condition or a key with a column missing, and the bundle
// of a table whose columns use domains, are not kept.
void qviswCacheConstraints(QVExecuteContext* context, const IL2Atom* table, const QVCatalogueStamp& stamp,
                           const IL2Atom* bundle);
void qviswReleaseConstraintCache(QVExecuteContext* context);
// Drops the entries that served the ending transaction only.
void qviswEndTransactionConstraints(QVExecuteContext* context);
// For tests: the entries kept, and the bundles served since they were made.
size_t qviswConstraintCacheCount(const QVExecuteContext* context);
uint64_t qviswConstraintCacheHits(const QVExecuteContext* context);
