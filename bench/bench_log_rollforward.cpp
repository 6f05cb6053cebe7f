// Roll-forward from a transaction log, in one run:
// - Roll/log_layer: the start-up's way through a log of 200,000 logged
//   two-statement transactions over several generations: the entry found
//   for a new database (qvttlOpenForRollForward), then every statement
//   handed out (qvttlNextStatement, qvttlReadEntry with follow) to a replay
//   that does nothing; baseline Roll/plain_read: read() of the same
//   "transactions.log" files into a 1 MiB buffer. Bytes of the files a
//   second; the files stay in the page cache.
// - Commit/replay: 1,000 logged transactions rolled forward into a new
//   database through the table calls (one row inserted each, the reader
//   installed so that each commit records its position), the storage
//   description synced once at the end; baseline Commit/original: the same
//   1,000 transactions committed with logging on, each synced in the log.
//   Wall time, since both wait on the disk.
// The 200,000-transaction log is written once before the runs with syncs
// left out: the writer's durability is another benchmark's subject.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "BenchTiming.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTKinds.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// Two logs are built once by setUp under one work folder: a large one written straight through the
// log writer, and a small one produced by a real database. LogLayer and PlainRead both go through
// the large log and share mainLogs and logBytes, so their byte rates have the same base. Replay
// rolls the small log into a new database, while Original commits the same inserts into a log of
// its own. The databases counter gives every database its own folder, and main removes the whole
// work folder at the end.
const uint32_t kId[3] = {1, 2, 3};
constexpr uint32_t kLogged = 200000;
constexpr uint32_t kReplayed = 1000;
// This is 8,388,608, which fits the uint32_t cast used for qvtSetLogLimit. Two 63-byte statements
// in 200,000 transactions come to 25,200,000 bytes of text, about three times as much, so the big
// log spreads over several generations.
constexpr uint64_t kLogLimit = 8u << 20;
const std::string kStatement = "INSERT INTO ORDERS VALUES (1234567, 'Quernvale', 42.50, 'open')";
constexpr uint32_t kIntType = 2, kCharType = 9;

// Reports success without touching the disk; 1 is the success value here.
int noSync(int) { return 1; }
int noFolderSync(const char*) { return 1; }
int openCreate(const char* p) { return ksfOpen(p, 0, 1); }
int openRead(const char* p) { return ksfOpen(p, 1, 0); }
// The entries are matched by position, so their order must follow the fields of QVTLogFileCalls.
// Only the two sync slots differ in effect from real file work.
const QVTLogFileCalls unsyncedCalls = {openCreate, ksfOpenAppend, openRead,         ksfWrite,     ksfRead,
                                       ksfFileSize, noSync,       ksfClose,         ksfRename,    ksfMakeDirectory,
                                       noFolderSync, ksfRemoveFile, ksfExists, qvttlCutLogFile,
                                       qvttlDuplicateLogFile, qvttlWriteLogFileAt};

std::string work, bigLog, replayLog;
std::vector<std::string> mainLogs;
uint64_t logBytes = 0;

QVTTransactionLog* openWriter(const std::string& folder, uint32_t last) {
  return qvttlOpenLog(kId, "Sales.qv", "host", "7.2", last, nullptr, 0, nullptr, folder.c_str(), 0, kLogLimit);
}

// The unsynced calls are installed only while this log is written. They are taken out again before
// writeReplayLog and the benchmarks run, since Commit/original has to pay for its syncs.
void writeBigLog() {
  qvttlSetFileCalls(&unsyncedCalls);
  QVTTransactionLog* log = openWriter(bigLog, 0);
  if (!log) abort();
  for (uint32_t n = 1; n <= kLogged; n++) {
    QVTTransactionLogFile* text = qvttlNewTransactionFile(log, n);
    qvttlWriteLog(text, kStatement.data(), uint32_t(kStatement.size()));
    qvttlWriteLog(text, kStatement.data(), uint32_t(kStatement.size()));
    if (qvttlCommitLog(log, text, n, "2026-12-14 05:00:00") != 1) abort();
  }
  qvttlCloseLog(log);
  qvttlSetFileCalls(nullptr);
  QVTTransactionLogReader* r = qvttlOpenReader(bigLog.c_str(), nullptr);
  // With fewer than two generations the roll-forward would never cross from one to the next, so
  // such a log is refused.
  if (!r || r->generations.size() < 2) abort();
  for (const std::string& g : r->generations) {
    // The same list of paths gives both the byte total here and the files PlainRead opens, so its
    // short-read check compares like with like.
    mainLogs.push_back(bigLog + "/" + g + "/" + QVTLogMainName);
    const int file = ksfOpen(mainLogs.back().c_str(), 1, 0);
    logBytes += uint64_t(ksfFileSize(file));
    ksfClose(file);
  }
  qvttlCloseReader(r);
}

