// Eight threads draw unique numbers from one stored table in transactions
// of their own, every other one rolled back, while a reader keeps the table
// open: no number is drawn twice and none is skipped, because the counter
// moves at once under the table mutex and never back. Run under
// ThreadSanitizer by the CI's third stage.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "QVTTableAttributes.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

TEST(UniqueNumbersThreads, ConcurrentDrawsNeverRepeat) {
  constexpr uint32_t kThreads = 8, kRounds = 10, kDraws = 10;
  StoredDatabase db;
  const uint32_t id = db.createTable(1);
  QVTTransaction* keeper = db.begin(1, QVTDisciplineOptimistic);
  ASSERT_NE(qvtOpenTable(keeper, id, 0), nullptr);
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::unique_ptr<Helper>> threads;
  for (uint32_t n = 0; n < kThreads; ++n) {
    threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
      for (uint32_t round = 0; round < kRounds; ++round) {
        QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
        QVTTableHandle* h = qvtOpenTable(t, id, 0);
        if (h)
          for (uint32_t d = 0; d < kDraws; ++d) drawn[n].push_back(qvtNextUniqueNumber(h));
        if (!h || (round + n) % 2)
          qvtRollbackTransaction(t);
        else
          qvtCommitTransaction(t);
      }
    }));
  }
  for (auto& thread : threads) thread->join();
  std::set<uint32_t> all;
  size_t count = 0;
  for (const auto& numbers : drawn) {
    all.insert(numbers.begin(), numbers.end());
    count += numbers.size();
  }
  EXPECT_EQ(count, size_t(kThreads * kRounds * kDraws));
  EXPECT_EQ(all.size(), count);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(*all.begin(), 1000000u);
  EXPECT_EQ(*all.rbegin(), 1000000u + count - 1);
  EXPECT_EQ(qvtNextUniqueNumber(qvtOpenTable(keeper, id, 0)), 1000000u + count);
  EXPECT_EQ(qvtCommitTransaction(keeper), 0u);
}

}  // namespace
