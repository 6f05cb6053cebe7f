#include "QVCommonAlloc.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "KSZone.h"
#include "QVCommonDefs.h"

#if QV_CLIENT_LIBRARY
// The client library hands its blocks to callers who free them with free():
// it allocates with the system allocator and keeps no trace.
void* QVCommonMalloc(size_t size, const char* /*tag*/) { return malloc(size ? size : 1); }
void* QVCommonCalloc(size_t count, size_t size, const char* /*tag*/) {
  return calloc(count ? count : 1, size ? size : 1);
}
void* QVCommonRealloc(void* block, size_t size, const char* /*tag*/) { return realloc(block, size ? size : 1); }
void QVCommonFree(void* block) { free(block); }
void QVCommonOpenAllocationTrace(const char* /*fileName*/) {}
void QVCommonAllocationSnapshot(const char* /*title*/) {}
#else
namespace {

constexpr size_t kTableGrowth = 100000;

struct Trace {
  std::mutex mutex;
  FILE* stream = nullptr;  // NULL while tracing is off
  std::atomic<bool> open{false};  // stream is set; read without the mutex
  std::vector<void*> table;  // one address per index; NULL once freed
  int alive = 0;
  // Indexes of the table entries that hold each address, newest last, so a
  // free finds the newest entry for an address as a backward scan would.
  std::unordered_map<void*, std::vector<int64_t>> where;
};

Trace& trace() {
  static Trace* instance = new Trace;  // lives as long as the process
  return *instance;
}

uintptr_t bits(const void* address) { return reinterpret_cast<uintptr_t>(address); }

// Takes the newest entry of address out of the table; its index or -1.
int64_t forget(Trace& t, void* address) {
  auto found = t.where.find(address);
  if (found == t.where.end()) return -1;
  int64_t index = found->second.back();
  found->second.pop_back();
  if (found->second.empty()) t.where.erase(found);
  t.table[static_cast<size_t>(index)] = nullptr;
  return index;
}

int64_t remember(Trace& t, void* address) {
  if (t.table.size() == t.table.capacity()) t.table.reserve(t.table.capacity() + kTableGrowth);
  int64_t index = static_cast<int64_t>(t.table.size());
  t.table.push_back(address);
  t.where[address].push_back(index);
  return index;
}

void traceAllocation(char kind, void* block, size_t bytes, const char* tag) {
  Trace& t = trace();
  if (!t.open) return;
  std::lock_guard<std::mutex> guard(t.mutex);
  int64_t index = remember(t, block);
  t.alive++;
  fprintf(t.stream, "%c%06" PRId64 " 0x%016" PRIxPTR " %06d %06zu %s\n", kind, index, bits(block), t.alive, bytes,
          tag ? tag : "");
  fflush(t.stream);
}

}  // namespace

void* QVCommonMalloc(size_t size, const char* tag) {
  void* block = ksZoneMalloc(nullptr, size);
  traceAllocation('M', block, size, tag);
  return block;
}

void* QVCommonCalloc(size_t count, size_t size, const char* tag) {
  void* block = ksZoneCalloc(nullptr, count, size);
  traceAllocation('A', block, count * size, tag);
  return block;
}

void* QVCommonRealloc(void* block, size_t size, const char* tag) {
  if (!block) return QVCommonMalloc(size, tag);
  Trace& t = trace();
  if (!t.open) return ksZoneRealloc(nullptr, block, size);
  // The resize runs under the trace mutex: once the old block is freed,
  // another thread may get its address, and its allocation line must come
  // after this one has taken the old entry.
  std::lock_guard<std::mutex> guard(t.mutex);
  void* moved = ksZoneRealloc(nullptr, block, size);
  int64_t index = forget(t, block);
  if (index >= 0) {
    if (moved) {
      t.table[static_cast<size_t>(index)] = moved;
      t.where[moved].push_back(index);
    } else {
      t.alive--;  // a size of 0 freed the block
    }
  }
  fprintf(t.stream, "R%06" PRId64 " 0x%016" PRIxPTR " 0x%016" PRIxPTR " 0x%08zx %s\n", index, bits(moved),
          bits(block), size, tag ? tag : "");
  fflush(t.stream);
  return moved;
}

void QVCommonFree(void* block) {
  if (!block) return;
  {
    Trace& t = trace();
    if (t.open) {
      std::lock_guard<std::mutex> guard(t.mutex);
      int64_t index = forget(t, block);
      if (index >= 0) t.alive--;
      fprintf(t.stream, " D%05" PRId64 " 0x%016" PRIxPTR " %06d\n", index, bits(block), t.alive);
      fflush(t.stream);
    }
  }
  ksZoneFree(nullptr, block);
}

void QVCommonOpenAllocationTrace(const char* fileName) {
  if (!fileName || !QVCommonDebug()) return;
  Trace& t = trace();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.stream) return;
  const char* root = QVCommonInstallRoot();
  std::string path = fileName[0] != '/' && root ? std::string(root) + "/" + fileName : fileName;
  t.stream = fopen(path.c_str(), "we");
  if (!t.stream) return;
  t.table.reserve(kTableGrowth);
  t.open = true;
}

void QVCommonAllocationSnapshot(const char* title) {
  Trace& t = trace();
  if (!t.open) return;
  std::lock_guard<std::mutex> guard(t.mutex);
  fprintf(t.stream, "%s\n", title ? title : "");
  for (size_t i = 0; i < t.table.size(); i++)
    if (t.table[i]) fprintf(t.stream, "S%06zu 0x%016" PRIxPTR "\n", i, bits(t.table[i]));
  fflush(t.stream);
}
#endif
