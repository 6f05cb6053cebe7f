// The transaction log writer, checked byte for byte with the test reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSFile.h"
#include "QVTLogWriter.h"
#include "QVTTransaction.h"
#include "QVTestSupport.h"
#include "TestDatabase.h"
#include "TransactionLogTestReader.h"

using tltest::controlRecord;
using tltest::dataRecord;

namespace {

const uint32_t kId[3] = {0x0A0B0C0D, 0x11223344, 0x55667788};
const char* kTime = "2026-12-14 02:30:27";
const char* kTimeWord = "2026-12-14-02:30:27";
const char* kGeneration = "L_2026_12_14-02_30_27";

class TransactionLogTest : public ::testing::Test {
 protected:
  void TearDown() override { qvttlCloseLog(log); }
  void open(uint32_t lastNumber = 0, uint64_t limit = ~uint64_t(0), KSCipher* cipher = nullptr) {
    log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", lastNumber, context, sizeof context, cipher,
                       dir.path().c_str(), 0, limit);
    ASSERT_NE(log, nullptr);
  }
  QVTTransactionLogFile* text(uint32_t serial, const std::vector<std::string>& statements) {
    QVTTransactionLogFile* t = qvttlNewTransactionFile(log, serial);
    for (const std::string& s : statements) qvttlWriteLog(t, s.data(), uint32_t(s.size()));
    return t;
  }
  int commit(uint32_t number, const std::vector<std::string>& statements, const char* time = kTime) {
    return qvttlCommitLog(log, text(number + 1000, statements), number, time);
  }
  // The open file's records end at the writer's end; past it are only the
  // zeros it keeps ahead, which are no record.
  std::string main(const std::string& generation = kGeneration) {
    std::string bytes = tltest::readFile(dir.file(generation + "/transactions.log"));
    if (log && log->mainLog >= 0 && generation == qvttlLogCurrentDirectory(log) && bytes.size() > log->physical) {
      EXPECT_EQ(bytes.find_first_not_of('\0', log->physical), std::string::npos);
      bytes.resize(log->physical);
    }
    return bytes;
  }
  std::string header(uint32_t lastNumber, bool dbId, const std::string& form = "") {
    std::string h = controlRecord("\n--Vers: 7.2 Quernvale\n");
    if (!form.empty()) h += controlRecord("\n--Form: " + form + "\n");
    if (dbId) h += controlRecord(dbIdText());
    const std::string prevTime = lastNumber ? "(Unknown)" : "(Unknown)";
    for (uint32_t length = 0;;) {
      char prev[200];
      snprintf(prev, sizeof prev, "\n--Prev: %u %s 0 0 0 %zu (Unknown)\n", lastNumber, prevTime.c_str(),
               h.size() + length + 4);
      if (strlen(prev) == length) return h + controlRecord(prev);
      length = uint32_t(strlen(prev));
    }
  }
  static std::string dbIdText(uint32_t keyId = 0) {
    char text[100];
    snprintf(text, sizeof text, "\n--DbId: 0a0b0c0d1122334455667788 Sales@host1 0x%08x", keyId);
    return text;
  }
  static std::string tran(uint32_t number, uint32_t serial, uint32_t size, uint32_t following, uint64_t end) {
    char text[300];
    snprintf(text, sizeof text, "\n--Tran: %u %s %u %u %u %u %u -1;6:(Null),6:(Null),6:(Null)\n", number, kTimeWord,
             serial, size, following, uint32_t(end >> 32), uint32_t(end));
    return text;
  }

  qvtest::TempDir dir;
  QVTTransactionLog* log = nullptr;
  uint8_t context[32] = {};
};

