// A table with three indexes for the selection tests, of one of three
// kinds: an in-core temporary table (in-core indexes only), or a stored
// table whose index set is of the paged or the expanded kind.
//
// Columns: a INT, b INT, t VARCHAR(20) in the row. Indexes: 1 on (a),
// 2 on (b, a), 3 on (t). Rows given to load() are the table's rows before
// the transaction under test: committed by an earlier transaction for a
// stored table, earlier rows of the same transaction for an in-core one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVTIncoreIndex.h"
#include "QVTRowSet.h"
#include "StoredTable.h"

namespace qvttest {

enum class TableKind { Incore, Paged, Expanded };

inline const char* kindName(TableKind kind) {
  switch (kind) {
    case TableKind::Incore: return "Incore";
    case TableKind::Paged: return "Paged";
    case TableKind::Expanded: return "Expanded";
  }
  return "?";
}

inline std::vector<TableKind> tableKinds() { return {TableKind::Incore, TableKind::Paged, TableKind::Expanded}; }
inline std::string kindLabel(const testing::TestParamInfo<TableKind>& info) { return kindName(info.param); }

constexpr uint32_t kColumnA = 0, kColumnB = 1, kColumnT = 2;
constexpr uint32_t kIndexA = 1, kIndexBA = 2, kIndexT = 3;

struct IndexDefinition {
  uint32_t id;
  std::vector<uint32_t> columns;
};
inline const std::vector<IndexDefinition>& indexDefinitions() {
  static const std::vector<IndexDefinition> kIndexes = {
      {kIndexA, {kColumnA}}, {kIndexBA, {kColumnB, kColumnA}}, {kIndexT, {kColumnT}}};
  return kIndexes;
}

// A cancel flag that compareValues raises at its n-th call from now on, so
// that a walk is cancelled halfway; -1: never.
struct CancelTrip {
  int64_t callsLeft = -1;
  int32_t* flag = nullptr;
};
inline CancelTrip& cancelTrip() {
  static CancelTrip trip;
  return trip;
}

// The tests' value order; every comparison also counts down the cancel
// trip.
inline int32_t compareValues(uint32_t type, int32_t, const void* a, uint32_t aLength, const void* b,
                             uint32_t bLength) {
  CancelTrip& trip = cancelTrip();
  if (trip.callsLeft > 0 && --trip.callsLeft == 0) *trip.flag = 1;
  return qvttest::compareTestValues(type, 0, a, aLength, b, bLength);
}

struct Values {
  std::optional<int32_t> a, b;
  std::optional<std::string> t;
  bool operator==(const Values&) const = default;
};

inline QVTRowLayout* indexedLayout() {
  QVTRowLayout* l = qvtNewRowLayout(3, 0);
  qvtSetLayoutColumn(l, kColumnA, 4, 0, QVTStorageInRow, kIntType);
  qvtSetLayoutColumn(l, kColumnB, 4, 0, QVTStorageInRow, kIntType);
  qvtSetLayoutColumn(l, kColumnT, 20, 1, QVTStorageInRow, kVarcharType);
  return l;
}

// A key item over bytes the caller keeps.
struct KeyBytes {
  uint8_t bytes[4];
  explicit KeyBytes(int32_t v) { store_be32(bytes, uint32_t(v)); }
  QVTKeyItem item() const { return {bytes, 4}; }
};

inline void setInt(QVTRow* row, uint32_t column, std::optional<int32_t> v) {
  uint8_t bytes[4];
  if (v) store_be32(bytes, uint32_t(*v));
  ASSERT_TRUE(qvtSetColumnValue(row, column, v ? bytes : nullptr, 4));
}
inline void setValues(QVTRow* row, const Values& v) {
  setInt(row, kColumnA, v.a);
  setInt(row, kColumnB, v.b);
  ASSERT_TRUE(qvtSetColumnValue(row, kColumnT, v.t ? v.t->data() : nullptr, v.t ? uint32_t(v.t->size()) : 0));
}
// The values as value(column, &length) gives them (a row's, a stepper's).
template <typename Value>
Values valuesFrom(Value value) {
  Values v;
  uint32_t length = 0;
  if (const uint8_t* p = value(kColumnA, &length)) v.a = int32_t(load_be32(p));
  if (const uint8_t* p = value(kColumnB, &length)) v.b = int32_t(load_be32(p));
  if (const uint8_t* p = value(kColumnT, &length)) v.t = std::string(reinterpret_cast<const char*>(p), length);
  return v;
}
inline Values valuesOf(QVTRow* row) {
  return valuesFrom([row](uint32_t column, uint32_t* length) { return qvtGetColumnValue(row, column, length); });
}

// The row ids of a set, ascending; the set is released.
inline std::vector<uint32_t> idsOf(QVTRowSet* set) {
  std::vector<uint32_t> ids;
  if (!set) return ids;
  for (bool at = qvtrsFirst(set); at; at = qvtrsNext(set)) ids.push_back(qvtRowId(qvtrsCurrent(set)));
  qvtrsRelease(set);
  return ids;
}

class IndexedTable {
 public:
  // The transaction under test runs at this isolation level and discipline.
  IndexedTable(TableKind kind, uint32_t isolation = 3, uint32_t discipline = QVTDisciplineOptimistic,
               const int32_t* cancel = nullptr)
      : kind_(kind), isolation_(isolation), discipline_(discipline), cancel_(cancel) {
    qvtSetCompareFunction(db_.database, compareValues);
    if (kind_ == TableKind::Incore) {
      transaction_ = db_.begin(isolation_, discipline_, cancel_);
      handle_ = qvtCreateTable(transaction_, indexedLayout(), 1, 0xFFFF, 0xFFFF, -1, -1);
      EXPECT_NE(handle_, nullptr);
      for (const IndexDefinition& d : indexDefinitions())
        EXPECT_EQ(qvtCreateIndex(handle_, d.id, uint32_t(d.columns.size()), d.columns.data(), 0, 0, 0, 0, nullptr,
                                 nullptr, nullptr),
                  1);
      return;
    }
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtCreateTable(t, indexedLayout(), 0, 0, 0, 0, 0);
    EXPECT_NE(h, nullptr);
    id_ = h->tableId;
    EXPECT_TRUE(qvtConnectTable(h, 1));
    IOTransaction* io = qvtStorageTransaction(t);
    QVPhysicalTable* p = h->physical;
    qvptLock(p);
    QVTableIndex* set = qvixCreate(io, 0, p, kind_ == TableKind::Expanded ? 1 : 0);
    EXPECT_NE(set, nullptr) << "index kind not built";
    for (const IndexDefinition& d : indexDefinitions())
      EXPECT_NE(qvixAddIndex(io, 0, set, int32_t(d.id), uint32_t(d.columns.size()), d.columns.data(), 0), nullptr);
    p->indexSet = set;
    p->indexFile = qvixFileNumber(set);
    qvptMarkStructureChanged(p);
    qvptUnlock(p);
    h->changed = 1;
    t->changed = 1;
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  }
  ~IndexedTable() {
    if (transaction_) qvtRollbackTransaction(transaction_);
  }
  IndexedTable(const IndexedTable&) = delete;
  IndexedTable& operator=(const IndexedTable&) = delete;

