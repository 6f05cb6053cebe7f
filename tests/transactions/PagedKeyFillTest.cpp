// The paged kind's key cache filled from the table file in one pass, once
// a transaction's searches have fetched enough rows for their comparisons:
// afterwards every row in use has its key cached exactly (NULLs, varying
// lengths, rows deleted before and rows written through by the searching
// transaction itself), and searches find the same rows as before.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "IndexedTable.h"
#include "QVPagedIndex.h"
#include "QVTDatabase.h"
#include "QVPagedKeyCache.h"
#include "QVTSelectViaIndex.h"

namespace {

using qvttest::IndexedTable;
using qvttest::Values;

constexpr uint32_t kRows = 6000;

Values rowValues(uint32_t i) {
  Values v;
  if (i % 9 != 0) v.a = int32_t(i);
  v.b = int32_t(i % 4);
  if (i % 11 != 0) v.t = "t" + std::to_string(i % 3000);
  return v;
}

QVPagedIndexMember* member(QVTTableHandle* h, uint32_t indexId) {
  auto* set = reinterpret_cast<QVPagedIndexSet*>(h->physical->indexSet);
  for (QVPagedIndexMember* m = set->first; m; m = m->next)
    if (m->id == int32_t(indexId)) return m;
  return nullptr;
}

// The cached key of a row as the model's values, in the member's column order.
std::vector<std::optional<std::string>> cachedKey(const QVPagedIndexMember* m, const QVPagedKeySlot& slot) {
  std::vector<std::optional<std::string>> key;
  for (uint32_t i = 0; i < m->columnCount; ++i) {
    uint32_t length = 0;
    const uint8_t* v = qvkcValue(m->keys, slot, i, &length);
    if (v) key.emplace_back(std::string(reinterpret_cast<const char*>(v), length));
    else key.emplace_back();
  }
  return key;
}

std::optional<std::string> bytesOf(const std::optional<int32_t>& x) {
  if (!x) return std::nullopt;
  uint8_t b[4];
  store_be32(b, uint32_t(*x));
  return std::string(reinterpret_cast<const char*>(b), 4);
}

TEST(PagedKeyFill, SearchesThatFetchRowsFillTheCacheFromTheFile) {
  IndexedTable table(qvttest::TableKind::Paged, 3, QVTDisciplineLocking);
  std::vector<Values> rows;
  for (uint32_t i = 0; i < kRows; ++i) rows.push_back(rowValues(i));
  table.load(rows);
  std::vector<uint32_t> deleted;
  for (uint32_t i = 0; i < kRows; i += 13) deleted.push_back(i);
  table.removeBefore(deleted);
  // The database keeps recently used tables open with the keys cached as
  // rows entered: opened afresh, as after a restart, the cache starts empty.
  qvtdbCloseUnusedTables(table.db_.database);

  QVTTableHandle* h = table.handle();
  ASSERT_NE(h, nullptr);
  // Written through to the file and the tree before the searches.
  const Values extra{70000, 1, std::string("extra")};
  const uint32_t extraId = table.insert(extra);
  auto valuesAt = [&](uint32_t r) { return r == extraId ? extra : rowValues(r); };
  auto live = [&](uint32_t r) { return r == extraId || (r < kRows && r % 13 != 0); };

  // Lookups by (b, a): each finds its row, whether its comparisons read
  // rows or the cache.
  for (uint32_t i = 1; i < kRows; i += 3) {
    if (i % 9 == 0 || i == extraId) continue;
    const qvttest::KeyBytes b{int32_t(i % 4)}, a{int32_t(i)};
    const QVTKeyItem key[2] = {b.item(), a.item()};
    const std::vector<uint32_t> expected = live(i) ? std::vector<uint32_t>{i} : std::vector<uint32_t>{};
    EXPECT_EQ(qvttest::idsOf(qvtSelectViaIndex(h, QVTEqual, qvttest::kIndexBA, 2, key, nullptr)), expected)
        << "row " << i;
  }

  QVPagedIndexMember* m = member(h, qvttest::kIndexBA);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->keys, nullptr);
  EXPECT_EQ(m->keysFilled, 1) << "the searches fetched " << m->keyMisses << " rows";
  // The text index was not searched: its cache holds only what entered it.
  QVPagedIndexMember* text = member(h, qvttest::kIndexT);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->keysFilled, 0);

  // Every row in use has its key; deleted slots have none.
  qvptLock(h->physical);
  for (uint32_t r = 0; r < kRows + 1; ++r) {
    const QVPagedKeySlot slot = qvkcFind(m->keys, r);
    if (!live(r)) {
      EXPECT_FALSE(slot) << "deleted row " << r;
      continue;
    }
    ASSERT_TRUE(slot) << "row " << r;
    const Values v = valuesAt(r);
    const std::vector<std::optional<std::string>> want{bytesOf(v.b), bytesOf(v.a)};
    EXPECT_EQ(cachedKey(m, slot), want) << "row " << r;
  }
  qvptUnlock(h->physical);

  // Text lookups fill the text index's cache too: varying lengths, NULLs.
  std::vector<std::vector<uint32_t>> byText(3000);
  for (uint32_t r = 0; r < kRows; ++r)
    if (live(r) && r % 11 != 0) byText[r % 3000].push_back(r);
  for (uint32_t k = 0; k < 3000; ++k) {
    const std::string t = "t" + std::to_string(k);
    const QVTKeyItem key{t.data(), uint32_t(t.size())};
    EXPECT_EQ(qvttest::idsOf(qvtSelectViaIndex(h, QVTEqual, qvttest::kIndexT, 1, &key, nullptr)), byText[k]) << t;
  }
  ASSERT_EQ(text->keysFilled, 1) << "the searches fetched " << text->keyMisses << " rows";
  qvptLock(h->physical);
  for (uint32_t r = 0; r < kRows + 1; ++r) {
    if (!live(r)) continue;
    const QVPagedKeySlot slot = qvkcFind(text->keys, r);
    ASSERT_TRUE(slot) << "row " << r;
    EXPECT_EQ(cachedKey(text, slot), std::vector<std::optional<std::string>>{valuesAt(r).t}) << "row " << r;
  }
  qvptUnlock(h->physical);
}

}  // namespace
