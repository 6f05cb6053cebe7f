// Direct SQL through the commands A, T, 5 and 9: the replies, the error
// tuples, rollback after errors and auto commit. Statements that run today
// (CREATE TABLE, COMMIT, ROLLBACK) stand for the data statements, whose
// executors come later; a test executor stands for a failure that reports
// nothing.
#include <atomic>
#include <cerrno>
#include <random>
#include <regex>
#include <string>

#include "../transactions/LogFileCalls.h"
#include "../transactions/TransactionLogTestReader.h"
#include "CommandFixture.h"
#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCheckExpression.h"
#include "QVExecContext.h"
#include "QVParseExpressions.h"
#include "QVTokenParser.h"
#include "KSTimeZone.h"
#include "QVDeferredChecks.h"
#include "QVSessionErrors.h"
#include "QVDirectSQL.h"
#include "QVTTransaction.h"
#include "QVServerSettings.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVExecuteStatement.h"

namespace {

using qvsrvtest::ClientCommandsBase;

class DirectSQL : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    // "2" makes a session without auto commit.
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  }
  QVSession* session() { return connection_->currentSession; }
};

bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

constexpr const char* kTime = R"(\d+\.\d{3})";

std::string timed(const std::string& before, const std::string& after) { return before + kTime + after; }

TEST_F(DirectSQL, Replies) {
  struct Row {
    std::string request;
    std::string pattern;  // a regular expression
  };
  const Row rows[] = {
      {"AROLLBACK;", timed(R"(00000\$time=)", R"(\$stmt=ROLLBACK)")},
      {"ACOMMIT;", timed(R"(00000\$time=)", R"(\$stmt=COMMIT)")},
      {"ACREATE TABLE t (a INT);", timed(R"(00000\$time=)", R"(\$stmt=ANY)")},
      {"9", "00004\\$msg=No error messages"},
      // Nothing after the list's end runs: the second CREATE would fail.
      {"ACREATE TABLE t2 (a INT) CREATE TABLE t2 (a INT);", R"(0000[1-5]\$errors=\d+\$rollback)"},
      {"ACOMMIT;", timed(R"(00000\$time=)", R"(\$stmt=COMMIT)")},
      {"ACREATE TABLE t2 (a INT);", timed(R"(00000\$time=)", R"(\$stmt=ANY)")},
      // A NUL byte inside the text: a syntax error, nothing runs.
      {std::string("ACREATE TABLE t3 (a INT);\0CREATE TABLE t (a INT);", 49), R"(00005\$errors=2\$rollback)"},
      {"9", R"(00000\$msg=\(\(2, SY, "SQL statement"\),\(363, EC, ""\)\))"},
      {"ACREATE TABLE t3 (a INT);", timed(R"(00000\$time=)", R"(\$stmt=ANY)")},
      // A NUL byte inside an inline large object's data is data.
      {"ACREATE TABLE lob (b BLOB);", timed(R"(00000\$time=)", R"(\$stmt=ANY)")},
      {std::string("A#<00,3,@'B0000000000000000000000F'>a\0b INSERT INTO lob VALUES (@'B0000000000000000000000F');",
                   93),
       R"(00000\$rows=1\$rindex=0\$stmt=INSERT\$time=.*)"},
      {"A", timed(R"(00000\$time=)", R"(\$stmt=ANY)")},
  };
  for (const Row& row : rows) {
    const std::string reply = run(row.request);
    EXPECT_TRUE(matches(reply, row.pattern.c_str())) << row.request << " -> " << reply;
  }
}

