// A benchmark program's main: starts the foundation runtime as a program
// does, runs the benchmarks and prints each one's time as a multiple of the
// first one registered, which is the program's baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

namespace qvbench {

class BaselineReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_.emplace_back(run.benchmark_name(), run.GetAdjustedCPUTime());
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    if (times_.empty()) return;
    printf("\nAgainst the baseline %s:\n", times_.front().first.c_str());
    for (const auto& [name, time] : times_) printf("  %-32s %6.2fx\n", name.c_str(), time / times_.front().second);
  }

 private:
  std::vector<std::pair<std::string, double>> times_;
};

inline int Main(int argc, char** argv) {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  benchmark::Initialize(&argc, argv);
  BaselineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
