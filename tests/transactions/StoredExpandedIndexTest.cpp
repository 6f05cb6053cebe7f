// A stored table of the sales layout with expanded indexes: one on the INT
// column and one on (the out-of-line VARCHAR, the INT), written through
// transactions. Each index must walk exactly the committed rows in key
// order, with counters that count their distinct keys, through inserts,
// key and non-key updates, deletes, rollbacks, drops and reopens; the
// table's index check must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSCipherKey.h"
#include "KSVoidBTree.h"
#include "QVExpandedIndex.h"
#include "QVIndexAccess.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr int32_t kByNumber = 1;  // (column 0)
constexpr int32_t kByName = 2;    // (column 1, column 0)

constexpr auto compareValues = qvttest::compareTestValues;

// A committed row: its key values and row id.
struct Row {
  int32_t number;
  std::string name;
  uint32_t id;
};

class StoredExpandedIndex : public testing::Test {
 protected:
  StoredExpandedIndex() : id_((qvtSetCompareFunction(db_.database, compareValues), db_.createTable(0))) {
    structure([](IOTransaction* io, QVPhysicalTable* p) {
      QVTableIndex* set = qvixCreate(io, 0, p, 1);
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(qvixKind(set), kQVExpandedIndexMagic);
      EXPECT_EQ(qvixFileNumber(set), -1);  // no file before the first index
      const uint32_t number = 0, byName[2] = {1, 0};
      EXPECT_NE(qvixAddIndex(io, 0, set, kByNumber, 1, &number, 0), nullptr);
      EXPECT_NE(qvixAddIndex(io, 0, set, kByName, 2, byName, 0), nullptr);
      EXPECT_EQ(qvixAddIndex(io, 0, set, kByName, 1, &number, 0), nullptr);  // the id is taken
      p->indexSet = set;
    });
  }

  // A change of the table's indexes, as an index build or drop makes it:
  // the set's file number in the header, a structure change.
  template <typename Body>
  void structure(Body body) {
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(qvtConnectTable(h, 1));
    QVPhysicalTable* p = h->physical;
    qvptLock(p);
    body(qvtStorageTransaction(t), p);
    p->indexFile = p->indexSet ? qvixFileNumber(p->indexSet) : -1;
    qvptMarkStructureChanged(p);
    qvptUnlock(p);
    h->changed = 1;
    t->changed = 1;
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  }

  template <typename Body>
  void change(bool commit, Body body) {
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    body(h);
    if (commit) EXPECT_EQ(qvtCommitTransaction(t), 0u);
    else qvtRollbackTransaction(t);
  }