// The second statement fails; the third never runs. By default the whole
// transaction goes (363 last, "$rollback"); after "60" the first statement
// stays in the open transaction.
TEST_F(DirectSQL, FailedStatementEndsTheList) {
  const std::string list = "ACREATE TABLE f1 (a INT); CREATE TABLE f1 (a INT); CREATE TABLE f3 (a INT);";
  const std::string failed = run(list);
  EXPECT_TRUE(matches(failed, R"(0000[1-5]\$errors=\d+\$rollback)")) << failed;
  const std::string tuples = run("9");
  EXPECT_NE(tuples.find("(363, EC, \"\"))"), std::string::npos) << tuples;
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  // Neither f1 nor f3 exists.
  EXPECT_TRUE(matches(run("ACREATE TABLE f1 (a INT); CREATE TABLE f3 (a INT);"), R"(00000\$time=.*)"));
  EXPECT_TRUE(matches(run("AROLLBACK;"), R"(00000.*\$stmt=ROLLBACK)"));

  run("60");
  const std::string kept = run(list);
  EXPECT_TRUE(matches(kept, R"(0000[1-5]\$errors=\d+)")) << kept;
  EXPECT_EQ(run("9").find("363"), std::string::npos);
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  // f1 is in the open transaction; f3 was never made.
  EXPECT_TRUE(matches(run("ACREATE TABLE f3 (a INT);"), R"(00000\$time=.*)"));
  EXPECT_TRUE(matches(run("ACREATE TABLE f1 (a INT);"), R"(0000[1-5]\$errors=\d+)"));
  EXPECT_TRUE(matches(run("AROLLBACK;"), R"(00000.*\$stmt=ROLLBACK)"));
  EXPECT_TRUE(matches(run("ACREATE TABLE f1 (a INT);"), R"(00000\$time=.*)"));
}

int failSilently(QVExecuteContext*, IL2Atom*) { return 0; }

// A failure that reported nothing gets 305, then 363: status "00002".
TEST_F(DirectSQL, SilentFailureGets305) {
  ASSERT_TRUE(qvexecInstallExecutor(IL2KindCommit, failSilently));
  const std::string reply = run("ACOMMIT;");
  qvexecInstallExecutor(IL2KindCommit, nullptr);
  EXPECT_EQ(reply, "00002$errors=2$rollback");
  EXPECT_EQ(run("9"), "00000$msg=((305, EC, \"\"),(363, EC, \"\"))");
  EXPECT_EQ(qvsesErrorsReply(session()), "00002$errors=2");
}

