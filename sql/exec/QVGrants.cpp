/*
 * Carries out GRANT and REVOKE on a table by inserting, updating and deleting rows of
 * TABLE_PRIVILEGES and COLUMN_PRIVILEGES. Both statements resolve the table through findTarget,
 * then treat the table-level rows first and the column-level rows after them. GRANT works out
 * which bits the grantor may pass on and writes them per grantee. REVOKE changes the revoker's
 * rows and puts the affected users in a WorkList, which walkTableGrants or walkColumnGrants
 * follows from grantor to grantee. Row sets become vectors through collect, which holds a
 * reference to each row until release gives it back.
 */
#include "QVGrants.h"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCheckLookups.h"
#include "QVCheckStatement.h"
#include "QVCreateTable.h"
#include "QVDataTypeDescriptors.h"
#include "QVDefinitionRows.h"
#include "QVExecConditions.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVPrivilegeCache.h"
#include "QVPrivilegeRows.h"
#include "QVPrivileges.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
// Column numbers belong to one catalogue table, so values repeat: 7 is the grant option in
// TABLE_PRIVILEGES but the privilege type in COLUMN_PRIVILEGES. A constant of the wrong table
// compiles and reads another column.
enum : uint32_t {
  kTableCatalog = 1,  // TABLES
  kTableSchema = 2,
  kTableName = 3,
  kTableType = 4,
  kGrantor = 1,  // both privilege tables
  kGrantee = 2,
  kPrivilegeTable = 5,
  kTableType_ = 6,  // TABLE_PRIVILEGES
  kTableGrantable = 7,
  kColumnKey = 6,  // COLUMN_PRIVILEGES
  kColumnType = 7,
  kColumnGrantable = 8,
};
constexpr int kByGranteeAndTable = 0;  // TABLE_PRIVILEGES index 0
constexpr int kByColumn = 0;           // COLUMN_PRIVILEGES index 0

using Rows = std::vector<QVTRow*>;

// The live rows of a set, each retained; the set is released.
Rows collect(QVTRowSet* set) {
  Rows rows;
  // A null set makes the first condition false and gives an empty vector.
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    if (qvtRowIsDeleted(row)) continue;
    // The row's own reference keeps it usable after the set is released below.
    qvtRetainRow(row);
    rows.push_back(row);
  }
  if (set) qvtrsRelease(set);
  return rows;
}

// Gives back the references collect took. Pointers copied out of the vector, such as those in a
// same list, must not be used after this.
void release(Rows* rows) {
  for (QVTRow* row : *rows) qvtReleaseRow(row);
  rows->clear();
}

// The list item is no atom: the pointer value itself is the integer key, so it is converted and
// never dereferenced. Grantee lists are stored this way.
int32_t keyAt(const IL2Atom* list, int i) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(il2ListItem(list, i)));
}

void failure(QVExecuteContext* context) { qvexecTransactionFailure(context); }

int32_t grantOf(QVTRow* row, uint32_t typeColumn) { return qvprivGrantOfLetter(qviswRowLetter(row, typeColumn)); }

// The update must be opened before the column is set and closed after it; the first step that
// fails skips the rest and gives false.
bool setGrantable(QVTRow* row, uint32_t column, const char* text) {
  return qvtBeginRowUpdate(row) && qvexecSetTextColumn(row, column, text) && qvtEndRowUpdate(row);
}

// The table a GRANT or REVOKE names, with its columns.
struct Target {
  QVTRow* row = nullptr;  // TABLES, retained
  int32_t key = kNone;
  // Borrowed from the resolved table atom; the destructor releases the row alone.
  IL2Atom* columns = nullptr;

  // Covers the early returns of both statements, which therefore need no cleanup for the row.
  ~Target() {
    if (row) qvtReleaseRow(row);
  }
};

