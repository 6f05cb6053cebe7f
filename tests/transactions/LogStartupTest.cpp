// Start-up of a transaction log: the folder lock between processes, the
// roll-forward entry found through the phase context or by number, the cut
// of a tail that a killed writer left, a log discontinued after a
// limited roll-forward, and the chain's end when the database's number is
// not in the log; the zeros the writer keeps ahead of its end.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSZone.h"
#include "LogFileCalls.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "QVTestSupport.h"
#include "TransactionLogTestReader.h"

namespace {

const uint32_t kId[3] = {0x11, 0x22, 0x33};
constexpr uint64_t kLimit = 1u << 30;

bool writeFile(const std::string& path, const char* text) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return false;
  fputs(text, file);
  return fclose(file) == 0;
}

std::string takeMessage(char* message) {
  std::string text = message ? message : "";
  ksZoneFree(nullptr, message);
  return text;
}

int commitNumber(QVTTransactionLog* log, uint32_t n) {
  QVTTransactionLogFile* text = qvttlNewTransactionFile(log, n + 100);
  const std::string statement = "INSERT " + std::to_string(n);
  qvttlWriteLog(text, statement.data(), uint32_t(statement.size()));
  qvttlWriteLog(text, "-- second statement", 19);
  return qvttlCommitLog(log, text, n, "2026-12-14 05:00:00");
}

QVTTransactionLog* openWriter(const std::string& folder, uint32_t last, uint8_t* context = nullptr) {
  return qvttlOpenLog(kId, "/data/Sales.qv", "host", "7.2", last, context, context ? 32 : 0, nullptr,
                      folder.c_str(), 0, kLimit);
}

// A writer in folder that committed 1 to 3.
QVTTransactionLog* writerAfterThree(const std::string& folder) {
  QVTTransactionLog* log = openWriter(folder, 0);
  for (uint32_t n = 1; n <= 3; n++) EXPECT_EQ(commitNumber(log, n), 1);
  return log;
}

// The numbers of the transactions the whole log holds, in order.
std::vector<uint32_t> loggedNumbers(const std::string& folder) {
  std::vector<uint32_t> numbers;
  QVTTransactionLogReader* r = qvttlOpenReader(folder.c_str(), nullptr);
  if (!r) return numbers;
  QVTLogReaderEntry* e = qvttlFetchTransaction(r, QVTLogOldest);
  while (e && e->recordLength != 0) {
    if (numbers.empty() || numbers.back() != e->header.number) numbers.push_back(e->header.number);
    qvttlSkipTransaction(e);
    if (!qvttlReadEntry(e, 1)) break;
  }
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return numbers;
}

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> numbers;
  for (uint32_t n = first; n <= last; n++) numbers.push_back(n);
  return numbers;
}

TEST(LogStartupTest, LockDirectoryMessages) {
  qvtest::TempDir dir;
  const std::string file = dir.file("plain");
  ASSERT_TRUE(writeFile(file, "x"));
  const std::string made = dir.file("made");
  char* message = nullptr;

  EXPECT_EQ(qvttlLockDirectory(nullptr, 0, &message), 0);
  EXPECT_EQ(takeMessage(message), "No TransactionLogs directory");
  EXPECT_EQ(qvttlLockDirectory((file + "/logs").c_str(), 0, &message), 0);
  EXPECT_EQ(takeMessage(message), "Could not open/create Transaction Log directory (" + file + "/logs)");

  EXPECT_EQ(qvttlLockDirectory(made.c_str(), 0, &message), 1);
  EXPECT_EQ(message, nullptr);
  EXPECT_TRUE(tltest::isDirectory(made));
  EXPECT_TRUE(tltest::exists(made + "/.lock"));

  const std::string cleared = dir.file("cleared");
  ASSERT_TRUE(ksfMakeDirectory(cleared.c_str()));
  ASSERT_TRUE(ksfMakeDirectory((cleared + "/L_2026_12_14-05_00_00").c_str()));
  ASSERT_TRUE(writeFile(cleared + "/L_2026_12_14-05_00_00/transactions.log", "old"));
  EXPECT_EQ(qvttlLockDirectory(cleared.c_str(), 1, &message), 1);
  EXPECT_EQ(takeMessage(message), "Cleared Transaction Log directory: " + cleared);
  EXPECT_FALSE(tltest::exists(cleared + "/L_2026_12_14-05_00_00"));
  EXPECT_TRUE(tltest::exists(cleared + "/.lock"));
}

