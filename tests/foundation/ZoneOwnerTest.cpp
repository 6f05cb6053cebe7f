// A made zone's maker uses it without the zone's mutex until another thread
// uses it. The other thread comes while the maker is still at work in the
// zone, in each way a zone can be reached (allocating, freeing the maker's
// blocks, reading statistics, releasing it), over many rounds so that the
// hand-over meets the maker in the middle of a block: every block keeps its
// bytes and the zone's figures come out exact. Run under ThreadSanitizer by
// the CI's third stage.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "KSZone.h"

namespace {

struct Held {
  char* block;
  size_t length;
  unsigned seed;
};

Held take(KSZone* zone, std::mt19937& random) {
  // Now and then a large block, which has a list of its own.
  size_t length = random() % 64 == 0 ? 9000 + random() % 4000 : random() % 700;
  Held held{static_cast<char*>(ksZoneMalloc(zone, length)), length, static_cast<unsigned>(random())};
  for (size_t i = 0; i < length; i++) held.block[i] = static_cast<char>(held.seed + i);
  return held;
}

bool intact(const Held& held) {
  for (size_t i = 0; i < held.length; i++)
    if (held.block[i] != static_cast<char>(held.seed + i)) return false;
  return true;
}

enum class Second { Allocates, FreesTheMakersBlocks, ReadsStatistics, Releases };

struct HandOverCase {
  const char* name;
  Second second;
};

TEST(ZoneOwner, AnotherThreadTakesOverWhileTheMakerWorks) {
  const HandOverCase cases[] = {
      {"allocates and frees", Second::Allocates},
      {"frees the maker's blocks", Second::FreesTheMakersBlocks},
      {"reads the statistics", Second::ReadsStatistics},
      {"releases the zone", Second::Releases},
  };
  for (const HandOverCase& c : cases) {
    std::atomic<int> damaged{0};
    for (int round = 0; round < 25; round++) {
      const uint64_t balanceBefore = ksvmBalance();
      KSZone* zone = ksZoneCreate("Owner", 65536, 65536, 8192);
      std::mt19937 random(static_cast<unsigned>(round));
      std::vector<Held> mine, handed;
      for (int i = 0; i < 60; i++) (i % 2 ? handed : mine).push_back(take(zone, random));
      std::atomic<bool> go{false}, done{false};
      std::thread other([&] {
        while (!go) std::this_thread::yield();
        std::mt19937 own(1000u + static_cast<unsigned>(round));
        switch (c.second) {
          case Second::Allocates: {
            std::vector<Held> blocks;
            // Past the young allocations, so that some pass through its cache.
            for (int i = 0; i < 300; i++) blocks.push_back(take(zone, own));
            for (const Held& held : blocks) {
              if (!intact(held)) damaged++;
              ksZoneFree(zone, held.block);
            }
            ksZoneFlushThreadCache(zone);
            break;
          }
          case Second::FreesTheMakersBlocks:
            for (const Held& held : handed) {
              if (!intact(held)) damaged++;
              ksZoneFree(zone, held.block);
            }
            handed.clear();
            ksZoneFlushThreadCache(zone);
            break;
          case Second::ReadsStatistics:
            for (int i = 0; i < 20; i++)
              if (ksZoneStatisticsOf(zone).totalAreaBytes == 0) damaged++;
            break;
          case Second::Releases:
            ksZoneRelease(zone);
            break;
        }
        done = true;
      });
      if (c.second == Second::Releases) {
        // The maker lets go of everything first; the other thread releases.
        for (const std::vector<Held>* list : {&mine, &handed})
          for (const Held& held : *list) ksZoneFree(zone, held.block);
        go = true;
        other.join();
        EXPECT_EQ(ksvmBalance(), balanceBefore) << c.name << ", round " << round;
        continue;
      }
      go = true;
      // The maker goes on meanwhile: the other thread meets it in the zone.
      while (!done) {
        Held held = take(zone, random);
        if (!intact(held)) damaged++;
        ksZoneFree(zone, held.block);
      }
      other.join();
      for (int i = 0; i < 50; i++) mine.push_back(take(zone, random));
      for (const std::vector<Held>* list : {&mine, &handed})
        for (const Held& held : *list) {
          if (!intact(held)) damaged++;
          ksZoneFree(zone, held.block);
        }
      // Shared now: past its young allocations the maker too keeps a cache.
      ksZoneFlushThreadCache(zone);
      KSZoneStatisticsEntry after = ksZoneStatisticsOf(zone);
      EXPECT_EQ(after.smallBlocksAllocated, 0u) << c.name << ", round " << round;
      EXPECT_EQ(after.smallBytesInUse, 0u) << c.name << ", round " << round;
      EXPECT_EQ(after.largeBlockBytes, 0u) << c.name << ", round " << round;
      EXPECT_EQ(after.freePieces, 1u) << c.name << ", round " << round;
      ksZoneRelease(zone);
      EXPECT_EQ(ksvmBalance(), balanceBefore) << c.name << ", round " << round;
    }
    EXPECT_EQ(damaged.load(), 0) << c.name;
  }
}

}  // namespace
