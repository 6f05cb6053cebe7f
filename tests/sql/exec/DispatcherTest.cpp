// The statement dispatcher, COMMIT and ROLLBACK, and catalogue row removal,
// run through an in-process session on a small catalogue with one data
// table of one INT column.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../checker/CatalogueFixture.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVCommitRollback.h"
#include "QVExecuteStatement.h"
#include "QVGenerateSQL.h"
#include "QVLocalSession.h"
#include "QVTDatabaseFiles.h"
#include "QVTRowLayout.h"
#include "QVTRowScans.h"

namespace {

// Fixture with an open session on a committed catalogue. Statements run on the session's context,
// not on the context_ the base class offers, and their exceptions collect in session_->tuples.
class DispatcherTest : public qvcattest::CatalogueTest {
 protected:
  // The users and the catalog are written before the schema, whose row holds their keys.
  DispatcherTest() {
    catalog_ = row(QVBT_CATALOGS, {{1, "SALES"}});
    const int32_t catalog = catalog_;
    system_ = row(QVBT_USERS, {{1, "_SYSTEM"}});
    public_ = row(QVBT_USERS, {{1, "_PUBLIC"}});
    schema_ = row(QVBT_SCHEMATA, {{1, system_}, {2, catalog}, {3, "_SYSTEM"}});
    QVTRowLayout* layout = qvtNewRowLayout(1, 0);
    qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, QVCAT_INT);
    QVTTableHandle* table = qvtCreateTable(transaction_, layout, 0, 0, 0, 0, 0);
    EXPECT_NE(table, nullptr);
    data_ = table ? int32_t(table->tableId) : -1;
    // The session works in transactions of its own, so the rows and the table are committed before
    // it opens. The commit ends transaction_, and the pointer is cleared with it.
    EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
    transaction_ = nullptr;
    open();
  }
  // Runs before the base class destructor, so the session closes while the fixture's database
  // members still exist.
  ~DispatcherTest() override { qvlocalClose(session_); }

  // Fills db_ afresh from the current database_ and handler_, so it can be called again after
  // reopenDatabase(). Close the former session first, since session_ is overwritten.
  void open(const char* user = "_SYSTEM") {
    db_ = {database_, handler_, catalog_, QVCAT_NONE, QVCAT_NONE, system_, public_, 0, nullptr};
    std::string why;
    session_ = qvlocalOpen(&db_, user, &why);
    ASSERT_NE(session_, nullptr) << why;
    context = session_->context;
    // The nodes that tests build by hand, outside a request, need a zone to be allocated from.
    context->il2Zone = il2AllocZone(0);
  }

  IL2Atom* node(int kind) { return il2Make0(context, kind); }

  void insert(QVTTransaction* transaction, int32_t value) {
    QVTTableHandle* handle = qvtOpenTable(transaction, uint32_t(data_), 1);
    ASSERT_NE(handle, nullptr);
    QVTRow* r = qvtInsertRow(handle);
    setInt(r, 0, value);
    qvtReleaseRow(r);
  }
  // Gives -1 when the table cannot be opened, which keeps that case apart from an empty table's 0.
  int32_t rows(QVTTransaction* transaction) {
    QVTTableHandle* handle = qvtOpenTable(transaction, uint32_t(data_), 0);
    return handle ? qvtRowCount(handle) : -1;
  }

  int32_t catalog_ = 0, system_ = 0, public_ = 0, schema_ = 0, data_ = -1;
  QVLocalDatabase db_{};
  QVLocalSession* session_ = nullptr;
  QVExecuteContext* context = nullptr;
};

