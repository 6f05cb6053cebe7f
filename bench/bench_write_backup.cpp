// WRITE BACKUP of a committed database of 1M sales rows (the backup stream
// into a file, synced, as the statement writes it) at compression levels 0
// and 6, beside SQLite's online backup (sqlite3_backup_step(-1) into a new
// file, synchronous FULL) of an SQLite file holding the same rows, and
// beside a plain copy of our database file (read, write, sync). The sides
// run interleaved, rounds times each; figures are the median wall time,
// the CPU of every thread of the process and MB/s of the database file.
// Rows: QV_BENCH_ROWS (default 1000000); rounds: QV_BENCH_ROUNDS (3).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSalesRows.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTKinds.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// Ends the process with status 1, so the code after a failed check needs no error path; the
// cleanup at the end of main is then not reached.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_write_backup: %s\n", what);
  std::exit(1);
}

// Unset, non-numeric, zero and negative values all give the fallback, so rounds is at least 1 and
// the medians have a sample. Trailing text is ignored: "12x" gives 12.
int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// Only the difference of two readings means anything; the steady clock does not jump when the
// system time is set.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be examined counts as 0 bytes, the same as an empty one.
uint64_t fileBytes(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 ? uint64_t(s.st_size) : 0;
}

// The sink qvtBackupDatabase writes through, also used by copyFile. user points to an int
// descriptor. Returns length once all bytes are written, or 0 on failure.
int64_t toFile(void* user, const void* bytes, int64_t length) {
  const int fd = *static_cast<int*>(user);
  const auto* at = static_cast<const uint8_t*>(bytes);
  for (int64_t left = length; left > 0;) {
    const ssize_t n = write(fd, at, size_t(left));
    // A write may take only part: of 1000 bytes it may accept 600, and the next pass offers the
    // other 400. A result of 0 counts as failure too, since left would never shrink.
    if (n <= 0) return 0;
    at += n;
    left -= n;
  }
  return length;
}

struct Sample {
  double wall;
  double cpu;
};

// Runs work once. The CPU reading covers the whole process, so with several threads busy cpu can
// exceed wall.
template <typename Work>
Sample measure(Work work) {
  const double wall = wallSeconds(), cpu = qvbench::processCpuSeconds();
  work();
  return {wallSeconds() - wall, qvbench::processCpuSeconds() - cpu};
}

// Our backup into a new file, synced; its size for the check.
uint64_t ourBackup(QVTDatabase* database, const std::string& path, int level) {
  // O_EXCL refuses an existing name, so each round must pass a new path.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create the backup file");
  // toFile reads the descriptor through a pointer to non-const, hence this copy, which outlives
  // the call.
  int descriptor = fd;
  if (qvtBackupDatabase(database, &descriptor, toFile, 0, "bench", level, nullptr) != 1) die("backup failed");
  // The sync happens inside the measured work, so the time includes getting the data to disk, as
  // in copyFile.
  if (fsync(fd) != 0 || close(fd) != 0) die("backup sync failed");
  return fileBytes(path);
}

void sqliteBackup(sqlite3* source, const std::string& path) {
  sqlite3* target = nullptr;
  if (sqlite3_open(path.c_str(), &target) != SQLITE_OK) die("cannot open the SQLite target");
  // The setting belongs to this connection, so it has to be made before the backup writes through
  // it.
  qvbench::sqliteExec(target, "PRAGMA synchronous=FULL");
  sqlite3_backup* b = sqlite3_backup_init(target, "main", source, "main");
  // One step of -1 copies all remaining pages. The finish frees the backup object and has to come
  // before target is closed.
  if (!b || sqlite3_backup_step(b, -1) != SQLITE_DONE || sqlite3_backup_finish(b) != SQLITE_OK)
    die("SQLite backup failed");
  sqlite3_close(target);
}

void copyFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) die("cannot open the copy");
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) die("copy read failed");
    if (n == 0) break;
    if (toFile(&out, buffer.data(), n) != n) die("copy write failed");
  }
  if (fsync(out) != 0 || close(out) != 0 || close(in) != 0) die("copy sync failed");
}

