// Finding a catalogue row by (schema key, name), the lookup behind every
// table name a statement resolves, beside peers doing the same work:
//
//   catalogue: qvcatRowByKeyAndName on TABLES of a new database holding
//              200 user tables, in one read transaction, the row released
//              after each lookup, through TABLES' built-in index 0.
//   sqlite:    SQLite's indexed lookup of the same 200 rows by
//              (schema, name COLLATE NOCASE) in an in-memory database,
//              one prepared statement stepped and reset per lookup.
//   map:       std::unordered_map<std::string, int> find under an
//              uncontended mutex.
// Names rotate over all 200; CPU time; medians of interleaved runs.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchMain.h"
#include "BenchSqlite.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVBootstrap.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCommonDefs.h"
#include "QVExecContext.h"
#include "QVServer.h"
#include "QVTRow.h"
#include "QVTTransaction.h"

namespace {

// Times one keyed lookup per iteration in three stores filled with the same name list. The
// callback handed to main's runner builds the catalogue into gCatalogue, which the catalogue
// benchmark dereferences without a test, so it has to run first. The SQLite and map benchmarks
// build their stores locally, before their timed loops. Each loop steps through the names in order
// and hands the found integer to DoNotOptimize, so the search cannot be discarded as unused.
constexpr int kTables = 200;
constexpr int32_t kSchema = 1;

// Zero padding makes each name 18 characters, so i = 7 gives CUSTOMER_TABLE_007. Names differ only
// in the last three digits, which means a comparison has to pass a 15-character common prefix
// first.
std::vector<std::string> names() {
  std::vector<std::string> out;
  char name[32];
  for (int i = 0; i < kTables; i++) {
    snprintf(name, sizeof name, "CUSTOMER_TABLE_%03d", i);
    out.push_back(name);
  }
  return out;
}

// The context borrows the transaction and the server's table handler, so the server record has to
// outlive it. The object is allocated once and stays for the whole process.
struct Catalogue {
  QVServer server{};
  QVTTransaction* transaction = nullptr;
  QVExecuteContext* context = nullptr;
  int32_t tables = 0;
};

// A new database in a temporary installation, with the user tables' rows.
Catalogue* makeCatalogue() {
  // mkdtemp overwrites the X's in place, hence a writable array and not a pointer to a literal.
  char folder[] = "/tmp/qvbench-catalogue-XXXXXX";
  if (!mkdtemp(folder)) abort();
  const std::string root = folder;
  for (const char* sub : {"/Library", "/bin", "/Databases"}) mkdir((root + sub).c_str(), 0755);
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before the installation root is used below.
  std::ofstream(root + "/Library/DefinitionSchema.sql") << qvcatDefinitionSchemaText();
  QVCommonDefs(root.c_str());
  auto* c = new Catalogue;
  // The steps run strictly left to right and the first failure skips the rest and aborts, so no
  // figure comes from a half-made database.
  if (!qvsrvInitRecord(&c->server, (root + "/Databases/bench.qv").c_str()) || !qvsrvBootstrapDatabase(&c->server) ||
      !qvsrvVerifyDatabase(&c->server) || !qvsrvPlaceNewDatabase(&c->server))
    abort();
  // Overwrites the transaction and context fields without releasing them. The caller must have
  // destroyed the old context and ended the old transaction before a second call.
  auto begin = [&](uint32_t access) {
    c->transaction = qvtBeginTransaction(c->server.database, 3, access, QVTDisciplineLocking, nullptr, nullptr);
    c->context = qvecCreateContext(nullptr, 2);
    c->context->transaction = c->transaction;
    c->context->baseTableHandler = c->server.baseTableHandler;
    c->context->baseTableInfo = qvcatBaseTableInfo(c->server.baseTableHandler);
  };
  begin(QVTAccessReadWrite);
  // The id is stored because the benchmark needs it again under the second, read-only context.
  c->tables = qvcatTableId(c->context, QVBT_TABLES);
  QVTTableHandle* handle = qvcatOpenTableForUpdate(c->context, c->tables);
  for (const std::string& name : names()) {
    QVTRow* row = qvtInsertRow(handle);
    uint8_t key[4];
    // The row's own id becomes its key in column 0, stored as four big-endian bytes; the benchmark
    // reads this column back.
    store_be32(key, qvtRowId(row));
    qvtSetColumnValue(row, 0, key, 4);
    store_be32(key, kSchema);
    qvtSetColumnValue(row, 2, key, 4);
    qvtSetColumnValue(row, 3, name.data(), uint32_t(name.size()));
    qvtSetColumnValue(row, 4, "BASE TABLE", 10);
    qvtReleaseRow(row);
  }
  // The writing context goes before its transaction is committed. Only after the commit succeeds
  // does the read-only transaction begin, and it stays open for the lookups.
  qvecDestroyContext(c->context);
  if (qvtCommitTransaction(c->transaction) != 0) abort();
  begin(QVTAccessReadOnly);
  return c;
}

Catalogue* gCatalogue = nullptr;

void BM_CatalogueRowByKeyAndName(benchmark::State& state) {
  const std::vector<std::string> all = names();
  size_t i = 0;
  for (auto _ : state) {
    QVTRow* row = qvcatRowByKeyAndName(gCatalogue->context, gCatalogue->tables, kSchema, all[i].c_str());
    // A miss aborts, so a cheap failed search can never be counted as a lookup.
    if (!row) abort();
    benchmark::DoNotOptimize(qvcatIntColumn(row, 0));
    qvtReleaseRow(row);
    // Wraps by comparison, not by a division: after index 199, i becomes 200 and returns to 0.
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteIndexedLookup(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  qvbench::sqliteExec(db, "CREATE TABLE tables(pk INTEGER, schema INTEGER, name TEXT COLLATE NOCASE, kind TEXT)");
  // The index takes NOCASE from the name column. It does not hold pk, so a match found in the
  // index still costs a visit to the table row.
  qvbench::sqliteExec(db, "CREATE INDEX byname ON tables(schema, name)");
  const std::vector<std::string> all = names();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tables VALUES(?, ?, ?, 'BASE TABLE')", -1, &insert, nullptr);
  for (size_t k = 0; k < all.size(); k++) {
    sqlite3_bind_int(insert, 1, int(k));
    sqlite3_bind_int(insert, 2, kSchema);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which works because the strings
    // in all outlive the statement.
    sqlite3_bind_text(insert, 3, all[k].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT pk FROM tables WHERE schema = ? AND name = ?", -1, &select, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, kSchema);
    sqlite3_bind_text(select, 2, all[i].c_str(), int(all[i].size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) abort();
    benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
    // The column has to be read before the reset, and the reset has to precede the next binds,
    // which SQLite refuses on a statement still in progress.
    sqlite3_reset(select);
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // Finalized first, since sqlite3_close refuses to close a connection with live statements.
  sqlite3_finalize(select);
  sqlite3_close(db);
}

void BM_UnorderedMapWithMutex(benchmark::State& state) {
  const std::vector<std::string> all = names();
  std::unordered_map<std::string, int> map;
  for (size_t k = 0; k < all.size(); k++) map[all[k]] = int(k);
  std::mutex mutex;
  size_t i = 0;
  for (auto _ : state) {
    // The lock covers the rest of the iteration, index step included. The result of find is used
    // unchecked because the loop above inserted every name; the key is the name alone, without the
    // schema.
    std::lock_guard<std::mutex> hold(mutex);
    auto found = map.find(all[i]);
    benchmark::DoNotOptimize(found->second);
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CatalogueRowByKeyAndName);
BENCHMARK(BM_SqliteIndexedLookup);
BENCHMARK(BM_UnorderedMapWithMutex);

}  // namespace

int main(int argc, char** argv) {
  // Each entry gives a title, the measured benchmark and its baseline; the last two must spell the
  // registered function names exactly.
  return qvbench::Main(argc, argv,
                       {{"catalogue row by (schema, name), 200 tables, vs SQLite index", "BM_CatalogueRowByKeyAndName",
                         "BM_SqliteIndexedLookup"},
                        {"catalogue row by (schema, name), 200 tables, vs map and mutex", "BM_CatalogueRowByKeyAndName",
                         "BM_UnorderedMapWithMutex"}},
                       [] { gCatalogue = makeCatalogue(); });
}
