// Row sets: the algebra against std::set, row references, release by the
// transaction's mode, the cursor, cancellation and deleting a set's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSVoidBTree.h"
#include "QVTRowSet.h"
#include "TemporaryTable.h"

namespace {

using qvttest::rowRetains;
using qvttest::TemporaryTable;

// Walks with the set's own cursor and leaves it at the end, so a check on the current row has to
// come before this call. Once the transaction is cancelled qvtrsFirst answers false and the list
// comes back empty.
std::vector<uint32_t> idsOf(QVTRowSet* set) {
  std::vector<uint32_t> ids;
  for (bool more = qvtrsFirst(set); more; more = qvtrsNext(set)) ids.push_back(qvtRowId(qvtrsCurrent(set)));
  return ids;
}

// Uses each id as an index into rows, so rows[i] must be the row with id i. The caller owns the
// one reference to the new set. Adding a row takes a reference to it, which is why a row in a set
// counts 2 in these tests: the one it had from t.rows and the set's.
QVTRowSet* setOf(TemporaryTable& t, const std::vector<QVTRow*>& rows, const std::vector<uint32_t>& ids) {
  QVTRowSet* set = qvtrsNew(t.table);
  for (uint32_t id : ids) qvtrsAddRow(set, rows[id]);
  return set;
}

enum Op { kUnion, kIntersect, kIntersectSmaller, kSubtract };

QVTRowSet* apply(Op op, QVTRowSet* a, QVTRowSet* b) {
  switch (op) {
    case kUnion: return qvtrsUnion(a, b);
    case kIntersect: return qvtrsIntersect(a, b);
    case kIntersectSmaller: return qvtrsIntersectSmaller(a, b);
    case kSubtract: return qvtrsSubtract(a, b);
  }
  // The four cases all return, so this is reached only for a value outside the enumerators.
  return nullptr;
}

// The operations work in place: one argument is changed and comes back, the other is left to its
// owner. For {1, 2, 3, 4} and {2, 3, 9}, intersect-smaller compares 4 rows with 3, so b is the one
// cut down, to {2, 3}.
TEST(RowSets, AlgebraCases) {
  struct Case {
    const char* name;
    Op op;
    std::vector<uint32_t> a, b;
    char result;  // which argument comes back
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"union of 3 and 10 grows the 10", kUnion, {1, 5, 30}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 'b',
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30}},
      {"union of 10 and 3 grows the 10", kUnion, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 30}, 'a',
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30}},
      {"union with empty", kUnion, {}, {4}, 'b', {4}},
      {"intersect of empty empties b", kIntersect, {}, {1, 2, 3}, 'b', {}},
      {"intersect keeps b's common rows", kIntersect, {2, 3, 9}, {1, 2, 3, 4}, 'b', {2, 3}},
      {"intersect-smaller shrinks the smaller", kIntersectSmaller, {1, 2, 3, 4}, {2, 3, 9}, 'b', {2, 3}},
      {"intersect-smaller, a smaller", kIntersectSmaller, {2, 9}, {1, 2, 3, 4}, 'a', {2}},
      {"subtract", kSubtract, {1, 2, 3, 4}, {0, 2, 4, 6}, 'a', {1, 3}},
      {"subtract everything", kSubtract, {1, 2}, {1, 2}, 'a', {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case lets the counts start from the same state.
    TemporaryTable t;
    std::vector<QVTRow*> rows = t.rows(40);
    QVTRowSet* a = setOf(t, rows, c.a);
    QVTRowSet* b = setOf(t, rows, c.b);
    QVTRowSet* result = apply(c.op, a, b);
    QVTRowSet* expectedSet = c.result == 'a' ? a : b;
    EXPECT_EQ(result, expectedSet);
    // One reference is the caller's from setOf, the second comes with the returned pointer. Hence
    // three releases below for two sets.
    EXPECT_EQ(qvtrsRetainCount(result), 2u);
    EXPECT_EQ(qvtrsRetainCount(c.result == 'a' ? b : a), 1u);
    EXPECT_EQ(idsOf(result), c.expected);
    qvtrsRelease(result);
    qvtrsRelease(a);
    qvtrsRelease(b);
  }
}

