/*
 * Carries the rules of foreign keys from the keys a statement removed or changed to the rows that
 * reference them. The entry points fill the queue of an Actions object, and run() matches each
 * entry with its foreign keys and lets applyRule check, delete or change the referencing rows.
 * Deletes and changes append further entries, so the loop ends when no rule leaves new keys
 * behind. Then the changed rows are checked against their tables' constraints. Foreign keys and
 * tables are cached in the object, so several foreign keys of one table share its handle and its
 * set of changed rows.
 */
#include "QVReferentialActions.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckConstraints.h"
#include "QVCheckJoins.h"
#include "QVDataChangeHooks.h"
#include "QVDataChangeSupport.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVDataTypeDescriptors.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVIntegrityChecks.h"
#include "QVNameResolution.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableConstraints.h"
#include "QVTableInterface.h"

namespace {

constexpr uint32_t kEqual = 2;  // the "=" relation of the index look-ups

// Catalogue columns read here.
enum : uint32_t {
  kTablesCatalog = 1,          // TABLES
  kTablesSchema = 2,
  kTablesName = 3,
  kTablesStorage = 7,
  kColumnName = 3,             // COLUMNS
  kReferencingConstraint = 1,  // REFERENTIAL_CONSTRAINTS
  kUpdateRule = 4,
  kDeleteRule = 5,
  kTableConstraintType = 4,    // TABLE_CONSTRAINTS
  kTableConstraintTable = 5,
  kTableConstraintDeferrable = 6,
  kTableConstraintInitially = 7,
};
constexpr int kReferencedKeyIndex = 1;  // REFERENTIAL_CONSTRAINTS by the referenced key
constexpr int kByTable = 1;             // TABLE_CONSTRAINTS by table key

std::string textColumn(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  // The text is copied, so the result can be used after the row is released; a column without text
  // gives an empty string.
  const char* text = qvcatTextColumn(row, column, &length);
  return text ? std::string(text, length) : std::string();
}

// "NO ACTION", "CASCADE", "SET DEFAULT", "SET NULL" by their letters.
int32_t ruleOfText(const std::string& text) {
  // An empty rule counts as NO ACTION, the rule that changes no rows.
  if (text.empty() || text[0] == 'N') return QVRuleNoAction;
  if (text[0] == 'C') return QVRuleCascade;
  // The two SET rules first differ at index 4: 'N' in "SET NULL", 'D' in "SET DEFAULT". The size
  // test keeps that index inside the text.
  return text.size() > 4 && text[4] == 'N' ? QVRuleSetNull : QVRuleSetDefault;
}

// Several calls here report through the context's counts and not through their result, so callers
// test this beside the result codes.
bool failed(const QVExecuteContext* context) { return context->errorCount != 0 || context->exceptionCount != 0; }

void transactionFailure(QVExecuteContext* context) {
  // The transaction's own error code is preferred; without a transaction, or with code 0,
  // QVERR_NOT_AVAILABLE is reported so that the failure still leaves a condition.
  const int32_t code = context->transaction ? qvtErrorCode(context->transaction) : 0;
  qvsesExceptionCondition(context, code != 0 ? code : QVERR_NOT_AVAILABLE);
}

// Compares n items byte by byte, null state and length first. Two null items of equal length
// match, so (7, null) equals (7, null) but not (7, 3). Text that differs only in letter case has
// other bytes and therefore counts as a changed key.
bool sameKey(const QVTKeyItem* a, const QVTKeyItem* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    if ((a[i].value == nullptr) != (b[i].value == nullptr) || a[i].length != b[i].length) return false;
    if (a[i].value && memcmp(a[i].value, b[i].value, a[i].length) != 0) return false;
  }
  return true;
}

// A primary or unique key of a referencing table that foreign keys
// reference in turn, with its own index.
struct OwnKey {
  int32_t constraintKey;
  QVKeyIndex* index;
};

