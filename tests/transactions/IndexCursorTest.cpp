// The merging index cursor over every table kind: rows of the transaction
// and stored rows with equal keys interleave in row-id order, a row held on
// both sides comes out once, other uses of the in-core index between two
// steps do not move the cursor, and a cancel ends it with 477.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexedTable.h"
#include "QVTIndexCursor.h"
#include "QVTSelectViaIndex.h"

namespace {

using qvttest::IndexedTable;
using qvttest::KeyBytes;
using qvttest::kIndexA;
using qvttest::kIndexBA;
using qvttest::TableKind;
using qvttest::Values;
using Ids = std::vector<uint32_t>;

Ids walk(IndexedTable& t, uint32_t code, uint32_t index, uint32_t count, const QVTKeyItem* keys) {
  Ids ids;
  QVTIndexCursor* c = qvtIndexCursor(t.handle(), code, index, count, keys);
  while (QVTRow* row = qvtIndexCursorNext(c)) ids.push_back(qvtRowId(row));
  qvtIndexCursorClose(c);
  return ids;
}

class Cursor : public testing::TestWithParam<TableKind> {};

// Stored rows with a = 20 at ids 0, 2 and 7; the transaction moves row 1
// onto 20 and inserts one more, which may take the slot of row 4, deleted
// earlier. Each comes out at its row id's place among the equal keys.
TEST_P(Cursor, EqualKeysOfBothSidesComeOutInRowIdOrder) {
  IndexedTable t(GetParam());
  t.load({{20, 0, "a"}, {10, 0, "b"}, {20, 0, "c"}, {30, 0, "d"}, {20, 0, "e"},
          {40, 0, "f"}, {50, 0, "g"}, {20, 0, "h"}, {60, 0, "i"}, {70, 0, "j"}});
  t.removeBefore({4});
  t.update(1, {20, 0, "b"});
  const uint32_t added = t.insert({20, 0, "k"});
  Ids expected = {0, 1, 2, 7, added};
  std::sort(expected.begin(), expected.end());
  const KeyBytes twenty(20);
  const QVTKeyItem key = twenty.item();
  EXPECT_EQ(walk(t, QVTEqual, kIndexA, 1, &key), expected);

  // Greater or equal runs on through the larger keys of both sides.
  t.update(9, {25, 0, "j"});
  expected.push_back(9);
  for (uint32_t id : {3u, 5u, 6u, 8u}) expected.push_back(id);
  EXPECT_EQ(walk(t, QVTGreaterOrEqual, kIndexA, 1, &key), expected);
}

// A stored row whose other columns changed re-enters the in-core index
// with its key unchanged: the stored entry still counts, and the cursor
// hands the row out once.
TEST_P(Cursor, ARowOnBothSidesComesOutOnce) {
  IndexedTable t(GetParam());
  t.load({{10, 0, "a"}, {20, 0, "b"}, {30, 0, "c"}});
  t.rename(1, "renamed");
  const KeyBytes ten(10);
  const QVTKeyItem key = ten.item();
  EXPECT_EQ(walk(t, QVTGreaterOrEqual, kIndexA, 1, &key), (Ids{0, 1, 2}));
  EXPECT_EQ(qvttest::idsOf(qvtSelectViaIndex(t.handle(), QVTGreaterOrEqual, kIndexA, 1, &key, nullptr)),
            (Ids{0, 1, 2}));
}

// Selections between two steps use the in-core index's own cursor; the
// walk goes on where it was.
TEST_P(Cursor, OtherSelectionsBetweenStepsDoNotMoveIt) {
  IndexedTable t(GetParam());
  t.load({{1, 0, "a"}, {2, 0, "b"}});
  for (int32_t a = 3; a <= 8; ++a) t.insert({a, 0, "n"});
  const KeyBytes zero(0), seven(7);
  const QVTKeyItem key = zero.item(), other = seven.item();
  QVTIndexCursor* c = qvtIndexCursor(t.handle(), QVTGreater, kIndexA, 1, &key);
  std::vector<int32_t> seen;
  while (QVTRow* row = qvtIndexCursorNext(c)) {
    seen.push_back(*qvttest::valuesOf(row).a);
    qvttest::idsOf(qvtSelectViaIndex(t.handle(), QVTEqual, kIndexA, 1, &other, nullptr));
  }
  qvtIndexCursorClose(c);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_P(Cursor, ACancelEndsItWith477) {
  int32_t cancel = 0;
  IndexedTable t(GetParam(), 3, QVTDisciplineOptimistic, &cancel);
  t.load({{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}});
  t.insert({4, 0, "d"});
  const KeyBytes zero(0);
  const QVTKeyItem key = zero.item();
  QVTIndexCursor* c = qvtIndexCursor(t.handle(), QVTGreater, kIndexA, 1, &key);
  ASSERT_NE(qvtIndexCursorNext(c), nullptr);
  cancel = 1;
  EXPECT_EQ(qvtIndexCursorNext(c), nullptr);
  EXPECT_EQ(qvtErrorCode(t.transaction()), int32_t(QVTErrorCancelled));
  EXPECT_FALSE(qvtTransactionOk(t.transaction()));
  qvtIndexCursorClose(c);
}

// A transaction that holds the table alone writes its new rows through at
// their release, into the stored index the cursor walks: the cursor finds
// its place again and goes on.
TEST(CursorWalk, GoesOnAfterRowsWrittenThroughWhileItWalks) {
  IndexedTable t(TableKind::Paged, 3, QVTDisciplineLocking);
  t.load({{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}});
  const KeyBytes zero(0);
  const QVTKeyItem key = zero.item();
  QVTIndexCursor* c = qvtIndexCursor(t.handle(), QVTGreater, kIndexA, 1, &key);
  std::vector<int32_t> seen;
  while (QVTRow* row = qvtIndexCursorNext(c)) {
    seen.push_back(*qvttest::valuesOf(row).a);
    if (seen.size() == 1) t.insert({100, 0, "x"});
  }
  qvtIndexCursorClose(c);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 100}));
}

// The checks come before either side is walked: one table kind shows them.
TEST(CursorFaults, UnknownIndexesAndCodesAreFatal) {
  IndexedTable t(TableKind::Incore);
  t.load({{1, 0, "a"}});
  QVTTableHandle* h = t.handle();
  const KeyBytes one(1);
  const QVTKeyItem key = one.item();
  EXPECT_DEATH(qvtIndexCursor(h, QVTEqual, 99, 1, &key), "qvtIndexCursor: Unknown index id");
  EXPECT_DEATH(qvtIndexCursor(h, 7, kIndexA, 1, &key), "Undefine relational operator");
  EXPECT_DEATH(qvtIndexCursor(h, QVTEqual, kIndexBA, 0, &key), "Zero count in qvtCompareRow");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Cursor, testing::Values(TableKind::Incore, TableKind::Paged),
                         [](const testing::TestParamInfo<TableKind>& info) { return qvttest::kindName(info.param); });

}  // namespace