// Both arguments are the same object, so an operation changes the very set it reads. Subtract is
// the hard case: it must end empty, not stop halfway because rows vanish under the walk.
TEST(RowSets, AlgebraOfASetWithItself) {
  struct Case {
    Op op;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {kUnion, {1, 2, 3}},
      {kIntersect, {1, 2, 3}},
      {kIntersectSmaller, {1, 2, 3}},
      {kSubtract, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.op));
    TemporaryTable t;
    std::vector<QVTRow*> rows = t.rows(4);
    QVTRowSet* set = setOf(t, rows, {1, 2, 3});
    QVTRowSet* result = apply(c.op, set, set);
    EXPECT_EQ(result, set);
    EXPECT_EQ(qvtrsRetainCount(set), 2u);
    EXPECT_EQ(idsOf(set), c.expected);
    // This holds for subtract too: the set is empty by then, yet its rows still count 2.
    for (uint32_t id : {1, 2, 3}) EXPECT_EQ(rowRetains(rows[id]), 2u);  // the algebra releases nothing
    qvtrsRelease(result);
    qvtrsRelease(set);
  }
}

TEST(RowSets, AlgebraMatchesStdSetOnRandomSets) {
  TemporaryTable t;
  constexpr uint32_t kRows = 3000;  // deep enough for inner nodes on both sides
  std::vector<QVTRow*> rows = t.rows(kRows);
  // A fixed seed gives the same sets on each run, so a failing round can be repeated by its
  // number.
  std::mt19937 random(42);
  const Op ops[] = {kUnion, kIntersect, kIntersectSmaller, kSubtract};
  for (int round = 0; round < 80; round++) {
    // Eighty rounds give each operation twenty. A tiny a (round % 8 == 0) meets only unions, while
    // a tiny b (round % 5 == 0) meets all four: rounds 0, 5, 10 and 15 fall on operations 0, 1, 2
    // and 3.
    const Op op = ops[round % 4];
    SCOPED_TRACE("round " + std::to_string(round));
    std::set<uint32_t> sa, sb;
    // Sizes from empty to most rows, densities apart so both sides lead.
    const uint32_t na = random() % (round % 8 == 0 ? 3 : kRows), nb = random() % (round % 5 == 0 ? 40 : kRows);
    while (sa.size() < na) sa.insert(random() % kRows);
    while (sb.size() < nb) sb.insert(random() % kRows);
    QVTRowSet* a = setOf(t, rows, {sa.begin(), sa.end()});
    QVTRowSet* b = setOf(t, rows, {sb.begin(), sb.end()});
    // The table and its rows serve all rounds and may carry references from earlier ones, so the
    // check below compares with this snapshot and not with a fixed count.
    std::vector<uint32_t> retainsBefore;
    for (QVTRow* row : rows) retainsBefore.push_back(rowRetains(row));

    std::vector<uint32_t> expected;
    QVTRowSet* expectedSet = nullptr;
    QVTRowSet* other = nullptr;
    switch (op) {
      case kUnion:
        std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(expected));
        // On equal sizes a is the one that grows; b must be strictly larger to be chosen.
        expectedSet = sb.size() > sa.size() ? b : a;
        break;
      case kIntersect:
        std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(expected));
        // Plain intersect shrinks b whatever the sizes.
        expectedSet = b;
        break;
      case kIntersectSmaller:
        std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(expected));
        // On equal sizes a is the one cut down.
        expectedSet = sa.size() > sb.size() ? b : a;
        break;
      case kSubtract:
        std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(expected));
        expectedSet = a;
        break;
    }
    other = expectedSet == a ? b : a;
    // Taken before the operation, to show that the argument not returned keeps its rows.
    const std::vector<uint32_t> otherBefore = idsOf(other);
    QVTRowSet* result = apply(op, a, b);
    ASSERT_EQ(result, expectedSet);
    ASSERT_EQ(idsOf(result), expected);
    EXPECT_EQ(qvtrsCount(result), int32_t(expected.size()));
    EXPECT_EQ(idsOf(other), otherBefore);
    // Only a union adds references: one to each row it brought in.
    for (uint32_t id = 0; id < kRows; id++) {
      // sa and sb still hold the contents from before the operation, so this is what the returned
      // set had at the start. With a = {1, 5, 30} and b = 0 to 9, b grows and row 30 alone gains a
      // reference; 1 and 5 were there already.
      const std::set<uint32_t>& grown = expectedSet == a ? sa : sb;
      const bool added = op == kUnion && !grown.count(id) && (sa.count(id) || sb.count(id));
      ASSERT_EQ(rowRetains(rows[id]), retainsBefore[id] + (added ? 1 : 0)) << id;
    }
    qvtrsRelease(result);
    qvtrsRelease(a);
    qvtrsRelease(b);
  }
}

