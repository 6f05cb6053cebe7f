// The log lister's text and SQL forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KSCipher.h"
#include "KSCipherKey.h"
#include "QVTLogLister.h"
#include "QVTLogWriter.h"
#include "QVTestSupport.h"
#include "TransactionLogTestReader.h"

namespace {

// Writes small logs with the log writer, lists them through a reader and compares the printed
// text, the error text and the result. The fixture keeps one plain log open in a temporary folder;
// commit() adds transactions to it, and list() opens a reader on that folder or on another one and
// captures both output streams. Two tests prepare a log of their own, one assembled from records
// by hand and one enciphered. The session text parser is also tested alone, without a log.
const uint32_t kId[3] = {0x0A0B0C0D, 0x11223344, 0x55667788};

class TransactionLogListerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit of all ones keeps the transactions in one generation, and the null cipher leaves
    // the log plain, which the key id test needs for its unenciphered cases.
    log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", 0, context, sizeof context, nullptr,
                       dir.path().c_str(), 0, ~uint64_t(0));
    ASSERT_NE(log, nullptr);
  }
  void TearDown() override { qvttlCloseLog(log); }
  // Adds one transaction with one log record per statement, under a session of catalog 3, schema
  // PUBLIC and the given user. The assertion at the end leaves only this helper, so the calling
  // test goes on after a failed commit.
  void commit(uint32_t number, const std::vector<std::string>& statements, const char* user = "ADMIN") {
    QVTTransactionLogFile* t = qvttlNewTransactionFile(log, number);
    qvttlSetTransactionInfo(t, 3, "PUBLIC", user, "Europe/Oslo");
    for (const std::string& s : statements) qvttlWriteLog(t, s.data(), uint32_t(s.size()));
    ASSERT_EQ(qvttlCommitLog(log, t, number, "2026-12-14 02:30:27"), 1);
  }
  // Standard output and standard error of one listing, and its result.
  struct Listed {
    std::string out, err;
    int result;
  };
  // Uses a new reader for each listing, so no position carries over from an earlier one. An empty
  // folder name means the fixture's own log. Since the helper returns a value it can use EXPECT
  // but not ASSERT, which needs a void function.
  Listed list(uint32_t first, uint32_t last, int sql, int quiet = 0, const std::string& folder = "",
              uint32_t keyId = 0, KSCipher* cipher = nullptr) {
    QVTTransactionLogReader* r = qvttlOpenReader(folder.empty() ? dir.path().c_str() : folder.c_str(), nullptr);
    EXPECT_NE(r, nullptr);
    if (cipher) qvttlSetReaderCipher(r, cipher);
    // Capturing starts after the reader is open and ends before it is closed, so out and err hold
    // only what the listing call prints.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = qvttlListTransactions(r, first, last, sql, quiet, keyId);
    Listed l{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), result};
    qvttlCloseReader(r);
    return l;
  }
  qvtest::TempDir dir;
  QVTTransactionLog* log = nullptr;
  uint8_t context[32] = {};
};

TEST_F(TransactionLogListerTest, EmptyRangeAndMissingTransaction) {
  commit(1, {"A"});
  // A nonzero end below the start makes the range empty. An end of 0 sets no upper bound, so the
  // second listing gets as far as looking for transaction 100, which a log holding only
  // transaction 1 lacks.
  Listed l = list(100, 50, 0);
  EXPECT_EQ(l.err, "Requested transaction range is empty (100 to 50)\n");
  EXPECT_EQ(l.result, 1);
  l = list(100, 0, 0);
  EXPECT_EQ(l.err, "Transaction not in transaction log (100)\n");
  EXPECT_EQ(l.result, 1);
}

