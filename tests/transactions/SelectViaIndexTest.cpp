// Selection through indexes over every table kind: what a transaction sees
// of its own deletes, key changes and inserts, the relation codes and their
// NULL rules, ranges, prefixes, MIN and MAX, the selection cache,
// cancellation and the fatal diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "IndexedTable.h"
#include "QVTIncoreIndex.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"

namespace {

using qvttest::IndexedTable;
using qvttest::KeyBytes;
using qvttest::kIndexA;
using qvttest::kIndexBA;
using qvttest::kIndexT;
using qvttest::TableKind;
using qvttest::Values;
using Ids = std::vector<uint32_t>;


// Rows 0 to 9: a = 10 x id, b = id mod 3, t = "name<id>".
std::vector<Values> tenRows() {
  std::vector<Values> rows;
  for (int32_t i = 0; i < 10; ++i) rows.push_back({i * 10, i % 3, "name" + std::to_string(i)});
  return rows;
}

Ids selectA(IndexedTable& t, uint32_t code, int32_t a) {
  const KeyBytes key(a);
  const QVTKeyItem item = key.item();
  return qvttest::idsOf(qvtSelectViaIndex(t.handle(), code, kIndexA, 1, &item, nullptr));
}
int32_t existsA(IndexedTable& t, int32_t a) {
  const KeyBytes key(a);
  const QVTKeyItem item = key.item();
  return qvtExistsViaIndex(t.handle(), kIndexA, 1, &item);
}
uint32_t fetchA(IndexedTable& t, int32_t a) {
  const KeyBytes key(a);
  const QVTKeyItem item = key.item();
  QVTRow* row = qvtFetchViaIndex(t.handle(), kIndexA, 1, &item);
  return row ? qvtRowId(row) : QVTNoRow;
}

class Selection : public testing::TestWithParam<TableKind> {};

// Each transaction kind sees its own deletes, key changes and inserts the
// same way, whether the row was stored before or is its own.
TEST_P(Selection, EqualLookupsSeeTheTransactionsOwnChanges) {
  struct TransactionKind {
    const char* name;
    uint32_t isolation, discipline;
  };
  for (const TransactionKind& k : {TransactionKind{"level 2 optimistic", 2, QVTDisciplineOptimistic},
                                   TransactionKind{"level 3 locking", 3, QVTDisciplineLocking}}) {
    SCOPED_TRACE(k.name);
    IndexedTable t(GetParam(), k.isolation, k.discipline);
    t.load(tenRows());

    // Untouched rows are found on the stored side (or the in-core one).
    EXPECT_EQ(selectA(t, QVTEqual, 70), Ids{7});
    EXPECT_EQ(existsA(t, 70), 1);
    EXPECT_EQ(fetchA(t, 70), 7u);
    EXPECT_EQ(existsA(t, 71), 0);
    EXPECT_EQ(fetchA(t, 71), QVTNoRow);

    t.remove(3);
    EXPECT_EQ(selectA(t, QVTEqual, 30), Ids{});
    EXPECT_EQ(existsA(t, 30), 0);
    EXPECT_EQ(fetchA(t, 30), QVTNoRow);

    // A key moved from 40 to 45 is found under its new key only.
    t.update(4, {45, 1, "name4"});
    EXPECT_EQ(selectA(t, QVTEqual, 45), Ids{4});
    EXPECT_EQ(existsA(t, 45), 1);
    EXPECT_EQ(fetchA(t, 45), 4u);
    EXPECT_EQ(selectA(t, QVTEqual, 40), Ids{});
    EXPECT_EQ(existsA(t, 40), 0);
    EXPECT_EQ(fetchA(t, 40), QVTNoRow);

    // A key moved onto an existing one, and a change of other columns only.
    t.update(5, {70, 2, "name5"});
    t.update(6, {60, 0, "renamed"});
    const uint32_t added = t.insert({70, 0, "new"});
    EXPECT_EQ(selectA(t, QVTEqual, 70), (Ids{5, 7, added}));
    EXPECT_EQ(selectA(t, QVTEqual, 60), Ids{6});
    EXPECT_EQ(selectA(t, QVTEqual, 50), Ids{});

    // A deleted new row and a deleted moved row are gone too.
    t.remove(added);
    t.remove(4);
    EXPECT_EQ(selectA(t, QVTEqual, 70), (Ids{5, 7}));
    EXPECT_EQ(selectA(t, QVTEqual, 45), Ids{});
    EXPECT_EQ(existsA(t, 45), 0);
  }
}

// Lookups on a leading part of a two-column key, and on all of it.
TEST_P(Selection, EqualLookupsOnLeadingColumns) {
  IndexedTable t(GetParam());
  t.load(tenRows());
  t.update(2, {20, 0, "name2"});  // b moved from 2 to 0
  const KeyBytes zero(0), sixty(60), twenty(20);
  const QVTKeyItem bOnly[] = {zero.item()};
  EXPECT_EQ(qvttest::idsOf(qvtSelectViaIndex(t.handle(), QVTEqual, kIndexBA, 1, bOnly, nullptr)),
            (Ids{0, 2, 3, 6, 9}));
  const QVTKeyItem both[] = {zero.item(), sixty.item()};
  EXPECT_EQ(qvttest::idsOf(qvtSelectViaIndex(t.handle(), QVTEqual, kIndexBA, 2, both, nullptr)), Ids{6});
  const QVTKeyItem moved[] = {zero.item(), twenty.item()};
  EXPECT_EQ(qvtExistsViaIndex(t.handle(), kIndexBA, 2, moved), 1);
  const std::string name = "name8";
  const QVTKeyItem text[] = {{name.data(), uint32_t(name.size())}};
  QVTRow* row = qvtFetchViaIndex(t.handle(), kIndexT, 1, text);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(qvtRowId(row), 8u);
}

// A given set receives the rows and comes back as it is.
TEST_P(Selection, AGivenSetIsFilledAndReturned) {
  IndexedTable t(GetParam());
  t.load(tenRows());
  QVTRowSet* given = qvtrsNew(t.handle());
  const KeyBytes ten(10), ninety(90);
  const QVTKeyItem a[] = {ten.item()}, b[] = {ninety.item()};
  EXPECT_EQ(qvtSelectViaIndex(t.handle(), QVTEqual, kIndexA, 1, a, given), given);
  EXPECT_EQ(qvtSelectViaIndex(t.handle(), QVTEqual, kIndexA, 1, b, given), given);
  EXPECT_EQ(qvttest::idsOf(given), (Ids{1, 9}));
}

// Rows stored before the transaction, then its own: a key moved, NULLs in
// every column, equal keys on both sides.
//   id  a     b     t
//   0   40    1     apple     (a was 10)
//   1   20    1     apricot
//   2   NULL  1     banana
//   3   30    2     cherry
//   4   20    NULL  NULL
//   5   NULL  NULL  avocado
//   6   20    2     apron     (the transaction's own)
//   7   NULL  1     berry     (the transaction's own)
void loadMixed(IndexedTable& t) {
  t.load({{10, 1, "apple"},
          {20, 1, "apricot"},
          {std::nullopt, 1, "banana"},
          {30, 2, "cherry"},
          {20, std::nullopt, std::nullopt},
          {std::nullopt, std::nullopt, "avocado"}});
  ASSERT_EQ(t.insert({20, 2, "apron"}), 6u);
  ASSERT_EQ(t.insert({std::nullopt, 1, "berry"}), 7u);
  t.update(0, {40, 1, "apple"});
}

using Key = std::vector<std::optional<int32_t>>;

struct KeyItems {
  std::vector<KeyBytes> bytes;
  std::vector<QVTKeyItem> items;
  explicit KeyItems(const Key& key) {
    bytes.reserve(key.size());
    for (const auto& v : key) {
      bytes.emplace_back(v.value_or(0));
      items.push_back(v ? bytes.back().item() : QVTKeyItem{nullptr, 0});
    }
  }
};

TEST_P(Selection, RelationCodesAndTheirNullRules) {
  struct Case {
    const char* name;
    uint32_t code, index;
    Key key;
    Ids expected;
  };
  const std::optional<int32_t> null;
  const Case cases[] = {
      {"a < 30 leaves out NULL", QVTLess, kIndexA, {30}, {1, 4, 6}},
      {"a <= 30", QVTLessOrEqual, kIndexA, {30}, {1, 3, 4, 6}},
      {"a = 20 on both sides", QVTEqual, kIndexA, {20}, {1, 4, 6}},
      {"a <> 20 keeps NULL", QVTNotEqual, kIndexA, {20}, {0, 2, 3, 5, 7}},
      {"a >= 30", QVTGreaterOrEqual, kIndexA, {30}, {0, 3}},
      {"a > 20 passes the equal keys", QVTGreater, kIndexA, {20}, {0, 3}},
      {"a > 40 is empty", QVTGreater, kIndexA, {40}, {}},
      {"a = NULL meets the NULL keys", QVTEqual, kIndexA, {null}, {2, 5, 7}},
      {"a <= NULL is empty", QVTLessOrEqual, kIndexA, {null}, {}},
      {"b = 1 on a leading column", QVTEqual, kIndexBA, {1}, {0, 1, 2, 7}},
      {"b = 1, a < 40", QVTLess, kIndexBA, {1, 40}, {1}},
      {"b = 1, a <= 20", QVTLessOrEqual, kIndexBA, {1, 20}, {1}},
      {"b = 1, a <> 20 stays in b = 1", QVTNotEqual, kIndexBA, {1, 20}, {0, 2, 7}},
      {"b = 1, a > 20", QVTGreater, kIndexBA, {1, 20}, {0}},
      {"b = 2, a >= 20", QVTGreaterOrEqual, kIndexBA, {2, 20}, {3, 6}},
      {"b = NULL, a < 100: the NULL leading column is left out", QVTLess, kIndexBA, {null, 100}, {}},
      {"b = NULL, a <> 20 keeps it", QVTNotEqual, kIndexBA, {null, 20}, {5}},
  };
  IndexedTable t(GetParam());
  loadMixed(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyItems key(c.key);
    const uint32_t n = uint32_t(key.items.size());
    EXPECT_EQ(qvttest::idsOf(qvtSelectViaIndex(t.handle(), c.code, c.index, n, key.items.data(), nullptr)),
              c.expected);
    EXPECT_EQ(qvtErrorCode(t.transaction()), 0);
    if (c.code == QVTEqual) {
      EXPECT_EQ(qvtExistsViaIndex(t.handle(), c.index, n, key.items.data()), c.expected.empty() ? 0 : 1);
      QVTRow* row = qvtFetchViaIndex(t.handle(), c.index, n, key.items.data());
      EXPECT_EQ(row != nullptr, !c.expected.empty());
      if (row) {
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), qvtRowId(row)), c.expected.end());
      }
    }
  }
}

