#include "QVResolvedTables.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckNames.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVPhysicalTable.h"
#include "QVPlainType.h"
#include "QVTDatabase.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kStampTables[] = {QVBT_TABLES, QVBT_COLUMNS, QVBT_DATA_TYPE_DESCRIPTOR, QVBT_VIEWS,
                                    QVBT_CHARACTER_SETS};
constexpr size_t kMaxStampTables = sizeof QVCatalogueStamp{}.counters / sizeof(uint64_t);
static_assert(sizeof kStampTables / sizeof kStampTables[0] <= kMaxStampTables);
constexpr size_t kMaxEntries = 4096;  // past it the map starts again empty
constexpr uint64_t kOpen = uint64_t{1} << 32;  // the table was open when stamped
constexpr uint64_t kShared = uint64_t{1} << 63;  // the catalogue counter, good across transactions

struct Column {
  int kind = 0;
  int32_t key = 0;
  int32_t position = 0;
  std::string name;
  bool named = false;
  int32_t domain = QVCAT_NONE;
  bool typed = false;
  QVPlainType type;
};

struct Entry {
  QVCatalogueStamp stamp;
  std::vector<Column> columns;
  int32_t viewRow = QVCAT_NONE;
  std::vector<uint8_t> tree;
};

// The database's generation, not its address: a database opened after
// another was closed may get the same address, and its transaction numbers
// and change counters start over, so an old entry's stamp could match.
using Key = std::pair<uint64_t, int32_t>;  // database generation, table key

Key keyOf(const QVExecuteContext* context, int32_t tableKey) {
  return Key{context->database ? context->database->generation : 0, tableKey};
}

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
std::map<Key, Entry>* gEntries = nullptr;  // under gMutex
uint64_t gHits = 0;                        // under gMutex