// The lock belongs to the process holding it: a second server on the folder
// is refused while the first runs, and gets it once the first is gone.
TEST(LogStartupTest, SecondProcessIsRefused) {
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  int locked[2], done[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = qvttlLockDirectory(logs.c_str(), 0, nullptr) ? '1' : '0';
    if (write(locked[1], &byte, 1) != 1) _exit(2);
    if (read(done[0], &byte, 1) < 0) _exit(2);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  char* message = nullptr;
  EXPECT_EQ(qvttlLockDirectory(logs.c_str(), 0, &message), 0);
  const std::string text = takeMessage(message);
  EXPECT_EQ(text.rfind("Server using " + logs + " is already running. ", 0), 0u) << text;
  EXPECT_GT(text.size(), ("Server using " + logs + " is already running. ").size()) << text;
  EXPECT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(qvttlLockDirectory(logs.c_str(), 0, &message), 1) << takeMessage(message);
  for (int fd : {locked[0], locked[1], done[0], done[1]}) close(fd);
}

// The phase context is read from the database file: it is used only when
// the transaction at its offset is the database's own last one; anything
// else falls back to the lookup by number.
TEST(LogStartupTest, RollForwardEntry) {
  qvtest::TempDir dir;
  const std::string logs = dir.path();
  uint8_t context[32] = {};
  std::vector<std::vector<uint8_t>> contexts(11);
  QVTTransactionLog* log = openWriter(logs, 0, context);
  for (uint32_t n = 1; n <= 10; n++) {
    ASSERT_EQ(commitNumber(log, n), 1);
    contexts[n].assign(context, context + 32);
  }
  qvttlCloseLog(log);
  std::vector<uint8_t> badOffset = contexts[5], missing = contexts[5], bare(32, 0);
  store_be64(badOffset.data(), 3);
  memcpy(missing.data() + 8, "L_2001_01_01-00_00_00", 22);

  struct Case {
    const char* name;
    uint32_t number;
    std::vector<uint8_t> context;
    int use;
    uint32_t entry;  // 0: at the end, no record; UINT32_MAX: none
  } cases[] = {
      {"own transaction", 5, contexts[5], 1, 6},
      {"another transaction", 5, contexts[8], 1, 6},
      {"earlier transaction", 7, contexts[2], 1, 8},
      {"offset inside a record", 5, badOffset, 1, 6},
      {"generation missing", 5, missing, 1, 6},
      {"context not used", 5, contexts[8], 0, 6},
      {"no context", 3, bare, 1, 4},
      {"new database", 0, bare, 1, 1},
      {"at the end", 10, contexts[10], 1, 0},
      {"beyond the log", 12, contexts[10], 1, UINT32_MAX},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTTransactionLog* writer = openWriter(logs, c.number, c.context.data());
    uint32_t number = 99;
    QVTLogReaderEntry* e = qvttlOpenForRollForward(writer, kId, nullptr, &number, c.use);
    EXPECT_EQ(number, c.number);
    if (c.entry == UINT32_MAX) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(writer->errorCode, uint32_t(QVTLogStatusNotInLog));
    } else {
      ASSERT_NE(e, nullptr);
      if (c.entry == 0) {
        EXPECT_EQ(e->recordLength, 0u);
      } else {
        EXPECT_EQ(e->header.number, c.entry);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->record.data()), e->recordLength),
                  "INSERT " + std::to_string(c.entry));
      }
      qvttlCloseReader(e->reader);
      qvttlFreeEntry(e);
    }
    qvttlCloseLog(writer);
  }
}