TEST_P(Selection, RangesBetweenTwoBounds) {
  struct Case {
    const char* name;
    uint32_t index, lowerCode;
    int32_t inclusive;
    Key key;
    int32_t upper;
    Ids expected;
  };
  const Case cases[] = {
      {"20 <= a <= 30", kIndexA, QVTGreaterOrEqual, 1, {20}, 30, {1, 3, 4, 6}},
      {"20 < a < 40", kIndexA, QVTGreater, 0, {20}, 40, {3}},
      {"20 < a < 20 is empty", kIndexA, QVTGreater, 0, {20}, 20, {}},
      {"20 <= a <= 20", kIndexA, QVTGreaterOrEqual, 1, {20}, 20, {1, 4, 6}},
      {"20 <= a < 20 is empty", kIndexA, QVTGreaterOrEqual, 0, {20}, 20, {}},
      {"40 <= a <= 30 is empty", kIndexA, QVTGreaterOrEqual, 1, {40}, 30, {}},
      {"15 < a <= 1000", kIndexA, QVTGreater, 1, {15}, 1000, {0, 1, 3, 4, 6}},
      {"b = 1, 20 < a <= 40", kIndexBA, QVTGreater, 1, {1, 20}, 40, {0}},
      {"b = 2, 0 <= a < 30", kIndexBA, QVTGreaterOrEqual, 0, {2, 0}, 30, {6}},
  };
  IndexedTable t(GetParam());
  loadMixed(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyItems key(c.key);
    const KeyBytes upper(c.upper);
    const QVTKeyItem upperItem = upper.item();
    EXPECT_EQ(qvttest::idsOf(qvtSelectRangeViaIndex(t.handle(), c.index, c.lowerCode, c.inclusive,
                                                    uint32_t(key.items.size()), key.items.data(), &upperItem,
                                                    nullptr)),
              c.expected);
  }
}

