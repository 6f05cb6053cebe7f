// Damage in bytes the log writer had finished (a "%08u.sql" file, the
// records of a transaction that was wholly in the file, a generation ended
// by "--Cont:" or "--Stop:"): the reader stops there for good, names the
// transaction once, and a roll-forward over it ends without replaying any
// transaction twice. A tail still being written keeps its reset (see
// TransactionLogReaderTest.DamageTable and TailIsReadWholeOnceTheWriterAppends).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KSFile.h"
#include "QVTLogReader.h"
#include "QVTLogStartup.h"
#include "QVTLogWriter.h"
#include "QVTestSupport.h"
#include "TransactionLogTestReader.h"

namespace {

const uint32_t kId[3] = {0x0A0B0C0D, 0x11223344, 0x55667788};
const char* kTime = "2026-12-14 02:30:27";
const std::string kFirst = "L_2026_12_14-02_30_27";

void writeFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(tltest::writeFile(path, bytes)) << path;
}

// What a roll-forward saw: how often each transaction was read to its end
// (and so committed), how many transactions it began, and how the reader
// ended.
struct RollForward {
  std::map<uint32_t, int> committed;
  int begun = 0;
  int32_t code = 0;
  std::string damage;
  std::string messages;
};

// Replays the log from its oldest generation as a careless caller would:
// it ignores a failed statement read and asks for the next transaction, as
// a retry after a tail is appended does. The reader must end it anyway;
// the round limit and the clock only bound a broken reader.
RollForward rollForward(const std::string& folder) {
  RollForward out;
  QVTTransactionLogReader* r = qvttlOpenReader(folder.c_str(), nullptr);
  EXPECT_NE(r, nullptr);
  if (!r) return out;
  r->generation = r->generations.back();
  testing::internal::CaptureStderr();
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int ok = qvttlReadEntry(e, 1);
  while (ok && e->recordLength != 0 && out.begun < 100 && std::chrono::steady_clock::now() < deadline) {
    out.begun++;
    const uint32_t number = e->header.number;
    int read;
    while ((read = qvttlNextStatement(e)) && e->recordLength != 0) {
    }
    if (read) out.committed[number]++;
    ok = qvttlReadEntry(e, 1);
  }
  out.messages = testing::internal::GetCapturedStderr();
  EXPECT_LT(out.begun, 100) << "the roll-forward did not end";
  out.code = r->errorCode;
  if (const char* text = qvttlReaderDamageText(r)) {
    out.damage = text;
    // Nothing after final damage moves the reader on.
    EXPECT_EQ(qvttlSkipTransaction(e), 0);
    EXPECT_EQ(qvttlReadEntry(e, 1), 0);
    EXPECT_EQ(positionViaIndex(e, 0xFFFFFFFFu), e);
    EXPECT_EQ(qvttlSeekEnd(e), 0);
    EXPECT_EQ(r->errorCode, out.code);
  }
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The main log's bytes with one record replaced by replace(record).
std::string withRecord(const std::string& bytes, const std::function<bool(const tltest::Record&)>& which,
                       const std::function<std::string(const tltest::Record&)>& replace) {
  for (const tltest::Record& rec : tltest::readMain(bytes).records) {
    if (!which(rec)) continue;
    return bytes.substr(0, rec.offset) + replace(rec) + bytes.substr(rec.offset + 4 + rec.text.size());
  }
  ADD_FAILURE() << "no such record";
  return bytes;
}

class TransactionLogDamageTest : public ::testing::Test {
 protected:
  void TearDown() override { qvttlCloseLog(log); }
  void open(uint32_t lastNumber, uint64_t limit) {
    log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", lastNumber, context, sizeof context,
                       nullptr, dir.path().c_str(), 0, limit);
    ASSERT_NE(log, nullptr);
  }
  void commit(uint32_t number, const std::vector<std::string>& statements) {
    QVTTransactionLogFile* t = qvttlNewTransactionFile(log, number + 1000);
    for (const std::string& s : statements) qvttlWriteLog(t, s.data(), uint32_t(s.size()));
    ASSERT_EQ(qvttlCommitLog(log, t, number, kTime), 1);
  }
  // Ends the log with "--Stop:" and "--Stat:", as a stopped server does.
  void stop() {
    qvttlStopLog(log);
    qvttlCloseLog(log);
    log = nullptr;
  }
  std::string mainPath(const std::string& generation) { return dir.file(generation + "/transactions.log"); }

  qvtest::TempDir dir;
  QVTTransactionLog* log = nullptr;
  uint8_t context[32] = {};
};