TEST_F(DispatcherTest, ActivityClassesAndUnlistedKinds) {
  // These kinds return 0 without a tuple, yet statementKind is still recorded and the three runs
  // count as other work.
  for (int kind : {101, 357, 4000}) {
    session_->tuples.clear();
    EXPECT_EQ(qvexecExecuteStatement(context, node(kind)), 0) << kind;
    EXPECT_TRUE(session_->tuples.empty()) << kind;
    EXPECT_EQ(context->statementKind, kind);
  }
  EXPECT_EQ(session_->activity[QVActivityOther], 3);
  // A failing positioned UPDATE counts as an update; a COMMIT as other work.
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindPositionedUpdate)), 0);
  EXPECT_EQ(session_->activity[QVActivityUpdate], 1);
  ASSERT_EQ(session_->tuples.size(), 1u);
  EXPECT_EQ(session_->tuples[0], "(413, SE, \"\")");  // no cursor named
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindCommit)), 1);
  EXPECT_EQ(session_->activity[QVActivityOther], 4);
  QVActivityClass activityClass{};
  bool cleared = false;
  // The last output is not wanted here and is passed as null.
  ASSERT_TRUE(qvexecStatementKindInfo(IL2KindSelectRows, &activityClass, &cleared, nullptr));
  EXPECT_EQ(activityClass, QVActivitySelect);
  EXPECT_TRUE(cleared);
}

TEST_F(DispatcherTest, LogFlag) {
  // The flag is set anew by each statement: 1 after this COMMIT, 0 after the ROLLBACK, and 0 for a
  // COMMIT too once the database is bootstrapping.
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindCommit)), 1);
  EXPECT_EQ(context->logStatement, 1);
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindRollback)), 1);
  EXPECT_EQ(context->logStatement, 0);  // ROLLBACK is never logged
  session_->db.bootstrapping = 1;
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindCommit)), 1);
  EXPECT_EQ(context->logStatement, 0);
}

// A failure another thread set on the transaction turns a success into one
// exception of its code; COMMIT and ROLLBACK are left to report it.
TEST_F(DispatcherTest, TransactionFailureSetMeanwhile) {
  context->transaction = qvlocalCurrentTransaction(session_);
  ASSERT_NE(context->transaction, nullptr);
  context->transaction->failureCode = 477;
  // This statement succeeds by itself, as other tests show, so the 0 comes from the failure code
  // alone.
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindDropVariables)), 0);
  ASSERT_EQ(session_->tuples.size(), 1u);
  EXPECT_EQ(session_->tuples[0], "(477, EC, \"\")");
  session_->tuples.clear();
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindCommit)), 1);
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindRollback)), 1);
  EXPECT_TRUE(session_->tuples.empty());
  // Cleared so that the session does not close on a transaction still marked as failed.
  context->transaction->failureCode = 0;
}

// SET POSITION OF ERRORS switches the excerpt and caret tuples of a syntax
// error and the detail tuples of conversion errors, for the session's later
// requests too.
TEST_F(DispatcherTest, PositionOfErrorsSwitchesTheDetailTuples) {
  auto run = [&](const std::string& text) {
    QVLocalReport report;
    qvlocalRun(session_, text.data(), text.size(), &report);
    return report;
  };
  const struct {
    const char* setting;
    int32_t detailed;
  } cases[] = {{"SET POSITION OF ERRORS TRUE", 1}, {"SET POSITION OF ERRORS FALSE", 0},
               {"SET POSITION OF ERRORS TRUE; SET POSITION OF ERRORS FALSE", 0}};
  // The third case sets both values in one request: the last one holds afterwards.
  for (const auto& c : cases) {
    QVLocalReport set = run(c.setting);
    EXPECT_EQ(set.status, "00000") << c.setting << " " << (set.tuples.empty() ? "" : set.tuples[0]);
    EXPECT_EQ(context->detailedErrors, c.detailed) << c.setting;
    // Each syntax error, then its excerpt and caret when positions are on.
    QVLocalReport failed = run("CREATE TABLE T (A INT,, B INT)");
    ASSERT_FALSE(failed.tuples.empty()) << c.setting;
    size_t errors = 0, positions = 0;
    // Tuples of 485 are the excerpts and carets, the rest are the errors themselves. With
    // positions on, each error brings two of them, so one error makes three tuples.
    for (const std::string& tuple : failed.tuples) (tuple.rfind("(485, SY, ", 0) == 0 ? positions : errors)++;
    EXPECT_EQ(positions, c.detailed ? 2 * errors : 0) << c.setting;
    // Tuple 0 is the error, 1 its excerpt and 2 the caret. The 22 blanks put the caret under
    // character 23 of the statement, the second comma.
    if (c.detailed) EXPECT_EQ(failed.tuples[2], "(485, SY, \"                      ^\")");
  }
}