TEST_F(TransactionLogListerTest, LargeValueInSqlFormAndAsText) {
  const std::string value = std::string("#<011,4,@'0000001'>") + "\x01\x02\x03\x04";
  commit(1, {value, "INSERT INTO T VALUES (@'0000001')"});
  Listed l = list(0, 0, 1);
  EXPECT_EQ(l.result, 0) << l.err;
  // The 4 in the value's header is its length in bytes, and the bytes 1 to 4 are printed as two
  // hexadecimal digits each.
  EXPECT_NE(l.out.find("DEFINE BLOB @'0000001' LENGTH 4 VALUE\n   01020304;\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\nset commit false;\n"), std::string::npos);
  EXPECT_NE(l.out.find("SET SESSION AUTHORIZATION \"ADMIN\";\nSET TIME ZONE 'Europe/Oslo';\n"), std::string::npos);
  EXPECT_EQ(l.out.substr(l.out.size() - 8), "commit;\n");
  // As text the header character 0 keeps the record as it is.
  l = list(0, 0, 0);
  // The head 1.1 means transaction 1, record 1. The length 23 is the 19 characters of the header,
  // closing bracket included, plus the 4 bytes of the value.
  EXPECT_NE(l.out.find("     1.1         23: " + value + "\n"), std::string::npos) << l.out;
}

// A double quote inside the user name must come out doubled, so that the name stays one quoted
// identifier. The other two names imitate the separators and counts of the session text itself.
TEST_F(TransactionLogListerTest, SessionNamesCannotBecomeSql) {
  struct Case {
    const char* user;
    const char* expected;
  };
  const Case cases[] = {
      {"X\";DROP TABLE T;--", "SET SESSION AUTHORIZATION \"X\"\";DROP TABLE T;--\";\n"},
      {"A,B", "SET SESSION AUTHORIZATION \"A,B\";\n"},
      {"7:x,3:abc", "SET SESSION AUTHORIZATION \"7:x,3:abc\";\n"},
  };
  uint32_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    commit(n, {"A"}, c.user);
    // First and last are the same number, so only this case's transaction is listed and an earlier
    // case cannot satisfy the search.
    const Listed l = list(n, n, 1);
    EXPECT_NE(l.out.find(c.expected), std::string::npos) << l.out;
    // A user name split at its commas would shift the parts after it, so the zone is checked as
    // well.
    EXPECT_NE(l.out.find("SET TIME ZONE 'Europe/Oslo';\n"), std::string::npos) << l.out;
    n++;
  }
}

