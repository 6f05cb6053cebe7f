// A transaction log that cannot be synced under a commit: the commit whose
// record it held is refused (never reported as committed), its record is
// taken back, later commits are refused until the database is opened
// again, and the database and the log both hold exactly the commits
// reported before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>

#include "LogFileCalls.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

std::atomic<bool> failSyncs{false};
int failingSync(int) {
  if (!failSyncs.load()) return 1;
  errno = EIO;
  return 0;
}

uint32_t insertLogged(QVTDatabase* database, uint32_t table, uint32_t value) {
  QVTTransaction* t = qvtBeginTransaction(database, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
  QVTTableHandle* h = qvtOpenTable(t, table, 1);
  if (QVTRow* row = h ? qvtInsertRow(h) : nullptr) {
    qvttest::fillRow(row, value);
    qvtReleaseRow(row);
  }
  const std::string text = "INSERT " + std::to_string(value);
  qvtLogStatement(t, text.data(), uint32_t(text.size()));
  return qvtCommitTransaction(t);
}

std::set<uint32_t> loggedValues(const std::string& logs) {
  std::set<uint32_t> values;
  QVTTransactionLogReader* r = qvttlOpenReader(logs.c_str(), nullptr);
  if (!r) return values;
  QVTLogReaderEntry* e = qvttlFetchTransaction(r, QVTLogOldest);
  while (e && e->recordLength != 0) {
    unsigned value = 0;
    if (sscanf(reinterpret_cast<const char*>(e->record.data()), "INSERT %u", &value) == 1) values.insert(value);
    if (!qvttlNextStatement(e) || (e->recordLength == 0 && !qvttlReadEntry(e, 1))) break;
  }
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return values;
}

std::set<uint32_t> storedValues(StoredDatabase& db, uint32_t table) {
  std::set<uint32_t> values;
  for (const std::string& entry : db.scanCommitted(table))
    values.insert(uint32_t(std::stoul(entry.substr(entry.find(':') + 1))));
  return values;
}

TEST(LogFailure, AFailedSyncRefusesTheCommitAndTakesItsRecordBack) {
  const QVTLogFileCalls calls = qvttest::logCallsWithoutSync(ksfWrite, failingSync);
  qvttlSetFileCalls(&calls);
  failSyncs = false;
  {
    StoredDatabase db;
    qvtest::TempDir dir;
    const std::string logs = dir.file("logs");
    const uint32_t table = db.createTable(0);
    char* message = nullptr;
    ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 1, &message), 1);
    ksZoneFree(nullptr, message);
    qvtSetLogLimit(db.database, 1u << 30);  // no rotation: its syncs are not the commit's
    ASSERT_TRUE(qvtCreateTransactionLog(db.database, "host", logs.c_str(), db.path().c_str(), "1.0", 1));
    for (uint32_t value : {1u, 2u, 3u}) ASSERT_EQ(insertLogged(db.database, table, value), 0u);
    const std::set<uint32_t> reported = {1, 2, 3};

    failSyncs = true;
    EXPECT_EQ(insertLogged(db.database, table, 4), uint32_t(QVTErrorCommitRefused));
    failSyncs = false;
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(loggedValues(logs), reported);
    // Nothing more is taken until the database is opened again.
    EXPECT_EQ(insertLogged(db.database, table, 5), uint32_t(QVTErrorCommitRefused));
    EXPECT_EQ(loggedValues(logs), reported);

    qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    db.reopen();
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(loggedValues(logs), reported);
    QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
    QVTTableHandle* h = qvtOpenTable(t, table, 1);
    ASSERT_NE(h, nullptr);
    QVTRow* row = qvtInsertRow(h);
    qvttest::fillRow(row, 6);
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    EXPECT_EQ(storedValues(db, table), (std::set<uint32_t>{1, 2, 3, 6}));
  }
  qvttlSetFileCalls(nullptr);
}

}  // namespace
