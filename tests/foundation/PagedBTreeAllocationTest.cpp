// Insertion into a paged B-tree allocates nothing once its pages exist: no
// heap block (operator new, malloc) and no growth of the default zone, for
// elements up to 256 bytes, through leaf, inner-node and root splits.
//
// Heap calls are counted only on this thread while a HeapCount is alive.
// Under a sanitizer its allocator reports every block to a hook installed
// once (the sanitizer keeps its own malloc, which must not be replaced);
// in a plain build malloc, calloc and realloc forward to the C library's
// and count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "KSByteOrder.h"
#include "KSPageAccess.h"
#include "KSPagedBTree.h"
#include "KSZone.h"
#include "PageFileOwner.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_TEST_SANITIZER_HEAP 1
#endif
#endif

namespace {

thread_local bool tCounting = false;
thread_local uint64_t tHeapCalls = 0;

void noteHeapCall() {
  if (tCounting) ++tHeapCalls;
}

}  // namespace

#ifdef QV_TEST_SANITIZER_HEAP
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
namespace {
void mallocHook(const volatile void*, size_t) { noteHeapCall(); }
void freeHook(const volatile void*) {}
bool installHooks() { return __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) != 0; }
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) {
  noteHeapCall();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  noteHeapCall();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  noteHeapCall();
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}
namespace {
bool installHooks() { return true; }
}  // namespace
#endif

namespace {

// Where a block the test makes is kept, so that the compiler cannot drop it.
const uint8_t* volatile gEscaped;

// Counts this thread's heap calls from construction to calls().
class HeapCount {
 public:
  HeapCount() {
    static const bool installed = installHooks();
    EXPECT_TRUE(installed) << "the sanitizer took no allocation hook";
    tHeapCalls = 0;
    tCounting = true;
  }
  ~HeapCount() { tCounting = false; }
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;
  uint64_t calls() const { return tHeapCalls; }
};

// The element's first word is its key; the rest is filler.
int compareFirstWord(void*, const void* key, const void* element, int) {
  uint32_t a = load_be32(key), b = load_be32(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

struct ZoneFigures {
  uint64_t areaBytes, largeBytes, smallBlocks;
  static ZoneFigures now() {
    KSZoneStatisticsEntry e = ksZoneStatisticsOf(ksDefaultZone());
    return {e.totalAreaBytes, e.largeBlockBytes, e.smallBlocksAllocated};
  }
  bool operator==(const ZoneFigures&) const = default;
};

struct Case {
  uint32_t pageSize;
  uint32_t elementSize;
  uint32_t elements;
};

// With a heap copy of an element or of a node's entries per insertion (as
// an insertion that split pages once made), the count is at least the
// number of splits; one is enough to fail.
TEST(PagedBTreeAllocation, InsertionsAllocateNothingOnceThePagesExist) {
  const Case cases[] = {
      {64, 8, 3000},     // 7 elements a leaf, 4 keys a node: deep, many inner splits
      {2048, 200, 600},  // 10 and 9: elements on the stack path near its limit
      {4096, 256, 600},  // the largest element copied without the heap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.pageSize << ", element " << c.elementSize);
    qvtest::PageFile file;
    file.logging = false;
    KSPageAccess* access = file.open({c.pageSize, 0, 1000000, 100, 1000000, kKSPageAccessNoPage, 0});
    KSPagedBTree* tree = kspbCreate(access, c.elementSize, nullptr, compareFirstWord);
    kspaRelease(access);

    std::vector<uint32_t> keys(c.elements);
    std::iota(keys.begin(), keys.end(), 1u);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(c.pageSize + c.elementSize));
    std::vector<uint8_t> element(c.elementSize, 0x5A);
    auto insertAll = [&] {
      for (uint32_t key : keys) {
        store_be32(element.data(), key);
        ASSERT_EQ(kspbInsert(tree, element.data(), element.data()), 1);
      }
    };

    // Warm-up: every page the insertions need is made and cached, then
    // handed back to the free list by removing every element; the same
    // insertions then find their pages there (dirty pages stay cached while
    // write-back is closed).
    insertAll();
    KSPagedBTreeCursor* cursor = kspbCreateCursor(tree);
    ASSERT_NE(kspbCursorFirst(cursor), nullptr);
    while (kspbCursorRemove(cursor)) {
    }
    kspbReleaseCursor(cursor, 1);
    ASSERT_EQ(kspbCount(tree), 0u);
    uint32_t depthBefore = tree->depth;

    ZoneFigures zoneBefore = ZoneFigures::now();
    uint64_t heapCalls;
    {
      HeapCount count;
      insertAll();
      heapCalls = count.calls();
    }
    EXPECT_EQ(heapCalls, 0u) << "over " << c.elements << " insertions";
    EXPECT_EQ(ZoneFigures::now(), zoneBefore);
    EXPECT_EQ(kspbCount(tree), c.elements);
    EXPECT_LE(depthBefore, 1u);
    EXPECT_GE(tree->depth, 3u) << "the insertions split leaves and inner nodes";
    kspbRelease(tree);
  }
}

// The counter itself sees a heap copy like those the test guards against.
TEST(PagedBTreeAllocation, CountSeesAHeapCopy) {
  std::vector<uint8_t> entries(300, 1);
  HeapCount count;
  std::vector<uint8_t> copy(entries);
  gEscaped = copy.data();  // kept, so that the compiler cannot drop the block
  EXPECT_GE(count.calls(), 1u);
}

}  // namespace