  // Reads the table under its mutex in a read-only transaction.
  template <typename Body>
  void read(Body body) {
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id_, 0);
    ASSERT_NE(h, nullptr);
    qvptLock(h->physical);
    body(h->physical);
    qvptUnlock(h->physical);
    qvtRollbackTransaction(t);
  }

  // The table's check takes the mutex itself; what it logged.
  static std::string checked(QVPhysicalTable* p, bool* sound = nullptr) {
    qvptUnlock(p);
    testing::internal::CaptureStderr();
    const bool ok = qvptCheckIndexes(p);
    std::string log = testing::internal::GetCapturedStderr();
    qvptLock(p);
    if (sound) *sound = ok;
    else EXPECT_TRUE(ok) << log;
    return log;
  }

  void reopen() {
    db_.reopen();
    qvtSetCompareFunction(db_.database, compareValues);
  }

  static void setValues(QVTRow* row, int32_t number, const std::string& name) {
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(number));
    ASSERT_TRUE(qvtSetColumnValue(row, 0, bytes, 4));
    ASSERT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
    ASSERT_TRUE(qvtSetColumnValue(row, 2, "g", 1));
  }
  static void insert(QVTTableHandle* h, const std::vector<std::pair<int32_t, std::string>>& rows) {
    for (const auto& [number, name] : rows) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      setValues(row, number, name);
      qvtReleaseRow(row);
    }
  }
  static void update(QVTTableHandle* h, uint32_t rowId, int32_t number, const std::string& name) {
    QVTRow* row = qvtFetchRow(h, rowId);
    ASSERT_NE(row, nullptr) << rowId;
    setValues(row, number, name);
    qvtReleaseRow(row);
  }
  static void remove(QVTTableHandle* h, uint32_t rowId) { qvttest::deleteRow(h, rowId); }

  std::vector<Row> committed() {
    std::vector<Row> rows;
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id_, 0);
    EXPECT_NE(h, nullptr);
    QVTScan scan;
    for (QVTRow* row = h ? qvtFirstRow(&scan, h) : nullptr; row; row = qvtNextRow(&scan)) {
      uint32_t length = 0;
      const auto number = int32_t(load_be32(qvtColumnValue(row, 0)));
      const uint8_t* name = qvtGetColumnValue(row, 1, &length);
      rows.push_back({number, std::string(reinterpret_cast<const char*>(name), length), qvtRowId(row)});
      qvtReleaseRow(row);
    }
    qvtRollbackTransaction(t);
    return rows;
  }

  // Row ids in the order each index should walk them.
  static std::vector<uint32_t> byNumber(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return std::tie(a.number, a.id) < std::tie(b.number, b.id); });
    std::vector<uint32_t> ids;
    for (const Row& r : rows) ids.push_back(r.id);
    return ids;
  }
  static std::vector<uint32_t> byName(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return std::tie(a.name, a.number, a.id) < std::tie(b.name, b.number, b.id);
    });
    std::vector<uint32_t> ids;
    for (const Row& r : rows) ids.push_back(r.id);
    return ids;
  }

  // The index's row ids in cursor order; through the interface, with the
  // key values read back from the rows the cursor fills.
  std::vector<uint32_t> walk(int32_t index, std::vector<int32_t>* numbers = nullptr) {
    std::vector<uint32_t> ids;
    read([&](QVPhysicalTable* p) {
      QVIndexCursor* c = qvptOpenIndexCursor(nullptr, p, index, 0);
      ASSERT_NE(c, nullptr);
      qvptPositionIndexCursor(c, 0, nullptr, 0);
      for (uint32_t r = qvptIndexCursorCurrent(c, 0); r != kQVIndexNoRow; r = qvptIndexCursorNext(c)) {
        ids.push_back(r);
        if (!numbers) continue;
        QVPhysicalRow* row = qvptIndexCursorRow(c);
        uint32_t length = 0;
        numbers->push_back(int32_t(load_be32(qvptColumnValue(p, row, 0, &length))));
        qvptReleasePhysicalRow(p, row, 0);
      }
      qvptCloseIndexCursor(c, 0);
    });
    return ids;
  }

  // Both walks, the distinct counts and the table's check against the rows.
  void expectIndexesMatch(const std::vector<Row>& rows) {
    std::vector<int32_t> numbers;
    EXPECT_EQ(walk(kByNumber, &numbers), byNumber(rows));
    std::vector<int32_t> sorted;
    for (const Row& r : rows) sorted.push_back(r.number);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(numbers, sorted);  // the filled rows hold the keys
    EXPECT_EQ(walk(kByName), byName(rows));
    std::set<int32_t> distinctNumbers;
    std::set<std::string> names;
    std::set<std::pair<std::string, int32_t>> pairs;
    for (const Row& r : rows) {
      distinctNumbers.insert(r.number);
      names.insert(r.name);
      pairs.insert({r.name, r.number});
    }
    read([&](QVPhysicalTable* p) {
      QVIndexMember* number = qvixFindIndex(p->indexSet, kByNumber);
      QVIndexMember* name = qvixFindIndex(p->indexSet, kByName);
      ASSERT_NE(number, nullptr);
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(qvixDistinctValues(number, 0), distinctNumbers.size());
      EXPECT_EQ(qvixDistinctValues(name, 1), names.size());
      EXPECT_EQ(qvixDistinctValues(name, 2), pairs.size());
      EXPECT_TRUE(checked(p).empty());
    });
  }

  StoredDatabase db_;
  uint32_t id_;
};

