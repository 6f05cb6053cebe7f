// Eight threads insert, update and delete rows of one stored table in
// optimistic and locking transactions at once. Conflicts end in 379 (or a
// refused row lock), never in a row written into a slot in use ("Reinitialize
// of allocated row" ends the process): a freed row index is handed out
// again only after the delete that freed it committed. Run under
// ThreadSanitizer by the CI's third stage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

// The values a table's committed rows hold (its scan's "row:value|…").
std::multiset<uint32_t> committedValues(StoredDatabase& db, uint32_t table) {
  std::multiset<uint32_t> values;
  for (const std::string& row : db.scanCommitted(table))
    values.insert(uint32_t(std::stoul(row.substr(row.find(':') + 1))));
  return values;
}

// What one multiset of values holds that the other lacks, both ways: a
// table's thousands of values printed whole hide the few that differ.
std::string difference(const std::multiset<uint32_t>& found, const std::multiset<uint32_t>& expected) {
  std::vector<uint32_t> extra, missing;
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::back_inserter(missing));
  std::string text = "extra:";
  for (uint32_t v : extra) text += " " + std::to_string(v);
  text += "; missing:";
  for (uint32_t v : missing) text += " " + std::to_string(v);
  return text;
}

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

// OPTIMIZE DATABASE and CHECK DISK ZONES run while the database serves:
// writers insert into tables of their own and a shared one (and write rows
// of their own again, which scatters the files), a reader scans, and the
// passes move blocks meanwhile. Every committed row is read back, before
// and after the database is opened again, and nothing else; under
// ThreadSanitizer a pass's commit once took the state mutex after a file's.
TEST(StoredRowsThreads, MaintenancePassesBesideWritersAndReaders) {
  constexpr uint32_t kWriters = 4, kRounds = 60;
  StoredDatabase db;
  auto valuesIn = [&](uint32_t table) { return committedValues(db, table); };
  const uint32_t shared = db.createTable(400, true);
  std::vector<uint32_t> tables;
  for (uint32_t n = 0; n < kWriters; ++n) tables.push_back(db.createTable(400, n % 2 == 0));
  tables.push_back(shared);
  std::vector<std::multiset<uint32_t>> expected;
  for (uint32_t table : tables) expected.push_back(valuesIn(table));
  std::atomic<bool> writing{true};
  std::atomic<uint32_t> passes{0}, reads{0};
  std::atomic<uint64_t> moved{0};
  std::vector<std::vector<uint32_t>> committed(kWriters);
  {
    Helper maintenance([&](Helper&) {
      while (writing) {
        uint64_t files = 0, blocks = 0;
        char* report = nullptr;
        EXPECT_TRUE(qvtOptimizeDatabase(db.database, &files, &blocks, nullptr, &report)) << (report ? report : "");
        moved += blocks;
        ksZoneFree(nullptr, report);
        report = nullptr;
        EXPECT_TRUE(qvtCheckDiskZones(db.database, &files, &blocks, nullptr, &report)) << (report ? report : "");
        ksZoneFree(nullptr, report);
        passes++;
      }
    });
    // One reader at level 2, one on snapshots, whose versions' blocks the
    // passes must leave in place: a snapshot shows at least the rows the
    // table began with, and the same rows when it is read again.
    Helper reader([&](Helper&) {
      for (uint32_t k = 0; writing; ++k) {
        db.scanCommitted(tables[k % tables.size()]);
        reads++;
      }
    });
    Helper snapshotReader([&](Helper&) {
      for (uint32_t k = 0; writing; ++k) {
        QVTTransaction* t = db.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
        const size_t i = k % tables.size();
        const std::vector<std::string> first = db.scan(t, tables[i]);
        EXPECT_GE(first.size(), expected[i].size()) << "table " << i;
        usleep(200);  // the snapshot stays while the passes and commits go on
        EXPECT_EQ(db.scan(t, tables[i]), first) << "table " << i;
        qvtRollbackTransaction(t);
        reads++;
      }
    });
    std::vector<std::unique_ptr<Helper>> writers;
    for (uint32_t n = 0; n < kWriters; ++n)
      writers.push_back(std::make_unique<Helper>([&, n](Helper&) {
        for (uint32_t round = 0; round < kRounds; ++round) {
          const uint32_t value = 100000 + n * 1000 + round;
          QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
          // Rows of its own table written again with what they hold: their
          // pages move (copied on write), which scatters the table's file.
          if (QVTTableHandle* h = qvtOpenTable(t, tables[n], 1))
            for (uint32_t k = 0; k < 3; ++k)
              if (QVTRow* row = qvtFetchRow(h, (round * 37 + k * 131) % 400)) {
                qvttest::fillRow(row, uint32_t(std::stoul(qvttest::rowText(row))));  // "value|name|group"
                qvtReleaseRow(row);
              }
          for (uint32_t table : {tables[n], shared}) {
            QVTTableHandle* h = qvtOpenTable(t, table, 1);
            QVTRow* row = h ? qvtInsertRow(h) : nullptr;
            if (!row) break;
            qvttest::fillRow(row, value);
            qvtReleaseRow(row);
          }
          if (qvtCommitTransaction(t) == 0) committed[n].push_back(value);
        }
      }));
    for (auto& writer : writers) writer->join();
    writing = false;
  }
  EXPECT_GT(passes.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(moved.load(), 0u);
  for (uint32_t n = 0; n < kWriters; ++n)
    for (uint32_t value : committed[n]) {
      expected[n].insert(value);
      expected[kWriters].insert(value);
    }
  for (int reopened = 0; reopened < 2; ++reopened) {
    SCOPED_TRACE(reopened ? "opened again" : "as served");
    if (reopened) db.reopen();
    for (size_t i = 0; i < tables.size(); ++i) {
      const std::multiset<uint32_t> found = valuesIn(tables[i]);
      EXPECT_TRUE(found == expected[i]) << "table " << i << ": " << difference(found, expected[i]);
    }
  }
}

// Backups taken while writers commit and another session makes and drops
// tables: each restores to one committed state of the database. Every
// transaction inserts one value into its writer's table and into a shared
// one, so a restored copy holds, for each writer, the same values in both,
// and a prefix of what it committed.
TEST(StoredRowsThreads, BackupsBesideWritersRestoreToACommittedState) {
  constexpr uint32_t kWriters = 4, kRounds = 80, kBackups = 3;
  StoredDatabase db;
  const uint32_t shared = db.createTable(30, true);
  std::vector<uint32_t> own;
  for (uint32_t n = 0; n < kWriters; ++n) own.push_back(db.createTable(30, n % 2 == 1));
  std::vector<qvttest::MemoryBackup> backups(kBackups);
  std::atomic<uint32_t> commits{0};
  {
    std::vector<std::unique_ptr<Helper>> writers;
    for (uint32_t n = 0; n < kWriters; ++n)
      writers.push_back(std::make_unique<Helper>([&, n](Helper&) {
        for (uint32_t round = 0; round < kRounds; ++round) {
          QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
          for (uint32_t table : {own[n], shared}) {
            QVTTableHandle* h = qvtOpenTable(t, table, 1);
            QVTRow* row = h ? qvtInsertRow(h) : nullptr;
            ASSERT_NE(row, nullptr);
            qvttest::fillRow(row, 100000 * (n + 1) + round);
            qvtReleaseRow(row);
          }
          ASSERT_EQ(qvtCommitTransaction(t), 0u);  // no two writers change one row
          commits++;
        }
      }));
    // Tables made and dropped meanwhile: a backup holds each whole or not at all.
    Helper definer([&](Helper&) {
      while (commits < kWriters * kRounds) {
        const uint32_t id = db.createTable(10, true);
        QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
        EXPECT_TRUE(qvtDropTable(qvtOpenTable(t, id, 1)));
        EXPECT_EQ(qvtCommitTransaction(t), 0u);
      }
    });
    // Spread over the writers' work: after a quarter, a half, three quarters.
    for (uint32_t b = 0; b < kBackups; ++b) {
      while (commits < (b + 1) * kWriters * kRounds / (kBackups + 1)) usleep(100);
      EXPECT_EQ(qvtBackupDatabase(db.database, &backups[b], qvttest::MemoryBackup::write, 0, "Sales", 1, nullptr), 1);
    }
  }
  qvtest::TempDir dir;
  for (uint32_t b = 0; b < kBackups; ++b) {
    SCOPED_TRACE("backup " + std::to_string(b));
    char* message = nullptr;
    QVTDatabase* copy = qvtRestoreDatabase(dir.file("Copy" + std::to_string(b)).c_str(), &backups[b],
                                           qvttest::MemoryBackup::read, nullptr, 0, &message);
    ASSERT_NE(copy, nullptr) << (message ? message : "");
    auto valuesIn = [&](uint32_t table) {
      std::multiset<uint32_t> values;
      QVTTransaction* t = qvtBeginTransaction(copy, 2, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr, nullptr);
      QVTTableHandle* h = qvtOpenTable(t, table, 0);
      EXPECT_NE(h, nullptr);
      QVTScan scan;
      for (QVTRow* row = h ? qvtFirstRow(&scan, h) : nullptr; row; row = qvtNextRow(&scan)) {
        values.insert(uint32_t(std::stoul(qvttest::rowText(row))));
        qvtReleaseRow(row);
      }
      qvtRollbackTransaction(t);
      return values;
    };
    const std::multiset<uint32_t> inShared = valuesIn(shared);
    for (uint32_t n = 0; n < kWriters; ++n) {
      std::multiset<uint32_t> mine;
      for (uint32_t v : inShared)
        if (v / 100000 == n + 1) mine.insert(v);
      std::multiset<uint32_t> inOwn;
      for (uint32_t v : valuesIn(own[n]))
        if (v >= 100000) inOwn.insert(v);
      EXPECT_EQ(inOwn, mine) << "writer " << n;
      uint32_t next = 100000 * (n + 1);
      for (uint32_t v : mine) EXPECT_EQ(v, next++) << "writer " << n << ": not a prefix of its commits";
    }
    qvtReleaseDatabase(copy);
  }
}

// More tables than the database keeps open between transactions: threads
// read and write tables chosen at random, so tables are closed and opened
// again while others use them. Every committed row is there at the end.
TEST(StoredRowsThreads, ManyTablesOpenedAndClosedBesideEachOther) {
  constexpr uint32_t kTables = 3 * kRetainedTables, kThreads = 6, kRounds = 120;
  StoredDatabase db;
  std::vector<uint32_t> tables;
  for (uint32_t i = 0; i < kTables; ++i) tables.push_back(db.createTable(5, i % 3 == 0));
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> committed(kThreads);  // table index, value
  {
    std::vector<std::unique_ptr<Helper>> threads;
    for (uint32_t n = 0; n < kThreads; ++n)
      threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
        std::mt19937 random(n + 7);
        for (uint32_t round = 0; round < kRounds; ++round) {
          const uint32_t i = random() % kTables;
          if (round % 3 == 0) {
            EXPECT_GE(db.scanCommitted(tables[i]).size(), 5u);
            continue;
          }
          const uint32_t value = 100000 * (n + 1) + round;
          QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
          QVTTableHandle* h = qvtOpenTable(t, tables[i], 1);
          QVTRow* row = h ? qvtInsertRow(h) : nullptr;
          ASSERT_NE(row, nullptr);
          qvttest::fillRow(row, value);
          qvtReleaseRow(row);
          ASSERT_EQ(qvtCommitTransaction(t), 0u);
          committed[n].push_back({i, value});
        }
      }));
  }
  std::vector<std::multiset<uint32_t>> expected(kTables);
  for (uint32_t i = 0; i < kTables; ++i)
    for (uint32_t v = 0; v < 5; ++v) expected[i].insert(v);
  for (const auto& rows : committed)
    for (const auto& [i, value] : rows) expected[i].insert(value);
  for (uint32_t i = 0; i < kTables; ++i) EXPECT_EQ(committedValues(db, tables[i]), expected[i]) << "table " << i;
}

}  // namespace
