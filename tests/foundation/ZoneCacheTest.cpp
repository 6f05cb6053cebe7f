// Thread caches in front of made zones: statistics that count cached blocks
// as free, blocks going back when a thread ends, zones released while other
// threads still hold cached blocks of them, and zones made and released
// over and over, and first areas kept by the releasing thread for its next
// zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "KSZone.h"

namespace {

// Stages that a group of threads passes together: each thread reports
// arriving at a stage, and waits until the main thread opens the next.
class Stages {
 public:
  explicit Stages(int threads) : threads_(threads) {}
  void arrive(int stage) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_[stage]++;
    changed_.notify_all();
  }
  void waitOpen(int stage) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_ >= stage; });
  }
  void waitAll(int stage) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrived_[stage] == threads_; });
  }
  void openTo(int stage) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = stage;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int threads_;
  int arrived_[8] = {};
  int open_ = 0;
};

size_t extentOf(void* block) { return ksbtUsableSize(block) + 8; }

// Takes and frees blocks of random sizes so that some stay in this thread's
// cache of zone; returns nothing held.
void churn(KSZone* zone, unsigned seed, int count) {
  std::mt19937 random(seed);
  std::vector<void*> blocks;
  for (int i = 0; i < count; i++) blocks.push_back(ksZoneMalloc(zone, 16 + random() % 900));
  for (void* block : blocks) ksZoneFree(zone, block);
}

void fillWith(char* block, size_t length, unsigned seed) {
  for (size_t i = 0; i < length; i++) block[i] = static_cast<char>(seed + i);
}

bool holds(const char* block, size_t length, unsigned seed) {
  for (size_t i = 0; i < length; i++)
    if (block[i] != static_cast<char>(seed + i)) return false;
  return true;
}

TEST(ZoneCaches, StatisticsCountOtherThreadsCachedBlocksAsFree) {
  constexpr int kThreads = 4, kHeld = 20;
  uint64_t balanceBefore = ksvmBalance();
  KSZone* zone = ksZoneCreate("CacheStats", 65536, 131072, 8192);
  Stages stages(kThreads);
  std::atomic<uint64_t> heldBytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      churn(zone, 10u + t, 200);
      std::vector<void*> held;
      for (int i = 0; i < kHeld; i++) {
        held.push_back(ksZoneMalloc(zone, 40 + 24 * i));
        heldBytes += extentOf(held.back());
      }
      stages.arrive(1);
      stages.waitOpen(2);
      for (void* block : held) ksZoneFree(zone, block);
      stages.arrive(2);
      stages.waitOpen(3);
    });
  }
  stages.waitAll(1);
  KSZoneStatisticsEntry during = ksZoneStatisticsOf(zone);
  EXPECT_EQ(during.smallBlocksAllocated, uint64_t{kThreads * kHeld});
  EXPECT_EQ(during.smallBytesInUse, heldBytes.load());
  stages.openTo(2);
  stages.waitAll(2);
  KSZoneStatisticsEntry freed = ksZoneStatisticsOf(zone);
  EXPECT_EQ(freed.smallBlocksAllocated, 0u);
  EXPECT_EQ(freed.smallBytesInUse, 0u);
  stages.openTo(3);
  for (std::thread& thread : threads) thread.join();
  // The ended threads' caches went back: every piece merged again.
  KSZoneStatisticsEntry after = ksZoneStatisticsOf(zone);
  EXPECT_EQ(after.smallBlocksAllocated, 0u);
  EXPECT_EQ(after.smallBytesInUse, 0u);
  EXPECT_EQ(after.freePieces, 1u);
  ksZoneRelease(zone);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

