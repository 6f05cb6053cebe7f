// A benchmark program's main: starts the foundation runtime as a program
// does, runs the benchmarks and prints each figure beside its baseline from
// the same run. A program names its pairs (figure, baseline); without pairs
// every benchmark is compared with the first one registered.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

namespace qvbench {

// Benchmark names as the console prints them, e.g. "Pairs/zone/real_time/threads:1".
struct Comparison {
  std::string label;
  std::string measured;
  std::string baseline;
};

class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median of the repetitions stands
      // for the benchmark (it is reported after them and replaces them).
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = median ? run.run_name.str() : run.benchmark_name();
      Figure figure;
      figure.nsPerIteration =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) figure.itemsPerSecond = items->second;
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) figure.bytesPerSecond = bytes->second;
      if (figures_.empty()) first_ = name;
      if (!figures_.count(name)) order_.push_back(name);
      figures_[name] = figure;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print(std::vector<Comparison> comparisons) const {
    if (comparisons.empty())
      for (const std::string& name : order_)
        if (name != first_) comparisons.push_back({name, name, first_});
    if (comparisons.empty()) return;
    printf("\nEach figure beside its baseline (ratio: the figure's time per unit of work over the "
           "baseline's; the median when repeated):\n");
    for (const Comparison& c : comparisons) {
      auto m = figures_.find(c.measured), b = figures_.find(c.baseline);
      if (m == figures_.end() || b == figures_.end()) continue;
      printf("  %-44s %s  baseline %s  ratio %.2fx\n", c.label.c_str(), text(m->second).c_str(),
             text(b->second).c_str(), cost(m->second) / cost(b->second));
    }
  }

 private:
  struct Figure {
    double nsPerIteration = 0;
    double itemsPerSecond = 0;
    double bytesPerSecond = 0;
  };

  // Time per unit of work: per byte or item when counted, else per iteration.
  static double cost(const Figure& f) {
    if (f.bytesPerSecond > 0) return 1 / f.bytesPerSecond;
    if (f.itemsPerSecond > 0) return 1 / f.itemsPerSecond;
    return f.nsPerIteration;
  }

  static std::string text(const Figure& f) {
    char buffer[64];
    if (f.bytesPerSecond > 0)
      snprintf(buffer, sizeof buffer, "%10.1f MB/s", f.bytesPerSecond / 1e6);
    else if (f.itemsPerSecond > 0)
      snprintf(buffer, sizeof buffer, "%10.1f ns each", 1e9 / f.itemsPerSecond);
    else
      snprintf(buffer, sizeof buffer, "%10.1f ns", f.nsPerIteration);
    return buffer;
  }

  std::map<std::string, Figure> figures_;
  std::vector<std::string> order_;
  std::string first_;
};

// setup runs after the runtime is started, before the benchmarks.
inline int Main(int argc, char** argv, const std::vector<Comparison>& comparisons = {},
                void (*setup)() = nullptr) {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  if (setup) setup();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print(comparisons);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
