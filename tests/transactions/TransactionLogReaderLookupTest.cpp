// Lookup and status over generations chained by "--Cont:".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVTLogLookup.h"
#include "QVTLogWriter.h"
#include "QVTestSupport.h"
#include "TransactionLogTestReader.h"

namespace {

// Checks how a transaction number leads to a generation and what the status list says about a
// folder of generations. The fixture writes three transactions with a size limit of 0, which puts
// each into a generation of its own, closes the log and keeps the folder names, oldest first. The
// tests then fetch by number or list the statuses, which come newest first. A separate test uses
// one generation with missing numbers to compare the quick status with the checking pass.
const uint32_t kId[3] = {0x0A0B0C0D, 0x11223344, 0x55667788};

class TransactionLogLookupTest : public ::testing::Test {
 protected:
  // Generations A, B and C holding transactions 1, 2 and 3.
  void SetUp() override {
    QVTTransactionLog* log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", 0, context,
                                          sizeof context, nullptr, dir.path().c_str(), 0, 0);
    ASSERT_NE(log, nullptr);
    for (uint32_t n = 1; n <= 3; n++) {
      // The transaction file gets 101 to 103 while the commits get 1 to 3, so a mix-up of the two
      // numbers would show.
      QVTTransactionLogFile* t = qvttlNewTransactionFile(log, n + 100);
      const std::string s = "UPDATE T SET A = " + std::to_string(n);
      qvttlWriteLog(t, s.data(), uint32_t(s.size()));
      ASSERT_EQ(qvttlCommitLog(log, t, n, "2026-12-14 02:30:27"), 1);
    }
    qvttlCloseLog(log);
    names = tltest::generations(dir.path());
    ASSERT_EQ(names.size(), 3u);
  }
  qvtest::TempDir dir;
  uint8_t context[32] = {};
  std::vector<std::string> names;  // oldest first
};

TEST_F(TransactionLogLookupTest, FetchChoosesTheGeneration) {
  struct Case {
    uint32_t asked;
    size_t generation;
    uint32_t number;
    bool record;
  };
  // 0 and the two highest numbers lead to the oldest transaction. 4 is one past the last: the
  // fetch still returns an entry, placed in the newest generation with the header of 3 but no
  // record.
  const Case cases[] = {
      {0, 0, 1, true}, {0xFFFFFFFFu, 0, 1, true}, {0xFFFFFFFEu, 0, 1, true},
      {2, 1, 2, true}, {3, 2, 3, true},           {4, 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // A fetch moves the reader to another generation, so each case starts with a new one.
    QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
    ASSERT_NE(r, nullptr);
    QVTLogReaderEntry* e = qvttlFetchTransaction(r, c.asked);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(r->generation, names[c.generation]);
    EXPECT_EQ(e->header.number, c.number);
    EXPECT_EQ(e->recordLength != 0, c.record);
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
  QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
  // 9 lies further past the end than the next expected number, 4, and gives no entry at all.
  EXPECT_EQ(qvttlFetchTransaction(r, 9), nullptr);
  qvttlCloseReader(r);
}

TEST_F(TransactionLogLookupTest, StatusListFastAndSlow) {
  QVTLogStatusList* list = qvttlListDirectories(nullptr, dir.path().c_str(), 0, 0);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->statuses.size(), 3u);
  EXPECT_EQ(list->lastNumber, 3u);
  for (size_t i = 0; i < 3; i++) {
    const QVTLogStatus& s = list->statuses[i];
    SCOPED_TRACE(i);
    // The list runs against names: status 0 is names[2] with transaction 3, status 2 is names[0]
    // with transaction 1. Each status names the next newer generation, so the newest has an empty
    // next.
    EXPECT_EQ(s.directoryName, names[2 - i]);
    EXPECT_EQ(s.firstNumber, 3 - i);
    EXPECT_EQ(s.lastNumber, 3 - i);
    EXPECT_EQ(s.next, i == 0 ? "" : names[3 - i]);
    // The database name is the path given to the writer, /data/Sales.qv, without its folder and
    // extension.
    EXPECT_EQ(s.databaseName, "Sales");
    EXPECT_EQ(s.size, tltest::readFile(dir.file(names[2 - i] + "/transactions.log")).size());
    EXPECT_EQ(s.errorText, nullptr);
  }
  qvttlFreeStatusList(list);
  // A status record at the end of the newest file is believed only when it
  // is at most 512 bytes.
  const std::string newest = dir.file(names[2] + "/transactions.log");
  const std::string bytes = tltest::readFile(newest);
  for (size_t pad : {0, 600}) {
    SCOPED_TRACE(pad);
    const std::string stat = "\n--Stat: 3 x 99 x 0 12345 0\n" + std::string(pad, ' ');
    // The top bit of the length word marks a control record. The word is written again after the
    // text, so the length also stands at the very end of the file.
    const std::string w = tltest::word(uint32_t(stat.size()) | 0x80000000u);
    // The file is rewritten from the saved bytes each time, so the second round does not keep the
    // status record of the first.
    FILE* f = fopen(newest.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    const std::string tail = w + stat + w;
    fwrite(tail.data(), 1, tail.size(), f);
    fclose(f);
    std::string check = tltest::readFile(newest);
    ASSERT_EQ(check.size(), bytes.size() + stat.size() + 8);
    list = qvttlListDirectories(nullptr, dir.path().c_str(), 1, 0);
    ASSERT_EQ(list->statuses.size(), 1u);
    // No transaction has number 99, so it can only come from the status record. Unpadded, the text
    // is 28 bytes and is believed; with 600 spaces it is 628, over 512, and the last number is
    // again the 3 of the transaction itself.
    EXPECT_EQ(list->statuses[0].lastNumber, pad ? 3u : 99u);
    qvttlFreeStatusList(list);
  }
}

}  // namespace

namespace {

// The checking pass reads every transaction and names the first jump.
TEST(TransactionLogStatusCheckTest, GapAfterIsTheNumberBeforeTheJump) {
  qvtest::TempDir dir;
  uint8_t context[32] = {};
  QVTTransactionLog* log =
      qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2", 0, context, sizeof context, nullptr, dir.path().c_str(), 0,
                   ~uint64_t(0));
  ASSERT_NE(log, nullptr);
  // The numbers jump twice, from 2 to 5 and from 6 to 9, and only the first jump is to be
  // reported.
  for (uint32_t n : {1u, 2u, 5u, 6u, 9u}) {
    QVTTransactionLogFile* t = qvttlNewTransactionFile(log, n);
    qvttlWriteLog(t, "A", 1);
    ASSERT_EQ(qvttlCommitLog(log, t, n, "2026-12-14 02:30:27"), 1);
  }
  qvttlStopLog(log);
  qvttlCloseLog(log);
  for (int check : {0, 1}) {
    SCOPED_TRACE(check);
    QVTLogStatusList* list = qvttlListDirectories(nullptr, dir.path().c_str(), 0, check);
    ASSERT_EQ(list->statuses.size(), 1u);
    const QVTLogStatus& s = list->statuses[0];
    EXPECT_EQ(s.firstNumber, 1u);
    EXPECT_EQ(s.lastNumber, 9u);
    EXPECT_EQ(s.stopped, 1);
    // Without the checking pass the gap stays 0 and there is no error text, though first number,
    // last number and the stop are already known.
    EXPECT_EQ(s.gapAfter, check ? 2u : 0u);
    EXPECT_EQ(s.errorText == nullptr, !check);
    if (check) {
      EXPECT_STREQ(s.errorText, "Transaction Log out of sequence");
    }
    qvttlFreeStatusList(list);
  }
}

}  // namespace
