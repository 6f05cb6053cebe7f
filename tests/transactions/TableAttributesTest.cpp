// Attributes reached through a table handle: the value store's cache
// figures.
#include <gtest/gtest.h>

#include "QVTTableAttributes.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

// The value store's cache figures change at once; only a change marks the
// handle changed, and a table without a value store answers 1 and 0.
TEST(TableAttributes, ValueStoreCacheSetters) {
  StoredDatabase db;
  const uint32_t id = db.createTable(1);
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(qvptValueStore(h->physical), nullptr);
  EXPECT_EQ(qvtSetValueStoreCachePercent(h, qvtValueStoreCachePercent(h)), 1);
  EXPECT_EQ(h->changed, 0);
  EXPECT_EQ(qvtSetValueStoreCacheMinimum(h, 11), 1);
  EXPECT_EQ(qvtSetValueStoreCacheMaximum(h, 33), 1);
  EXPECT_EQ(qvtSetValueStoreCachePercent(h, 44), 1);
  EXPECT_EQ(h->changed, 1);
  EXPECT_EQ(t->changed, 1);
  EXPECT_EQ(qvtValueStoreCacheMinimum(h), 11u);
  EXPECT_EQ(qvtValueStoreCacheMaximum(h), 33u);
  EXPECT_EQ(qvtValueStoreCachePercent(h), 44u);
  EXPECT_EQ(qvtSetValueStoreCacheMaximum(h, 5), 1);  // below the minimum: the two swap
  EXPECT_EQ(qvtValueStoreCacheMinimum(h), 5u);
  EXPECT_EQ(qvtValueStoreCacheMaximum(h), 11u);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);

  QVTTableHandle none{};
  none.transaction = db.begin(1, QVTDisciplineOptimistic);
  EXPECT_EQ(qvtSetValueStoreCacheMinimum(&none, 9), 1);
  EXPECT_EQ(qvtValueStoreCacheMinimum(&none), 0u);
  EXPECT_EQ(none.changed, 0);
  EXPECT_EQ(qvtCommitTransaction(none.transaction), 0u);
}

}  // namespace