// Names repeat and numbers repeat, so both indexes hold runs of equal
// prefixes; enough rows for leaf splits (31 records a page).
std::vector<std::pair<int32_t, std::string>> someRows(size_t count) {
  std::vector<std::pair<int32_t, std::string>> rows;
  for (size_t i = 0; i < count; ++i)
    rows.push_back({int32_t((i * 7919) % 150) - (i == 17 ? 1000 : 0), "name " + std::to_string(i % 23)});
  return rows;
}

TEST_F(StoredExpandedIndex, KeepsExactlyTheCommittedKeysThroughInsertUpdateDeleteAndReopen) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(300)); });
  std::vector<Row> rows = committed();
  ASSERT_EQ(rows.size(), 300u);
  expectIndexesMatch(rows);

  // Keys moved to either end, a name changed alone (the out-of-line value
  // of the old key must still be readable when its entry goes), rows
  // deleted, one of them after its key changed in the same transaction.
  change(true, [](QVTTableHandle* h) {
    update(h, 5, 100000, "name 5");
    update(h, 6, -100000, "name 6");
    update(h, 7, 3, "a new name");
    update(h, 9, 77, "name 9");
    remove(h, 9);
    remove(h, 0);
    remove(h, 299);
  });
  rows = committed();
  ASSERT_EQ(rows.size(), 297u);
  expectIndexesMatch(rows);

  reopen();
  EXPECT_EQ(committed().size(), 297u);
  expectIndexesMatch(rows);
}

TEST_F(StoredExpandedIndex, RollbackLeavesTheIndexesAsTheyWere) {
  change(true, [](QVTTableHandle* h) {
    insert(h, someRows(120));
    qvptLock(h->physical);
    qvptSetKeepOpen(h->physical, 1);
    qvptUnlock(h->physical);
  });
  const std::vector<Row> before = committed();
  expectIndexesMatch(before);
  change(false, [](QVTTableHandle* h) {
    insert(h, someRows(200));
    update(h, 3, 999, "renamed");
    remove(h, 4);
  });
  EXPECT_EQ(committed().size(), before.size());
  expectIndexesMatch(before);

  change(true, [](QVTTableHandle* h) {
    insert(h, {{5, "x"}});
    update(h, 10, -3, "y");
  });
  const std::vector<Row> after = committed();
  ASSERT_EQ(after.size(), 121u);
  expectIndexesMatch(after);
  reopen();
  expectIndexesMatch(after);
}

// Positioning through the interface on a key of the out-of-line column:
// the first entry of a run of equal names, and, with load-values, a step
// after the tree changed continues behind the entry that was current.
TEST_F(StoredExpandedIndex, CursorOnTheOutOfLineKeyFollowsAChangedTree) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(60)); });
  change(true, [](QVTTableHandle* h) {
    ASSERT_TRUE(qvtConnectTable(h, 1));
    QVPhysicalTable* p = h->physical;
    qvptLock(p);
    int context = 0;  // any reading context asks for loaded values
    QVIndexCursor* c = qvptOpenIndexCursor(&context, p, kByName, 0);
    ASSERT_NE(c, nullptr);
    const std::string name = "name 3";
    QVIndexKeyItem key{reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    ASSERT_TRUE(qvptPositionIndexCursor(c, 1, &key, 0));
    const uint32_t first = qvptIndexCursorCurrent(c, 0);
    EXPECT_EQ(first, 3u);  // rows 3, 26 and 49 hold "name 3"; 3 has the lowest number
    EXPECT_EQ(qvptIndexCursorCompare(c, kQVExpandedEqual, 1, &key, nullptr), first);
    // A row that sorts right after the current entry goes in; the next
    // step must reach it, not skip it or repeat the current one.
    qvptUnlock(p);
    QVTRow* row = qvtInsertRow(h);
    ASSERT_NE(row, nullptr);
    uint8_t number[4];
    const int32_t after = int32_t((3 * 7919) % 150) + 1;
    store_be32(number, uint32_t(after));
    ASSERT_TRUE(qvtSetColumnValue(row, 0, number, 4));
    ASSERT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
    const uint32_t inserted = qvtRowId(row);
    qvtReleaseRow(row);
    qvptLock(p);
    std::vector<Row> rows;
    EXPECT_EQ(qvptIndexCursorNext(c), inserted);
    qvptCloseIndexCursor(c, 0);
    qvptUnlock(p);
  });
  expectIndexesMatch(committed());
}