bool findTarget(QVExecuteContext* context, const IL2Atom* name, Target* target) {
  // The name atom already carries the table's key, so the row is fetched by key and the name text
  // is read back from the catalogue.
  target->key = il2SlotInt(name, IL2ObjectNameSlotObject);
  target->row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), target->key);
  if (!target->row) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the table is gone");
    return false;
  }
  uint32_t length = 0;
  const char* text = qvcatTextColumn(target->row, kTableName, &length);
  // The column text comes with a length, while the resolved name takes a C string, hence the copy.
  // It must live until qviswResolveTable returns, because resolved holds a pointer into it.
  const std::string tableName = text ? std::string(text, length) : std::string();
  QVResolvedName resolved{qvcatIntColumn(target->row, kTableCatalog), qvcatIntColumn(target->row, kTableSchema),
                          target->key, tableName.c_str(), target->row, 0};
  IL2Atom* table = qviswResolveTable(context, &resolved);
  target->columns = il2Slot(table, IL2TableSlotColumns);
  return true;
}

// The columns a privilege item takes: all of the table's, or the named
// ones (226 and false for a name the table does not have).
bool itemColumns(QVExecuteContext* context, const IL2Atom* item, const Target& target, std::vector<IL2Atom*>* out) {
  const IL2Atom* names = il2Slot(item, IL2PrivilegeSlotColumns);
  if (!names) {
    for (int c = 0; c < il2ListCount(target.columns); c++) out->push_back(il2ListItem(target.columns, c));
    return true;
  }
  for (int n = 0; n < il2ListCount(names); n++) {
    const char* name = il2StringText(il2ListItem(names, n));
    IL2Atom* column = qviswFindColumn(context, target.columns, name);
    if (!column) {
      qvsesSemanticError(context, QVERR_NO_SUCH_COLUMN, name ? name : "");
      // Columns found before the unknown name stay in out; both callers discard them and end the
      // statement with 0.
      return false;
    }
    out->push_back(column);
  }
  return true;
}

int32_t columnKeyOf(const IL2Atom* column) { return il2SlotInt(column, IL2ColumnSlotKey); }

// The grantable bits among the column rows the holder has.
int32_t grantableOnColumn(QVExecuteContext* context, int32_t holder, int32_t column) {
  // The index finds rows by column alone, so the holder is filtered in the loop. Rows of different
  // grantors are merged: SELECT from one and UPDATE from another, both with the option, give both
  // bits.
  Rows rows = collect(qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_COLUMN_PRIVILEGES), column, kByColumn));
  int32_t bits = 0;
  for (QVTRow* row : rows)
    if (qvcatIntColumn(row, kGrantee) == holder && qviswRowLetter(row, kColumnGrantable) == 'Y')
      bits |= grantOf(row, kColumnType);
  release(&rows);
  return bits;
}

// A work list of (user, privilege) pairs that takes each pair once.
class WorkList {
 public:
  // Pairs stay in seen_ after next has handed them out, which is what ends a circle. If 5 granted
  // SELECT to 7 and 7 granted it back to 5, a walk from 5 adds 7, then meets 5 again and adds
  // nothing, so the list runs empty.
  void add(int32_t user, int32_t bit) {
    if (seen_.insert({user, bit}).second) pending_.push_back({user, bit});
  }
  // Hands out pairs in the order they were added. The pair is copied out, so the caller may call
  // add while it works on it.
  bool next(std::pair<int32_t, int32_t>* entry) {
    if (at_ >= pending_.size()) return false;
    *entry = pending_[at_++];
    return true;
  }

 private:
  std::set<std::pair<int32_t, int32_t>> seen_;
  std::vector<std::pair<int32_t, int32_t>> pending_;
  // An index and not an iterator, because add can reallocate pending_ between two calls of next.
  size_t at_ = 0;
};

// With both flags false a dependent grant stops the walk. grantOptionFor takes precedence over
// cascade: rows then lose their option and are kept, and the walk goes on through the dependants
// whether or not cascade is set.
struct RevokeMode {
  bool cascade;
  bool grantOptionFor;
};