  bool stored() const { return kind_ != TableKind::Incore; }

  // Rows 0, 1, ... before the transaction under test.
  void load(const std::vector<Values>& rows) {
    if (!stored()) {
      for (const Values& v : rows) insert(v);
      return;
    }
    ASSERT_EQ(transaction_, nullptr) << "load before the transaction under test";
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    for (const Values& v : rows) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      setValues(row, v);
      qvtReleaseRow(row);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }

  // The handle of the transaction under test, begun on first use.
  QVTTableHandle* handle() {
    if (handle_) return handle_;
    transaction_ = db_.begin(isolation_, discipline_, cancel_);
    handle_ = qvtOpenTable(transaction_, id_, 1);
    EXPECT_NE(handle_, nullptr);
    // A stored table's handle loads its in-core indexes from the stored set.
    if (handle_) {
      for (const IndexDefinition& d : indexDefinitions())
        EXPECT_NE(qvtiFindIndex(handle_, d.id), nullptr) << "index " << d.id << " not loaded";
    }
    return handle_;
  }
  QVTTransaction* transaction() {
    handle();
    return transaction_;
  }

  // Changes in the transaction under test, made as statements make them.
  uint32_t insert(const Values& v) {
    QVTRow* row = qvtInsertRow(handle());
    EXPECT_NE(row, nullptr);
    if (!row) return QVTNoRow;
    setValues(row, v);
    EXPECT_TRUE(qvtEndRowUpdate(row));
    const uint32_t id = qvtRowId(row);
    qvtReleaseRow(row);
    return id;
  }
  void update(uint32_t rowId, const Values& v) {
    QVTRow* row = qvtFetchRow(handle(), rowId);
    ASSERT_NE(row, nullptr) << rowId;
    ASSERT_TRUE(qvtBeginRowUpdate(row));
    setValues(row, v);
    ASSERT_TRUE(qvtEndRowUpdate(row));
    qvtReleaseRow(row);
  }
  // Only the text column changes, but the row re-enters every in-core
  // index (an update that names no columns).
  void rename(uint32_t rowId, const std::string& text) {
    QVTRow* row = qvtFetchRow(handle(), rowId);
    ASSERT_NE(row, nullptr) << rowId;
    ASSERT_TRUE(qvtBeginRowUpdate(row));
    ASSERT_TRUE(qvtSetColumnValue(row, kColumnT, text.data(), uint32_t(text.size())));
    ASSERT_TRUE(qvtEndRowUpdate(row));
    qvtReleaseRow(row);
  }
  // Rows deleted before the transaction under test (by an earlier
  // committed one for a stored table), so that their slots can be reused.
  void removeBefore(const std::vector<uint32_t>& rowIds) {
    if (!stored()) {
      for (uint32_t id : rowIds) remove(id);
      return;
    }
    ASSERT_EQ(transaction_, nullptr) << "removeBefore before the transaction under test";
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t id : rowIds) {
      QVTRow* row = qvtFetchRow(h, id);
      ASSERT_NE(row, nullptr) << id;
      ASSERT_TRUE(qvtMarkRowDeleted(row));
      qvtReleaseRow(row);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }
  void remove(uint32_t rowId) { qvttest::deleteRow(handle(), rowId); }

  // Every live row as the transaction sees it, by row id.
  std::vector<std::pair<uint32_t, Values>> scan() {
    std::vector<std::pair<uint32_t, Values>> rows;
    QVTScan s;
    for (QVTRow* row = qvtFirstRow(&s, handle()); row; row = qvtNextRow(&s)) {
      rows.emplace_back(qvtRowId(row), valuesOf(row));
      qvtReleaseRow(row);
    }
    return rows;
  }

  StoredDatabase db_;

 private:
  TableKind kind_;
  uint32_t isolation_, discipline_;
  const int32_t* cancel_;
  uint32_t id_ = 0;
  QVTTransaction* transaction_ = nullptr;
  QVTTableHandle* handle_ = nullptr;
};

}  // namespace qvttest
