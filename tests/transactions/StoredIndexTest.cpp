// A stored table with a paged index on its INT column, written through
// transactions: the index holds exactly the committed rows in key order
// after inserts, key and non-key updates, deletes, commit and reopen, and a
// rolled-back transaction whose new rows were already written through
// leaves it as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KSByteOrder.h"
#include "QVIndexAccess.h"
#include "QVIndexSet.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVRowWrite.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;
using Entry = std::pair<int32_t, uint32_t>;  // key, row id

constexpr int32_t kIndexId = 1;

// The key order of the INT column (the server's own compare function lives
// above this library); NULL first.
int32_t compareInts(uint32_t, int32_t, const void* a, uint32_t, const void* b, uint32_t) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const auto x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
  const auto y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

void setKey(QVTRow* row, int32_t key) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(key));
  ASSERT_TRUE(qvtSetColumnValue(row, 0, bytes, 4));
}

class StoredIndex : public testing::Test {
 protected:
  // An empty table whose index set gets one paged index on column 0.
  StoredIndex() : id_((qvtSetCompareFunction(db_.database, compareInts), db_.createTable(0))) {
    EXPECT_TRUE(qvttest::addIndexSet(db_, id_, 0, {{kIndexId, {0}}}));
  }

  // One level-3 locking transaction of the table; commit or roll back.
  template <typename Body>
  void change(bool commit, Body body) {
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    body(h);
    if (commit) {
      EXPECT_EQ(qvtCommitTransaction(t), 0u);
    } else {
      qvtRollbackTransaction(t);
    }
  }
  void reopen() {
    db_.reopen();
    qvtSetCompareFunction(db_.database, compareInts);
  }
  static void insert(QVTTableHandle* h, const std::vector<int32_t>& keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      qvttest::fillRow(row, uint32_t(i));
      setKey(row, keys[i]);
      qvtReleaseRow(row);
    }
  }
  static void update(QVTTableHandle* h, uint32_t rowId, uint32_t column, int32_t value) {
    QVTRow* row = qvtFetchRow(h, rowId);
    ASSERT_NE(row, nullptr) << rowId;
    if (column == 0) {
      setKey(row, value);
    } else {
      const std::string name = "renamed " + std::to_string(value);
      ASSERT_TRUE(qvtSetColumnValue(row, column, name.data(), uint32_t(name.size())));
    }
    qvtReleaseRow(row);
  }
  static void remove(QVTTableHandle* h, uint32_t rowId) { qvttest::deleteRow(h, rowId); }

  // The committed rows as (key, row id), in the index's order.
  std::vector<Entry> committed() {
    std::vector<Entry> rows;
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id_, 0);
    EXPECT_NE(h, nullptr);
    QVTScan scan;
    for (QVTRow* row = h ? qvtFirstRow(&scan, h) : nullptr; row; row = qvtNextRow(&scan)) {
      rows.emplace_back(int32_t(load_be32(qvtColumnValue(row, 0))), qvtRowId(row));
      qvtReleaseRow(row);
    }
    qvtRollbackTransaction(t);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The index's entries in tree order, each with the key its row holds in
  // the table file now (INT32_MIN for a row that is not there).
  std::vector<Entry> indexed() {
    std::vector<Entry> entries;
    std::map<uint32_t, int32_t> keys;
    for (const Entry& e : committed()) keys[e.second] = e.first;
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id_, 0);
    EXPECT_NE(h, nullptr);
    if (!h) return entries;
    QVPhysicalTable* p = h->physical;
    qvptLock(p);
    auto* set = reinterpret_cast<QVPagedIndexSet*>(p->indexSet);
    auto* member = set ? reinterpret_cast<QVPagedIndexMember*>(qvixFindIndex(p->indexSet, kIndexId)) : nullptr;
    EXPECT_NE(member, nullptr);
    std::vector<uint32_t> rows;
    if (member && member->depth) walk(set, member->root, member->depth, rows);
    qvptUnlock(p);
    qvtRollbackTransaction(t);
    for (uint32_t r : rows) entries.emplace_back(keys.count(r) ? keys[r] : INT32_MIN, r);
    return entries;
  }
  // Nodes hold child, row, child, ..., child; leaves hold rows.
  static void walk(QVPagedIndexSet* set, uint64_t position, uint32_t levels, std::vector<uint32_t>& rows) {
    QVIndexPage* page = qvciGetPage(set, position);
    for (uint32_t i = 0; i < qvciPageCount(page); ++i) {
      if (levels == 1 || (i & 1)) rows.push_back(qvciEntry(page, i));
      else walk(set, qvciEntry(page, i), levels - 1, rows);
    }
    qvciReleasePage(set, page);
  }

  StoredDatabase db_;
  uint32_t id_;
};

// Enough rows for leaf splits, with equal keys, a negative one and keys
// that move across the whole range.
std::vector<int32_t> someKeys(size_t count) {
  std::vector<int32_t> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back(int32_t((i * 7919) % 150) - (i == 17 ? 1000 : 0));
  return keys;
}

