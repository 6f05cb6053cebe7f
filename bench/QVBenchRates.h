// Shared by benchmark programs that print their figures beside a baseline
// measured in the same run: a console reporter that also keeps one counter
// (items or bytes per second) of every run, and a main body that starts the
// runtime, runs the benchmarks and then prints the comparison.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KSThread.h"
#include "KSZone.h"

class QVRateReporter : public benchmark::ConsoleReporter {
 public:
  explicit QVRateReporter(const char* counter) : counter_(counter) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto rate = run.counters.find(counter_);
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The counter of the run of that name; 0 when it did not run.
  double rate(const std::string& name) const {
    auto found = rates_.find(name);
    return found == rates_.end() ? 0 : found->second;
  }

 private:
  std::string counter_;
  std::map<std::string, double> rates_;
};

inline int qvRunBenchmarks(int argc, char** argv, const char* counter,
                           const std::function<void(const QVRateReporter&)>& compare) {
  ksInitialize();
  ksthInitializeMain();
  benchmark::Initialize(&argc, argv);
  QVRateReporter reporter(counter);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  compare(reporter);
  benchmark::Shutdown();
  return 0;
}