// The host's file calls, with the main log's write of one transaction cut
// short and the process killed at the sync that follows: the index entry of
// that transaction is already written, its text is not.
int gCutNumber = 0;
bool gCutting = false;
int64_t cuttingWrite(int descriptor, const void* bytes, int64_t count) {
  const std::string tag = "\n--Tran: " + std::to_string(gCutNumber) + " ";
  const int64_t dropped =
      count > 40 && memcmp(static_cast<const uint8_t*>(bytes) + 4, tag.data(), tag.size()) == 0 ? 10 : 0;
  if (dropped) gCutting = true;
  return ksfWrite(descriptor, bytes, count - dropped) == count - dropped ? count : -1;
}
int killingSync(int) {
  if (gCutting) raise(SIGKILL);
  return 1;  // nothing here tests durability: the kill loses no written byte
}
const QVTLogFileCalls kCuttingCalls = qvttest::logCallsWithoutSync(cuttingWrite, killingSync);

// A writer killed after "--Tran:" of transaction 2000 but before all of its
// text: the next start finds the short tail (code 11), cuts the log back to
// the end of 1999 and the index back to the entries up to 1999, and the
// next transactions follow 1999 directly.
TEST(LogStartupTest, KilledWriterTailIsCut) {
  qvtest::TempDir dir;
  const std::string logs = dir.path();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gCutNumber = 2000;
    qvttlSetFileCalls(&kCuttingCalls);
    QVTTransactionLog* log = openWriter(logs, 0);
    for (uint32_t n = 1; n <= 2005; n++) commitNumber(log, n);
    _exit(3);  // not reached: the sync of 2000 kills the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  char* message = nullptr;
  ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 0, &message), 1) << takeMessage(message);
  QVTTransactionLog* log = openWriter(logs, 1999);
  uint32_t number = 0, truncation = 0;
  QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 1);
  ASSERT_NE(e, nullptr) << log->errorCode;
  EXPECT_EQ(e->recordLength, 0u);
  EXPECT_EQ(qvttlEntryReader(e)->errorCode, QVTLogStatusIncomplete);
  const std::string generation = qvttlEntryReader(e)->saved[2].generation;
  EXPECT_EQ(qvttlResumeLog(log, e, 0, &truncation, 0), 1);
  qvttlFreeEntry(e);
  EXPECT_EQ(truncation, 1999u);
  EXPECT_EQ(log->errorCode, uint32_t(QVTLogStatusIncomplete));
  EXPECT_EQ(std::string(qvttlLogCurrentDirectory(log)), generation);

  uint64_t header[2], lastPosition = 0, lastNumber = 0;
  ASSERT_EQ(qvttlReadIndexFile(logs.c_str(), generation.c_str(), header, &lastPosition, &lastNumber), 1);
  EXPECT_EQ(lastNumber, 1000u);
  for (uint32_t n = 2000; n <= 2002; n++) ASSERT_EQ(commitNumber(log, n), 1);
  qvttlCloseLog(log);
  EXPECT_EQ(loggedNumbers(logs), range(1, 2002));
  ASSERT_EQ(qvttlReadIndexFile(logs.c_str(), generation.c_str(), header, &lastPosition, &lastNumber), 1);
  EXPECT_EQ(lastNumber, 2000u);
}