// A referencing table as the actions meet it; what an action needs is made
// on first use.
struct Referencing {
  int32_t tableKey = 0;
  QVTTableHandle* handle = nullptr;  // opened for reading, written through writable()
  bool ownKeysRead = false;
  std::vector<OwnKey> ownKeys;
  IL2Atom* node = nullptr;         // the checked table
  IL2Atom* constraints = nullptr;  // its bundle
  QVTableInterface* reader = nullptr;
  QVTRowSet* changed = nullptr;  // rows the actions changed, checked at the end
  bool writing = false;          // its lock upgraded for writing
};

// One REFERENTIAL_CONSTRAINTS row together with what its TABLE_CONSTRAINTS row adds. The table is
// shared with the other foreign keys of the same referencing table and belongs to tables_.
struct ForeignKey {
  int32_t key = 0;
  int32_t deleteRule = QVRuleNoAction;
  int32_t updateRule = QVRuleNoAction;
  int32_t deferrable = 0;
  int32_t initially = 0;
  Referencing* table = nullptr;
  QVKeyIndex* index = nullptr;  // the referencing table's index of the key; null: 441
};

// A unit of work: deleted selects the foreign key's delete rule, otherwise its update rule
// applies. The collection is pointed to and not owned.
struct Entry {
  QVReferencedKeys* keys;
  int deleted;
};

class Actions {
 public:
  explicit Actions(QVExecuteContext* context) : context_(context) {}
  ~Actions() {
    // Each entry is dereferenced without a test, which relies on table() removing the slot of a
    // table it could not open.
    for (auto& [key, table] : tables_) {
      if (table->changed) qvtrsRelease(table->changed);
      if (table->reader) qvtinfRelease(table->reader, 1);
    }
  }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  void add(QVReferencedKeys* keys, int deleted) {
    // Null and empty collections are dropped here, which spares a catalogue look-up for keys that
    // no row held.
    if (keys && keys->count > 0) work_.push_back({keys, deleted});
  }

  // Takes entries in the order they were added. With rows 1, 2 and 3 of a self-referencing table,
  // each referencing the one before, deleting 1 under CASCADE queues {2}, whose turn queues {3};
  // row 3 has no referencing rows, so nothing is added and the queue runs empty.
  int run() {
    while (!work_.empty()) {
      // The entry is copied because pop_front destroys the queue's element, and the rules may
      // append to the queue while this one is worked on.
      const Entry entry = work_.front();
      work_.pop_front();
      const std::vector<ForeignKey*>* referencing = foreignKeysOf(entry.keys->constraintKey);
      if (!referencing) return 0;
      // A rule may return 1 although a condition was counted in the context, so both are tested
      // after each foreign key.
      for (ForeignKey* key : *referencing)
        if (applyRule(key, entry) != 1 || failed(context_)) return 0;
    }
    return checkChangedRows();
  }

 private:
  // The rows the actions changed, checked against their tables'
  // constraints once every action ran (as the statement's own rows are:
  // a row two actions change is seen as both left it), less those a later
  // action removed.
  int checkChangedRows() {
    for (auto& [key, table] : tables_) {
      if (!table->changed) continue;
      // The rows still alive go into a set of their own; the recorded set keeps the deleted ones
      // too. If none are left, there is nothing to check and the table passes.
      QVTRowSet* live = qvtrsNew(table->handle);
      for (bool more = qvtrsFirst(table->changed); more; more = qvtrsNext(table->changed))
        if (!qvtRowIsDeleted(qvtrsCurrent(table->changed))) qvtrsAddRow(live, qvtrsCurrent(table->changed));
      const int result = qvtrsCount(live) == 0
                             ? 1
                             : qvexecCheckInsertedRows(context_, table->constraints, table->reader, live, 0);
      // The set is released before the result is judged, so the failing path lets it go as well.
      qvtrsRelease(live);
      if (result != 1 || failed(context_)) return 0;
    }
    return 1;
  }

