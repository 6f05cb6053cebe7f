/*
 * Turns a table's constraint bundle from a tree of nodes into plain numbers and back again. The
 * expected order is to take a stamp, ask for the bundle under it and, on a miss, build the bundle
 * and hand it in with that same stamp. The copy functions flatten a bundle and refuse what they
 * could not reproduce; the make functions rebuild it, and a column that is gone makes the whole
 * lookup a miss. Both directions share one map hanging from the context, made when the first
 * bundle is kept and deleted on release or when a transaction's end leaves it empty.
 */
#include "QVConstraintCache.h"

#include <map>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVExecuteContext.h"
#include "QVTableConstraints.h"

namespace {

// The catalogue tables a bundle is read from: constraints, their key
// columns, references and indexes, and the columns and domains the keys and
// conditions name.
constexpr int32_t kStampTables[] = {QVBT_TABLE_CONSTRAINTS, QVBT_KEY_COLUMN_USAGE, QVBT_REFERENTIAL_CONSTRAINTS,
                                    QVBT_INDEXES,           QVBT_INDEX_COLUMN_USAGE, QVBT_DOMAIN_CONSTRAINTS,
                                    QVBT_TABLES,            QVBT_COLUMNS};

// A key constraint (kind 179): its columns by column key.
struct Key {
  int32_t constraintKey = 0;
  int32_t deferrable = 0;
  int32_t initiallyDeferred = 0;
  int32_t tableKey = 0;
  std::vector<int32_t> columnKeys;
};

// An index's key columns (kind 170).
struct KeyColumns {
  bool listed = false;  // the positions list is there (perhaps empty)
  std::vector<int32_t> positions;
  int32_t indexKey = 0;
  int32_t indexKind = 0;
  int32_t constraintKey = 0;
  int32_t column9 = 0;
};

// Both keys are copied in full, but a hit resolves them against different tables: referencing
// against the table node the caller gives, referenced against the columns found by its own
// tableKey. hasKeyColumns keeps an absent node apart from one whose fields are zero.
struct Foreign {
  int32_t constraintKey = 0;
  Key referencing;
  Key referenced;
  int32_t match = 0;
  int32_t updateRule = 0;
  int32_t deleteRule = 0;
  bool hasKeyColumns = false;
  KeyColumns keyColumns;
};

// The has flags keep a null slot apart from an empty list, which the vectors alone cannot do: a
// uniques list with no items comes back as a list of 0 items, not as null.
struct Entry {
  QVCatalogueStamp stamp;
  bool hasPrimary = false;
  Key primary;
  bool hasUniques = false;
  std::vector<Key> uniques;
  bool hasForeign = false;
  std::vector<Foreign> foreign;
  bool hasKeyList = false;
  std::vector<KeyColumns> keyList;
};

// There is one entry for a table key, so storing a bundle under a new stamp replaces the older
// copy. The hit count lives here too and starts again from 0 once the entries are deleted.
struct Entries {
  std::map<int32_t, Entry> byTable;
  uint64_t hits = 0;
};

// Null until the first bundle is kept and again after a release, so callers must test the result.
Entries* entriesOf(const QVExecuteContext* context) { return static_cast<Entries*>(context->constraintCache); }

// Appends to columnKeys without clearing it, so key must be freshly made. A false return can leave
// it half filled, and the caller then has to drop the whole entry.
bool copyKey(const IL2Atom* node, Key* key) {
  if (il2Kind(node) != IL2KindKeyConstraint) return false;
  key->constraintKey = il2SlotInt(node, 1);
  key->deferrable = il2SlotInt(node, 2);
  key->initiallyDeferred = il2SlotInt(node, 3);
  key->tableKey = il2SlotInt(node, IL2KeyConstraintSlotTable);
  const IL2Atom* columns = il2Slot(node, IL2KeyConstraintSlotColumns);
  // The count slot must agree with the list, because makeKey derives the count from columnKeys: a
  // node saying 3 with 2 columns listed would come back saying 2.
  if (il2SlotInt(node, IL2KeyConstraintSlotCount) != il2ListCount(columns)) return false;
  for (int i = 0; i < il2ListCount(columns); i++) {
    const IL2Atom* column = il2ListItem(columns, i);
    if (!column) return false;  // a column row was missing
    key->columnKeys.push_back(il2SlotInt(column, IL2ColumnSlotKey));
  }
  return true;
}

bool copyKeyColumns(const IL2Atom* node, KeyColumns* key) {
  if (il2Kind(node) != IL2KindKeyColumns) return false;
  const IL2Atom* positions = il2Slot(node, IL2KeyColumnsSlotPositions);
  key->listed = positions != nullptr;
  // The positions are integers in the list, not nodes, so they are read as slots, which count from
  // 1. Positions 4 and 2 are read from slots 1 and 2 and set again by makeKeyColumns as items 0
  // and 1.
  for (int i = 0; i < il2ListCount(positions); i++) key->positions.push_back(il2SlotInt(positions, i + 1));
  key->indexKey = il2SlotInt(node, IL2KeyColumnsSlotIndex);
  key->indexKind = il2SlotInt(node, IL2KeyColumnsSlotIndexKind);
  key->constraintKey = il2SlotInt(node, IL2KeyColumnsSlotConstraint);
  key->column9 = il2SlotInt(node, IL2KeyColumnsSlotIndexColumn9);
  return true;
}

// The node again; null when a column is no longer among columns.
IL2Atom* makeKey(QVExecuteContext* context, const Key& key, const IL2Atom* columns) {
  const uint32_t count = uint32_t(key.columnKeys.size());
  IL2Atom* list = il2MakeList(context, count);
  for (uint32_t i = 0; i < count; i++) {
    IL2Atom* found = nullptr;
    // Columns are matched by key, not by place, and the result keeps the key's own order: column
    // keys 7, 3 against table columns 3, 5, 7 list the third column, then the first. The found
    // node itself is listed, so the key shares it with the table node.
    for (int c = 0; c < il2ListCount(columns) && !found; c++) {
      IL2Atom* column = il2ListItem(columns, c);
      if (il2SlotInt(column, IL2ColumnSlotKey) == key.columnKeys[i]) found = column;
    }
    if (!found) return nullptr;
    il2SetListItem(list, int(i), found);
  }
  return il2Make6(context, IL2KindKeyConstraint, key.constraintKey, key.deferrable, key.initiallyDeferred,
                  key.tableKey, int32_t(count), list);
}

IL2Atom* makeKeyColumns(QVExecuteContext* context, const KeyColumns& key) {
  IL2Atom* positions = nullptr;
  if (key.listed) {
    positions = il2MakeList(context, uint32_t(key.positions.size()));
    for (size_t i = 0; i < key.positions.size(); i++) il2SetListItem(positions, int(i), key.positions[i]);
  }
  return il2Make5(context, IL2KindKeyColumns, positions, key.indexKey, key.indexKind, key.constraintKey,
                  key.column9);
}

// Stops at the first part it cannot copy and leaves entry partly filled, so a false return means
// entry must not be stored. A bundle with its checks slot set is refused at once, as Entry has no
// field to hold it.
bool copyBundle(const IL2Atom* bundle, Entry* entry) {
  if (il2Kind(bundle) != IL2KindTableConstraints || il2Slot(bundle, IL2TableConstraintsSlotChecks)) return false;
  const IL2Atom* primary = il2Slot(bundle, IL2TableConstraintsSlotPrimaryKey);
  entry->hasPrimary = primary != nullptr;
  if (primary && !copyKey(primary, &entry->primary)) return false;
  const IL2Atom* uniques = il2Slot(bundle, IL2TableConstraintsSlotUniqueKeys);
  entry->hasUniques = uniques != nullptr;
  for (int i = 0; i < il2ListCount(uniques); i++) {
    entry->uniques.emplace_back();
    if (!copyKey(il2ListItem(uniques, i), &entry->uniques.back())) return false;
  }
  const IL2Atom* foreign = il2Slot(bundle, IL2TableConstraintsSlotForeignKeys);
  entry->hasForeign = foreign != nullptr;
  for (int i = 0; i < il2ListCount(foreign); i++) {
    const IL2Atom* node = il2ListItem(foreign, i);
    if (il2Kind(node) != IL2KindForeignKey) return false;
    Foreign f;
    f.constraintKey = il2SlotInt(node, 1);
    f.match = il2SlotInt(node, IL2ForeignKeySlotMatch);
    f.updateRule = il2SlotInt(node, IL2ForeignKeySlotUpdateRule);
    f.deleteRule = il2SlotInt(node, IL2ForeignKeySlotDeleteRule);
    const IL2Atom* keyColumns = il2Slot(node, IL2ForeignKeySlotKeyColumns);
    f.hasKeyColumns = keyColumns != nullptr;
    if (!copyKey(il2Slot(node, IL2ForeignKeySlotReferencing), &f.referencing) ||
        !copyKey(il2Slot(node, IL2ForeignKeySlotReferenced), &f.referenced) ||
        (keyColumns && !copyKeyColumns(keyColumns, &f.keyColumns)))
      return false;
    entry->foreign.push_back(std::move(f));
  }
  const IL2Atom* keyList = il2Slot(bundle, IL2TableConstraintsSlotKeyColumns);
  entry->hasKeyList = keyList != nullptr;
  for (int i = 0; i < il2ListCount(keyList); i++) {
    entry->keyList.emplace_back();
    if (!copyKeyColumns(il2ListItem(keyList, i), &entry->keyList.back())) return false;
  }
  return true;
}

}  // namespace