// Transaction 42 spilled to "00000042.sql" between two inline ones.
TEST_F(TransactionLogDamageTest, SpillFileCutShortStopsTheRollForward) {
  open(40, ~uint64_t(0));
  commit(41, {"first"});
  const std::string big(1 << 20, 'q');
  commit(42, {big, big + "r"});
  commit(43, {"after"});
  stop();
  const std::string spill = dir.file(kFirst + "/00000042.sql");
  const std::string whole = tltest::readFile(spill);
  ASSERT_EQ(whole.size(), 2 * (big.size() + 4) + 1);
  const struct {
    const char* name;
    std::string bytes;
    bool present;
  } cases[] = {
      {"one byte short", whole.substr(0, whole.size() - 1), true},
      {"its last record missing", whole.substr(0, big.size() + 4), true},
      {"one byte more", whole + "x", true},
      {"missing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.present) {
      writeFile(spill, c.bytes);
    } else {
      ASSERT_EQ(unlink(spill.c_str()), 0);
    }
    const RollForward got = rollForward(dir.path());
    EXPECT_EQ(got.committed, (std::map<uint32_t, int>{{41, 1}}));
    EXPECT_EQ(got.code, c.present ? QVTLogStatusCorrupted : QVTLogStatusFileNotFound);
    EXPECT_NE(got.damage.find("Transaction 42 "), std::string::npos) << got.damage;
    EXPECT_NE(got.damage.find(kFirst + "/transactions.log"), std::string::npos) << got.damage;
    EXPECT_EQ(count(got.messages, got.damage), 1u) << got.messages;
  }
  // Whole again, the log reads to its end.
  writeFile(spill, whole);
  const RollForward got = rollForward(dir.path());
  EXPECT_EQ(got.committed, (std::map<uint32_t, int>{{41, 1}, {42, 1}, {43, 1}}));
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.damage, "");
}

