// Timing helpers every small benchmark driver shares: the calling thread's
// and the whole process's CPU time, a piece of work's wall and CPU time (a shared machine's load falls on wall
// time, not on it), the median of rounds, the load averages printed beside
// figures, and a work folder in the environment's temporary folder.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qvbench {

inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// CPU time of every thread of the process, for work that may run on threads
// of its own (a sort, a flusher, SQLite's helpers).
inline double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Wall time from a steady clock.
inline double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Wall and process CPU seconds of one piece of work.
struct Figure {
  double wall;
  double cpu;
};

template <typename Work>
Figure measure(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = processCpuSeconds();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpu};
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The median wall time and the median CPU time of rounds, each on its own.
inline Figure medianOf(const std::vector<Figure>& figures) {
  std::vector<double> walls, cpus;
  for (const Figure& f : figures) walls.push_back(f.wall), cpus.push_back(f.cpu);
  return {median(walls), median(cpus)};
}

inline std::string machineLoad() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A new folder named <prefix>XXXXXX under TMPDIR (or /tmp); ends the
// program when it cannot be made.
inline std::string makeWorkFolder(const char* prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  return pattern;
}

}  // namespace qvbench
