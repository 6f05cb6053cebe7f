// Counts the heap calls of a benchmark program: malloc, calloc and realloc
// are wrapped and counted in qvbench::gHeapCalls. Include it in one source of
// a program only. A sanitizer build keeps its own allocator unwrapped, and
// QV_BENCH_COUNT_HEAP is 0 there so that no figure is printed for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QV_BENCH_COUNT_HEAP 0
#else
#define QV_BENCH_COUNT_HEAP 1
#endif

namespace qvbench {
inline std::atomic<uint64_t> gHeapCalls{0};
}  // namespace qvbench

#if QV_BENCH_COUNT_HEAP
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

extern "C" void* malloc(size_t size) {
  qvbench::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  qvbench::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  qvbench::gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }
#endif
