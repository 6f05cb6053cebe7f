// Every access path through an index against a filter over a full scan,
// while random inserts, updates (keys to NULL included) and deletes run in
// the open transaction, over every table kind and three transaction kinds
// (new rows kept by the transaction, written through, and cached
// selections), and through the row steppers at two more.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "IndexedTable.h"
#include "QVTIndexCursor.h"
#include "QVTRowStepper.h"
#include "QVTSelectViaIndex.h"

namespace {

using qvttest::IndexedTable;
using qvttest::TableKind;
using qvttest::Values;
using Ids = std::vector<uint32_t>;
using Rows = std::vector<std::pair<uint32_t, Values>>;
using Int = std::optional<int32_t>;

// The order of compareValues on the model's values.
int order(const Int& x, const Int& y) {
  // NULL sorts before every value and equals another NULL: order(NULL, 5) is -1, order(5, NULL) is
  // 1 and order(NULL, NULL) is 0.
  if (!x || !y) return x ? 1 : y ? -1 : 0;
  return *x < *y ? -1 : *x > *y ? 1 : 0;
}
// c is the sign that order gives for the row's value against the key's, so QVTLess holds when the
// row's value is the smaller.
bool holds(uint32_t code, int c) {
  switch (code) {
    case QVTLess: return c < 0;
    case QVTLessOrEqual: return c <= 0;
    case QVTEqual: return c == 0;
    case QVTNotEqual: return c != 0;
    case QVTGreaterOrEqual: return c >= 0;
    // Stands for QVTGreater; the queries draw their codes from 0 to 5, so no other code gets here.
    default: return c > 0;
  }
}

// The model's key columns of indexes 1 (a) and 2 (b, a).
std::vector<Int> keyOf(const Values& v, uint32_t index) {
  return index == qvttest::kIndexA ? std::vector<Int>{v.a} : std::vector<Int>{v.b, v.a};
}

// A lookup key in two forms: values for the model's predicates, and items for the index calls. A
// NULL column becomes an item with a null pointer and length 0.
struct Key {
  std::vector<Int> values;
  std::vector<qvttest::KeyBytes> bytes;
  std::vector<QVTKeyItem> items;
  explicit Key(std::vector<Int> v) : values(std::move(v)) {
    // Reserving first keeps emplace_back from moving the elements after an item has been taken
    // from one of them; a QVTKeyItem is just a pointer and a length.
    bytes.reserve(values.size());
    for (const Int& x : values) {
      bytes.emplace_back(x.value_or(0));
      items.push_back(x ? bytes.back().item() : QVTKeyItem{nullptr, 0});
    }
  }
  uint32_t count() const { return uint32_t(values.size()); }
};

// Leading columns equal, then the relation on the n-th; codes 0 and 1
// leave out rows with a NULL among the compared columns.
bool selected(const Values& v, uint32_t index, uint32_t code, const Key& key) {
  const std::vector<Int> k = keyOf(v, index);
  const uint32_t n = key.count();
  bool sawNull = false;
  for (uint32_t i = 0; i < n; ++i) {
    // Noted before the equality test below, so a NULL in a leading column counts even where the
    // key asks for NULL there.
    sawNull = sawNull || !k[i];
    if (i + 1 < n && order(k[i], key.values[i]) != 0) return false;
  }
  // Needed because order puts NULL lowest: for a < 30 a row with a NULL compares as -1 and would
  // otherwise be selected.
  if ((code == QVTLess || code == QVTLessOrEqual) && sawNull) return false;
  return holds(code, order(k[n - 1], key.values[n - 1]));
}

bool inRange(const Values& v, uint32_t index, uint32_t lowerCode, bool inclusive, const Key& key, int32_t upper) {
  const std::vector<Int> k = keyOf(v, index);
  const uint32_t n = key.count();
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (order(k[i], key.values[i]) != 0) return false;
  // The lower bound must not be NULL. A row with NULL in this column then gets low = -1 and drops
  // out without a test of its own. An upper bound below the lower one, such as 10 to 5, selects
  // nothing.
  const int low = order(k[n - 1], key.values[n - 1]), high = order(k[n - 1], upper);
  return (low > 0 || (low == 0 && lowerCode == QVTGreaterOrEqual)) && (high < 0 || (high == 0 && inclusive));
}

// Answers 0 for a match, 1 for no match and 2 for a value past all values with the prefix. With
// prefix "b", "ab" gives 1, "ba" gives 0 and "ca" gives 2. NULL gives 1.
int prefixMatcher(int32_t, const uint8_t* first, const uint8_t* end, void* pattern, void*, int) {
  const auto* prefix = static_cast<const std::string*>(pattern);
  if (!first) return 1;
  const std::string value(reinterpret_cast<const char*>(first), size_t(end - first));
  // Compares at most the prefix's length of the value. A value shorter than the prefix, "a"
  // against "ab", sorts below it and gives 1; an empty prefix matches every value that is not
  // NULL.
  const int c = value.compare(0, prefix->size(), *prefix);
  return c > 0 ? 2 : c < 0 ? 1 : 0;
}

// The stepper's current row, as valuesOf reads a row.
Values stepperValues(QVTRowStepper* s) {
  return qvttest::valuesFrom([s](uint32_t column, uint32_t* length) { return qvtStepperValue(s, column, length); });
}

// Keeps the order of rows. The comparisons with sorted ids and the binary_search in checkQueries
// therefore need a scan in ascending row-id order.
template <typename Predicate>
Ids filter(const Rows& rows, Predicate p) {
  Ids ids;
  for (const auto& [id, v] : rows)
    if (p(v)) ids.push_back(id);
  return ids;
}

class Differential : public testing::TestWithParam<TableKind> {
 protected:
  // The fixed seed makes a failure repeatable. Data, changes and queries all draw from this one
  // generator, so an added or removed draw shifts everything after it.
  std::mt19937 random_{46};
  std::vector<Values> seen_;

