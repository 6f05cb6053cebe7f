// In-core indexes of temporary tables: order by key then row id, entering
// and leaving with row updates, equal-row lookup for DISTINCT, the
// selection cache and its lifetime, index creation, and id sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KSVoidBTree.h"
#include "QVTIdSet.h"
#include "QVTIncoreIndex.h"
#include "QVTRowSet.h"
#include "TemporaryTable.h"

namespace {

using qvttest::TemporaryTable;

// Key column lists for makeIndex. They are static arrays, so the same pointer can also name the
// changed column in a row update.
const uint32_t kFirstColumn[] = {0};
const uint32_t kSecondColumn[] = {1};

// Goes through the public creation call and then looks the index up by id, so a caller gets the
// in-core object whose tree and cache it can inspect. Call it before the table has rows: the death
// test at the end shows that creation aborts otherwise.
QVTIncoreIndex* makeIndex(TemporaryTable& t, uint32_t id, const uint32_t* columns, uint32_t count = 1) {
  EXPECT_EQ(qvtCreateIndex(t.table, id, count, columns, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1);
  return qvtiFindIndex(t.table, id);
}

// (key of column 0, row id) of every row, in index order.
std::vector<std::pair<uint32_t, uint32_t>> walk(QVTIncoreIndex* index) {
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // A seek with no key items stops at the first row of the index. When it finds none the loop does
  // not start, and an empty index gives an empty vector.
  for (QVTRow* row = qvtiSeekKey(index, 0, nullptr) ? qvtiCurrentRow(index) : nullptr; row;
       row = qvtiNextRow(index))
    seen.emplace_back(load_be32(qvtColumnValue(row, 0)), qvtRowId(row));
  return seen;
}

// Ending the row update is what puts the row into the table's indexes. A row from insert alone
// stays out of them, which the FindEqualRow tests rely on.
QVTRow* enter(TemporaryTable& t, std::initializer_list<uint32_t> values) {
  QVTRow* row = t.insert(values);
  EXPECT_TRUE(qvtEndRowUpdate(row));
  return row;
}

TEST(IncoreIndexes, EqualKeysStayApartInRowIdOrder) {
  TemporaryTable t;
  QVTIncoreIndex* index = makeIndex(t, 7, kFirstColumn);
  ASSERT_NE(index, nullptr);
  // Row ids count from 0 in insertion order, so key 5 belongs to rows 0, 2 and 4, key 3 to row 1
  // and key 1 to row 3.
  for (uint32_t key : {5, 3, 5, 1, 5}) enter(t, {key});
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(walk(index), (std::vector<P>{{1, 3}, {3, 1}, {5, 0}, {5, 2}, {5, 4}}));

  uint8_t five[4], four[4];
  store_be32(five, 5);
  store_be32(four, 4);
  const QVTKeyItem fiveKey[] = {{five, 4}}, fourKey[] = {{four, 4}};
  ASSERT_TRUE(qvtiSeekKey(index, 1, fiveKey));
  EXPECT_EQ(qvtRowId(qvtiCurrentRow(index)), 0u);  // the first row of the key
  // A missed seek answers false but still leaves a position: 4 falls between 3 and 5, so the
  // current row is the first one with key 5.
  EXPECT_FALSE(qvtiSeekKey(index, 1, fourKey));
  EXPECT_EQ(qvtRowId(qvtiCurrentRow(index)), 0u);  // where the key would sort
  // Seeking past a key stops at the first row with a greater key. Past 4 that is again row 0; past
  // 5 there is none, and the current row is null.
  qvtiSeekPastKey(index, 1, fourKey);
  EXPECT_EQ(qvtRowId(qvtiCurrentRow(index)), 0u);
  qvtiSeekPastKey(index, 1, fiveKey);
  EXPECT_EQ(qvtiCurrentRow(index), nullptr);
  ASSERT_TRUE(qvtiSeekLast(index));
  EXPECT_EQ(qvtRowId(qvtiCurrentRow(index)), 4u);
  uint32_t count = 0;
  EXPECT_EQ(qvtiKeyColumns(index, &count)[0], 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(qvtiFindIndex(t.table, 8), nullptr);
}

TEST(IncoreIndexes, UpdatesMoveRowsOnlyInIndexesOfChangedColumns) {
  TemporaryTable t(3, 2);  // mode 3: caches are kept
  QVTIncoreIndex* first = makeIndex(t, 1, kFirstColumn);
  QVTIncoreIndex* second = makeIndex(t, 2, kSecondColumn);
  QVTRow* a = enter(t, {1, 10});
  QVTRow* b = enter(t, {2, 20});
  EXPECT_EQ(ksvbCount(first->tree), 2);
  EXPECT_EQ(ksvbCount(second->tree), 2);

  // The rows are entered before the set is stored, because a row entering an index drops the
  // caches. Ten rows is the smallest set the cache takes.
  QVTRowSet* cached = qvtrsNew(t.table);
  for (uint32_t i = 0; i < 10; i++) qvtrsAddRow(cached, enter(t, {100 + i, 100 + i}));
  const QVTKeyItem none[] = {{nullptr, 0}};
  qvtiSelectCacheStore(first, QVTGreater, 1, none, cached);
  qvtiSelectCacheStore(second, QVTGreater, 1, none, cached);
  // One reference is the test's own and each of the two indexes holds one more.
  EXPECT_EQ(qvtrsRetainCount(cached), 3u);

  // Column 1 changes: the row leaves the second index only, and every cache goes.
  ASSERT_TRUE(qvtBeginRowUpdateColumns(a, 1, kSecondColumn));
  EXPECT_EQ(qvtrsRetainCount(cached), 1u);
  // Both trees held a, b and the ten rows of the set, 12 in all. Only the second gives up a while
  // its column 1 is being changed.
  EXPECT_EQ(ksvbCount(first->tree), 12);
  EXPECT_EQ(ksvbCount(second->tree), 11);
  uint8_t thirty[4];
  store_be32(thirty, 30);
  ASSERT_TRUE(qvtSetColumnValue(a, 1, thirty, 4));
  // The end of the update names the same columns as its start, so the row returns to exactly the
  // index it left, now under key 30.
  ASSERT_TRUE(qvtEndRowUpdateColumns(a, 1, kSecondColumn));
  EXPECT_EQ(ksvbCount(second->tree), 12);
  const QVTKeyItem key30[] = {{thirty, 4}};
  ASSERT_TRUE(qvtiSeekKey(second, 1, key30));
  EXPECT_EQ(qvtiCurrentRow(second), a);

  // A deleted row leaves every index.
  ASSERT_TRUE(qvtMarkRowDeleted(b));
  EXPECT_EQ(ksvbCount(first->tree), 11);
  EXPECT_EQ(ksvbCount(second->tree), 11);
  qvtrsRelease(cached);
}

TEST(IncoreIndexes, KeyColumnsModifiedReadsTheBitmapFromTheTop) {
  // Forty columns need two 32-bit words of modified bits, so that column 33 lies in the second
  // one.
  TemporaryTable t(1, 0, 40);
  const uint32_t columns[] = {33};
  QVTIncoreIndex* index = makeIndex(t, 1, columns);
  QVTRow* row = qvtInsertRow(t.table);
  row->modified[0] = row->modified[1] = 0;
  EXPECT_FALSE(qvtiKeyColumnsModified(index, row));
  // Column 33 is bit 1 of word 1 counted from the top: 0x80000000 >> 1 = 0x40000000. Code that
  // counted from the bottom would take 0x00000002 for it, which the last check rules out.
  row->modified[1] = 0x40000000;  // column 33
  EXPECT_TRUE(qvtiKeyColumnsModified(index, row));
  row->modified[1] = 0x00000002;  // column 62 by the other bit order
  EXPECT_FALSE(qvtiKeyColumnsModified(index, row));
}

TEST(IncoreIndexes, FindEqualRowEntersOneRowPerKey) {
  TemporaryTable t;
  QVTIncoreIndex* index = makeIndex(t, 1, kFirstColumn);
  constexpr uint32_t kRows = 100000, kKeys = 1000;
  uint32_t entered = 0;
  for (uint32_t i = 0; i < kRows; i++) {
    // 7919 shares no factor with 1000, so every run of 1000 rows meets each key once (0, 919, 838
    // and so on). The first 1000 rows are entered and the other 99000 find an equal. Column 1 is
    // different in each row, so a match can only come from the key column.
    QVTRow* row = t.insert({(i * 7919) % kKeys, i});
    QVTRow* equal = qvtFindEqualRow(row, 1);
    if (!equal) {
      entered++;
    } else {
      ASSERT_EQ(load_be32(qvtColumnValue(equal, 0)), (i * 7919) % kKeys);
      // The row found was entered earlier, so its id is strictly smaller; a row must not be
      // reported as its own equal.
      ASSERT_LT(qvtRowId(equal), qvtRowId(row));
      qvtReleaseRow(equal);
    }
    qvtReleaseRow(row);
  }
  EXPECT_EQ(entered, kKeys);
  EXPECT_EQ(ksvbCount(index->tree), int32_t(kKeys));
  // Without enter nothing new goes in.
  QVTRow* row = t.insert({kKeys + 1});
  // Null is also the answer when a row has just been entered, so only the unchanged count shows
  // that this one was left out. Key 1001 is outside the 0 to 999 used above.
  EXPECT_EQ(qvtFindEqualRow(row, 0), nullptr);
  EXPECT_EQ(ksvbCount(index->tree), int32_t(kKeys));
}

TEST(IncoreIndexes, FindEqualRowAsksEveryIndexInTurn) {
  TemporaryTable t;
  makeIndex(t, 1, kFirstColumn);
  QVTIncoreIndex* second = makeIndex(t, 2, kSecondColumn);
  QVTRow* a = t.insert({1, 2});
  // No equal exists yet in either index, so a is entered, and the second index can offer it when b
  // is looked up.
  EXPECT_EQ(qvtFindEqualRow(a, 1), nullptr);
  QVTRow* b = t.insert({3, 2});  // equal only in the second index
  // The row found is retained for the caller, like any getter's.
  const uint32_t before = qvttest::rowRetains(a);
  EXPECT_EQ(qvtFindEqualRow(b, 1), a);
  EXPECT_EQ(qvttest::rowRetains(a), before + 1);
  qvtReleaseRow(a);
  EXPECT_EQ(qvttest::rowRetains(a), before);
  // Finding a in the second index keeps b out of it: the tree still holds one row.
  EXPECT_EQ(ksvbCount(second->tree), 1);
}

TEST(IncoreIndexes, FindEqualRowAfterCancellation) {
  TemporaryTable t;
  QVTIncoreIndex* index = makeIndex(t, 1, kFirstColumn);
  QVTRow* row = t.insert({1});
  // The flag is set after the insert, so the cancellation meets the lookup and not the making of
  // the row.
  t.cancel = 1;
  // Null here does not mean that the row is new. A caller has to look at the transaction to tell a
  // cancelled lookup from one that found no equal.
  EXPECT_EQ(qvtFindEqualRow(row, 1), nullptr);
  EXPECT_EQ(qvtErrorCode(t.transaction), int32_t(QVTErrorCancelled));
  EXPECT_FALSE(qvtTransactionOk(t.transaction));
  EXPECT_EQ(ksvbCount(index->tree), 0);
  // The inner lookup refuses too once the transaction has failed, even though it is asked to enter
  // the row.
  EXPECT_EQ(qvtiFindOrEnterRow(t.table, row, 1), nullptr);
  EXPECT_EQ(ksvbCount(index->tree), 0);
}

// Fixture with a table in mode 3, where selections are cached, and one index on column 0. The
// tests follow the cache's hold on a set through its retain count: 1 is the test's own reference,
// and each index that caches the set adds one.
class SelectionCache : public testing::Test {
 protected:
  SelectionCache() : t_(3, 2) { index_ = makeIndex(t_, 1, kFirstColumn); }
  // The rows get no column values, because the cache looks at the number of rows and does not
  // check that they match the key. The caller owns one reference to the set returned.
  QVTRowSet* setOfSize(uint32_t rows) {
    QVTRowSet* set = qvtrsNew(t_.table);
    for (uint32_t i = 0; i < rows; i++) {
      QVTRow* row = qvtInsertRow(t_.table);
      qvtrsAddRow(set, row);
      qvtReleaseRow(row);
    }
    return set;
  }
  // The item points into bytes_, so a later call overwrites the key an earlier one returned. Tests
  // that need two keys at once use arrays of their own.
  QVTKeyItem key(uint32_t value) {
    store_be32(bytes_, value);
    return {bytes_, 4};
  }

  TemporaryTable t_;
  QVTIncoreIndex* index_;
  uint8_t bytes_[4];
};

TEST_F(SelectionCache, KeepsSetsOfTenTo999Rows) {
  const std::pair<uint32_t, bool> cases[] = {{9, false}, {10, true}, {999, true}, {1000, false}};
  for (auto [rows, kept] : cases) {
    SCOPED_TRACE(rows);
    QVTRowSet* set = setOfSize(rows);
    // Each size gets its own key, so a set kept for one case cannot be found in the next.
    const QVTKeyItem k[] = {key(rows)};
    qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);
    QVTRowSet* found = qvtiSelectCacheFind(index_, QVTEqual, 1, k);
    EXPECT_EQ(found, kept ? set : nullptr);
    // A kept set has three holders: the test, the cache and the reference that the find handed
    // out. A refused one has only the test's.
    EXPECT_EQ(qvtrsRetainCount(set), kept ? 3u : 1u);
    qvtrsRelease(found);
    qvtrsRelease(set);
  }
}

TEST_F(SelectionCache, EntriesAreKeyedByCodeCountAndBytes) {
  QVTRowSet* set = setOfSize(12);
  // A non-null pointer with length 0 is an empty value, while a null pointer is NULL. The cache
  // must keep the two apart.
  uint8_t empty[1] = {0};
  const QVTKeyItem stored[] = {key(5), {nullptr, 0}};
  qvtiSelectCacheStore(index_, QVTEqual, 2, stored, set);
  uint8_t five[4], six[4];
  // The same bytes as the stored key but at another address, so a hit shows that contents are
  // compared and not pointers.
  store_be32(five, 5);
  store_be32(six, 6);
  struct Case {
    const char* name;
    uint32_t code, count;
    QVTKeyItem items[2];
    bool hit;
  };
  const Case cases[] = {
      {"same", QVTEqual, 2, {{five, 4}, {nullptr, 0}}, true},
      {"other code", QVTLess, 2, {{five, 4}, {nullptr, 0}}, false},
      {"fewer items", QVTEqual, 1, {{five, 4}, {nullptr, 0}}, false},
      {"other bytes", QVTEqual, 2, {{six, 4}, {nullptr, 0}}, false},
      {"shorter", QVTEqual, 2, {{five, 3}, {nullptr, 0}}, false},
      {"empty is not NULL", QVTEqual, 2, {{five, 4}, {empty, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTRowSet* found = qvtiSelectCacheFind(index_, c.code, c.count, c.items);
    EXPECT_EQ(found, c.hit ? set : nullptr);
    qvtrsRelease(found);
  }
  // A second store under the same key replaces the set.
  QVTRowSet* other = setOfSize(11);
  // The replaced set loses the cache's reference and returns to 1; the new one has the test's and
  // the cache's, 2.
  qvtiSelectCacheStore(index_, QVTEqual, 2, stored, other);
  EXPECT_EQ(qvtrsRetainCount(set), 1u);
  EXPECT_EQ(qvtrsRetainCount(other), 2u);
  qvtrsRelease(set);
  qvtrsRelease(other);
}

TEST_F(SelectionCache, ChangedSetsAreNotServed) {
  using Change = void (*)(QVTRowSet* set, QVTRowSet* extra);
  // Extra holds freshly inserted rows that are not in the set, so the subtraction takes nothing
  // out, yet the set still counts as changed.
  const std::pair<const char*, Change> changes[] = {
      {"union", [](QVTRowSet* set, QVTRowSet* extra) { qvtrsRelease(qvtrsUnion(set, extra)); }},
      {"removal", [](QVTRowSet* set, QVTRowSet*) {
         // The removal acts on the set's current row, so the set is positioned first.
         qvtrsFirst(set);
         qvtrsRemoveCurrent(set);
       }},
      {"subtract", [](QVTRowSet* set, QVTRowSet* extra) { qvtrsRelease(qvtrsSubtract(set, extra)); }},
  };
  for (auto [name, change] : changes) {
    SCOPED_TRACE(name);
    QVTRowSet* set = setOfSize(20);
    QVTRowSet* extra = setOfSize(2);
    const QVTKeyItem k[] = {key(1)};
    qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);
    EXPECT_EQ(set->changed, 0u);
    change(set, extra);
    EXPECT_EQ(qvtiSelectCacheFind(index_, QVTEqual, 1, k), nullptr);
    // Storing accepts the set in its new state. It has 22, 19 or 20 rows by now, still within the
    // sizes the cache keeps.
    qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);  // stored again: served again
    QVTRowSet* found = qvtiSelectCacheFind(index_, QVTEqual, 1, k);
    EXPECT_EQ(found, set);
    qvtrsRelease(found);
    qvtrsRelease(extra);
    qvtrsRelease(set);
  }
}

TEST_F(SelectionCache, RowsEnteringOrLeavingDropEveryCache) {
  QVTIncoreIndex* second = makeIndex(t_, 2, kSecondColumn);
  QVTRowSet* set = setOfSize(10);
  const QVTKeyItem k[] = {key(1)};
  using Step = void (*)(QVTTableHandle* table, QVTRow* row);
  const std::pair<const char*, Step> steps[] = {
      {"enter", [](QVTTableHandle* table, QVTRow* row) { qvtiEnterRow(table, row, 0, nullptr); }},
      {"remove", [](QVTTableHandle* table, QVTRow* row) { qvtiRemoveRow(table, row, 0, nullptr); }},
      {"remove, other column", [](QVTTableHandle* table, QVTRow* row) {
         // Neither index has column 5 in its key, so no row has to leave a tree; the caches are
         // dropped all the same.
         const uint32_t none[] = {5};
         qvtiRemoveRow(table, row, 1, none);
       }},
  };
  QVTRow* row = t_.insert({1, 1});
  for (auto [name, step] : steps) {
    SCOPED_TRACE(name);
    qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);
    qvtiSelectCacheStore(second, QVTEqual, 1, k, set);
    EXPECT_EQ(qvtrsRetainCount(set), 3u);
    step(t_.table, row);
    EXPECT_EQ(qvtrsRetainCount(set), 1u);
    EXPECT_EQ(qvtiSelectCacheFind(index_, QVTEqual, 1, k), nullptr);
  }
  // Once disabled, nothing is cached any more.
  qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);
  // This works on all the indexes of the table at once: it lets go of what they cache and makes
  // later stores do nothing.
  qvtiDisableCaching(t_.table->incoreIndexes);
  EXPECT_EQ(qvtrsRetainCount(set), 1u);
  qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);
  EXPECT_EQ(qvtrsRetainCount(set), 1u);
  qvtrsRelease(set);
  // Cached sets left at the transaction's end go with it.
  QVTRowSet* left = setOfSize(10);
  qvtiSelectCacheStore(second, QVTEqual, 1, k, left);
  qvtrsRelease(left);
}

