// Commit rate of one-statement transactions with the transaction log synced
// per commit, all in one folder under the working directory, in one run:
// - Log/writer: the log writer appends a transaction (a "--Tran:" record
//   and one ~60-byte statement) and syncs "transactions.log";
//   baseline Log/raw_write_fdatasync: write() of the same bytes, then fdatasync().
// - Commit/whole: a storage transaction that writes 64 bytes of a file,
//   committed through the storage system with the log hook (data files,
//   log, description), from 1 and 8 threads, each on its own file;
//   baseline Commit/sqlite_wal_full: SQLite in WAL mode, synchronous=FULL,
//   one INSERT of the same statement size per transaction.
// Syncs per commit: ours counted beneath the log's file calls plus the
// storage driver's count; SQLite's through a VFS wrapper counting xSync.
// hook_share: the part of a commit's time spent in the log hook, which runs
// holding the storage system mutex.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "IOSystem.h"
#include "IODriver.h"
#include "KSFile.h"
#include "QVTDatabase.h"
#include "QVTLogWriter.h"
#include "QVTTransaction.h"

namespace {

const uint32_t kId[3] = {1, 2, 3};
// 63 bytes of text. Both of our benchmarks log it and recordBytes() counts its length, so changing
// it changes the raw baseline's write size too, but not SQLite's row, which has its own text.
const std::string kStatement = "INSERT INTO ORDERS VALUES (1234567, 'Quernvale', 42.50, 'open')";

// The static is initialised once, even when threads race to it, so all benchmarks share one
// folder. mkdtemp() fills in the X's in place, hence the writable array, and the name is copied
// out before that array goes. The path is relative: the working directory must not change before
// main() removes the folder.
std::string folder() {
  static std::string made = [] {
    char pattern[] = "bench_transaction_logXXXXXX";
    const char* name = mkdtemp(pattern);
    if (!name) abort();
    return std::string(name);
  }();
  return made;
}

// Atomic because the eight-thread run may sync from several threads. File and folder syncs add to
// the same count, and each is counted before the call, so a failing sync counts too.
std::atomic<uint64_t> logSyncs{0};
int countedSync(int descriptor) {
  logSyncs++;
  return ksfSync(descriptor);
}
int countedFolderSync(const char* path) {
  logSyncs++;
  return ksfSyncDirectory(path);
}
// The entries are positional and must keep the order of QVTLogFileCalls' members. Two slots count
// their syncs; the lambdas only fix ksfOpen's extra arguments, since those slots take just a path.
// main() hands out a pointer to this table, so it must stay alive for the whole run.
const QVTLogFileCalls countedCalls = {[](const char* p) { return ksfOpen(p, 0, 1); },
                                      ksfOpenAppend,
                                      [](const char* p) { return ksfOpen(p, 1, 0); },
                                      ksfWrite,
                                      ksfRead,
                                      ksfFileSize,
                                      countedSync,
                                      ksfClose,
                                      ksfRename,
                                      ksfMakeDirectory,
                                      countedFolderSync,
                                      ksfRemoveFile,
                                      ksfExists,
                                      qvttlCutLogFile,
                                      qvttlDuplicateLogFile,
                                      qvttlWriteLogFileAt};

// The benchmark library may call this several times while it settles on an iteration count. Each
// call therefore opens its own log and removes the directory at the end, so the next call starts
// from an empty one.
void LogWriter(benchmark::State& state) {
  const std::string dir = folder() + "/writer";
  ksfMakeDirectory(dir.c_str());
  QVTTransactionLog* log =
      qvttlOpenLog(kId, "Sales.qv", "host", "7.2", 0, nullptr, 0, nullptr, dir.c_str(), 1, ~uint64_t(0));
  uint32_t number = 1;
  // Read after the log is opened, and used before it is closed, so syncs made by opening and
  // closing stay out of the per-commit figure.
  const uint64_t before = logSyncs;
  for (auto _ : state) {
    QVTTransactionLogFile* text = qvttlNewTransactionFile(log, number);
    qvttlWriteLog(text, kStatement.data(), uint32_t(kStatement.size()));
    // The commit gets the same number as the transaction file above, and only then does it
    // advance: 1 for both calls in the first pass, 2 in the second.
    qvttlCommitLog(log, text, number++, "2026-12-14 03:00:00");
  }
  state.counters["syncs_per_commit"] = double(logSyncs - before) / double(std::max<int64_t>(1, state.iterations()));
  state.SetItemsProcessed(int64_t(state.iterations()));
  qvttlCloseLog(log);
  ksfRemoveDirectory(dir.c_str(), 1, 1);
}

// The bytes one logged transaction puts in the main log.
size_t recordBytes() {
  // Only the lengths matter, so the digits are samples of typical width: 4 + 78 + 4 + 63 = 149
  // bytes a transaction.
  return 4 + std::string("\n--Tran: 1234 2026-12-14-03:00:00 1234 68 68 0 123456 -1,(Null),(Null),(Null)\n").size() +
         4 + kStatement.size();
}

// The descriptor's position advances with each write, so the file grows as a log does, and
// fdatasync() must also make the new file size durable, not just the data.
void RawWriteFdatasync(benchmark::State& state) {
  const std::string path = folder() + "/raw.log";
  const int file = ksfOpen(path.c_str(), 0, 1);
  const std::string bytes(recordBytes(), 'r');
  for (auto _ : state) {
    // A short write counts as a failure, and the sync is then not attempted.
    if (write(file, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || fdatasync(file) != 0)
      state.SkipWithError("write failed");
  }
  state.counters["syncs_per_commit"] = 1;
  state.SetItemsProcessed(int64_t(state.iterations()));
  close(file);
  unlink(path.c_str());
}

// --- Whole commits -------------------------------------------------------------------------

struct Whole {
  IOSystem* system;
  QVTDatabase* database;
  // Indexed by the benchmark's thread index, so there must be at least as many files as the
  // largest Threads() count below.
  std::vector<IOFile*> files;
  // Nanoseconds summed over all threads. Hook time lies inside commit time, so the quotient of the
  // two is a share.
  std::atomic<uint64_t> hookNs{0}, commitNs{0};
};
// Made once and kept for both thread counts. It is global because timedHook's context argument is
// already taken by the transaction.
Whole* whole = nullptr;
std::once_flag wholeMade;

int timedHook(void* context, uint32_t version, uint8_t* phaseContext, uint32_t size) {
  const auto start = std::chrono::steady_clock::now();
  const int result = qvtLogCommitHook(context, version, phaseContext, size);
  whole->hookNs += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return result;
}

// The files are filled and committed before the log is opened, and without the log hook, so this
// setup leaves no record in the measured log.
void makeWhole() {
  whole = new Whole;
  const std::string path = folder() + "/Sales";
  char* message = nullptr;
  whole->system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &message);
  if (!whole->system) abort();
  IOTransaction* setup = IONewTransaction(whole->system);
  // 65,536 bytes hold 1,024 rows of 64 bytes, more than the 1,000 row positions WholeCommit
  // writes, so the measured writes overwrite existing data and never extend a file.
  std::vector<char> fill(65536, 'x');
  for (int i = 0; i < 8; i++) {
    IOFile* file = IOCreateFile(setup, 1, 0);
    IOWrite(file, 0, fill.data(), fill.size());
    whole->files.push_back(file);
  }
  IOCommitTransaction(setup, 1);
  whole->database = qvtNewDatabase(whole->system, QVTAccessReadWrite);
  const std::string logs = folder() + "/logs";
  ksfMakeDirectory(logs.c_str());
  whole->database->log = qvttlOpenLog(kId, "Sales.qv", "host", "7.2", 0, IOPhaseContext(whole->system), 32,
                                      nullptr, logs.c_str(), 1, ~uint64_t(0));
}

void WholeCommit(benchmark::State& state) {
  // The benchmark's own threads become foundation threads: the systems
  // lock names its owner by them.
  if (!ksthCurrent()) ksthInitializeMain();
  // All threads arrive here at once: one builds the shared state while the others wait for it. It
  // comes after the thread setup above because building it already uses the storage system.
  std::call_once(wholeMade, makeWhole);
  IOFile* file = whole->files[size_t(state.thread_index())];
  std::vector<char> row(64, 'c');
  // The library holds every thread at the start of the loop until all have arrived, so thread 0's
  // readings here precede every measured commit. For the same reason it does no harm that each
  // thread zeroes the shared sums below.
  const uint64_t logBefore = logSyncs, driverBefore = whole->system->driver->syncs;
  whole->hookNs = 0;
  whole->commitNs = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    QVTTransaction* t = qvtBeginTransaction(whole->database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr,
                                            nullptr);
    // Must come before the phased commit, whose hook receives this transaction as its context and
    // logs the text it carries.
    qvtLogStatement(t, kStatement.data(), uint32_t(kStatement.size()));
    IOTransaction* storage = IONewTransaction(whole->system);
    // IOWrite() below names only the file, not a transaction, so the file has to be connected to
    // this pass's storage transaction first.
    if (IOConnect(storage, file) != 1) state.SkipWithError("connect failed");
    row[0] = char(n++);
    // n was already advanced above: the first pass writes at 64, the 1,000th at 0. The highest
    // offset is 999 * 64 = 63,936, so a row ends at 64,000 at the latest.
    IOWrite(file, (n % 1000) * 64, row.data(), row.size());
    if (IOPhasedCommit(storage, 1, t, timedHook, qvtLogCommitDone) == 0) state.SkipWithError("nothing committed");
    qvtRollbackTransaction(t);  // the carrier of the log text; its storage work is done
    whole->commitNs += uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // The library adds up a counter over the threads, so one thread alone reports these totals.
  // iterations() is per thread: 1,000 passes on 8 threads are 8,000 commits.
  if (state.thread_index() == 0) {
    const double commits = double(std::max<int64_t>(1, state.iterations())) * state.threads();
    // A driver sync weighs as two: 10 commits with 10 log syncs and a driver count of 10 give (10
    // + 20) / 10 = 3.
    state.counters["syncs_per_commit"] =
        double(logSyncs - logBefore + 2 * (whole->system->driver->syncs - driverBefore)) / commits;
    state.counters["hook_share"] = double(whole->hookNs) / double(std::max<uint64_t>(1, whole->commitNs));
  }
}

// --- SQLite ---------------------------------------------------------------------------------

uint64_t sqliteSyncs = 0;
// Also serves as the mark that the counting VFS is registered.
sqlite3_vfs* defaultVfs = nullptr;
// One table shared by all files opened through the wrapper. Each function looks up the real file's
// own methods, so only iVersion is taken over from the file opened last.
sqlite3_io_methods countedMethods;
struct CountedFile {
  // Must stay the first member: SQLite knows the block only as a sqlite3_file, and the casts below
  // rely on both having the same address.
  sqlite3_file base;
  sqlite3_file* real;
};
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }
int countedSqliteSync(sqlite3_file* f, int flags) {
  sqliteSyncs++;
  return real(f)->pMethods->xSync(real(f), flags);
}
int countedOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
  auto* counted = reinterpret_cast<CountedFile*>(file);
  // SQLite allocates szOsFile bytes per file, which registerCountingVfs() enlarged, so the real
  // file's structure fits directly behind this one and needs no allocation of its own.
  counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
  const int rc = defaultVfs->xOpen(defaultVfs, name, counted->real, flags, out);
  (void)vfs;
  if (rc != SQLITE_OK || !counted->real->pMethods) {
    // A null pMethods tells SQLite that there is no open file here to close.
    file->pMethods = nullptr;
    return rc;
  }
  // The copy keeps iVersion, by which SQLite decides whether it may call the shared memory and
  // fetch methods; every function pointer is then replaced.
  countedMethods = *counted->real->pMethods;
  countedMethods.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
  countedMethods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
  countedMethods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); };
  countedMethods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
  countedMethods.xSync = countedSqliteSync;
  countedMethods.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
  countedMethods.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
  countedMethods.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
  countedMethods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
  countedMethods.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
  countedMethods.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
  countedMethods.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
  countedMethods.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** a) { return real(f)->pMethods->xShmMap(real(f), p, s, e, a); };
  countedMethods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
  countedMethods.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
  countedMethods.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
  countedMethods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int a, void** p) { return real(f)->pMethods->xFetch(real(f), o, a, p); };
  countedMethods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
  file->pMethods = &countedMethods;
  return rc;
}