// Rolled forward only to 7 of 10 and discontinued: the old log is ended
// with "--Stop:" and "--Stat:" at its real end, and the new generation's
// "--Prev:" carries 7.
TEST(LogStartupTest, DiscontinuedLogIsStopped) {
  qvtest::TempDir dir;
  const std::string logs = dir.path();
  QVTTransactionLog* log = openWriter(logs, 0);
  for (uint32_t n = 1; n <= 10; n++) ASSERT_EQ(commitNumber(log, n), 1);
  const std::string old = qvttlLogCurrentDirectory(log);
  qvttlCloseLog(log);

  log = openWriter(logs, 5);
  uint32_t number = 0, truncation = 0;
  QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
  ASSERT_NE(e, nullptr);
  for (uint32_t n = 6; n <= 7; n++) {
    ASSERT_EQ(e->header.number, n);
    qvttlSkipTransaction(e);
    if (n < 7) {
      ASSERT_EQ(qvttlReadEntry(e, 1), 1);
    }
  }
  EXPECT_EQ(qvttlResumeLog(log, e, 0, &truncation, 1), 1);
  qvttlFreeEntry(e);
  const std::string now = qvttlLogCurrentDirectory(log);
  EXPECT_NE(now, old);
  qvttlCloseLog(log);

  const std::vector<tltest::Record> oldRecords =
      tltest::readMain(tltest::readFile(logs + "/" + old + "/transactions.log")).records;
  ASSERT_GE(oldRecords.size(), 2u);
  EXPECT_EQ(oldRecords[oldRecords.size() - 2].text.rfind("\n--Stop:", 0), 0u);
  EXPECT_EQ(oldRecords.back().text.rfind("\n--Stat:", 0), 0u);
  bool prevOfSeven = false;
  for (const tltest::Record& r : tltest::readMain(tltest::readFile(logs + "/" + now + "/transactions.log")).records)
    prevOfSeven |= r.text.rfind("\n--Prev: 7 ", 0) == 0;
  EXPECT_TRUE(prevOfSeven);
}