// Three generations of one transaction each (log limit 0): the second,
// ended by "--Cont:" and "--Stat:", is damaged; the third is never read.
TEST_F(TransactionLogDamageTest, DamageInAnEndedGenerationStopsTheRollForward) {
  open(0, 0);
  for (uint32_t n = 1; n <= 3; n++) commit(n, {"A" + std::to_string(n), "B" + std::to_string(n)});
  stop();
  const std::string second = kFirst + "_01";
  const std::string bytes = tltest::readFile(mainPath(second));
  const auto isTran = [](const tltest::Record& rec) { return rec.control && rec.tag() == "\n--Tran: "; };
  const auto isData = [](const tltest::Record& rec) { return rec.text == "B2"; };
  // A "--Tran:" with another following size, framed again.
  const auto following = [](const tltest::Record& rec) {
    std::vector<std::string> fields;
    for (size_t at = 0, next; at <= rec.text.size(); at = next + 1) {
      next = rec.text.find(' ', at);
      if (next == std::string::npos) next = rec.text.size();
      fields.push_back(rec.text.substr(at, next - at));
    }
    fields[5] = "99999";
    std::string text;
    for (const std::string& f : fields) text += (text.empty() ? "" : " ") + f;
    return tltest::controlRecord(text);
  };
  const auto pastTheEnd = [](uint32_t control) {
    return [control](const tltest::Record& rec) { return tltest::word(control | 0x1000u) + rec.text; };
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* names;  // what the message says of the transaction
  } cases[] = {
      {"a data record's word past the end", withRecord(bytes, isData, pastTheEnd(0)), "Transaction 2 "},
      {"a --Tran: word past the end", withRecord(bytes, isTran, pastTheEnd(0x80000000u)), "after transaction 1"},
      {"a --Tran: following size past the end", withRecord(bytes, isTran, following), "Transaction 2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(mainPath(second), c.bytes);
    const RollForward got = rollForward(dir.path());
    EXPECT_EQ(got.committed, (std::map<uint32_t, int>{{1, 1}}));
    EXPECT_EQ(got.code, QVTLogStatusCorrupted);
    EXPECT_NE(got.damage.find(c.names), std::string::npos) << got.damage;
    EXPECT_NE(got.damage.find(second + "/transactions.log"), std::string::npos) << got.damage;
    EXPECT_EQ(count(got.messages, got.damage), 1u) << got.messages;
  }
  // The same damage in a generation that was never ended is a tail still
  // being written: the reader goes back to the transaction's start and
  // says nothing, so a later read can find it whole.
  const std::string third = kFirst + "_02";
  const std::string last = tltest::readFile(mainPath(third));
  uint64_t tran = 0;
  for (const tltest::Record& rec : tltest::readMain(last).records)
    if (isTran(rec)) tran = rec.offset;
  ASSERT_GT(tran, 0u);
  writeFile(mainPath(second), bytes);
  writeFile(mainPath(third), last.substr(0, tran) + tltest::word(0x80001000u) + "\n--Tran: ");
  const RollForward got = rollForward(dir.path());
  EXPECT_EQ(got.committed, (std::map<uint32_t, int>{{1, 1}, {2, 1}}));
  EXPECT_EQ(got.code, QVTLogStatusCorrupted);
  EXPECT_EQ(got.damage, "");
  EXPECT_EQ(got.messages.find("corrupted"), std::string::npos) << got.messages;
}

// Start-up over a log whose ended middle generation is damaged: the
// roll-forward replays the transaction before and stops, and the writer
// neither cuts nor appends to the damaged generation: it starts a new one.
TEST_F(TransactionLogDamageTest, StartUpKeepsTheDamagedGeneration) {
  open(0, 0);
  for (uint32_t n = 1; n <= 3; n++) commit(n, {"A" + std::to_string(n), "B" + std::to_string(n)});
  stop();
  const std::string second = kFirst + "_01";
  const std::string damaged = withRecord(tltest::readFile(mainPath(second)),
                                         [](const tltest::Record& rec) { return rec.text == "B2"; },
                                         [](const tltest::Record& rec) { return tltest::word(0x1000u) + rec.text; });
  writeFile(mainPath(second), damaged);
  const std::vector<std::string> before = tltest::generations(dir.path());

  open(0, ~uint64_t(0));
  uint32_t number = 99, truncation = 99;
  testing::internal::CaptureStderr();
  QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
  ASSERT_NE(e, nullptr) << log->errorCode;
  EXPECT_EQ(number, 0u);
  std::vector<uint32_t> replayed;
  for (int guard = 0; guard < 10 && e->recordLength != 0; guard++) {
    const uint32_t n = e->header.number;
    int ok;
    while ((ok = qvttlNextStatement(e)) && e->recordLength != 0) {
    }
    if (ok) replayed.push_back(n);
    if (!qvttlReadEntry(e, 1)) break;
  }
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(replayed, std::vector<uint32_t>{1});
  EXPECT_EQ(qvttlEntryReader(e)->errorCode, QVTLogStatusCorrupted);
  EXPECT_NE(messages.find("Transaction 2 in transaction log file " + second), std::string::npos) << messages;
  EXPECT_EQ(qvttlResumeLog(log, e, 0, &truncation, 0), 0);
  qvttlFreeEntry(e);
  EXPECT_EQ(log->errorCode, uint32_t(QVTLogStatusCorrupted));
  const std::string now = qvttlLogCurrentDirectory(log);
  EXPECT_EQ(std::find(before.begin(), before.end(), now), before.end()) << now;
  EXPECT_EQ(tltest::readFile(mainPath(second)), damaged);
}

// A power cut tears the tail of a generation nobody ended past its last
// sync: a record whose length reaches past the end, a sector of zeros, a
// length word cut short. Start-up cuts the tail at the last whole
// transaction and continues the same file, so the chain goes on unbroken.
TEST_F(TransactionLogDamageTest, StartUpCutsATailTornByACrash) {
  const struct {
    const char* name;
    std::string tail;
  } cases[] = {
      {"a --Tran: record cut short", tltest::word(0x80001000u) + "\n--Tran: "},
      {"a sector of zeros", std::string(512, '\0')},
      {"a length word cut short", std::string("\x80\x00", 2)},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file("case" + std::to_string(round++));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const auto openIn = [&] {
      log = qvttlOpenLog(kId, "/data/Sales.qv", "host1", "7.2 Quernvale", 0, context, sizeof context, nullptr,
                         folder.c_str(), 0, ~uint64_t(0));
      ASSERT_NE(log, nullptr);
    };
    openIn();
    for (uint32_t n = 1; n <= 2; n++) commit(n, {"A" + std::to_string(n)});
    const std::string generation = qvttlLogCurrentDirectory(log);
    const std::string main = folder + "/" + generation + "/transactions.log";
    qvttlCloseLog(log);  // left without end records, as a crash leaves it
    log = nullptr;
    const std::string whole = tltest::readFile(main);
    writeFile(main, whole + c.tail);

    openIn();
    uint32_t number = 99, truncation = 99;
    testing::internal::CaptureStderr();
    QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
    if (!e) testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr) << log->errorCode;
    std::vector<uint32_t> replayed;
    for (int guard = 0; guard < 10 && e->recordLength != 0; guard++) {
      const uint32_t n = e->header.number;
      int ok;
      while ((ok = qvttlNextStatement(e)) && e->recordLength != 0) {
      }
      if (ok) replayed.push_back(n);
      if (!qvttlReadEntry(e, 1)) break;
    }
    EXPECT_EQ(replayed, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(qvttlResumeLog(log, e, 0, &truncation, 0), 1);
    testing::internal::GetCapturedStderr();
    qvttlFreeEntry(e);
    EXPECT_EQ(std::string(qvttlLogCurrentDirectory(log)), generation);
    EXPECT_EQ(tltest::readFile(main), whole);
    commit(3, {"A3"});
    stop();
    const RollForward got = rollForward(folder);
    EXPECT_EQ(got.committed, (std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(got.code, 0);
  }
}

// A folder whose name fits the pattern but not the phase context is no
// generation: a roll-forward commit could not name it there.
TEST_F(TransactionLogDamageTest, OverlongGenerationNamesAreNoGenerations) {
  open(0, ~uint64_t(0));
  commit(1, {"A1"});
  stop();
  const std::string bytes = tltest::readFile(mainPath(kFirst));
  for (const std::string suffix : {"_99", "_100", "_copy"}) {
    ASSERT_TRUE(ksfMakeDirectory(dir.file(kFirst + suffix).c_str()));
    writeFile(mainPath(kFirst + suffix), bytes);
  }
  QVTTransactionLogReader* r = qvttlOpenReader(dir.path().c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->generations, (std::vector<std::string>{kFirst + "_99", kFirst}));
  qvttlCloseReader(r);
  EXPECT_TRUE(qvttlIsGenerationName((kFirst + "_99").c_str()));
  EXPECT_FALSE(qvttlIsGenerationName((kFirst + "_100").c_str()));
}

// Random damage to any file of a log of four generations and a spill file:
// the roll-forward ends, and no transaction is read whole twice.
TEST_F(TransactionLogDamageTest, RandomDamageNeverLoopsOrReplaysTwice) {
  open(0, 0);
  commit(1, {"A1", "B1"});
  commit(2, {std::string(QVTLogMemoryLimit, 's'), "t"});
  for (uint32_t n = 3; n <= 4; n++) commit(n, {"A" + std::to_string(n)});
  stop();
  std::vector<std::string> files;
  for (const std::string& g : tltest::generations(dir.path())) {
    files.push_back(mainPath(g));
    if (tltest::exists(dir.file(g + "/00000002.sql"))) files.push_back(dir.file(g + "/00000002.sql"));
  }
  ASSERT_EQ(files.size(), 5u);
  std::vector<std::string> originals;
  for (const std::string& f : files) originals.push_back(tltest::readFile(f));
  std::mt19937 random(66);
  for (int round = 0; round < 80; round++) {
    SCOPED_TRACE(round);
    const size_t which = random() % files.size();
    std::string bytes = originals[which];
    switch (round % 4) {
      case 0: bytes.resize(random() % bytes.size()); break;
      case 1:
        for (int k = 0; k < 3; k++) bytes[random() % bytes.size()] = char(random());
        break;
      case 2: bytes.replace(random() % (bytes.size() - 4), 4, tltest::word(uint32_t(random()))); break;
      default:
        for (char& b : bytes) b = char(random());
        break;
    }
    writeFile(files[which], bytes);
    const RollForward got = rollForward(dir.path());
    for (const auto& [number, times] : got.committed) EXPECT_EQ(times, 1) << number;
    writeFile(files[which], originals[which]);
    if (HasFailure()) return;
  }
}

}  // namespace
