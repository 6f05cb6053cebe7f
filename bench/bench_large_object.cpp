// A 100 MB large object written and then read back in 64 KB pieces, each
// write durable when its commit returns, three sides on the same disk:
//   quernvale: a stream on a new large-object file (qvtBlobStreamCreate,
//              qvtBlobStreamWrite), its reference stored in a row of a
//              table with one BLOB column, commit (level 3, discipline 2);
//              then a read-only transaction opens the stream and reads it;
//   plain:     write() into a new file, fsync, close; then open and read();
//   sqlite:    journal_mode DELETE, synchronous FULL: BEGIN, INSERT a
//              zeroblob of the size, sqlite3_blob_write in pieces, COMMIT;
//              then sqlite3_blob_read in pieces.
// Sides alternate in rounds (the order turns each round); figures are the
// medians of the rounds by wall clock and by the thread's CPU time (the
// machine is shared), with the ratio to each baseline. The object is
// removed after each round outside the timing. The load average is
// printed before and after. Files are made in TMPDIR (or /tmp).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "IOStorage.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTBlobs.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// Times three interchangeable sides that store, read back and delete the same block of bytes. The
// side classes share no base; each offers write, read and remove, and the template round calls
// them in that order, since read and remove rely on what the last write left behind. main fills
// one data buffer and one read buffer that all sides use by turns, and keeps a Figures per side,
// to which every round adds one entry. After the last round, report reduces those lists to medians
// and ratios. Any failed step ends the whole process through die, so no partial figures are
// printed.
constexpr uint32_t kObjectBytes = 100u * 1024 * 1024;
// Must divide kObjectBytes exactly: every loop passes a full kPiece without trimming the last one.
// Here 104857600 / 65536 gives 1600 pieces; a remainder would make the last piece run past the end
// of the vectors.
constexpr uint32_t kPiece = 64 * 1024;
constexpr int kRounds = 5;
constexpr uint32_t kBlobType = 21, kIntType = 2;

// Does not return, so code after a check may rely on the check having passed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_large_object: %s\n", what.c_str());
  std::exit(1);
}

// Seconds, one entry per round in each vector, so equal indexes belong to the same round.
struct Figures {
  std::vector<double> writeWall, writeCpu, readWall, readCpu;
};

struct Timed {
  double wall, cpu;
};

// The end values are taken in the braces, which C++ evaluates left to right: the wall clock stops
// first, then the CPU time is read. The CPU figure covers the calling thread only, so time spent
// waiting for the disk shows up in wall but not in cpu.
Timed timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = qvbench::threadCpuSeconds();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          qvbench::threadCpuSeconds() - cpu};
}

void check(const std::vector<uint8_t>& read, const std::vector<uint8_t>& data, const char* side) {
  if (read != data) die(std::string(side) + ": the object read back differs");
}

// One database and table serve all rounds. write leaves the stream reference and the row id in
// members; read opens the stream from the kept reference without fetching the row, and remove
// finds the row by the kept id.
class Quernvale {
 public:
  Quernvale() {
    QVTTransaction* t = begin(3, QVTAccessReadWrite);
    QVTRowLayout* layout = qvtNewRowLayout(2, 0);
    qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, kIntType);
    qvtSetLayoutColumn(layout, 1, QVTBlobRefSize, 0, QVTStorageInRow, kBlobType);
    QVTTableHandle* h = qvtCreateTable(t, layout, 0, 0, 0, 0, 0);
    if (!h) die("cannot create the table");
    // Only the table's number is kept; later transactions open the table by it, which is why its
    // creation is committed here on its own.
    table_ = h->tableId;
    if (qvtCommitTransaction(t) != 0) die("cannot commit the table");
  }
  void write(const std::vector<uint8_t>& data) {
    IOStorageStatistics before{}, after{};
    IOSystemStatistics(bench_.database->system, &before);
    QVTTransaction* t = begin(3, QVTAccessReadWrite);
    QVTBlobStream* s = qvtBlobStreamCreate(t, 0, 0);
    if (!s) die("cannot make a stream");
    for (uint32_t at = 0; at < data.size(); at += kPiece)
      if (qvtBlobStreamWrite(s, data.data() + at, kPiece) != kPiece) die("stream write failed");
    // The reference is taken after the last piece, with the full length, and while the stream is
    // still open. It then goes into column 1 of a row in the same transaction, so object and row
    // are committed together.
    qvtBlobStreamReferenceWithLength(s, &reference_, uint32_t(data.size()));
    qvtBlobStreamClose(s);
    QVTRow* row = qvtInsertRow(qvtOpenTable(t, table_, 1));
    if (!row || !qvtSetColumnValue(row, 1, reference_.bytes, sizeof reference_.bytes)) die("cannot store the row");
    rowId_ = qvtRowId(row);
    qvtReleaseRow(row);
    if (qvtCommitTransaction(t) != 0) die("commit failed");
    // Read after the commit, so that driver writes made by the commit are counted too. The
    // counters run on, hence the difference; each call overwrites the last result, and main prints
    // that of the final round.
    IOSystemStatistics(bench_.database->system, &after);
    driverWrites = after.writes - before.writes;
    blocksWritten = after.blocksWritten - before.blocksWritten;
  }
  // Driver calls of the last write and read and the blocks they carried:
  // how long the contiguous runs of the object's file are.
  uint64_t driverWrites = 0, blocksWritten = 0, driverReads = 0, blocksRead = 0;

  // The size of out decides how much is read, so the caller must size it beforehand.
  void read(std::vector<uint8_t>& out) {
    IOStorageStatistics before{}, after{};
    IOSystemStatistics(bench_.database->system, &before);
    QVTTransaction* t = begin(2, QVTAccessReadOnly);
    QVTBlobStream* s = qvtOpenBlobStream(bench_.database, t, &reference_);
    if (!s) die("cannot open the stream");
    for (uint32_t at = 0; at < out.size(); at += kPiece)
      if (qvtBlobStreamRead(s, out.data() + at, kPiece) != kPiece) die("stream read failed");
    qvtBlobStreamClose(s);
    // The transaction only read, so there is nothing to commit and a rollback ends it.
    qvtRollbackTransaction(t);
    IOSystemStatistics(bench_.database->system, &after);
    driverReads = after.reads - before.reads;
    blocksRead = after.blocksRead - before.blocksRead;
  }
  void remove() {
    QVTTransaction* t = begin(3, QVTAccessReadWrite);
    QVTRow* row = qvtFetchRow(qvtOpenTable(t, table_, 1), rowId_);
    if (!row || !qvtMarkRowDeleted(row)) die("cannot delete the row");
    qvtReleaseRow(row);
    if (qvtCommitTransaction(t) != 0) die("delete failed");
  }

 private:
  QVTTransaction* begin(uint32_t isolation, uint32_t access) {
    // Level 3, used by the writers, gets the locking discipline; the level 2 that read asks for
    // gets the optimistic one.
    QVTTransaction* t = qvtBeginTransaction(bench_.database, isolation, access,
                                            isolation == 3 ? QVTDisciplineLocking : QVTDisciplineOptimistic,
                                            nullptr, nullptr);
    if (!t) die("cannot begin");
    return t;
  }
  qvbench::BenchDatabase bench_;
  uint32_t table_ = 0;
  uint32_t rowId_ = 0;
  QVTBlobRef reference_{};
};

