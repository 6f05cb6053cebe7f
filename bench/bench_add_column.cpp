// ADD COLUMN on a stored table of 1,000,000 rows of 100 bytes, against the
// plainest copy of the same bytes:
//   quernvale: one level-3 transaction of discipline 2 adds an INT column
//              with a default (every slot read, widened by 4 bytes and
//              written back in place), then commits durably;
//   plain:     pread the table's bytes from one file in 1 MB chunks, widen
//              each 100-byte row by the same 4 bytes, pwrite them to a
//              second file, then as many fsyncs as the commit made.
// Each round adds one more column, so rows grow by 4 bytes a round and the
// plain side copies the same sizes. Sides alternate in rounds (the order
// turns each round); figures are medians by wall clock and by the process's
// CPU time (the machine is shared), with the load average printed before
// and after. Last, one more ADD COLUMN is cancelled a quarter of the way
// in and rolled back, and the table is read again. Files are made in
// TMPDIR (or /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSyncCount.h"
#include "BenchTiming.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTColumnChange.h"
#include "QVTDatabase.h"
#include "QVTKinds.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr int kRounds = 5;
constexpr uint32_t kRowBytes = 100;  // null bitmap 4, INT 4, CHAR(92) 92
constexpr size_t kChunk = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_add_column: %s\n", what.c_str());
  std::exit(1);
}

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Figure {
  double wall = 0, cpu = 0;
  uint64_t syncs = 0;
};

template <typename Work>
Figure timed(Work work) {
  const uint64_t syncs = qvbench::syncCalls.load();
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpuSeconds() - cpu,
          qvbench::syncCalls.load() - syncs};
}

class Quernvale {
 public:
  explicit Quernvale(const std::string& folder) {
    char* message = nullptr;
    IOSystem* system = ioCreateSystem((folder + "/Table").c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system) die(message ? message : "cannot create the database");
    database_ = qvtNewDatabase(system, QVTAccessReadWrite);
    QVTTransaction* t = begin();
    QVTRowLayout* l = qvtNewRowLayout(2, 0);
    qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, 2);
    qvtSetLayoutColumn(l, 1, 92, 0, QVTStorageInRow, 9);
    QVTTableHandle* h = qvtCreateTable(t, l, 0, 0, 0, 0, 0);
    if (!h || h->layout->physicalRowSize != kRowBytes) die("cannot create the table");
    table_ = h->tableId;
    char text[92];
    for (uint32_t i = 0; i < kRows; ++i) {
      uint8_t number[4];
      store_be32(number, i);
      const int n = std::snprintf(text, sizeof text, "row %u of the table, a text that fills most of the row", i);
      QVTRow* row = qvtInsertRow(h);
      if (!row || !qvtSetColumnValue(row, 0, number, 4) || !qvtSetColumnValue(row, 1, text, uint32_t(n)))
        die("insert failed");
      qvtReleaseRow(row);
    }
    if (qvtCommitTransaction(t) != 0) die("fill commit failed");
  }
  ~Quernvale() { qvtReleaseDatabase(database_); }

  // ADD COLUMN cancelled from another thread after the given time, then
  // rolled back: prints what it answered, the times, and whether the table
  // then reads as before (its columns, its row count).
  void cancelledAdd(double after) {
    int32_t cancel = 0;
    QVTTransaction* t = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, &cancel, nullptr);
    QVTTableHandle* h = t ? qvtOpenTable(t, table_, 1) : nullptr;
    if (!h) die("cannot open the table");
    const uint32_t columns = h->layout->columnCount;
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(after));
      __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
    });
    uint8_t seven[4];
    store_be32(seven, 7);
    const int32_t column = qvtAddColumn(h, 4, 0, QVTStorageInRow, 2, seven, 4);
    const int32_t error = qvtErrorCode(t);
    const auto stopped = std::chrono::steady_clock::now();
    qvtRollbackTransaction(t);
    const auto end = std::chrono::steady_clock::now();
    canceller.join();
    t = begin();
    h = qvtOpenTable(t, table_, 0);
    const bool intact = h && h->layout->columnCount == columns && qvtRowCount(h) == int32_t(kRows);
    qvtRollbackTransaction(t);
    std::printf("ADD COLUMN cancelled after %.3f s: answered %d with error %d after %.3f s, rolled back in %.3f s; "
                "table as before: %s\n",
                after, int(column), int(error), std::chrono::duration<double>(stopped - start).count(),
                std::chrono::duration<double>(end - stopped).count(), intact ? "yes" : "NO");
  }
  double rewriteSeconds = 0;  // of the last addColumn, the rest is its commit

  void addColumn() {
    QVTTransaction* t = begin();
    QVTTableHandle* h = qvtOpenTable(t, table_, 1);
    uint8_t seven[4];
    store_be32(seven, 7);
    const auto start = std::chrono::steady_clock::now();
    if (!h || qvtAddColumn(h, 4, 0, QVTStorageInRow, 2, seven, 4) < 0) die("ADD COLUMN failed");
    rewriteSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (qvtCommitTransaction(t) != 0) die("ADD COLUMN commit failed");
  }

 private:
  QVTTransaction* begin() {
    QVTTransaction* t = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    if (!t) die("begin failed");
    return t;
  }
  QVTDatabase* database_ = nullptr;
  uint32_t table_ = 0;
};