// A passed-on grant met by a walk: deleted, or stripped of its grant
// option. False when the row could not be changed.
bool revokeRow(QVTRow* row, uint32_t grantableColumn, RevokeMode mode) {
  // A row that has no grant option counts as done and is not written.
  if (mode.grantOptionFor)
    return qviswRowLetter(row, grantableColumn) != 'Y' || setGrantable(row, grantableColumn, "NO");
  return qvtMarkRowDeleted(row);
}

// The rows a walk looks through, read once in table order and found by
// their grantor, so that each work-list entry costs its own rows only.
struct GrantIndex {
  Rows rows;
  // Maps a grantor to positions in rows, in ascending order, so that the first match is also the
  // first in table order.
  std::unordered_map<int32_t, std::vector<size_t>> byGrantor;
  // Marks rows this walk has deleted; rows is a snapshot and still lists them.
  std::vector<bool> gone;

  // gone takes its size from rows, which is sound because rows is declared, and so initialised,
  // before it. Reordering the members would break this.
  explicit GrantIndex(Rows all) : rows(std::move(all)), gone(rows.size(), false) {
    for (size_t i = 0; i < rows.size(); i++) byGrantor[qvcatIntColumn(rows[i], kGrantor)].push_back(i);
  }
  ~GrantIndex() { release(&rows); }
  // A copy would release the same row references a second time.
  GrantIndex(const GrantIndex&) = delete;
  GrantIndex& operator=(const GrantIndex&) = delete;
  // Looks up with find so that an unknown grantor adds no entry. The reference stays valid during
  // a walk, since byGrantor is filled in the constructor and not changed later.
  const std::vector<size_t>& of(int32_t grantor) {
    static const std::vector<size_t> kNoRows;
    auto found = byGrantor.find(grantor);
    return found == byGrantor.end() ? kNoRows : found->second;
  }
};

// A row the walk met, changed as the mode says; false when it could not be.
bool revokeMet(GrantIndex* index, size_t i, uint32_t grantableColumn, RevokeMode mode) {
  if (!revokeRow(index->rows[i], grantableColumn, mode)) return false;
  // A row that lost just its grant option still exists and is not marked.
  if (!mode.grantOptionFor) index->gone[i] = true;
  return true;
}

// The table-level walk: the first row each (user, privilege) passed on.
// 0 on RESTRICT with dependants (exception 343) or a failed change.
int walkTableGrants(QVExecuteContext* context, int32_t tableKey, WorkList* work, RevokeMode mode, int32_t everybody) {
  const int32_t privileges = qvcatTableId(context, QVBT_TABLE_PRIVILEGES);
  // Takes the grants on this table from all grantors. The caller has changed the revoked rows by
  // now, and collect leaves out those already deleted.
  GrantIndex index(collect(qvcatRowsByColumnValue(context, privileges, kPrivilegeTable, tableKey)));
  std::pair<int32_t, int32_t> entry;
  // Each round asks what one user passed on. With CASCADE, if SELECT was revoked from 5, who had
  // granted it to 7, who had granted it to 9, the rounds are 5, 7 and 9: the first two each delete
  // a row, and the last finds none.
  while (work->next(&entry)) {
    for (size_t i : index.of(entry.first)) {
      if (index.gone[i] || grantOf(index.rows[i], kTableType_) != entry.second) continue;
      const int32_t grantee = qvcatIntColumn(index.rows[i], kGrantee);
      // RESTRICT gives up at the first dependant, before that row is touched. The 0 makes the
      // caller end the statement, so later grantees are not reached.
      if (!mode.cascade && !mode.grantOptionFor) {
        qvsesExceptionCondition(context, QVERR_DEPENDENT_PRIVILEGES);
        return 0;
      }
      if (!revokeMet(&index, i, kTableGrantable, mode)) {
        failure(context);
        return 0;
      }
      // PUBLIC is no user that could have granted anything on, so its pair is not queued.
      if (grantee != everybody) work->add(grantee, entry.second);
      break;  // only the first row of the entry
    }
  }
  return 1;
}