class Plain {
 public:
  Plain() : folder_(qvbench::makeWorkFolder("bench_large_object_plain.")), path_(folder_ + "/object") {}
  ~Plain() { ksfRemoveDirectory(folder_.c_str(), 1, 1); }
  void write(const std::vector<uint8_t>& data) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("plain: cannot create");
    // The :: is needed because the member write hides the system call. A short count is treated as
    // a failure, not continued.
    for (uint32_t at = 0; at < data.size(); at += kPiece)
      if (::write(fd, data.data() + at, kPiece) != ssize_t(kPiece)) die("plain: write failed");
    // write() may return with the data still in the system's cache; the fsync inside the timed
    // part is what makes this side durable like the others.
    if (fsync(fd) != 0) die("plain: fsync failed");
    close(fd);
  }
  void read(std::vector<uint8_t>& out) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("plain: cannot open");
    for (uint32_t at = 0; at < out.size(); at += kPiece)
      if (::read(fd, out.data() + at, kPiece) != ssize_t(kPiece)) die("plain: read failed");
    close(fd);
  }
  void remove() { unlink(path_.c_str()); }

 private:
  // The order matters: members are initialised as declared, and path_ is built from folder_.
  std::string folder_, path_;
};

class Sqlite {
 public:
  Sqlite() : folder_(qvbench::makeWorkFolder("bench_large_object_sqlite.")) {
    if (sqlite3_open((folder_ + "/bench.db").c_str(), &db_) != SQLITE_OK) die("sqlite: cannot open");
    qvbench::sqliteExec(db_, "PRAGMA journal_mode=DELETE");
    qvbench::sqliteExec(db_, "PRAGMA synchronous=FULL");
    qvbench::sqliteExec(db_, "CREATE TABLE objects(id INTEGER PRIMARY KEY, value BLOB)");
  }
  ~Sqlite() {
    // Closed before its folder is removed, so the database file is no longer in use.
    sqlite3_close(db_);
    ksfRemoveDirectory(folder_.c_str(), 1, 1);
  }
  void write(const std::vector<uint8_t>& data) {
    // Without BEGIN the INSERT would be committed as a transaction of its own; this way the
    // zeroblob and its pieces reach the disk under one COMMIT.
    qvbench::sqliteExec(db_, "BEGIN");
    // The blob gets its full size here because sqlite3_blob_write can overwrite bytes but not
    // lengthen a blob. The id is fixed at 1, so remove must have emptied the table before the next
    // write, or the primary key would clash.
    const std::string insert = "INSERT INTO objects(id, value) VALUES(1, zeroblob(" + std::to_string(data.size()) + "))";
    qvbench::sqliteExec(db_, insert.c_str());
    sqlite3_blob* blob = open(1);
    for (uint32_t at = 0; at < data.size(); at += kPiece)
      if (sqlite3_blob_write(blob, data.data() + at, int(kPiece), int(at)) != SQLITE_OK) die("sqlite: write failed");
    sqlite3_blob_close(blob);
    qvbench::sqliteExec(db_, "COMMIT");
  }
  void read(std::vector<uint8_t>& out) {
    sqlite3_blob* blob = open(0);
    for (uint32_t at = 0; at < out.size(); at += kPiece)
      if (sqlite3_blob_read(blob, out.data() + at, int(kPiece), int(at)) != SQLITE_OK) die("sqlite: read failed");
    sqlite3_blob_close(blob);
  }
  void remove() { qvbench::sqliteExec(db_, "DELETE FROM objects"); }