// An auto-commit session commits each successful list.
TEST_F(DirectSQL, AutoCommitCommitsEachList) {
  ASSERT_EQ(run("Z$S2$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_TRUE(matches(run("ACREATE TABLE c1 (a INT);"), R"(00000\$time=.*\$stmt=ANY)"));
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  run("AROLLBACK;");
  EXPECT_TRUE(matches(run("ACREATE TABLE c1 (a INT);"), R"(0000[1-5]\$errors=\d+\$rollback)"));
}

// `5` and `T` double embedded quotes: the name and the password stay one
// identifier and one literal, so nothing after a quote runs as SQL.
TEST_F(DirectSQL, PasswordCommandsQuoteTheirFields) {
  EXPECT_EQ(run("5$onlyone"), "0900F$emsg=375");
  EXPECT_EQ(run("5$a$b"), "0900F$emsg=375");
  EXPECT_EQ(run("5$a$b$c$d"), "0900F$emsg=375");
  // A quote that would end the literal early makes no syntax error.
  run("5$A\"B$x'y; DROP TABLE t;$old");
  EXPECT_EQ(run("9").find(", SY,"), std::string::npos);
  run("Tx'y; CREATE TABLE injected (a INT);");
  EXPECT_EQ(run("9").find(", SY,"), std::string::npos);
  run("AROLLBACK;");
  EXPECT_TRUE(matches(run("ACREATE TABLE injected (a INT);"), R"(00000\$time=.*)"));
}

}  // namespace

namespace {

using qvsrvtest::ClientCommandsBase;

// SET TIME ZONE and SET COMMIT: the executors on nodes built by hand (the
// edges of the values), then the statements as clients send them.
class SessionSettings : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("Z$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    session_ = connection_->currentSession;
  }
  // Runs a statement of kind with slot 1 the checked expression text, or a
  // node of operandKind, or none; the result, the replies and the tuples.
  std::string execute(int kind, const std::string& text = "", int operandKind = 0) {
    QVExecuteContext* c = qvsesResetExecuteContext(session_, nullptr);
    session_->errorTuples->clear();
    if (!c->il1Zone) c->il1Zone = il1AllocZone(0);
    if (!c->il2Zone) c->il2Zone = il2AllocZone(0);
    IL2Atom* operand = operandKind ? il2Make0(c, operandKind) : nullptr;
    if (!text.empty()) {
      qvtpTokenize(c, text.c_str(), text.size());
      c->marker = QVMARK_SELECT_LIST;
      IL1Atom* parsed = qvparseValueExpression(c);
      c->marker = 0;
      operand = qviswCheckValueExpression(c, parsed);
    }
    const int result = qvexecExecuteStatement(c, il2Make1(c, kind, operand));
    const char* replies = qvecAllStmtReplies(c);
    std::string out = std::to_string(result) + " " + (replies ? replies : "") + " ";
    for (const std::string& tuple : *session_->errorTuples) out += tuple;
    return out;
  }
  // SET TIME ZONE with the value text; empty: LOCAL.
  std::string setZone(const std::string& text) {
    return text.empty() ? execute(IL2KindSetTimeZone, "", IL2KindLocalTimeZone) : execute(IL2KindSetTimeZone, text);
  }
  int setCommit(int32_t on) {
    QVExecuteContext* c = qvsesResetExecuteContext(session_, nullptr);
    if (!c->il2Zone) c->il2Zone = il2AllocZone(0);
    return qvexecExecuteStatement(c, il2Make1(c, IL2KindSetCommit, on));
  }
  QVSession* session_ = nullptr;
};

TEST_F(SessionSettings, TimeZone) {
  const std::string local = kstzName(session_->timeZone);
  struct Row {
    std::string value;
    std::string result;
    std::string zone;  // after the statement
  };
  const Row rows[] = {
      {"'Europe/Paris'", "1 00000$stmt=SETTZ$msg=Europe/Paris ", "Europe/Paris"},
      {"46801", "0  (13, EC, \"\")", "Europe/Paris"},
      {"-46741", "0  (13, EC, \"\")", "Europe/Paris"},
      {"'No/Such_Zone'", "0  (508, EC, \"No/Such_Zone\")", "Europe/Paris"},
      {"-46740", "1 00000$stmt=SETTZ$msg=-12:59 ", "-12:59"},
      {"46800", "1 00000$stmt=SETTZ$msg=+13:00 ", "+13:00"},
      {"", "1 00000$stmt=SETTZ$msg=" + local + " ", local},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(setZone(row.value), row.result) << row.value;
    EXPECT_EQ(kstzName(session_->timeZone), row.zone) << row.value;
  }
}

TEST_F(SessionSettings, Commit) {
  EXPECT_EQ(session_->autoCommit, 1);
  EXPECT_EQ(setCommit(0), 1);
  EXPECT_EQ(session_->autoCommit, 0);
  run("ACREATE TABLE k1 (a INT);");
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  // Not inside an explicit transaction.
  EXPECT_EQ(setCommit(1), 0);
  EXPECT_EQ(*session_->errorTuples, std::vector<std::string>{"(246, EC, \"\")"});
  EXPECT_EQ(session_->autoCommit, 0);
  run("ACOMMIT;");
  EXPECT_EQ(setCommit(1), 1);
  EXPECT_EQ(session_->autoCommit, 1);
  run("ACREATE TABLE k2 (a INT);");
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
}

// SET TRANSACTION sets the mode of the connection's next explicit
// transaction, which the next statement begins in it; inside a transaction
// it changes nothing (246), READ WRITE on a connection forced read-only
// is refused (509), and so is a level and discipline no begin accepts.
TEST_F(SessionSettings, SetTransactionModesTheNextTransaction) {
  ASSERT_TRUE(matches(run("ACREATE TABLE m (a INT);"), R"(00000\$time=.*)"));
  ASSERT_TRUE(matches(run("ASET COMMIT FALSE;"), R"(00000\$time=.*)"));
  struct Case {
    const char* clauses;
    uint32_t isolation, access, discipline;
  };
  const Case cases[] = {
      // A clause left out takes the parser's default: READ WRITE (READ ONLY
      // with READ UNCOMMITTED), SERIALIZABLE, and LOCKING PESSIMISTIC with
      // SERIALIZABLE, else OPTIMISTIC.
      {"ISOLATION LEVEL READ COMMITTED", QVAC_READ_COMMITTED, QVAC_READ_WRITE, QVAC_OPTIMISTIC},
      {"ISOLATION LEVEL REPEATABLE READ, LOCKING PESSIMISTIC", QVAC_REPEATABLE_READ, QVAC_READ_WRITE, QVAC_PESSIMISTIC},
      {"ISOLATION LEVEL READ UNCOMMITTED", QVAC_READ_UNCOMMITTED, QVAC_READ_ONLY, QVAC_OPTIMISTIC},
      {"ISOLATION LEVEL SERIALIZABLE, LOCKING DEFERRED", QVAC_SERIALIZABLE, QVAC_READ_WRITE, QVAC_DEFERRED},
      {"READ ONLY", QVAC_SERIALIZABLE, QVAC_READ_ONLY, QVAC_PESSIMISTIC},
      {"ISOLATION LEVEL READ COMMITTED, LOCKING REALISTIC", QVAC_READ_COMMITTED, QVAC_READ_WRITE, QVAC_REALISTIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clauses);
    ASSERT_EQ(connection_->explicitTransaction, nullptr);
    ASSERT_TRUE(matches(run(std::string("ASET TRANSACTION ") + c.clauses + "; SELECT * FROM m;"), R"(00000\$.*)"));
    QVTTransaction* t = connection_->explicitTransaction;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->isolation, c.isolation);
    EXPECT_EQ(t->access, c.access);
    EXPECT_EQ(t->discipline, c.discipline);
    drain();
    run("ACOMMIT;");
  }
  ASSERT_TRUE(matches(run("ASET TRANSACTION ISOLATION LEVEL READ COMMITTED; INSERT INTO m VALUES (1);"),
                      R"(00000\$.*)"));
  ASSERT_NE(connection_->explicitTransaction, nullptr);
  EXPECT_TRUE(matches(run("ASET TRANSACTION ISOLATION LEVEL SERIALIZABLE;"), R"(0000[1-5]\$errors=\d+.*)"));
  EXPECT_NE(run("9").find("(246, EC,"), std::string::npos);
  EXPECT_EQ(connection_->isolationLevel, QVAC_READ_COMMITTED);
  run("ACOMMIT;");
  // A pair no transaction begins with is refused and the mode stays, so
  // the statements after it still run.
  for (const char* level : {"REPEATABLE READ", "SERIALIZABLE"}) {
    SCOPED_TRACE(level);
    EXPECT_TRUE(matches(run(std::string("ASET TRANSACTION ISOLATION LEVEL ") + level + ", LOCKING REALISTIC;"),
                        R"(0000[1-5]\$errors=\d+.*)"));
    EXPECT_NE(run("9").find("(123, EC,"), std::string::npos);
    EXPECT_EQ(connection_->isolationLevel, QVAC_READ_COMMITTED);
    EXPECT_TRUE(matches(run("ASELECT * FROM m;"), R"(00000\$.*)"));
    drain();
    run("ACOMMIT;");
  }
  qvacSetAccessMode(connection_, QVAC_READ_ONLY);
  EXPECT_TRUE(matches(run("ASET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ WRITE;"), R"(0000[1-5]\$errors=\d+.*)"));
  EXPECT_NE(run("9").find("(509, EC,"), std::string::npos);
  EXPECT_EQ(connection_->isolationLevel, QVAC_READ_COMMITTED);
  EXPECT_TRUE(matches(run("ASET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY;"), R"(00000\$.*)"));
  EXPECT_EQ(connection_->isolationLevel, QVAC_SERIALIZABLE);
}