// --- A database with one table (INT, CHAR(20)) ------------------------------------------------

struct Bench {
  std::string folder;
  QVTDatabase* database = nullptr;
  uint32_t table = 0;
};

QVTTransaction* begin(QVTDatabase* database) {
  return qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
}

void insert(QVTTableHandle* h, uint32_t i) {
  QVTRow* row = qvtInsertRow(h);
  uint8_t number[4];
  // The integer is stored high byte first: 1000 becomes 00 00 03 E8.
  store_be32(number, i);
  qvtSetColumnValue(row, 0, number, 4);
  qvtSetColumnValue(row, 1, "Quernvale", 9);
  qvtReleaseRow(row);
}

// The count names the folder, so callers pass databases++ and never reuse a number.
Bench newDatabase(int count) {
  Bench b;
  b.folder = work + "/db" + std::to_string(count);
  ksfMakeDirectory(b.folder.c_str());
  char* message = nullptr;
  b.database = qvtCreateDatabase((b.folder + "/Sales").c_str(), nullptr, 0, &message);
  if (!b.database) abort();
  QVTRowLayout* layout = qvtNewRowLayout(2, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, kIntType);
  qvtSetLayoutColumn(layout, 1, 20, 0, QVTStorageInRow, kCharType);
  QVTTransaction* t = begin(b.database);
  QVTTableHandle* h = qvtCreateTable(t, layout, 0, 0, 0, 0, 0);
  if (!h) abort();
  // The id is kept rather than the handle, because later transactions open the table again by its
  // id.
  b.table = h->tableId;
  if (qvtCommitTransaction(t) != 0) abort();
  return b;
}

// The database is released before its folder is deleted, so no open database is left over removed
// files.
void dropDatabase(Bench& b) {
  qvtReleaseDatabase(b.database);
  ksfRemoveDirectory(b.folder.c_str(), 1, 1);
}

// Commits count logged one-row transactions.
void commitLogged(QVTDatabase* database, uint32_t table, uint32_t count) {
  for (uint32_t i = 1; i <= count; i++) {
    QVTTransaction* t = begin(database);
    insert(qvtOpenTable(t, table, 1), i);
    // Transaction 17 logs "INSERT 17". Replay parses exactly this form, so the two must change
    // together.
    const std::string text = "INSERT " + std::to_string(i);
    qvtLogStatement(t, text.data(), uint32_t(text.size()));
    if (qvtCommitTransaction(t) != 0) abort();
  }
}

// Never reset, because the benchmark library may call a function more than once and each call
// needs a fresh folder.
int databases = 0;

// The table is created before logging starts, so the log holds only the inserts. Replay therefore
// needs a database that already has the same table, which newDatabase provides.
void writeReplayLog() {
  Bench b = newDatabase(databases++);
  qvtSetLogLimit(b.database, uint32_t(kLogLimit));
  if (!qvtStartTransactionLogging(b.database, "host", replayLog.c_str(), "Sales", "7.2")) abort();
  commitLogged(b.database, b.table, kReplayed);
  qvtStopTransactionLogging(b.database);
  dropDatabase(b);
}

void setUp() {
  work = qvbench::makeWorkFolder("bench_log_rollforward.");
  bigLog = work + "/big";
  replayLog = work + "/replay";
  // Both log folders are made before the writers that use them run.
  ksfMakeDirectory(bigLog.c_str());
  ksfMakeDirectory(replayLog.c_str());
  writeBigLog();
  writeReplayLog();
}

// --- The pairs ----------------------------------------------------------------------------------

void LogLayer(benchmark::State& state) {
  uint64_t statements = 0;
  for (auto _ : state) {
    // Opening and closing the writer and reader is inside the timed loop, so the rate includes the
    // start-up cost of each pass.
    QVTTransactionLog* writer = openWriter(bigLog, 0);
    uint32_t number = 0;
    QVTLogReaderEntry* e = qvttlOpenForRollForward(writer, kId, nullptr, &number, 1);
    if (!e) state.SkipWithError("no roll-forward entry");
    uint32_t last = 0;
    while (e && e->recordLength != 0) {
      // The entry already holds a transaction's first statement on arrival, so it is counted
      // before asking for the next. With two statements per transaction, a full pass counts
      // 400,000.
      do statements++;
      while (qvttlNextStatement(e) && e->recordLength != 0);
      // The number is saved before qvttlReadEntry moves the entry on; after the loop it shows
      // whether the walk got to transaction 200,000.
      last = e->header.number;
      if (!qvttlReadEntry(e, 1)) break;
    }
    if (last != kLogged) state.SkipWithError("did not reach the last transaction");
    // The reader is reached through the entry, so it is closed before the entry is freed.
    if (e) qvttlCloseReader(e->reader);
    qvttlFreeEntry(e);
    qvttlCloseLog(writer);
  }
  benchmark::DoNotOptimize(statements);
  state.SetBytesProcessed(int64_t(state.iterations() * logBytes));
}

