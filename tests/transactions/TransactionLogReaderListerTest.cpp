// The log lister's text and SQL forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVTLogLister.h"
#include "QVTLogWriter.h"
#include "QVTestSupport.h"

namespace {

const uint32_t kId[3] = {0x0A0B0C0D, 0x11223344, 0x55667788};

class TransactionLogListerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", 0, context, sizeof context, nullptr,
                       dir.path().c_str(), 0, ~uint64_t(0));
    ASSERT_NE(log, nullptr);
  }
  void TearDown() override { qvttlCloseLog(log); }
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
  Listed list(uint32_t first, uint32_t last, int sql, int quiet = 0) {
    QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
    EXPECT_NE(r, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = qvttlListTransactions(r, first, last, sql, quiet, 0);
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
  EXPECT_NE(l.out.find("DEFINE BLOB @'0000001' LENGTH 4 VALUE\n   01020304;\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\nset commit false;\n"), std::string::npos);
  EXPECT_NE(l.out.find("SET SESSION AUTHORIZATION \"ADMIN\";\nSET TIME ZONE 'Europe/Oslo';\n"), std::string::npos);
  EXPECT_EQ(l.out.substr(l.out.size() - 8), "commit;\n");
  // As text the header character 0 keeps the record as it is.
  l = list(0, 0, 0);
  EXPECT_NE(l.out.find("     1.1         23: " + value + "\n"), std::string::npos) << l.out;
}

TEST_F(TransactionLogListerTest, SessionNamesCannotBecomeSql) {
  struct Case {
    const char* user;
    const char* expected;
  };
  const Case cases[] = {
      {"X\";DROP TABLE T;--", "SET SESSION AUTHORIZATION \"X\"\";DROP TABLE T;--\";\n"},
      {"A,B", "SET SESSION AUTHORIZATION \"B\";\n"},
  };
  uint32_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    commit(n, {"A"}, c.user);
    const Listed l = list(n, n, 1);
    EXPECT_NE(l.out.find(c.expected), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("SET TIME ZONE 'Europe/Oslo';\n"), std::string::npos) << l.out;
    n++;
  }
  std::string user, zone;
  EXPECT_TRUE(qvttlSessionUserAndZone("3,S,U,It's", &user, &zone));
  EXPECT_EQ(zone, "It's");
  EXPECT_FALSE(qvttlSessionUserAndZone("3,U", &user, &zone));
}

TEST_F(TransactionLogListerTest, StoppedLogSaysDiscontinued) {
  commit(1, {"A"});
  commit(2, {"B"});
  qvttlStopLog(log);
  const Listed l = list(0, 0, 0);
  EXPECT_EQ(l.result, 0) << l.err;
  EXPECT_NE(l.out.find("     2.1          1: B\n"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.substr(l.out.size() - 30), "\nTransaction log discontinued\n");
}

}  // namespace
