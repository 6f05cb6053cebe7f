// Database files and the operations on the whole database: which files are
// databases, BACKUP's compression level, and logging switched on and off.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "IOStorage.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "QVTestSupport.h"

namespace {

// Sink for a backup stream: it adds each piece's length to the int64_t behind userData and drops
// the bytes, so a backup can be measured without being stored. The caller must set the counter to
// zero first.
int64_t countBytes(void* userData, const void*, int64_t length) {
  *static_cast<int64_t*>(userData) += length;
  // The full length is returned, as by a writer that took the whole piece.
  return length;
}

// Copies the text before freeing it, so the result outlives the message; null gives "". The
// caller's pointer is left dangling, so a message may be taken only once. Streamed after an
// assertion, the call runs only when that assertion fails.
std::string takeMessage(char* message) {
  std::string text = message ? message : "";
  ksZoneFree(nullptr, message);
  return text;
}

// A new database whose log folder is locked; logging not yet started.
QVTDatabase* newLoggedDatabase(const qvtest::TempDir& dir, const std::string& logs) {
  char* message = nullptr;
  QVTDatabase* database = qvtCreateDatabase(dir.file("Sales").c_str(), nullptr, 0, &message);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns a pointer. Callers therefore check the result themselves.
  EXPECT_NE(database, nullptr) << takeMessage(message);
  EXPECT_EQ(qvttlLockDirectory(logs.c_str(), 0, &message), 1) << takeMessage(message);
  qvtSetLogLimit(database, 1 << 20);
  return database;
}

TEST(DatabaseFilesTest, WhichFilesAreDatabases) {
  qvtest::TempDir dir;
  char* message = nullptr;
  QVTDatabase* database = qvtCreateDatabase(dir.file("Sales").c_str(), nullptr, 0, &message);
  ASSERT_NE(database, nullptr) << takeMessage(message);
  qvtReleaseDatabase(database);
  // Written by the storage layer but not by qvtCreateDatabase: being a storage file must not be
  // enough to count as a database.
  IOSystem* other = ioCreateSystem(dir.file("Other").c_str(), 0x12345678, nullptr, 0, &message);
  ASSERT_NE(other, nullptr) << takeMessage(message);
  IOReleaseSystem(other);
  FILE* text = fopen(dir.file("Text").c_str(), "w");
  ASSERT_NE(text, nullptr);
  // 27 characters written 2000 times give 54000 bytes, so the file is refused for its content and
  // not for being empty.
  for (int i = 0; i < 2000; i++) fputs("not a database description ", text);
  fclose(text);

  struct Case {
    const char* name;
    bool database;
  } cases[] = {{"Sales", true}, {"Other", false}, {"Text", false}, {"Missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qvtIsDatabaseFile(dir.file(c.name).c_str()), c.database);
    // The key id is 0 in all four cases, so a 0 does not tell an unenciphered database from a file
    // that is no database or does not exist.
    EXPECT_EQ(qvtDatabaseKeyId(dir.file(c.name).c_str()), 0u);
  }

  database = qvtOpenDatabase(dir.file("Sales").c_str(), 1, nullptr, 0, &message);
  ASSERT_NE(database, nullptr) << takeMessage(message);
  EXPECT_EQ(database->maximumAccess, 1u);
  EXPECT_FALSE(qvtDatabaseEnciphered(database));
  qvtReleaseDatabase(database);
  EXPECT_EQ(qvtOpenDatabase(dir.file("Other").c_str(), 2, nullptr, 0, &message), nullptr);
  // A refused open must also say why; takeMessage frees that text.
  EXPECT_FALSE(takeMessage(message).empty());
}

// Levels outside 0..9 are used as the nearest one: the stream has the
// length that level gives (zlib refuses a level outside the range).
TEST(DatabaseFilesTest, BackupLevelIsClamped) {
  qvtest::TempDir dir;
  char* message = nullptr;
  QVTDatabase* database = qvtCreateDatabase(dir.file("Sales").c_str(), nullptr, 0, &message);
  ASSERT_NE(database, nullptr) << takeMessage(message);
  // Runs one whole backup per call with a fresh counter, so lengths of different levels can be
  // compared.
  auto backupLength = [&](int level) {
    int64_t bytes = 0;
    EXPECT_EQ(qvtBackupDatabase(database, &bytes, countBytes, 0, "Sales", level, nullptr), 1) << level;
    return bytes;
  };
  struct Case {
    int level, same;
  } cases[] = {{12, 9}, {10, 9}, {-1, 0}, {-40, 0}};
  // The stream's date can change its deflated length by a byte or two.
  for (const Case& c : cases) EXPECT_NEAR(double(backupLength(c.level)), double(backupLength(c.same)), 16) << c.level;
  // Keeps the comparisons above from passing if the level were ignored: level 0 must exceed level
  // 9 by more than 200 bytes, well beyond the tolerance of 16.
  EXPECT_GT(backupLength(0), backupLength(9) + 200);
  qvtReleaseDatabase(database);
}

TEST(DatabaseFilesTest, LoggingOnAndOff) {
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  QVTDatabase* database = newLoggedDatabase(dir, logs);
  ASSERT_NE(database, nullptr);

  // Without a writer: nothing to list, read or resume; stopping changes nothing.
  uint32_t number = 7, truncation = 0;
  EXPECT_EQ(qvtLogStatus(database, 0), nullptr);
  EXPECT_EQ(qvtOpenLogReader(database, nullptr, &number, 1), nullptr);
  EXPECT_TRUE(qvtResumeTransactionLog(database, nullptr, 0, &truncation, 0));
  qvtStopTransactionLogging(database);
  EXPECT_FALSE(qvtHasTransactionLog(database));

  ASSERT_TRUE(qvtStartTransactionLogging(database, "host", logs.c_str(), dir.file("Sales").c_str(), "1.0"));
  QVTTransactionLog* log = qvtTransactionLog(database);
  ASSERT_NE(log, nullptr);
  // Held as a std::string, so the later comparisons are by text and still work after the log has
  // moved to another directory.
  const std::string generation = qvttlLogCurrentDirectory(log);
  // Starting again while logging runs succeeds but changes nothing: same log object, same
  // directory.
  EXPECT_TRUE(qvtStartTransactionLogging(database, "host", logs.c_str(), dir.file("Sales").c_str(), "1.0"));
  EXPECT_EQ(qvtTransactionLog(database), log);
  EXPECT_EQ(qvttlLogCurrentDirectory(log), generation);

  QVTLogStatusList* list = qvtLogStatus(database, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->statuses.size(), 1u);
  qvttlFreeStatusList(list);

  // The log object stays in use and only its directory changes, so the list grows from one
  // generation to two.
  qvtNewLogFile(database);
  EXPECT_NE(qvttlLogCurrentDirectory(log), generation);
  list = qvtLogStatus(database, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->statuses.size(), 2u);
  qvttlFreeStatusList(list);

  qvtStopTransactionLogging(database);
  EXPECT_FALSE(qvtHasTransactionLog(database));
  // A second stop must be harmless.
  qvtStopTransactionLogging(database);
  qvtReleaseDatabase(database);
}

TEST(DatabaseFilesTest, SetVersionStartsGeneration) {
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  char* message = nullptr;
  QVTDatabase* database = newLoggedDatabase(dir, logs);
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(qvtStartTransactionLogging(database, "host", logs.c_str(), dir.file("Sales").c_str(), "1.0"));
  qvtSetVersion(database, 500);
  EXPECT_EQ(qvtCurrentVersion(database), 500u);
  QVTLogStatusList* list = qvtLogStatus(database, 0);
  ASSERT_NE(list, nullptr);
  // ASSERT, because statuses[1] is read below. The newest generation comes first, so index 1 is
  // the old one.
  ASSERT_EQ(list->statuses.size(), 2u);
  // The old generation is linked to the new one, not stopped.
  EXPECT_FALSE(list->statuses[1].stopped);
  EXPECT_EQ(list->statuses[1].next, list->statuses[0].directoryName);
  qvttlFreeStatusList(list);
  qvtReleaseDatabase(database);
  // Opened again to show that version 500 was stored in the file and not just held in memory.
  database = qvtOpenDatabase(dir.file("Sales").c_str(), 2, nullptr, 0, &message);
  ASSERT_NE(database, nullptr) << takeMessage(message);
  EXPECT_EQ(qvtCurrentVersion(database), 500u);
  qvtReleaseDatabase(database);
}

TEST(DatabaseFilesTest, CheckAndOptimizeReportCounts) {
  qvtest::TempDir dir;
  char* message = nullptr;
  QVTDatabase* database = qvtCreateDatabase(dir.file("Sales").c_str(), nullptr, 0, &message);
  ASSERT_NE(database, nullptr) << takeMessage(message);
  // Starting at 99 shows that the check itself wrote the 0 expected in blocks.
  uint64_t files = 99, blocks = 99;
  char* report = nullptr;
  EXPECT_TRUE(qvtCheckDiskZones(database, &files, &blocks, nullptr, &report)) << takeMessage(report);
  EXPECT_EQ(blocks, 0u);
  EXPECT_TRUE(qvtOptimizeDatabase(database, &files, &blocks, nullptr, &report)) << takeMessage(report);
  EXPECT_EQ(blocks, 0u);
  qvtReleaseDatabase(database);
}

}  // namespace
