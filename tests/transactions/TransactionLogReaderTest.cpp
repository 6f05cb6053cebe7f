// The transaction log reader over logs the writer produced, checked
// against the independent test reader; damage, the index and mutated logs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSFile.h"
#include "QVTLogReader.h"
#include "QVTLogWriter.h"
#include "QVTestSupport.h"
#include "TransactionLogTestReader.h"

using tltest::controlRecord;
using tltest::dataRecord;

namespace {

const uint32_t kId[3] = {0x0A0B0C0D, 0x11223344, 0x55667788};
const char* kTime = "2026-12-14 02:30:27";
const char* kGeneration = "L_2026_12_14-02_30_27";

struct ReadBack {
  uint32_t serial = 0;
  std::string time, session;
  std::vector<std::string> records;
};

void writeFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(tltest::writeFile(path, bytes)) << path;
}

class TransactionLogReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    qvttlCloseLog(log);
    kscReleaseCipher(cipher);
  }
  void open(uint32_t lastNumber = 0, uint64_t limit = ~uint64_t(0), KSCipher* c = nullptr) {
    log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", lastNumber, context, sizeof context, c,
                       dir.path().c_str(), 0, limit);
    ASSERT_NE(log, nullptr);
  }
  int commit(uint32_t number, const std::vector<std::string>& statements, const char* user = nullptr) {
    QVTTransactionLogFile* t = qvttlNewTransactionFile(log, number + 1000);
    if (user) qvttlSetTransactionInfo(t, 3, "PUBLIC", user, "Europe/Oslo");
    for (const std::string& s : statements) qvttlWriteLog(t, s.data(), uint32_t(s.size()));
    return qvttlCommitLog(log, t, number, kTime);
  }
  void close() {
    qvttlCloseLog(log);
    log = nullptr;
  }

  // Every transaction the reader returns, from the oldest generation on,
  // following continuations and starting over after a stop.
  std::map<uint32_t, ReadBack> readWithReader(KSCipher* c = nullptr) {
    std::map<uint32_t, ReadBack> out;
    QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
    EXPECT_NE(r, nullptr);
    if (!r) return out;
    if (c) qvttlSetReaderCipher(r, c);
    std::vector<std::string> pending(r->generations.rbegin(), r->generations.rend());
    while (!pending.empty()) {
      r->generation = pending.front();
      QVTLogReaderEntry* e = qvttlOpenGeneration(r);
      for (int guard = 0; guard < 100000; guard++) {
        const int ok = qvttlReadEntry(e, 1);
        EXPECT_EQ(ok, 1) << qvttlReaderErrorText(r);
        if (!ok || e->recordLength == 0) break;
        ReadBack& t = out[e->header.number];
        t.serial = e->serial;
        t.time = e->header.time;
        t.session = e->header.session;
        t.records.emplace_back(reinterpret_cast<const char*>(e->record.data()), e->recordLength);
      }
      const std::string reached = r->generation;
      while (!pending.empty() && pending.front() <= reached) pending.erase(pending.begin());
      qvttlFreeEntry(e);
    }
    qvttlCloseReader(r);
    return out;
  }

  void expectRoundTrip(KSCipher* c = nullptr) {
    const std::map<uint32_t, tltest::Transaction> expected = tltest::readAll(dir.path());
    const std::map<uint32_t, ReadBack> got = readWithReader(c);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [number, t] : expected) {
      SCOPED_TRACE(number);
      ASSERT_EQ(got.count(number), 1u);
      const ReadBack& b = got.at(number);
      EXPECT_EQ(b.serial, t.serial);
      EXPECT_EQ(b.time, t.time);
      EXPECT_EQ(b.session, t.session);
      std::vector<std::string> records = t.records;
      if (c)
        for (std::string& s : records) {
          std::string plain(s.size(), '\0');
          kscDecipherRecord(c, int32_t(kId[0]), t.serial, s.data(), plain.data(), s.size());
          s = plain;
        }
      EXPECT_EQ(b.records, records);
    }
  }

  // Transactions 1 ("A") and 2 ("BB", "CCC"): the main log's bytes, the
  // offsets of the second "--Tran:" and of its record "CCC".
  struct TwoTransactions {
    std::string whole;
    uint64_t tran2 = 0, data = 0;
  };
  TwoTransactions writeTwoTransactions() {
    open();
    EXPECT_EQ(commit(1, {"A"}), 1);
    EXPECT_EQ(commit(2, {"BB", "CCC"}), 1);
    close();
    TwoTransactions two;
    two.whole = tltest::readFile(mainPath());
    for (const tltest::Record& rec : tltest::readMain(two.whole).records) {
      if (rec.control && rec.tag() == "\n--Tran: ") two.tran2 = rec.offset;
      if (rec.text == "CCC") two.data = rec.offset;
    }
    return two;
  }

  // The main log made of bytes, read past its first transaction (number
  // 1); null, the failure added, when that cannot be read.
  QVTLogReaderEntry* pastFirstTransaction(const std::string& bytes) {
    writeFile(mainPath(), bytes);
    QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
    if (!r) {
      ADD_FAILURE() << "no reader";
      return nullptr;
    }
    QVTLogReaderEntry* e = qvttlOpenGeneration(r);
    if (qvttlReadEntry(e, 1) != 1 || e->header.number != 1) {
      ADD_FAILURE() << "the first transaction is not read";
      qvttlFreeEntry(e);
      qvttlCloseReader(r);
      return nullptr;
    }
    return e;
  }
  // Reads on until the reader stops or returns no record; the last read's
  // result, and the records it returned.
  static int readOn(QVTLogReaderEntry* e, int* records = nullptr) {
    int result = 1, read = 0;
    for (int i = 0; i < 6 && result == 1 && (i == 0 || e->recordLength != 0); i++) {
      result = qvttlReadEntry(e, 1);
      if (result == 1 && e->recordLength != 0) read++;
    }
    if (records) *records = read;
    return result;
  }

  std::string mainPath(const std::string& generation = kGeneration) {
    return dir.file(generation + "/transactions.log");
  }

  qvtest::TempDir dir;
  QVTTransactionLog* log = nullptr;
  KSCipher* cipher = nullptr;
  uint8_t context[32] = {};
};

