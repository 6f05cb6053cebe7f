// Eight threads insert, update and delete rows of one stored table in
// optimistic and locking transactions at once. Conflicts end in 379 (or a
// refused row lock), never in a row written into a slot in use ("Reinitialize
// of allocated row" ends the process): a freed row index is handed out
// again only after the delete that freed it committed. Run under
// ThreadSanitizer by the CI's third stage.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "QVPhysicalTable.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

TEST(StoredRowsThreads, ConflictingWritersKeepSlotsApart) {
  constexpr uint32_t kThreads = 8, kRounds = 12, kStart = 40;
  StoredDatabase db;
  const uint32_t id = db.createTable(kStart);
  std::atomic<int32_t> committedChange{0};
  std::atomic<uint32_t> commits{0}, conflicts{0};
  std::vector<std::unique_ptr<Helper>> threads;
  for (uint32_t n = 0; n < kThreads; ++n) {
    threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
      std::mt19937 random(n);
      for (uint32_t round = 0; round < kRounds; ++round) {
        const uint32_t discipline = n % 2 ? QVTDisciplineLocking : QVTDisciplineOptimistic;
        QVTTransaction* t = db.begin(2, discipline);
        QVTTableHandle* h = qvtOpenTable(t, id, 1);
        int32_t change = 0;
        for (uint32_t step = 0; step < 3 && h && qvtTransactionOk(t); ++step) {
          const uint32_t target = random() % (kStart + 20);
          if (QVTRow* row = qvtFetchRow(h, target)) {
            if (step == 0 && qvtMarkRowDeleted(row)) change--;
            if (step != 0) qvttest::fillRow(row, 5000 + n * 100 + round);
            qvtReleaseRow(row);
          }
          if (QVTRow* row = qvtInsertRow(h)) {
            qvttest::fillRow(row, 10000 + n * 100 + round);
            qvtReleaseRow(row);
            change++;
          }
        }
        if (qvtCommitTransaction(t) == 0) {
          commits++;
          committedChange += change;
        } else {
          conflicts++;
        }
      }
    }));
  }
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(commits + conflicts, kThreads * kRounds);
  EXPECT_GT(commits.load(), 0u);
  const std::vector<std::string> rows = db.scanCommitted(id);
  EXPECT_EQ(int32_t(rows.size()), int32_t(kStart) + committedChange.load());
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  EXPECT_EQ(qvptRowCount(h->physical), uint32_t(rows.size()));
  qvtRollbackTransaction(t);
}

}  // namespace