  // The foreign keys that reference a key, read once per run.
  const std::vector<ForeignKey*>* foreignKeysOf(int32_t referencedKey) {
    // The returned pointer stays good while other keys are read, because a std::map does not move
    // its elements.
    auto found = byReferenced_.find(referencedKey);
    if (found != byReferenced_.end()) return &found->second;
    // The list is entered before the rows are read, so a key that no foreign key references is
    // remembered as an empty list and is not looked up again.
    std::vector<ForeignKey*>& list = byReferenced_[referencedKey];
    QVTRowSet* rows = qvcatRowsByIntKey(context_, qvcatTableId(context_, QVBT_REFERENTIAL_CONSTRAINTS), referencedKey,
                                        kReferencedKeyIndex);
    bool ok = true;
    for (bool more = rows && qvtrsFirst(rows); more && ok; more = qvtrsNext(rows)) {
      ForeignKey* key = foreignKey(qvtrsCurrent(rows));
      if (key) list.push_back(key);
      ok = key != nullptr;
    }
    if (rows) qvtrsRelease(rows);
    if (ok) return &list;
    // A list that was read only in part is removed, or a later request would take it for the
    // complete one.
    byReferenced_.erase(referencedKey);
    return nullptr;
  }

  // Joins the two catalogue rows of a foreign key and attaches its table and index. Null means
  // that the constraint's row is missing or that the table could not be opened, and it makes the
  // whole run fail.
  ForeignKey* foreignKey(QVTRow* referential) {
    auto key = std::make_unique<ForeignKey>();
    key->key = qvcatIntColumn(referential, kReferencingConstraint);
    key->deleteRule = ruleOfText(textColumn(referential, kDeleteRule));
    key->updateRule = ruleOfText(textColumn(referential, kUpdateRule));
    QVTRow* constraint = qvcatRowByIntKey(context_, qvcatTableId(context_, QVBT_TABLE_CONSTRAINTS), key->key, 0);
    if (!constraint) {
      qvsesExceptionCondition(context_, QVERR_COLUMN_ROW_MISSING);
      return nullptr;
    }
    const int32_t tableKey = qvcatIntColumn(constraint, kTableConstraintTable);
    key->deferrable = qviswRowLetter(constraint, kTableConstraintDeferrable) == 'Y' ? 1 : 0;
    key->initially = qviswRowLetter(constraint, kTableConstraintInitially) == 'Y' ? 1 : 0;
    qvtReleaseRow(constraint);
    key->table = table(tableKey);
    if (!key->table) return nullptr;
    // A missing index is no failure yet: applyRule reports it when the foreign key's turn comes
    // and skips the key.
    key->index = qvexecConstraintIndex(context_, tableKey, key->key);
    keys_.push_back(std::move(key));
    return keys_.back().get();
  }

  Referencing* table(int32_t tableKey) {
    // Looking up the key creates an empty slot, which is either filled below or erased again.
    std::unique_ptr<Referencing>& slot = tables_[tableKey];
    if (slot) return slot.get();
    QVTRow* row = qvcatRowByKey(context_, qvcatTableId(context_, QVBT_TABLES), tableKey);
    const int32_t storage = qvcatIntColumn(row, kTablesStorage);
    if (row) qvtReleaseRow(row);
    // Read access until an action changes its rows: NO ACTION only reads.
    QVTTableHandle* handle = storage == QVCAT_NONE ? nullptr : qvcatOpenTableForRead(context_, storage);
    if (!handle) {
      if (storage == QVCAT_NONE) qvsesExceptionCondition(context_, QVERR_COLUMN_ROW_MISSING);
      // The empty slot must go: the destructor and checkChangedRows visit every entry and use its
      // pointer without a test.
      tables_.erase(tableKey);
      return nullptr;
    }
    slot = std::make_unique<Referencing>();
    slot->tableKey = tableKey;
    slot->handle = handle;
    return slot.get();
  }

