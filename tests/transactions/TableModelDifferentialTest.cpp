// Random inserts, updates, deletes, lookups, ranges, scans and index walks
// over a stored table of each index kind, against an ordered in-memory
// model of its rows. The table has the sales layout (an INT in the row, a
// VARCHAR(100) kept out of the row, a CHAR(20)); index 1 is on the INT,
// index 2 on the out-of-line VARCHAR, index 3 on the CHAR and the INT. The
// kept-open cases keep the table's record (its row cache and the paged
// kind's key cache) from round to round, so what a rollback leaves in
// memory is what the next round reads. Each round is one transaction that
// changes rows (some while it walks them) and checks every read path
// against the model as it goes, then commits or rolls back; a fresh reader
// checks the committed rows after it. Every read path is taken twice: row
// by row, and through the row steppers (values read in place from the
// images they read, out-of-line ones through the row). The seed is printed
// on failure (QV_TEST_SEED sets it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "QVPagedIndex.h"
#include "QVPagedKeyCache.h"
#include "QVRowCache.h"
#include "QVTIncoreIndex.h"
#include "QVTIndexCursor.h"
#include "QVTRowSet.h"
#include "QVTRowStepper.h"
#include "QVTSelectViaIndex.h"
#include "ColumnChangeTable.h"
#include "StoredTable.h"