// Runs on every call of SQLiteWal, but registers once; a second pass would find the wrapper as the
// default and wrap it in itself. The structure is static because SQLite keeps the pointer.
void registerCountingVfs() {
  static sqlite3_vfs counting;
  if (defaultVfs) return;
  defaultVfs = sqlite3_vfs_find(nullptr);
  counting = *defaultVfs;
  counting.zName = "counting";
  counting.szOsFile = int(sizeof(CountedFile)) + defaultVfs->szOsFile;
  counting.xOpen = countedOpen;
  // The 1 makes it the default VFS, which is how sqlite3_open() comes to use it without naming it.
  sqlite3_vfs_register(&counting, 1);
}

void SQLiteWal(benchmark::State& state) {
  const std::string path = folder() + "/sqlite.db";
  unlink(path.c_str());
  registerCountingVfs();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("cannot open SQLite");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE orders(id INTEGER, name TEXT, amount REAL, state TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO orders VALUES(?, 'Quernvale', 42.50, 'open')", -1, &insert, nullptr);
  const uint64_t before = sqliteSyncs;
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(insert, 1, n++);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    // With no BEGIN, each completed step is a transaction of its own. The reset is needed before
    // the next bind, which SQLite refuses on a statement that has not been reset.
    sqlite3_reset(insert);
  }
  state.counters["syncs_per_commit"] = double(sqliteSyncs - before) / double(std::max<int64_t>(1, state.iterations()));
  state.SetItemsProcessed(int64_t(state.iterations()));
  sqlite3_finalize(insert);
  sqlite3_close(db);
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
}

