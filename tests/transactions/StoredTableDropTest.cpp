// Dropping a stored table with its transaction: a rollback keeps it, a
// commit removes every file it had (rows, free rows, index set, the large
// objects its rows named), a process killed before the storage commit
// leaves it whole and one killed after leaves nothing, and the drop waits
// for a reader that held it before; nobody can open it after the commit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "KSByteOrder.h"
#include "QVRowWrite.h"
#include "QVTBlobs.h"
#include "QVValueStore.h"
#include "Sessions.h"
#include "StoredTable.h"

namespace {

using qvttest::kPatient;
using qvttest::StoredDatabase;

bool fileExists(StoredDatabase& db, int32_t number) {
  IOFile* f = IOOpenFile(db.database->system, number);
  if (f) IOCloseFile(f);
  return f != nullptr;
}

// The table's own files and the large object its row 0 names.
struct TableFiles {
  std::vector<int32_t> numbers;
};

// A 20-row table with an index set and a large object in row 0.
uint32_t tableWithEverything(StoredDatabase& db, TableFiles* files) {
  const uint32_t id = db.createTable(20, true);
  EXPECT_TRUE(qvttest::addIndexSet(db, id, 0, {{1, {0}}}));
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  QVTBlobRef ref{};
  EXPECT_TRUE(qvtWriteBlob(t, 0, &ref, "a large object", 14, 0));
  QVTRow* row = qvtFetchRow(h, 0);
  EXPECT_TRUE(qvtSetColumnValue(row, 3, ref.bytes, sizeof ref.bytes));
  qvtReleaseRow(row);
  QVPhysicalTable* p = h->physical;
  files->numbers = {int32_t(id), qvtBlobRefFile(&ref), p->indexFile, p->freeRows.fileNumber};
  if (p->valueStore) {
    files->numbers.push_back(qvtdDataFileNumber(p->valueStore));
    files->numbers.push_back(qvtdAccessFileNumber(p->valueStore));
  }
  EXPECT_EQ(files->numbers.size(), 6u);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  return id;
}

TEST(StoredTableDrop, RollbackKeepsCommitRemovesEveryFile) {
  StoredDatabase db;
  TableFiles files;
  const uint32_t id = tableWithEverything(db, &files);
  for (int32_t number : files.numbers) ASSERT_TRUE(fileExists(db, number)) << number;

  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  ASSERT_TRUE(qvtDropTable(qvtOpenTable(t, id, 1)));
  qvtRollbackTransaction(t);
  EXPECT_EQ(db.scanCommitted(id).size(), 20u);
  for (int32_t number : files.numbers) EXPECT_TRUE(fileExists(db, number)) << number;

  t = db.begin(3, QVTDisciplineLocking);
  ASSERT_TRUE(qvtDropTable(qvtOpenTable(t, id, 1)));
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  for (int32_t number : files.numbers) EXPECT_FALSE(fileExists(db, number)) << number;
  QVTTransaction* reader = db.begin(2, QVTDisciplineOptimistic);
  EXPECT_EQ(qvtOpenTable(reader, id, 0), nullptr);
  EXPECT_EQ(qvtErrorCode(reader), int32_t(QVTErrorTableNotOpened));
  qvtRollbackTransaction(reader);

  db.reopen();
  for (int32_t number : files.numbers) EXPECT_FALSE(fileExists(db, number)) << number;
}

// A row whose large-object reference names another table's file (a
// damaged or forged row): the drop takes the link of no file but the
// object the reference names exactly.
TEST(StoredTableDrop, AReferenceToAnotherFileLeavesThatFileAlone) {
  StoredDatabase db;
  const uint32_t id = db.createTable(5, true);
  const uint32_t other = db.createTable(5);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  QVTBlobRef ref{};
  ASSERT_TRUE(qvtWriteBlob(t, 0, &ref, "a large object", 14, 0));
  QVTBlobRef forged = ref;
  store_be32(forged.bytes, (load_be32(forged.bytes) & ~kQVLargeObjectNumberMask) | other);
  ASSERT_EQ(qvtBlobRefFile(&forged), int32_t(other));
  QVTRow* row = qvtFetchRow(h, 0);
  ASSERT_TRUE(qvtSetColumnValue(row, 3, ref.bytes, sizeof ref.bytes));
  qvtReleaseRow(row);
  const uint64_t at = h->physical->rowStart + h->physical->layout->columns[3].offset;  // row 0's reference
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  // The row's reference bytes made to name the other table's file, as a
  // damaged file would, behind the table layer's back.
  db.close();
  char* message = nullptr;
  IOSystem* system = IOOpenSystem(db.path().c_str(), 2, IOServerUserMagic, nullptr, 0, &message);
  ASSERT_NE(system, nullptr) << (message ? message : "");
  IOFile* file = IOOpenFile(system, int32_t(id));
  ASSERT_NE(file, nullptr);
  IOTransaction* io = IONewTransaction(system);
  ASSERT_EQ(IOConnect(io, file), 1);
  ASSERT_TRUE(IOWrite(file, at, forged.bytes, sizeof forged.bytes));
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  IOCloseFile(file);
  IOReleaseSystem(system);
  db.reopen();
  t = db.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, id, 1);
  ASSERT_TRUE(qvtDropTable(h));
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_TRUE(fileExists(db, int32_t(other)));
  EXPECT_EQ(db.scanCommitted(other).size(), 5u);
  db.reopen();
  EXPECT_EQ(db.scanCommitted(other).size(), 5u);
}