// A new database's first file gets "--DbId:" before its first "--Tran:",
// whose end position counts it: the whole file is exactly these bytes.
TEST_F(TransactionLogTest, FirstTransactionOfNewDatabaseIsExact) {
  open();
  ASSERT_EQ(commit(1, {"INSERT INTO T VALUES (1)", "DELETE FROM T"}), 1);
  const std::string body = dataRecord("INSERT INTO T VALUES (1)") + dataRecord("DELETE FROM T");
  std::string expected = header(0, false) + controlRecord(dbIdText());
  const size_t start = expected.size();
  std::string t;
  for (size_t length = 0;; length = t.size())
    if ((t = tran(1, 1001, uint32_t(body.size()), uint32_t(body.size()), start + length + 4 + body.size())).size() ==
        length)
      break;
  expected += controlRecord(t) + body;
  EXPECT_EQ(main(), expected);
  // The phase context names the "--Tran:" record and the generation.
  EXPECT_EQ(load_be64(context), start);
  EXPECT_STREQ(reinterpret_cast<const char*>(context + 8), kGeneration);
  // A commit without data logs nothing.
  EXPECT_EQ(qvttlCommitLog(log, qvttlNewTransactionFile(log, 5), 2, kTime), 0);
  EXPECT_EQ(main(), expected);
}

// Records totalling exactly the memory limit stay in memory; one byte more
// spills, and the spill file holds every earlier record.
TEST_F(TransactionLogTest, MemoryLimitAndSpill) {
  open();
  QVTTransactionLogFile* t = qvttlNewTransactionFile(log, 77);
  const std::string block(65532, 'x');
  std::string expected;
  for (int i = 0; i < 16; i++) {
    std::string s = block;
    s[0] = char('a' + i);
    qvttlWriteLog(t, s.data(), uint32_t(s.size()));
    expected += dataRecord(s);
  }
  EXPECT_EQ(t->textSize, 1048576u);
  EXPECT_EQ(t->spill, -1);
  EXPECT_FALSE(tltest::exists(dir.file("00000077.sql2")));
  qvttlWriteLog(t, "y", 1);
  expected += dataRecord("y");
  EXPECT_GE(t->spill, 0);
  EXPECT_EQ(tltest::readFile(dir.file("00000077.sql2")), expected);
  // The running transaction reads back through its own text.
  QVTTransactionLogEntry* entry = qvttlOpenTransactionText(t);
  std::string back;
  while (NextStepFromLog(entry)) back += dataRecord(std::string(reinterpret_cast<char*>(entry->record), entry->length));
  EXPECT_EQ(back, expected);
  qvttlDiscardLog(t);
  EXPECT_FALSE(tltest::exists(dir.file("00000077.sql2")));
}

// A 2 MiB transaction is renamed into the generation and named by "--File:".
TEST_F(TransactionLogTest, SpilledTransactionIsNamedByFileRecord) {
  open(41);
  const std::string big(1 << 20, 'q');
  ASSERT_EQ(commit(42, {big, big}), 1);
  const uint32_t size = 2 * (uint32_t(big.size()) + 4);
  const std::string file = "\n--File: 00000042.sql\n";
  const std::string h = header(41, true);
  std::string t;
  for (size_t length = 0;; length = t.size())
    if ((t = tran(42, 1042, size, uint32_t(file.size() + 4), h.size() + length + 4 + file.size() + 4 + size))
            .size() == length)
      break;
  EXPECT_EQ(main(), h + controlRecord(t) + controlRecord(file));
  EXPECT_EQ(tltest::readFile(dir.file(std::string(kGeneration) + "/00000042.sql")), dataRecord(big) + dataRecord(big));
  EXPECT_FALSE(tltest::exists(dir.file("00001042.sql2")));
}

// The end position is exact where the record's own length changes its
// digits: a first transaction pads the file to just below 100 000, so that
// the first or the second "--Tran:" ends right at the change.
int noSync(int) { return 1; }
int noFolderSync(const char*) { return 1; }