// The skip removes rows from the cursor up to, but not including, the target; a row equal to the
// target stays and the cursor steps past it. The answer tells whether the cursor still stands on a
// row. With {1, 3, 5, 7}, the cursor on 3 and target 5, row 3 goes, 5 stays, the cursor lands on 7
// and the answer is true.
TEST(RowSets, SkipBelowMatchesStdSet) {
  TemporaryTable t;
  constexpr uint32_t kRows = 1500;
  std::vector<QVTRow*> rows = t.rows(kRows);
  std::mt19937 random(7);
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::set<uint32_t> s;
    // At least one row, since a starting row is drawn from the set and the draw divides by its
    // size.
    const uint32_t n = 1 + random() % 800;
    while (s.size() < n) s.insert(random() % kRows);
    QVTRowSet* set = setOf(t, rows, {s.begin(), s.end()});
    // From a random row of the set, to a random id (at times one of the set's).
    auto from = std::next(s.begin(), random() % s.size());
    // Called for its effect: a successful search puts the cursor on the row found.
    qvtrsContains(set, rows[*from]);
    // The random targets run to 1504 while ids end at 1499, so some lie above every row. A target
    // may also lie before the cursor, and then nothing is removed.
    const uint32_t target = round % 3 == 0 ? *std::next(s.begin(), random() % s.size()) : random() % (kRows + 5);
    // The model erases from a copy, which keeps the iterators into s valid.
    std::set<uint32_t> expected = s;
    auto it = from;
    while (it != s.end() && *it < target) expected.erase(*it++);
    const bool onTarget = it != s.end() && *it == target;
    if (onTarget) ++it;
    const bool answer = qvtrsSkipBelow(set, target);
    EXPECT_EQ(answer, it != s.end());
    if (it != s.end()) {
      EXPECT_EQ(qvtRowId(qvtrsCurrent(set)), *it);
    }
    EXPECT_EQ(idsOf(set), std::vector<uint32_t>(expected.begin(), expected.end()));
    qvtrsRelease(set);
  }
}

TEST(RowSets, SkipBelowAboveEveryRowEmptiesFromTheCursor) {
  TemporaryTable t;
  std::vector<QVTRow*> rows = t.rows(10);
  QVTRowSet* set = setOf(t, rows, {1, 3, 5, 7});
  ASSERT_TRUE(qvtrsContains(set, rows[3]));
  EXPECT_FALSE(qvtrsSkipBelow(set, 1000));
  // Row 1 lies before the cursor, so it survives although its id is below the target.
  EXPECT_EQ(idsOf(set), (std::vector<uint32_t>{1}));
  EXPECT_EQ(rowRetains(rows[5]), 1u);  // released by the skip
  EXPECT_EQ(rowRetains(rows[1]), 2u);
  qvtrsRelease(set);
}