// New logs count the bytes of each name; older logs separate them by commas
// only, and stay readable.
TEST(TransactionLogSessionText, BothFormsAndDamagedCounts) {
  struct Case {
    const char* text;
    bool ok;
    int32_t catalog = 0;
    const char *schema = "", *user = "", *zone = "";
  };
  // A semicolon after the catalog selects the counted form, a comma the older one. In the counted
  // "3;3:a,b,4:c;d:,0:" the 3 takes "a,b", the 4 takes "c;d:" and the 0 leaves the zone empty. In
  // the older form the last two commas cut off user and zone, and what is left is the schema. The
  // catalog must fit a signed 32-bit number: -2147483648 passes, 2147483648 does not.
  const Case cases[] = {
      {"3;6:PUBLIC,5:ADMIN,11:Europe/Oslo", true, 3, "PUBLIC", "ADMIN", "Europe/Oslo"},
      {"-1;6:(Null),6:(Null),6:(Null)", true, -1, "(Null)", "(Null)", "(Null)"},
      {"3;3:a,b,4:c;d:,0:", true, 3, "a,b", "c;d:", ""},
      {"3,S,U,It's", true, 3, "S", "U", "It's"},
      {"3,,U,Z", true, 3, "", "U", "Z"},
      {"3,S,A,B,UTC", true, 3, "S,A", "B", "UTC"},  // an older log's comma still moves the user
      {"-2147483648,S,U,Z", true, INT32_MIN, "S", "U", "Z"},
      {"3,U", false},
      {"3,,Z", false},
      {"x,S,U,Z", false},
      {"2147483648,S,U,Z", false},
      {"3", false},
      {"3;6:PUBLIC,5:ADMIN,12:Europe/Oslo", false},  // a count past the end
      {"3;6:PUBLIC,5:ADMIN,3:UTC!", false},          // bytes after the last name
      {"3;6:PUBLIC5:ADMIN,3:UTC", false},            // no comma between names
      {"3;6PUBLIC,5:ADMIN,3:UTC", false},            // no colon after a count
      {"3;6:PUBLIC,5:ADMIN", false},
      {"3;99999999999:x,0:,0:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QVTLogSession s{};
    ASSERT_EQ(qvttlParseSessionText(c.text, &s), c.ok);
    // After a refused text nothing is asked of the fields of s.
    if (!c.ok) continue;
    EXPECT_EQ(s.catalog, c.catalog);
    EXPECT_EQ(s.schema, c.schema);
    EXPECT_EQ(s.user, c.user);
    EXPECT_EQ(s.zone, c.zone);
  }
  // What the writer writes reads back whatever the names hold.
  QVTLogSession s{};
  // The user is written as 5:c,1:d, so the "1:d" inside it is covered by the count of 5 and not
  // taken for another name.
  ASSERT_TRUE(qvttlParseSessionText(qvttlSessionText(4, "a,b", "c,1:d", "It's").c_str(), &s));
  EXPECT_EQ(s.catalog, 4);
  EXPECT_EQ(s.schema, "a,b");
  EXPECT_EQ(s.user, "c,1:d");
  EXPECT_EQ(s.zone, "It's");
  // Null names are written as the text (Null) and come back as that text, not as empty names.
  ASSERT_TRUE(qvttlParseSessionText(qvttlSessionText(-1, nullptr, nullptr, nullptr).c_str(), &s));
  EXPECT_EQ(s.user, "(Null)");
}

// A log written before session texts counted their names: the SQL form
// still sets its user and zone, quoted.
TEST_F(TransactionLogListerTest, OlderSessionTextStillListed) {
  const std::string folder = dir.file("old");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((folder + "/L_2026_12_14-02_30_27").c_str(), 0700), 0);
  const uint32_t id[3] = {1, 2, 3};
  std::string bytes = tltest::controlRecord(qvttlVersText("7.2 Quernvale")) +
                      tltest::controlRecord(qvttlDbIdText(id, "Old.qv", "host1", 0));
  const std::string data = tltest::dataRecord("DELETE FROM T");
  // Both sizes are those of the whole data record: 4 bytes of length word and 13 of statement, 17
  // in all. The start offset is the size of the two records before, so it must be taken before
  // this record is appended to bytes.
  const std::string tran = qvttlTranText(5, "2026-12-14-02:30:27", 9, uint32_t(data.size()), uint32_t(data.size()),
                                         bytes.size(), 0, "3,PUBLIC,O\"Brien,It's");
  bytes += tltest::controlRecord(tran) + data;
  FILE* f = fopen((folder + "/L_2026_12_14-02_30_27/transactions.log").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  // Closing flushes the buffered bytes to the file, which the listing opens by itself.
  fclose(f);
  const Listed l = list(0, 0, 1, 0, folder);
  EXPECT_EQ(l.result, 0) << l.err;
  // The double quote in the user and the single quote in the zone are each doubled within their
  // own kind of quotes.
  EXPECT_NE(l.out.find("SET SESSION AUTHORIZATION \"O\"\"Brien\";\nSET TIME ZONE 'It''s';\nDELETE FROM T\n"),
            std::string::npos)
      << l.out;
}

TEST_F(TransactionLogListerTest, StoppedLogSaysDiscontinued) {
  commit(1, {"A"});
  commit(2, {"B"});
  qvttlStopLog(log);
  // The log is still open for writing here, so the stop must already be in the file.
  const Listed l = list(0, 0, 0);
  EXPECT_EQ(l.result, 0) << l.err;
  EXPECT_NE(l.out.find("     2.1          1: B\n"), std::string::npos) << l.out;
  // The expected line is 28 characters plus the newline before and after it, 30 in all.
  EXPECT_EQ(l.out.substr(l.out.size() - 30), "\nTransaction log discontinued\n");
}

// The key the user gives against the log's key id: a mismatch is said once
// and nothing is deciphered, even with a cipher at hand.
TEST_F(TransactionLogListerTest, KeyIdMessages) {
  KSCipherKeyRecord record;
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 5 + 3);
  kscMakeKeyRecord(&record, 3, 0xBEEF0001, key);
  KSCipher* cipher = kscCipherFromRecord(&record, nullptr);
  ASSERT_NE(cipher, nullptr);
  qvtest::TempDir secret;
  uint8_t secretContext[32] = {};
  QVTTransactionLog* enciphered = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", 0, secretContext,
                                               sizeof secretContext, cipher, secret.path().c_str(), 0, ~uint64_t(0));
  ASSERT_NE(enciphered, nullptr);
  QVTTransactionLogFile* t = qvttlNewTransactionFile(enciphered, 1);
  const std::string statement = "INSERT INTO SECRET VALUES ('pass')";
  qvttlWriteLog(t, statement.data(), uint32_t(statement.size()));
  ASSERT_EQ(qvttlCommitLog(enciphered, t, 1, "2026-12-14 02:30:27"), 1);
  qvttlCloseLog(enciphered);
  // The plain log gets the same statement, so one search string serves both logs.
  commit(1, {statement});

  struct Case {
    bool secretLog;
    uint32_t given;
    bool withCipher;
    const char* err;
    bool plain;  // the statement is listed as written
  };
  // A given key id of 0 means that no key was named. Naming one for a plain log is reported but
  // does not hold back the statement, whereas a missing or wrong id for the enciphered log does.
  const Case cases[] = {
      {true, 0xBEEF0001, true, "", true},
      {true, 0, true, "Transaction log is encrypted - specify key for decryption\n", false},
      {true, 0xBEEF0002, true, "Incorrect encryption key specified (0xbeef0002 vs 0xbeef0001)\n", false},
      {false, 0x1234, false, "Transaction log is not encrypted - do not specify key\n", true},
      {false, 0, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secretLog ? "enciphered " : "plain ") + std::to_string(c.given));
    const Listed l =
        list(0, 0, 0, 0, c.secretLog ? secret.path() : dir.path(), c.given, c.withCipher ? cipher : nullptr);
    EXPECT_EQ(l.err, c.err);
    // The result is 1 whenever a message was printed, even where the listing went on.
    EXPECT_EQ(l.result, c.err[0] ? 1 : 0);
    // The listing shows the key id stored in the log, not the one given.
    EXPECT_NE(l.out.find(c.secretLog ? " 0xbeef0001" : " 0x00000000"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find(statement) != std::string::npos, c.plain) << l.out;
    EXPECT_EQ(l.out.find(": encrypted data\n") != std::string::npos, !c.plain) << l.out;
  }
  // The log and several readers used this one cipher, so it is released only after the last of
  // them is closed.
  kscReleaseCipher(cipher);
}