TEST_F(TransactionLogTest, EndPositionAcrossADigitChange) {
  // Syncs are skipped: only the bytes matter here, and there are many files.
  QVTLogFileCalls quick = {[](const char* p) { return ksfOpen(p, 0, 1); },
                           ksfOpenAppend,
                           [](const char* p) { return ksfOpen(p, 1, 0); },
                           ksfWrite,
                           ksfRead,
                           ksfFileSize,
                           noSync,
                           ksfClose,
                           ksfRename,
                           ksfMakeDirectory,
                           noFolderSync,
                           ksfRemoveFile,
                           ksfExists,
                           qvttlCutLogFile,
                           qvttlDuplicateLogFile,
                           qvttlWriteLogFileAt};
  qvttlSetFileCalls(&quick);
  bool atChange[2] = {false, false};
  // The second "--Tran:" crosses the change near a padding of 99 682, the
  // first near 99 787.
  for (uint32_t pad = 99676; pad < 99800; pad = pad == 99690 ? 99780 : pad + 1) {
    qvtest::TempDir folder;
    QVTTransactionLog* l = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2", 1, nullptr, 0, nullptr,
                                        folder.path().c_str(), 0, ~uint64_t(0));
    const std::string padding(pad, 'p'), small(20, 's');
    QVTTransactionLogFile* t = qvttlNewTransactionFile(l, 1);
    qvttlWriteLog(t, padding.data(), pad);
    qvttlCommitLog(l, t, 2, kTime);
    t = qvttlNewTransactionFile(l, 2);
    qvttlWriteLog(t, small.data(), 20);
    qvttlCommitLog(l, t, 3, kTime);
    const std::string g = qvttlLogCurrentDirectory(l);
    const std::vector<tltest::Transaction> all = tltest::readGeneration(folder.path(), g);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].end, all[1].offset) << pad;
    for (int i = 0; i < 2; i++) atChange[i] |= all[size_t(i)].end >= 100000 && all[size_t(i)].end <= 100002;
    qvttlCloseLog(l);
    EXPECT_EQ(all[1].end, tltest::readFile(folder.file(g + "/transactions.log")).size()) << pad;
  }
  qvttlSetFileCalls(nullptr);
  EXPECT_TRUE(atChange[0] && atChange[1]);
}

// A log limit of 0 rotates before every transaction after a file's first;
// generations made within one second are counted; each rotated file's first
// "--Tran:" counts from its own header.
TEST_F(TransactionLogTest, RotationByLimitAndCountedNames) {
  open(0, 0);
  for (uint32_t n = 1; n <= 3; n++) ASSERT_EQ(commit(n, {"UPDATE T SET A = " + std::to_string(n)}), 1);
  const std::vector<std::string> names = tltest::generations(dir.path());
  ASSERT_EQ(names, (std::vector<std::string>{kGeneration, std::string(kGeneration) + "_01",
                                             std::string(kGeneration) + "_02"}));
  for (size_t g = 0; g < names.size(); g++) {
    tltest::MainLog m;
    const std::vector<tltest::Transaction> all = tltest::readGeneration(dir.path(), names[g], &m);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].number, g + 1);
    EXPECT_TRUE(all[0].whole);
    if (g == 0) continue;
    // Header of a continued file: "--Vers:", "--Form:" naming the old one,
    // "--DbId:", "--Prev:" of the last transaction, then the transaction.
    ASSERT_GE(m.records.size(), 5u);
    EXPECT_EQ(m.records[1].text, "\n--Form: " + names[g - 1] + "\n");
    EXPECT_EQ(m.records[2].text, dbIdText());
    EXPECT_EQ(m.records[3].text.rfind("\n--Prev: " + std::to_string(g) + " ", 0), 0u);
    // The end position is where the next record begins: "--Cont:" when
    // the file was rotated again, else the end of the file.
    EXPECT_EQ(all[0].end, g + 1 < names.size() ? m.records[m.records.size() - 2].offset : main(names[g]).size());
    // The old file ends with "--Cont:" and "--Stat:" whose size is the
    // logical size of the whole file, trailer included.
    const std::string old = main(names[g - 1]);
    tltest::MainLog o = tltest::readMain(old);
    ASSERT_GE(o.records.size(), 2u);
    EXPECT_FALSE(o.partial);
    EXPECT_FALSE(o.badTrailer);
    EXPECT_EQ(o.records[o.records.size() - 2].text, "\n--Cont: " + names[g] + "\n");
    char stat[200];
    snprintf(stat, sizeof stat, "\n--Stat: %zu %s %zu %s 0 %zu 0\n", g, kTimeWord, g, kTimeWord, old.size());
    EXPECT_EQ(o.records.back().text, stat);
  }
}