// A rotation a crash interrupted: the newest generation is a folder without
// its file, holds half a header, or holds a whole header that the old
// file's "--Cont:" does not name yet. Start-up removes it and continues
// the old file; a generation the old file names stays and is continued.
TEST(LogStartupTest, UnfinishedRotationIsRemoved) {
  enum Kind { kFolderOnly, kHalfHeader, kNotNamed, kNamed };
  const struct Case {
    const char* name;
    Kind kind;
    bool kept;
  } cases[] = {{"folder without a file", kFolderOnly, false},
               {"half a header", kHalfHeader, false},
               {"whole header, not named", kNotNamed, false},
               {"whole header, named by --Cont:", kNamed, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    const std::string logs = dir.path();
    QVTTransactionLog* log = writerAfterThree(logs);
    const std::string old = logs + "/" + qvttlLogCurrentDirectory(log) + "/transactions.log";
    std::string newest = "L_2999_01_01-00_00_00";
    uint64_t oldEnd = 0;
    if (c.kind == kFolderOnly || c.kind == kHalfHeader) {
      ASSERT_TRUE(ksfMakeDirectory((logs + "/" + newest).c_str()));
      if (c.kind == kHalfHeader) {
        const std::string vers = tltest::controlRecord(qvttlVersText("7.2"));
        FILE* file = fopen((logs + "/" + newest + "/transactions.log").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(fwrite(vers.data(), 1, vers.size(), file), vers.size());
        fclose(file);
      }
    } else {
      // Where its last record ends (its zeros ahead are cut before "--Cont:").
      oldEnd = log->physical;
      qvttlNewLogDirectory(log);
      newest = qvttlLogCurrentDirectory(log);
    }
    qvttlCloseLog(log);
    if (c.kind == kNotNamed) {
      ASSERT_EQ(truncate(old.c_str(), off_t(oldEnd)), 0);
    }

    log = openWriter(logs, 3);
    uint32_t number = 0, truncation = 0;
    QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
    ASSERT_NE(e, nullptr) << log->errorCode;
    EXPECT_EQ(e->recordLength, 0u);
    EXPECT_EQ(qvttlResumeLog(log, e, 0, &truncation, 0), 1);
    qvttlFreeEntry(e);
    EXPECT_EQ(std::string(qvttlLogCurrentDirectory(log)), c.kept ? newest : std::string(old, logs.size() + 1, 21));
    ASSERT_EQ(commitNumber(log, 4), 1);
    qvttlCloseLog(log);
    EXPECT_EQ(tltest::exists(logs + "/" + newest), c.kept);
    EXPECT_EQ(loggedNumbers(logs), range(1, 4));
  }
}

// The database's number is not in the log (set by -transaction, or while
// logging was off). Where the log ended at the database's number before it
// was set, the chain is linked across the jump: read from an older copy, a
// roll-forward passes it and reaches the log's end. Where it did not, the
// break is recorded ("--SetT:", "--Stop:"): a roll-forward ends there and
// is told of the later generation it cannot reach. With no log there is
// nothing to end.
TEST(LogStartupTest, NumberNotInTheLogEndsTheChain) {
  const struct Case {
    const char* name;
    uint32_t logged;  // transactions 1 to logged in the log
    uint32_t before, number;
    int ended;
    std::vector<uint32_t> chain;  // read from the start, following the chain
    const char* endOfOld;         // the old file's end record
  } cases[] = {
      {"log ended where the database did", 3, 3, 20, 1, {1, 2, 3, 21}, "\n--Cont: "},
      {"database beyond the log", 3, 7, 7, 2, {1, 2, 3}, "\n--Stop: "},
      {"no log yet", 0, 7, 7, 0, {8}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    const std::string logs = dir.path();
    QVTTransactionLog* log = openWriter(logs, 0);
    for (uint32_t n = 1; n <= c.logged; n++) ASSERT_EQ(commitNumber(log, n), 1);
    const std::string old = c.logged ? qvttlLogCurrentDirectory(log) : "";
    qvttlCloseLog(log);

    log = openWriter(logs, c.number);
    EXPECT_EQ(qvttlEndChain(log, kId, nullptr, c.before, c.number), c.ended);
    ASSERT_EQ(commitNumber(log, c.number + 1), 1);
    qvttlCloseLog(log);
    EXPECT_EQ(loggedNumbers(logs), c.chain);
    if (!c.endOfOld) continue;
    const std::vector<tltest::Record> records =
        tltest::readMain(tltest::readFile(logs + "/" + old + "/transactions.log")).records;
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[records.size() - 3].text, "\n--SetT: " + std::to_string(c.number));
    EXPECT_EQ(records[records.size() - 2].text.rfind(c.endOfOld, 0), 0u);

    // A copy of the database at 2 rolled forward.
    log = openWriter(logs, 2);
    uint32_t number = 0;
    QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
    ASSERT_NE(e, nullptr);
    std::vector<uint32_t> replayed;
    while (e->recordLength != 0) {
      replayed.push_back(e->header.number);
      if (!qvttlSkipTransaction(e) || !qvttlReadEntry(e, 1)) break;
    }
    uint32_t after = 0, to = 0, last = 0;
    const bool linked = qvttlReaderVersionSwitch(e->reader, &after, &to) && !qvttlReaderStopped(e->reader);
    const std::string unreached = qvttlUnreachedGeneration(e, &last);
    if (c.ended == 1) {
      EXPECT_EQ(replayed, (std::vector<uint32_t>{3, 21}));
      EXPECT_TRUE(linked);
      EXPECT_EQ(after, 3u);
      EXPECT_EQ(to, 20u);
      EXPECT_EQ(unreached, "");
    } else {
      EXPECT_EQ(replayed, (std::vector<uint32_t>{3}));
      EXPECT_FALSE(linked);
      EXPECT_NE(unreached, "");
      EXPECT_EQ(last, c.number + 1);
    }
    qvttlCloseReader(e->reader);
    qvttlFreeEntry(e);
    qvttlCloseLog(log);

    // Looked up by the number after the switch's predecessor, the entry is
    // the first transaction after the jump.
    if (c.ended == 1) {
      log = openWriter(logs, 3);
      e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->header.number, 21u);
      qvttlCloseReader(e->reader);
      qvttlFreeEntry(e);
      qvttlCloseLog(log);
    }
  }
}

}  // namespace

