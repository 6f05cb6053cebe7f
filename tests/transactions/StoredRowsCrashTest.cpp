// A process killed between the first phase of a commit and the storage
// commit, after its rows reached the table's files: on reopening, the table
// is exactly as before and freed row indexes are handed out again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

// In the child: a 1,000-row transaction whose tables are written (the
// first half of the second phase), then the process dies by SIGKILL before
// the storage commit. Exit codes tell a failed step.
[[noreturn]] void writeAndDie(StoredDatabase& db, uint32_t id) {
  db.reopen();
  QVTTransaction* t = qvtBeginTransaction(db.database, 2, QVTAccessReadWrite, 0, nullptr, nullptr);
  QVTTableHandle* h = t ? qvtOpenTable(t, id, 1) : nullptr;
  if (!h) _exit(2);
  for (uint32_t i = 0; i < 1000; ++i) {
    QVTRow* row = qvtInsertRow(h);
    if (!row) _exit(3);
    qvttest::fillRow(row, 1000 + i);
    qvtReleaseRow(row);
  }
  for (uint32_t i : {10u, 11u}) {
    QVTRow* row = qvtFetchRow(h, i);
    if (!row) _exit(4);
    if (i == 10 && !qvtMarkRowDeleted(row)) _exit(5);
    if (i == 11) qvttest::fillRow(row, 111);
    qvtReleaseRow(row);
  }
  if (qvtCommitPhase1(t) != 0 || !t->mayCommit) _exit(6);
  for (QVTTableHandle* handle = t->firstHandle; handle; handle = handle->next) qvtCloseTableHandle(handle);
  raise(SIGKILL);
  _exit(7);
}

TEST(StoredRowsCrash, KilledBeforeStorageCommit) {
  StoredDatabase db;
  const uint32_t id = db.createTable(20);
  for (uint32_t gone : {3u, 7u}) {
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), gone);
    ASSERT_TRUE(qvtMarkRowDeleted(row));
    qvtReleaseRow(row);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }
  const std::vector<std::string> before = db.scanCommitted(id);
  ASSERT_EQ(before.size(), 18u);
  db.close();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) writeAndDie(db, id);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  db.reopen();
  EXPECT_EQ(db.scanCommitted(id), before);
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  EXPECT_EQ(qvtRowCount(h), 18);
  QVTRow* row = qvtInsertRow(h);
  EXPECT_EQ(qvtRowId(row), 3u);
  qvttest::fillRow(row, 3);
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(db.scanCommitted(id).size(), 19u);
}

}  // namespace