// A new generation's name always fits the phase context and sorts after
// the newest one, whatever the clock says; none is chosen when no name fits.
TEST(GenerationName, FitsAndSortsAfterTheNewest) {
  const std::string t = "2026_12_14-02_30_27";
  struct Case {
    std::string base, newest;
    std::vector<std::string> taken;
    size_t limit;
    std::string chosen;
  } cases[] = {
      {t, "", {}, 24, "L_" + t},
      {t, "L_" + t, {"L_" + t}, 24, "L_" + t + "_01"},
      {t, "L_" + t + "_01", {"L_" + t, "L_" + t + "_01", "L_" + t + "_02"}, 24, "L_" + t + "_03"},
      // The second's hundred names are used: the next second goes on.
      {t, "L_" + t + "_99", {}, 24, "L_2026_12_14-02_30_28"},
      {"2026_12_31-23_59_59", "L_2026_12_31-23_59_59_99", {}, 24, "L_2027_01_01-00_00_00"},
      {"2028_02_28-23_59_59", "L_2028_02_28-23_59_59_99", {}, 24, "L_2028_02_29-00_00_00"},
      // The clock set back: after the newest, not at the clock's second.
      {"2026_12_14-01_30_27", "L_" + t + "_05", {}, 24, "L_" + t + "_06"},
      {"2026_12_14-01_30_27", "L_" + t, {}, 24, "L_" + t + "_01"},
      // A clock ahead of the newest: its own second.
      {"2026_12_14-02_31_00", "L_" + t + "_05", {}, 24, "L_2026_12_14-02_31_00"},
      // A name of the newest's second that a longer suffix sorts above.
      {t, "L_" + t + "_50x", {}, 24, "L_" + t + "_51"},
      // A smaller phase context: only bare names fit.
      {t, "L_" + t, {}, 21, "L_2026_12_14-02_30_28"},
      // A newest of no time form (a folder made by hand): its counted names only.
      {t, "L_zzzz_zz_zz-zz_zz_zz", {}, 24, "L_zzzz_zz_zz-zz_zz_zz_01"},
      {t, "L_zzzz_zz_zz-zz_zz_zz_99", {}, 24, ""},
      // No name: a year past 9999, nothing free.
      {t, "L_9999_12_31-23_59_59_99", {}, 24, ""},
      {t, "", {"*"}, 24, ""},
  };
  for (const Case& c : cases) {
    int asked = 0;
    const std::string chosen = qvttlChooseGeneration(c.base, c.newest, c.limit, [&](const std::string& name) {
      asked++;
      return std::find(c.taken.begin(), c.taken.end(), name) != c.taken.end() ||
             (!c.taken.empty() && c.taken[0] == "*");
    });
    EXPECT_EQ(chosen, c.chosen) << c.base << " after " << c.newest;
    EXPECT_LE(asked, 1100) << c.newest;
  }
}

// Only multiples of the step are indexed; a missed multiple repeats the
// position before it.
TEST_F(TransactionLogTest, IndexEveryThousand) {
  open(1999);
  ASSERT_EQ(commit(2000, {"A"}), 1);
  const std::string indexPath = dir.file(std::string(kGeneration) + "/index");
  std::string index = tltest::readFile(indexPath);
  ASSERT_EQ(index.size(), 24u);
  EXPECT_EQ(tltest::be64(index, 0), 2000u);
  EXPECT_EQ(tltest::be64(index, 8), 1000u);
  const uint64_t p2000 = tltest::be64(index, 16);
  EXPECT_EQ(p2000, tltest::readGeneration(dir.path(), kGeneration)[0].offset);
  ASSERT_EQ(commit(2001, {"B"}), 1);
  ASSERT_EQ(commit(4000, {"C"}), 1);
  index = tltest::readFile(indexPath);
  ASSERT_EQ(index.size(), 40u);
  EXPECT_EQ(tltest::be64(index, 24), p2000);
  EXPECT_EQ(tltest::be64(index, 32), tltest::readGeneration(dir.path(), kGeneration)[2].offset);
}

// An index found in the generation is used when valid (16 + 8n bytes, n
// >= 1, a step that divides its first number) and set aside as
// "index.OLD" otherwise; either way the entry for 2000 lands right.
std::string indexBytes(uint64_t first, uint64_t step, int entries, size_t cut = 0) {
  std::string bytes(16 + 8 * size_t(entries), '\0');
  store_be64(bytes.data(), first);
  store_be64(bytes.data() + 8, step);
  for (int i = 0; i < entries; i++) store_be64(bytes.data() + 16 + 8 * i, 100 + uint64_t(i));
  bytes.resize(bytes.size() - cut);
  return bytes;
}