// What every client sends on connecting, through the checker and the
// dispatcher: the zone is set and named in the reply, a bad operand is the
// checker's error, and auto commit makes the next list commit itself.
TEST_F(SessionSettings, SentAsText) {
  EXPECT_TRUE(matches(run("ASET TIME ZONE 'Europe/Paris';"), R"(00000\$stmt=SETTZ\$msg=Europe/Paris\$time=.*)"));
  EXPECT_EQ(std::string(kstzName(session_->timeZone)), "Europe/Paris");
  EXPECT_TRUE(matches(run("ASET TIME ZONE 3600;"), R"(0000[1-5]\$errors=\d+.*)"));
  EXPECT_NE(run("9").find("(208, SE,"), std::string::npos);
  EXPECT_EQ(std::string(kstzName(session_->timeZone)), "Europe/Paris");
  EXPECT_TRUE(matches(run("ASET COMMIT FALSE;"), R"(00000\$time=.*)"));
  EXPECT_EQ(session_->autoCommit, 0);
  EXPECT_TRUE(matches(run("ASET COMMIT TRUE;"), R"(00000\$time=.*)"));
  EXPECT_EQ(session_->autoCommit, 1);
  EXPECT_TRUE(matches(run("ACREATE TABLE e1 (a INT);"), R"(00000\$time=.*)"));
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
}

}  // namespace

