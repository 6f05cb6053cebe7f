// Counts every fsync and fdatasync of a benchmark program, ours and a
// peer's alike, by interposing both: a program that includes this header
// (one source file only) reads qvbench::syncCalls before and after a side
// runs. BENCH_SYNC_MICROS adds that long to each, as a slower disk's
// syncs take (every side alike).
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace qvbench {
inline std::atomic<uint64_t> syncCalls{0};
inline int syncAdded(int result) {
  static const long micros = [] {
    const char* value = std::getenv("BENCH_SYNC_MICROS");
    return value ? std::atol(value) : 0L;
  }();
  if (micros > 0) usleep(useconds_t(micros));
  return result;
}
}  // namespace qvbench

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  qvbench::syncCalls.fetch_add(1, std::memory_order_relaxed);
  return qvbench::syncAdded(real(fd));
}
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  qvbench::syncCalls.fetch_add(1, std::memory_order_relaxed);
  return qvbench::syncAdded(real(fd));
}