TEST_F(TransactionLogTest, IndexFoundInTheGeneration) {
  struct Case {
    const char* what;
    std::string index;
    bool valid;
  } cases[] = {
      {"empty", "", false},
      {"header only", indexBytes(1000, 1000, 0), false},
      {"exactly one entry", indexBytes(1000, 1000, 1), true},
      {"one byte short of two entries", indexBytes(1000, 1000, 2, 1), false},
      {"one byte past one entry", indexBytes(1000, 1000, 1) + "x", false},
      {"step 0", indexBytes(1000, 0, 1), false},
      {"first not a multiple of the step", indexBytes(7, 1000, 1), false},
  };
  for (const Case& c : cases) {
    qvtest::TempDir folder;
    QVTTransactionLog* l = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2", 1000, nullptr, 0, nullptr,
                                        folder.path().c_str(), 0, ~uint64_t(0));
    QVTTransactionLogFile* t = qvttlNewTransactionFile(l, 1);
    qvttlWriteLog(t, "A", 1);
    ASSERT_EQ(qvttlCommitLog(l, t, 1001, kTime), 1);
    const std::string g = folder.file(qvttlLogCurrentDirectory(l));
    FILE* f = fopen((g + "/index").c_str(), "wb");
    fwrite(c.index.data(), 1, c.index.size(), f);
    fclose(f);
    t = qvttlNewTransactionFile(l, 2);
    qvttlWriteLog(t, "B", 1);
    ASSERT_EQ(qvttlCommitLog(l, t, 2000, kTime), 1);
    const uint64_t p2000 = tltest::readGeneration(folder.path(), qvttlLogCurrentDirectory(l))[1].offset;
    const std::string index = tltest::readFile(g + "/index");
    if (c.valid) {
      EXPECT_FALSE(tltest::exists(g + "/index.OLD")) << c.what;
      EXPECT_EQ(index.substr(0, c.index.size()), c.index) << c.what;
      ASSERT_EQ(index.size(), c.index.size() + 8) << c.what;
      EXPECT_EQ(tltest::be64(index, c.index.size()), p2000) << c.what;
    } else {
      EXPECT_EQ(tltest::readFile(g + "/index.OLD"), c.index) << c.what;
      ASSERT_EQ(index.size(), 24u) << c.what;
      EXPECT_EQ(tltest::be64(index, 0), 2000u) << c.what;
      EXPECT_EQ(tltest::be64(index, 8), 1000u) << c.what;
      EXPECT_EQ(tltest::be64(index, 16), p2000) << c.what;
    }
    qvttlCloseLog(l);
  }
}