namespace {

using Int = std::optional<int32_t>;
using Text = std::optional<std::string>;

struct ModelRow {
  Int a;
  Text name;
  std::string group;  // CHAR(20): padded with zero bytes as read
  bool operator==(const ModelRow&) const = default;
};
using Model = std::map<uint32_t, ModelRow>;  // by row id

constexpr int32_t kIndexA = 1, kIndexName = 2, kIndexGroupA = 3;
// The test's parameter: the index kind flag, plus kKeptOpen.
constexpr int kKeptOpen = 2;

// The row as value(column, &length) gives it (a row's, a stepper's).
template <typename Value>
ModelRow readWith(Value value) {
  ModelRow r;
  uint32_t length = 0;
  if (const uint8_t* v = value(0, &length)) r.a = int32_t(load_be32(v));
  if (const uint8_t* v = value(1, &length)) r.name = std::string(reinterpret_cast<const char*>(v), length);
  if (const uint8_t* v = value(2, &length)) r.group = std::string(reinterpret_cast<const char*>(v), length);
  return r;
}
ModelRow readRow(QVTRow* row) {
  return readWith([row](uint32_t column, uint32_t* length) { return qvtGetColumnValue(row, column, length); });
}
ModelRow readStepper(QVTRowStepper* s) {
  return readWith([s](uint32_t column, uint32_t* length) { return qvtStepperValue(s, column, length); });
}

std::string describe(const ModelRow& r) {
  return (r.a ? std::to_string(*r.a) : "NULL") + "|" + (r.name ? *r.name : "NULL") + "|" + r.group;
}

// NULL first, then ascending (the test compare function's order).
int order(const Int& x, const Int& y) {
  if (!x || !y) return x ? 1 : y ? -1 : 0;
  return *x < *y ? -1 : *x > *y ? 1 : 0;
}
int order(const Text& x, const Text& y) {
  if (!x || !y) return x ? 1 : y ? -1 : 0;
  return x->compare(*y) < 0 ? -1 : x->compare(*y) > 0 ? 1 : 0;
}

class TableModel : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const char* fixed = getenv("QV_TEST_SEED");
    seed_ = fixed ? uint32_t(strtoul(fixed, nullptr, 10)) : std::random_device{}();
    random_.seed(seed_);
    qvtSetCompareFunction(db_.database, qvttest::compareTestValues);
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtCreateTable(t, qvttest::salesLayout(), 0, 0, 0, 0, 0);
    ASSERT_NE(h, nullptr);
    id_ = h->tableId;
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    ASSERT_TRUE(qvttest::addIndexSet(db_, id_, GetParam() & 1, {{kIndexA, {0}}, {kIndexName, {1}}, {kIndexGroupA, {2, 0}}}));
    if (GetParam() & kKeptOpen) qvttest::keepOpen(db_, id_);
  }

  Int someInt() { return random_() % 10 == 0 ? Int() : Int(int32_t(random_() % 60) - 30); }
  Text someText() {
    if (random_() % 10 == 0) return std::nullopt;
    std::string s = "k";
    for (uint32_t i = 0, n = random_() % 3; i < n; ++i) s += char('a' + random_() % 4);
    return s;
  }
  std::string someGroup() {
    std::string g = "g" + std::to_string(random_() % 5);
    g.resize(20, '\0');
    return g;
  }
  ModelRow someRow() { return {someInt(), someText(), someGroup()}; }

  void write(QVTRow* row, const ModelRow& r) {
    uint8_t a[4];
    if (r.a) store_be32(a, uint32_t(*r.a));
    ASSERT_TRUE(qvtSetColumnValue(row, 0, r.a ? a : nullptr, 4));
    ASSERT_TRUE(qvtSetColumnValue(row, 1, r.name ? r.name->data() : nullptr, r.name ? uint32_t(r.name->size()) : 0));
    ASSERT_TRUE(qvtSetColumnValue(row, 2, r.group.data(), uint32_t(r.group.size())));
  }
  // n new rows of random values, written through as they are released.
  void insertRows(QVTTableHandle* h, int n, Model& model) {
    for (int i = 0; i < n; ++i) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      const ModelRow r = someRow();
      write(row, r);
      ASSERT_TRUE(qvtEndRowUpdate(row));
      model[qvtRowId(row)] = r;
      qvtReleaseRow(row);
    }
  }
  void update(QVTRow* row, Model& model) {
    ModelRow r = model[qvtRowId(row)];
    if (random_() % 2) r.a = someInt();
    if (random_() % 2) r.name = someText();
    r.group = someGroup();
    ASSERT_TRUE(qvtBeginRowUpdate(row));
    write(row, r);
    ASSERT_TRUE(qvtEndRowUpdate(row));
    model[qvtRowId(row)] = r;
  }

  // A scan in row-id order sees exactly the model, row by row and through
  // a stepper.
  void checkScan(QVTTableHandle* h, const Model& model) {
    Model seen;
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
      EXPECT_TRUE(seen.emplace(qvtRowId(row), readRow(row)).second) << "row " << qvtRowId(row) << " twice";
      qvtReleaseRow(row);
    }
    expectModel(seen, model, "scan");
    seen.clear();
    QVTRowStepper* s = qvtBeginRowStepper(h);
    uint32_t last = 0;
    while (qvtStepRow(s)) {
      const uint32_t id = qvtStepperRowId(s);
      EXPECT_TRUE(seen.empty() || id > last) << "stepper out of row-id order at " << id;
      last = id;
      seen.emplace(id, readStepper(s));
    }
    qvtEndRowStepper(s);
    EXPECT_TRUE(qvtTransactionOk(h->transaction));
    expectModel(seen, model, "stepper scan");
  }

  static void expectModel(const Model& seen, const Model& model, const char* what) {
    EXPECT_EQ(seen.size(), model.size()) << what;
    for (const auto& [id, r] : model) {
      auto at = seen.find(id);
      if (at == seen.end())
        ADD_FAILURE() << "row " << id << " missing from the " << what;
      else
        EXPECT_EQ(describe(at->second), describe(r)) << what << ", row " << id;
    }
  }

  // The ids a stepper hands out, ascending (it is ended); each row's values
  // equal the model's, and rows come in order of the first key column.
  std::vector<uint32_t> stepped(QVTRowStepper* s, const Model& model, bool byName) {
    // Half the walks take their key columns from the index; the other
    // columns then come through the row.
    if (random_() % 2) qvtStepperKeysOnly(s);
    std::vector<uint32_t> found;
    std::optional<ModelRow> previous;
    while (qvtStepRow(s)) {
      const uint32_t id = qvtStepperRowId(s);
      const ModelRow r = readStepper(s);
      auto at = model.find(id);
      if (at == model.end()) {
        ADD_FAILURE() << "stepper handed out row " << id << ", not in the model";
      } else {
        EXPECT_EQ(describe(r), describe(at->second)) << "stepped row " << id;
      }
      if (previous) {
        const int c = byName ? order(previous->name, r.name) : order(previous->a, r.a);
        EXPECT_LE(c, 0) << "stepper out of key order at row " << id;
      }
      previous = r;
      found.push_back(id);
    }
    qvtEndRowStepper(s);
    std::sort(found.begin(), found.end());
    EXPECT_TRUE(std::adjacent_find(found.begin(), found.end()) == found.end()) << "a row handed out twice";
    return found;
  }

  // The row ids of a set, ascending; the set is released.
  static std::vector<uint32_t> ids(QVTRowSet* set) {
    std::vector<uint32_t> found;
    if (!set) return found;
    for (bool at = qvtrsFirst(set); at; at = qvtrsNext(set)) found.push_back(qvtRowId(qvtrsCurrent(set)));
    qvtrsRelease(set);
    std::sort(found.begin(), found.end());
    return found;
  }

  // Lookups and ranges on both indexes equal the model filtered.
  void checkIndexes(QVTTableHandle* h, const Model& model) {
    for (int q = 0; q < 4; ++q) {
      const Int a = int32_t(random_() % 64) - 32;
      uint8_t bytes[4];
      store_be32(bytes, uint32_t(*a));
      const QVTKeyItem item{bytes, 4};
      std::vector<uint32_t> expected;
      for (const auto& [id, r] : model)
        if (order(r.a, a) == 0) expected.push_back(id);
      EXPECT_EQ(ids(qvtSelectViaIndex(h, QVTEqual, kIndexA, 1, &item, nullptr)), expected) << "a = " << *a;
      EXPECT_EQ(stepped(qvtBeginIndexStepper(h, kIndexA, QVTEqual, 1, &item), model, false), expected)
          << "stepper, a = " << *a;
      const uint32_t code = random_() % 6;
      std::vector<uint32_t> related;
      for (const auto& [id, r] : model) {
        // Codes 0 and 1 leave NULLs out; the others order NULL first.
        if (!r.a && code <= QVTLessOrEqual) continue;
        const int c = order(r.a, a);
        const bool holds = code == QVTLess ? c < 0 : code == QVTLessOrEqual ? c <= 0 : code == QVTEqual ? c == 0
                         : code == QVTNotEqual ? c != 0 : code == QVTGreaterOrEqual ? c >= 0 : c > 0;
        if (holds) related.push_back(id);
      }
      EXPECT_EQ(stepped(qvtBeginIndexStepper(h, kIndexA, code, 1, &item), model, false), related)
          << "stepper, code " << code << " a " << *a;

      const Text name = someText().value_or("k");
      const QVTKeyItem nameItem{name->data(), uint32_t(name->size())};
      expected.clear();
      for (const auto& [id, r] : model)
        if (order(r.name, name) == 0) expected.push_back(id);
      EXPECT_EQ(ids(qvtSelectViaIndex(h, QVTEqual, kIndexName, 1, &nameItem, nullptr)), expected) << "name = " << *name;
      EXPECT_EQ(stepped(qvtBeginIndexStepper(h, kIndexName, QVTEqual, 1, &nameItem), model, true), expected)
          << "stepper, name = " << *name;

      const int32_t high = *a + int32_t(random_() % 20);
      uint8_t highBytes[4];
      store_be32(highBytes, uint32_t(high));
      const QVTKeyItem upper{highBytes, 4};
      expected.clear();
      for (const auto& [id, r] : model)
        if (r.a && *r.a >= *a && *r.a <= high) expected.push_back(id);
      EXPECT_EQ(ids(qvtSelectRangeViaIndex(h, kIndexA, QVTGreaterOrEqual, 1, 1, &item, &upper, nullptr)), expected)
          << "a from " << *a << " to " << high;
      EXPECT_EQ(stepped(qvtBeginRangeStepper(h, kIndexA, QVTGreaterOrEqual, 1, 1, &item, &upper), model, false),
                expected)
          << "stepper, a from " << *a << " to " << high;
      std::erase_if(expected, [&](uint32_t id) { return *model.at(id).a == *a || *model.at(id).a == high; });
      EXPECT_EQ(stepped(qvtBeginRangeStepper(h, kIndexA, QVTGreater, 0, 1, &item, &upper), model, false), expected)
          << "stepper, a strictly between " << *a << " and " << high;

      // Index 3 by its first column, then by both.
      const std::string group = someGroup();
      const QVTKeyItem pair[2] = {{group.data(), uint32_t(group.size())}, item};
      expected.clear();
      for (const auto& [id, r] : model)
        if (r.group == group) expected.push_back(id);
      EXPECT_EQ(ids(qvtSelectViaIndex(h, QVTEqual, kIndexGroupA, 1, pair, nullptr)), expected) << "group " << group;
      std::erase_if(expected, [&](uint32_t id) { return order(model.at(id).a, a) != 0; });
      EXPECT_EQ(ids(qvtSelectViaIndex(h, QVTEqual, kIndexGroupA, 2, pair, nullptr)), expected)
          << "group " << group << ", a = " << *a;
      EXPECT_EQ(stepped(qvtBeginIndexStepper(h, kIndexGroupA, QVTEqual, 2, pair), model, false), expected)
          << "stepper, group " << group << ", a = " << *a;
    }
  }

  // A walk of index 2 in key order (NULLs left out by code 4 from the
  // smallest text) that updates or deletes some rows it is handed; it must
  // hand out every row the model holds with a name, each once, in order.
  void walkChanging(QVTTableHandle* h, Model& model) {
    const std::string from;
    const QVTKeyItem item{from.data(), 0};
    std::map<uint32_t, ModelRow> expected;
    for (const auto& [id, r] : model)
      if (r.name) expected.emplace(id, r);
    // Through the merging cursor, or a stepper that hands out the rows it
    // changes as QVTRows.
    const bool viaStepper = random_() % 2;
    QVTIndexCursor* cursor = viaStepper ? nullptr : qvtIndexCursor(h, QVTGreaterOrEqual, kIndexName, 1, &item);
    QVTRowStepper* stepper = viaStepper ? qvtBeginIndexStepper(h, kIndexName, QVTGreaterOrEqual, 1, &item) : nullptr;
    if (stepper && random_() % 2) qvtStepperKeysOnly(stepper);
    SCOPED_TRACE(viaStepper ? "stepper walk" : "cursor walk");
    Text last;
    std::vector<uint32_t> walked;
    for (;;) {
      QVTRow* row = nullptr;
      if (viaStepper) {
        if (!qvtStepRow(stepper)) break;
        EXPECT_EQ(describe(readStepper(stepper)), describe(model[qvtStepperRowId(stepper)]));
        row = qvtStepperRow(stepper);
        ASSERT_NE(row, nullptr) << qvtStepperRowId(stepper);
      } else if (!(row = qvtIndexCursorNext(cursor))) {
        break;
      }
      const uint32_t id = qvtRowId(row);
      walked.push_back(id);
      const ModelRow r = readRow(row);
      EXPECT_EQ(describe(r), describe(model[id])) << "walked row " << id;
      EXPECT_LE(order(last, r.name), 0) << "out of key order at row " << id;
      last = r.name;
      const uint32_t change = random_() % 6;
      if (change == 0) {
        ASSERT_TRUE(qvtMarkRowDeleted(row));
        model.erase(id);
      } else if (change == 1) {
        // Other columns only: a key change could hand the row out again.
        ModelRow next = model[id];
        next.a = someInt();
        next.group = someGroup();
        ASSERT_TRUE(qvtBeginRowUpdate(row));
        write(row, next);
        ASSERT_TRUE(qvtEndRowUpdate(row));
        model[id] = next;
      }
      if (viaStepper) qvtReleaseRow(row);
    }
    if (cursor) qvtIndexCursorClose(cursor);
    if (stepper) qvtEndRowStepper(stepper);
    std::sort(walked.begin(), walked.end());
    std::vector<uint32_t> want;
    for (const auto& e : expected) want.push_back(e.first);
    EXPECT_EQ(walked, want) << "walk of index 2";
  }

  uint32_t seed_ = 0;
  std::mt19937 random_;
  qvttest::StoredDatabase db_;
  uint32_t id_ = 0;
};

