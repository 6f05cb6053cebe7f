// A database recovered from a backup and its log: rows written by logged
// transactions after the backup come back, row for row, when the restored
// file is rolled forward. The replay here applies its own small statement
// texts ("INSERT <n>") through the table calls.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KSZone.h"
#include "LogFileCalls.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr uint32_t kLogLimit = 256 * 1024;  // a few generations, so the roll-forward follows continuations

int64_t writeBackup(void* descriptor, const void* bytes, int64_t length) {
  return write(*static_cast<int*>(descriptor), bytes, size_t(length)) == length ? length : 0;
}
int64_t readBackup(void* descriptor, void* buffer, int64_t length) {
  const ssize_t got = read(*static_cast<int*>(descriptor), buffer, size_t(length));
  return got > 0 ? got : 0;
}

std::string takeMessage(char* message) {
  std::string text = message ? message : "";
  ksZoneFree(nullptr, message);
  return text;
}

void insertLogged(QVTDatabase* database, uint32_t table, uint32_t i) {
  QVTTransaction* t = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  QVTTableHandle* h = qvtOpenTable(t, table, 1);
  ASSERT_NE(h, nullptr);
  QVTRow* row = qvtInsertRow(h);
  qvttest::fillRow(row, i);
  qvtReleaseRow(row);
  const std::string text = "INSERT " + std::to_string(i);
  qvtLogStatement(t, text.data(), uint32_t(text.size()));
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
}

// Rolls the database forward over entry, one transaction per logged one,
// with the reader installed so that each commit records its position. The
// number of the last transaction replayed.
uint32_t replay(QVTDatabase* database, uint32_t table, QVTLogReaderEntry* e) {
  QVTTransactionLog* log = qvtDetachTransactionLog(database, qvttlEntryReader(e), 1);
  uint32_t last = 0;
  while (e->recordLength != 0) {
    QVTTransaction* t = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* h = qvtOpenTable(t, table, 1);
    EXPECT_NE(h, nullptr);
    do {
      unsigned i = 0;
      EXPECT_EQ(sscanf(reinterpret_cast<const char*>(e->record.data()), "INSERT %u", &i), 1);
      QVTRow* row = qvtInsertRow(h);
      qvttest::fillRow(row, i);
      qvtReleaseRow(row);
    } while (qvttlNextStatement(e) && e->recordLength != 0);
    last = e->header.number;
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    if (!qvttlReadEntry(e, 1)) break;
  }
  EXPECT_EQ(qvttlEntryReader(e)->errorCode, 0) << qvttlReaderErrorText(qvttlEntryReader(e));
  qvtAttachTransactionLog(database, log);
  return last;
}

TEST(LogRecoveryTest, BackupRestoreAndRollForward) {
  // Durability is the crash tests' subject; here the log's syncs are free.
  const QVTLogFileCalls calls = qvttest::logCallsWithoutSync();
  qvttlSetFileCalls(&calls);
  StoredDatabase original;
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs"), backup = dir.file("backup"), restored = dir.file("Restored");
  char* message = nullptr;
  ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 1, &message), 1) << takeMessage(message);
  takeMessage(message);
  qvtSetLogLimit(original.database, kLogLimit);
  ASSERT_TRUE(qvtStartTransactionLogging(original.database, "host", logs.c_str(), original.path().c_str(), "1.0"));
  const uint32_t table = original.createTable(0);
  for (uint32_t i = 0; i < 100; i++) insertLogged(original.database, table, i);

  int descriptor = open(backup.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(qvtBackupDatabase(original.database, &descriptor, writeBackup, 0, "Sales", QVTBackupCompressedLevel,
                              nullptr),
            1);
  close(descriptor);
  const uint32_t backedUp = qvtCurrentVersion(original.database);
  for (uint32_t i = 100; i < 5100; i++) insertLogged(original.database, table, i);
  const uint32_t last = qvtCurrentVersion(original.database);
  EXPECT_EQ(last, backedUp + 5000);
  const std::vector<std::string> expected = original.scanCommitted(table);
  ASSERT_EQ(expected.size(), 5100u);
  // The server ends without end records, as after a crash between commits.
  qvttlCloseLog(qvtDetachTransactionLog(original.database, nullptr, 1));
  original.close();

  StoredDatabase copy;
  copy.close();
  descriptor = open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  copy.database = qvtRestoreDatabase(restored.c_str(), &descriptor, readBackup, nullptr, 0, &message);
  close(descriptor);
  ASSERT_NE(copy.database, nullptr) << takeMessage(message);
  EXPECT_EQ(qvtCurrentVersion(copy.database), backedUp);
  EXPECT_EQ(copy.scanCommitted(table).size(), 100u);

  qvtSetLogLimit(copy.database, kLogLimit);
  ASSERT_TRUE(qvtCreateTransactionLog(copy.database, "host", logs.c_str(), restored.c_str(), "1.0", 0));
  uint32_t number = 0, truncation = 99;
  QVTLogReaderEntry* e = qvtOpenLogReader(copy.database, nullptr, &number, 1);
  ASSERT_NE(e, nullptr) << qvttlLogErrorText(qvtTransactionLog(copy.database), nullptr);
  EXPECT_EQ(number, backedUp);
  EXPECT_EQ(replay(copy.database, table, e), last);
  EXPECT_TRUE(qvtResumeTransactionLog(copy.database, e, 0, &truncation, 0));
  qvttlFreeEntry(e);
  EXPECT_EQ(truncation, 0u);
  EXPECT_EQ(qvtCurrentVersion(copy.database), last);
  EXPECT_EQ(copy.scanCommitted(table), expected);

  // The log goes on where it ended.
  insertLogged(copy.database, table, 5100);
  EXPECT_EQ(qvtCurrentVersion(copy.database), last + 1);
  QVTLogStatusList* list = qvtLogStatus(copy.database, 1);
  ASSERT_NE(list, nullptr);
  ASSERT_FALSE(list->statuses.empty());
  EXPECT_EQ(list->statuses.front().lastNumber, last + 1);
  qvttlFreeStatusList(list);
  qvttlSetFileCalls(nullptr);
}

}  // namespace
