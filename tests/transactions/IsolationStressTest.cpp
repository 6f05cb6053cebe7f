// Many committers at once. Each test runs for a short time in the CI; set
// QV_STRESS_SECONDS for longer runs (the figure is per level and
// discipline pair). Run under ThreadSanitizer by the CI's third stage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "QVIndexAccess.h"
#include "QVTDatabaseFiles.h"
#include "Sessions.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;
using qvttest::Tx;

std::chrono::milliseconds stressTime(int defaultMilliseconds) {
  if (const char* s = std::getenv("QV_STRESS_SECONDS")) return std::chrono::milliseconds(std::atoi(s) * 1000);
  return std::chrono::milliseconds(defaultMilliseconds);
}

struct Pair {
  uint32_t level, discipline;
};

// Every pair begin accepts that may write.
std::vector<Pair> writingPairs() {
  std::vector<Pair> pairs;
  for (uint32_t level = 1; level <= QVTIsolationHighest; ++level) {
    if (level == QVTIsolationSnapshot) continue;
    for (uint32_t discipline = 0; discipline <= QVTDisciplineNoRowLocks; ++discipline) {
      if (!qvtTransactionModeSupported(level, discipline)) continue;
      if (level == QVTIsolationClusterMember && discipline != 0) continue;  // forced
      pairs.push_back({level, discipline});
    }
  }
  return pairs;
}

std::string pairName(const testing::TestParamInfo<Pair>& info) {
  return "Level" + std::to_string(info.param.level) + "Discipline" + std::to_string(info.param.discipline);
}

// Eight threads add one to one row until the time is up; a refused commit
// (379, a refused or cancelled lock) is retried. The row ends at the
// number of commits that answered 0.
class Increments : public testing::TestWithParam<Pair> {};

TEST_P(Increments, CounterEqualsCommits) {
  constexpr int kThreads = 8;
  const Pair p = GetParam();
  StoredDatabase db;
  qvtSetSyncCommit(db.database, 0);
  const uint32_t table = qvttest::valueTable(db, {0});
  const auto until = std::chrono::steady_clock::now() + stressTime(250);
  std::atomic<int32_t> commits{0}, refusals{0};
  std::vector<std::unique_ptr<Helper>> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.push_back(std::make_unique<Helper>([&](Helper&) {
      Tx tx(db, table);
      while (std::chrono::steady_clock::now() < until) {
        tx.begin(p.level, p.discipline, false);
        if (!tx.add(0, 1)) {
          tx.rollback();
          refusals++;
          continue;
        }
        if (tx.commit() == 0) commits++;
        else refusals++;
      }
    }));
  }
  for (auto& t : threads) t->join();
  Tx reader(db, table);
  reader.begin(2, QVTDisciplineOptimistic, false, QVTAccessReadOnly);
  EXPECT_EQ(reader.read(0), commits.load()) << refusals.load() << " refused";
  reader.rollback();
  EXPECT_GT(commits.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pairs, Increments, testing::ValuesIn(writingPairs()), pairName);

// Threads insert, update and delete rows of their own, add to a shared
// row, scan the table, read snapshots and roll back at random, all at
// once at one level and discipline. The committed rows of each thread are
// its model; at the end the table holds exactly the models' rows, the
// shared row the number of its committed additions, the indexes check,
// and all of it again after reopening.
class Mixed : public testing::TestWithParam<Pair> {};

TEST_P(Mixed, TableEqualsTheModel) {
  constexpr int kThreads = 6;
  constexpr int32_t kShared = 0;
  const Pair p = GetParam();
  StoredDatabase db;
  qvtSetSyncCommit(db.database, 0);
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  // The index first: rows written later enter it.
  const uint32_t table = qvttest::valueTable(db, {});
  ASSERT_TRUE(qvttest::addIndexSet(db, table, 0, {{1, {0}}}));
  {
    Tx setup(db, table);
    setup.begin(3, QVTDisciplineLocking, false);
    ASSERT_EQ(setup.insert(0), uint32_t(kShared));
    ASSERT_EQ(setup.commit(), 0u);
  }
  const auto until = std::chrono::steady_clock::now() + stressTime(400);
  std::vector<std::map<uint32_t, int32_t>> models(kThreads);
  std::atomic<int32_t> sharedAdds{0};
  std::vector<std::unique_ptr<Helper>> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
      std::mt19937 random(uint32_t(n) * 7919u + p.level * 31u + p.discipline);
      std::map<uint32_t, int32_t>& model = models[size_t(n)];
      Tx tx(db, table);
      int32_t serial = 0;
      while (std::chrono::steady_clock::now() < until) {
        const uint32_t kind = random() % 10;
        if (kind == 0) {
          // A snapshot reader sees only committed rows, each once.
          tx.begin(QVTIsolationSnapshot, 0, false);
          const auto rows = tx.all();
          for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].first, rows[i].first);
          tx.rollback();
          continue;
        }
        tx.begin(p.level, p.discipline, random() % 2 == 0);
        std::map<uint32_t, int32_t> changes;  // value -1: deleted
        int32_t shared = 0;  // additions to the shared row
        const int steps = 1 + int(random() % 4);
        for (int s = 0; s < steps && !tx.failed(); ++s) {
          const uint32_t op = random() % 6;
          const int32_t value = (n + 1) * 1000000 + serial++;
          auto mine = model.empty() ? model.end() : model.lower_bound(uint32_t(random()) % (model.rbegin()->first + 1));
          if (op <= 1 || mine == model.end()) {
            const uint32_t id = tx.insert(value);
            if (id != QVTNoRow) changes[id] = value;
          } else if (op == 2 && !changes.count(mine->first)) {
            if (tx.remove(mine->first)) changes[mine->first] = -1;
          } else if (op == 3 && !changes.count(mine->first)) {
            if (tx.write(mine->first, value)) changes[mine->first] = value;
          } else if (op == 4) {
            shared += tx.add(kShared, 1) ? 1 : 0;
          } else {
            tx.all();
          }
        }
        if (tx.failed() || random() % 8 == 0) {
          tx.rollback();
          continue;
        }
        if (tx.commit() != 0) continue;
        sharedAdds += shared;
        for (const auto& [id, value] : changes) {
          if (value < 0) model.erase(id);
          else model[id] = value;
        }
      }
    }));
  }
  for (auto& t : threads) t->join();

  std::map<uint32_t, int32_t> expected;
  expected[kShared] = sharedAdds.load();
  for (const auto& model : models) expected.insert(model.begin(), model.end());
  auto verify = [&](const char* when) {
    Tx reader(db, table);
    reader.begin(2, QVTDisciplineOptimistic, false, QVTAccessReadOnly);
    const auto rows = reader.all();
    reader.rollback();
    const std::map<uint32_t, int32_t> found(rows.begin(), rows.end());
    EXPECT_EQ(found, expected) << when;
    QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, table, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qvptRowCount(h->physical), uint32_t(expected.size())) << when;
    testing::internal::CaptureStderr();
    const bool sound = qvptCheckIndexes(h->physical);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sound) << when << ": " << log;
    qvtRollbackTransaction(t);
  };
  verify("at the end");
  db.reopen();
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  verify("after reopening");
}

INSTANTIATE_TEST_SUITE_P(Pairs, Mixed, testing::ValuesIn(writingPairs()), pairName);

}  // namespace