struct Guard {
  Guard() { pthread_mutex_lock(&gMutex); }
  ~Guard() { pthread_mutex_unlock(&gMutex); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// The plain copy of a column; false for a shape not copied (the entry is
// then not kept).
bool copyColumn(const IL2Atom* node, Column* column) {
  column->kind = il2Kind(node);
  column->key = il2SlotInt(node, IL2ColumnSlotKey);
  column->position = il2SlotInt(node, IL2ColumnSlotPosition);
  const char* name = il2SlotStringText(node, IL2ColumnSlotName);
  column->named = name != nullptr;
  if (name) column->name = name;
  const IL2Atom* type = il2Slot(node, IL2ColumnSlotType);
  column->typed = type != nullptr;
  return !type || qviswCopyPlainType(type, &column->type);
}

IL2Atom* typeOf(QVExecuteContext* context, const Column& column) {
  return column.typed ? qviswMakePlainType(context, column.type) : nullptr;
}

// Every table of the definition schema, not only those an entry is read
// from: an entry's types and names may come from rows of others
// (collations, domains), and a change to any of them moves the counter.
// Once per database, marked before it is recorded as done.
std::atomic<uint64_t> gNotedGeneration{0};

}  // namespace

void qviswNoteCatalogueTables(QVExecuteContext* context, QVTDatabase* database) {
  if (gNotedGeneration.load() == database->generation) return;
  for (int32_t slot = 0; slot < QVBT_HIGHEST_ID; slot++) {
    const int32_t id = qvcatTableId(context, slot);
    if (id > 0 && id != QVBT_NONE) qvtdbNoteCatalogueTable(database, uint32_t(id));
  }
  gNotedGeneration.store(database->generation);
}

namespace {

// A READ COMMITTED (or lower) transaction sees each statement's latest
// committed catalogue: its stamp is the database's catalogue counter, good
// in every later transaction until a change to a catalogue table ends.
// The catalogue's tables are marked first, so a change that ends from then
// on raises the counter. False (stamp untouched) where the per-transaction
// stamp applies; true with an invalid stamp when nothing may be cached.
bool sharedStamp(QVExecuteContext* context, QVCatalogueStamp* stamp) {
  QVTTransaction* transaction = context->transaction;
  QVTDatabase* database = transaction->database;
  if (qvtTransactionMode(transaction) != QVTModeRowCheck || transaction->isolation > QVTIsolationReadChanged ||
      !database || !database->system)
    return false;
  qviswNoteCatalogueTables(context, database);
  // Its own catalogue changes, not yet committed, are its alone; in-core
  // catalogue tables are changed without the counter.
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    if (qvtdbIsCatalogueTable(database, handle->tableId) && (!handle->physical || handle->changed)) return true;
  stamp->counters[0] = kShared | qvtdbCatalogueChanges(database);
  stamp->valid = true;
  return true;
}

}  // namespace

bool qviswSameStamp(const QVCatalogueStamp& a, const QVCatalogueStamp& b) {
  for (size_t i = 0; i < kMaxStampTables; i++)
    if (a.counters[i] != b.counters[i]) return false;
  return a.valid && b.valid && a.transaction == b.transaction;
}

QVCatalogueStamp qviswCatalogueStamp(QVExecuteContext* context) {
  return qviswCatalogueStampOf(context, kStampTables, sizeof kStampTables / sizeof kStampTables[0]);
}

QVCatalogueStamp qviswCatalogueStampOf(QVExecuteContext* context, const int32_t* baseTables, size_t count) {
  QVCatalogueStamp stamp;
  QVTTransaction* transaction = context->transaction;
  if (count > kMaxStampTables || !transaction || qvtTransactionMode(transaction) == QVTModeSnapshot ||
      !qvcatInfo(context))
    return stamp;
  if (sharedStamp(context, &stamp)) return stamp;
  for (size_t i = 0; i < count; i++) {
    const int32_t id = qvcatTableId(context, baseTables[i]);
    // Only the tables the transaction has open already: stamping opens
    // none (it would take their locks), and a table it opens later to read
    // an entry's rows leaves a stamp that the next use does not match, once.
    QVTTableHandle* handle = transaction->firstHandle;
    while (handle && handle->tableId != uint32_t(id)) handle = handle->next;
    if (!handle) continue;
    if (!handle->physical || handle->changed || handle->newTable) return stamp;
    qvtLockHandle(handle);
    stamp.counters[i] = kOpen | qvptVersion(handle->physical);
    qvtUnlockHandle(handle);
  }
  stamp.transaction = transaction->number;
  stamp.valid = true;
  return stamp;
}

bool qviswCachedTable(QVExecuteContext* context, int32_t tableKey, const QVCatalogueStamp& stamp, int32_t count,
                      IL2Atom** columns, std::vector<IL2Atom*>* usages, int32_t* viewRow,
                      std::vector<uint8_t>* tree) {
  if (!stamp.valid) return false;
  Guard guard;
  if (!gEntries) return false;
  auto found = gEntries->find(keyOf(context, tableKey));
  if (found == gEntries->end()) return false;
  const Entry& entry = found->second;
  if (!qviswSameStamp(entry.stamp, stamp) || int32_t(entry.columns.size()) != count) return false;
  IL2Atom* list = il2MakeList(context, uint32_t(count));
  for (int32_t i = 0; i < count; i++) {
    const Column& c = entry.columns[size_t(i)];
    IL2Atom* column =
        il2MakeColumnDescr(context, c.kind, typeOf(context, c), c.key, c.position,
                           c.named ? il2MakeString(context, c.name.data(), uint32_t(c.name.size())) : nullptr,
                           tableKey, nullptr);
    il2SetListItem(list, i, column);
    if (c.domain != QVCAT_NONE) {
      usages->push_back(il2Make3(context, IL2KindDomainUsage, c.domain, nullptr, column));
      qviswAddReferencedObject(context, usages->back());
    }
  }
  gHits++;
  *columns = list;
  *viewRow = entry.viewRow;
  *tree = entry.tree;
  return true;
}

void qviswCacheTable(QVExecuteContext* context, int32_t tableKey, const QVCatalogueStamp& stamp,
                     const IL2Atom* columns, const std::vector<IL2Atom*>& usages, int32_t viewRow,
                     const std::vector<uint8_t>& tree) {
  if (!stamp.valid) return;
  Entry entry;
  entry.stamp = stamp;
  entry.viewRow = viewRow;
  entry.tree = tree;
  for (int i = 0; i < il2ListCount(columns); i++) {
    Column column;
    const IL2Atom* node = il2ListItem(columns, i);
    if (!copyColumn(node, &column)) return;
    for (const IL2Atom* usage : usages)
      if (il2Slot(usage, IL2DomainUsageSlotColumn) == node) column.domain = il2SlotInt(usage, 1);
    entry.columns.push_back(std::move(column));
  }
  Guard guard;
  if (!gEntries) gEntries = new std::map<Key, Entry>;
  if (gEntries->size() >= kMaxEntries) gEntries->clear();
  (*gEntries)[keyOf(context, tableKey)] = std::move(entry);
}

void qviswFlushResolvedTables() {
  Guard guard;
  delete gEntries;
  gEntries = nullptr;
}

uint64_t qviswResolvedTableHits() {
  Guard guard;
  return gHits;
}

size_t qviswResolvedTableCount() {
  Guard guard;
  return gEntries ? gEntries->size() : 0;
}