namespace {

// Deferred checks with the integrity checks faked: each run is counted, and
// a violation is reported when asked; phase 1 is seen through the
// transaction the check runs in.
struct FakeChecks {
  int runs = 0;
  bool violate = false;
  uint32_t phase1Seen = 0;
  QVAgentConnection* connection = nullptr;
};
FakeChecks gFake;

int fakeUnique(QVExecuteContext* context, void*, QVTRow*, intptr_t) {
  gFake.runs++;
  if (gFake.connection && gFake.connection->explicitTransaction)
    gFake.phase1Seen = gFake.connection->explicitTransaction->phase1;
  if (gFake.violate) qvsesExceptionCondition2(context, 111, "T.U (A=1)");
  return gFake.violate ? 0 : 1;
}

class DeferredChecks : public DirectSQL {
 protected:
  void SetUp() override {
    DirectSQL::SetUp();
    if (HasFatalFailure()) return;
    gFake = FakeChecks{};
    gFake.connection = connection_;
    static const QVDeferredCheckServices kFakes = [] {
      QVDeferredCheckServices s{};
      s.qvexecCheckRowIsUnique = fakeUnique;
      return s;
    }();
    qvacSetDeferredCheckServices(&kFakes);
  }
  void TearDown() override {
    qvacSetDeferredCheckServices(nullptr);
    DirectSQL::TearDown();
  }
  // A deferrable unique key's node, kept past the statement.
  void deferUnique() {
    QVExecuteContext* c = session()->context;
    if (!c->il2Zone) c->il2Zone = il2AllocZone(0);
    IL2Atom* key = il2Make1(c, QVAC_NODE_UNIQUE, 0);
    il2SetSlot(key, 1, int32_t(4711));
    qvacAddDeferredConstraintCheck(connection_, c, nullptr, nullptr, nullptr, key, QVAC_CHECK_UNIQUE, nullptr);
  }
};

TEST_F(DeferredChecks, OneCheckPerRowAndTheCommitRunsIt) {
  run("ACREATE TABLE d1 (a INT);");
  ASSERT_NE(connection_->explicitTransaction, nullptr);
  deferUnique();
  deferUnique();  // the same row updated again
  EXPECT_EQ(qvacDeferredCheckCount(connection_), 1);
  EXPECT_EQ(connection_->earlyPrepare, 0);  // SERIALIZABLE
  gFake.violate = true;
  const std::string reply = run("ACOMMIT;");
  EXPECT_TRUE(matches(reply, R"(0000[1-5]\$errors=\d+\$rollback)")) << reply;
  EXPECT_EQ(gFake.runs, 1);
  EXPECT_EQ(gFake.phase1Seen, 0u);
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(qvacDeferredCheckCount(connection_), 0);
  EXPECT_NE(run("9").find("(111, EC, \"T.U (A=1)\")"), std::string::npos);
  // The transaction went: d1 can be made again.
  EXPECT_TRUE(matches(run("ACREATE TABLE d1 (a INT);"), R"(00000\$time=.*)"));
}

TEST_F(DeferredChecks, ReadCommittedRunsPhase1First) {
  ASSERT_EQ(qvacSetTransactionMode(connection_, QVAC_READ_COMMITTED, QVAC_READ_WRITE, QVAC_PESSIMISTIC), 1);
  run("ACREATE TABLE d2 (a INT);");
  ASSERT_NE(connection_->explicitTransaction, nullptr);
  deferUnique();
  EXPECT_EQ(connection_->earlyPrepare, 1);
  EXPECT_TRUE(matches(run("ACOMMIT;"), R"(00000\$time=.*\$stmt=COMMIT)"));
  EXPECT_EQ(gFake.runs, 1);
  EXPECT_NE(gFake.phase1Seen, 0u);
  EXPECT_EQ(connection_->earlyPrepare, 0);
}

TEST_F(DeferredChecks, ConstraintModes) {
  struct Row {
    int32_t all;  // -1: none
    intptr_t own;  // 0: no own setting; else 1 + mode
    int initiallyDeferred, deferrable, immediate;
  };
  const Row rows[] = {
      {-1, 0, 0, 0, 1}, {-1, 0, 1, 0, 0}, {-1, 0, 1, 1, 0}, {-1, 0, 0, 1, 1}, {1, 0, 0, 1, 0},
      {0, 0, 1, 1, 1},  {-1, 2, 0, 1, 0}, {-1, 1, 1, 1, 1}, {1, 0, 0, 0, 1},
  };
  for (const Row& row : rows) {
    qvacResetConstraintModes(connection_);
    if (row.own) qvacSetConstraintsMode(connection_, 7, int32_t(row.own - 1));
    if (row.all >= 0) connection_->allConstraintsMode = row.all;
    EXPECT_EQ(qvacConstraintCheckIsImmediate(connection_, 7, row.initiallyDeferred, row.deferrable), row.immediate)
        << row.all << " " << row.own << " " << row.initiallyDeferred << row.deferrable;
  }
  // ALL IMMEDIATE inside a transaction runs what is pending at once.
  run("ACREATE TABLE d3 (a INT);");
  deferUnique();
  qvacSetConstraintsMode(connection_, QVAC_ALL_CONSTRAINTS, 0);
  EXPECT_EQ(gFake.runs, 1);
  EXPECT_EQ(qvacDeferredCheckCount(connection_), 0);
  run("AROLLBACK;");
}

}  // namespace