// The column-level walk: every row each (user, privilege) passed on. On
// RESTRICT with dependants, exception 343 ends this column's walk only.
void walkColumnGrants(QVExecuteContext* context, int32_t column, WorkList* work, RevokeMode mode, int32_t everybody) {
  const int32_t privileges = qvcatTableId(context, QVBT_COLUMN_PRIVILEGES);
  // The rows are those of one column, so a walk never crosses to another column even when the same
  // users are involved.
  GrantIndex index(collect(qvcatRowsByIntKey(context, privileges, column, kByColumn)));
  std::pair<int32_t, int32_t> entry;
  while (work->next(&entry)) {
    for (size_t i : index.of(entry.first)) {
      if (index.gone[i] || grantOf(index.rows[i], kColumnType) != entry.second) continue;
      if (!mode.cascade && !mode.grantOptionFor) {
        qvsesExceptionCondition(context, QVERR_DEPENDENT_PRIVILEGES);
        return;
      }
      // There is no result to return, so the caller learns of a failed change through the
      // exception condition alone.
      if (!revokeMet(&index, i, kColumnGrantable, mode)) {
        failure(context);
        return;
      }
      const int32_t grantee = qvcatIntColumn(index.rows[i], kGrantee);
      if (grantee != everybody) work->add(grantee, entry.second);
    }
  }
}

}  // namespace

void qvexecTransactionFailure(QVExecuteContext* context) {
  // A transaction that reports code 0 is treated like a missing one, so the exception raised never
  // carries 0.
  const int32_t code = context->transaction ? qvtErrorCode(context->transaction) : 0;
  qvsesExceptionCondition(context, code != 0 ? code : QVERR_NOT_AVAILABLE);
}

int32_t qvexecPublicUserKey(QVExecuteContext* context) {
  const QVPrivilegeServices& services = qvpchkServices();
  // The service entry is optional too; without it the result is kNone, as without a server.
  return context->server && services.qvsrvPublicUserKey ? services.qvsrvPublicUserKey(context->server) : kNone;
}

int qvexecGrantColumnPrivileges(QVExecuteContext* context, QVTRow* table, int32_t columnKey, int32_t bits,
                                int32_t grantor, const IL2Atom* grantees, int grantOption) {
  const int32_t privileges = qvcatTableId(context, QVBT_COLUMN_PRIVILEGES);
  if (!qvcatOpenTableForUpdate(context, privileges)) return 0;
  // Used for new rows and existing ones alike, so granting again can change a row's option in
  // either direction.
  const char* grantable = grantOption ? "YES" : "NO";
  for (int g = 0; g < il2ListCount(grantees); g++) {
    const int32_t grantee = keyAt(grantees, g);
    for (QVGrantPrivilege bit : kQVTablePrivilegeOrder) {
      if (!(bits & bit)) continue;
      // Read again for each grantee and bit, so rows inserted earlier in this call are seen: a
      // grantee listed twice gets an insert first and an update the second time.
      Rows rows = collect(qvcatRowsByIntKey(context, privileges, columnKey, kByColumn));
      // Borrows its pointers from rows, which is why rows is released after the last use of same.
      Rows same;
      for (QVTRow* row : rows)
        if (qvcatIntColumn(row, kGrantee) == grantee && qvcatIntColumn(row, kGrantor) == grantor &&
            grantOf(row, kColumnType) == bit)
          same.push_back(row);
      bool ok = true;
      // With several matching rows it is unclear which to update, so none is changed; the
      // exception is raised and the loop goes on with the next bit.
      if (same.size() > 1)
        qvsesExceptionCondition(context, QVERR_DUPLICATE_PRIVILEGE);
      else if (same.size() == 1)
        ok = setGrantable(same[0], kColumnGrantable, grantable);
      else
        ok = qvexecInsertColumnPrivilege(context, grantor, grantee, table, columnKey, grantable,
                                         qvprivTypeTextOfGrant(bit));
      release(&rows);
      if (!ok) {
        failure(context);
        return 0;
      }
    }
  }
  return 1;
}