TEST(RowSets, RowReferences) {
  TemporaryTable t;
  std::vector<QVTRow*> rows = t.rows(6);
  QVTRowSet* set = qvtrsNew(t.table);
  EXPECT_TRUE(qvtrsAddRow(set, rows[2]));
  EXPECT_FALSE(qvtrsAddRow(set, rows[2]));  // once in the set, one reference
  EXPECT_FALSE(qvtrsAddRow(set, nullptr));
  EXPECT_EQ(rowRetains(rows[2]), 2u);
  // This variant takes no reference, so the count stays at 1.
  EXPECT_TRUE(qvtrsAddRowUnretained(set, rows[4]));
  EXPECT_EQ(rowRetains(rows[4]), 1u);
  EXPECT_FALSE(qvtrsContains(set, rows[3]));
  // Relies on the cursor as the search left it, between 2 and 4; a walk or another search in
  // between would lose the place. Like the unretained add, it leaves the row's count alone.
  qvtrsInsertAtCursor(set, rows[3]);  // where the failed search stopped
  EXPECT_EQ(idsOf(set), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(rowRetains(rows[3]), 1u);

  // Taking a row out by id keeps its reference; the cursor's removal gives it back.
  EXPECT_TRUE(qvtrsRemoveRowId(set, 3));
  EXPECT_FALSE(qvtrsRemoveRowId(set, 3));
  EXPECT_EQ(rowRetains(rows[3]), 1u);
  ASSERT_TRUE(qvtrsContains(set, rows[2]));
  qvtrsRemoveCurrent(set);
  EXPECT_EQ(rowRetains(rows[2]), 1u);
  // Row 3 was already taken out by id, so the next row after 2 is 4.
  EXPECT_EQ(qvtRowId(qvtrsCurrent(set)), 4u);  // the cursor moved to the next row
  qvtrsAddRow(set, rows[0]);
  qvtrsAddRow(set, rows[5]);
  qvtrsRemoveAll(set);
  EXPECT_EQ(qvtrsCount(set), 0);
  EXPECT_EQ(rowRetains(rows[0]), 1u);
  EXPECT_EQ(rowRetains(rows[5]), 1u);
  qvtrsRelease(set);
}

// Rows often arrive in ascending id and go to the end without a search;
// whatever breaks the run must still land in order, and a row already
// there must be refused with no second reference.
TEST(RowSets, AddingInAndOutOfOrder) {
  std::vector<uint32_t> longRun;  // past one node of the set's tree
  for (uint32_t i = 0; i < 70; i += 2) longRun.push_back(i);
  // Even ids 0 to 68 first, then 1, 7, 13 up to 67 between them. After that 68, the highest id
  // present, must be refused and 69 must go to the end.
  std::vector<uint32_t> runThenGaps = longRun;
  for (uint32_t i = 1; i < 70; i += 6) runThenGaps.push_back(i);
  runThenGaps.push_back(68);
  runThenGaps.push_back(69);
  const struct Case {
    const char* name;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"ascending", {1, 2, 5, 9}},
      {"a lower id after a run", {5, 6, 7, 2, 8}},
      {"the last id again", {1, 2, 3, 3, 4}},
      {"an earlier id again", {1, 4, 9, 4, 10}},
      {"descending", {9, 5, 1, 0}},
      {"a long run, then rows between, then above", runThenGaps},
  };
  for (const Case& c : cases) {
    for (const bool withId : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withId ? ", id given" : ""));
      TemporaryTable t;
      std::vector<QVTRow*> rows = t.rows(70);
      QVTRowSet* set = qvtrsNew(t.table);
      std::set<uint32_t> expected;
      for (uint32_t id : c.ids) {
        const bool added = withId ? qvtrsAddRowWithId(set, rows[id], id) : qvtrsAddRow(set, rows[id]);
        // std::set::insert reports whether the id was new, which is just what the add must answer.
        EXPECT_EQ(added, expected.insert(id).second) << "row " << id;
      }
      EXPECT_EQ(idsOf(set), std::vector<uint32_t>(expected.begin(), expected.end()));
      for (uint32_t id : expected) EXPECT_EQ(rowRetains(rows[id]), 2u) << "row " << id;
      qvtrsRelease(set);
    }
  }
}

// A null set behaves as an empty one whose cursor is at the end.
TEST(RowSets, NullSetsAndTheCursor) {
  EXPECT_EQ(qvtrsRetain(nullptr), nullptr);
  qvtrsRelease(nullptr);
  EXPECT_EQ(qvtrsRetainCount(nullptr), 0u);
  EXPECT_EQ(qvtrsCount(nullptr), 0);
  EXPECT_FALSE(qvtrsFirst(nullptr));
  EXPECT_FALSE(qvtrsNext(nullptr));
  EXPECT_EQ(qvtrsCurrent(nullptr), nullptr);
  EXPECT_TRUE(qvtrsAtEnd(nullptr));

  TemporaryTable t;
  std::vector<QVTRow*> rows = t.rows(5);
  QVTRowSet* set = qvtrsNew(t.table);
  EXPECT_EQ(qvtrsRetainCount(set), 1u);
  EXPECT_FALSE(qvtrsFirst(set));
  EXPECT_TRUE(qvtrsAtEnd(set));
  for (uint32_t id : {4, 0, 2}) qvtrsAddRow(set, rows[id]);
  ASSERT_TRUE(qvtrsFirst(set));
  EXPECT_EQ(qvtRowId(qvtrsCurrent(set)), 0u);
  ASSERT_TRUE(qvtrsNext(set));
  // Saved on row 2. The walk then goes over 4 and off the end, and restoring must bring the cursor
  // back from there.
  qvtrsSavePosition(set);
  EXPECT_TRUE(qvtrsNext(set));
  EXPECT_FALSE(qvtrsNext(set));
  EXPECT_TRUE(qvtrsAtEnd(set));
  EXPECT_EQ(qvtrsCurrent(set), nullptr);
  qvtrsRestorePosition(set);
  EXPECT_EQ(qvtRowId(qvtrsCurrent(set)), 2u);
  qvtrsRelease(set);
}