TEST_F(StoredIndex, KeepsExactlyTheCommittedKeysThroughInsertUpdateDeleteAndReopen) {
  change(true, [](QVTTableHandle* h) { insert(h, someKeys(300)); });
  std::vector<Entry> rows = committed();
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(indexed(), rows);

  // Keys moved to either end and into a run of equal keys, a non-key
  // column changed (the index must not move that row), rows deleted, one
  // of them after its key changed in the same transaction, and a row
  // inserted into a freed slot of an earlier transaction's delete.
  change(true, [](QVTTableHandle* h) {
    update(h, 5, 0, 100000);
    update(h, 6, 0, -100000);
    update(h, 7, 0, 3);
    update(h, 8, 1, 42);
    update(h, 9, 0, 77);
    remove(h, 9);
    remove(h, 0);
    remove(h, 299);
    remove(h, 150);
  });
  rows = committed();
  ASSERT_EQ(rows.size(), 296u);
  EXPECT_EQ(rows.front(), Entry(-100000, 6));
  EXPECT_EQ(rows.back(), Entry(100000, 5));
  EXPECT_EQ(indexed(), rows);

  change(true, [](QVTTableHandle* h) { insert(h, {64, 64, -7}); });
  rows = committed();
  ASSERT_EQ(rows.size(), 299u);
  EXPECT_EQ(indexed(), rows);

  reopen();
  EXPECT_EQ(committed(), rows);
  EXPECT_EQ(indexed(), rows);
}

// The new rows of a transaction are in the table file and the index before
// it ends; its rollback must take them out of both.
TEST_F(StoredIndex, RollbackLeavesTheIndexAsItWas) {
  // The table stays open between transactions, so its index set stays in
  // memory across the rollback.
  change(true, [](QVTTableHandle* h) {
    insert(h, someKeys(200));
    qvptLock(h->physical);
    qvptSetKeepOpen(h->physical, 1);
    qvptUnlock(h->physical);
  });
  const std::vector<Entry> before = committed();
  ASSERT_EQ(indexed(), before);

  change(false, [](QVTTableHandle* h) {
    insert(h, someKeys(250));
    update(h, 3, 0, 999);
    remove(h, 4);
  });
  EXPECT_EQ(committed(), before);
  EXPECT_EQ(indexed(), before);

  // The index still takes changes after the rollback.
  change(true, [](QVTTableHandle* h) {
    insert(h, {5, 500});
    update(h, 10, 0, -3);
  });
  const std::vector<Entry> after = committed();
  ASSERT_EQ(after.size(), 202u);
  EXPECT_EQ(indexed(), after);
  reopen();
  EXPECT_EQ(indexed(), after);
}

// A delete handed no physical row reads the slot for its keys; an entry
// left behind would name a cleared slot.
TEST_F(StoredIndex, DeleteWithoutAPhysicalRowRemovesItsKeys) {
  change(true, [](QVTTableHandle* h) { insert(h, someKeys(20)); });
  change(true, [](QVTTableHandle* h) {
    ASSERT_TRUE(qvtConnectTable(h, 1));
    qvptLock(h->physical);
    qvtDeleteRow(nullptr, h->physical, 11, nullptr, 1, 0);
    qvptUnlock(h->physical);
    h->changed = 1;
    h->transaction->changed = 1;
  });
  const std::vector<Entry> rows = committed();
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const Entry& e) { return e.second == 11; }));
  EXPECT_EQ(indexed(), rows);
}

}  // namespace

// A cursor through the table reads the stored rows: it walks them in key
// order, and the check of the written index finds nothing.
TEST_F(StoredIndex, CursorThroughTheTableWalksTheStoredRowsAndTheCheckPasses) {
  change(true, [](QVTTableHandle* h) { insert(h, someKeys(300)); });
  const std::vector<Entry> rows = committed();
  QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, id_, 0);
  ASSERT_NE(h, nullptr);
  QVPhysicalTable* p = h->physical;
  qvptLock(p);
  QVIndexCursor* c = qvptOpenIndexCursor(nullptr, p, kIndexId, 0);
  ASSERT_NE(c, nullptr);
  std::vector<Entry> walked;
  ASSERT_TRUE(qvptPositionIndexCursor(c, 0, nullptr, 0));
  for (uint32_t r = qvptIndexCursorCurrent(c, 0); r != kQVIndexNoRow; r = qvptIndexCursorNext(c)) {
    QVPhysicalRow* row = qvptIndexCursorRow(c);
    uint32_t length = 0;
    walked.emplace_back(int32_t(load_be32(qvptColumnValue(p, row, 0, &length))), r);
    qvptReleasePhysicalRow(p, row, 0);
  }
  EXPECT_EQ(walked, rows);
  // Key 3 is held by several rows: the cursor stands on the lowest.
  uint8_t three[4];
  store_be32(three, 3);
  QVIndexKeyItem key{three, 4};
  ASSERT_TRUE(qvptPositionIndexCursor(c, 1, &key, 0));
  const auto first = std::find_if(rows.begin(), rows.end(), [](const Entry& e) { return e.first == 3; });
  ASSERT_NE(first, rows.end());
  EXPECT_EQ(qvptIndexCursorCurrent(c, 0), first->second);
  qvptCloseIndexCursor(c, 0);
  qvptUnlock(p);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qvptCheckIndexes(p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  qvtRollbackTransaction(t);
}
