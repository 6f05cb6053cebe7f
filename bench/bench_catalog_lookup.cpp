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

#include "BenchCatalogue.h"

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

// The catalogue the checker's side reads: table T of kColumns INT columns
// with their descriptors, and PUBLIC's SELECT on T.
struct Catalogue : qvbench::Catalogue {
  IL1Atom* name = nullptr;
  int32_t table = 0;

  Catalogue() : qvbench::Catalogue("bench_catalog.", false) {
    table = insert(QVBT_TABLES, {{1, catalog}, {2, schema}, {5, kColumns}, {7, 100}}, {{3, "T"}, {4, "B"}});
    for (int c = 1; c <= kColumns; c++) {
      std::string columnName = "C";
      columnName += std::to_string(c);  // not a + chain: GCC 12 reports a false overlap there
      int32_t column = insert(QVBT_COLUMNS, {{1, c}, {2, table}}, {{3, columnName.c_str()}});
      insert(QVBT_DATA_TYPE_DESCRIPTOR, {{1, table}, {2, column}, {4, QVTypeInteger}, {9, 31}, {10, 2}, {11, 0}}, {});
    }
    insert(QVBT_TABLE_PRIVILEGES, {{2, kPublic}, {5, table}}, {{6, "SELECT"}, {7, "NO"}});
    name = il1Make3(&context, QVNODE_QUALIFIED_NAME, nullptr, nullptr, il1MakeIdentifier(&context, nullptr, "T"));
    il2SetMark(&context);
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
