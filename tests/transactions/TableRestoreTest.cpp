// A file restore through the table layer: committed, every reader meets the
// backup's rows (no table, row or page cache of before serves them), also
// after reopening; rolled back or refused, the database stays as it was; and
// nobody else's transaction runs across it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "QVTDatabaseFiles.h"
#include "QVTKinds.h"
#include "QVTRestoreFiles.h"
#include "LoggedInserts.h"
#include "StoredTable.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::string>;
using qvttest::StoredDatabase;

int64_t keep(void* user, const void* bytes, int64_t length) {
  auto* sink = static_cast<Bytes*>(user);
  const auto* p = static_cast<const uint8_t*>(bytes);
  sink->insert(sink->end(), p, p + length);
  return length;
}

struct Source {
  const Bytes* bytes;
  size_t at = 0;
};

int64_t give(void* user, void* buffer, int64_t length) {
  auto* source = static_cast<Source*>(user);
  const size_t n = std::min(size_t(length), source->bytes->size() - source->at);
  if (n) std::memcpy(buffer, source->bytes->data() + source->at, n);
  source->at += n;
  return int64_t(n);
}

// A table of 40 rows, backed up; then rows changed, deleted and added and a
// second table made. backupRows and changedRows: what a reader sees of the
// first table in each state.
struct Restorable : StoredDatabase {
  uint32_t table = 0, later = 0;
  Bytes backup;
  Rows backupRows, changedRows;

  Restorable() {
    table = createTable(40);
    backupRows = scanCommitted(table);
    EXPECT_EQ(qvtBackupDatabase(database, &backup, keep, 0, "Sales", 0, nullptr), 1);
    QVTTransaction* t = begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, table, 1);
    EXPECT_NE(h, nullptr);
    for (uint32_t id : {3u, 17u}) qvttest::deleteRow(h, id);
    for (uint32_t i = 100; i < 110; ++i) {
      QVTRow* row = qvtInsertRow(h);
      qvttest::fillRow(row, i);
      qvtReleaseRow(row);
    }
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    later = createTable(5);
    changedRows = scanCommitted(table);
    EXPECT_NE(changedRows, backupRows);
  }

  bool restore(QVTTransaction* t, std::string* message) {
    Source source{&backup};
    char* m = nullptr;
    const bool ok = qvtRestoreFiles(t, &source, give, &m);
    *message = m ? m : "";
    ksZoneFree(nullptr, m);
    return ok;
  }

  bool tableExists(uint32_t id) {
    QVTTransaction* t = begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    const bool found = qvtOpenTable(t, id, 0) != nullptr;
    qvtRollbackTransaction(t);
    return found;
  }
};

TEST(TableRestore, CommitServesTheBackupsRowsAndRollbackChangesNothing) {
  Restorable db;
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  std::string message;
  ASSERT_TRUE(db.restore(t, &message)) << message;
  EXPECT_EQ(db.scan(t, db.table), db.backupRows) << "the transaction reads what it restored";
  qvtRollbackTransaction(t);
  EXPECT_EQ(db.scanCommitted(db.table), db.changedRows);
  EXPECT_TRUE(db.tableExists(db.later));

  t = db.begin(3, QVTDisciplineLocking);
  ASSERT_TRUE(db.restore(t, &message)) << message;
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(db.scanCommitted(db.table), db.backupRows);
  EXPECT_FALSE(db.tableExists(db.later)) << "made after the backup";
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.scanCommitted(db.table), db.backupRows);
  EXPECT_FALSE(db.tableExists(db.later));
}