TEST_P(TableModel, RandomChangesAgreeWithAnOrderedModel) {
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (QV_TEST_SEED)");
  Model committed;
  for (int round = 0; round < 8 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Model model = committed;
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    for (int step = 0; step < 40 && !HasFailure(); ++step) {
      const uint32_t op = random_() % 10;
      if (op < 4 || model.empty()) {
        QVTRow* row = qvtInsertRow(h);
        ASSERT_NE(row, nullptr);
        const ModelRow r = someRow();
        write(row, r);
        ASSERT_TRUE(qvtEndRowUpdate(row));
        model[qvtRowId(row)] = r;
        qvtReleaseRow(row);
      } else if (op < 6) {
        auto at = model.begin();
        std::advance(at, random_() % model.size());
        QVTRow* row = qvtFetchRow(h, at->first);
        ASSERT_NE(row, nullptr) << at->first;
        update(row, model);
        qvtReleaseRow(row);
      } else if (op < 7) {
        auto at = model.begin();
        std::advance(at, random_() % model.size());
        qvttest::deleteRow(h, at->first);
        model.erase(at);
      } else if (op < 8) {
        checkIndexes(h, model);
      } else if (op < 9) {
        checkScan(h, model);
      } else {
        walkChanging(h, model);
      }
    }
    checkScan(h, model);
    checkIndexes(h, model);
    if (random_() % 4 == 0) {
      qvtRollbackTransaction(t);
    } else {
      ASSERT_EQ(qvtCommitTransaction(t), 0u);
      committed = model;
    }
    QVTTransaction* reader = db_.begin(3, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
    QVTTableHandle* r = qvtOpenTable(reader, id_, 0);
    ASSERT_NE(r, nullptr);
    checkScan(r, committed);
    checkIndexes(r, committed);
    qvtRollbackTransaction(reader);
  }
}

TEST_P(TableModel, ManyDeletesInOneCommitLeaveTheIndexesRight) {
  // Enough stored rows deleted at once that their entries leave in key
  // order, beside rows updated (keys too), new rows and new rows deleted.
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (QV_TEST_SEED)");
  Model model;
  QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id_, 1);
  ASSERT_NE(h, nullptr);
  insertRows(h, 400, model);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);

  t = db_.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, id_, 1);
  ASSERT_NE(h, nullptr);
  for (int step = 0; step < 300 && !HasFailure(); ++step) {
    auto at = model.begin();
    std::advance(at, random_() % model.size());
    const uint32_t op = random_() % 10;
    if (op < 6) {
      QVTRow* row = qvtFetchRow(h, at->first);
      ASSERT_NE(row, nullptr) << at->first;
      ASSERT_TRUE(qvtMarkRowDeleted(row));
      model.erase(at);
      qvtReleaseRow(row);
    } else if (op < 8) {
      QVTRow* row = qvtFetchRow(h, at->first);
      ASSERT_NE(row, nullptr) << at->first;
      update(row, model);
      qvtReleaseRow(row);
    } else {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      write(row, someRow());
      ASSERT_TRUE(qvtEndRowUpdate(row));
      if (op == 9) {
        ASSERT_TRUE(qvtMarkRowDeleted(row));
      } else {
        model[qvtRowId(row)] = readRow(row);
      }
      qvtReleaseRow(row);
    }
  }
  ASSERT_EQ(qvtCommitTransaction(t), 0u);

  QVTTransaction* reader = db_.begin(3, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
  QVTTableHandle* r = qvtOpenTable(reader, id_, 0);
  ASSERT_NE(r, nullptr);
  checkScan(r, model);
  checkIndexes(r, model);
  EXPECT_TRUE(qvptCheckIndexes(r->physical));
  qvtRollbackTransaction(reader);
}