// The data of INSERT ... FROM INPUT follows its statement raw: no line
// head and no newline until its length is used up, in both forms.
TEST_F(TransactionLogListerTest, RawInputDataFollowsItsStatement) {
  const std::string insert = "INSERT INTO T FROM INPUT(\"LENGTH\" = 10, \"FILE\" = '*')";
  commit(1, {insert, "hello", "world", "DELETE FROM T"});
  commit(2, {"INSERT INTO T FROM INPUT(\"LENGTH\" = 3, \"FILE\" = '*')", "abcdef", "UPDATE T SET A = 1"});
  Listed l = list(0, 0, 0);
  EXPECT_EQ(l.result, 0) << l.err;
  // The two raw records use up the 10 bytes exactly. They take no record number, so the DELETE
  // after them is 1.2.
  EXPECT_NE(l.out.find("     1.1         53: " + insert + "\nhelloworld     1.2         13: DELETE FROM T\n"),
            std::string::npos)
      << l.out;
  // A record longer than what is left ends the raw data.
  EXPECT_NE(l.out.find("\nabcdef     2.2         18: UPDATE T SET A = 1\n"), std::string::npos) << l.out;
  l = list(0, 0, 1);
  // The SQL form has no line heads, so the DELETE directly follows the raw data on the same line.
  EXPECT_NE(l.out.find(insert + "\nhelloworldDELETE FROM T\n"), std::string::npos) << l.out;
}

}  // namespace