TEST(TableRestore, RefusalsLeaveTheDatabaseAsItWas) {
  Restorable db;
  const struct {
    const char* what;
    uint32_t isolation, discipline, access;
    bool readFirst, otherOpen;
    uint32_t code;
    bool doomed;
    std::string message;
  } cases[] = {
      {"optimistic", 3, QVTDisciplineOptimistic, QVTAccessReadWrite, false, false, QVTErrorNotExclusive, true,
       "A restore needs a serializable transaction that locks"},
      {"row mode", 2, QVTDisciplineLocking, QVTAccessReadWrite, false, false, QVTErrorNotExclusive, true,
       "A restore needs a serializable transaction that locks"},
      {"read-only", 3, QVTDisciplineLocking, QVTAccessReadOnly, false, false, QVTErrorReadOnly, false,
       "A restore needs a read-write transaction"},
      {"after a read", 3, QVTDisciplineLocking, QVTAccessReadWrite, true, false, QVTErrorNotExclusive, true,
       "A restore must be the first work of its transaction"},
      {"another transaction open", 3, QVTDisciplineLocking, QVTAccessReadWrite, false, true, QVTErrorNotExclusive,
       true, "Other transactions are open in the database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QVTTransaction* other = c.otherOpen ? db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly) : nullptr;
    QVTTransaction* t = db.begin(c.isolation, c.discipline, nullptr, c.access);
    if (c.readFirst) db.scan(t, db.table);
    std::string message;
    EXPECT_FALSE(db.restore(t, &message));
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(qvtErrorCode(t), int32_t(c.code));
    EXPECT_EQ(!qvtTransactionOk(t), c.doomed);
    qvtCommitTransaction(t);
    if (other) qvtRollbackTransaction(other);
    EXPECT_EQ(db.scanCommitted(db.table), db.changedRows);
  }
  // A damaged backup: refused, the transaction goes on and may restore.
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  const Bytes good = db.backup;
  db.backup.resize(good.size() / 2);
  std::string message;
  EXPECT_FALSE(db.restore(t, &message));
  EXPECT_EQ(message, "The backup file is damaged or truncated");
  EXPECT_TRUE(qvtTransactionOk(t));
  db.backup = good;
  EXPECT_TRUE(db.restore(t, &message)) << message;
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(db.scanCommitted(db.table), db.backupRows);
}

// Readers begin and read in a loop while a restore is tried until it is
// taken: no transaction begins while it is open, every read sees one whole
// state, and every read that began after its commit sees the backup's rows.
TEST(TableRestore, NoTransactionRunsAcrossARestore) {
  Restorable db;
  std::atomic<bool> stop{false}, committed{false};
  std::atomic<int> refusedBegins{0}, reads{0};
  // Threads of the table layer (its locks know their owners by them).
  std::vector<std::unique_ptr<qvttest::Helper>> readers;
  for (int r = 0; r < 4; ++r)
    readers.push_back(std::make_unique<qvttest::Helper>([&](qvttest::Helper&) {
      while (!stop) {
        const bool after = committed;
        QVTTransaction* t = qvtBeginTransaction(db.database, 3, QVTAccessReadOnly, QVTDisciplineLocking, nullptr,
                                                nullptr);
        if (!t) {
          refusedBegins++;
          std::this_thread::yield();
          continue;
        }
        const Rows rows = db.scan(t, db.table);
        qvtRollbackTransaction(t);
        EXPECT_TRUE(rows == db.backupRows || (!after && rows == db.changedRows)) << rows.size();
        reads++;
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // the restore's turn
      }
    }));
  // The readers run before the restore is tried: on a loaded machine their
  // threads could start only after it was taken, and it met none of them.
  while (reads < 8) std::this_thread::yield();
  // A restore taken while every reader slept met none of them: the same
  // backup is restored again until one met the readers.
  int attempts = 0;
  for (int round = 0; round < 50 && (round == 0 || attempts + refusedBegins == 0); ++round)
    for (;; ++attempts) {
      QVTTransaction* t = qvtBeginTransaction(db.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr,
                                              nullptr);
      ASSERT_NE(t, nullptr) << "only a restore refuses a begin";
      std::string message;
      const bool restored = db.restore(t, &message);
      if (!restored) {
        EXPECT_EQ(message, "Other transactions are open in the database");
        qvtRollbackTransaction(t);
        std::this_thread::yield();
        continue;
      }
      EXPECT_EQ(qvtCommitTransaction(t), 0u);
      committed = true;
      break;
    }
  while (reads < 200) std::this_thread::yield();
  stop = true;
  for (auto& reader : readers) reader->join();
  EXPECT_EQ(db.scanCommitted(db.table), db.backupRows);
  EXPECT_GT(attempts + refusedBegins, 0) << "the restore met the readers";
}

// A restore is not in the log: its text would replay whatever backup is
// newest at replay time, and the transactions logged before it do not lead
// to the restored state. The chain breaks at the restore, so a roll-forward
// of an older copy stops before it and never carries a later transaction
// onto rows the restore replaced.
TEST(TableRestore, TheLogBreaksAtARestore) {
  Restorable db;
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  char* message = nullptr;
  ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 1, &message), 1);
  ksZoneFree(nullptr, message);
  qvtSetLogLimit(db.database, 1u << 30);
  ASSERT_TRUE(qvtCreateTransactionLog(db.database, "host", logs.c_str(), db.path().c_str(), "1.0", 1));
  qvtSetSyncCommit(db.database, 0);
  for (uint32_t value : {500u, 501u}) ASSERT_EQ(qvttest::insertLogged(db.database, db.table, 1, value), 0u);

  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  std::string why;
  ASSERT_TRUE(db.restore(t, &why)) << why;
  const std::string text = "INSERT 1 999";  // what a statement of the restoring transaction logged
  qvtLogStatement(t, text.data(), uint32_t(text.size()));
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  const uint32_t restored = qvtCurrentVersion(db.database);
  EXPECT_EQ(db.scanCommitted(db.table), db.backupRows);
  ASSERT_EQ(qvttest::insertLogged(db.database, db.table, 1, 600), 0u);

  const std::multiset<std::pair<uint32_t, uint32_t>> beforeTheRestore = {{1, 500}, {1, 501}};
  EXPECT_EQ(qvttest::loggedRows(logs), beforeTheRestore) << "the chain read from its start ends at the restore";
  QVTTransactionLogReader* r = qvttlOpenReader(logs.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  QVTLogReaderEntry* e = qvttlFetchTransaction(r, QVTLogOldest);
  ASSERT_NE(e, nullptr);
  while (e->recordLength != 0)
    if (!qvttlSkipTransaction(e) || !qvttlReadEntry(e, 1)) break;
  uint32_t last = 0;
  EXPECT_NE(qvttlUnreachedGeneration(e, &last), "") << "a roll-forward is told of what it cannot reach";
  EXPECT_EQ(last, restored + 1);
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
}

}  // namespace