void PlainRead(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  uint64_t sum = 0;
  for (auto _ : state) {
    uint64_t total = 0;
    for (const std::string& path : mainLogs) {
      const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = read(file, buffer.data(), buffer.size())) > 0;) {
        total += uint64_t(n);
        // One byte of each chunk goes into a sum that is handed to DoNotOptimize, so the data read
        // has a visible use at almost no cost.
        sum += uint8_t(buffer[size_t(n) - 1]);
      }
      close(file);
    }
    if (total != logBytes) state.SkipWithError("short read");
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(int64_t(state.iterations() * logBytes));
}

void Original(benchmark::State& state) {
  for (auto _ : state) {
    // Creating the database and starting its log are left out of the time; only the 1,000 commits
    // are measured.
    state.PauseTiming();
    Bench b = newDatabase(databases++);
    const std::string logs = b.folder + "/logs";
    ksfMakeDirectory(logs.c_str());
    qvtSetLogLimit(b.database, uint32_t(kLogLimit));
    if (!qvtStartTransactionLogging(b.database, "host", logs.c_str(), "Sales", "7.2")) abort();
    state.ResumeTiming();
    commitLogged(b.database, b.table, kReplayed);
    state.PauseTiming();
    dropDatabase(b);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kReplayed));
}

void Replay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Bench b = newDatabase(databases++);
    // Gives the new database a log over the folder written by writeReplayLog, from which the
    // reader is opened below.
    if (!qvtCreateTransactionLog(b.database, "host", replayLog.c_str(), "Sales", "7.2", 0)) abort();
    state.ResumeTiming();
    uint32_t number = 0;
    QVTLogReaderEntry* e = qvtOpenLogReader(b.database, nullptr, &number, 1);
    if (!e) abort();
    // With synced commits off, the replay relies on the one IOSyncSystem call after the loop,
    // which is still inside the timed part.
    qvtSetSyncCommit(b.database, 0);
    // The reader takes the log's place during the replay; the detached log is kept in order to be
    // attached again afterwards.
    QVTTransactionLog* log = qvtDetachTransactionLog(b.database, qvttlEntryReader(e), 1);
    uint32_t last = 0;
    while (e->recordLength != 0) {
      QVTTransaction* t = begin(b.database);
      QVTTableHandle* h = qvtOpenTable(t, b.table, 1);
      // All statements of one logged transaction go into one new transaction, so commits fall at
      // the same points as in the original run.
      do {
        unsigned i = 0;
        if (sscanf(reinterpret_cast<const char*>(e->record.data()), "INSERT %u", &i) != 1) abort();
        insert(h, i);
      } while (qvttlNextStatement(e) && e->recordLength != 0);
      last = e->header.number;
      if (qvtCommitTransaction(t) != 0) abort();
      if (!qvttlReadEntry(e, 1)) break;
    }
    IOSyncSystem(b.database->system);
    qvtAttachTransactionLog(b.database, log);
    if (last != kReplayed) state.SkipWithError("did not reach the last transaction");
    state.PauseTiming();
    qvttlCloseReader(e->reader);
    qvttlFreeEntry(e);
    // The log attached again above is detached once more and closed here, before the database it
    // belonged to is dropped.
    qvttlCloseLog(qvtDetachTransactionLog(b.database, nullptr, 1));
    dropDatabase(b);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kReplayed));
}

BENCHMARK(PlainRead)->Name("Roll/plain_read")->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(LogLayer)->Name("Roll/log_layer")->Unit(benchmark::kMillisecond)->MinTime(0.5);
// A single iteration is enough, as it already covers 1,000 commits. Iterations and UseRealTime
// also add "/iterations:1/real_time" to the name, which main has to spell out.
BENCHMARK(Original)->Name("Commit/original")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Replay)->Name("Commit/replay")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // MinTime(0.5) adds this suffix to the registered names, so a change there must be repeated here
  // or the pair is not found.
  const std::string t = "/min_time:0.500";
  const int result = qvbench::Main(
      argc, argv,
      {{"roll-forward reading: log layer vs plain read()", "Roll/log_layer" + t, "Roll/plain_read" + t},
       {"1,000 transactions: replay vs original commits", "Commit/replay/iterations:1/real_time",
        "Commit/original/iterations:1/real_time", true}},
      setUp);
  ksfRemoveDirectory(work.c_str(), 1, 1);
  return result;
}