// A commit's first phase ends caching: what it held is let go, and a
// selection stored afterwards is not kept.
TEST_F(SelectionCache, CommitPhaseOneDropsAndStopsCaching) {
  QVTRowSet* set = setOfSize(10);
  const QVTKeyItem k[] = {key(1)};
  qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);
  EXPECT_EQ(qvtrsRetainCount(set), 2u);
  qvtCommitPhase1(t_.transaction);
  EXPECT_EQ(qvtrsRetainCount(set), 1u);
  qvtiSelectCacheStore(index_, QVTEqual, 1, k, set);
  EXPECT_EQ(qvtiSelectCacheFind(index_, QVTEqual, 1, k), nullptr);
  qvtrsRelease(set);
  qvtEndTransaction(t_.transaction, 0);
  // The test has ended the transaction itself, so the fixture's table must not keep a pointer to
  // it.
  t_.transaction = nullptr;
}

TEST(IncoreIndexes, NoCachingOutsideModes3And4) {
  TemporaryTable t;
  QVTIncoreIndex* index = makeIndex(t, 1, kFirstColumn);
  QVTRowSet* set = qvtrsNew(t.table);
  // Ten rows would be enough for the cache, so the miss below comes from the table's mode and not
  // from the size of the set.
  for (uint32_t i = 0; i < 10; i++) qvtrsAddRow(set, qvtInsertRow(t.table));
  qvtiSelectCacheStore(index, QVTEqual, 0, nullptr, set);
  EXPECT_EQ(qvtiSelectCacheFind(index, QVTEqual, 0, nullptr), nullptr);
  qvtrsRelease(set);
}