// Executors for the list test: like real ones they return 1 for success and 0 for failure.
int succeed(QVExecuteContext*, IL2Atom*) { return 1; }
int fail(QVExecuteContext*, IL2Atom*) { return 0; }

TEST_F(DispatcherTest, ListsStopAtAFailureAndAfterReturn) {
  ASSERT_TRUE(qvexecInstallExecutor(IL2KindReturn, succeed));
  IL2Atom* list = il2MakeList(context, 3);
  il2SetListItem(list, 0, node(IL2KindDropVariables));
  il2SetListItem(list, 1, node(IL2KindReturn));
  il2SetListItem(list, 2, node(IL2KindInsert));
  EXPECT_EQ(qvexecExecuteStatementList(context, list), 1);
  // statementKind keeps the kind dispatched last, so RETURN here shows that the list ended before
  // the INSERT.
  EXPECT_EQ(context->statementKind, IL2KindReturn);
  EXPECT_TRUE(session_->tuples.empty());  // the INSERT did not run
  ASSERT_TRUE(qvexecInstallExecutor(IL2KindReturn, fail));
  EXPECT_EQ(qvexecExecuteStatementList(context, list), 0);
  EXPECT_EQ(context->statementKind, IL2KindReturn);
  // Executors are installed without a context or session, so this one would outlast the test; null
  // takes it out again.
  ASSERT_TRUE(qvexecInstallExecutor(IL2KindReturn, nullptr));
  // A kind the dispatcher does not list cannot be given an executor.
  EXPECT_FALSE(qvexecInstallExecutor(4000, succeed));
}

TEST_F(DispatcherTest, CommitAndRollbackOutsideAnExplicitTransactionChangeNothing) {
  std::string text(3000, 'x');
  qvgsqlReset(context);
  qvgsqlAppend(context, text.data(), text.size());
  // Taken after the append, which may move the buffer. An equal pointer later shows that neither
  // call replaced it.
  const char* buffer = context->sqlText;
  QVTTransaction* idle = qvlocalCurrentTransaction(session_);
  context->transaction = idle;
  // A mark, not a count of real buffers; it goes back to 0 before the session closes.
  context->updateBufferCount = 7;
  EXPECT_EQ(qvexecCommit(context), 1);
  EXPECT_EQ(qvexecRollback(context), 1);
  EXPECT_EQ(context->sqlText, buffer);
  EXPECT_EQ(context->transaction, idle);
  EXPECT_EQ(context->updateBufferCount, 7);
  EXPECT_TRUE(session_->tuples.empty());
  context->updateBufferCount = 0;
}

TEST_F(DispatcherTest, CommittedWorkOutlivesTheDatabase) {
  QVTTransaction* transaction = qvlocalBeginTransaction(session_);
  context->transaction = transaction;
  insert(transaction, 42);
  EXPECT_EQ(qvexecCommit(context), 1);
  EXPECT_EQ(context->transaction, nullptr);
  EXPECT_EQ(session_->explicitTransaction, nullptr);
  // Work rolled back is not.
  context->transaction = qvlocalBeginTransaction(session_);
  insert(context->transaction, 43);
  EXPECT_EQ(qvexecRollback(context), 1);

  // The session holds on to the database, so it has to close before the files are reopened. A null
  // session_ keeps the destructor from closing it twice should an assertion end the test here.
  qvlocalClose(session_);
  session_ = nullptr;
  QVTTransaction* reader = reopenDatabase();
  ASSERT_NE(reader, nullptr);
  // Of the two rows inserted, 42 was committed and 43 rolled back, so one is left.
  EXPECT_EQ(rows(reader), 1);
  qvtRollbackTransaction(reader);
  open();
}