// Two files that trade places each round: the table's bytes are read from
// one and written, widened, to the other.
class Plain {
 public:
  explicit Plain(const std::string& folder) : in_(open(folder + "/plain.a")), out_(open(folder + "/plain.b")) {
    std::vector<uint8_t> chunk(kChunk, 'x');
    for (uint64_t done = 0; done < uint64_t(kRows) * kRowBytes; done += kChunk)
      if (pwrite(in_, chunk.data(), kChunk, off_t(done)) != ssize_t(kChunk)) die("cannot fill the plain file");
    fsync(in_);
  }
  ~Plain() {
    close(in_);
    close(out_);
  }
  // Rows of rowBytes become rowBytes + 4; then syncs fsyncs.
  void copy(uint32_t rowBytes, uint64_t syncs) {
    const uint32_t perChunk = uint32_t(kChunk / (rowBytes + 4));
    std::vector<uint8_t> in(size_t(perChunk) * rowBytes), out(size_t(perChunk) * (rowBytes + 4));
    uint8_t seven[4];
    store_be32(seven, 7);
    for (uint32_t first = 0; first < kRows; first += perChunk) {
      const uint32_t count = std::min(perChunk, kRows - first);
      const size_t inBytes = size_t(count) * rowBytes, outBytes = size_t(count) * (rowBytes + 4);
      if (pread(in_, in.data(), inBytes, off_t(uint64_t(first) * rowBytes)) != ssize_t(inBytes)) die("pread");
      for (uint32_t i = 0; i < count; ++i) {
        memcpy(out.data() + size_t(i) * (rowBytes + 4), in.data() + size_t(i) * rowBytes, rowBytes);
        memcpy(out.data() + size_t(i) * (rowBytes + 4) + rowBytes, seven, 4);
      }
      if (pwrite(out_, out.data(), outBytes, off_t(uint64_t(first) * (rowBytes + 4))) != ssize_t(outBytes))
        die("pwrite");
    }
    for (uint64_t s = 0; s < syncs; ++s) fsync(out_);
    std::swap(in_, out_);
  }

 private:
  static int open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + path);
    return fd;
  }
  int in_, out_;
};

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string folder = qvbench::makeWorkFolder("bench_add_column.");
  std::printf("load average before: %s\n", qvbench::machineLoad().c_str());
  {
    Quernvale ours(folder);
    Plain plain(folder);
    std::vector<double> oursWall, oursCpu, plainWall, plainCpu;
    uint64_t oursSyncs = 0;
    for (int round = 0; round < kRounds; ++round) {
      const uint32_t rowBytes = kRowBytes + 4 * uint32_t(round);
      Figure o, p;
      // The plain side makes as many syncs as the commit; in the first
      // round it runs second, so it knows them.
      if (round % 2 == 0) {
        o = timed([&] { ours.addColumn(); });
        oursSyncs = o.syncs;
        p = timed([&] { plain.copy(rowBytes, oursSyncs); });
      } else {
        p = timed([&] { plain.copy(rowBytes, oursSyncs); });
        o = timed([&] { ours.addColumn(); });
      }
      std::printf("round %d: rows of %u bytes: quernvale %.3f s (rewrite %.3f, cpu %.3f, %llu syncs), plain %.3f s "
                  "(cpu %.3f, %llu syncs)\n",
                  round, rowBytes, o.wall, ours.rewriteSeconds, o.cpu, static_cast<unsigned long long>(o.syncs),
                  p.wall, p.cpu, static_cast<unsigned long long>(p.syncs));
      oursWall.push_back(o.wall);
      oursCpu.push_back(o.cpu);
      plainWall.push_back(p.wall);
      plainCpu.push_back(p.cpu);
    }
    const double ow = qvbench::median(oursWall), pw = qvbench::median(plainWall);
    const double oc = qvbench::median(oursCpu), pc = qvbench::median(plainCpu);
    std::printf("ADD COLUMN, %u rows (median of %d rounds)\n", kRows, kRounds);
    std::printf("  wall: quernvale %.3f s  plain pread/pwrite %.3f s  ratio %.2fx\n", ow, pw, ow / pw);
    std::printf("  cpu:  quernvale %.3f s  plain pread/pwrite %.3f s  ratio %.2fx\n", oc, pc, oc / pc);
    ours.cancelledAdd(ow / 4);
  }
  std::printf("load average after: %s\n", qvbench::machineLoad().c_str());
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