TEST(IncoreIndexesDeathTest, Fatal) {
  TemporaryTable t;
  makeIndex(t, 1, kFirstColumn);
  // The table already has its in-core index structure from makeIndex, and making it a second time
  // aborts. Each death statement runs in a child process, so the table here stays usable for the
  // next one.
  EXPECT_DEATH(qvtiCreateIndex(t.table), "qvtiCreateIndex");
  // Releasing the row only gives up the caller's hold. It still counts as a row of the table,
  // which is what the creation below refuses.
  qvtReleaseRow(t.insert({1}));
  EXPECT_DEATH(qvtCreateIndex(t.table, 2, 1, kSecondColumn, 0, 0, 0, 0, nullptr, nullptr, nullptr),
               "Cannot create an incore index for a table with rows");
}

TEST(IdSets, PrintFormat) {
  struct Case {
    std::vector<int32_t> values;
    const char* printed;
  };
  const Case cases[] = {
      {{7, 3}, "ids    2 {3,7}\n"},
      {{}, "ids    0 {}\n"},
      {{5, -2, 12345}, "ids    3 {-2,5,12345}\n"},
  };
  for (const Case& c : cases) {
    QVTIdSet* set = qvtIdSetNew();
    for (int32_t v : c.values) qvtIdSetAdd(set, v);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    qvtIdSetPrint("ids", set, out);
    // The stream's buffer and size are only settled once it is flushed or closed, so close it
    // before reading them. The buffer is then the caller's to free.
    fclose(out);
    EXPECT_EQ(std::string(text, size), c.printed);
    free(text);
    qvtIdSetFree(set);
  }
}