// Interleaved: each figure runs right after or before its baseline.
BENCHMARK(RawWriteFdatasync)->Name("Log/raw_write_fdatasync")->MinTime(1.0)->UseRealTime();
// Real time, because a commit mostly waits for the disk and CPU time would leave that wait out.
BENCHMARK(LogWriter)->Name("Log/writer")->MinTime(1.0)->UseRealTime();
BENCHMARK(SQLiteWal)->Name("Commit/sqlite_wal_full")->MinTime(1.0)->UseRealTime();
BENCHMARK(WholeCommit)->Name("Commit/whole")->MinTime(1.0)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  // Must precede the first qvttlOpenLog(), so that the logs' syncs go through the counting calls.
  qvttlSetFileCalls(&countedCalls);
  // The library appends these settings to each benchmark's name. The pairs below are matched by
  // full name, so changing MinTime, UseRealTime or Threads above means changing these strings.
  const std::string r = "/min_time:1.000/real_time";
  int result = qvbench::Main(
      argc, argv,
      {{"log write+sync vs raw write+fdatasync", "Log/writer" + r, "Log/raw_write_fdatasync" + r},
       {"whole commit, 1 thread vs SQLite WAL FULL", "Commit/whole" + r + "/threads:1", "Commit/sqlite_wal_full" + r},
       {"whole commit, 8 threads vs 1 thread", "Commit/whole" + r + "/threads:8", "Commit/whole" + r + "/threads:1"}});
  ksfRemoveDirectory(folder().c_str(), 1, 1);
  return result;
}