// Dropping the first index moves the set's file number to the second; an
// index added later extends the chain; both survive a reopen.
TEST_F(StoredExpandedIndex, DropAndAddKeepTheChain) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(40)); });
  int32_t first = -1, second = -1;
  structure([&](IOTransaction*, QVPhysicalTable* p) {
    first = qvixFileNumber(p->indexSet);
    second = reinterpret_cast<QVExpandedIndexSet*>(p->indexSet)->members[1]->fileNumber;
    EXPECT_FALSE(qvixDropIndex(p->indexSet, 77));
    EXPECT_TRUE(qvixDropIndex(p->indexSet, kByNumber));
    EXPECT_EQ(qvixFileNumber(p->indexSet), second);
  });
  EXPECT_NE(first, second);
  EXPECT_EQ(IOOpenFile(db_.database->system, first), nullptr);  // the dropped file is gone
  reopen();
  EXPECT_EQ(walk(kByName), byName(committed()));
  read([](QVPhysicalTable* p) { EXPECT_EQ(qvixFindIndex(p->indexSet, kByNumber), nullptr); });

  // Built again from the rows, as an index build loads them.
  structure([](IOTransaction* io, QVPhysicalTable* p) {
    const uint32_t number = 0;
    QVIndexMember* m = qvixAddIndex(io, 0, p->indexSet, kByNumber, 1, &number, 0);
    ASSERT_NE(m, nullptr);
    KSVoidBTree* rows = ksvbCreate(nullptr, [](void*, const void* a, const void* b) -> int32_t {
      uint32_t x, y;
      memcpy(&x, a, 4);
      memcpy(&y, b, 4);
      return x < y ? -1 : x > y ? 1 : 0;
    });
    std::vector<uint32_t> ids(40);
    for (uint32_t i = 0; i < 40; ++i) {
      ids[i] = i;
      ksvbInsert(rows, &ids[i], &ids[i]);
    }
    EXPECT_TRUE(qvixLoadSorted(m, rows, nullptr, nullptr));
    ksvbRelease(rows);
  });
  expectIndexesMatch(committed());
  reopen();
  expectIndexesMatch(committed());
  read([](QVPhysicalTable* p) {
    QVIndexMember* m = qvixFirstIndex(p->indexSet);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(qvixIndexId(m), kByName);
    ASSERT_NE(qvixNextIndex(m), nullptr);
    EXPECT_EQ(qvixIndexId(qvixNextIndex(m)), kByNumber);
    EXPECT_EQ(qvixNextIndex(qvixNextIndex(m)), nullptr);
  });
}