QVCatalogueStamp qviswConstraintStamp(QVExecuteContext* context) {
  // When a bundle starts to depend on another catalogue table, that table must join kStampTables;
  // otherwise a change to it would leave old entries looking current.
  return qviswCatalogueStampOf(context, kStampTables, sizeof kStampTables / sizeof kStampTables[0]);
}

IL2Atom* qviswCachedConstraints(QVExecuteContext* context, IL2Atom* table, const QVCatalogueStamp& stamp) {
  Entries* entries = entriesOf(context);
  if (!stamp.valid || !entries || il2Kind(table) != IL2KindTableDescr) return nullptr;
  // A table whose columns use domains may have domain conditions: read
  // afresh, its bundle is never kept.
  if (il2ListCount(il2Slot(table, IL2TableSlotDomainUsages)) > 0) return nullptr;
  const auto found = entries->byTable.find(il2SlotInt(table, IL2TableSlotKey));
  // An entry under another stamp is a miss but stays in the map; the next successful
  // qviswCacheConstraints for the table overwrites it.
  if (found == entries->byTable.end() || !qviswSameStamp(found->second.stamp, stamp)) return nullptr;
  const Entry& entry = found->second;
  const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
  IL2Atom* primary = nullptr;
  // From here a column that cannot be found ends the lookup with null, before the hit is counted,
  // and the caller never sees a partly built bundle.
  if (entry.hasPrimary && !(primary = makeKey(context, entry.primary, columns))) return nullptr;
  IL2Atom* uniques = entry.hasUniques ? il2MakeList(context, uint32_t(entry.uniques.size())) : nullptr;
  for (size_t i = 0; i < entry.uniques.size(); i++) {
    IL2Atom* key = makeKey(context, entry.uniques[i], columns);
    if (!key) return nullptr;
    il2SetListItem(uniques, int(i), key);
  }
  IL2Atom* foreign = entry.hasForeign ? il2MakeList(context, uint32_t(entry.foreign.size())) : nullptr;
  for (size_t i = 0; i < entry.foreign.size(); i++) {
    const Foreign& f = entry.foreign[i];
    IL2Atom* referencing = makeKey(context, f.referencing, columns);
    // The referenced table's columns as the rows give them (itself too).
    IL2Atom* referenced = makeKey(context, f.referenced, qviswColumnsOfTable(context, f.referenced.tableKey));
    if (!referencing || !referenced) return nullptr;
    il2SetListItem(foreign, int(i),
                   il2Make7(context, IL2KindForeignKey, f.constraintKey, referencing, referenced, f.match,
                            f.updateRule, f.deleteRule, f.hasKeyColumns ? makeKeyColumns(context, f.keyColumns) : nullptr));
  }
  IL2Atom* keyList = entry.hasKeyList ? il2MakeList(context, uint32_t(entry.keyList.size())) : nullptr;
  for (size_t i = 0; i < entry.keyList.size(); i++)
    il2SetListItem(keyList, int(i), makeKeyColumns(context, entry.keyList[i]));
  entries->hits++;
  // The first slot, for the checks, can be null here because copyBundle refuses a bundle that has
  // them.
  return il2Make5(context, IL2KindTableConstraints, nullptr, primary, uniques, foreign, keyList);
}