int qvexecGrantTablePrivileges(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t grantor = qviswSessionUserKey(context);
  const int32_t everybody = qvexecPublicUserKey(context);
  const IL2Atom* items = il2Slot(statement, IL2GrantOnTableSlotPrivileges);
  const IL2Atom* grantees = il2Slot(statement, IL2GrantOnTableSlotGrantees);
  const int grantOption = il2SlotInt(statement, IL2GrantOnTableSlotGrantOption);
  Target target;
  if (!findTarget(context, il2Slot(statement, IL2GrantOnTableSlotTable), &target)) return 0;
  const char type = qviswRowLetter(target.row, kTableType);
  if (type == 'D') {
    qvsesSemanticError(context, QVERR_GRANT_DECLARED_TABLE, nullptr);
    return 0;
  }
  // These two table types accept ALL PRIVILEGES alone, so a list of items is refused before
  // anything is written.
  if ((type == 'G' || type == 'L') && items) {
    qvsesSemanticError(context, QVERR_TEMPORARY_TABLE_LIST, nullptr);
    return 0;
  }
  const int32_t privileges = qvcatTableId(context, QVBT_TABLE_PRIVILEGES);
  if (!qvcatOpenTableForUpdate(context, privileges)) return 0;

  // What the grantor may pass on: his rows and PUBLIC's, with the option.
  int32_t requested = 0;
  // An item with a column list asks for nothing at table level and is left to the column pass
  // below.
  for (int i = 0; i < il2ListCount(items); i++)
    if (!il2Slot(il2ListItem(items, i), IL2PrivilegeSlotColumns))
      requested |= il2SlotInt(il2ListItem(items, i), IL2PrivilegeSlotCode);
  int32_t granted = 0;
  // The grantor's rows come first, then PUBLIC's, and each bit found is struck from requested. If
  // SELECT and UPDATE are asked for, the grantor holds SELECT and PUBLIC holds UPDATE, both with
  // the option, then granted has both bits and requested ends at 0.
  for (int32_t holder : {grantor, everybody}) {
    Rows rows = collect(qvcatRowsByTwoIntKeys(context, privileges, holder, target.key, kByGranteeAndTable));
    for (QVTRow* row : rows) {
      if (qviswRowLetter(row, kTableGrantable) != 'Y') continue;
      const int32_t bit = grantOf(row, kTableType_);
      if (!items) {
        granted |= bit;
      } else if (requested & bit) {
        granted |= bit;
        requested &= ~bit;
      }
    }
    release(&rows);
  }
  // One bit left over stops the whole statement, column privileges included. The result is still
  // 1, because a completion condition is no failure.
  if (requested) {
    qvsesCompletionCondition(context, QVERR_NOT_GRANTABLE);
    return 1;
  }

  const char* grantable = grantOption ? "YES" : "NO";
  for (int g = 0; g < il2ListCount(grantees); g++) {
    const int32_t grantee = keyAt(grantees, g);
    qvpchkFlushCacheForUserAndTable(context, grantee, target.key);
    Rows rows = collect(qvcatRowsByTwoIntKeys(context, privileges, grantee, target.key, kByGranteeAndTable));
    bool ok = true;
    for (QVGrantPrivilege bit : kQVTablePrivilegeOrder) {
      // After a failed write the remaining bits are skipped instead of returning at once, so that
      // rows is released first.
      if (!(granted & bit) || !ok) continue;
      // A grantee can hold the same privilege from several grantors; the match includes the
      // grantor, so rows of others stay as they are.
      Rows same;
      for (QVTRow* row : rows)
        if (qvcatIntColumn(row, kGrantor) == grantor && grantOf(row, kTableType_) == bit) same.push_back(row);
      const char* text = qvprivTypeTextOfGrant(bit);
      ok = same.size() == 1 ? setGrantable(same[0], kTableGrantable, grantable)
                            : qvexecInsertTablePrivileges(context, grantor, grantee, target.row, grantable, 1, &text);
    }
    release(&rows);
    if (!ok) {
      failure(context);
      return 0;
    }
  }

  // Column privileges: a listed privilege on its columns (every column
  // when it names none; DELETE has no column form), ALL PRIVILEGES on each
  // column as far as the grantor holds them there with the option.
  if (items) {
    for (int i = 0; i < il2ListCount(items); i++) {
      const IL2Atom* item = il2ListItem(items, i);
      const int32_t bit = il2SlotInt(item, IL2PrivilegeSlotCode);
      if (bit == QVPRIV_DELETE) continue;
      std::vector<IL2Atom*> columns;
      // An unknown column name ends the statement after the table-level rows have been written.
      if (!itemColumns(context, item, target, &columns)) return 0;
      for (IL2Atom* column : columns) {
        // Columns are judged one by one: for SELECT on a and b with the option held on a alone, a
        // is granted and b raises the completion condition.
        const int32_t key = columnKeyOf(column);
        if (grantableOnColumn(context, grantor, key) & bit)
          qvexecGrantColumnPrivileges(context, target.row, key, bit, grantor, grantees, grantOption);
        else
          qvsesCompletionCondition(context, QVERR_NOT_GRANTABLE);
      }
    }
  } else {
    for (int c = 0; c < il2ListCount(target.columns); c++) {
      const int32_t key = columnKeyOf(il2ListItem(target.columns, c));
      // The grantor's bits can differ between columns, so they are worked out for each and passed
      // on together in one call.
      const int32_t bits = grantableOnColumn(context, grantor, key);
      if (bits)
        qvexecGrantColumnPrivileges(context, target.row, key, bits, grantor, grantees, grantOption);
      else
        qvsesCompletionCondition(context, QVERR_NOT_GRANTABLE);
    }
  }
  return 1;
}