  Int someInt(int32_t low, int32_t high) {
    if (random_() % 8 == 0) return std::nullopt;
    // Both ends are included: for -40 to 40 the modulus is 81, giving offsets 0 to 80.
    return int32_t(low + int32_t(random_() % uint32_t(high - low + 1)));
  }
  std::optional<std::string> someText() {
    if (random_() % 8 == 0) return std::nullopt;
    std::string s;
    // One to three letters out of a, b and c make only 39 different texts, so equal texts and
    // shared prefixes are frequent.
    for (uint32_t i = 0, n = 1 + random_() % 3; i < n; ++i) s += char('a' + random_() % 3);
    return s;
  }
  // Keys are sparse enough that a deleted or moved row's old key is often
  // held by no other row; lookups take half their keys from values rows
  // have had.
  Values someValues() {
    // The elements of a braced list are evaluated left to right, which keeps the order of the
    // draws fixed.
    Values v{someInt(-40, 40), someInt(0, 3), someText()};
    seen_.push_back(v);
    return v;
  }
  Values someSeen() { return seen_.empty() ? someValues() : seen_[random_() % seen_.size()]; }
  uint32_t someIndex() { return random_() % 2 ? qvttest::kIndexA : qvttest::kIndexBA; }
  Key someKey(uint32_t index) {
    std::vector<Int> values;
    // The two-column index is looked up by b alone or by b and a, about equally often.
    const uint32_t n = index == qvttest::kIndexA ? 1 : 1 + random_() % 2;
    const bool old = random_() % 2;
    // Fresh keys reach one past the values rows can hold, a to -41 and 41, b to -1 and 4, so some
    // lookups fall before the first or after the last key.
    const Values v = old ? someSeen() : Values{someInt(-41, 41), someInt(-1, 4), std::nullopt};
    values.push_back(index == qvttest::kIndexA ? v.a : v.b);
    if (n == 2) values.push_back(v.a);
    return Key(values);
  }

  // A stepper hands out the expected rows, each once, in key order on the
  // n given columns (then by row id when n is the whole key), with the
  // values of the scan.
  template <typename ValuesOf>
  void expectStepped(QVTRowStepper* s, uint32_t index, uint32_t n, ValuesOf valuesOf, const Ids& expected) {
    Ids walked;
    std::vector<Int> last;
    while (qvtStepRow(s)) {
      const uint32_t id = qvtStepperRowId(s);
      const Values v = stepperValues(s);
      EXPECT_TRUE(v == valuesOf(id)) << "stepped row " << id;
      std::vector<Int> k = keyOf(v, index);
      // Only the given columns are checked for order, so the rest of the row's key is cut off.
      k.resize(n);
      if (!walked.empty()) {
        int c = 0;
        for (uint32_t i = 0; i < n && c == 0; ++i) c = order(last[i], k[i]);
        // Rows equal on all key columns come by row id.
        const bool whole = n == keyOf(Values{}, index).size();
        EXPECT_TRUE(c < 0 || (c == 0 && (!whole || walked.back() < id))) << "stepper out of order at " << id;
      }
      last = k;
      walked.push_back(id);
    }
    // The stepper is ended here, so callers pass in a new one and must not use it afterwards.
    qvtEndRowStepper(s);
    std::sort(walked.begin(), walked.end());
    // Sorting keeps duplicates, so a row stepped twice shows up as a difference, {3, 3} against
    // {3}.
    EXPECT_EQ(walked, expected) << "stepper";
  }