void qviswCacheConstraints(QVExecuteContext* context, const IL2Atom* table, const QVCatalogueStamp& stamp,
                           const IL2Atom* bundle) {
  if (!stamp.valid || il2Kind(table) != IL2KindTableDescr || il2ListCount(il2Slot(table, IL2TableSlotDomainUsages)) > 0)
    return;
  const int32_t tableKey = il2SlotInt(table, IL2TableSlotKey);
  Entry entry;
  entry.stamp = stamp;
  Entries* entries = entriesOf(context);
  // The copy goes into a local entry, so a failure never leaves a partial one in the map. It also
  // removes the table's earlier entry, and since the map is made only further down, a failed copy
  // never creates it.
  if (!copyBundle(bundle, &entry)) {
    if (entries) entries->byTable.erase(tableKey);
    return;
  }
  if (!entries) context->constraintCache = entries = new Entries;
  entries->byTable[tableKey] = std::move(entry);
}

// The walk goes up through the parents and not down, so this has to be called on the innermost
// context that shares the entries; a nested one would keep a pointer to deleted memory.
void qviswReleaseConstraintCache(QVExecuteContext* context) {
  Entries* entries = entriesOf(context);
  if (!entries) return;
  // The contexts this one was pushed from share the entries.
  for (QVExecuteContext* c = context; c; c = c->parent)
    if (c->constraintCache == entries) c->constraintCache = nullptr;
  delete entries;
}

void qviswEndTransactionConstraints(QVExecuteContext* context) {
  Entries* entries = entriesOf(context);
  if (!entries) return;
  // A nonzero transaction marks a stamp that holds for one transaction only. The other entries
  // stay, and the stamp comparison at the next lookup decides whether they still serve.
  std::erase_if(entries->byTable, [](const auto& item) { return item.second.stamp.transaction != 0; });
  if (entries->byTable.empty()) qviswReleaseConstraintCache(context);
}

size_t qviswConstraintCacheCount(const QVExecuteContext* context) {
  const Entries* entries = entriesOf(context);
  return entries ? entries->byTable.size() : 0;
}

uint64_t qviswConstraintCacheHits(const QVExecuteContext* context) {
  const Entries* entries = entriesOf(context);
  return entries ? entries->hits : 0;
}
