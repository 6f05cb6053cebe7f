// Rows per key and row estimates of a stored table's indexes, against the
// counts a filter over the rows gives, for each index kind that is built;
// and the in-core temporary table, which answers its row count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVTIndexStatistics.h"
#include "StoredTable.h"
#include "TemporaryTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr uint32_t kRows = 400;
constexpr int32_t kKeyIndex = 1;    // column 0
constexpr int32_t kGroupIndex = 2;  // columns 2, 0

int32_t keyOf(uint32_t i) { return int32_t(i % 100); }

constexpr auto compareValues = qvttest::compareTestValues;

// A key item's bytes, kept alive beside the items.
struct Key {
  std::vector<std::string> bytes;
  std::vector<QVTKeyItem> items;
  explicit Key(std::vector<std::string> values) : bytes(std::move(values)) {
    for (const std::string& b : bytes) items.push_back({b.data(), uint32_t(b.size())});
  }
};

std::string intBytes(int32_t v) {
  std::string b(4, '\0');
  store_be32(reinterpret_cast<uint8_t*>(b.data()), uint32_t(v));
  return b;
}
// The group column as stored: CHAR(20), padded with zero bytes.
std::string groupBytes(uint32_t g) {
  std::string b = "group " + std::to_string(g);
  b.resize(20, '\0');
  return b;
}

bool holds(int c, uint32_t code) {
  switch (code) {
    case QVTLess: return c < 0;
    case QVTLessOrEqual: return c <= 0;
    case QVTEqual: return c == 0;
    case QVTNotEqual: return c != 0;
    case QVTGreaterOrEqual: return c >= 0;
    default: return c > 0;
  }
}

// A stored table of kRows rows whose index set, of one kind, has an index
// on the key column and one on (group, key), filled as rows are written.
class IndexStatistics : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    qvtSetCompareFunction(db_.database, compareValues);
    id_ = db_.createTable(0);
    if (!qvttest::addIndexSet(db_, id_, GetParam(), {{kKeyIndex, {0}}, {kGroupIndex, {2, 0}}}))
      GTEST_SKIP() << "index kind not built";
    insert(0, kRows, 0);
  }
  void TearDown() override {
    if (reader_) qvtRollbackTransaction(reader_);
  }

  // Rows first .. first + count - 1 with keys keyOf(i) + shift.
  void insert(uint32_t first, uint32_t count, int32_t shift) {
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = first; i < first + count; ++i) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      qvttest::fillRow(row, i);
      const std::string key = intBytes(keyOf(i) + shift);
      ASSERT_TRUE(qvtSetColumnValue(row, 0, key.data(), 4));
      keys_.push_back(keyOf(i) + shift);
      qvtReleaseRow(row);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }
  QVTTableHandle* reader() {
    if (!reader_) reader_ = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(reader_, id_, 0);
    EXPECT_NE(h, nullptr);
    return h;
  }

  // Rows whose (group, key) prefix of k columns stands in the relation.
  uint32_t truth(int32_t index, uint32_t code, uint32_t k, uint32_t group, int32_t key) const {
    uint32_t rows = 0;
    for (uint32_t i = 0; i < keys_.size(); ++i) {
      const int byKey = keys_[i] < key ? -1 : keys_[i] > key ? 1 : 0;
      const uint32_t rowGroup = i % 5;
      const int byGroup = rowGroup < group ? -1 : rowGroup > group ? 1 : 0;
      if (index == kKeyIndex) rows += holds(byKey, code);
      else if (k == 1) rows += holds(byGroup, code);
      else rows += byGroup == 0 && holds(byKey, code);
    }
    return rows;
  }

  StoredDatabase db_;
  uint32_t id_ = 0;
  std::vector<int32_t> keys_;  // by row id
  QVTTransaction* reader_ = nullptr;
};

// An estimate is sane when it lies near the true count: within a tenth of
// the table, plus a quarter of the count (a positioning estimate is coarse).
void expectNear(uint32_t estimate, uint32_t truth, uint32_t rows, const std::string& what) {
  const double slack = rows / 10.0 + truth / 4.0 + 1;
  EXPECT_LE(std::abs(double(estimate) - double(truth)), slack) << what << ": estimate " << estimate << ", truth "
                                                                << truth;
}

