// Reading a transaction log of 1M logged one-statement transactions (one
// generation, its index every 1000), in one run:
// - Read/reader: the reader walks every record of "transactions.log" from
//   the start (qvttlReadEntry), as roll-forward and the lister do;
//   baseline Read/plain_read: read() of the same file into a 1 MiB buffer.
//   Both are counted in bytes of the file a second; the file stays in the
//   page cache, so both measure the work above the disk.
// - Find/index: qvttlFetchTransaction of transaction 500000 (status list,
//   index, then the records up to it), from a new reader each time;
//   Find/scan: a new reader reads record by record from the start until
//   transaction 500000. Printed as the scan's time over the index's, so
//   the ratio is how many times the index is faster.
// The log is written once before the runs with syncs left out: the
// writer's durability is bench_transaction_log's subject, not this one's.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "BenchTiming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KSFile.h"
#include "QVTLogLookup.h"
#include "QVTLogReader.h"
#include "QVTLogWriter.h"

namespace {

const uint32_t kId[3] = {1, 2, 3};
constexpr uint32_t kTransactions = 1000000;
constexpr uint32_t kMiddle = kTransactions / 2;
const std::string kStatement = "INSERT INTO ORDERS VALUES (1234567, 'Quernvale', 42.50, 'open')";

int noSync(int) { return 1; }  // success
int noFolderSync(const char*) { return 1; }
const QVTLogFileCalls unsyncedCalls = {[](const char* p) { return ksfOpen(p, 0, 1); },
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

std::string folder;
std::string mainLog;  // the generation's "transactions.log"
uint64_t mainSize = 0;

void writeLog() {
  folder = qvbench::makeWorkFolder("bench_log_reader");
  qvttlSetFileCalls(&unsyncedCalls);
  QVTTransactionLog* log =
      qvttlOpenLog(kId, "Sales.qv", "host", "7.2", 0, nullptr, 0, nullptr, folder.c_str(), 1, ~uint64_t(0));
  if (!log) abort();
  for (uint32_t n = 1; n <= kTransactions; n++) {
    QVTTransactionLogFile* text = qvttlNewTransactionFile(log, n);
    qvttlSetTransactionInfo(text, 3, "PUBLIC", "ADMIN", "UTC");
    qvttlWriteLog(text, kStatement.data(), uint32_t(kStatement.size()));
    if (qvttlCommitLog(log, text, n, "2026-12-14 03:00:00") != 1) abort();
  }
  qvttlCloseLog(log);
  QVTTransactionLogReader* r = qvttlOpenReader(folder.c_str(), nullptr);
  if (!r || r->generations.size() != 1) abort();
  mainLog = folder + "/" + r->generations[0] + "/" + QVTLogMainName;
  qvttlCloseReader(r);
  struct stat info;
  if (stat(mainLog.c_str(), &info) != 0) abort();
  mainSize = uint64_t(info.st_size);
}

void ReaderSequential(benchmark::State& state) {
  uint64_t records = 0;
  for (auto _ : state) {
    QVTTransactionLogReader* r = qvttlOpenReader(folder.c_str(), nullptr);
    QVTLogReaderEntry* e = qvttlOpenGeneration(r);
    while (qvttlReadEntry(e, 1) == 1 && e->recordLength != 0) records++;
    if (e->header.number != kTransactions) state.SkipWithError("did not reach the last transaction");
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
  benchmark::DoNotOptimize(records);
  state.SetBytesProcessed(int64_t(state.iterations() * mainSize));
}

void PlainRead(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  uint64_t sum = 0;
  for (auto _ : state) {
    const int file = open(mainLog.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t total = 0;
    for (ssize_t n; (n = read(file, buffer.data(), buffer.size())) > 0;) {
      total += uint64_t(n);
      sum += uint8_t(buffer[size_t(n) - 1]);
    }
    close(file);
    if (total != mainSize) state.SkipWithError("short read");
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(int64_t(state.iterations() * mainSize));
}

void FindThroughIndex(benchmark::State& state) {
  for (auto _ : state) {
    QVTTransactionLogReader* r = qvttlOpenReader(folder.c_str(), nullptr);
    QVTLogReaderEntry* e = qvttlFetchTransaction(r, kMiddle);
    if (!e || e->header.number != kMiddle) state.SkipWithError("transaction not found");
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void FindByScan(benchmark::State& state) {
  for (auto _ : state) {
    QVTTransactionLogReader* r = qvttlOpenReader(folder.c_str(), nullptr);
    QVTLogReaderEntry* e = qvttlOpenGeneration(r);
    while (qvttlReadEntry(e, 1) == 1 && e->recordLength != 0 && e->header.number < kMiddle) {
    }
    if (e->header.number != kMiddle) state.SkipWithError("transaction not found");
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(PlainRead)->Name("Read/plain_read")->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(ReaderSequential)->Name("Read/reader")->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(FindByScan)->Name("Find/scan")->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(FindThroughIndex)->Name("Find/index")->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  const std::string t = "/min_time:0.500";
  const int result =
      qvbench::Main(argc, argv,
                    {{"sequential read: reader vs plain read()", "Read/reader" + t, "Read/plain_read" + t},
                     // Inverted: the ratio says how many times the index is faster.
                     {"transaction 500000: scan over index", "Find/scan" + t, "Find/index" + t}},
                    writeLog);
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return result;
}