// A LIKE matcher over a fixed leading part and a fixed ending: stops at the
// first value past every value that begins with the leading part.
struct Like {
  std::string prefix, suffix;
};
int likeMatcher(int32_t, const uint8_t* first, const uint8_t* end, void* pattern, void*, int) {
  const auto* like = static_cast<const Like*>(pattern);
  if (!first) return 1;
  const std::string value(reinterpret_cast<const char*>(first), size_t(end - first));
  const int c = value.compare(0, like->prefix.size(), like->prefix);
  if (c > 0) return 2;
  if (c < 0) return 1;
  const bool ends = value.size() >= like->prefix.size() + like->suffix.size() &&
                    value.compare(value.size() - like->suffix.size(), like->suffix.size(), like->suffix) == 0;
  return ends ? 0 : 1;
}

TEST_P(Selection, PrefixesThroughTheMatcher) {
  struct Case {
    Like like;
    Ids expected;
  };
  const Case cases[] = {
      {{"ap", ""}, {0, 1, 6}},  {{"a", ""}, {0, 1, 5, 6}}, {{"b", ""}, {2, 7}},
      {{"ap", "t"}, {1}},       {{"z", ""}, {}},           {{"", "y"}, {3, 7}},
  };
  IndexedTable t(GetParam());
  loadMixed(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.like.prefix + "%" + c.like.suffix);
    const QVTKeyItem item{c.like.prefix.data(), uint32_t(c.like.prefix.size())};
    Like like = c.like;
    EXPECT_EQ(qvttest::idsOf(qvtSelectPrefixViaIndex(t.handle(), kIndexT, 1, &item, likeMatcher, &like, nullptr)),
              c.expected);
  }
}