// The check reads every row: an entry taken out behind the table's back,
// or one whose key no longer matches its row, is reported.
TEST_F(StoredExpandedIndex, CheckFindsAMissingAndAStaleEntry) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(50)); });
  read([](QVPhysicalTable* p) {
    auto* set = reinterpret_cast<QVExpandedIndexSet*>(p->indexSet);
    QVExpandedColumnIndex* m = qveiFindIndex(set, kByNumber);
    QVPhysicalRow* row = qvptFetchRow(p, 8, 0, 0, nullptr);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(qvixRemoveRowIndex(reinterpret_cast<QVIndexMember*>(m), row, nullptr));
    bool sound = true;
    EXPECT_NE(checked(p, &sound).find("Row not found 8"), std::string::npos);
    EXPECT_FALSE(sound);
    // Back in with another key: present, but stale.
    std::vector<uint8_t> stored(4);
    store_be32(stored.data(), 123456);
    QVIndexKeyItem item{stored.data(), 4};
    qveiInsertRowInColumnIndex(m, {8, &item}, nullptr, kQVExpandedNoCheck, nullptr, nullptr);
    EXPECT_NE(checked(p, &sound).find("differs from the row's keys"), std::string::npos);
    EXPECT_FALSE(sound);
    qvptReleasePhysicalRow(p, row, 0);
  });
}

TEST_F(StoredExpandedIndex, SetWideOperations) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(80)); });
  structure([](IOTransaction*, QVPhysicalTable* p) {
    QVIndexMember* m = qvixFindIndex(p->indexSet, kByNumber);
    ASSERT_NE(m, nullptr);
    // Cache words: the page cache's own; its last two its lookups and hits.
    QVIndexCacheInfo info{};
    qvixPreload(p->indexSet);
    qvixGetCacheParameters(m, &info);
    EXPECT_EQ(info.pageSize, 2048u);
    EXPECT_EQ(info.cacheMinimum, kQVExpandedNewMinimum);
    auto* member = reinterpret_cast<QVExpandedColumnIndex*>(m);
    EXPECT_EQ(info.lookups, uint32_t(member->cache->lookups));
    EXPECT_EQ(info.hits, uint32_t(member->cache->hits));
    EXPECT_EQ(qvixDefaultCacheMinimum(m), 500u);
    EXPECT_EQ(qvixDefaultCacheMaximum(m), 500u);  // 80 rows of 8 bytes: one page

    EXPECT_TRUE(qvixDeleteAllRows(p->indexSet));
    EXPECT_EQ(qvixDistinctValues(m, 0), 0u);
    QVIndexSetCursor* c = qvixOpenCursor(nullptr, p->indexSet, kByName);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(qvixPosition(c, 0, nullptr, 0));
    EXPECT_EQ(qvixLast(c), kQVIndexNoRow);
    qvixCloseCursor(c);
  });
  read([](QVPhysicalTable* p) {
    bool sound = true;
    EXPECT_NE(checked(p, &sound).find("Row not found"), std::string::npos);  // the rows are still there
    EXPECT_FALSE(sound);
  });
}

// A table read in a snapshot opens its index files there: the walk shows
// the rows as they were, out-of-line names read from the old value store.
TEST_F(StoredExpandedIndex, SnapshotOpensTheIndexesAsTheyWere) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(30)); });
  const std::vector<Row> before = committed();
  int32_t file = -1;
  read([&](QVPhysicalTable* p) { file = qvptFileNumber(p); });
  IOSnapshot* snapshot = IORetainSnapshot(db_.database->system);
  ASSERT_NE(snapshot, nullptr);
  change(true, [](QVTTableHandle* h) {
    insert(h, someRows(10));
    update(h, 3, 999, "zzz");
    remove(h, 4);
  });
  QVPhysicalTable* old = qvptRead(snapshot, file, compareValues);
  ASSERT_NE(old, nullptr);
  ASSERT_NE(old->indexSet, nullptr);
  qvptLock(old);
  for (int32_t index : {kByNumber, kByName}) {
    QVIndexSetCursor* c = qvixOpenCursor(&file, old->indexSet, index);
    ASSERT_NE(c, nullptr);
    std::vector<uint32_t> ids;
    qvixPosition(c, 0, nullptr, 0);
    for (uint32_t r = qvixCurrentRowIndex(c, 0); r != kQVIndexNoRow; r = qvixNextRow(c)) ids.push_back(r);
    qvixCloseCursor(c);
    EXPECT_EQ(ids, index == kByNumber ? byNumber(before) : byName(before)) << index;
  }
  qvptUnlock(old);
  old->keepOpen = 1;
  EXPECT_TRUE(qvptReleaseTable(old));
  IOReleaseSnapshot(snapshot);
}