TEST(IdSets, MatchStdSet) {
  QVTIdSet* ids = qvtIdSetNew();
  std::set<int32_t> model;
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(3);
  // Every 97th step uses INT32_MIN when i is even and 0x40000000 when it is odd; the others draw
  // from -1000 to 1999. With 20000 steps over so few values, adds, removes and finds meet both
  // present and absent ones.
  for (int i = 0; i < 20000; i++) {
    // 0 and the extremes are values like any other.
    const int32_t v = i % 97 == 0 ? int32_t(0x80000000u >> (i % 2)) : int32_t(random() % 3000) - 1000;
    switch (random() % 3) {
      case 0: ASSERT_EQ(qvtIdSetAdd(ids, v), model.insert(v).second); break;
      case 1: ASSERT_EQ(qvtIdSetRemove(ids, v), model.erase(v) == 1); break;
      default:
        ASSERT_EQ(qvtIdSetFind(ids, v), model.count(v) == 1);
        if (model.count(v)) {
          // A successful find also moves the set's position to the value. After a miss the
          // position is not checked.
          ASSERT_EQ(qvtIdSetCurrent(ids), v);
        }
    }
  }
  ASSERT_EQ(qvtIdSetCount(ids), int32_t(model.size()));
  std::vector<int32_t> walked;
  // The walk has to be ascending by signed value, as std::set orders its elements.
  for (bool more = qvtIdSetFirst(ids); more; more = qvtIdSetNext(ids)) walked.push_back(qvtIdSetCurrent(ids));
  EXPECT_EQ(walked, std::vector<int32_t>(model.begin(), model.end()));
  qvtIdSetFree(ids);
}

TEST(IdSets, DefaultReportCallback) {
  QVTIdSet* ids = qvtIdSetNew();
  // Without the duplicate flag only the last argument, the row itself, is added: 4 goes in and 8
  // does not. With the flag, both 9 and 5 are added, making three.
  EXPECT_EQ(qvtIdSetReport(ids, 1, 0, 8, 4), 0);  // the NULL flag is ignored
  EXPECT_EQ(qvtIdSetCount(ids), 1);
  EXPECT_TRUE(qvtIdSetFind(ids, 4));
  EXPECT_EQ(qvtIdSetReport(ids, 0, 1, 9, 5), 0);  // a duplicate reports both rows
  EXPECT_TRUE(qvtIdSetFind(ids, 9));
  EXPECT_TRUE(qvtIdSetFind(ids, 5));
  EXPECT_EQ(qvtIdSetCount(ids), 3);
  qvtIdSetFree(ids);
}

}  // namespace