  void checkQueries(IndexedTable& t) {
    // This one scan is the reference for every query below, so nothing in this method may change
    // the table.
    const Rows rows = t.scan();
    {
      // The stepper's scan: the same rows and values, in row-id order.
      Rows stepped;
      QVTRowStepper* s = qvtBeginRowStepper(t.handle());
      while (qvtStepRow(s)) {
        stepped.emplace_back(qvtStepperRowId(s), stepperValues(s));
      }
      qvtEndRowStepper(s);
      EXPECT_TRUE(stepped == rows) << "stepper scan";
    }
    auto valuesOf = [&](uint32_t id) {
      for (const auto& r : rows)
        if (r.first == id) return r.second;
      // An id the scan lacks is recorded as a failure, and empty values let the remaining checks
      // go on.
      ADD_FAILURE() << "row " << id << " not in the scan";
      return Values{};
    };
    QVTTableHandle* h = t.handle();
    for (int q = 0; q < 6; ++q) {
      const uint32_t index = someIndex(), code = random_() % 6;
      const Key key = someKey(index);
      SCOPED_TRACE("index " + std::to_string(index) + " code " + std::to_string(code) + " n " +
                   std::to_string(key.count()));
      const Ids expected = filter(rows, [&](const Values& v) { return selected(v, index, code, key); });
      EXPECT_EQ(qvttest::idsOf(qvtSelectViaIndex(h, code, index, key.count(), key.items.data(), nullptr)), expected);

      // The cursor: the same rows, in key order on the n given columns.
      Ids walked;
      QVTIndexCursor* c = qvtIndexCursor(h, code, index, key.count(), key.items.data());
      while (QVTRow* row = qvtIndexCursorNext(c)) walked.push_back(qvtRowId(row));
      qvtIndexCursorClose(c);
      for (size_t i = 1; i < walked.size(); ++i) {
        const std::vector<Int> a = keyOf(valuesOf(walked[i - 1]), index), b = keyOf(valuesOf(walked[i]), index);
        int c2 = 0;
        for (uint32_t k = 0; k < key.count() && c2 == 0; ++k) c2 = order(a[k], b[k]);
        EXPECT_LE(c2, 0) << "out of key order at " << walked[i];
        // Row ids must rise only when the whole key was given. With b alone, rows tied on b may
        // still differ in a, so their ids can come in any order.
        if (c2 == 0 && key.count() == keyOf(Values{}, index).size()) {
          EXPECT_LT(walked[i - 1], walked[i]);
        }
      }
      std::sort(walked.begin(), walked.end());
      EXPECT_EQ(walked, expected) << "cursor";
      expectStepped(qvtBeginIndexStepper(h, index, code, key.count(), key.items.data()), index, key.count(),
                    valuesOf, expected);

      if (code == QVTEqual) {
        EXPECT_EQ(qvtExistsViaIndex(h, index, key.count(), key.items.data()), expected.empty() ? 0 : 1);
        QVTRow* row = qvtFetchViaIndex(h, index, key.count(), key.items.data());
        EXPECT_EQ(row != nullptr, !expected.empty());
        if (row) {
          // Several rows may match and any of them is a right answer, so only membership is
          // checked.
          EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), qvtRowId(row)));
        }
      }
    }
    for (int q = 0; q < 3; ++q) {
      // A lower bound that is not NULL, after a leading column that may be.
      const uint32_t index = someIndex();
      const Int lower = int32_t(random_() % 81) - 40;
      const Key key = index == qvttest::kIndexA ? Key({lower}) : Key({someInt(-1, 4), lower});
      const uint32_t lowerCode = random_() % 2 ? QVTGreaterOrEqual : QVTGreater;
      const bool inclusive = random_() % 2;
      // The upper bound lies from 5 below to 24 above the lower one: for a lower bound of 10, from
      // 5 to 34. Empty and single-value ranges are thus drawn too.
      const int32_t upper = *lower + int32_t(random_() % 30) - 5;
      // A named variable, so that the bytes live as long as the item taken from them.
      qvttest::KeyBytes upperBytes(upper);
      const QVTKeyItem upperItem = upperBytes.item();
      const Ids expected =
          filter(rows, [&](const Values& v) { return inRange(v, index, lowerCode, inclusive, key, upper); });
      EXPECT_EQ(qvttest::idsOf(qvtSelectRangeViaIndex(h, index, lowerCode, inclusive, key.count(), key.items.data(),
                                                      &upperItem, nullptr)),
                expected)
          << "range on index " << index << " from " << *key.values.back() << " code " << lowerCode << " to "
          << upper << (inclusive ? " inclusive" : "");
      expectStepped(qvtBeginRangeStepper(h, index, lowerCode, inclusive, key.count(), key.items.data(), &upperItem),
                    index, key.count(), valuesOf, expected);
    }
    {
      std::string prefix;
      // Length 0 to 2; the empty prefix must select every row whose text is not NULL.
      for (uint32_t i = 0, n = random_() % 3; i < n; ++i) prefix += char('a' + random_() % 3);
      const QVTKeyItem item{prefix.data(), uint32_t(prefix.size())};
      const Ids expected =
          filter(rows, [&](const Values& v) { return v.t && v.t->compare(0, prefix.size(), prefix) == 0; });
      EXPECT_EQ(qvttest::idsOf(qvtSelectPrefixViaIndex(h, qvttest::kIndexT, 1, &item, prefixMatcher, &prefix,
                                                       nullptr)),
                expected)
          << "prefix " << prefix;
    }
    for (uint32_t index : {qvttest::kIndexA, qvttest::kIndexBA}) {
      Int low, high;
      for (const auto& [id, v] : rows) {
        const Int first = keyOf(v, index)[0];
        // NULL keys never count, so low and high stay empty when the table has no other keys, and
        // MIN and MAX must then return null.
        if (!first) continue;
        if (!low || *first < *low) low = first;
        if (!high || *first > *high) high = first;
      }
      QVTRow* min = qvtSelectMINViaIndex(h, index);
      QVTRow* max = qvtSelectMAXViaIndex(h, index);
      // Compares the first key column, not the row id, since several rows may share the smallest
      // value.
      EXPECT_EQ(min ? keyOf(qvttest::valuesOf(min), index)[0] : Int(), low) << "MIN of index " << index;
      EXPECT_EQ(max ? keyOf(qvttest::valuesOf(max), index)[0] : Int(), high) << "MAX of index " << index;
    }
  }
};

