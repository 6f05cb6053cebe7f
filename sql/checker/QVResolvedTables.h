// The resolved-table cache: what the catalogue rows of a table or view give
// the checker (its column descriptors with their types and domains, and a
// view's stored query), kept between statements so that naming a table
// does not read every column and descriptor row again.
//
// An entry is a plain copy (no node, no row): a hit builds new nodes in the
// context's IL2 zone, exactly those the rows would give. It is keyed by
// the database's generation (never its address) and table key, and
// stamped in one of two ways (qviswCatalogueStamp):
// - At READ COMMITTED and below, with the database's catalogue change
//   counter (qvtdbCatalogueChanges): every transaction's end that changed a
//   catalogue table raises it, so the entry serves any later transaction of
//   any session until a change to the catalogue ends, committed or rolled
//   back. The first such stamp names every definition-schema table to the
//   database as a catalogue table.
// - Above, with the transaction that read it and the change counters of
//   the catalogue tables it was read from (TABLES, COLUMNS, data-type
//   descriptors, VIEWS, CHARACTER_SETS). It serves that transaction only:
//   its handles hold those tables open, so their counters only rise
//   meanwhile, and any write to one of them, committed or about to be,
//   moves its counter; a table closed and opened again starts counting
//   afresh, so such an entry never outlives its transaction.
// Nothing is cached or served for a transaction that has changed a
// catalogue table itself (its rows differ from everybody else's), for a
// snapshot reader, or when the catalogue tables are in-core ones. An entry
// is replaced when its table is read again.
//
// Lock: one process-wide mutex guards the map; it is taken alone (never
// with a table mutex held). A stamp is taken before the rows are read, so
// an entry is stamped no newer than the rows it holds: the catalogue
// counter is an atomic read (a change raises it while its tables' mutexes
// still keep readers out), the per-table counters are read under each
// catalogue table's own mutex; stamping opens no table (and takes no table
// lock) the transaction has not opened itself. Any session thread may call
// these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct IL2Atom;
struct QVExecuteContext;
struct QVTDatabase;

// The counters an entry is stamped with; valid is false when nothing may
// be cached or served now.
struct QVCatalogueStamp {
  bool valid = false;
  int32_t transaction = 0;  // its number; 0 for the catalogue counter's stamp
  uint64_t counters[8] = {};  // 0: the table was not open yet (or not stamped)
};
QVCatalogueStamp qviswCatalogueStamp(QVExecuteContext* context);
// Names every table of the definition schema to the database as a
// catalogue table (once per database; any thread): the first shared stamp
// does it, and so does the server for each new session, since a server
// thread reads only unnamed tables without waiting for pending commits.
void qviswNoteCatalogueTables(QVExecuteContext* context, QVTDatabase* database);
// The same stamp over other catalogue tables (base-table numbers, at most
// eight), under the same rules.
QVCatalogueStamp qviswCatalogueStampOf(QVExecuteContext* context, const int32_t* baseTables, size_t count);
bool qviswSameStamp(const QVCatalogueStamp& a, const QVCatalogueStamp& b);

// A hit: the table's column list (new nodes; domain usages through usages,
// made and recorded as the rows would), and for a view its VIEWS row key and
// packed query through viewRow and tree. False on a miss.
bool qviswCachedTable(QVExecuteContext* context, int32_t tableKey, const QVCatalogueStamp& stamp, int32_t count,
                      IL2Atom** columns, std::vector<IL2Atom*>* usages, int32_t* viewRow,
                      std::vector<uint8_t>* tree);
// Keeps what was read (columns as built from the rows; tree empty for a
// table that is no view). Columns whose types cannot be copied are not kept.
void qviswCacheTable(QVExecuteContext* context, int32_t tableKey, const QVCatalogueStamp& stamp,
                     const IL2Atom* columns, const std::vector<IL2Atom*>& usages, int32_t viewRow,
                     const std::vector<uint8_t>& tree);
void qviswFlushResolvedTables();
size_t qviswResolvedTableCount();  // for tests
uint64_t qviswResolvedTableHits();  // served so far, for tests