// A record arriving in pieces must be finished before anything else is
// appended or committed, and may not get more bytes than it announced.
TEST_F(TransactionLogTest, MisusedPieceRecordIsFatal) {
  open();
  const std::function<void(QVTTransactionLogFile*)> misuses[] = {
      [](QVTTransactionLogFile* t) { qvttlWriteLog(t, "X", 1); },
      [&](QVTTransactionLogFile* t) { qvttlCommitLog(log, t, 1, kTime); },
      [](QVTTransactionLogFile* t) { qvttlWriteLogBlock(t, "12345", 5); },
  };
  for (const auto& misuse : misuses) {
    const qvtest::ChildResult result = qvtest::RunInChild([&] {
      QVTTransactionLogFile* t = qvttlNewTransactionFile(log, 3);
      qvttlWriteLogStreaming(t, "ab", 2, 4, 100);
      misuse(t);
    });
    EXPECT_FALSE(result.exitedWith(0));
    EXPECT_NE(result.err.find("Quernvale terminated"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(tltest::generations(dir.path()).empty());
}

// "--SetT:" then "--Cont:" naming the next file and "--Stat:" with flag 0:
// the chain stays linked across the jump; the next file continues the old
// one ("--Form:") and carries the new number.
TEST_F(TransactionLogTest, SetVersionLinksTheNextFile) {
  open(4);
  ASSERT_EQ(commit(5, {"A"}), 1);
  const std::string first = qvttlLogCurrentDirectory(log);
  EXPECT_EQ(qvttlWriteSetVersion(log, 100), 1);
  const std::string next = qvttlLogCurrentDirectory(log);
  ASSERT_NE(next, first);
  tltest::MainLog m = tltest::readMain(main(first));
  ASSERT_GE(m.records.size(), 3u);
  const size_t n = m.records.size();
  EXPECT_EQ(m.records[n - 3].text, "\n--SetT: 100");
  EXPECT_EQ(m.records[n - 2].text, "\n--Cont: " + next + "\n");
  EXPECT_EQ(m.records[n - 1].text.rfind("\n--Stat: 5 ", 0), 0u) << m.records[n - 1].text;
  EXPECT_EQ(m.records[n - 1].text.substr(m.records[n - 1].text.size() - 3), " 0\n");
  EXPECT_FALSE(m.badTrailer);
  m = tltest::readMain(main(next));
  ASSERT_EQ(m.records.size(), 4u);
  EXPECT_EQ(m.records[0].text.substr(0, 9), "\n--Vers: ");
  EXPECT_EQ(m.records[1].text, "\n--Form: " + first + "\n");
  EXPECT_EQ(m.records[2].text, dbIdText());
  EXPECT_EQ(m.records[3].text.rfind("\n--Prev: 100 ", 0), 0u);
  // qvttlStopLog ends a file the same way without "--SetT:".
  qvttlStopLog(log);
  m = tltest::readMain(main(next));
  EXPECT_EQ(m.records[m.records.size() - 2].text, "\n--Stop: ");
}

// Data records are enciphered with the first identifier word and the
// serial; control records are plain; "--DbId:" carries the key id.
TEST_F(TransactionLogTest, EncipheredDataRecords) {
  KSCipherKeyRecord record;
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 7 + 1);
  kscMakeKeyRecord(&record, 3, 0xBEEF0001, key);
  KSCipher* cipher = kscCipherFromRecord(&record, nullptr);
  ASSERT_NE(cipher, nullptr);
  open(0, ~uint64_t(0), cipher);
  const std::string statement = "INSERT INTO SECRET VALUES ('pass')";
  std::string streamed(3000, 'z');
  for (size_t i = 0; i < streamed.size(); i++) streamed[i] = char('a' + i % 26);
  QVTTransactionLogFile* t = qvttlNewTransactionFile(log, 9);
  qvttlWriteLog(t, statement.data(), uint32_t(statement.size()));
  qvttlWriteLogStreaming(t, streamed.data(), 100, uint32_t(streamed.size() - 100), 1000);
  for (size_t at = 100; at < streamed.size(); at += 700) {
    const size_t piece = std::min<size_t>(700, streamed.size() - at);
    qvttlWriteLogBlock(t, streamed.data() + at, uint32_t(piece));
  }
  // The cluster reads the running text back deciphered.
  QVTTransactionLogEntry* entry = qvttlOpenTransactionText(t);
  ASSERT_EQ(NextStepFromLog(entry), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->record), entry->length), statement);
  ASSERT_EQ(NextStepFromLog(entry), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->record), entry->length), streamed);
  EXPECT_EQ(NextStepFromLog(entry), 0);
  ASSERT_EQ(qvttlCommitLog(log, t, 1, kTime), 1);

  const std::vector<tltest::Transaction> all = tltest::readGeneration(dir.path(), kGeneration);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].records.size(), 2u);
  const std::string expected[] = {statement, streamed};
  for (int i = 0; i < 2; i++) {
    std::string plain(all[0].records[size_t(i)].size(), '\0');
    EXPECT_NE(all[0].records[size_t(i)], expected[i]);
    kscDecipherRecord(cipher, int32_t(kId[0]), 9, all[0].records[size_t(i)].data(), plain.data(), plain.size());
    EXPECT_EQ(plain, expected[i]);
  }
  EXPECT_EQ(main().find("SECRET"), std::string::npos);
  EXPECT_NE(main().find(dbIdText(0xBEEF0001)), std::string::npos);
  qvttlCloseLog(log);
  log = nullptr;
  kscReleaseCipher(cipher);
}