// Ciphers and zones go to every member's file; the indexes read the same
// under a cipher of their own after a reopen, and again once it is cleared.
TEST_F(StoredExpandedIndex, CipherAndZoneReachEveryFile) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(70)); });
  const std::vector<Row> rows = committed();
  auto kinds = [this] {
    std::vector<int> found;
    read([&](QVPhysicalTable* p) {
      for (QVExpandedColumnIndex* m : reinterpret_cast<QVExpandedIndexSet*>(p->indexSet)->members)
        found.push_back(IOFileCipherKind(m->ioFile));
    });
    return found;
  };
  const std::vector<int> plain = kinds();
  const std::vector<uint8_t> key(32, 0x5A);
  structure([&](IOTransaction*, QVPhysicalTable* p) {
    EXPECT_EQ(qvixSetCipher(p->indexSet, kscKindDES, 0, key.data(), nullptr), 1);
  });
  reopen();
  EXPECT_EQ(kinds(), std::vector<int>(2, kscKindDES));
  expectIndexesMatch(rows);
  structure([](IOTransaction*, QVPhysicalTable* p) { EXPECT_EQ(qvixClearCipher(p->indexSet, nullptr), 1); });
  reopen();
  EXPECT_EQ(kinds(), plain);
  expectIndexesMatch(rows);

  // Only files in the old zone move; a zone that does not exist is refused.
  struct Case {
    uint16_t zone, old;
    bool moved;
  };
  for (const Case& c : {Case{0, 0, true}, Case{7, 3, true}, Case{9, 0, false}}) {
    structure([&](IOTransaction*, QVPhysicalTable* p) {
      EXPECT_EQ(qvixSetDiskZone(p->indexSet, c.zone, c.old), c.moved) << c.zone << " " << c.old;
    });
  }
}

// A first index file whose header is damaged refuses the table with a
// message: the set is not opened empty, which would let the table forget
// its index files.
TEST_F(StoredExpandedIndex, DamagedFirstHeaderRefusesTheTable) {
  change(true, [](QVTTableHandle* h) { insert(h, someRows(5)); });
  change(true, [](QVTTableHandle* h) {
    ASSERT_TRUE(qvtConnectTable(h, 1));
    qvptLock(h->physical);
    QVExpandedColumnIndex* m = reinterpret_cast<QVExpandedIndexSet*>(h->physical->indexSet)->members[0];
    uint8_t count[4];
    store_be32(count, 5000);  // more key columns than an index can have
    EXPECT_TRUE(IOWrite(m->ioFile, kQVExpandedHeaderColumnCount, count, 4));
    qvptUnlock(h->physical);
    h->changed = 1;
    h->transaction->changed = 1;
  });
  reopen();
  QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvtOpenTable(t, id_, 0), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("bad key column count"), std::string::npos) << log;
  EXPECT_NE(log.find("its index set cannot be opened"), std::string::npos) << log;
  qvtRollbackTransaction(t);
}

// Column numbers above a dropped column move down in every member.
TEST_F(StoredExpandedIndex, ColumnDroppedRenumbersKeyColumns) {
  read([](QVPhysicalTable* p) {
    qvixColumnDropped(p->indexSet, 0);
    QVIndexMember* m = qvixFindIndex(p->indexSet, kByName);
    ASSERT_EQ(qvixColumnCount(m), 2u);
    EXPECT_EQ(qvixColumns(m)[0], 0u);
    EXPECT_EQ(qvixColumns(m)[1], 0u);  // column 0 itself stays: its index is dropped first
  });
}

}  // namespace