std::optional<int32_t> keyOf(QVTRow* row) {
  if (!row) return std::nullopt;
  return qvttest::valuesOf(row).a;
}

// The smallest and largest keys move with deletes, key changes and inserts
// on either side; rows with a NULL first key column never count.
TEST_P(Selection, MinimumAndMaximumSkipNulls) {
  IndexedTable t(GetParam());
  t.load({{10, 0, "a"}, {20, 0, "b"}, {30, 0, "c"}, {40, 0, "d"}, {50, 0, "e"}, {std::nullopt, 0, "f"}});
  EXPECT_EQ(keyOf(qvtSelectMINViaIndex(t.handle(), kIndexA)), 10);
  EXPECT_EQ(keyOf(qvtSelectMAXViaIndex(t.handle(), kIndexA)), 50);
  t.remove(0);
  t.remove(4);
  EXPECT_EQ(keyOf(qvtSelectMINViaIndex(t.handle(), kIndexA)), 20);
  EXPECT_EQ(keyOf(qvtSelectMAXViaIndex(t.handle(), kIndexA)), 40);
  t.update(1, {std::nullopt, 0, "b"});
  t.update(3, {35, 0, "d"});
  EXPECT_EQ(keyOf(qvtSelectMINViaIndex(t.handle(), kIndexA)), 30);
  EXPECT_EQ(keyOf(qvtSelectMAXViaIndex(t.handle(), kIndexA)), 35);
  t.insert({5, 0, "g"});
  t.insert({60, 0, "h"});
  EXPECT_EQ(keyOf(qvtSelectMINViaIndex(t.handle(), kIndexA)), 5);
  EXPECT_EQ(keyOf(qvtSelectMAXViaIndex(t.handle(), kIndexA)), 60);
}