TEST_P(Differential, EveryPathEqualsAFilteredScan) {
  struct TransactionKind {
    const char* name;
    uint32_t isolation, discipline;
  };
  for (const TransactionKind& k : {TransactionKind{"level 2 optimistic", 2, QVTDisciplineOptimistic},
                                   TransactionKind{"level 3 optimistic, cached", 3, QVTDisciplineOptimistic},
                                   TransactionKind{"level 3 locking, written through", 3, QVTDisciplineLocking},
                                   TransactionKind{"level 1 optimistic", 1, QVTDisciplineOptimistic},
                                   TransactionKind{"level 1 locking", 1, QVTDisciplineLocking}}) {
    SCOPED_TRACE(k.name);
    // Each transaction kind gets a new table, but random_ and seen_ carry on from the kind before,
    // so the data differs between kinds and lookups may use keys from earlier tables.
    IndexedTable t(GetParam(), k.isolation, k.discipline);
    std::vector<Values> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(someValues());
    t.load(rows);
    // HasFailure covers the whole test: after a failing step this loop ends, and the remaining
    // transaction kinds only load their rows.
    for (int step = 0; step < 40 && !HasFailure(); ++step) {
      const Rows live = t.scan();
      const uint32_t op = random_() % 4;
      // An empty table forces an insert, since the other branches take a remainder by live.size().
      // Otherwise a quarter of the steps insert, a quarter delete and half update.
      if (op == 0 || live.empty()) {
        t.insert(someValues());
      } else if (op == 3) {
        t.remove(live[random_() % live.size()].first);
      } else {
        const auto& [id, old] = live[random_() % live.size()];
        // a and b are each kept about half the time, so some updates move a row in one index, some
        // in both, and some change only the text.
        const Values v{random_() % 2 ? someInt(-40, 40) : old.a, random_() % 2 ? someInt(0, 3) : old.b, someText()};
        // Recorded by hand because these values did not come from someValues; later lookups can
        // then ask for keys the row has since left.
        seen_.push_back(v);
        t.update(id, v);
      }
      checkQueries(t);
    }
  }
}

// Each table kind runs with a fixture of its own and so starts from the same seed.
INSTANTIATE_TEST_SUITE_P(Kinds, Differential, testing::ValuesIn(qvttest::tableKinds()), qvttest::kindLabel);

}  // namespace
