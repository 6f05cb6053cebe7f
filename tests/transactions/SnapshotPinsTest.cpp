// Snapshot readers share their list's pin of the newest version while no
// commit writes a newer one. A writer rewrites every row of a table (the
// INT and the out-of-row VARCHAR, whose old blocks each commit frees for
// the flusher) while readers on several threads begin and end snapshots,
// some nested in a longer one: every snapshot reads one commit's rows
// whole, no older than the last commit reported before its begin, and
// the same at its end. Run under ThreadSanitizer by the CI's third stage.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "IOSystem.h"
#include "KSByteOrder.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

constexpr uint32_t kRows = 6;

// The VARCHAR of commit k: its length changes from commit to commit, so
// the value store frees and takes blocks.
std::string payloadOf(uint32_t k) { return std::string(1 + (k * 37) % 99, char('a' + k % 26)); }

// Sets every row to commit k's values in one transaction; 0 when committed.
uint32_t rewriteAll(StoredDatabase& db, uint32_t table, uint32_t k) {
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  if (!t) return ~0u;
  QVTTableHandle* h = qvtOpenTable(t, table, 1);
  uint8_t number[4];
  store_be32(number, k);
  const std::string payload = payloadOf(k);
  QVTScan scan;
  for (QVTRow* row = h ? qvtFirstRow(&scan, h) : nullptr; row; row = qvtNextRow(&scan)) {
    EXPECT_TRUE(qvtBeginRowUpdate(row) && qvtSetColumnValue(row, 0, number, 4) &&
                qvtSetColumnValue(row, 1, payload.data(), uint32_t(payload.size())) && qvtEndRowUpdate(row));
    qvtReleaseRow(row);
  }
  return qvtCommitTransaction(t);
}

// What a snapshot reads: the commit all its rows carry, or a text saying
// what is wrong.
struct Reading {
  uint32_t commit = 0;
  std::string fault;
};

Reading readAll(QVTTransaction* t, uint32_t table) {
  Reading reading;
  QVTTableHandle* h = qvtOpenTable(t, table, 0);
  if (!h) return {0, "no handle"};
  uint32_t rows = 0;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan), rows++) {
    uint32_t length = 0;
    const uint8_t* v = qvtGetColumnValue(row, 0, &length);
    const uint32_t k = v ? load_be32(v) : ~0u;
    const uint8_t* text = qvtGetColumnValue(row, 1, &length);
    if (rows == 0) reading.commit = k;
    if (k != reading.commit)
      reading.fault = "rows of commits " + std::to_string(reading.commit) + " and " + std::to_string(k);
    else if (!text || std::string(reinterpret_cast<const char*>(text), length) != payloadOf(k))
      reading.fault = "row " + std::to_string(qvtRowId(row)) + " has another commit's text than " + std::to_string(k);
    qvtReleaseRow(row);
  }
  if (rows != kRows && reading.fault.empty()) reading.fault = std::to_string(rows) + " rows";
  return reading;
}

// Versions the storage still keeps.
uint32_t keptVersions(IOSystem* system) {
  pthread_mutex_lock(system->mutex);
  uint32_t count = 0;
  for (IOSnapshot* s = system->snapshots; s; s = s->next) count++;
  pthread_mutex_unlock(system->mutex);
  return count;
}

TEST(SnapshotPins, EveryReaderSeesItsBeginsCommitWholeWhileCommitsFreeBlocks) {
  StoredDatabase db;
  const uint32_t table = db.createTable(kRows);
  ASSERT_EQ(rewriteAll(db, table, 1), 0u);
  constexpr uint32_t kReaders = 6, kCommits = 60;
  std::atomic<uint32_t> reported{1};
  std::atomic<bool> writing{true};
  std::vector<std::unique_ptr<Helper>> threads;
  threads.push_back(std::make_unique<Helper>([&](Helper&) {
    for (uint32_t k = 2; k <= kCommits; k++) {
      EXPECT_EQ(rewriteAll(db, table, k), 0u) << "commit " << k;
      reported.store(k);
    }
    writing.store(false);
  }));
  std::atomic<uint32_t> faults{0}, snapshots{0};
  for (uint32_t r = 0; r < kReaders; r++)
    threads.push_back(std::make_unique<Helper>([&](Helper&) {
      // Checks a snapshot's reading against the commits reported around it.
      auto check = [&](const Reading& reading, uint32_t before, const char* which) {
        snapshots++;
        const uint32_t after = reported.load();
        if (reading.fault.empty() && reading.commit >= before && reading.commit <= after + 1) return;
        if (faults++ < 5)
          ADD_FAILURE() << which << " snapshot read commit " << reading.commit << " (" << reading.fault
                        << "), reported " << before << " before its begin";
      };
      do {
        const uint32_t outerBefore = reported.load();
        QVTTransaction* outer = db.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
        if (!outer) break;
        const Reading first = readAll(outer, table);
        check(first, outerBefore, "an outer");
        for (int i = 0; i < 3; i++) {
          const uint32_t before = reported.load();
          QVTTransaction* inner = db.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
          if (!inner) break;
          check(readAll(inner, table), before, "an inner");
          EXPECT_EQ(qvtCommitTransaction(inner), 0u);
          sched_yield();
        }
        const Reading last = readAll(outer, table);
        if (last.commit != first.commit || !last.fault.empty())
          ADD_FAILURE() << "a snapshot read commit " << first.commit << " at first and " << last.commit
                        << " at its end (" << last.fault << ")";
        EXPECT_EQ(qvtCommitTransaction(outer), 0u);
      } while (writing.load() && faults.load() == 0);
    }));
  threads.clear();
  EXPECT_GE(snapshots.load(), kReaders * 4);
  EXPECT_EQ(qvtdbTransactionCount(db.database), 0u);
}

// A reader's list keeps the version it read for the next reader, but not
// past the next commit: the storage frees what only that version reads.
// Each case ends its readers on the test's thread, where they leave the
// list's pin idle, then commits.
TEST(SnapshotPins, AnIdlePinKeepsNoVersionPastTheNextCommit) {
  for (uint32_t readers : {1u, 3u}) {
    StoredDatabase db;
    const uint32_t table = db.createTable(kRows);
    ASSERT_EQ(rewriteAll(db, table, 1), 0u);
    ASSERT_EQ(rewriteAll(db, table, 2), 0u);
    const uint32_t baseline = keptVersions(db.database->system);
    std::vector<QVTTransaction*> open;
    for (uint32_t r = 0; r < readers; r++)
      open.push_back(db.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly));
    for (QVTTransaction* t : open) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(readAll(t, table).commit, 2u);
      EXPECT_EQ(qvtCommitTransaction(t), 0u);
    }
    for (uint32_t k = 3; k <= 5; k++) ASSERT_EQ(rewriteAll(db, table, k), 0u);
    EXPECT_EQ(keptVersions(db.database->system), baseline) << readers << " readers";
    // The next reader reads the newest commit, not the pinned one.
    QVTTransaction* t = db.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
    ASSERT_NE(t, nullptr);
    const Reading reading = readAll(t, table);
    EXPECT_EQ(reading.commit, 5u) << reading.fault;
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  }
}

}  // namespace