namespace {

// The sessions of one connection share its transaction, and the end of the
// connection rolls it back.
TEST_F(DirectSQL, SessionsShareTheTransaction) {
  // Making a session ends the connection's work: S2 comes first.
  ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  run("3$S1");
  run("ACREATE TABLE s1 (a INT);");
  ASSERT_NE(connection_->explicitTransaction, nullptr);
  run("3$S2");
  // S2 sees S1's table in the same transaction, and its ROLLBACK undoes it.
  EXPECT_TRUE(matches(run("ACREATE TABLE s1 (a INT);"), R"(0000[1-5]\$errors=\d+\$rollback)"));
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_TRUE(matches(run("ACREATE TABLE s1 (a INT);"), R"(00000\$time=.*)")) << run("9");
  run("3$S1");
  EXPECT_TRUE(matches(run("AROLLBACK;"), R"(00000.*\$stmt=ROLLBACK)"));
  EXPECT_TRUE(matches(run("ACREATE TABLE s1 (a INT);"), R"(00000\$time=.*)"));
  // Privilege-cache notes of a rolled-back transaction are dropped with it.
  run("ACREATE TABLE s2 (a INT);");
  qvacNotePrivilegeCacheEntry(connection_, 1, 2);
  run("AROLLBACK;");
  EXPECT_TRUE(connection_->privilegeNotes->empty());
  // The end of the connection rolls the open transaction back.
  run("ACREATE TABLE s9 (a INT);");
  qvacDestroyAgentConnection(connection_, 0);
  connection_ = nullptr;
  ASSERT_TRUE(reopenConnection());
  ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_TRUE(matches(run("ACREATE TABLE s9 (a INT);"), R"(00000\$time=.*)"));
}

// Requests no client should send are answered, never a crash.
TEST_F(DirectSQL, BadRequestsGetAReply) {
  std::mt19937 random(86);
  for (int i = 0; i < 200; i++) {
    std::string request = "A";
    const int length = int(random() % 64);
    for (int j = 0; j < length; j++) request += char(random() % 256);
    const std::string reply = run(request);
    EXPECT_EQ(reply.substr(0, 4), "0000") << i;
  }
  EXPECT_EQ(run("A\xff\xfe\xc3(SELECT").substr(0, 4), "0000");
  std::string many = "A";
  for (int i = 0; i < 100000; i++) many += "COMMIT;";
  EXPECT_TRUE(matches(run(many), R"(00000\$time=.*\$stmt=COMMIT)"));
  std::string large = "ACREATE TABLE big (a INT);--";
  large.append(size_t(10) << 20, 'x');
  EXPECT_TRUE(matches(run(large), R"(00000\$time=.*)"));
}

}  // namespace

