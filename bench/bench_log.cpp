// Log lines per second, each flushed at once: a stamped QVPrint log beside
// plain fputs + fflush of the same text to a file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "BenchMain.h"
#include "QVPrint.h"

namespace {

// Three timed loops write one line per iteration, so the items per second are lines per second.
// Each benchmark opens its own scratch file before its loop, then closes and unlinks it after the
// loop, which keeps file creation and removal out of the measured time.
const char* kLine = "Connection 17 from 127.0.0.1 opened database test.qv for user ADMIN";

// TMPDIR counts only when it is set and not empty, otherwise "/tmp" is used. The process id at the
// end keeps two runs at the same time off each other's files.
std::string scratchFile(const char* name) {
  const char* base = getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

void BM_StdioLineFlush(benchmark::State& state) {
  std::string path = scratchFile("bench_stdio.log");
  FILE* stream = fopen(path.c_str(), "ae");
  for (auto _ : state) {
    fputs(kLine, stream);
    fputc('\n', stream);
    fflush(stream);
  }
  state.SetItemsProcessed(state.iterations());
  fclose(stream);
  unlink(path.c_str());
}

void BM_QVPrintStampedLine(benchmark::State& state) {
  std::string path = scratchFile("bench_qvprint.log");
  QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 1);
  for (auto _ : state) qvprWrite(log, kLine);
  state.SetItemsProcessed(state.iterations());
  qvprRelease(log);
  unlink(path.c_str());
}

void BM_QVPrintfToLog(benchmark::State& state) {
  std::string path = scratchFile("bench_qvprintf.log");
  QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 1);
  int n = 0;
  // The rising n makes each line's text differ, so formatting is part of the measured work.
  for (auto _ : state) qvprPrintfToLog(log, "Connection %d from %s opened database %s", n++, "127.0.0.1", "test.qv");
  state.SetItemsProcessed(state.iterations());
  qvprRelease(log);
  unlink(path.c_str());
}

BENCHMARK(BM_StdioLineFlush);
BENCHMARK(BM_QVPrintStampedLine);
BENCHMARK(BM_QVPrintfToLog);

}  // namespace

int main(int argc, char** argv) { return qvbench::Main(argc, argv); }