TEST_F(DispatcherTest, FailedCommitReportsItsCodeOnceAndEndsTheTransaction) {
  QVTTransaction* transaction = qvlocalBeginTransaction(session_);
  context->transaction = transaction;
  insert(transaction, 1);
  // Plants a failure in the transaction so that the commit itself is refused.
  qvtSetError(transaction, 381);
  EXPECT_EQ(qvexecCommit(context), 0);
  ASSERT_EQ(session_->tuples.size(), 1u);
  EXPECT_EQ(session_->tuples[0], "(381, EC, \"\")");
  EXPECT_EQ(context->transaction, nullptr);
  EXPECT_EQ(session_->explicitTransaction, nullptr);
  // The insert is gone: a failed commit leaves none of the transaction's work behind.
  EXPECT_EQ(rows(qvlocalCurrentTransaction(session_)), 0);
}

TEST_F(DispatcherTest, RollbackRestoresTheSchemaAndTheIdleTransaction) {
  const int32_t schema = session_->schemaKey;
  ASSERT_EQ(schema, schema_);
  QVTTransaction* transaction = qvlocalBeginTransaction(session_);
  context->transaction = transaction;
  session_->schemaKey = 4711;  // as SET SCHEMA would inside the transaction
  EXPECT_EQ(qvexecRollback(context), 1);
  EXPECT_EQ(session_->schemaKey, schema);
  // Tested apart from the next line, which would also hold if both pointers were null. After a
  // successful commit the context's transaction is null; after a rollback it is the idle one.
  EXPECT_NE(context->transaction, nullptr);
  EXPECT_EQ(context->transaction, session_->idle);
  EXPECT_EQ(session_->explicitTransaction, nullptr);
}

// A user without a schema gets one made and committed as the session
// opens; the session then runs in a live transaction.
TEST_F(DispatcherTest, SessionOfAUserWithoutASchema) {
  qvlocalClose(session_);
  open("_PUBLIC");
  EXPECT_NE(session_->schemaKey, QVCAT_NONE);
  EXPECT_NE(session_->schemaKey, schema_);
  EXPECT_EQ(qvexecExecuteStatement(context, node(IL2KindDropVariables)), 1);
  QVLocalReport report;
  EXPECT_EQ(qvlocalRun(session_, "COMMIT; ROLLBACK", 16, &report), 1);
  EXPECT_EQ(report.status, "00000");
  EXPECT_EQ(report.ranStatements, 2);
  // The DELETE fails because there is no table T. The COMMIT is the one statement counted, and the
  // closing ROLLBACK is not reached.
  EXPECT_EQ(qvlocalRun(session_, "COMMIT; DELETE FROM T; ROLLBACK", 31, &report), 0);
  EXPECT_EQ(report.ranStatements, 1);
  EXPECT_TRUE(report.rolledBack);
  ASSERT_FALSE(report.tuples.empty());
  EXPECT_EQ(report.tuples[0], "(116, SE, \"T\")");
  std::string why;
  // A refused open returns null and leaves its reason in the string.
  EXPECT_EQ(qvlocalOpen(&db_, "NOBODY", &why), nullptr);
  EXPECT_EQ(why, "no such user");
}

TEST_F(DispatcherTest, DeleteRowsWithValue) {
  QVTTransaction* transaction = qvlocalBeginTransaction(session_);
  for (int32_t v : {1, 2, 2}) insert(transaction, v);
  // The result tells success, not the number of rows: no match gives 1, and so does removing both
  // rows of value 2. An unknown table or a null transaction gives 0.
  EXPECT_EQ(qvexecDeleteRowsWithValue(transaction, data_, 0, 3), 1);
  EXPECT_EQ(rows(transaction), 3);
  EXPECT_EQ(qvexecDeleteRowsWithValue(transaction, data_, 0, 2), 1);
  EXPECT_EQ(rows(transaction), 1);
  EXPECT_EQ(qvexecDeleteRowsWithValue(transaction, 99999, 0, 2), 0);
  EXPECT_EQ(qvexecDeleteRowsWithValue(nullptr, data_, 0, 2), 0);
}

}  // namespace
