// Readers walk a stored index while committers swap the keys of two rows
// in one commit, so that every committed state holds each key of the fixed
// set once; column 2 holds a row's key as text, written with it. A walk of
// a range of keys through a set, or an equal-key fetch, sees one committed
// state: as many rows as keys in the range, each inside it, with columns
// that agree. A merging cursor lets the table mutex go between its rows,
// and only its rows are checked one by one. A walk that let the mutex go
// between entries, or between an entry and its row's load, misses or
// doubles a swapped row or loads one whose key has left the range; one
// whose cursor is opened, moved or closed outside the mutex races with the
// committers' index changes (ThreadSanitizer, the CI's third stage).
// QV_STRESS_SECONDS lengthens the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVTDatabaseFiles.h"
#include "QVTIndexCursor.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "Sessions.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

constexpr uint32_t kIndex = 1;
constexpr uint32_t kRows = 12;  // row i starts with key i * kStep
constexpr int32_t kStep = 10;
constexpr uint32_t kTextLength = 20;

std::chrono::milliseconds stressTime() {
  if (const char* s = std::getenv("QV_STRESS_SECONDS")) return std::chrono::milliseconds(std::atoi(s) * 1000);
  return std::chrono::milliseconds(400);
}

std::string textOf(int32_t key) {
  char text[kTextLength + 1];
  snprintf(text, sizeof text, "%020d", key);
  return std::string(text, kTextLength);
}

bool writeKey(QVTRow* row, int32_t key) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(key));
  const std::string text = textOf(key);
  return qvtBeginRowUpdate(row) && qvtSetColumnValue(row, 0, bytes, 4) &&
         qvtSetColumnValue(row, 2, text.data(), kTextLength) && qvtEndRowUpdate(row);
}

int32_t keyOf(QVTRow* row) {
  const uint8_t* k = qvtColumnValue(row, 0);
  return k ? int32_t(load_be32(k)) : -1;
}

// A walk's rows: the keys seen, and the first fault.
struct Seen {
  std::multiset<int32_t> keys;
  std::string fault;

  void look(QVTRow* row, int32_t low, int32_t high) {
    const int32_t key = keyOf(row);
    const uint8_t* text = qvtColumnValue(row, 2);
    if (!fault.empty()) return;
    if (key < low || key > high)
      fault = "key " + std::to_string(key) + " outside " + std::to_string(low) + ".." + std::to_string(high);
    else if (!text || std::string(reinterpret_cast<const char*>(text), kTextLength) != textOf(key))
      fault = "key " + std::to_string(key) + " beside the text of another commit";
    keys.insert(key);
  }
};

enum class Walk { Set, Cursor, Fetch };

// Keys first * kStep .. (first + count - 1) * kStep (a fetch: the first).
Seen walkKeys(QVTTableHandle* h, Walk walk, uint32_t first, uint32_t count) {
  Seen seen;
  const int32_t low = int32_t(first) * kStep, high = int32_t(first + count - 1) * kStep;
  uint8_t lowBytes[4], highBytes[4];
  store_be32(lowBytes, uint32_t(low));
  store_be32(highBytes, uint32_t(high));
  const QVTKeyItem lower{lowBytes, 4}, upper{highBytes, 4};
  switch (walk) {
    case Walk::Set: {
      QVTRowSet* set = qvtSelectRangeViaIndex(h, kIndex, QVTGreaterOrEqual, 1, 1, &lower, &upper, nullptr);
      if (!set) break;
      for (bool at = qvtrsFirst(set); at; at = qvtrsNext(set)) seen.look(qvtrsCurrent(set), low, high);
      qvtrsRelease(set);
      break;
    }
    case Walk::Cursor: {
      QVTIndexCursor* cursor = qvtIndexCursor(h, QVTGreaterOrEqual, kIndex, 1, &lower);
      for (QVTRow* row; (row = qvtIndexCursorNext(cursor));) {
        const bool past = keyOf(row) > high;
        if (!past) seen.look(row, low, high);
        qvtReleaseRow(row);
        if (past) break;
      }
      qvtIndexCursorClose(cursor);
      break;
    }
    case Walk::Fetch:
      if (QVTRow* row = qvtFetchViaIndex(h, kIndex, 1, &lower)) {
        seen.look(row, low, low);
        qvtReleaseRow(row);
      }
      break;
  }
  return seen;
}