TEST(StoredTableDrop, MadeAndDroppedInOneTransactionLeavesNothing) {
  StoredDatabase db;
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtCreateTable(t, qvttest::salesLayout(), 0, 0, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  const uint32_t id = h->tableId;
  QVTRow* row = qvtInsertRow(h);
  qvttest::fillRow(row, 1);
  qvtReleaseRow(row);
  ASSERT_TRUE(qvtDropTable(h));
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_FALSE(fileExists(db, int32_t(id)));
  QVTTransaction* reader = db.begin(2, QVTDisciplineOptimistic);
  EXPECT_EQ(qvtOpenTable(reader, id, 0), nullptr);
  qvtRollbackTransaction(reader);
  // The number is free for the next table, which starts empty.
  const uint32_t next = db.createTable(2);
  EXPECT_EQ(db.scanCommitted(next).size(), 2u);
}

TEST(StoredTableDrop, ReadOnlyTransactionIsRefused) {
  StoredDatabase db;
  const uint32_t id = db.createTable(3);
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  EXPECT_FALSE(qvtDropTable(qvtOpenTable(t, id, 0)));
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadOnly));
  qvtRollbackTransaction(t);
  EXPECT_FALSE(qvtDropTable(nullptr));
  EXPECT_EQ(db.scanCommitted(id).size(), 3u);
}

// A transaction that read the table before the drop holds it: the drop
// waits until it ended (reading its rows to the last), and a transaction
// begun after the commit cannot open the table. A table made afterwards
// under the freed number is the one found.
TEST(StoredTableDrop, DropWaitsForTheHolderNewcomerIsRefused) {
  StoredDatabase db;
  const uint32_t id = db.createTable(5);
  qvttest::Session holding, dropping;
  QVTTransaction* holder = nullptr;
  ASSERT_TRUE(holding.run([&] {
    holder = db.begin(1, QVTDisciplineOptimistic);
    EXPECT_EQ(db.scan(holder, id).size(), 5u);
  }, kPatient));
  QVTTransaction* t = nullptr;
  EXPECT_FALSE(dropping.run([&] {
    t = db.begin(1, QVTDisciplineOptimistic);
    EXPECT_TRUE(qvtDropTable(qvtOpenTable(t, id, 1)));
  }));
  ASSERT_TRUE(holding.run([&] {
    EXPECT_EQ(db.scan(holder, id).size(), 5u);
    qvtRollbackTransaction(holder);
  }, kPatient));
  ASSERT_TRUE(dropping.drain());
  ASSERT_TRUE(dropping.run([&] { EXPECT_EQ(qvtCommitTransaction(t), 0u); }, kPatient));
  QVTTransaction* newcomer = db.begin(2, QVTDisciplineOptimistic);
  EXPECT_EQ(qvtOpenTable(newcomer, id, 0), nullptr);
  qvtRollbackTransaction(newcomer);
  const uint32_t next = db.createTable(2);
  EXPECT_EQ(db.scanCommitted(next).size(), 2u);
  if (next != id) EXPECT_FALSE(fileExists(db, int32_t(id)));
}

// In a fresh process (a fork of this threaded one may not start threads
// under ThreadSanitizer): the drop reaches the table's files (its commit's
// first half), and the process dies before or after the storage commit.
// Exit codes tell a failed step.
TEST(StoredTableDropChild, DISABLED_DropAndDie) {
  const char* path = std::getenv("QV_DROP_DATABASE");
  const char* id = std::getenv("QV_DROP_TABLE");
  const bool killBefore = std::getenv("QV_DROP_KILL_BEFORE") != nullptr;
  if (!path || !id) _exit(1);
  char* message = nullptr;
  IOSystem* system = IOOpenSystem(path, 2, IOServerUserMagic, nullptr, 0, &message);
  QVTDatabase* database = system ? qvtNewDatabase(system, QVTAccessReadWrite) : nullptr;
  QVTTransaction* t =
      database ? qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr) : nullptr;
  QVTTableHandle* h = t ? qvtOpenTable(t, uint32_t(std::atoi(id)), 1) : nullptr;
  if (!h || !qvtDropTable(h)) _exit(2);
  if (killBefore) {
    if (qvtCommitPhase1(t) != 0 || !t->mayCommit) _exit(3);
    for (QVTTableHandle* handle = t->firstHandle; handle; handle = handle->next) qvtCloseTableHandle(handle);
  } else if (qvtCommitTransaction(t) != 0) {
    _exit(4);
  }
  raise(SIGKILL);
  _exit(5);
}

TEST(StoredTableDrop, KilledBeforeOrAfterTheStorageCommit) {
  for (const bool killBefore : {true, false}) {
    SCOPED_TRACE(killBefore ? "killed before the storage commit" : "killed after it");
    StoredDatabase db;
    TableFiles files;
    const uint32_t id = tableWithEverything(db, &files);
    db.close();
    std::vector<std::string> environment = {"QV_DROP_DATABASE=" + db.path(), "QV_DROP_TABLE=" + std::to_string(id)};
    if (killBefore) environment.push_back("QV_DROP_KILL_BEFORE=1");
    const qvtest::ChildResult child = qvtest::RunSelf("StoredTableDropChild.DISABLED_DropAndDie", environment);
    ASSERT_TRUE(child.killedBy(SIGKILL)) << child.err;
    db.reopen();
    for (int32_t number : files.numbers) EXPECT_EQ(fileExists(db, number), killBefore) << number;
    if (killBefore) {
      const std::vector<std::string> rows = db.scanCommitted(id);
      ASSERT_EQ(rows.size(), 20u);
      EXPECT_EQ(rows[5], qvttest::expectedEntry(5));
    }
  }
}

}  // namespace