// Wall and CPU medians are taken separately and may come from different rounds: (3, 5), (4, 9),
// (5, 6) give wall 4 and CPU 6.
double medianOf(std::vector<Sample> samples, bool cpu) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(cpu ? s.cpu : s.wall);
  return qvbench::median(values);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const uint32_t rows = uint32_t(envInt("QV_BENCH_ROWS", 1000000));
  const int rounds = envInt("QV_BENCH_ROUNDS", 3);
  const std::string folder = qvbench::makeWorkFolder("bench_write_backup.");
  std::printf("load before: %s\n", qvbench::machineLoad().c_str());
  // Shows the load line before the long fill even when stdout is a buffered pipe.
  std::fflush(stdout);

  // Our database: one table of the sales rows, committed.
  const std::string ourPath = folder + "/Sales";
  char* message = nullptr;
  IOSystem* system = ioCreateSystem(ourPath.c_str(), IOServerUserMagic, nullptr, 0, &message);
  if (!system) die(message ? message : "cannot create the database");
  QVTDatabase* database = qvtNewDatabase(system, QVTAccessReadWrite);
  QVTTransaction* t = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* h = qvtCreateTable(t, qvbench::salesLayout(), 0, 0, 0, 0, 0);
  if (!h) die("cannot create the table");
  // Row contents depend only on i, which lets the SQLite fill below produce the same rows from the
  // same numbers.
  for (uint32_t i = 0; i < rows; ++i) qvbench::insertSalesRow(h, i);
  if (qvtCommitTransaction(t) != 0) die("commit failed");

  // SQLite's file with the same rows.
  const std::string sqlitePath = folder + "/sales.sqlite";
  sqlite3* source = nullptr;
  if (sqlite3_open(sqlitePath.c_str(), &source) != SQLITE_OK) die("cannot open SQLite");
  qvbench::sqliteExec(source, "CREATE TABLE sales (number INT, name VARCHAR(100), grp CHAR(20))");
  // One transaction around all inserts; otherwise each would commit, and sync, by itself.
  qvbench::sqliteExec(source, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(source, "INSERT INTO sales VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (uint32_t i = 0; i < rows; ++i) {
    // SQLITE_STATIC makes SQLite keep pointers into v instead of copying, so v must live until the
    // step is done.
    const qvbench::SalesValues v(i);
    sqlite3_bind_int(insert, 1, int(i));
    sqlite3_bind_text(insert, 2, v.name, int(v.nameLength), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, v.group, int(v.groupLength), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die("SQLite insert failed");
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(source, "COMMIT");

  std::vector<Sample> level0, level6, lite, copy;
  uint64_t size0 = 0, size6 = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r);
    level0.push_back(measure([&] { size0 = ourBackup(database, folder + "/b0." + n, 0); }));
    lite.push_back(measure([&] { sqliteBackup(source, folder + "/s." + n); }));
    copy.push_back(measure([&] { copyFile(ourPath, folder + "/c." + n); }));
    level6.push_back(measure([&] { size6 = ourBackup(database, folder + "/b6." + n, 6); }));
    // Deleting outside measure keeps it out of the times, and disk use stays at one round's four
    // files.
    for (const char* prefix : {"/b0.", "/s.", "/c.", "/b6."}) unlink((folder + prefix + n).c_str());
  }
  // Throughput is based on the source database's size, not the backup's: 100 MB backed up in 0.5 s
  // is 200 MB/s even if level 6 writes far less.
  const double ourBytes = double(fileBytes(ourPath)), liteBytes = double(fileBytes(sqlitePath));
  const double mb = 1024.0 * 1024.0;
  std::printf("rows %u, our database file %.1f MB, SQLite's %.1f MB; backup files %.1f MB (level 0), %.1f MB (level 6)\n",
              rows, ourBytes / mb, liteBytes / mb, double(size0) / mb, double(size6) / mb);
  std::printf("%-28s %10s %10s %10s\n", "side", "wall s", "cpu s", "MB/s");
  auto line = [&](const char* name, const std::vector<Sample>& s, double bytes) {
    const double wall = medianOf(s, false);
    std::printf("%-28s %10.3f %10.3f %10.1f\n", name, wall, medianOf(s, true), bytes / mb / wall);
  };
  line("WRITE BACKUP level 0", level0, ourBytes);
  line("WRITE BACKUP level 6", level6, ourBytes);
  line("sqlite3_backup_step(-1)", lite, liteBytes);
  line("copy of our file", copy, ourBytes);
  const double ratio = medianOf(level0, false) / medianOf(lite, false);
  // ourBytes cancels out, leaving copy time over backup time: 0.4 s against 0.5 s gives 0.80.
  const double share = (ourBytes / medianOf(level0, false)) / (ourBytes / medianOf(copy, false));
  std::printf("level 0 / SQLite time: %.2f (goal at most 1.5); level 0 / copy throughput: %.2f (goal at least 0.5)\n",
              ratio, share);
  std::printf("load after: %s\n", qvbench::machineLoad().c_str());
  // Both databases are closed before the folder holding their files is removed.
  sqlite3_close(source);
  qvtReleaseDatabase(database);
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