namespace {

// The server's statements, their compiled nodes built by hand.
class ServerStatements : public SessionSettings {
 protected:
  int64_t rootLimit() {
    QVTTransaction* t = qvacCurrentTransaction(connection_);
    int64_t limit = -1;
    if (QVTTableHandle* root = qvtOpenTable(t, 0, 0)) {
      QVTScan scan{};
      if (QVTRow* row = qvtFirstRow(&scan, root)) {
        uint32_t length = 0;
        const uint8_t* bytes = static_cast<const uint8_t*>(qvtGetColumnValue(row, 10, &length));
        if (bytes && length == 4) limit = int64_t(uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
        qvtReleaseRow(row);
      }
    }
    qvacFinishInternalTransaction(connection_);
    return limit;
  }
};

TEST_F(ServerStatements, TransactionLogStatements) {
  EXPECT_EQ(execute(IL2KindSetTransactionLogLimit, "16"), "1  ");
  EXPECT_EQ(rootLimit(), 16777216);
  EXPECT_EQ(execute(IL2KindSetTransactionLogLimit, "4294967296.0"), "0  (230, EC, \"\")");
  EXPECT_EQ(rootLimit(), 16777216);
  EXPECT_EQ(execute(IL2KindUpdateBlackAndWhiteCache), "1  ");
  EXPECT_EQ(execute(IL2KindDropConnection, "'1,2'").substr(0, 9), "0  (123, ");
  // Inside an explicit transaction: 246.
  setCommit(0);
  run("ACREATE TABLE x1 (a INT);");
  ASSERT_NE(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(execute(IL2KindDropTransactionLog), "0  (246, EC, \"\")");
  EXPECT_EQ(execute(IL2KindCreateTransactionLog), "0  (246, EC, \"\")");
  EXPECT_EQ(execute(IL2KindSetTransactionLogLimit, "16"), "0  (246, EC, \"\")");
  EXPECT_EQ(execute(IL2KindUpdateBlackAndWhiteCache), "0  (246, EC, \"\")");
  run("AROLLBACK;");
  // A replication master keeps its log.
  const int32_t role = qvsrvSettings.replicationRole;
  qvsrvSettings.replicationRole = QVSRV_ROLE_MASTER;
  EXPECT_EQ(execute(IL2KindDropTransactionLog), "0  (473, EC, \"\")");
  qvsrvSettings.replicationRole = role;
  // Without an SQL log the switch succeeds and says nothing.
  EXPECT_EQ(execute(IL2KindSwitchToNewSQLLog), "1  ");
}

std::atomic<bool> refuseLogFolders{false};
int refusingMakeDirectory(const char* path) {
  if (refuseLogFolders.load()) {
    errno = ENOSPC;
    return 0;
  }
  return ksfMakeDirectory(path);
}

// A new transaction log the disk refuses is an error of the statement, not
// a success; the log goes on in its current file, and the next switch works.
TEST_F(ServerStatements, ARefusedNewTransactionLogIsAnError) {
  QVTLogFileCalls calls = qvttest::logCallsWithoutSync();
  calls.makeDirectory = refusingMakeDirectory;
  qvttlSetFileCalls(&calls);
  qvtest::TempDir logs;
  uint8_t phase[32] = {};
  const uint32_t id[3] = {1, 2, 3};
  server_->database->log = qvttlOpenLog(id, path().c_str(), "host", "7.2", 0, phase, sizeof phase, nullptr,
                                        logs.path().c_str(), 0, ~uint64_t(0));
  ASSERT_NE(server_->database->log, nullptr);
  server_->transactionLogging = 1;
  const size_t before = tltest::generations(logs.path()).size();
  refuseLogFolders = true;
  EXPECT_EQ(execute(IL2KindSwitchToNewTransactionLog), "0  (590, EC, \"\")");
  refuseLogFolders = false;
  EXPECT_EQ(tltest::generations(logs.path()).size(), before);
  EXPECT_EQ(execute(IL2KindSwitchToNewTransactionLog), "1  ");
  EXPECT_EQ(tltest::generations(logs.path()).size(), before + 1);
  server_->transactionLogging = 0;
  qvttlCloseLog(server_->database->log);
  server_->database->log = nullptr;
  qvttlSetFileCalls(nullptr);
}

}  // namespace

namespace {

// The integrity checks record deferred checks in the connection's store,
// whose commit and SET CONSTRAINTS run them.
TEST_F(DirectSQL, DeferredForeignKeyChecksRunAtCommitAndWhenMadeImmediate) {
  ASSERT_TRUE(matches(run("ACREATE TABLE p (id INT PRIMARY KEY); CREATE TABLE c (a INT, CONSTRAINT fk FOREIGN KEY (a) "
                          "REFERENCES p DEFERRABLE INITIALLY DEFERRED); COMMIT;"),
                      R"(00000\$time=.*)"));
  const std::string inserted = run("AINSERT INTO c VALUES (1);");
  EXPECT_TRUE(matches(inserted, R"(00000\$rows=1\$rindex=\d+\$stmt=INSERT\$time=.*)")) << inserted;
  EXPECT_EQ(qvacDeferredCheckCount(connection_), 1);
  EXPECT_TRUE(matches(run("ACOMMIT;"), R"(0000[1-5]\$errors=\d+\$rollback)"));
  EXPECT_NE(run("9").find("(361, EC, \"c.fk(a=1)\")"), std::string::npos);
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(qvacDeferredCheckCount(connection_), 0);

  run("AINSERT INTO c VALUES (2);");
  EXPECT_TRUE(matches(run("ASET CONSTRAINTS fk IMMEDIATE;"), R"(0000[1-5]\$errors=\d+\$rollback)"));
  EXPECT_NE(run("9").find("(361, EC, \"c.fk(a=2)\")"), std::string::npos);

  // A parent that arrives before the commit satisfies the check; the list's
  // reply holds one part per data statement.
  const std::string list = run("AINSERT INTO c VALUES (3); INSERT INTO p VALUES (3); COMMIT;");
  EXPECT_TRUE(matches(list, R"(~2~00000\$rows=1.*~00000\$rows=1.*)")) << list;
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
}

}  // namespace
