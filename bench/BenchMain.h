// A benchmark program's main: starts the foundation runtime as a program
// does, runs the benchmarks and prints each figure beside its baseline from
// the same run. A program names its pairs (figure, baseline); without pairs
// every benchmark is compared with the first one registered.
//
// The machine is shared, so each figure is given in CPU time and in wall
// time, and the ratio that counts is the CPU one unless the pair says wall
// (work spread over threads, where only wall time shows what they gain
// together). Unless the command line says otherwise, each benchmark runs
// five times, the runs of all benchmarks shuffled together so that figure
// and baseline meet the same load, and the median of each stands for it.
// Benchmarks that time themselves (manual time) are compared by that time.
// The load average is printed before and after.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

namespace qvbench {

// Benchmark names as the console prints them, e.g. "Pairs/zone/real_time/threads:1".
// An empty baseline prints the figure on a line of its own, for work that
// has no like peer in the run.
struct Comparison {
  std::string label;
  std::string measured;
  std::string baseline;
  bool wall = false;  // compare wall time instead of CPU time
};

class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median of the repetitions stands for the
      // benchmark (it is reported after them and replaces them).
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = median ? run.run_name.str() : run.benchmark_name();
      double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
      Figure figure;
      // Manual time is whatever the benchmark timed; the CPU time beside
      // it is the harness's own.
      figure.manual = run.run_name.time_type.find("manual") != std::string::npos;
      figure.realPerIteration = run.GetAdjustedRealTime() / perSecond;
      figure.cpuPerIteration = run.GetAdjustedCPUTime() / perSecond;
      auto items = run.counters.find("items_per_second");
      auto bytes = run.counters.find("bytes_per_second");
      double rate = 0;
      if (bytes != run.counters.end() && bytes->second > 0) {
        figure.bytes = true;
        rate = bytes->second;
      } else if (items != run.counters.end() && items->second > 0) {
        figure.items = true;
        rate = items->second;
      }
      // Rates are counted against the benchmark's own clock: wall time when
      // it says real or manual time, else CPU time.
      if (rate > 0)
        figure.unitsPerIteration =
            rate * (run.run_name.time_type.empty() ? figure.cpuPerIteration : figure.realPerIteration);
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
    printf("\nEach figure beside its baseline, by CPU time and by wall time (ratio: the figure's time "
           "per unit of work over the baseline's; * marks the ratio that counts; medians when repeated):\n");
    for (const Comparison& c : comparisons) {
      auto m = figures_.find(c.measured), b = figures_.find(c.baseline);
      if (m != figures_.end() && c.baseline.empty()) {
        printf("  %-44s cpu %s %26s  wall %s (no baseline)\n", c.label.c_str(),
               text(m->second, m->second.cpu()).c_str(), "", text(m->second, m->second.real()).c_str());
        continue;
      }
      if (m == figures_.end() || b == figures_.end()) continue;
      if (m->second.manual || b->second.manual) {
        printf("  %-44s timed by the benchmark: %s vs %s ratio %5.2fx*\n", c.label.c_str(),
               text(m->second, m->second.real()).c_str(), text(b->second, b->second.real()).c_str(),
               m->second.real() / b->second.real());
        continue;
      }
      double cpuRatio = m->second.cpu() / b->second.cpu(), wallRatio = m->second.real() / b->second.real();
      printf("  %-44s cpu %s vs %s ratio %5.2fx%s  wall %s vs %s ratio %5.2fx%s\n", c.label.c_str(),
             text(m->second, m->second.cpu()).c_str(), text(b->second, b->second.cpu()).c_str(), cpuRatio,
             c.wall ? " " : "*", text(m->second, m->second.real()).c_str(),
             text(b->second, b->second.real()).c_str(), wallRatio, c.wall ? "*" : " ");
    }
  }

 private:
  struct Figure {
    double realPerIteration = 0;  // seconds
    double cpuPerIteration = 0;
    double unitsPerIteration = 0;  // bytes or items; 0: the iteration is the unit
    bool bytes = false;
    bool items = false;
    bool manual = false;
    double units() const { return unitsPerIteration > 0 ? unitsPerIteration : 1; }
    // Seconds per unit of work.
    double real() const { return realPerIteration / units(); }
    double cpu() const { return cpuPerIteration / units(); }
  };

  static std::string text(const Figure& f, double secondsPerUnit) {
    char buffer[64];
    if (f.bytes)
      snprintf(buffer, sizeof buffer, "%8.1f MB/s", secondsPerUnit > 0 ? 1e-6 / secondsPerUnit : 0.0);
    else if (f.items)
      snprintf(buffer, sizeof buffer, "%8.1f ns each", secondsPerUnit * 1e9);
    else
      snprintf(buffer, sizeof buffer, "%8.1f ns", secondsPerUnit * 1e9);
    return buffer;
  }

  std::map<std::string, Figure> figures_;
  std::vector<std::string> order_;
  std::string first_;
};

inline void printLoad(const char* when) {
  double load[3];
  if (getloadavg(load, 3) == 3) printf("Load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// setup runs after the runtime is started, before the benchmarks.
inline int Main(int argc, char** argv, const std::vector<Comparison>& comparisons = {},
                void (*setup)() = nullptr) {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  if (setup) setup();
  // Repeated and shuffled runs unless the command line chooses.
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](const char* flag) {
    return std::any_of(args.begin(), args.end(), [&](char* a) { return strncmp(a, flag, strlen(flag)) == 0; });
  };
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  if (!given("--benchmark_repetitions")) {
    args.push_back(repetitions);
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave);
    if (!given("--benchmark_display_aggregates_only") && !given("--benchmark_report_aggregates_only"))
      args.push_back(aggregates);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  printLoad("before");
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printLoad("after");
  reporter.print(comparisons);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