TEST(RowSets, ReleaseGivesRowsBackByMode) {
  struct Case {
    const char* name;
    uint32_t isolation, discipline;
    bool releases;
  };
  const Case cases[] = {
      {"mode 2 keeps them", 1, 0, false},
      {"mode 3, optimistic, keeps them", 3, 0, false},
      {"mode 3, locking, releases", 3, 2, true},
      {"mode 4 releases", 4, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryTable t(c.isolation, c.discipline);
    // A table asked for level 1 runs in mode 2; the other levels used here give the mode of the
    // same number.
    ASSERT_EQ(t.transaction->mode, c.isolation == 1 ? 2u : c.isolation);
    std::vector<QVTRow*> rows = t.rows(4);
    QVTRowSet* set = setOf(t, rows, {0, 1, 3});
    qvtrsRetain(set);
    qvtrsRelease(set);  // not the last reference: nothing happens to the rows
    EXPECT_EQ(rowRetains(rows[0]), 2u);
    qvtrsRelease(set);
    for (uint32_t id : {0, 1, 3}) EXPECT_EQ(rowRetains(rows[id]), c.releases ? 1u : 2u) << id;
    // Row 2 was never in the set, so its count must not move in any mode.
    EXPECT_EQ(rowRetains(rows[2]), 1u);
  }
}

TEST(RowSets, CancellationStopsWalksAndAlgebra) {
  TemporaryTable t;
  std::vector<QVTRow*> rows = t.rows(8);
  QVTRowSet* a = setOf(t, rows, {0, 1, 2, 3, 4});
  QVTRowSet* b = setOf(t, rows, {5, 6, 7});
  ASSERT_TRUE(qvtrsFirst(a));
  t.cancel = 1;
  // The raised flag is noticed by the next step, which fails and records the error on the
  // transaction.
  EXPECT_FALSE(qvtrsNext(a));
  EXPECT_EQ(qvtErrorCode(t.transaction), int32_t(QVTErrorCancelled));
  EXPECT_FALSE(qvtTransactionOk(t.transaction));
  EXPECT_FALSE(qvtrsFirst(a));
  EXPECT_TRUE(qvtrsAtEnd(a));
  // The algebra stops after the first row.
  QVTRowSet* result = qvtrsUnion(a, b);
  // Five rows plus the first of b. The count is used because a walk no longer starts after
  // cancellation.
  EXPECT_EQ(qvtrsCount(a), 6);
  qvtrsRelease(result);
  qvtrsRemoveAll(a);
  // Removing all rows also stops after one, 6 down to 5, so a cancelled set may still hold rows.
  EXPECT_EQ(qvtrsCount(a), 5);
  EXPECT_EQ(qvtTransactionFailure(t.transaction), QVTErrorCancelled);
  qvtrsRelease(a);  // still valid
  qvtrsRelease(b);
}

TEST(RowSets, DeletingTheRowsOfASet) {
  TemporaryTable t;
  std::vector<QVTRow*> rows = t.rows(6);
  QVTRowSet* set = setOf(t, rows, {1, 4});
  EXPECT_TRUE(qvtDeleteRows(t.table, set));
  EXPECT_TRUE(qvtRowIsDeleted(rows[1]));
  EXPECT_TRUE(qvtRowIsDeleted(rows[4]));
  EXPECT_FALSE(qvtRowIsDeleted(rows[0]));
  EXPECT_EQ(qvtRowCount(t.table), 4);
  qvtrsRelease(set);

  set = setOf(t, rows, {0, 2, 3});
  t.cancel = 1;
  // False does not mean that nothing happened: the row deleted before the stop stays deleted,
  // taking the count from 4 to 3.
  EXPECT_FALSE(qvtDeleteRows(t.table, set));
  EXPECT_EQ(qvtErrorCode(t.transaction), int32_t(QVTErrorCancelled));
  EXPECT_EQ(qvtRowCount(t.table), 3);  // stopped after the first row
  qvtrsRelease(set);
}

// GoogleTest runs each death statement in a child process, so the zeroed retainCount never reaches
// this process and the last release finds the set intact.
TEST(RowSetsDeathTest, Fatal) {
  TemporaryTable t;
  std::vector<QVTRow*> rows = t.rows(2);
  QVTRowSet* set = setOf(t, rows, {0, 1});
  // No position has been saved on this set, which makes restoring one fatal.
  EXPECT_DEATH(qvtrsRestorePosition(set), "Setting to undefined position");
  EXPECT_DEATH(
      {
        set->retainCount = 0;
        qvtrsRelease(set);
      },
      "qvtrsRelease: Unexpected retainCount");
  qvtrsRelease(set);
}

}  // namespace