// --- Zeros ahead of the writer's end ----------------------------------------------------------
namespace {

std::string mainOf(const std::string& logs, const std::string& generation) {
  return logs + "/" + generation + "/" + QVTLogMainName;
}

// Every generation's file is records to its last byte: no zeros, and a
// "--Stat:" trailer where the file was ended.
void expectNoZeros(const std::string& logs, const std::string& except = "") {
  for (const std::string& g : tltest::generations(logs)) {
    if (g == except) continue;
    const tltest::MainLog file = tltest::readMain(tltest::readFile(mainOf(logs, g)));
    EXPECT_FALSE(file.partial) << g;
    EXPECT_FALSE(file.badTrailer) << g;
  }
}

}  // namespace

// A file a writer ends, closes or leaves by a rotation has no zeros past
// its last record; while it is open it has them (else the test shows nothing).
TEST(LogChunks, FilesAtRestHaveNoZeros) {
  const struct Case {
    const char* name;
    void (*end)(QVTTransactionLog*);
    bool rotates;  // a new generation is open after end: the old ones are checked first
  } cases[] = {
      {"closed", [](QVTTransactionLog*) {}, false},
      {"stopped", [](QVTTransactionLog* log) { qvttlStopLog(log); }, false},
      {"rotated", [](QVTTransactionLog* log) { EXPECT_EQ(qvttlNewLogDirectory(log), 1); }, true},
      {"number set", [](QVTTransactionLog* log) { EXPECT_EQ(qvttlWriteSetVersion(log, 10), 1); }, true},
      {"break", [](QVTTransactionLog* log) { qvttlWriteBreak(log, 20); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    const std::string logs = dir.path();
    QVTTransactionLog* log = writerAfterThree(logs);
    const std::string first = qvttlLogCurrentDirectory(log);
    ASSERT_TRUE(tltest::readMain(tltest::readFile(mainOf(logs, first))).partial) << "no zeros ahead";
    c.end(log);
    if (c.rotates) expectNoZeros(logs, qvttlLogCurrentDirectory(log));
    qvttlCloseLog(log);
    expectNoZeros(logs);
    EXPECT_EQ(loggedNumbers(logs), range(1, 3));
  }
}

// What a crash leaves past the last synced record, over the zeros the
// writer kept ahead: start-up reads it as a torn tail, cuts the file back
// to its last whole transaction (synced) and continues there; the chain
// reads every kept transaction once, then the next one.
TEST(LogChunks, ZerosAheadAreCutAtStartUp) {
  enum Kind { kAfterLast, kAfterWholeTran, kAfterHeader };
  const struct Case {
    const char* name;
    Kind kind;
    uint32_t kept;        // the last transaction start-up keeps
    uint32_t truncation;  // what qvttlResumeLog reports as cut
  } cases[] = {
      {"zeros past the last whole transaction", kAfterLast, 3, 0},
      {"a whole --Tran: over zeros, its text not", kAfterWholeTran, 2, 2},
      {"a new generation's header over zeros, its first transaction not", kAfterHeader, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    const std::string logs = dir.path();
    QVTTransactionLog* log = writerAfterThree(logs);
    if (c.kind == kAfterHeader) {
      ASSERT_EQ(qvttlNewLogDirectory(log), 1);
      ASSERT_EQ(commitNumber(log, 4), 1);
    }
    const std::string generation = qvttlLogCurrentDirectory(log);
    const std::string path = mainOf(logs, generation);
    std::string image = tltest::readFile(path);
    qvttlCloseLog(log);
    const std::vector<tltest::Record> records = tltest::readMain(image).records;
    ASSERT_GE(records.size(), 4u);
    const tltest::Record& last = records.back();  // the last transaction's last data record
    size_t zerosFrom = size_t(last.offset + 4 + last.text.size());
    for (const tltest::Record& r : records) {
      if (c.kind == kAfterWholeTran && r.control && r.tag() == "\n--Tran: " && r.text.find(" 3 ") == 8)
        zerosFrom = size_t(r.offset + 4 + r.text.size());
      if (c.kind == kAfterHeader && r.control && r.tag() == "\n--Prev: ") zerosFrom = size_t(r.offset + 4 + r.text.size());
    }
    ASSERT_GT(image.size(), zerosFrom + 4) << "no zeros ahead";
    std::fill(image.begin() + std::ptrdiff_t(zerosFrom), image.end(), '\0');
    ASSERT_TRUE(tltest::writeFile(path, image));

    log = openWriter(logs, 0);
    uint32_t number = 0, truncation = 99;
    QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
    ASSERT_NE(e, nullptr) << log->errorCode;
    std::vector<uint32_t> replayed;
    while (e->recordLength != 0) {
      replayed.push_back(e->header.number);
      if (!qvttlSkipTransaction(e) || !qvttlReadEntry(e, 1)) break;
    }
    EXPECT_EQ(replayed, range(1, c.kept));
    EXPECT_EQ(qvttlResumeLog(log, e, 0, &truncation, 0), 1);
    qvttlFreeEntry(e);
    EXPECT_EQ(truncation, c.truncation);
    EXPECT_EQ(std::string(qvttlLogCurrentDirectory(log)), generation);
    expectNoZeros(logs);
    ASSERT_EQ(commitNumber(log, c.kept + 1), 1);
    qvttlCloseLog(log);
    EXPECT_EQ(loggedNumbers(logs), range(1, c.kept + 1));
    expectNoZeros(logs);
  }
}

// A reader following the log while the writer commits over its zeros and
// makes new chunks: it meets "not yet written" at the writer's end, never
// damage, and reads every transaction whole, once, in order.
TEST(LogChunks, FollowerReadsAcrossAChunkBoundary) {
  constexpr uint32_t kCount = 200;
  qvtest::TempDir dir;
  const std::string logs = dir.path();
  QVTTransactionLog* log = openWriter(logs, 0);
  log->chunkSize = 4096;  // a chunk every few commits
  auto statement = [](uint32_t n) { return "INSERT " + std::to_string(n) + " " + std::string(100 + n * 7 % 900, 'a' + char(n % 26)); };
  auto commit = [&](uint32_t n) {
    QVTTransactionLogFile* text = qvttlNewTransactionFile(log, n + 100);
    const std::string s = statement(n);
    qvttlWriteLog(text, s.data(), uint32_t(s.size()));
    return qvttlCommitLog(log, text, n, "2026-12-14 05:00:00");
  };
  ASSERT_EQ(commit(1), 1);
  std::atomic<bool> failed{false};
  std::vector<uint32_t> seen;
  std::thread follower([&] {
    QVTTransactionLogReader* r = qvttlOpenReader(logs.c_str(), nullptr);
    QVTLogReaderEntry* e = r ? qvttlOpenGeneration(r) : nullptr;
    while (e && seen.size() < kCount && !failed) {
      if (!qvttlReadEntry(e, 1)) {
        ADD_FAILURE() << "code " << r->errorCode << ": " << (qvttlReaderErrorText(r) ? qvttlReaderErrorText(r) : "");
        failed = true;
      } else if (e->recordLength == 0) {
        std::this_thread::yield();
      } else {
        const std::string record(reinterpret_cast<const char*>(e->record.data()), e->recordLength);
        EXPECT_EQ(record, statement(e->header.number));
        seen.push_back(e->header.number);
      }
    }
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  });
  bool zerosAhead = false;
  for (uint32_t n = 2; n <= kCount && !failed; n++) {
    EXPECT_EQ(commit(n), 1);
    zerosAhead |= log->allocated > log->physical;
  }
  follower.join();
  EXPECT_TRUE(zerosAhead);
  EXPECT_EQ(seen, range(1, kCount));
  qvttlCloseLog(log);
}