TEST_P(Selection, MinimumAndMaximumOfOnlyNullKeysAreNull) {
  IndexedTable t(GetParam());
  t.load({{std::nullopt, 0, "a"}, {std::nullopt, 1, "b"}});
  t.insert({std::nullopt, 2, "c"});
  EXPECT_EQ(qvtSelectMINViaIndex(t.handle(), kIndexA), nullptr);
  EXPECT_EQ(qvtSelectMAXViaIndex(t.handle(), kIndexA), nullptr);
  // An empty index too.
  IndexedTable empty(GetParam());
  EXPECT_EQ(qvtSelectMINViaIndex(empty.handle(), kIndexA), nullptr);
  EXPECT_EQ(qvtSelectMAXViaIndex(empty.handle(), kIndexA), nullptr);
}

// Handles of mode 3 serve an unchanged selection of 10 to 999 rows again,
// each caller a copy of its own; a change of the table's rows in the
// transaction, or of the set, ends that.
TEST_P(Selection, RepeatedSelectionsComeFromTheCacheUntilRowsChange) {
  for (uint32_t isolation : {2u, 3u}) {
    SCOPED_TRACE(isolation);
    const bool caches = isolation == 3;
    IndexedTable t(GetParam(), isolation);
    std::vector<Values> rows;
    for (int32_t i = 0; i < 12; ++i) rows.push_back({i, 1, "x"});
    t.load(rows);
    const KeyBytes one(1);
    const QVTKeyItem key = one.item();
    auto select = [&] { return qvtSelectViaIndex(t.handle(), QVTEqual, kIndexBA, 1, &key, nullptr); };
    QVTRowSet* first = select();
    ASSERT_EQ(qvtrsCount(first), 12);
    // Its holder stands on its third row while the same selection is made
    // again and walked (a self-join beside a subquery of the same key).
    ASSERT_TRUE(qvtrsFirst(first) && qvtrsNext(first) && qvtrsNext(first));
    QVTRow* standing = qvtrsCurrent(first);
    QVTRowSet* second = select();
    EXPECT_NE(second, first) << "each caller steps a set of its own";
    EXPECT_EQ(qvtrsCount(second), 12);
    int walked = 0;
    for (bool more = qvtrsFirst(second); more; more = qvtrsNext(second)) ++walked;
    EXPECT_EQ(walked, 12);
    EXPECT_EQ(qvtrsCurrent(first), standing) << "the first holder's cursor stays on its row";
    QVTRowSet* cached = qvtiSelectCacheFind(qvtiFindIndex(t.handle(), kIndexBA), QVTEqual, 1, &key);
    EXPECT_EQ(cached == first, caches) << "the cache keeps the first set";
    if (cached) qvtrsRelease(cached);
    qvtrsRelease(second);

    // A set its holder changed is not served again.
    qvtrsFirst(first);
    qvtrsRemoveCurrent(first);
    QVTRowSet* third = select();
    EXPECT_NE(third, first);
    EXPECT_EQ(qvtrsCount(third), 12);
    qvtrsRelease(first);

    t.insert({100, 1, "y"});
    QVTRowSet* fourth = select();
    EXPECT_NE(fourth, third);
    EXPECT_EQ(qvtrsCount(fourth), 13);
    qvtrsRelease(third);
    qvtrsRelease(fourth);
  }
}