// Threads keep cached blocks of a zone that another thread releases; the
// memory goes back at once, and their next zone (often at the same
// address) must not see those blocks.
TEST(ZoneCaches, ReleaseTakesBlocksCachedByOtherThreads) {
  constexpr int kThreads = 4;
  uint64_t balanceBefore = ksvmBalance();
  KSZone* first = ksZoneCreate("CacheFirst", 65536, 131072, 8192);
  KSZone* second = nullptr;
  Stages stages(kThreads);
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      churn(first, 20u + t, 300);
      stages.arrive(1);
      stages.waitOpen(2);
      // The main thread published second before opening stage 2.
      std::vector<std::pair<char*, size_t>> blocks;
      std::mt19937 random(30u + t);
      for (int i = 0; i < 300; i++) {
        size_t length = 16 + random() % 900;
        char* block = static_cast<char*>(ksZoneMalloc(second, length));
        fillWith(block, length, static_cast<unsigned>(i));
        blocks.push_back({block, length});
      }
      for (size_t i = 0; i < blocks.size(); i++) {
        if (!holds(blocks[i].first, blocks[i].second, static_cast<unsigned>(i))) damaged++;
        ksZoneFree(second, blocks[i].first);
      }
      stages.arrive(2);
      stages.waitOpen(3);
    });
  }
  stages.waitAll(1);
  churn(first, 7, 300);
  EXPECT_GT(ksvmBalance(), balanceBefore);
  ksZoneRelease(first);
  EXPECT_EQ(ksvmBalance(), balanceBefore) << "blocks cached by every thread went with the zone";
  second = ksZoneCreate("CacheSecond", 65536, 131072, 8192);
  stages.openTo(2);
  stages.waitAll(2);
  KSZoneStatisticsEntry during = ksZoneStatisticsOf(second);
  EXPECT_EQ(during.smallBlocksAllocated, 0u);
  EXPECT_EQ(during.smallBytesInUse, 0u);
  stages.openTo(3);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
  KSZoneStatisticsEntry after = ksZoneStatisticsOf(second);
  EXPECT_EQ(after.smallBlocksAllocated, 0u);
  EXPECT_EQ(after.freePieces, 1u);
  ksZoneRelease(second);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