// The commit hook: 2 when the transaction logged, 0 without a record; the
// transaction's record is made at begin for a read-write transaction only.
TEST(TransactionLogHookTest, HookLogsAndReports) {
  qvttest::StorageFile storage;
  QVTDatabase* database = qvtNewDatabase(storage.system, QVTAccessReadWrite);
  qvtest::TempDir dir;
  uint8_t context[32] = {};
  database->log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2", 0, context, sizeof context, nullptr,
                               dir.path().c_str(), 0, ~uint64_t(0));
  ASSERT_NE(database->log, nullptr);

  QVTTransaction* reader = qvtBeginTransaction(database, 1, QVTAccessReadOnly, QVTDisciplineLocking, nullptr, nullptr);
  EXPECT_EQ(reader->log, nullptr);
  qvtRollbackTransaction(reader);

  QVTTransaction* empty = qvtBeginTransaction(database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  ASSERT_NE(empty->log, nullptr);
  EXPECT_EQ(qvtLogCommitHook(empty, 1, context, sizeof context), 0);
  EXPECT_EQ(empty->log, nullptr);
  qvtRollbackTransaction(empty);
  EXPECT_TRUE(tltest::generations(dir.path()).empty());

  QVTTransaction* t = qvtBeginTransaction(database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  qvtSetLogSessionInfo(t, 3, "APP", "ANNA", "UTC");
  qvtLogStatement(t, "DELETE FROM T", 13);
  EXPECT_EQ(t->logged, 1u);
  // A value: its "#<...>" header, then its raw bytes, as one record; a
  // streamed value: one record of every piece.
  qvtLogValue(t, "\x01\x00\x02", 3, "#<020,3,@'0a'>", 14);
  qvtLogStreaming(t, "abc", 3, 4, 100);
  qvtLogRaw(t, "de", 2);
  qvtLogRaw(t, "fg", 2);
  EXPECT_EQ(qvtLogCommitHook(t, 1, context, sizeof context), 2);
  qvtRollbackTransaction(t);
  const std::vector<std::string> names = tltest::generations(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::vector<tltest::Transaction> all = tltest::readGeneration(dir.path(), names[0]);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].session, "3;3:APP,4:ANNA,3:UTC");
  EXPECT_EQ(all[0].records, (std::vector<std::string>{"DELETE FROM T", std::string("#<020,3,@'0a'>\x01\x00\x02", 17),
                                                       "abcdefg"}));
  EXPECT_EQ(load_be64(context), all[0].offset);

  // A rolled-back transaction leaves no spill file behind.
  QVTTransaction* big = qvtBeginTransaction(database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  big->log->memoryLimit = 10;
  qvtLogStatement(big, "INSERT INTO T VALUES (1)", 24);
  ASSERT_TRUE(tltest::exists(big->log->filePath));
  const std::string spillPath = big->log->filePath;
  qvtRollbackTransaction(big);
  EXPECT_FALSE(tltest::exists(spillPath));

  // Through the storage commit: the version advances only for a logged
  // transaction, and the phase context saved with it names its record.
  IOTransaction* setup = IONewTransaction(storage.system);
  IOFile* file = IOCreateFile(setup, 1, 0);
  IOWrite(file, 0, "0123456789", 10);
  IOCommitTransaction(setup, 1);
  for (bool logged : {false, true}) {
    QVTTransaction* c = qvtBeginTransaction(database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    if (logged) qvtLogStatement(c, "UPDATE T SET A = 2", 18);
    IOTransaction* change = IONewTransaction(storage.system);
    ASSERT_EQ(IOConnect(change, file), 1);
    ASSERT_TRUE(IOWrite(file, 0, logged ? "b" : "a", 1));
    const uint64_t before = IOTransactionVersion(storage.system);
    EXPECT_NE(IOPhasedCommit(change, 1, c, qvtLogCommitHook, qvtLogCommitDone), 0u);
    EXPECT_EQ(IOTransactionVersion(storage.system), before + (logged ? 1 : 0)) << logged;
    qvtRollbackTransaction(c);
    if (logged) {
      const std::vector<tltest::Transaction> now = tltest::readGeneration(dir.path(), names[0]);
      EXPECT_EQ(now.back().number, before + 1);
      EXPECT_EQ(load_be64(IOPhaseContext(storage.system)), now.back().offset);
    }
  }
  IOCloseFile(file);

  qvttlCloseLog(database->log);
  database->log = nullptr;
  qvtReleaseDatabase(database);
}

}  // namespace