TEST_F(TransactionLogReaderTest, RoundTripInlineAndSessions) {
  open();
  ASSERT_EQ(commit(1, {"INSERT INTO T VALUES (1)", "DELETE FROM T"}), 1);
  ASSERT_EQ(commit(2, {"UPDATE T SET A = 2"}, "ADMIN"), 1);
  ASSERT_EQ(commit(3, {"UPDATE T SET A = 3"}, "OTHER"), 1);
  close();
  expectRoundTrip();
}

TEST_F(TransactionLogReaderTest, RoundTripSpilledTransactionFile) {
  open(41);
  const std::string big(1 << 20, 'q');
  ASSERT_EQ(commit(42, {big, big + "r"}), 1);
  ASSERT_EQ(commit(43, {"after"}), 1);
  close();
  expectRoundTrip();
}

TEST_F(TransactionLogReaderTest, RoundTripAcrossContinuations) {
  open(0, 0);
  for (uint32_t n = 1; n <= 3; n++) ASSERT_EQ(commit(n, {"UPDATE T SET A = " + std::to_string(n)}), 1);
  close();
  ASSERT_EQ(tltest::generations(dir.path()).size(), 3u);
  expectRoundTrip();
  // Without follow the reader stops at "--Cont:" and keeps its field.
  QVTTransactionLogReader* r = qvttlOpenReader(dir.file(kGeneration).c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  ASSERT_EQ(qvttlReadEntry(e, 0), 1);
  ASSERT_EQ(e->header.number, 1u);
  ASSERT_EQ(qvttlReadEntry(e, 0), 1);
  EXPECT_EQ(e->recordLength, 0u);
  EXPECT_EQ(r->continuationSeen, 1);
  EXPECT_EQ(r->continuationText, std::string(kGeneration) + "_01");
  qvttlFreeEntry(e);
  // With follow the next read goes on into it and says so.
  e = qvttlOpenGeneration(r);
  ASSERT_EQ(qvttlReadEntry(e, 1), 1);
  ASSERT_EQ(qvttlReadEntry(e, 1), 1);
  EXPECT_EQ(e->header.number, 2u);
  EXPECT_EQ(r->continued, 1);
  EXPECT_EQ(r->generation, std::string(kGeneration) + "_01");
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
}

// A version switch is followed like a continuation, and the reader tells
// where the numbers jumped; the stop at the end ends the reading.
TEST_F(TransactionLogReaderTest, RoundTripSetVersionAndStop) {
  open(4);
  ASSERT_EQ(commit(5, {"A"}), 1);
  const std::string first = qvttlLogCurrentDirectory(log);
  ASSERT_EQ(qvttlWriteSetVersion(log, 100), 1);
  ASSERT_EQ(commit(101, {"B"}), 1);
  qvttlStopLog(log);
  close();
  expectRoundTrip();
  QVTTransactionLogReader* r = qvttlOpenReader(dir.file(first).c_str(), nullptr);
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  uint32_t after = 0, to = 0;
  ASSERT_EQ(qvttlReadEntry(e, 1), 1);
  EXPECT_EQ(e->header.number, 5u);
  EXPECT_EQ(qvttlReaderVersionSwitch(r, &after, &to), 0);
  ASSERT_EQ(qvttlReadEntry(e, 1), 1);
  EXPECT_EQ(e->header.number, 101u);
  EXPECT_EQ(r->continued, 1);
  ASSERT_EQ(qvttlReaderVersionSwitch(r, &after, &to), 1);
  EXPECT_EQ(after, 5u);
  EXPECT_EQ(to, 100u);
  ASSERT_EQ(qvttlReadEntry(e, 1), 1);
  EXPECT_EQ(e->recordLength, 0u);
  EXPECT_EQ(qvttlReaderStopped(r), 1);
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
}

TEST_F(TransactionLogReaderTest, RoundTripEnciphered) {
  KSCipherKeyRecord record;
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 7 + 1);
  kscMakeKeyRecord(&record, 3, 0xBEEF0001, key);
  cipher = kscCipherFromRecord(&record, nullptr);
  ASSERT_NE(cipher, nullptr);
  open(0, ~uint64_t(0), cipher);
  std::string streamed(3000, 'z');
  for (size_t i = 0; i < streamed.size(); i++) streamed[i] = char('a' + i % 26);
  QVTTransactionLogFile* t = qvttlNewTransactionFile(log, 9);
  qvttlWriteLogStreaming(t, streamed.data(), 100, uint32_t(streamed.size() - 100), 1000);
  for (size_t at = 100; at < streamed.size(); at += 700)
    qvttlWriteLogBlock(t, streamed.data() + at, uint32_t(std::min<size_t>(700, streamed.size() - at)));
  ASSERT_EQ(qvttlCommitLog(log, t, 1, kTime), 1);
  ASSERT_EQ(commit(2, {"INSERT INTO SECRET VALUES ('pass')"}), 1);
  close();
  expectRoundTrip(cipher);
  const std::map<uint32_t, ReadBack> got = readWithReader(cipher);
  ASSERT_EQ(got.at(1).records.size(), 1u);
  EXPECT_EQ(got.at(1).records[0], streamed);
}