// Rows the paged kind fetches for its comparisons and walks, counted
// (qvciSetRowAccess): sets opened while it is installed read through it.
std::atomic<uint32_t> comparisonFetches{0};
QVPhysicalRow* countedFetch(void*, QVPhysicalTable* table, uint32_t index, int reload) {
  comparisonFetches++;
  return qvptFetchRow(table, index, reload, 0, nullptr);
}
const QVPagedIndexRowAccess countedRows = {countedFetch, qvptColumnValue, qvptReleasePhysicalRow};

TEST_P(TableModel, ARollbackKeepsTheKeyCacheWithoutTheRowsItEntered) {
  // A rollback of rows written through reopens the table's index set. The
  // paged kind keeps its key caches across it (so searches need not fetch
  // a row per comparison again) as long as it knows every row entered
  // since the last commit; past its list of them the caches go. Either
  // way every read path must then agree with the committed rows, and the
  // row indexes given back are taken again by new rows of other keys.
  struct Case {
    const char* name;
    int inserted;       // rows written through, then rolled back
    bool cacheKept;     // paged and kept open: no fetch for a lookup
  };
  const Case cases[] = {
      {"a few rows", 40, true},
      {"more rows than a cache lists", int(kQVPagedKeyEnteredLimit) + 100, false},
  };
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (QV_TEST_SEED)");
  struct Restore {
    ~Restore() { qvciSetRowAccess(nullptr); }
  } restore;
  qvciSetRowAccess(&countedRows);
  const bool pagedKeptOpen = GetParam() == kKeptOpen;
  Model committed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    insertRows(h, 100, committed);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);

    t = db_.begin(3, QVTDisciplineLocking);
    h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    Model model = committed;
    insertRows(h, c.inserted, model);
    checkIndexes(h, model);
    qvtRollbackTransaction(t);

    // The lookups of a read transaction right after it.
    QVTTransaction* reader = db_.begin(3, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
    QVTTableHandle* r = qvtOpenTable(reader, id_, 0);
    ASSERT_NE(r, nullptr);
    comparisonFetches = 0;
    for (int32_t a = -30; a < 30; a += 7) {
      uint8_t bytes[4];
      store_be32(bytes, uint32_t(a));
      const QVTKeyItem item{bytes, 4};
      std::vector<uint32_t> expected;
      for (const auto& [id, row] : committed)
        if (row.a == a) expected.push_back(id);
      EXPECT_EQ(ids(qvtSelectViaIndex(r, QVTEqual, kIndexA, 1, &item, nullptr)), expected) << "a = " << a;
    }
    if (pagedKeptOpen) EXPECT_EQ(comparisonFetches == 0, c.cacheKept) << comparisonFetches << " rows fetched";
    checkScan(r, committed);
    checkIndexes(r, committed);
    qvtRollbackTransaction(reader);

    // New rows take the row indexes given back, with keys of their own.
    t = db_.begin(3, QVTDisciplineLocking);
    h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    insertRows(h, 60, committed);
    checkIndexes(h, committed);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    reader = db_.begin(3, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
    r = qvtOpenTable(reader, id_, 0);
    ASSERT_NE(r, nullptr);
    checkScan(r, committed);
    checkIndexes(r, committed);
    EXPECT_TRUE(qvptCheckIndexes(r->physical));
    qvtRollbackTransaction(reader);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TableModel, testing::Values(0, 1, kKeptOpen, 1 | kKeptOpen),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param & 1 ? "Expanded" : "Paged") +
                                  (info.param & kKeptOpen ? "KeptOpen" : "");
                         });

}  // namespace