// A thread that ends gives its cached blocks back while another thread may
// be releasing their zone at that very moment.
TEST(ZoneCaches, ThreadEndsWhileItsZoneIsReleased) {
  uint64_t balanceBefore = ksvmBalance();
  KSZoneStatistics* before = ksZoneStatistics();
  uint32_t live = before->zonesMade - before->zonesReleased;
  ksZoneFree(nullptr, before);
  for (int round = 0; round < 20; round++) {
    KSZone* zone = ksZoneCreate("CacheEnding", 65536, 131072, 8192);
    std::atomic<bool> done{false};
    std::thread user([&] {
      // Past the zone's young allocations, so that the thread's cache holds
      // blocks of it when the thread ends.
      churn(zone, static_cast<unsigned>(round), 400);
      done = true;
    });
    while (!done) std::this_thread::yield();
    ksZoneRelease(zone);
    user.join();
  }
  KSZoneStatistics* after = ksZoneStatistics();
  EXPECT_EQ(after->zonesMade - after->zonesReleased, live);
  ksZoneFree(nullptr, after);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

// A zone's first 256 small blocks come from the zone itself, freed blocks
// go straight back (a statement's zone attaches no cache); later ones pass
// through the thread's cache, where freed blocks wait until a flush. The
// zone's maker uses it without its mutex and never through a cache, so the
// later blocks are another thread's.
TEST(ZoneCaches, AYoungZoneServesItsFirstBlocksWithoutACache) {
  uint64_t balanceBefore = ksvmBalance();
  KSZone* zone = ksZoneCreate("Young", 65536, 131072, 8192);
  auto takeAndFree = [zone](int count, int sizes) {
    std::vector<void*> blocks;
    for (int i = 0; i < count; i++) blocks.push_back(ksZoneMalloc(zone, 40 + 8 * (i % sizes)));
    for (void* block : blocks) ksZoneFree(zone, block);
  };
  // One size: through a cache, more than its list keeps would stay cached
  // and leave holes in the zone.
  takeAndFree(100, 1);
  EXPECT_EQ(ksZoneStatisticsOf(zone).freePieces, 1u) << "every young block merged back at once";
  takeAndFree(400, 20);
  EXPECT_EQ(ksZoneStatisticsOf(zone).freePieces, 1u) << "the maker's blocks never wait in a cache";
  std::thread other([&] {
    takeAndFree(100, 1);
    EXPECT_EQ(ksZoneStatisticsOf(zone).freePieces, 1u) << "still young for the first other thread";
    takeAndFree(400, 20);
    KSZoneStatisticsEntry cached = ksZoneStatisticsOf(zone);
    EXPECT_EQ(cached.smallBlocksAllocated, 0u);
    EXPECT_GT(cached.freePieces, 1u) << "blocks past the young ones wait in the thread's cache";
    ksZoneFlushThreadCache(zone);
    EXPECT_EQ(ksZoneStatisticsOf(zone).freePieces, 1u);
  });
  other.join();
  ksZoneRelease(zone);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

// Each thread uses more zones at once than it keeps caches for, makes and
// releases a zone per round as a statement would, and shares one zone with
// the others; every block keeps its bytes and every zone ends exact.
TEST(ZoneCaches, ManyZonesAndStatementChurn) {
  constexpr int kThreads = 3, kOwnZones = 12, kRounds = 60;
  uint64_t balanceBefore = ksvmBalance();
  KSZone* shared = ksZoneCreate("CacheShared", 131072, 262144, 16384);
  std::atomic<int> damaged{0}, inexact{0};
  auto worker = [&](int id) {
    std::mt19937 random(100u + static_cast<unsigned>(id));
    KSZone* own[kOwnZones];
    for (KSZone*& zone : own) zone = ksZoneCreate("CacheOwn", 65536, 131072, 8192);
    struct Live {
      KSZone* zone;
      char* block;
      size_t length;
      unsigned seed;
    };
    std::vector<Live> live;
    for (int round = 0; round < kRounds; round++) {
      KSZone* statement = ksZoneCreate("Statement", 65536, 65536, 16384);
      for (int i = 0; i < 30; i++) {
        size_t length = random() % 600;
        char* block = static_cast<char*>(ksZoneMalloc(statement, length));
        fillWith(block, length, 1);
      }
      for (int i = 0; i < 8; i++) {
        int which = static_cast<int>(random() % (kOwnZones + 1));
        KSZone* zone = which == kOwnZones ? shared : own[which];
        size_t length = random() % 1000;
        unsigned seed = random();
        char* block = static_cast<char*>(ksZoneMalloc(zone, length));
        fillWith(block, length, seed);
        live.push_back({zone, block, length, seed});
      }
      while (live.size() > 40) {
        size_t at = random() % live.size();
        Live gone = live[at];
        if (!holds(gone.block, gone.length, gone.seed)) damaged++;
        ksZoneFree(gone.zone, gone.block);
        live[at] = live.back();
        live.pop_back();
      }
      ksZoneRelease(statement);
    }
    for (Live& item : live) {
      if (!holds(item.block, item.length, item.seed)) damaged++;
      ksZoneFree(item.zone, item.block);
    }
    for (KSZone* zone : own) {
      ksZoneFlushThreadCache(zone);
      KSZoneStatisticsEntry e = ksZoneStatisticsOf(zone);
      if (e.smallBlocksAllocated != 0 || e.smallBytesInUse != 0 || e.freePieces != 1) inexact++;
      ksZoneRelease(zone);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(inexact.load(), 0);
  KSZoneStatisticsEntry common = ksZoneStatisticsOf(shared);
  EXPECT_EQ(common.smallBlocksAllocated, 0u);
  EXPECT_EQ(common.smallBytesInUse, 0u);
  EXPECT_EQ(common.freePieces, 1u);
  ksZoneRelease(shared);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

// The first area of a released zone serves the next zone of its size made
// by the same thread: the new zone must look exactly like a fresh one, and
// blocks the old zone left in it must not show through.
TEST(ZoneReuse, ZoneMadeOnAKeptAreaIsClean) {
  uint64_t balanceBefore = ksvmBalance();
  KSZone* old = ksZoneCreate("ReuseOld", 262144, 131072, 8192);
  churn(old, 3, 200);
  std::vector<void*> left;
  for (int i = 0; i < 100; i++) {
    void* block = ksZoneMalloc(old, 16 + 40 * i % 3000);
    memset(block, 0xA5, 16 + 40 * i % 3000);
    left.push_back(block);
  }
  ksZoneRelease(old);
  EXPECT_EQ(ksvmBalance(), balanceBefore) << "a kept area is off the balance";

  KSZone* reused = ksZoneCreate("ReuseNew", 262144, 131072, 8192);
  KSZone* fresh = ksZoneCreate("ReuseFresh", 262144, 131072, 8192);
  EXPECT_EQ(reused, old) << "the kept area was taken";
  EXPECT_STREQ(ksZoneName(reused), "ReuseNew");
  KSZoneStatisticsEntry a = ksZoneStatisticsOf(reused), b = ksZoneStatisticsOf(fresh);
  EXPECT_EQ(a.totalAreaBytes, b.totalAreaBytes);
  EXPECT_EQ(a.smallFreeBytes, b.smallFreeBytes);
  EXPECT_EQ(a.smallBytesInUse, 0u);
  EXPECT_EQ(a.smallBlocksAllocated, 0u);
  EXPECT_EQ(a.freePieces, 1u);

  std::mt19937 random(5);
  std::vector<std::pair<char*, size_t>> blocks;
  for (int i = 0; i < 300; i++) {
    size_t length = random() % 200;  // all within the first area
    char* block = static_cast<char*>(ksZoneMalloc(reused, length));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_GE(ksbtUsableSize(block), length);
    fillWith(block, length, static_cast<unsigned>(i));
    blocks.push_back({block, length});
  }
  std::shuffle(blocks.begin(), blocks.end(), random);
  int damaged = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    auto [block, length] = blocks[i];
    // The seed went with the block before the shuffle; check by content.
    if (length > 0 && !holds(block, length, static_cast<unsigned char>(block[0]))) damaged++;
    ksZoneFree(reused, block);
  }
  EXPECT_EQ(damaged, 0);
  ksZoneFlushThreadCache(reused);
  KSZoneStatisticsEntry after = ksZoneStatisticsOf(reused);
  EXPECT_EQ(after.smallBlocksAllocated, 0u);
  EXPECT_EQ(after.smallFreeBytes, b.smallFreeBytes) << "every piece merged back into one";
  EXPECT_EQ(after.freePieces, 1u);
  ksZoneRelease(fresh);
  ksZoneRelease(reused);

  // Another size takes no kept area of this one.
  KSZone* other = ksZoneCreate("ReuseOther", 131072, 131072, 8192);
  EXPECT_EQ(ksZoneStatisticsOf(other).totalAreaBytes, 131072u);
  ksZoneRelease(other);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

// Zones made by one thread and released by another: the first areas move
// to the releasing threads, whose next zones reuse them, while the makers'
// caches of the same addresses must see new zones.
TEST(ZoneReuse, FirstAreasMoveBetweenThreads) {
  constexpr int kThreads = 4, kRounds = 150;
  uint64_t balanceBefore = ksvmBalance();
  std::mutex mutex;
  std::vector<KSZone*> handed;
  std::atomic<int> damaged{0};
  auto worker = [&](int id) {
    std::mt19937 random(200u + static_cast<unsigned>(id));
    for (int round = 0; round < kRounds; round++) {
      KSZone* zone = ksZoneCreate("Handed", 65536, 65536, 16384);
      std::vector<std::pair<char*, size_t>> blocks;
      for (int i = 0; i < 40; i++) {
        size_t length = 1 + random() % 700;
        char* block = static_cast<char*>(ksZoneMalloc(zone, length));
        fillWith(block, length, static_cast<unsigned>(length));
        blocks.push_back({block, length});
      }
      for (auto [block, length] : blocks) {
        if (!holds(block, length, static_cast<unsigned>(length))) damaged++;
        if (length % 2) ksZoneFree(zone, block);
      }
      KSZone* release = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(zone);
        if (handed.size() > 2) {
          release = handed.front();
          handed.erase(handed.begin());
        }
      }
      ksZoneRelease(release);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t);
  for (std::thread& thread : threads) thread.join();
  for (KSZone* zone : handed) ksZoneRelease(zone);
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

}  // namespace