 private:
  // A write of 0 opens the blob read-only, 1 for reading and writing. The row is found by rowid 1,
  // which equals the id column because that is an INTEGER PRIMARY KEY.
  sqlite3_blob* open(int write) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "objects", "value", 1, write, &blob) != SQLITE_OK) die("sqlite: blob open");
    return blob;
  }
  std::string folder_;
  sqlite3* db_ = nullptr;
};

template <typename Side>
void round(Side& side, const std::vector<uint8_t>& data, std::vector<uint8_t>& read, Figures& f, const char* name) {
  const Timed w = timed([&] { side.write(data); });
  // The buffer still holds the identical bytes read by the previous side; without clearing it, a
  // read that delivered nothing would pass the check.
  std::fill(read.begin(), read.end(), 0);
  const Timed r = timed([&] { side.read(read); });
  check(read, data, name);
  side.remove();
  f.writeWall.push_back(w.wall);
  f.writeCpu.push_back(w.cpu);
  f.readWall.push_back(r.wall);
  f.readCpu.push_back(r.cpu);
}

// A ratio below 1 means the first side took less time. With medians of 0.5 s and 0.25 s the ratio
// is 2.00 and the rates are 200 and 400 MB/s. On the cpu lines the rate is per second of CPU time.
void report(const char* what, const char* name, const std::vector<double>& mine, const char* baseline,
            const std::vector<double>& theirs) {
  const double a = qvbench::median(mine), b = qvbench::median(theirs);
  std::printf("  %-10s %-9s %8.3f s  %-7s %8.3f s  ratio %.2f  (%.0f MB/s vs %.0f MB/s)\n", what, name, a, baseline,
              b, a / b, kObjectBytes / 1048576.0 / a, kObjectBytes / 1048576.0 / b);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  std::printf("bench_large_object: %u MB in %u KB pieces, %d rounds, medians; load before: %s\n",
              kObjectBytes / 1048576, kPiece / 1024, kRounds, qvbench::machineLoad().c_str());
  std::vector<uint8_t> data(kObjectBytes), read(kObjectBytes);
  // A xorshift generator: the fixed start gives the same bytes on every run, and it must not be
  // zero, because zero would only ever yield zero.
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  Quernvale quernvale;
  Plain plain;
  Sqlite sqlite;
  Figures q, p, s;
  for (int i = 0; i < kRounds; ++i) {
    const std::function<void()> sides[3] = {[&] { round(quernvale, data, read, q, "quernvale"); },
                                            [&] { round(plain, data, read, p, "plain"); },
                                            [&] { round(sqlite, data, read, s, "sqlite"); }};
    // Round 0 runs sides 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Over five rounds
    // quernvale and plain each go first twice and sqlite once.
    for (int k = 0; k < 3; ++k) sides[(i + k) % 3]();
  }
  std::printf("write, durable (quernvale: stream + row + commit; plain: write + fsync; sqlite: zeroblob + "
              "blob_write + COMMIT, synchronous FULL)\n");
  report("wall", "quernvale", q.writeWall, "plain", p.writeWall);
  report("wall", "quernvale", q.writeWall, "sqlite", s.writeWall);
  report("cpu", "quernvale", q.writeCpu, "plain", p.writeCpu);
  report("cpu", "quernvale", q.writeCpu, "sqlite", s.writeCpu);
  std::printf("read (quernvale: stream reads; plain: read(); sqlite: blob_read)\n");
  report("wall", "quernvale", q.readWall, "plain", p.readWall);
  report("wall", "quernvale", q.readWall, "sqlite", s.readWall);
  report("cpu", "quernvale", q.readCpu, "plain", p.readCpu);
  report("cpu", "quernvale", q.readCpu, "sqlite", s.readCpu);
  // The average is blocks over calls, so 1600 blocks in 100 writes print as 16.0; with no driver
  // calls it prints 0.0 instead of dividing by zero.
  std::printf("quernvale's last write: %" PRIu64 " driver writes of %.1f blocks on average\n", quernvale.driverWrites,
              quernvale.driverWrites ? double(quernvale.blocksWritten) / double(quernvale.driverWrites) : 0.0);
  std::printf("quernvale's last read: %" PRIu64 " driver reads of %.1f blocks on average\n", quernvale.driverReads,
              quernvale.driverReads ? double(quernvale.blocksRead) / double(quernvale.driverReads) : 0.0);
  std::printf("load after: %s\n", qvbench::machineLoad().c_str());
  return 0;
}