int qvexecRevokeTablePrivileges(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t revoker = qviswSessionUserKey(context);
  const int32_t everybody = qvexecPublicUserKey(context);
  const IL2Atom* items = il2Slot(statement, IL2RevokeOnTableSlotPrivileges);
  const IL2Atom* grantees = il2Slot(statement, IL2RevokeOnTableSlotGrantees);
  const RevokeMode mode{il2SlotInt(statement, IL2RevokeOnTableSlotCascade) == 1,
                        il2SlotInt(statement, IL2RevokeOnTableSlotGrantOptionFor) == 1};
  Target target;
  if (!findTarget(context, il2Slot(statement, IL2RevokeOnTableSlotTable), &target)) return 0;
  const int32_t privileges = qvcatTableId(context, QVBT_TABLE_PRIVILEGES);
  if (!qvcatOpenTableForUpdate(context, privileges)) return 0;
  int32_t requested = items ? 0 : QVPRIV_ALL_TABLE;
  for (int i = 0; i < il2ListCount(items); i++)
    if (!il2Slot(il2ListItem(items, i), IL2PrivilegeSlotColumns))
      requested |= il2SlotInt(il2ListItem(items, i), IL2PrivilegeSlotCode);
  qvpchkFlushCacheForTable(context, target.key);

  for (int g = 0; g < il2ListCount(grantees); g++) {
    const int32_t grantee = keyAt(grantees, g);
    Rows rows = collect(qvcatRowsByTwoIntKeys(context, privileges, grantee, target.key, kByGranteeAndTable));
    // A fresh list per grantee, so a pair already walked for one grantee is looked at again for
    // the next.
    WorkList work;
    int32_t held = 0;
    bool ok = true;
    for (QVTRow* row : rows) {
      // A privilege the grantee also holds from someone else is not affected.
      if (qvcatIntColumn(row, kGrantor) != revoker) continue;
      const int32_t bit = grantOf(row, kTableType_);
      // Collected before the requested test, so held covers all bits the revoker had granted,
      // including ones this statement does not name.
      held |= bit;
      if (!(requested & bit)) continue;
      // After one failed change the other rows are left alone, and the statement fails once rows
      // has been released.
      ok = ok && revokeRow(row, kTableGrantable, mode);
      // A revoker who names himself loses the row, but the table-level grants he passed on are not
      // followed.
      if (grantee != everybody && grantee != revoker) work.add(grantee, bit);
    }
    release(&rows);
    if (!ok) {
      failure(context);
      return 0;
    }
    // Only the last listed privilege missing counts (lower ones add nothing).
    int32_t highest = 0;
    for (QVGrantPrivilege bit : kQVTablePrivilegeOrder)
      if (requested & bit) highest = bit;
    // ALL PRIVILEGES raises the condition when nothing was held. With a list of SELECT and UPDATE,
    // where UPDATE comes later in the order, holding SELECT alone raises it and holding UPDATE
    // alone does not.
    if (held == 0 || (items && requested && !(held & highest)))
      qvsesCompletionCondition(context, QVERR_NOTHING_REVOKED);
    if (!walkTableGrants(context, target.key, &work, mode, everybody)) return 0;
  }

  const int32_t columnPrivileges = qvcatTableId(context, QVBT_COLUMN_PRIVILEGES);
  if (!qvcatOpenTableForUpdate(context, columnPrivileges)) return 0;
  if (!items) {
    for (int g = 0; g < il2ListCount(grantees); g++) {
      const int32_t grantee = keyAt(grantees, g);
      qvpchkFlushCacheForUserAndTable(context, grantee, target.key);
      for (int c = 0; c < il2ListCount(target.columns); c++) {
        const int32_t column = columnKeyOf(il2ListItem(target.columns, c));
        Rows rows = collect(qvcatRowsByIntKey(context, columnPrivileges, column, kByColumn));
        WorkList work;
        int32_t held = 0;
        for (QVTRow* row : rows) {
          if (qvcatIntColumn(row, kGrantee) != grantee || qvcatIntColumn(row, kGrantor) != revoker) continue;
          const int32_t bit = grantOf(row, kColumnType);
          held |= bit;
          // Unlike at table level, a failed change raises its exception and the loop goes on with
          // the remaining rows and columns.
          if (!revokeRow(row, kColumnGrantable, mode)) failure(context);
          if (grantee != everybody) work.add(grantee, bit);
        }
        release(&rows);
        if (held == 0) qvsesCompletionCondition(context, QVERR_NOTHING_REVOKED);
        else walkColumnGrants(context, column, &work, mode, everybody);
      }
    }
    return 1;
  }
  for (int i = 0; i < il2ListCount(items); i++) {
    const IL2Atom* item = il2ListItem(items, i);
    const int32_t bit = il2SlotInt(item, IL2PrivilegeSlotCode);
    if (bit == QVPRIV_DELETE) continue;
    const bool named = il2Slot(item, IL2PrivilegeSlotColumns) != nullptr;
    std::vector<IL2Atom*> columns;
    if (!itemColumns(context, item, target, &columns)) return 0;
    for (IL2Atom* descriptor : columns) {
      const int32_t column = columnKeyOf(descriptor);
      for (int g = 0; g < il2ListCount(grantees); g++) {
        const int32_t grantee = keyAt(grantees, g);
        Rows rows = collect(qvcatRowsByIntKey(context, columnPrivileges, column, kByColumn));
        // The first matching row is taken, and it is used before rows is released.
        QVTRow* found = nullptr;
        for (QVTRow* row : rows)
          if (qvcatIntColumn(row, kGrantee) == grantee && qvcatIntColumn(row, kGrantor) == revoker &&
              grantOf(row, kColumnType) == bit) {
            found = row;
            break;
          }
        // Stays empty when no row was found, so the walk below ends without changing anything.
        WorkList work;
        if (!found) {
          qvsesCompletionCondition(context, QVERR_NOTHING_REVOKED);
        } else {
          if (!revokeRow(found, kColumnGrantable, mode)) failure(context);
          // Whether the revoker's own passed-on grants are followed depends on the item: they are
          // when it names columns, and are not when it stands for all columns.
          if (grantee != everybody && (named || grantee != revoker)) work.add(grantee, bit);
        }
        release(&rows);
        walkColumnGrants(context, column, &work, mode, everybody);
      }
    }
  }
  return 1;
}