TEST_P(IndexStatistics, RowsPerKeyFollowsTheDistinctValuesOfEachPrefix) {
  struct Case {
    int32_t index;
    uint32_t n;
    uint32_t before, after;  // 400 rows of 100 keys; then 500 rows of 200
  };
  const Case cases[] = {
      {kKeyIndex, 1, 4, 3},     // ceil(500 / 200)
      {kKeyIndex, 0, 4, 3},     // 0: every key column
      {kGroupIndex, 1, 80, 100},
      {kGroupIndex, 2, 4, 3},
      {kGroupIndex, 0, 4, 3},
      {9, 1, 400, 500},         // no such index: the row count
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvtRowsPerKey(reader(), c.index, c.n), c.before) << c.index << "/" << c.n;
  qvtRollbackTransaction(reader_);
  reader_ = nullptr;
  insert(kRows, 100, 1000);
  for (const Case& c : cases)
    EXPECT_EQ(qvtRowsPerKey(reader(), c.index, c.n), c.after) << c.index << "/" << c.n;
}

TEST_P(IndexStatistics, EstimatesLieNearTheCountsAFilterGives) {
  struct Case {
    int32_t index;
    uint32_t code, k, group;
    int32_t key;
  };
  const Case cases[] = {
      {kKeyIndex, QVTLess, 1, 0, 37},
      {kKeyIndex, QVTLessOrEqual, 1, 0, 37},
      {kKeyIndex, QVTEqual, 1, 0, 37},
      {kKeyIndex, QVTNotEqual, 1, 0, 37},
      {kKeyIndex, QVTGreaterOrEqual, 1, 0, 37},
      {kKeyIndex, QVTGreater, 1, 0, 37},
      {kKeyIndex, QVTLess, 1, 0, 0},     // nothing below the first key
      {kKeyIndex, QVTGreater, 1, 0, 99},  // nothing above the last
      {kKeyIndex, QVTEqual, 1, 0, 500},   // a key no row holds
      {kGroupIndex, QVTEqual, 1, 2, 0},
      {kGroupIndex, QVTNotEqual, 1, 2, 0},
      {kGroupIndex, QVTGreaterOrEqual, 1, 3, 0},
      {kGroupIndex, QVTLess, 2, 2, 37},
      {kGroupIndex, QVTLessOrEqual, 2, 2, 37},
      {kGroupIndex, QVTEqual, 2, 2, 37},
      {kGroupIndex, QVTNotEqual, 2, 2, 37},
      {kGroupIndex, QVTGreaterOrEqual, 2, 2, 37},
      {kGroupIndex, QVTGreater, 2, 2, 37},
  };
  QVTTableHandle* h = reader();
  for (const Case& c : cases) {
    Key key(c.k == 1 && c.index == kGroupIndex ? std::vector<std::string>{groupBytes(c.group)}
            : c.index == kGroupIndex          ? std::vector<std::string>{groupBytes(c.group), intBytes(c.key)}
                                              : std::vector<std::string>{intBytes(c.key)});
    const uint32_t estimate = qvtEstimateRows(h, c.index, c.code, c.k, key.items.data());
    const uint32_t rows = truth(c.index, c.code, c.k, c.group, c.key);
    expectNear(estimate, rows, kRows, "index " + std::to_string(c.index) + " code " + std::to_string(c.code) +
                                          " k " + std::to_string(c.k));
    EXPECT_LE(estimate, kRows);
  }
  // Codes outside 0 to 6 and an empty key give the row count.
  Key key({intBytes(37)});
  EXPECT_EQ(qvtEstimateRows(h, kKeyIndex, 7, 1, key.items.data()), kRows);
  EXPECT_EQ(qvtEstimateRows(h, kKeyIndex, QVTEqual, 0, key.items.data()), kRows);
  EXPECT_EQ(qvtEstimateRows(h, 9, QVTEqual, 1, key.items.data()), kRows);
}

