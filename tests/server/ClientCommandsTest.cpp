// The command set after login, driven on the test's own thread: a
// connection record whose socket is one end of a socket pair, its replies
// read from the other end. No connection thread runs, so the table can also
// reach into the connection (a busy session) without a race.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "AgentSupport.h"
#include "CommandFixture.h"
#include "IOSystemCheck.h"
#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"
#include "KSSocket.h"
#include "KSTimeZone.h"
#include "QVSession.h"
#include "QVTDatabase.h"

namespace {

using qvsrvtest::kClerkPassword;

using qvsrvtest::ClientCommandsBase;

class ClientCommands : public ClientCommandsBase {};

TEST_F(ClientCommands, CommandTable) {
  const std::string established =
      "00000$msg=CONNECT OK, Auto commit session established$ACID=7," +
      std::to_string(connection_->connectionKey) + "$version=4.1.15";
  struct Row {
    std::string request;
    std::string reply;  // "<none>": no reply at all
    std::function<void()> check;
  };
  const Row rows[] = {
      {"3", "00000$emsg=329", nullptr},
      {"4$1", "00000$emsg=333", nullptr},
      {"f", "00000$emsg=335", nullptr},
      {"A select", "00000$emsg=335", nullptr},
      {"X1,S,_SYSTEM,UTC", "00000$emsg=335", nullptr},
      {"2$S1", "00000$emsg=328", nullptr},
      {"2$S1$NOBODY$$", "00001$emsg=376$version=4.1.15", [&] { EXPECT_EQ(current(), "<none>"); }},
      {"2$S0$CLERK$wrong$", "00001$emsg=326$version=4.1.15", nullptr},
      {"2$S0$CLERK$*123456$", "00001$emsg=326$version=4.1.15", nullptr},
      {"Z$S2$_SYSTEM$$op", established,
       [&] {
         EXPECT_EQ(current(), "S2");
         EXPECT_EQ(connection_->currentSession->returnCompletionConditions, 0);
         EXPECT_STREQ(connection_->currentSession->osUserName, "OP");
         EXPECT_STREQ(qvsesCurrentSchemaName(connection_->currentSession), "_SYSTEM");
       }},
      {"2$S2$_SYSTEM$$", "00000$emsg=327", nullptr},
      {"2#S3#CLERK#" + std::string(kClerkPassword) + "#", "00000$msg=CONNECT OK, session established$ACID=7," +
                                                            std::to_string(connection_->connectionKey) +
                                                            "$version=4.1.15",
       [&] {
         EXPECT_EQ(current(), "S3");
         EXPECT_STREQ(connection_->currentSession->osUserName, "<N/A>");
         EXPECT_EQ(connection_->currentSession->returnCompletionConditions, 1);
         EXPECT_STREQ(qvsesCurrentSchemaName(connection_->currentSession), "CLERK");
       }},
      {"3", "<none>", [&] { EXPECT_EQ(current(), "S2"); }},
      {"3$S3", "00000$msg=SET CONNECTION OK, switched session", [&] { EXPECT_EQ(current(), "S3"); }},
      {"3$", "00000$emsg=330", nullptr},
      {"3$S3$S2", "00000$emsg=330", nullptr},
      {"3$S9", "00000$emsg=331", nullptr},
      {"4$0", "00000$emsg=334", nullptr},
      {"4$3", "00000$emsg=332", nullptr},
      {"4$1$x", "00000$emsg=332", nullptr},
      {"4$3$S9", "00000$emsg=331", nullptr},
      {"6x", "<none>", [&] { EXPECT_EQ(connection_->rollbackAfterError, 1); }},
      {"60", "<none>", [&] { EXPECT_EQ(connection_->rollbackAfterError, 0); }},
      {"6", "<none>", [&] { EXPECT_EQ(connection_->rollbackAfterError, 1); }},
      {"q", "<none>", nullptr},
      {"W anything", "00000$emsg=377", nullptr},
      {"f", "00000$emsg=377", nullptr},
      {"H9999999999", "00001$emsg=405", nullptr},
      // CLERK may neither set the version, nor take the replicator's
      // defaults, nor stop the server.
      {"U17", "00000$emsg=355", nullptr},
      {"X1,CLERK,_SYSTEM,UTC", "00000$emsg=355", nullptr},
      {"U", "00000$tversion=" + std::to_string(qvtCurrentVersion(server_->database)), nullptr},
      {"3$S2", "00000$msg=SET CONNECTION OK, switched session", nullptr},
      {"U17", "00000$tversion=17", [&] { EXPECT_EQ(qvtCurrentVersion(server_->database), 17u); }},
      {"z", "00000", nullptr},
      {"X" + std::to_string(server_->defaultCatalogKey) + ",REPLICA,CLERK,0,7200", "00000",
       [&] {
         QVSession* session = connection_->currentSession;
         EXPECT_STREQ(session->userName, "CLERK");
         EXPECT_STREQ(qvsesCurrentSchemaName(session), "REPLICA");
         EXPECT_STREQ(kstzName(session->timeZone), "+02:00");
         EXPECT_EQ(connection_->explicitTransaction, nullptr);
       }},
      {"4$1", "00000$msg=DISCONNECT OK", [&] { EXPECT_EQ(current(), "<none>"); }},
      {"4$3$S3", "00000$msg=DISCONNECT OK", [&] { EXPECT_TRUE(connection_->sessions->empty()); }},
      {"4$2", "00000$msg=DISCONNECT OK", nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run(row.request), row.reply) << row.request;
    if (row.check) row.check();
  }
}

// The dispatcher under random requests: letters the protocol knows and
// others, arguments of separators, names, digits and raw bytes. Nothing
// crashes (ASan watches), every request is answered at most once, and the
// connection stays usable.
TEST_F(ClientCommands, RandomRequests) {
  std::mt19937 random(8585);
  // An upload waits for the bytes it announces, which never come here: the
  // client's side is shut for sending, so the wait ends at once (408).
  shutdown(peer_, SHUT_WR);
  const std::string letters = "S0123456ABCDdGHIJTUWXYZabcefzq";
  const std::string pieces[] = {"$", "#", ",", "_SYSTEM", "CLERK", "S1", "S2", "0", "1", "2", "3",
                                "(Null)", "UTC", "-1", "99999999999", std::string(1, '\0'), "%n%s", "**"};
  for (int i = 0; i < 3000; i++) {
    std::string request(1, letters[random() % letters.size()]);
    const int parts = int(random() % 7);
    for (int p = 0; p < parts; p++) {
      if (random() % 3) {
        request += pieces[random() % std::size(pieces)];
      } else {
        request.push_back(char(random() % 256));
      }
    }
    const std::string answer = run(request);
    ASSERT_EQ(reply(), "<none>") << "a second reply to " << request;
    (void)answer;
    // Neither the stop nor the end of the connection is acted on here.
    connection_->closing = 0;
    connection_->stopServer = 0;
    if (connection_->explicitTransaction) qvacRollbackTransaction(connection_);
  }
  connection_->awaitingLogin = 0;
  EXPECT_EQ(run("Z$LAST$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(run("3$LAST"), "00000$msg=SET CONNECTION OK, switched session");
}

// A busy session (work in the explicit transaction) is never dropped: the
// refusal rolls the transaction back.
TEST_F(ClientCommands, BusySessionsAreNotDisconnected) {
  ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {{"4$3$S2", "00000$emsg=338"}, {"4$1", "00000$emsg=338"}, {"4$2", "00000$emsg=337"}};
  for (const Case& c : cases) {
    ASSERT_NE(qvacBeginTransaction(connection_, connection_->currentSession), nullptr);
    ASSERT_EQ(connection_->currentSession->name, std::string("S2"));
    EXPECT_EQ(run(c.request), c.reply) << c.request;
    EXPECT_EQ(connection_->explicitTransaction, nullptr) << c.request;
    EXPECT_EQ(connection_->sessions->size(), 2u) << c.request;
    qvsesSetBusy(connection_->currentSession, 1);
    EXPECT_EQ(run(c.request), c.reply) << c.request << " (busy, no transaction)";
    qvsesSetBusy(connection_->currentSession, 0);
  }
  // Not busy any more: each goes.
  EXPECT_EQ(run("4$3$S1"), "00000$msg=DISCONNECT OK");
  EXPECT_EQ(run("4$2"), "00000$msg=DISCONNECT OK");
  EXPECT_TRUE(connection_->sessions->empty());
}

// The transaction is the connection's: when another session ends it, the
// session that began its work has none left and disconnects (it stayed
// busy, refused with 338, and each refusal rolled back the connection's
// next transaction).
TEST_F(ClientCommands, ASessionWhoseWorkAnotherEndedIsNotBusy) {
  for (const char* end : {"ACOMMIT;", "AROLLBACK;"}) {
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
    ASSERT_EQ(run("ACREATE TABLE b1 (a INT);").substr(0, 5), "00000");
    ASSERT_EQ(run("3$S2"), "00000$msg=SET CONNECTION OK, switched session");
    ASSERT_EQ(run(end).substr(0, 5), "00000") << end;
    EXPECT_EQ(run("4$3$S1"), "00000$msg=DISCONNECT OK") << end;
    EXPECT_EQ(run("4$3$S2"), "00000$msg=DISCONNECT OK") << end;
    run("2$S$_SYSTEM$$");
    run("ADROP TABLE b1 CASCADE; COMMIT;");
    ASSERT_EQ(run("4$3$S"), "00000$msg=DISCONNECT OK");
  }
}

// Work a session has open stays its own while another session is made and
// disconnected: the creation committed it unchecked (a deferred foreign
// key's orphan stayed, and the connection's end then stopped the process
// releasing the checks' rows), so a later ROLLBACK undid nothing; and the
// disconnect dropped its deferred checks, so its COMMIT kept an orphan. A
// user's schema the creation would have to make in that work is refused
// (382) until the work ends.
TEST_F(ClientCommands, OtherSessionsComeAndGoWithoutEndingWork) {
  ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  ASSERT_EQ(run("ACREATE TABLE p (id INT PRIMARY KEY); CREATE TABLE c (a INT, CONSTRAINT fk FOREIGN KEY (a) "
                "REFERENCES p DEFERRABLE INITIALLY DEFERRED); COMMIT;").substr(0, 5), "00000");
  const std::string clerk = "2$S3$CLERK$" + std::string(kClerkPassword) + "$";
  struct Case {
    const char* work;
    const char* end;    // in S1, after S2 came and went
    const char* reply;  // a part of the end's
  };
  const Case cases[] = {
      {"AINSERT INTO c VALUES (1);", "ACOMMIT;", "$errors=2$rollback"},
      {"AINSERT INTO c VALUES (2);", "AROLLBACK;", "$stmt=ROLLBACK"},
      {"AINSERT INTO p VALUES (3); INSERT INTO c VALUES (3);", "AROLLBACK;", "$stmt=ROLLBACK"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
    ASSERT_EQ(run(c.work).find("$errors="), std::string::npos) << c.work;
    ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK") << c.work;
    EXPECT_NE(connection_->explicitTransaction, nullptr) << c.work;
    // CLERK has no schema yet.
    EXPECT_EQ(run(clerk), "00001$emsg=382$version=4.1.15") << c.work;
    EXPECT_EQ(run("4$3$S2"), "00000$msg=DISCONNECT OK") << c.work;
    ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
    const std::string reply = run(c.end);
    EXPECT_NE(reply.find(c.reply), std::string::npos) << c.work << " " << reply;
    if (c.end[1] == 'C') EXPECT_NE(run("9").find("(361, EC, \"c.fk(a=1)\")"), std::string::npos);
    EXPECT_EQ(rowsOf("c"), "0") << c.work;
    EXPECT_EQ(rowsOf("p"), "0") << c.work;
  }
  // The reads ended, the schema is made.
  ASSERT_EQ(run("AROLLBACK;").substr(0, 5), "00000");
  EXPECT_EQ(run(clerk).substr(0, 20), "00000$msg=CONNECT OK");
}

// The replicator's defaults naming a schema still missing make it in the
// changes a session has open, to end with them: its own commit committed
// them unasked.
TEST_F(ClientCommands, ReplicatorDefaultsLeaveOpenChangesOpen) {
  ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  ASSERT_EQ(run("ACREATE TABLE xt (a INT); COMMIT;").substr(0, 5), "00000");
  ASSERT_EQ(run("AINSERT INTO xt VALUES (1);").substr(0, 5), "00000");
  EXPECT_EQ(run("X" + std::to_string(server_->defaultCatalogKey) + ",NEWS,_SYSTEM,UTC"), "00000");
  EXPECT_STREQ(qvsesCurrentSchemaName(connection_->currentSession), "NEWS");
  ASSERT_EQ(run("AROLLBACK;").substr(0, 5), "00000");
  EXPECT_EQ(rowsOf("xt"), "0");
  // The schema went with them, and is made again.
  EXPECT_EQ(run("X" + std::to_string(server_->defaultCatalogKey) + ",NEWS,_SYSTEM,UTC"), "00000");
  EXPECT_STREQ(qvsesCurrentSchemaName(connection_->currentSession), "NEWS");
}

// Session defaults whose schema cannot be made (the database found
// damaged) answer 382, and leave no schema current: they answered 00000,
// and the peer's next statements ran in the schema before.
TEST_F(ClientCommands, ReplicatorDefaultsWhoseSchemaCannotBeMadeFail) {
  ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  ioMarkDamaged(server_->database->system, "a test's");
  EXPECT_EQ(run("X" + std::to_string(server_->defaultCatalogKey) + ",NEWS,_SYSTEM,UTC"), "00001$emsg=382");
  EXPECT_EQ(qvsesCurrentSchemaName(connection_->currentSession), nullptr);
}

// A first session whose schema cannot be committed (the database found
// damaged) answers 382: it answered 326, a wrong password.
TEST_F(ClientCommands, AUsersSchemaThatCannotBeMadeIsNotAWrongPassword) {
  ioMarkDamaged(server_->database->system, "a test's");
  EXPECT_EQ(run("2$S3$CLERK$" + std::string(kClerkPassword) + "$"), "00001$emsg=382$version=4.1.15");
  EXPECT_EQ(run("2$S3$CLERK$wrong$"), "00001$emsg=326$version=4.1.15");
}

// A failed request whose transaction ended leaves no failure behind: the
// connection's sessions still commit, by auto commit or by COMMIT (they
// failed without a message until the failed session's next request).
TEST_F(ClientCommands, AFailureRolledBackLetsOtherSessionsCommit) {
  ASSERT_EQ(run("Z$S1$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
  ASSERT_EQ(run("ACREATE TABLE m (a INT);").substr(0, 5), "00000");
  ASSERT_EQ(run("Z$S2$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
  const char* const statements[] = {"AINSERT INTO m VALUES (1);", "AINSERT INTO m VALUES (2); COMMIT;",
                                    "ADROP TABLE m CASCADE;"};
  for (const char* statement : statements) {
    ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
    ASSERT_NE(run("ASELECT nosuch FROM nowhere;").find("$rollback"), std::string::npos);
    ASSERT_EQ(run("3$S2"), "00000$msg=SET CONNECTION OK, switched session");
    const std::string reply = run(statement);
    EXPECT_EQ(reply.substr(0, 5), "00000") << statement << ": " << reply << " " << run("9");
  }
  // Without the rollback after errors the failure stays with its
  // transaction, and goes when another session ends that.
  run("60");
  ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
  ASSERT_EQ(run("ASELECT nosuch FROM nowhere;").find("$rollback"), std::string::npos);
  ASSERT_EQ(run("3$S2"), "00000$msg=SET CONNECTION OK, switched session");
  run("AROLLBACK;");
  const std::string reply = run("ACREATE TABLE m2 (a INT);");
  EXPECT_EQ(reply.substr(0, 5), "00000") << reply << " " << run("9");
}

// A commit that another session's counted failure turns into a rollback
// says so (363), by COMMIT or by auto commit: it answered 305, "failed
// without reporting a tuple". The failed session's work is gone with it.
TEST_F(ClientCommands, ACommitStoppedByAnotherSessionsFailureSaysItRolledBack) {
  const char* const commits[] = {"2$S2$_SYSTEM$$", "Z$S2$_SYSTEM$$op"};
  for (const char* connect : commits) {
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    ASSERT_EQ(run(connect).substr(0, 20), "00000$msg=CONNECT OK");
    run("60");
    ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
    ASSERT_EQ(run("ACREATE TABLE kept (a INT); SELECT nosuch FROM nowhere;").find("$rollback"), std::string::npos);
    ASSERT_EQ(run("3$S2"), "00000$msg=SET CONNECTION OK, switched session");
    EXPECT_EQ(run(connect[0] == '2' ? "ACOMMIT;" : "ACREATE TABLE other (a INT);"), "00002$errors=1") << connect;
    EXPECT_EQ(run("9"), "00000$msg=((363, EC, \"\"))") << connect;
    EXPECT_EQ(connection_->explicitTransaction, nullptr);
    // Neither table was made; the connection commits again.
    EXPECT_EQ(run("ACREATE TABLE kept (a INT); CREATE TABLE other (a INT); COMMIT;").substr(0, 5), "00000")
        << connect << " " << run("9");
    EXPECT_EQ(run("ADROP TABLE kept CASCADE; DROP TABLE other CASCADE; COMMIT;").substr(0, 5), "00000");
    run("61");
    ASSERT_EQ(run("4$3$S1"), "00000$msg=DISCONNECT OK");
    ASSERT_EQ(run("4$3$S2"), "00000$msg=DISCONNECT OK");
  }
}

// "1": without a session the connection stays; from another user than
// _SYSTEM it ends without stopping anything; from _SYSTEM it asks for the
// stop after the clean-up.
TEST_F(ClientCommands, StopCommand) {
  EXPECT_EQ(run("1"), "00001$emsg=335");
  EXPECT_EQ(connection_->closing, 0);
  ASSERT_EQ(run("2$C$CLERK$" + std::string(kClerkPassword) + "$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(run("1"), "00001$emsg=355");
  EXPECT_EQ(connection_->closing, 1);
  EXPECT_EQ(connection_->stopServer, 0);
  connection_->closing = 0;
  ASSERT_EQ(run("2$S$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(run("1"), "00000");
  EXPECT_EQ(connection_->closing, 1);
  EXPECT_EQ(connection_->stopServer, 1);
}

// A NULL password admits the empty text only from this host.
TEST_F(ClientCommands, NullPasswordOnlyFromThisHost) {
  EXPECT_EQ(run("2$S1$_SYSTEM$x$").substr(0, 14), "00001$emsg=326");
  connection_->peerAddress = 0x0a000001;
  EXPECT_EQ(run("2$S1$_SYSTEM$$").substr(0, 14), "00001$emsg=326");
  connection_->peerAddress = 0x7f000001;
  EXPECT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
}

}  // namespace

namespace {

using qvsrvtest::kClerkPassword;

using qvsrvtest::ClientCommandsBase;

class SessionRecord : public ClientCommandsBase {};

// Transaction descriptions ride on replies only when asked for, and never
// twice.
TEST_F(SessionRecord, TransactionInfoOnReplies) {
  ASSERT_EQ(run("2$C$CLERK$" + std::string(kClerkPassword) + "$ident").substr(0, 20), "00000$msg=CONNECT OK");
  qvacReplyWithTransactionInfo(connection_, "00000");
  EXPECT_EQ(reply(), "00000");
  connection_->currentSession->describeTransaction = 1;
  qvacReplyWithTransactionInfo(connection_, "00000");
  const std::string zone = kstzName(connection_->currentSession->timeZone);
  EXPECT_EQ(reply(),
            "00000$tinfo={ HAST = NO; ISOLATION = \"SERIALIZABLE\"; ACCESS = \"READ WRITE\"; LOCKING = "
            "\"PESSIMISTIC\"; USER = \"CLERK\"; SCHEMA = \"CLERK\"; \"AUTO COMMIT\" = NO; \"SQL IN USAGE\" = NO; "
            "\"LOG SQL\" = NO; \"SHOW PLAN\" = NO; SECURE = NO; }$tz=" + zone);
  qvacReplyWithTransactionInfo(connection_, "00000$tinfo=kept");
  EXPECT_EQ(reply(), "00000$tinfo=kept");
  ASSERT_NE(qvacBeginTransaction(connection_, connection_->currentSession), nullptr);
  connection_->isolationLevel = 9;
  EXPECT_EQ(qvacTransactionInfo(connection_).substr(0, 38), "{ HAST = YES; ISOLATION = \"???\"; ACCES");
}

TEST_F(SessionRecord, ConnectionUsage) {
  connection_->peerAddress = 0x7f000001;
  ASSERT_NE(qvacBeginTransaction(connection_, nullptr), nullptr);
  const QVConnectionUsage usage = qvacConnectionInfo(connection_);
  EXPECT_STREQ(usage.peerAddress, "127.0.0.1");
  EXPECT_EQ(usage.transactionCount, 2);  // the internal connection's first, then this one
  EXPECT_GE(usage.sinceConnect, usage.sinceTransaction);
  EXPECT_FALSE(qvacPeerHostName(connection_).empty());
  qvacRollbackTransaction(connection_);
}

TEST_F(SessionRecord, StoredTreesOutliveTheZones) {
  ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  QVSession* session = connection_->currentSession;
  QVExecuteContext* context = session->context;
  const char text[] = "SELECT A FROM T WHERE B = 'x';";
  ASSERT_TRUE(qvtpTokenize(context, text, sizeof text - 1));
  if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
  IL1Atom* list = qvparseStatements(context);
  ASSERT_NE(list, nullptr);
  const int32_t first = qvsesAddStoredTree(session, il1ListItem(list));
  const int32_t second = qvsesAddStoredTree(session, il1ListItem(list));
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 1);
  qvecResetForStatement(context, 0);
  ASSERT_NE(qvsesStoredTree(session, first), nullptr);
  EXPECT_NE(il1UnpackTree(context, qvsesStoredTree(session, first)), nullptr);
  EXPECT_EQ(qvsesStoredTree(session, 2), nullptr);
  qvsesRemoveStoredTree(session, first);
  EXPECT_EQ(qvsesStoredTree(session, first), nullptr);
  EXPECT_NE(session->storedTrees, nullptr);
  qvsesRemoveStoredTree(session, second);
  EXPECT_EQ(session->storedTrees, nullptr);
}

}  // namespace
