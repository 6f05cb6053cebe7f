// Counts every fsync and fdatasync of a benchmark program, ours and a
// peer's alike, by interposing both: a program that includes this header
// (one source file only) reads qvbench::syncCalls before and after a side
// runs.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

namespace qvbench {
inline std::atomic<uint64_t> syncCalls{0};
}  // namespace qvbench

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  qvbench::syncCalls.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  qvbench::syncCalls.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}