  // The table's primary and unique keys that foreign keys reference.
  const std::vector<OwnKey>& ownKeys(Referencing* table) {
    if (table->ownKeysRead) return table->ownKeys;
    // Set before the reading, so a table without such keys is not searched a second time.
    table->ownKeysRead = true;
    QVTRowSet* rows = qvcatRowsByIntKey(context_, qvcatTableId(context_, QVBT_TABLE_CONSTRAINTS), table->tableKey,
                                        kByTable);
    for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
      QVTRow* row = qvtrsCurrent(rows);
      const char type = qviswRowLetter(row, kTableConstraintType);
      // Only primary and unique keys can be referenced; rows of other constraint types are passed
      // over.
      if (type != 'P' && type != 'U') continue;
      const int32_t key = qvcatIntColumn(row, 0);
      QVTRow* referenced =
          qvcatRowByIntKey(context_, qvcatTableId(context_, QVBT_REFERENTIAL_CONSTRAINTS), key, kReferencedKeyIndex);
      // A key that no foreign key references starts no further action, so collecting its values
      // would be wasted work.
      if (!referenced) continue;
      qvtReleaseRow(referenced);
      if (QVKeyIndex* index = qvexecConstraintIndex(context_, table->tableKey, key))
        table->ownKeys.push_back({key, index});
    }
    if (rows) qvtrsRelease(rows);
    return table->ownKeys;
  }

  // Empty collections for the keys the rows of a table hold, to be filled
  // as the rows are removed or changed.
  std::vector<QVReferencedKeys*> collections(Referencing* table, int32_t count) {
    // The list is empty when nothing references this table's keys. The loops over it then do
    // nothing, and the chain of actions ends at this table.
    std::vector<QVReferencedKeys*> out;
    for (const OwnKey& own : ownKeys(table))
      out.push_back(qvexecNewReferencedKeysOf(context_, own.constraintKey, own.index, table->handle, count));
    return out;
  }

  // The checked table, its bundle and an interface reading it: what the
  // checks of changed rows need.
  bool prepareChecks(Referencing* table) {
    // The reader is made last, so once it is there the node and the constraints are there too, and
    // later foreign keys of the table reuse all three.
    if (table->reader) return true;
    QVTRow* row = qvcatRowByKey(context_, qvcatTableId(context_, QVBT_TABLES), table->tableKey);
    if (!row) {
      qvsesExceptionCondition(context_, QVERR_COLUMN_ROW_MISSING);
      return false;
    }
    // The resolved name below borrows both this string and the row, so the string is a local of
    // its own and the row is released only after the table is resolved.
    const std::string name = textColumn(row, kTablesName);
    QVResolvedName resolved{qvcatIntColumn(row, kTablesCatalog), qvcatIntColumn(row, kTablesSchema), table->tableKey,
                            name.c_str(), row, 0};
    table->node = qviswResolveTable(context_, &resolved);
    qvtReleaseRow(row);
    if (!table->node || failed(context_)) return false;
    table->constraints = qviswTableConstraints(context_, table->node);
    if (failed(context_)) return false;
    IL2Atom* list = il2MakeList(context_, 1);
    il2SetListItem(list, 0, table->node);
    IL2Atom* named = il2Make3(context_, IL2KindTableName, qviswRowType(context_), list, 0);
    table->reader = qvtinfAllocTableInterface(context_, named, 1, 0, 0);
    if (table->reader) qvtinfSetCacheable(table->reader, 0);
    if (!table->reader || !qvtinfPrepareTableForFetch(table->reader)) {
      // The transaction's error is added only when the interface has counted no condition itself,
      // which keeps one failure from being reported twice.
      if (!failed(context_)) transactionFailure(context_);
      return false;
    }
    return true;
  }

  // Chooses between three ways: NO ACTION only checks, CASCADE of a removed key deletes, and the
  // rest changes columns. The rest is SET NULL and SET DEFAULT for both kinds of entry, and
  // CASCADE for changed keys.
  int applyRule(ForeignKey* key, const Entry& entry) {
    const int32_t rule = entry.deleted ? key->deleteRule : key->updateRule;
    if (!key->index) {
      qvsesCompletionCondition(context_, QVERR_NO_FOREIGN_KEY_INDEX);
      return 1;
    }
    // Both ends hold the key's columns in the same order; a key of another
    // width cannot meet the referencing index.
    if (key->index->count != entry.keys->index->count) return 1;
    if (rule == QVRuleNoAction)
      return qvexecNoActionForeignKey(context_, key->table->handle, key->key, key->index, entry.keys, entry.deleted,
                                      key->initially, key->deferrable);
    if (rule == QVRuleCascade && entry.deleted) return cascadeDelete(key, entry.keys);
    return setReferencingColumns(key, entry, rule);
  }

  // The live referencing rows that hold key k of the collection.
  QVTRowSet* referencingRows(ForeignKey* key, const QVTKeyItem* items) {
    // The items are the n values of one key in the index's column order. Null with no error in the
    // transaction is not a failure: the callers then stop looking up keys and return 1.
    QVTRowSet* found =
        qvtSelectViaIndex(key->table->handle, kEqual, key->index->indexId, key->index->count, items, nullptr);
    if (!found) {
      if (context_->transaction && qvtErrorCode(context_->transaction) != 0) transactionFailure(context_);
      return nullptr;
    }
    return found;
  }

  // The table's lock upgraded before an action changes its rows.
  bool writable(Referencing* table) {
    // The upgrade is asked for once per table. The assignment in the return is meant: it records
    // the success and yields true.
    if (table->writing || qvtGetWriteAccess(table->handle)) return table->writing = true;
    transactionFailure(context_);
    return false;
  }

  // ON DELETE CASCADE: the referencing rows of every removed key go, and
  // the keys they held join the work list.
  int cascadeDelete(ForeignKey* key, QVReferencedKeys* keys) {
    Referencing* table = key->table;
    const uint32_t n = key->index->count;
    // The rows of all removed keys are gathered first and deleted in one call, so no row
    // disappears while the index is still being searched.
    QVTRowSet* victims = qvtrsNew(table->handle);
    for (int32_t k = 0; k < keys->count; k++) {
      // Keys lie one after another in a flat array, n items each: with two columns, key 3 starts
      // at item 6. The cast keeps the product from being computed in 32 bits.
      QVTRowSet* found = referencingRows(key, keys->items + size_t(k) * n);
      if (!found) {
        qvtrsRelease(victims);
        return failed(context_) ? 0 : 1;
      }
      // Rows already deleted are left out. This also ends a cycle: when two tables cascade into
      // each other, the second visit finds only deleted rows and queues nothing.
      for (bool more = qvtrsFirst(found); more; more = qvtrsNext(found))
        if (!qvtRowIsDeleted(qvtrsCurrent(found))) qvtrsAddRow(victims, qvtrsCurrent(found));
      qvtrsRelease(found);
    }
    const int32_t count = qvtrsCount(victims);
    // Leaving here means that a table without referencing rows is never locked for writing.
    if (count == 0) {
      qvtrsRelease(victims);
      return 1;
    }
    if (!writable(table)) {
      qvtrsRelease(victims);
      return 0;
    }
    // The keys must be collected before the delete, while the victims still hold their values;
    // each row adds its key to every collection.
    std::vector<QVReferencedKeys*> held = collections(table, count);
    for (bool more = qvtrsFirst(victims); more; more = qvtrsNext(victims))
      for (QVReferencedKeys* own : held) qvexecTakeReferencedKey(context_, own, qvtrsCurrent(victims));
    const QVDataChangeHooks* hooks = qvexecDataChangeHooks();
    // The hook is given the rows before they are deleted, and only when it is installed and the
    // table has a text index.
    if (hooks->qvtvDeleteRows && qvexecTableHasTextIndex(context_, table->tableKey))
      hooks->qvtvDeleteRows(context_, table->tableKey, victims);
    const bool removed = qvtDeleteRows(table->handle, victims);
    qvtrsRelease(victims);
    if (!removed) {
      transactionFailure(context_);
      return 0;
    }
    // Queued only after the delete succeeded, and as removed keys, so the tables that reference
    // this one apply their delete rules.
    for (QVReferencedKeys* own : held) add(own, 1);
    return 1;
  }

  // The values SET DEFAULT gives the referencing columns, converted to
  // their types; false after 122 or the evaluation's condition.
  bool defaults(Referencing* table, const QVKeyIndex* index, std::vector<QVExpr>* values) {
    IL2Atom* columns = il2Slot(table->node, IL2TableSlotColumns);
    // One value per index column, in the index's order; changeRow reads them by the same position.
    values->assign(index->count, QVExpr{});
    for (uint32_t i = 0; i < index->count; i++) {
      IL2Atom* column = nullptr;
      // Column positions in the node count from 1 and those in the index from 0, so position 3
      // matches index column 2. The search stops at the first match.
      for (int c = 0; c < il2ListCount(columns) && !column; c++)
        if (uint32_t(il2SlotInt(il2ListItem(columns, c), IL2ColumnSlotPosition) - 1) == index->columns[i])
          column = il2ListItem(columns, c);
      const int32_t columnKey = column ? il2SlotInt(column, IL2ColumnSlotKey) : QVCAT_NONE;
      IL2Atom* expression = columnKey == QVCAT_NONE ? nullptr : qvcatColumnDefault(context_, columnKey, nullptr);
      if (!expression) {
        noDefault(table, columnKey);
        return false;
      }
      QVExpr value{};
      qvexecClearValue(&value);
      qvexecEvaluateExpression(context_, expression, &value);
      // Either a failed evaluation or a value that does not fit the column's type ends the action
      // before any row is touched.
      if (value.convStatus != 0 || !qvexecValueForColumn(context_, &value, column, &(*values)[i])) return false;
    }
    return true;
  }

  void noDefault(Referencing* table, int32_t columnKey) {
    std::string text;
    if (QVTRow* row = qvcatRowByKey(context_, qvcatTableId(context_, QVBT_TABLES), table->tableKey)) {
      text = textColumn(row, kTablesName);
      qvtReleaseRow(row);
    }
    if (QVTRow* row = qvcatRowByKey(context_, qvcatTableId(context_, QVBT_COLUMNS), columnKey)) {
      text += "." + textColumn(row, kColumnName);
      qvtReleaseRow(row);
    }
    qvsesSemanticError(context_, QVERR_NO_DEFAULT_FOR_SET_DEFAULT, text.c_str());
  }

  // SET NULL, SET DEFAULT, and ON UPDATE CASCADE (the new key's values):
  // the referencing rows of each removed or changed key change their
  // referencing columns, are checked, and the keys they held before go
  // through their table's update rules.
  int setReferencingColumns(ForeignKey* key, const Entry& entry, int32_t rule) {
    Referencing* table = key->table;
    QVReferencedKeys* keys = entry.keys;
    const uint32_t n = key->index->count;
    // An update of keys that kept their values acts on nothing.
    if (!entry.deleted && !keys->newItems) return 1;
    // This comes before defaults(), which reads the columns from the table's node that is resolved
    // here.
    if (!prepareChecks(table)) return 0;
    std::vector<QVExpr> values;
    if (rule == QVRuleSetDefault && !defaults(table, key->index, &values)) return 0;
    // The set belongs to the table and not to this call, so rows changed through several foreign
    // keys or entries gather in one place until the final check.
    if (!table->changed) table->changed = qvtrsNew(table->handle);
    QVTRowSet* changed = table->changed;
    std::vector<QVReferencedKeys*> held = collections(table, 1);
    int result = 1;
    for (int32_t k = 0; k < keys->count && result == 1; k++) {
      const QVTKeyItem* old = keys->items + size_t(k) * n;
      const QVTKeyItem* now = keys->newItems ? keys->newItems + size_t(k) * n : nullptr;
      // An UPDATE may have collected keys whose values stayed the same; their referencing rows are
      // left alone. Removed keys have no new value to compare.
      if (!entry.deleted && sameKey(old, now, n)) continue;
      QVTRowSet* found = referencingRows(key, old);
      if (!found) {
        result = failed(context_) ? 0 : 1;
        break;
      }
      for (bool more = qvtrsFirst(found); more && result == 1; more = qvtrsNext(found)) {
        QVTRow* row = qvtrsCurrent(found);
        if (qvtRowIsDeleted(row)) continue;
        // Asked only when a live row is about to change, so keys that nothing references need no
        // write lock.
        if (!writable(table)) {
          result = 0;
          break;
        }
        // These two loops must enclose the change: the old key can be read only before it and the
        // new key only after it. Together they give the pairs that ON UPDATE rules need further
        // on.
        for (QVReferencedKeys* own : held) qvexecTakeReferencedKey(context_, own, row);
        result = changeRow(row, key->index, rule, values, entry.deleted ? nullptr : now);
        for (QVReferencedKeys* own : held) qvexecTakeNewKey(context_, own, row);
        // A row that two foreign keys change is recorded once and so is checked once, in its final
        // state.
        if (!qvtrsContains(changed, row)) qvtrsAddRow(changed, row);
      }
      qvtrsRelease(found);
    }
    if (result != 1 || failed(context_)) return 0;
    // Queued as changed keys even when the entry was a removal, since these rows still exist. If
    // SET NULL empties a column that is also part of this table's own key, the tables referencing
    // that key apply their update rules.
    for (QVReferencedKeys* own : held) add(own, 0);
    return 1;
  }

  // Writes the index's columns of one row: the new key for CASCADE, the converted defaults for SET
  // DEFAULT, and null otherwise. A null item in the new key is stored as null with length 0.
  int changeRow(QVTRow* row, const QVKeyIndex* index, int32_t rule, const std::vector<QVExpr>& values,
                const QVTKeyItem* newKey) {
    const uint32_t n = index->count;
    if (!qvtBeginRowUpdateColumns(row, n, index->columns)) {
      transactionFailure(context_);
      return 0;
    }
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
      if (newKey && rule == QVRuleCascade)
        ok = qvtSetColumnValue(row, index->columns[i], newKey[i].value, newKey[i].value ? newKey[i].length : 0);
      else if (rule == QVRuleSetDefault)
        ok = qvtinfStoreValueInRow(row, index->columns[i], &values[i]) == 1;
      else
        ok = qvtSetColumnValue(row, index->columns[i], nullptr, 0);
    }
    // The update is ended even after a column failed, since every begun row update needs its end;
    // the call therefore stands before the test of ok.
    ok = qvtEndRowUpdateColumns(row, n, index->columns) && ok;
    if (!ok) transactionFailure(context_);
    return ok ? 1 : 0;
  }

  QVExecuteContext* context_;
  std::deque<Entry> work_;
  // The pointers in the lists are owned by keys_, whose objects keep their addresses when that
  // vector grows.
  std::map<int32_t, std::vector<ForeignKey*>> byReferenced_;
  std::map<int32_t, std::unique_ptr<Referencing>> tables_;
  std::vector<std::unique_ptr<ForeignKey>> keys_;
};

}  // namespace

int qvexecApplyReferentialRules(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, int deleted) {
  // The object is local, so its caches last for one statement's actions and are read afresh by the
  // next.
  Actions actions(context);
  for (QVReferencedKeys* k : keys) actions.add(k, deleted);
  return actions.run();
}

int qvexecDeleteReferencingRows(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys) {
  return qvexecApplyReferentialRules(context, keys, 1);
}

int qvexecUpdateReferencingRows(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys) {
  return qvexecApplyReferentialRules(context, keys, 0);
}