// A cancel raised halfway through the walk of either side: the set, a
// caller's one too, is given back, the answer is null and the transaction
// is doomed with 477.
TEST_P(Selection, CancellingHalfwayReleasesTheSetAndRecords477) {
  struct Case {
    const char* name;
    int64_t afterCompares;  // on the stored side's walk once the in-core one is done
  };
  for (const Case& c : {Case{"in the in-core walk", 50}, Case{"in the stored walk", 350}}) {
    SCOPED_TRACE(c.name);
    int32_t cancel = 0;
    IndexedTable t(GetParam(), 3, QVTDisciplineOptimistic, &cancel);
    // Text keys: both index kinds compare them through the database's
    // function, which raises the flag.
    std::vector<Values> rows;
    for (int32_t i = 0; i < 300; ++i) rows.push_back({i, 1, "x"});
    t.load(rows);
    for (int32_t i = 0; i < 100; ++i) t.insert({1000 + i, 1, "x"});
    QVTRowSet* given = qvtrsNew(t.handle());
    qvtrsRetain(given);
    const QVTKeyItem key{"x", 1};
    qvttest::cancelTrip() = {c.afterCompares, &cancel};
    EXPECT_EQ(qvtSelectViaIndex(t.handle(), QVTEqual, kIndexT, 1, &key, given), nullptr);
    qvttest::cancelTrip() = {};
    EXPECT_EQ(cancel, 1);
    EXPECT_EQ(qvtrsRetainCount(given), 1u);
    EXPECT_EQ(qvtErrorCode(t.transaction()), int32_t(QVTErrorCancelled));
    EXPECT_FALSE(qvtTransactionOk(t.transaction()));
    EXPECT_EQ(qvtTransactionFailure(t.transaction()), QVTErrorCancelled);
    qvtrsRelease(given);

    // Every set-building operation stops the same way while the flag is up.
    const KeyBytes zero(0), big(100000);
    const QVTKeyItem low = zero.item(), high = big.item();
    EXPECT_EQ(qvtSelectViaIndex(t.handle(), QVTGreater, kIndexA, 1, &low, nullptr), nullptr);
    EXPECT_EQ(qvtSelectRangeViaIndex(t.handle(), kIndexA, QVTGreaterOrEqual, 1, 1, &low, &high, nullptr), nullptr);
    Like like{"x", ""};
    const QVTKeyItem text{"x", 1};
    EXPECT_EQ(qvtSelectPrefixViaIndex(t.handle(), kIndexT, 1, &text, likeMatcher, &like, nullptr), nullptr);
    EXPECT_EQ(qvtErrorCode(t.transaction()), int32_t(QVTErrorCancelled));
  }
}

// Callers' faults that no statement can make: unknown index ids and
// operator codes end the process with the function's message. The checks
// come before either side is walked, so one table kind shows them.
TEST(SelectionFaults, UnknownIndexesAndCodesAreFatal) {
  IndexedTable t(TableKind::Incore);
  t.load(tenRows());
  QVTTableHandle* h = t.handle();
  const KeyBytes ten(10);
  const QVTKeyItem key = ten.item();
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"Select via unknown index", [&] { qvtSelectViaIndex(h, QVTEqual, 99, 1, &key, nullptr); }},
      {"Select via unknown index", [&] { qvtExistsViaIndex(h, 99, 1, &key); }},
      {"Select via unknown index", [&] { qvtFetchViaIndex(h, 99, 1, &key); }},
      {"Range via unknown index",
       [&] { qvtSelectRangeViaIndex(h, 99, QVTGreaterOrEqual, 1, 1, &key, &key, nullptr); }},
      {"Prefix via unknown index", [&] { qvtSelectPrefixViaIndex(h, 99, 1, &key, likeMatcher, nullptr, nullptr); }},
      {"qvtSelectMINViaIndex via unknown index", [&] { qvtSelectMINViaIndex(h, 99); }},
      {"qvtSelectMINViaIndex via unknown index", [&] { qvtSelectMAXViaIndex(h, 99); }},
      {"Undefine relational operator", [&] { qvtSelectViaIndex(h, 7, kIndexA, 1, &key, nullptr); }},
      {"Zero count in qvtPrefixRow",
       [&] { qvtSelectRangeViaIndex(h, kIndexA, QVTGreaterOrEqual, 1, 0, &key, &key, nullptr); }},
      {"Zero count in qvtCompareRow", [&] { qvtSelectViaIndex(h, QVTEqual, kIndexA, 0, &key, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(c.call(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Selection, testing::ValuesIn(qvttest::tableKinds()), qvttest::kindLabel);

}  // namespace