// Begins-with positions as a prefix on the expanded kind only; the paged
// kind reads the prefix as a whole value.
TEST_P(IndexStatistics, PrefixEstimateIsAPrefixRangeOnlyOnTheExpandedKind) {
  QVTTableHandle* h = reader();
  Key prefix({"group 2"});
  const uint32_t asPrefix = qvtEstimateRows(h, kGroupIndex, QVTBeginsWith, 1, prefix.items.data());
  if (GetParam() == 0) {
    EXPECT_EQ(asPrefix, qvtEstimateRows(h, kGroupIndex, QVTEqual, 1, prefix.items.data()));
    EXPECT_LE(asPrefix, 1u + kRows / 10);
  } else {
    expectNear(asPrefix, kRows / 5, kRows, "prefix");
  }
}

TEST_P(IndexStatistics, RangeEstimatesLieNearTheRangeCounts) {
  struct Case {
    int32_t index;
    uint32_t lowerCode;
    int32_t inclusive;
    int32_t lower, upper;
    uint32_t rows;
  };
  const Case cases[] = {
      {kKeyIndex, QVTGreaterOrEqual, 1, 10, 19, 40},
      {kKeyIndex, QVTGreater, 0, 10, 19, 32},
      {kKeyIndex, QVTGreaterOrEqual, 0, 10, 19, 36},
      {kKeyIndex, QVTGreater, 0, 10, 10, 0},  // exclusive on both sides of one value
      {kKeyIndex, QVTGreaterOrEqual, 1, 0, 99, kRows},
      {kGroupIndex, QVTGreaterOrEqual, 1, 7, 27, 20},  // group 2: keys 7, 12, ..., 27
      {kGroupIndex, QVTGreater, 0, 7, 27, 12},
  };
  QVTTableHandle* h = reader();
  for (const Case& c : cases) {
    Key key(c.index == kGroupIndex ? std::vector<std::string>{groupBytes(2), intBytes(c.lower)}
                                   : std::vector<std::string>{intBytes(c.lower)});
    const std::string upperBytes = intBytes(c.upper);
    const QVTKeyItem upper{upperBytes.data(), 4};
    const uint32_t n = uint32_t(key.items.size());
    const uint32_t estimate = qvtEstimateRangeRows(h, c.index, c.lowerCode, c.inclusive, n, key.items.data(), &upper);
    expectNear(estimate, c.rows, kRows, "range " + std::to_string(c.lower) + ".." + std::to_string(c.upper));
    EXPECT_GE(estimate, 1u);
    // The caller's key is left as it was given.
    EXPECT_EQ(key.items.back().value, key.bytes.back().data());
  }
  Key key({intBytes(10)});
  const std::string upperBytes = intBytes(19);
  const QVTKeyItem upper{upperBytes.data(), 4};
  EXPECT_EQ(qvtEstimateRangeRows(h, kKeyIndex, QVTGreaterOrEqual, 1, 0, key.items.data(), &upper), kRows);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexStatistics, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param ? "Expanded" : "Paged"; });

// An in-core table has no stored index: every answer is its row count.
TEST(TemporaryIndexStatistics, AnswerTheLiveRowCount) {
  qvttest::TemporaryTable table;
  for (QVTRow* row : table.rows(30)) qvtReleaseRow(row);
  QVTRow* gone = qvtFetchRow(table.table, 4);
  ASSERT_TRUE(qvtMarkRowDeleted(gone));
  qvtReleaseRow(gone);
  uint8_t bytes[4];
  store_be32(bytes, 3);
  const QVTKeyItem key{bytes, 4};
  for (uint32_t code : {uint32_t(QVTLess), uint32_t(QVTEqual), uint32_t(QVTNotEqual), uint32_t(QVTGreater), uint32_t(QVTBeginsWith), 9u})
    EXPECT_EQ(qvtEstimateRows(table.table, 1, code, 1, &key), 29u) << code;
  EXPECT_EQ(qvtRowsPerKey(table.table, 1, 1), 29u);
  EXPECT_EQ(qvtEstimateRangeRows(table.table, 1, QVTGreater, 1, 1, &key, &key), 29u);
}

}  // namespace