// Two transactions; the table cuts or extends the main log, then reads
// past the first transaction.
TEST_F(TransactionLogReaderTest, DamageTable) {
  const TwoTransactions two = writeTwoTransactions();
  const std::string& whole = two.whole;
  const uint64_t tran2 = two.tran2, data = two.data;
  ASSERT_GT(tran2, 0u);
  uint32_t foreign[3] = {1, 2, 3};
  char other[100];
  snprintf(other, sizeof other, "\n--DbId: %08x%08x%08x Other@host2 0x00000000", foreign[0], foreign[1], foreign[2]);
  // The second --Tran: with its text past its first 12 bytes zeroed (a
  // crash kept its length word but not the sector after), then zeros to the
  // end or the rest of the file as written.
  const size_t tranEnd = whole.find('\n', tran2 + 5) + 1;
  std::string torn = whole;
  std::fill(torn.begin() + std::ptrdiff_t(tran2 + 4 + 12), torn.begin() + std::ptrdiff_t(tranEnd), '\0');
  const std::string tornAtEnd = torn.substr(0, tranEnd) + std::string(whole.size() - tranEnd + 70, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    int32_t code;
    bool backAtTran2;
  };
  const Case cases[] = {
      {"cut in the text of a --Tran:", whole.substr(0, tran2 + 4 + 5), 0, 12, true},
      {"cut in its length word", whole.substr(0, tran2 + 2), 0, 12, true},
      {"cut in a data record", whole.substr(0, data + 4 + 1), 1, 11, true},
      {"cut after a data record's word", whole.substr(0, data + 4), 1, 11, true},
      {"foreign --DbId: after the first", whole + controlRecord(other), 0, 8, false},
      // The zeros a writer keeps ahead of its end: not yet written.
      {"zero length word", whole + std::string(4, '\0'), 1, 0, false},
      // (data - 6: the record "BB" before "CCC")
      {"zeros after a whole --Tran:", whole.substr(0, data - 6) + std::string(whole.size() - data + 70, '\0'), 0, 12,
       true},
      {"length past the end", whole + tltest::word(0x80000100u) + "\n--Tran: ", 0, 12, false},
      // Torn where only zeros follow: the end of a file still being written.
      {"a --Tran: torn at a sector, zeros after", tornAtEnd, 0, 12, true},
      {"a --Tran: torn at a sector, the file's end after", torn.substr(0, tranEnd), 0, 12, true},
      // Records after it were written: damage.
      {"a --Tran: torn at a sector, its records after", torn, 0, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTLogReaderEntry* e = pastFirstTransaction(c.bytes);
    ASSERT_NE(e, nullptr);
    QVTTransactionLogReader* r = e->reader;
    EXPECT_EQ(readOn(e), c.result);
    EXPECT_EQ(r->errorCode, c.code);
    EXPECT_EQ(e->recordLength, 0u);
    if (c.backAtTran2) {
      EXPECT_EQ(r->mainInput->position.offset, tran2);
      // The next read meets the same damage.
      EXPECT_EQ(qvttlReadEntry(e, 1), c.result);
      EXPECT_EQ(r->errorCode, c.code);
      EXPECT_EQ(r->mainInput->position.offset, tran2);
    }
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
}

// A power cut can keep the sector after a boundary and lose the one
// before, behind bytes a sync covered. What it lost then reads as zeros
// inside a transaction whose later records are there: the first bytes of
// a "--Tran:" length word across the boundary (the control bit gone: a
// data record outside any transaction), or a text from the boundary on.
// In a file nobody ended that is the torn end (nothing from there on was
// synced; the log's texts hold no zero byte), and the reader goes back
// after the first transaction, where start-up cuts the file. Zeros that a
// lost sector cannot leave stay as they were: a word within one sector is
// damage, a text's zeros not from a boundary are read, and so are a
// value's raw bytes after its "#<" header. A "--DbPw:" record, which the
// reader passes over, moves the second transaction so that a boundary
// falls where each case needs it.
TEST_F(TransactionLogReaderTest, ASectorLostBehindKeptBytesIsTheTornEnd) {
  open();
  ASSERT_EQ(commit(1, {"A"}), 1);
  const std::string value = "#<0,512,@'000000000000000000000042'>" + std::string(512, '\0') + "v";
  ASSERT_EQ(commit(2, {"BB", "CCCC", value}), 1);
  close();
  const std::string whole = tltest::readFile(mainPath());
  uint64_t tran2 = 0, data = 0, inline2 = 0;
  for (const tltest::Record& rec : tltest::readMain(whole).records) {
    if (rec.control && rec.tag() == "\n--Tran: ") tran2 = rec.offset;
    if (rec.text == "CCCC") data = rec.offset;
    if (!rec.control && rec.text[0] == '#') inline2 = rec.offset;
  }
  ASSERT_GT(tran2, 0u);
  ASSERT_GT(inline2, data);
  const size_t headerLength = value.find('>') + 1;
  const struct {
    const char* what;
    uint64_t record;    // its length word's offset in the file as written
    uint64_t boundary;  // bytes into the record where a sector begins
    uint64_t from, to;  // bytes of the record lost (zero)
    int result;
    int32_t code;
  } cases[] = {
      {"a --Tran: word's first 3 bytes", tran2, 3, 0, 3, 0, 12},
      {"a --Tran: word's first 2 bytes", tran2, 2, 0, 2, 0, 12},
      {"a --Tran: word's first byte", tran2, 1, 0, 1, 0, 12},
      {"a --Tran: text from a boundary on", tran2, 4 + 20, 4 + 20, data - tran2 - 6, 0, 12},
      {"a --Tran: whole text, its word kept", tran2, 4, 4, data - tran2 - 6, 0, 12},
      {"a data record's text from a boundary on", data, 4 + 1, 4 + 1, 4 + 4, 0, 12},
      {"a data record's whole text", data, 4, 4, 4 + 4, 0, 12},
      // Not what a lost sector leaves:
      {"a --Tran: word in one sector, its first byte", tran2, 4, 0, 1, 0, 10},
      {"a data record's text, not from a boundary", data, 4, 4 + 1, 4 + 3, 1, 0},
      {"a value's raw bytes", inline2, 4 + headerLength, 4 + headerLength, 4 + headerLength + 512, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t padding = (2 * 512 - (c.record + c.boundary) % 512 + 512 - 4 - QVTLogTagLength) % 512;
    const std::string passed = tltest::controlRecord("\n--DbPw: " + std::string(padding, 'p'));
    std::string bytes = whole.substr(0, tran2) + passed + whole.substr(tran2);
    const uint64_t record = c.record + passed.size();
    ASSERT_EQ((record + c.boundary) % 512, 0u);
    std::fill(bytes.begin() + std::ptrdiff_t(record + c.from), bytes.begin() + std::ptrdiff_t(record + c.to), '\0');
    QVTLogReaderEntry* e = pastFirstTransaction(bytes);
    ASSERT_NE(e, nullptr);
    QVTTransactionLogReader* r = e->reader;
    int records = 0;  // the second transaction's
    EXPECT_EQ(readOn(e, &records), c.result);
    EXPECT_EQ(r->errorCode, c.code);
    if (c.result == 1) EXPECT_EQ(records, 3) << "the second transaction read whole";
    if (c.code == 12) {
      EXPECT_EQ(r->mainInput->position.offset, tran2);
      EXPECT_EQ(readOn(e), c.result);
      EXPECT_EQ(r->errorCode, c.code);
    }
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
}

// Reads that see a transaction's first length word as the writer stores it:
// some of its bytes still the zeros ahead. The writer puts everything after
// the word first, so the word is read again and the transaction is read
// whole, not taken for damage or the end.
struct CaughtWord {
  QVTLogInputOps* base = nullptr;
  uint64_t at = 0, wordAt = 0;
  std::string view;  // what the next read of the word sees, once
};
CaughtWord caught;

QVTLogInputOps* catchingOps() {
  caught.base = qvttlDefaultInputOps();
  auto* ops = new QVTLogInputOps{
      [](const char* path) {
        caught.at = 0;
        return caught.base->open(path);
      },
      [](void* stream) { caught.base->close(stream); },
      [](void* stream, void* buffer, uint32_t count) {
        const int64_t got = caught.base->read(stream, buffer, count);
        for (int64_t i = 0; got > 0 && i < got && !caught.view.empty(); i++)
          if (caught.at + uint64_t(i) >= caught.wordAt && caught.at + uint64_t(i) < caught.wordAt + 4)
            static_cast<char*>(buffer)[i] = caught.view[caught.at + uint64_t(i) - caught.wordAt];
        if (got > 0 && caught.at < caught.wordAt + 4 && caught.at + uint64_t(got) > caught.wordAt) caught.view.clear();
        if (got > 0) caught.at += uint64_t(got);
        return got;
      },
      [](void* stream) { return caught.base->size(stream); },
      [](void* stream, uint64_t offset) {
        caught.at = offset;
        return caught.base->seek(stream, offset);
      },
      [](QVTLogInputOps* ops) {
        caught.base->free(caught.base);
        delete ops;
      }};
  return ops;
}

TEST_F(TransactionLogReaderTest, AWordCaughtBeingWrittenIsReadAgain) {
  const TwoTransactions two = writeTwoTransactions();
  ASSERT_GT(two.tran2, 0u);
  const struct {
    const char* what;
    bool acrossASector;  // the word's first byte in one sector, the rest in the next
    bool controlBitSeen;
  } cases[] = {
      {"the control bit seen, not the length", false, true},
      {"the length seen, not the control bit", false, false},
      {"the length seen across a sector boundary", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = two.whole;
    uint64_t wordAt = two.tran2;
    if (c.acrossASector) {
      const uint64_t padding = (2 * 512 - (two.tran2 + 1) % 512 + 512 - 4 - QVTLogTagLength) % 512;
      const std::string passed = controlRecord("\n--DbPw: " + std::string(padding, 'p'));
      bytes = two.whole.substr(0, two.tran2) + passed + two.whole.substr(two.tran2);
      wordAt += passed.size();
      ASSERT_EQ((wordAt + 1) % 512, 0u);
    }
    QVTLogReaderEntry* e = pastFirstTransaction(bytes);
    ASSERT_NE(e, nullptr);
    QVTTransactionLogReader* r = e->reader;
    r->ops->free(r->ops);
    r->ops = catchingOps();
    ASSERT_TRUE(r->ops->seek(r->mainInput->stream, r->mainInput->position.offset));
    caught.wordAt = wordAt;
    caught.view = bytes.substr(wordAt, 4);
    if (c.controlBitSeen)
      caught.view.replace(1, 3, 3, '\0');
    else
      caught.view[0] = '\0';
    std::vector<std::string> records;
    while (qvttlReadEntry(e, 1) == 1 && e->recordLength != 0) {
      EXPECT_EQ(e->header.number, 2u);
      records.emplace_back(reinterpret_cast<const char*>(e->record.data()), e->recordLength);
    }
    EXPECT_TRUE(caught.view.empty()) << "the word was not read";
    EXPECT_EQ(r->errorCode, 0) << qvttlReaderErrorText(r);
    EXPECT_EQ(records, (std::vector<std::string>{"BB", "CCC"}));
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
}

// A log still being written: whatever the reader met at its end (nothing,
// a cut word, a cut record), once the writer has appended the rest the
// next reads return the transaction whole. The reader buffers its reads
// and remembers the file's size, so both must see the file grow.
TEST_F(TransactionLogReaderTest, TailIsReadWholeOnceTheWriterAppends) {
  const TwoTransactions two = writeTwoTransactions();
  const std::string& whole = two.whole;
  const uint64_t tran2 = two.tran2, data = two.data;
  ASSERT_GT(tran2, 0u);
  const struct {
    const char* name;
    uint64_t cut;
  } cases[] = {
      {"at a record's start", tran2},
      {"in a length word", tran2 + 2},
      {"in the text of a --Tran:", tran2 + 4 + 5},
      {"after a data record's word", data + 4},
      {"in a data record", data + 4 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVTLogReaderEntry* e = pastFirstTransaction(whole.substr(0, c.cut));
    ASSERT_NE(e, nullptr);
    QVTTransactionLogReader* r = e->reader;
    readOn(e);
    EXPECT_EQ(e->recordLength, 0u);
    // The writer appends the rest in place.
    FILE* f = fopen(mainPath().c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(whole.data() + c.cut, 1, whole.size() - c.cut, f), whole.size() - c.cut);
    fclose(f);
    std::vector<std::string> records;
    while (qvttlReadEntry(e, 1) == 1 && e->recordLength != 0) {
      EXPECT_EQ(e->header.number, 2u);
      records.emplace_back(reinterpret_cast<const char*>(e->record.data()), e->recordLength);
    }
    EXPECT_EQ(r->errorCode, 0) << qvttlReaderErrorText(r);
    EXPECT_EQ(records, (std::vector<std::string>{"BB", "CCC"}));
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
}

TEST_F(TransactionLogReaderTest, IndexFileValidity) {
  const std::string g = dir.file(kGeneration);
  ASSERT_TRUE(ksfMakeDirectory(g.c_str()));
  const std::string header = tltest::word(0) + tltest::word(1000) + tltest::word(0) + tltest::word(1000);
  struct Case {
    const char* name;
    std::string bytes;
    int valid;
  };
  const Case cases[] = {
      {"header only", header, 0},
      {"one entry and one byte", header + std::string(9, '\0'), 0},
      {"one entry", header + tltest::word(0) + tltest::word(77), 1},
      {"step 0", tltest::word(0) + tltest::word(1000) + std::string(8, '\0') + std::string(8, '\1'), 0},
      {"first off the step", tltest::word(0) + tltest::word(1001) + header.substr(8) + std::string(8, '\1'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove((g + "/index.OLD").c_str());
    writeFile(g + "/index", c.bytes);
    uint64_t h[2] = {}, lastPosition = 0, lastNumber = 0;
    testing::internal::CaptureStderr();
    const int valid = qvttlReadIndexFile(dir.path().c_str(), kGeneration, h, &lastPosition, &lastNumber);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(tltest::exists(g + "/index.OLD"), !c.valid);
    EXPECT_EQ(tltest::exists(g + "/index"), bool(c.valid));
    if (c.valid) {
      EXPECT_EQ(h[0], 1000u);
      EXPECT_EQ(lastPosition, 77u);
      EXPECT_EQ(lastNumber, 1000u);
    } else {
      EXPECT_NE(err.find("Renaming " + g + "/index"), std::string::npos) << err;
    }
  }
  uint64_t h[2], p, n;
  remove((g + "/index").c_str());
  EXPECT_EQ(qvttlReadIndexFile(dir.path().c_str(), kGeneration, h, &p, &n), 0);
}

TEST_F(TransactionLogReaderTest, PositionViaIndex) {
  open(998);
  for (uint32_t n = 999; n <= 2003; n++) ASSERT_EQ(commit(n, {"S" + std::to_string(n)}), 1);
  close();
  struct Case {
    uint32_t asked;
    uint32_t reached;  // 0: left where it was
  };
  const Case cases[] = {{1500, 1000}, {2000, 2000}, {2003, 2000}, {0xFFFFFFFFu, 2000}, {999, 0}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
    QVTLogReaderEntry* e = qvttlOpenGeneration(r);
    ASSERT_EQ(positionViaIndex(e, c.asked), e);
    if (c.reached) {
      EXPECT_EQ(e->header.number, c.reached);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(e->record.data()), e->recordLength), "S" + std::to_string(c.reached));
    } else {
      ASSERT_EQ(qvttlReadEntry(e, 1), 1);
      EXPECT_EQ(e->header.number, 999u);
    }
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
  // An index entry that points at no "--Tran:" leaves the entry in place.
  const std::string index = dir.file(std::string(kGeneration) + "/index");
  std::string bytes = tltest::readFile(index);
  bytes.replace(16, 8, tltest::word(0) + tltest::word(3));
  writeFile(index, bytes);
  QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  positionViaIndex(e, 1500);
  ASSERT_EQ(qvttlReadEntry(e, 1), 1);
  EXPECT_EQ(e->header.number, 999u);
  // Reading to the end lands on the last transaction.
  EXPECT_EQ(qvttlSeekEnd(e), 1);
  EXPECT_EQ(r->committedMark.number, 2003u);
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
}

// The phase context names the commit point two before the last: after
// reading three whole transactions (and not yet the end, which is a commit
// point too), the start of the second one's "--Tran:".
TEST_F(TransactionLogReaderTest, PhaseContextOfTheReader) {
  open();
  for (uint32_t n = 1; n <= 3; n++) ASSERT_EQ(commit(n, {"S" + std::to_string(n)}), 1);
  close();
  const std::vector<tltest::Transaction> written = tltest::readGeneration(dir.path(), kGeneration);
  ASSERT_EQ(written.size(), 3u);
  QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  while (qvttlReadEntry(e, 1) == 1 && e->recordLength != 0 && !(e->header.number == 3 && e->consumed == e->textSize)) {
  }
  ASSERT_EQ(e->header.number, 3u);
  const std::string name = kGeneration;
  const uint32_t need = uint32_t(name.size()) + 8;
  struct Case {
    uint32_t size;
    bool terminated;  // a NUL follows the name
  };
  for (const Case& c : {Case{32, true}, Case{need + 1, true}, Case{need, false}}) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> context(c.size + 1, 0xEE);
    ASSERT_EQ(qvttlReaderPhaseContext(r, context.data(), c.size), 1);
    EXPECT_EQ(load_be64(context.data()), written[1].offset);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(context.data()) + 8, name.size()), name);
    EXPECT_EQ(context[need], c.terminated ? 0 : 0xEE);
    EXPECT_EQ(context[c.size], 0xEE);  // nothing past the size given
  }
  EXPECT_EQ(qvttlReaderPhaseContext(r, nullptr, 32), 1);
  uint8_t small[32];
  EXPECT_DEATH(qvttlReaderPhaseContext(r, small, need - 1), "Unexpected phaseContextLength \\(29 vs 28\\)");
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
}

// Reads a folder to its end; false when the reader did not end in bounds.
bool readsToAnEnd(const std::string& folder) {
  QVTTransactionLogReader* r = qvttlOpenReader(folder.c_str(), nullptr);
  if (!r) return true;
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  bool ended = !e;
  for (int i = 0; e && i < 10000 && !ended; i++) {
    const int ok = qvttlReadEntry(e, i % 2);
    if (!ok || e->recordLength == 0) ended = true;
    if (ok && i % 7 == 3) qvttlSkipTransaction(e);
  }
  if (e) {
    positionViaIndex(e, 1000);
    qvttlSeekEnd(e);
  }
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return ended;
}

// A control record per step used to recurse; a long run must not grow the stack.
TEST_F(TransactionLogReaderTest, LongRunOfControlRecordsIsALoop) {
  open();
  ASSERT_EQ(commit(1, {"A"}), 1);
  close();
  std::string run;
  for (int i = 0; i < 60000; i++) run += controlRecord(i % 2 ? "\n--SetT: 7" : "\n--Vers: 1 x\n");
  writeFile(mainPath(), tltest::readFile(mainPath()) + run);
  EXPECT_TRUE(readsToAnEnd(dir.path()));
}

TEST_F(TransactionLogReaderTest, MutatedLogsNeverCrashOrHang) {
  open(998);
  for (uint32_t n = 999; n <= 1003; n++) ASSERT_EQ(commit(n, {"INSERT " + std::to_string(n), "X"}), 1);
  close();
  const std::string whole = tltest::readFile(mainPath());
  const std::string index = tltest::readFile(dir.file(std::string(kGeneration) + "/index"));
  const std::string inserts[] = {
      controlRecord("\n--Cont: " + std::string(kGeneration) + "\n"),
      controlRecord("\n--Cont: ../../etc\n"),
      controlRecord("\n--File: ../../../etc/passwd\n"),
      controlRecord("\n--File: \n"),
      controlRecord("\n--Tran: 5 t 1 4000000000 4000000000 0 9 -1,x\n"),
      controlRecord("\n--Tran: 5 t 1 8 0 0 9 -1,x\n"),
      controlRecord("\n--Prev: 1 t 0 0\n"),
      controlRecord("\n--DbId: zz @"),
      controlRecord("\n--Stat: 1"),
      controlRecord("\n--DbPw: x"),
      tltest::word(0x7FFFFFFFu),
      tltest::word(0xFFFFFFFFu),
  };
  std::mt19937 random(40);
  for (int round = 0; round < 300; round++) {
    std::string bytes = whole;
    const int kind = round % 4;
    const size_t at = random() % bytes.size();
    if (kind == 0) {
      bytes.resize(at);
    } else if (kind == 1) {
      for (int k = 0; k < 4; k++) bytes[random() % bytes.size()] = char(random());
    } else if (kind == 2) {
      bytes.insert(at, inserts[random() % std::size(inserts)]);
    } else {
      // A length word somewhere: the first byte of a record at random.
      const tltest::MainLog m = tltest::readMain(whole);
      const tltest::Record& rec = m.records[random() % m.records.size()];
      const std::string w = tltest::word(uint32_t(random()));
      bytes.replace(rec.offset, 4, w);
    }
    writeFile(mainPath(), bytes);
    std::string idx = index;
    if (round % 5 == 0) idx.replace(16 + (random() % 8), 1, 1, char(random()));
    writeFile(dir.file(std::string(kGeneration) + "/index"), idx);
    SCOPED_TRACE(round);
    ASSERT_TRUE(readsToAnEnd(dir.path()));
  }
}

// "--Tran:" prints where its transaction ends, which counts the record's own
// length: the text must be the first length that prints itself, as a
// reformat from a guess of 0 finds it, byte for byte, also where the end's
// digits grow with the guess (a power of ten, the low word's carry).
TEST(TransactionLogFormat, TranRecordIsTheFirstThatCountsItsOwnLength) {
  auto reference = [](uint32_t number, const char* time, uint32_t serial, uint32_t textSize, uint32_t following,
                      uint64_t logicalStart, uint64_t extra, const char* session) {
    std::string text;
    for (uint32_t guess = 0;; guess = uint32_t(text.size())) {
      const uint64_t end = logicalStart + guess + 4 + following + extra;
      char buffer[600];
      snprintf(buffer, sizeof buffer, "\n--Tran: %u %s %u %u %u %u %u %s\n", number, time, serial, textSize,
               following, uint32_t(end >> 32), uint32_t(end), session);
      text = buffer;
      if (text.size() == guess) return text;
    }
  };
  struct Case {
    uint32_t number, serial, textSize, following;
    uint64_t logicalStart, extra;
    const char* session;
  } cases[] = {
      {1, 1, 13, 13, 0, 0, "0;6:PUBLIC,5:ADMIN,2:UT"},
      {4294967295u, 4294967295u, 4294967295u, 4294967295u, 0, 0, ""},
      {7, 3, 20, 20, 9999 - 90, 0, "12;1:s,1:u,1:z"},     // the end reaches 10 000 only with its own digits
      {7, 3, 20, 20, 99999 - 80, 0, "12;1:s,1:u,1:z"},
      {8, 2, 100, 20, 999999, 100, "-1;4:null,4:null,4:null"},  // spilled: the text follows the file record
      {9, 5, 40, 40, (uint64_t(1) << 32) - 95, 0, "3;1:a,1:b,1:c"},  // the low word carries into the high
      {9, 5, 40, 40, (uint64_t(7) << 32) + 4294967200u, 0, "3;1:a,1:b,1:c"},
  };
  for (const Case& c : cases) {
    for (uint64_t shift = 0; shift < 40; ++shift) {
      const uint64_t start = c.logicalStart + shift;
      SCOPED_TRACE(start);
      EXPECT_EQ(qvttlTranText(c.number, "2026-12-14-02:30:27", c.serial, c.textSize, c.following, start, c.extra,
                              c.session),
                reference(c.number, "2026-12-14-02:30:27", c.serial, c.textSize, c.following, start, c.extra,
                          c.session));
    }
  }
}

// The session as the lister and the roll-forward parse it back.
TEST(TransactionLogFormat, SessionTextNamesEachPartWithItsLength) {
  EXPECT_EQ(qvttlSessionText(4, "a,b", "c,1:d", "It's"), "4;3:a,b,5:c,1:d,4:It's");
  EXPECT_EQ(qvttlSessionText(-2147483647 - 1, "", "", ""), "-2147483648;0:,0:,0:");
  const std::string null = std::to_string(strlen(QVTLogNullText)) + ":" + QVTLogNullText;
  EXPECT_EQ(qvttlSessionText(0, nullptr, nullptr, nullptr), "0;" + null + "," + null + "," + null);
}

}  // namespace
