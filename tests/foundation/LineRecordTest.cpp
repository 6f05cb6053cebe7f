// Line records: zeroed on every make, on cache lines no other record
// shares, a thread's freed record taken again by its next make, and under
// AddressSanitizer a freed record is still out of bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "KSLineRecord.h"
#include "QVTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define LINE_RECORD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINE_RECORD_TEST_ASAN 1
#endif
#endif

namespace {

uintptr_t firstLine(const void* record) { return reinterpret_cast<uintptr_t>(record) / kKSCacheLine; }
uintptr_t lastLine(const void* record, size_t size) {
  return (reinterpret_cast<uintptr_t>(record) + size - 1) / kKSCacheLine;
}

bool allZero(const void* record, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != 0) return false;
  return true;
}

// Sizes at and around a line's edges, and one above the zone's thread
// caches.
constexpr size_t kSizes[] = {1, 63, 64, 65, 176, 2900};

TEST(LineRecord, ZeroedAlignedAndAloneOnItsLines) {
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    KSLineRecordSpare spare;
    // Records made together, the way threads' records would be.
    std::vector<void*> records;
    for (int i = 0; i < 8; i++) {
      void* record = ksMakeLineRecord(&spare, size);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % kKSCacheLine, 0u);
      EXPECT_TRUE(allZero(record, size));
      memset(record, 0xA5, size);
      records.push_back(record);
    }
    for (size_t a = 0; a < records.size(); a++)
      for (size_t b = a + 1; b < records.size(); b++)
        EXPECT_TRUE(lastLine(records[a], size) < firstLine(records[b]) ||
                    lastLine(records[b], size) < firstLine(records[a]))
            << "records " << a << " and " << b << " share a line";
    for (void* record : records) ksFreeLineRecord(&spare, record, size);
  }
}

TEST(LineRecord, TheSpareServesTheNextRecordOfItsSizeZeroed) {
  KSLineRecordSpare spare;
  void* first = ksMakeLineRecord(&spare, 176);
  memset(first, 0xFF, 176);
  ksFreeLineRecord(&spare, first, 176);
  void* second = ksMakeLineRecord(&spare, 176);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(allZero(second, 176)) << "a record made from the spare carries the last one's bytes";
  // Kept for one size, the spare is not handed out for another.
  ksFreeLineRecord(&spare, second, 176);
  void* other = ksMakeLineRecord(&spare, 2900);
  EXPECT_NE(other, first);
  EXPECT_TRUE(allZero(other, 2900));
  ksFreeLineRecord(&spare, other, 2900);  // the spare is taken: freed
  EXPECT_EQ(ksMakeLineRecord(&spare, 176), first);
  ksFreeLineRecord(&spare, first, 176);
  ksFreeLineRecord(&spare, nullptr, 176);
}

// Threads making and freeing at once, each through a spare of its own,
// some freeing the others' records: no record is handed to two holders.
TEST(LineRecord, ThreadsMakeAndFreeAtOnce) {
  constexpr int kThreads = 8, kRounds = 2000;
  constexpr size_t kSize = 176;
  std::atomic<void*> passed[kThreads] = {};
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++)
    threads.emplace_back([&, n] {
      thread_local KSLineRecordSpare spare;
      auto release = [&](void* held) {
        auto* words = static_cast<uint32_t*>(held);
        if (words[0] == 0) clashes++;
        words[0] = 0;
        ksFreeLineRecord(&spare, held, kSize);
      };
      for (int i = 0; i < kRounds; i++) {
        auto* record = static_cast<uint32_t*>(ksMakeLineRecord(&spare, kSize));
        if (record[0] != 0) clashes++;
        record[0] = uint32_t(n + 1);
        void* held = record;
        // Every fourth record goes to the next thread, which frees it; one
        // that thread has not taken yet comes back.
        if (i % 4 == 0) {
          if (void* back = passed[(n + 1) % kThreads].exchange(held)) release(back);
          held = passed[n].exchange(nullptr);
        }
        if (held) release(held);
      }
    });
  for (std::thread& thread : threads) thread.join();
  KSLineRecordSpare spare;
  for (std::atomic<void*>& left : passed)
    if (void* record = left.exchange(nullptr)) {
      static_cast<uint32_t*>(record)[0] = 0;
      ksFreeLineRecord(&spare, record, kSize);
    }
  EXPECT_EQ(clashes.load(), 0);
}

#ifdef LINE_RECORD_TEST_ASAN
TEST(LineRecordSanitizer, AFreedRecordIsOutOfBounds) {
  const qvtest::ChildResult result = qvtest::RunInChild([] {
    KSLineRecordSpare spare;
    auto* record = static_cast<volatile char*>(ksMakeLineRecord(&spare, 176));
    ksFreeLineRecord(&spare, const_cast<char*>(record), 176);
    (void)record[8];
  });
  EXPECT_FALSE(result.exitedWith(0));
  EXPECT_NE(result.err.find("AddressSanitizer: use-after-poison"), std::string::npos) << result.err;
}
#endif

}  // namespace