class IndexWalksBesideCommits : public testing::TestWithParam<int> {};

TEST_P(IndexWalksBesideCommits, EachWalkSeesOneCommittedState) {
  constexpr int kCommitters = 3, kReaders = 4;
  StoredDatabase db;
  qvtSetSyncCommit(db.database, 0);
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  const uint32_t table = qvttest::valueTable(db, {});
  ASSERT_TRUE(qvttest::addIndexSet(db, table, GetParam(), {{kIndex, {0}}}));
  {
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, table, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 0; i < kRows; ++i) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      ASSERT_EQ(qvtRowId(row), i);
      ASSERT_TRUE(writeKey(row, int32_t(i) * kStep));
      qvtReleaseRow(row);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }
  // Each side runs its time, and on until it has done something once (a
  // loaded machine may not run a thread within the time), within a bound.
  const auto until = std::chrono::steady_clock::now() + stressTime();
  const auto bound = until + std::chrono::seconds(120);
  std::atomic<int> commits{0}, walks{0};
  auto running = [&](const std::atomic<int>& done) {
    const auto now = std::chrono::steady_clock::now();
    return now < until || (done == 0 && now < bound);
  };
  std::vector<std::unique_ptr<Helper>> threads;
  for (int n = 0; n < kCommitters; ++n)
    threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
      std::mt19937 random(uint32_t(n) + 1);
      while (running(commits)) {
        // Two rows swap their keys; a refused lock or commit is let go.
        const uint32_t a = random() % kRows, b = (a + 1 + random() % (kRows - 1)) % kRows;
        QVTTransaction* t = db.begin(2, QVTDisciplineLocking);
        QVTTableHandle* h = qvtOpenTable(t, table, 1);
        QVTRow* ra = h ? qvtFetchRow(h, a) : nullptr;
        QVTRow* rb = ra ? qvtFetchRow(h, b) : nullptr;
        const int32_t ka = ra ? keyOf(ra) : -1, kb = rb ? keyOf(rb) : -1;
        const bool ok = rb && ka >= 0 && kb >= 0 && writeKey(ra, kb) && writeKey(rb, ka);
        if (ra) qvtReleaseRow(ra);
        if (rb) qvtReleaseRow(rb);
        if (!ok) {
          qvtRollbackTransaction(t);
          continue;
        }
        if (qvtCommitTransaction(t) == 0) commits++;
      }
    }));
  std::vector<std::string> faults(kReaders);
  for (int n = 0; n < kReaders; ++n)
    threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
      std::mt19937 random(uint32_t(n) + 100);
      std::string& fault = faults[size_t(n)];
      while (running(walks) && fault.empty()) {
        const auto walk = Walk(random() % 3);
        const uint32_t first = random() % kRows;
        const uint32_t count = walk == Walk::Fetch ? 1 : 1 + random() % (kRows - first);
        QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
        QVTTableHandle* h = qvtOpenTable(t, table, 0);
        if (!h) {
          fault = "the table did not open";
          qvtRollbackTransaction(t);
          break;
        }
        const Seen seen = walkKeys(h, walk, first, count);
        qvtRollbackTransaction(t);
        walks++;
        const std::string which = " (walk " + std::to_string(int(walk)) + " from key " +
                                  std::to_string(first * kStep) + ", " + std::to_string(count) + " keys)";
        if (!seen.fault.empty()) fault = seen.fault + which;
        else if (walk != Walk::Cursor && seen.keys.size() != count)
          fault = std::to_string(seen.keys.size()) + " rows for " + std::to_string(count) + " keys" + which;
        else if (walk != Walk::Cursor && std::set<int32_t>(seen.keys.begin(), seen.keys.end()).size() != count)
          fault = "a key seen twice" + which;
      }
    }));
  for (auto& t : threads) t->join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_GT(commits.load(), 0);
  EXPECT_GT(walks.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexWalksBesideCommits, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param ? "Expanded" : "Paged"; });

}  // namespace
