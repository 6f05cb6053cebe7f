// What the checker pays to name one table: the qualified name resolved in
// the catalogue, the table's compiled node built (20 typed columns) and the
// session user's SELECT privilege answered from the privilege cache (a hit).
//
// Catalogue: a new database holding every catalogue table, with one catalog,
// one schema, table T of 20 INT columns and their descriptors, and PUBLIC's
// SELECT on T. The checker's side runs in one transaction; its nodes are cut
// back to a mark after every batch.
//
// A second figure times the privilege question alone against the same
// baseline.
//
// Baseline: the same answer from a std::unordered_map keyed by the name
// text (table key and column count in the value) plus an uncontended
// std::mutex taken around the privilege bit, as a hand-made cache would.
// Both sides are timed in batches of thread CPU time (the machine is shared).
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "BenchTiming.h"
#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "KSFile.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseNames.h"
#include "QVPrivilegeCache.h"
#include "QVResolveTable.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr int kBatch = 100;
constexpr int kColumns = 20;
constexpr int32_t kUser = 5;
constexpr int32_t kPublic = 1;

int32_t compareValues(uint32_t type, int32_t, const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (type == QVCAT_VARCHAR || type == QVCAT_CHAR) {
    int32_t c = qvcolmCompareNamesN(static_cast<const char*>(a), aLength, static_cast<const char*>(b), bLength);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  int32_t x = int32_t(load_be32(a)), y = int32_t(load_be32(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

void setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  qvtSetColumnValue(row, column, bytes, 4);
}

QVTRowLayout* layoutOf(const QVCatalogueTable& table) {
  QVTRowLayout* l = qvtNewRowLayout(uint32_t(table.columnCount), 0);
  for (int c = 0; c < table.columnCount; c++) {
    const QVCatalogueColumn& column = table.columns[c];
    bool text = column.type == QVCAT_VARCHAR;
    qvtSetLayoutColumn(l, uint32_t(c), column.width, text ? 1 : 0,
                       text && column.width > QVCAT_WORD_WIDTH ? QVTStorageSeparate : QVTStorageInRow,
                       uint32_t(column.type));
  }
  return l;
}

QVTRowLayout* plain(std::initializer_list<uint32_t> types) {
  QVTRowLayout* l = qvtNewRowLayout(uint32_t(types.size()), 0);
  uint32_t c = 0;
  for (uint32_t type : types)
    qvtSetLayoutColumn(l, c++, type == QVCAT_VARCHAR ? QVCAT_NAME_WIDTH : 4, type == QVCAT_VARCHAR ? 1 : 0,
                       type == QVCAT_VARCHAR ? QVTStorageSeparate : QVTStorageInRow, type);
  return l;
}

// The catalogue the checker's side reads.
struct Catalogue {
  std::string folder = qvbench::makeWorkFolder("bench_catalog.");
  QVTDatabase* database = nullptr;
  QVTTransaction* transaction = nullptr;
  QVBaseTableHandler* handler = nullptr;
  QVExecuteContext context{};
  IL1Atom* name = nullptr;
  int32_t table = 0;

  Catalogue() {
    char* message = nullptr;
    database = qvtCreateDatabase((folder + "/bench.qv").c_str(), nullptr, 0, &message);
    if (!database) {
      fprintf(stderr, "cannot create the database: %s\n", message ? message : "");
      exit(1);
    }
    qvtSetCompareFunction(database, compareValues);
    transaction = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* root = qvtCreateTable(transaction, plain({10, 10, 2, 2}), 0, 0, 0, 0, 0);
    QVTTableHandle* tables = qvtCreateTable(transaction, plain({0, 10}), 0, 0, 0, 0, 0);
    QVTTableHandle* columns = qvtCreateTable(transaction, plain({0, 2, 2, 10, 2, 2}), 0, 0, 0, 0, 0);
    QVTRow* r = qvtInsertRow(root);
    setInt(r, 2, int32_t(tables->tableId));
    setInt(r, 3, int32_t(columns->tableId));
    qvtReleaseRow(r);
    r = qvtInsertRow(columns);
    setInt(r, 0, 0);
    qvtReleaseRow(r);
    for (int i = 0; i < qvcatSchemaTableCount(); i++) {
      const QVCatalogueTable* definition = qvcatSchemaTable(i);
      QVTTableHandle* handle = qvtCreateTable(transaction, layoutOf(*definition), 0, 0, 0, 0, 0);
      r = qvtInsertRow(tables);
      setInt(r, 0, int32_t(handle->tableId));
      qvtSetColumnValue(r, 1, definition->name, uint32_t(strlen(definition->name)));
      qvtReleaseRow(r);
    }
    handler = qvcatNewBaseTableHandler(transaction);
    if (!handler) {
      fprintf(stderr, "cannot read the catalogue map\n");
      exit(1);
    }
    context.transaction = transaction;
    context.baseTableHandler = handler;
    context.baseTableInfo = qvcatBaseTableInfo(handler);
    context.il1Zone = il1AllocZone(0);
    context.il2Zone = il2AllocZone(0);
    context.definedSchemaKey = context.definitionSchemaKey = QVCAT_NONE;
    context.session = &context;

    int32_t catalog = insert(QVBT_CATALOGS, {}, {{1, "SALES"}});
    int32_t schema = insert(QVBT_SCHEMATA, {{2, catalog}}, {{3, "S1"}});
    table = insert(QVBT_TABLES, {{1, catalog}, {2, schema}, {5, kColumns}, {7, 100}}, {{3, "T"}, {4, "B"}});
    for (int c = 1; c <= kColumns; c++) {
      std::string columnName = "C";
      columnName += std::to_string(c);  // not a + chain: GCC 12 reports a false overlap there
      int32_t column = insert(QVBT_COLUMNS, {{1, c}, {2, table}}, {{3, columnName.c_str()}});
      insert(QVBT_DATA_TYPE_DESCRIPTOR, {{1, table}, {2, column}, {4, QVTypeInteger}, {9, 31}, {10, 2}, {11, 0}}, {});
    }
    insert(QVBT_TABLE_PRIVILEGES, {{2, kPublic}, {5, table}}, {{6, "SELECT"}, {7, "NO"}});
    context.catalogKey = catalog;
    context.schemaKey = schema;
    name = il1Make3(&context, QVNODE_QUALIFIED_NAME, nullptr, nullptr, il1MakeIdentifier(&context, nullptr, "T"));
    il2SetMark(&context);
  }
  ~Catalogue() {
    il2ReleaseZone(context.il2Zone, nullptr);
    il1ReleaseZone(context.il1Zone, nullptr);
    qvcatFreeBaseTableHandler(handler);
    qvtRollbackTransaction(transaction);
    qvtReleaseDatabase(database);
    ksfRemoveDirectory(folder.c_str(), 1, 1);
  }

  int32_t insert(int32_t slot, std::initializer_list<std::pair<uint32_t, int32_t>> numbers,
                 std::initializer_list<std::pair<uint32_t, const char*>> texts) {
    QVTRow* r = qvtInsertRow(qvtOpenTable(transaction, uint32_t(qvcatTableId(&context, slot)), 1));
    int32_t id = int32_t(qvtRowId(r));
    setInt(r, 0, id);
    for (auto& [column, value] : numbers) setInt(r, column, value);
    for (auto& [column, text] : texts) qvtSetColumnValue(r, column, text, uint32_t(strlen(text)));
    qvtReleaseRow(r);
    return id;
  }
};

int32_t userKey(void*) { return kUser; }
int32_t publicKey(void*) { return kPublic; }

// The privilege cache of the session user kUser, for one benchmark.
struct PrivilegeCache {
  explicit PrivilegeCache(QVExecuteContext* context) {
    services.qvsesUserKey = userKey;
    services.qvsrvPublicUserKey = publicKey;
    qvpchkSetServices(&services);
    qvpchkInitialize(context);
  }
  ~PrivilegeCache() {
    qvpchkReleaseCache();
    qvpchkSetServices(nullptr);
  }
  QVPrivilegeServices services{};
};

void NameResolvedAndAllowed(benchmark::State& state) {
  Catalogue catalogue;
  PrivilegeCache cache(&catalogue.context);
  QVExecuteContext* context = &catalogue.context;
  for (auto _ : state) {
    double start = qvbench::threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      QVResolvedName resolved;
      qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TABLES), catalogue.name, &resolved);
      IL2Atom* node = qviswResolveTable(context, &resolved);
      int allowed = qvpchkCheckTablePrivilege(context, resolved.objectKey, QVPCHK_SELECT);
      if (resolved.row) qvtReleaseRow(resolved.row);
      if (!node || !allowed || il2ListCount(il2Slot(node, IL2TableSlotColumns)) != kColumns) {
        state.SkipWithError("the table did not resolve");
        break;
      }
      benchmark::DoNotOptimize(node);
    }
    state.SetIterationTime(qvbench::threadCpuSeconds() - start);
    il2ResetZone(context);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The privilege question alone, answered from the cache: the part of the
// figure above that the cache itself costs.
void PrivilegeHit(benchmark::State& state) {
  Catalogue catalogue;
  PrivilegeCache cache(&catalogue.context);
  QVExecuteContext* context = &catalogue.context;
  if (!qvpchkCheckTablePrivilege(context, catalogue.table, QVPCHK_SELECT)) state.SkipWithError("no privilege");
  for (auto _ : state) {
    double start = qvbench::threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      int allowed = qvpchkCheckTablePrivilege(context, catalogue.table, QVPCHK_SELECT);
      benchmark::DoNotOptimize(allowed);
    }
    state.SetIterationTime(qvbench::threadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

struct MapEntry {
  int32_t tableKey;
  int32_t columns;
  uint8_t selectBits;
};

void UnorderedMapAndMutex(benchmark::State& state) {
  std::unordered_map<std::string, MapEntry> tables;
  for (int i = 0; i < 64; i++) tables["S1.T" + std::to_string(i)] = {i, kColumns, 0};
  tables["S1.T"] = {7, kColumns, 1};
  std::mutex mutex;
  const std::string key = "S1.T";
  for (auto _ : state) {
    double start = qvbench::threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      auto found = tables.find(key);
      int allowed;
      {
        std::lock_guard<std::mutex> lock(mutex);
        allowed = found->second.selectBits & 1;
      }
      benchmark::DoNotOptimize(allowed);
      benchmark::DoNotOptimize(found->second.columns);
    }
    state.SetIterationTime(qvbench::threadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(UnorderedMapAndMutex)->UseManualTime();
BENCHMARK(NameResolvedAndAllowed)->UseManualTime();
BENCHMARK(PrivilegeHit)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"name resolved, 20-column table built, SELECT allowed from the cache",
                         "NameResolvedAndAllowed/manual_time", "UnorderedMapAndMutex/manual_time"},
                        {"SELECT allowed from the privilege cache alone", "PrivilegeHit/manual_time",
                         "UnorderedMapAndMutex/manual_time"}});
}
