/*
 * Exercises the KSZone allocator and the ksvm page layer below it, comparing the statistics and
 * the page balance before and after each step. Tests of placement and copying work in a
 * ScratchZone and check contents with a byte pattern written by fill and verified by intact. Cases
 * that must end in a fatal error run in a child process, and the parent judges its exit status and
 * error text. The page balance and its limit belong to the whole process, so a test that compares
 * balances has to release what it took.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KSZone.h"
#include "QVTestSupport.h"

using qvtest::ChildResult;
using qvtest::RunInChild;

// GCC says AddressSanitizer is on with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZONE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZONE_TEST_ASAN 1
#endif
#endif
#ifdef ZONE_TEST_ASAN
// The deliberate write into a tag must go uninstrumented, or the sanitizer would end the process
// before the zone's own check sees the damage.
#define ZONE_TEST_UNCHECKED __attribute__((no_sanitize_address))
#else
#define ZONE_TEST_UNCHECKED
#endif

namespace {

// The limit applies to the block with its overhead, not to the length asked for: 32760 + 8 = 32768
// is still a small block, 32761 is a large one.
constexpr uint32_t kFirst = 1048576, kExtension = 2097152, kLimit = 32768;

// A zone of its own for one test, released at the end. An exact one sends
// every block straight to and from the zone's free lists, past this
// thread's cache, for tests of where the zone puts blocks.
struct ScratchZone {
  // A test that releases the zone itself sets this to nullptr, so that the destructor does not
  // pass the same zone a second time.
  KSZone* zone;
  bool exact = false;
  explicit ScratchZone(uint32_t first = kFirst, uint32_t extension = kExtension, uint32_t limit = kLimit,
                       const char* name = "Scratch")
      : zone(ksZoneCreate(name, first, extension, limit)) {}
  ~ScratchZone() { ksZoneRelease(zone); }
  KSZoneStatisticsEntry stats() const { return ksZoneStatisticsOf(zone); }
  // In an exact zone the flush after the allocation sends back whatever a refill left in the
  // cache, so the next request is again decided by the zone's free lists alone.
  char* take(size_t length) {
    char* block = static_cast<char*>(ksZoneMalloc(zone, length));
    if (exact) ksZoneFlushThreadCache(zone);
    return block;
  }
  // Without the flush a small block would stay in this thread's cache, where it neither merges
  // with its neighbours nor appears on a free list.
  void give(void* block) {
    ksZoneFree(zone, block);
    if (exact) ksZoneFlushThreadCache(zone);
  }
};

// Byte i holds seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. As 7 is odd, 256 consecutive
// bytes all differ, and a copy shifted by a few bytes does not pass for the right one.
void fill(unsigned char* block, size_t length, unsigned seed) {
  for (size_t i = 0; i < length; i++) block[i] = static_cast<unsigned char>(seed + i * 7);
}

bool intact(const unsigned char* block, size_t length, unsigned seed) {
  for (size_t i = 0; i < length; i++)
    if (block[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

// The cast selects the unsigned char overload above, so this does not call itself.
void fill(char* block, size_t length, unsigned seed) { fill(reinterpret_cast<unsigned char*>(block), length, seed); }
bool intact(const char* block, size_t length, unsigned seed) {
  return intact(reinterpret_cast<const unsigned char*>(block), length, seed);
}

// Writes into a tag behind the sanitizer's back, as a stray pointer would.
ZONE_TEST_UNCHECKED void scribble(char* at) {
  // Volatile keeps the compiler from dropping a write that nothing here reads back. Flipping one
  // bit changes the byte whatever it held, which storing a fixed value would not guarantee.
  volatile char* byte = at;
  *byte = static_cast<char>(*byte ^ 0x40);
}

// The bracket before and the line end after pin the whole message, so a size of 65536 cannot match
// the start of a longer number.
std::string fatalLine(const std::string& message) { return "] Bug check: " + message + "\n"; }

// The block size is the length plus 8, rounded up to a multiple of 4 and at least 16: length 9
// gives 17 and so 20, length 32761 gives 32769 and so 32772. All cases share one zone, so each
// must leave the statistics as it found them.
TEST(ZoneBlocks, SizesAlignmentAndLargeLimit) {
  struct Case {
    size_t length;
    size_t blockSize;
    bool large;
  };
  const Case cases[] = {
      {0, 16, false},        {1, 16, false},        {8, 16, false},       {9, 20, false},
      {100, 108, false},     {4200, 4208, false},   {32760, 32768, false}, {32761, 32772, true},
      {1000000, 1000008, true},
  };
  ScratchZone scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ksbtBlockSize(c.length), c.blockSize);
    KSZoneStatisticsEntry before = scratch.stats();
    char* block = scratch.take(c.length);
    KSZoneStatisticsEntry during = scratch.stats();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_GE(ksbtUsableSize(block), c.length);
    fill(block, c.length, 3);
    if (c.large) {
      // Only a lower bound holds, because a large block takes whole pages. The small counters must
      // not move at all.
      EXPECT_GE(during.largeBlockBytes - before.largeBlockBytes, c.blockSize);
      EXPECT_EQ(during.smallBytesInUse, before.smallBytesInUse);
    } else {
      // The bytes in use may grow by more than the block size, since a piece whose rest is too
      // small to stand alone is handed out whole. The block count must still rise by exactly one.
      EXPECT_GE(during.smallBytesInUse - before.smallBytesInUse, c.blockSize);
      EXPECT_EQ(during.smallBlocksAllocated, before.smallBlocksAllocated + 1);
      EXPECT_EQ(during.largeBlockBytes, before.largeBlockBytes);
    }
    EXPECT_TRUE(intact(block, c.length, 3));
    scratch.give(block);
    // This zone is not exact, so a small block just freed may sit in the thread's cache; the
    // totals have to match the first snapshot all the same.
    KSZoneStatisticsEntry after = scratch.stats();
    EXPECT_EQ(after.smallBytesInUse, before.smallBytesInUse);
    EXPECT_EQ(after.largeBlockBytes, before.largeBlockBytes);
    EXPECT_EQ(after.freePieces, before.freePieces);
  }
  scratch.give(nullptr);  // ignored
}

TEST(ZoneBlocks, FatalDamageAndLimits) {
  // The expected messages contain this balance, so nothing in the parent may take or return zone
  // pages until the last child has run.
  uint64_t balance = ksvmBalance();
  size_t page = ksvmPageSize();
  // Rounds 1048576 + 8 + 24 = 1048608 up to whole pages; with pages of 4096 bytes that is 257
  // pages or 1052672 bytes, the size the message must name.
  size_t largeArea = (1048576 + 8 + 24 + page - 1) / page * page;
  char vmLimit[160];
  snprintf(vmLimit, sizeof vmLimit, "ksvmAllocate: VM limit %" PRIu64 " exceeded. Balance %" PRIu64 ". Size %zu",
           balance + 65536, balance, largeArea);
  // The balance expected here is the starting one: a kept first area left the balance when its
  // zone was released, and is charged in full when taken back.
  char keptLimit[160];
  snprintf(keptLimit, sizeof keptLimit, "ksvmAllocate: VM limit %" PRIu64 " exceeded. Balance %" PRIu64 ". Size 65536",
           balance + 4096, balance);
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string message;
  };
  const Case cases[] = {
      {"second free between blocks in use",
       [] {
         KSZone* zone = ksZoneCreate("Twice", kFirst, kExtension, kLimit);
         void* a = ksZoneMalloc(zone, 40);
         void* b = ksZoneMalloc(zone, 40);
         void* c = ksZoneMalloc(zone, 40);
         ksZoneFree(zone, b);
         // Moves b from the cache to the zone's free lists. With a and c still in use it cannot
         // merge, so it stays a piece of its own when it is freed again.
         ksZoneFlushThreadCache(zone);
         ksZoneFree(zone, b);
         ksZoneFree(zone, a);
         ksZoneFree(zone, c);
       },
       "ksbtFree: Memory is already free"},
      {"second free in the default zone (a thread's cache)",
       [] {
         void* a = ksZoneMalloc(nullptr, 40);
         ksZoneFree(nullptr, a);
         ksZoneFree(nullptr, a);
       },
       "ksbtFree: Memory is already free"},
      {"second free in a made zone, by another thread (two threads' caches)",
       [] {
         KSZone* zone = ksZoneCreate("Twice", kFirst, kExtension, kLimit);
         void* a = ksZoneMalloc(zone, 40);
         // The join makes the other thread's free come first, so the block is already free when
         // this thread frees it.
         std::thread([zone, a] { ksZoneFree(zone, a); }).join();
         ksZoneFree(zone, a);
       },
       "ksbtFree: Memory is already free"},
      {"second free in a zone made on a kept first area",
       [] {
         // Made and released once so that the next zone of the same size starts on the kept area,
         // which has been used before.
         ksZoneRelease(ksZoneCreate("Kept", 65536, 65536, 8192));
         KSZone* zone = ksZoneCreate("Kept", 65536, 65536, 8192);
         void* a = ksZoneMalloc(zone, 40);
         ksZoneFree(zone, a);
         ksZoneFree(zone, a);
       },
       "ksbtFree: Memory is already free"},
      {"a kept first area taken back beyond the limit",
       [balance] {
         ksZoneRelease(ksZoneCreate("Kept", 65536, 65536, 8192));
         // Set only after the first zone is gone, so that its creation succeeds; 4096 bytes of
         // room cannot hold the 65536 of the second.
         ksvmSetLimit(balance + 4096);
         ksZoneCreate("Kept", 65536, 65536, 8192);
       },
       keptLimit},
      {"tail tag overwritten",
       [] {
         char* block = static_cast<char*>(ksZoneMalloc(nullptr, 24));
         // The tail tag starts right behind the usable bytes, so the usable size is its offset
         // from the block.
         scribble(block + ksbtUsableSize(block));
         ksZoneFree(nullptr, block);
       },
       "ksbtFree: Damaged upper tag"},
      {"large block beyond the limit",
       [balance] {
         // Leaves 65536 bytes of room, enough for no part of the large block's area of over a
         // million bytes.
         ksvmSetLimit(balance + 65536);
         ksZoneMalloc(nullptr, 1048576);
       },
       vmLimit},
      {"returning more than the balance",
       [balance, page] {
         void* pages = ksvmAllocate(page, 0);
         // One page was just added to the balance, so this size is too large by exactly one page,
         // whatever the page size is.
         ksvmDeallocate(pages, balance + 2 * page);
       },
       // The page just taken is part of the balance at that moment.
       std::string("ksvmDeallocate: Illegal size ") + std::to_string(balance + 2 * page) +
           " greater than balance " + std::to_string(balance + page)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own process: the abort ends it, and a limit set by the body disappears
    // with it instead of hindering the next case.
    ChildResult result = RunInChild(c.body);
    EXPECT_TRUE(result.killedBy(SIGABRT)) << result.err;
    EXPECT_NE(result.err.find(fatalLine(c.message)), std::string::npos) << result.err;
  }
}

// Run by VMLimitStopsTheSecondExtension in a fresh process, where only the
// default zone has taken memory.
TEST(ZoneLimit, DISABLED_DefaultZoneUnderFourMiB) {
  // The DISABLED_ prefix keeps this out of ordinary runs, and the variable check skips it when
  // disabled tests are run on purpose, since it would abort the whole process.
  if (!qvtest::InChildRun("QV_TEST_VM_LIMIT")) GTEST_SKIP();
  printf("start %" PRIu64 "\n", ksvmBalance());
  // Room for one extension but not two: 1048576 + 2097152 = 3145728 fits, and another 2097152
  // would make 5242880.
  ksvmSetLimit(4194304);
  uint64_t granted = 0;
  // A thousand blocks of 30000 bytes come to 30 million, far over the limit, so the loop can only
  // finish if the limit does not work.
  for (int i = 0; i < 1000; i++) {
    ksZoneMalloc(nullptr, 30000);
    if (!granted && ksvmBalance() > 1048576) {
      granted = ksvmBalance();
      printf("granted %" PRIu64 "\n", granted);
      // The abort to come does not flush stdio buffers, so without this both lines could be lost
      // when the output goes to a pipe.
      fflush(stdout);
    }
  }
  FAIL() << "the limit never stopped the zone";
}

TEST(ZoneLimit, VMLimitStopsTheSecondExtension) {
  ChildResult result = qvtest::RunSelf("ZoneLimit.DISABLED_DefaultZoneUnderFourMiB", {"QV_TEST_VM_LIMIT=1"});
  EXPECT_TRUE(result.killedBy(SIGABRT)) << result.out << result.err;
  // Both lines in one string: the run must start with the default zone's first area alone and grow
  // by a single extension.
  EXPECT_NE(result.out.find("start 1048576\ngranted 3145728\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(fatalLine("ksvmAllocate: VM limit 4194304 exceeded. Balance 3145728. Size 2097152")),
            std::string::npos)
      << result.err;
}

// Blocks that each need an area of their own once the first area is full.
TEST(ZoneAreas, WhollyFreeAreaKeptThenReturned) {
  constexpr uint32_t kArea = 131072;
  // Four blocks with their 8 bytes each take 120032 of 131072, and the 11040 left cannot hold a
  // fifth. Blocks this long are also beyond what a thread's cache holds, so the zone need not be
  // exact.
  constexpr size_t kBlock = 30000;  // four to an extension area, none in the rest of one
  uint64_t balanceBefore = ksvmBalance();
  ScratchZone scratch(65536, kArea, kLimit);
  uint64_t firstArea = scratch.stats().totalAreaBytes;

  // Fill until a third extension area is taken; remember which blocks went
  // to the first and the second one.
  std::vector<char*> inArea[4];
  for (int areas = 0; areas < 3;) {
    char* block = scratch.take(kBlock);
    // The index is the number of extension areas after the allocation: 0 for the first area, and a
    // block that forced an extension is filed under the new area. The loop ends with one block in
    // the third.
    areas = static_cast<int>((scratch.stats().totalAreaBytes - firstArea) / kArea);
    inArea[areas].push_back(block);
  }
  // The steps below empty whole areas by these lists, so they depend on each holding exactly four
  // blocks.
  ASSERT_EQ(inArea[1].size(), 4u);
  ASSERT_EQ(inArea[2].size(), 4u);
  uint64_t full = scratch.stats().totalAreaBytes;
  uint64_t fullBalance = ksvmBalance();

  // Emptying one area changes neither the area total nor the balance, as one wholly free area is
  // held in reserve.
  for (char* block : inArea[1]) scratch.give(block);
  EXPECT_EQ(scratch.stats().totalAreaBytes, full) << "the emptied area is kept";
  EXPECT_EQ(ksvmBalance(), fullBalance);

  // A second empty area makes the zone give one back, so the total falls by one area and not by
  // two.
  for (char* block : inArea[2]) scratch.give(block);
  EXPECT_EQ(scratch.stats().totalAreaBytes, full - kArea) << "the area kept before is returned";
  EXPECT_EQ(ksvmBalance(), fullBalance - kArea);

  // The third area's rest holds three more blocks, the kept area four.
  std::vector<char*> again;
  for (int i = 0; i < 7; i++) again.push_back(scratch.take(kBlock));
  EXPECT_EQ(scratch.stats().totalAreaBytes, full - kArea) << "the kept area is reused";
  // Finding the second area's addresses again shows that it was the one kept and the first the one
  // returned.
  for (char* block : inArea[2]) EXPECT_NE(std::find(again.begin(), again.end(), block), again.end());

  // Releasing with blocks, a large block and areas in use returns everything.
  scratch.take(100000);
  // Released by hand, because the balance has to be checked before the destructor runs.
  ksZoneRelease(scratch.zone);
  scratch.zone = nullptr;
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

// Free pieces of chosen extents, each between two blocks in use, then one
// request: which piece serves it.
TEST(ZoneClasses, EmptyClassBorrowsThroughBitmap) {
  struct Case {
    const char* what;
    std::vector<size_t> holes;  // extents of the free pieces, in address order
    size_t request;             // extent asked for
    int taken;                  // index of the piece used; -1: none of them
    size_t extentGiven;
  };
  const Case cases[] = {
      {"exact class first", {64, 48, 128}, 48, 1, 48},
      {"largest class of the same group", {64, 128, 96}, 32, 1, 32},
      {"next non-empty group, its largest class", {512, 256, 160}, 32, 1, 32},
      {"smaller classes never serve", {64}, 80, -1, 80},
      {"rest too small to split: handed out whole", {48}, 32, 0, 48},
      {"first fit in the last class", {8192, 6144}, 7008, 0, 7008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchZone scratch;
    // Needed here because a cached block would be served again from the cache, and the choice
    // among the free lists would not be tested.
    scratch.exact = true;
    // Blocks in use on both sides of each hole keep the freed pieces from merging, so the zone
    // holds pieces of exactly the listed extents.
    std::vector<char*> guards{scratch.take(100)}, holes;
    for (size_t extent : c.holes) {
      // A block costs 8 bytes beyond its length, so asking for the extent less 8 gives a piece of
      // that extent.
      holes.push_back(scratch.take(extent - 8));
      guards.push_back(scratch.take(100));
    }
    for (char* hole : holes) scratch.give(hole);
    char* got = scratch.take(c.request - 8);
    // No piece is large enough in this case, so the block must come from somewhere other than the
    // holes.
    if (c.taken < 0) {
      for (char* hole : holes) EXPECT_NE(got, hole);
    } else {
      EXPECT_EQ(got, holes[c.taken]);
    }
    EXPECT_EQ(ksbtUsableSize(got) + 8, c.extentGiven);
    // With holes of 64, 128 and 96 and a request of 32, the 128 piece is split and leaves 96, and
    // a request of that extent must land 32 bytes past the block. A rest below 32 is not split
    // off: 48 for a request of 32 goes out whole.
    if (c.taken >= 0 && c.holes[c.taken] - c.extentGiven >= 32) {
      // The rest stays a piece right behind the block, found by its own class.
      EXPECT_EQ(scratch.take(c.holes[c.taken] - c.extentGiven - 8), got + c.extentGiven);
    }
  }
}

// One zone serves four stages in turn, each using blocks the one before left, so their order
// matters.
TEST(ZoneBlocks, ReallocCopiesWhatFits) {
  ScratchZone scratch;
  // Growing keeps the old bytes.
  char* block = static_cast<char*>(ksZoneRealloc(scratch.zone, nullptr, 40));
  fill(block, 40, 9);
  block = static_cast<char*>(ksZoneRealloc(scratch.zone, block, 4000));
  EXPECT_TRUE(intact(block, 40, 9));
  scratch.give(block);

  // Shrinking into a hole whose neighbour is in use must copy only the new length.
  char* old = scratch.take(1000);
  fill(old, 1000, 5);
  // A length of 24 takes 32 bytes with its overhead, room enough for the 10 bytes asked for below.
  // Copying all 1000 old bytes there would run over the neighbour.
  char* hole = scratch.take(24);
  char* neighbour = scratch.take(100);
  fill(neighbour, 100, 11);
  scratch.give(hole);
  uint64_t inUse = scratch.stats().smallBytesInUse;
  char* shrunk = static_cast<char*>(ksZoneRealloc(scratch.zone, old, 10));
  // The shrunk block must land in the hole, or the check of the neighbour's bytes would prove
  // nothing.
  EXPECT_EQ(shrunk, hole);
  EXPECT_TRUE(intact(shrunk, 10, 5));
  EXPECT_TRUE(intact(neighbour, 100, 11));
  EXPECT_LT(scratch.stats().smallBytesInUse, inUse) << "the old block is freed";
  scratch.give(neighbour);

  // Length 0 frees and gives NULL.
  inUse = scratch.stats().smallBytesInUse;
  EXPECT_EQ(ksZoneRealloc(scratch.zone, shrunk, 0), nullptr);
  EXPECT_LT(scratch.stats().smallBytesInUse, inUse);

  // A large block's bytes move into a small one and back.
  char* large = scratch.take(50000);
  fill(large, 50000, 2);
  char* small = static_cast<char*>(ksZoneRealloc(scratch.zone, large, 300));
  EXPECT_TRUE(intact(small, 300, 2));
  // Moving into a small block must also have released the large one.
  EXPECT_EQ(scratch.stats().largeBlockBytes, 0u);
  large = static_cast<char*>(ksZoneRealloc(scratch.zone, small, 60000));
  // Only 300 bytes went through the small block, so the rest of the 60000 has no defined pattern
  // to check.
  EXPECT_TRUE(intact(large, 300, 2));
  scratch.give(large);
}

TEST(ZoneBlocks, CallocClearsAReusedPiece) {
  ScratchZone scratch;
  char* dirty = scratch.take(200);
  memset(dirty, 0xAA, 200);
  scratch.give(dirty);
  char* clean = static_cast<char*>(ksZoneCalloc(scratch.zone, 25, 8));
  // 25 * 8 is the same 200 bytes, so the dirty piece comes back. Without this check, memory that
  // was zero from the start would pass the test too.
  EXPECT_EQ(clean, dirty);
  for (int i = 0; i < 200; i++) ASSERT_EQ(clean[i], 0) << i;
  scratch.give(clean);
}

TEST(ZoneBlocks, StrdupAndStrndup) {
  struct Case {
    const char* text;
    size_t n;
    const char* expected;  // NULL: no copy
  };
  const Case cases[] = {
      {"abcdef", 3, "abc"}, {"abcdef", 10, "abcdef"}, {"abcdef", 6, "abcdef"},
      {"abcdef", 0, ""},    {"", 4, ""},              {nullptr, 4, nullptr},
  };
  for (const Case& c : cases) {
    // The trace needs a text even for the case where a null result is expected.
    SCOPED_TRACE(c.expected ? c.expected : "NULL");
    char* copy = ksZoneStrndup(c.text, c.n);
    if (!c.expected) {
      EXPECT_EQ(copy, nullptr);
      continue;
    }
    EXPECT_STREQ(copy, c.expected);
    // ksZoneStrndup is given no zone; its copy belongs to the default zone and is freed there.
    ksZoneFree(nullptr, copy);
  }
  char* whole = ksZoneStrdup(nullptr, "quern");
  EXPECT_STREQ(whole, "quern");
  ksZoneFree(nullptr, whole);
  EXPECT_EQ(ksZoneStrdup(nullptr, nullptr), nullptr);
}

TEST(ZoneStatistics, ListsZonesInOrder) {
  KSZoneStatistics* before = ksZoneStatistics();
  // The later counts are compared with these, since zones of the process may have been made or
  // released before this test.
  uint32_t made = before->zonesMade, released = before->zonesReleased;
  EXPECT_STREQ(before->entries[0].name, "DefaultZone");
  // The statistics are themselves a block of the default zone that the caller must free.
  ksZoneFree(nullptr, before);

  KSZone* a = ksZoneCreate("StatsA", 65536, 131072, 8192);
  KSZone* b = ksZoneCreate("AVeryLongZoneNameIndeed", 65536, 131072, 8192);
  void* small = ksZoneMalloc(a, 100);
  void* large = ksZoneMalloc(b, 100000);

  KSZoneStatistics* during = ksZoneStatistics();
  EXPECT_EQ(during->zonesMade, made + 2);
  EXPECT_EQ(during->zonesReleased, released);
  // The list holds the zones made less those released, the default zone included, with the newest
  // at the end; the two entries below are found from there.
  ASSERT_EQ(during->entryCount, made + 2 - released);
  const KSZoneStatisticsEntry* entries = during->entries;
  const KSZoneStatisticsEntry& ea = entries[during->entryCount - 2];
  const KSZoneStatisticsEntry& eb = entries[during->entryCount - 1];
  EXPECT_STREQ(ea.name, "StatsA");
  // Names are cut to 15 characters.
  EXPECT_STREQ(eb.name, "AVeryLongZoneNa");
  EXPECT_EQ(ea.smallBlocksAllocated, 1u);
  // 100 bytes asked for plus 8 of overhead make 108 the least that can count as in use.
  EXPECT_GE(ea.smallBytesInUse, 108u);
  EXPECT_EQ(ea.largeBlockBytes, 0u);
  EXPECT_GE(eb.largeBlockBytes, 100000u);
  EXPECT_EQ(eb.smallBlocksAllocated, 0u);
  ksZoneFree(nullptr, during);

  ksZoneFree(a, small);
  ksZoneRelease(a);
  KSZoneStatistics* after = ksZoneStatistics();
  EXPECT_EQ(after->zonesReleased, released + 1);
  ASSERT_EQ(after->entryCount, made + 1 - released);
  EXPECT_STREQ(after->entries[after->entryCount - 1].name, "AVeryLongZoneNa");
  ksZoneFree(nullptr, after);
  ksZoneFree(b, large);
  ksZoneRelease(b);
}

// Small blocks of the default zone freed into a thread's cache count as
// free in its statistics, and a thread that ends gives its cache back.
TEST(ZoneStatistics, ThreadCachesCountAsFree) {
  // A child gives the test a default zone that no other test touches meanwhile. Each check has its
  // own exit code, so the status tells which one failed.
  ChildResult result = RunInChild([] {
    auto churn = [] {
      std::vector<void*> blocks;
      // Lengths run from 16 to 315, all small enough to pass through the thread's cache.
      for (size_t i = 0; i < 300; i++) blocks.push_back(ksZoneMalloc(nullptr, 16 + i % 500));
      for (void* block : blocks) ksZoneFree(nullptr, block);
    };
    KSZoneStatisticsEntry before = ksZoneStatisticsOf(nullptr);
    void* held = ksZoneMalloc(nullptr, 100);
    // Exactly one more block must count, even if the refill drew several into the cache.
    if (ksZoneStatisticsOf(nullptr).smallBlocksAllocated != before.smallBlocksAllocated + 1) _exit(2);
    ksZoneFree(nullptr, held);
    churn();
    KSZoneStatisticsEntry after = ksZoneStatisticsOf(nullptr);
    if (after.smallBlocksAllocated != before.smallBlocksAllocated) _exit(3);
    if (after.smallBytesInUse != before.smallBytesInUse) _exit(4);
    std::thread other(churn);
    // After the join the other thread has ended and its cache is back in the zone, so its blocks
    // must no longer show in the figures.
    other.join();
    after = ksZoneStatisticsOf(nullptr);
    if (after.smallBlocksAllocated != before.smallBlocksAllocated) _exit(5);
    if (after.smallBytesInUse != before.smallBytesInUse) _exit(6);
    if (after.totalAreaBytes != before.totalAreaBytes) _exit(7);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status << result.err;
}

// A cache refill may take a piece 16 bytes larger than asked, when the rest
// would be too small to stand alone. Such a block is cached, and counted, at
// its own extent: here a fresh thread empties its list of 1024-byte blocks,
// leaves free pieces of 1040 bytes in the zone and takes one block, so the
// next refill splits those pieces.
TEST(ZoneStatistics, CachedBlockLargerThanAskedCountsWhole) {
  ChildResult result = RunInChild([] {
    // 1013 + 8 = 1021 rounds up to 1024, and 1029 + 8 = 1037 to 1040.
    constexpr size_t kCachedLength = 1013;  // a 1024-byte extent, the largest cached
    constexpr size_t kUncachedLength = 1029;  // 1040 bytes, freed straight into the zone
    int code = 0;
    // A new thread starts with an empty cache, so its refills begin at one block and the count
    // below comes out even.
    std::thread worker([&code] {
      std::vector<void*> held;
      // Refills take 1, 2, 4, 8, then sixteens: the list is empty afterwards.
      for (int i = 0; i < 15 + 18 * 16; i++) held.push_back(ksZoneMalloc(nullptr, kCachedLength));
      std::vector<void*> spares;
      // Held and spare blocks alternate, so the freed spares lie between blocks in use and stay
      // separate pieces of 1040 bytes.
      for (int i = 0; i < 20; i++) {
        held.push_back(ksZoneMalloc(nullptr, kUncachedLength));
        spares.push_back(ksZoneMalloc(nullptr, kUncachedLength));
      }
      for (void* block : spares) ksZoneFree(nullptr, block);
      KSZoneStatisticsEntry before = ksZoneStatisticsOf(nullptr);
      // The refill asks for 1024 and gets pieces of 1040, whose rest of 16 is too small to split
      // off. Counted at 1024, each would lose 16 bytes from the figures.
      ksZoneFree(nullptr, ksZoneMalloc(nullptr, kCachedLength));
      KSZoneStatisticsEntry after = ksZoneStatisticsOf(nullptr);
      if (after.smallBlocksAllocated != before.smallBlocksAllocated) code = 2;
      if (after.smallBytesInUse != before.smallBytesInUse) code = 3;
      if (after.smallFreeBytes != before.smallFreeBytes) code = 4;
      for (void* block : held) ksZoneFree(nullptr, block);
    });
    worker.join();
    // Leaves at once with the worker's code, without running the exit handlers the child has from
    // the test program.
    _exit(code);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status << result.err;
}

// Eight threads allocate, resize and free at random in one shared zone and
// in zones of their own, checking every live block's bytes as they go.
TEST(ZoneStress, SharedAndPrivateZones) {
  constexpr int kThreads = 8;
  constexpr int kSlots = 64;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  uint64_t balanceBefore = ksvmBalance();
  KSZone* shared = ksZoneCreate("StressShared", 131072, 262144, 16384);
  // The workers only count what goes wrong; the main thread asserts on the totals after the join.
  std::atomic<int> damaged{0}, leftovers{0};

  auto worker = [&](int id) {
    KSZone* own = ksZoneCreate("StressOwn", 65536, 131072, 8192);
    struct Live {
      char* block = nullptr;
      size_t length = 0;
      unsigned seed = 0;
      KSZone* zone = nullptr;
    } slots[kSlots];
    // Fixed seeds give each thread the same sequence of choices in every run, though the
    // interleaving and the stopping point vary.
    std::mt19937 random(1234u + static_cast<unsigned>(id));
    auto anyLength = [&]() -> size_t {
      unsigned r = random() % 100;
      // 9000 to 48999 bytes: always a large block in the thread's own zone with its limit of 8192,
      // but in the shared zone a small one up to its limit of 16384.
      if (r < 2) return 9000 + random() % 40000;  // now and then a large block
      if (r < 10) return random() % 4000;
      return random() % 513;
    };
    for (long op = 0; op < 200000; op++) {
      // Reads the clock once in 256 operations, so that the time goes into the zones.
      if ((op & 255) == 0 && std::chrono::steady_clock::now() > deadline) break;
      Live& slot = slots[random() % kSlots];
      if (!slot.block) {
        slot.zone = (random() & 1) ? shared : own;
        slot.length = anyLength();
        slot.seed = random();
        slot.block = static_cast<char*>(ksZoneMalloc(slot.zone, slot.length));
        fill(slot.block, slot.length, slot.seed);
        continue;
      }
      if (!intact(slot.block, slot.length, slot.seed)) damaged++;
      if (random() & 1) {
        ksZoneFree(slot.zone, slot.block);
        slot.block = nullptr;
        continue;
      }
      size_t length = anyLength();
      char* moved = static_cast<char*>(ksZoneRealloc(slot.zone, slot.block, length));
      // Length 0 freed the block and gave NULL, so the slot is empty and there is nothing to
      // compare.
      if (length == 0) {
        slot.block = nullptr;
        continue;
      }
      // Only the shorter of the two lengths survives a resize, so the slot's length must still be
      // the old one here.
      if (!intact(moved, std::min(length, slot.length), slot.seed)) damaged++;
      slot.block = moved;
      slot.length = length;
      slot.seed = random();
      fill(slot.block, slot.length, slot.seed);
    }
    for (Live& slot : slots) {
      if (!slot.block) continue;
      if (!intact(slot.block, slot.length, slot.seed)) damaged++;
      ksZoneFree(slot.zone, slot.block);
    }
    // Cached blocks do not merge, so they have to go back to the zone before its free pieces are
    // counted.
    ksZoneFlushThreadCache(own);
    KSZoneStatisticsEntry mine = ksZoneStatisticsOf(own);
    // Every piece merged back: only the first area's one remains.
    if (mine.smallBytesInUse != 0 || mine.smallBlocksAllocated != 0 || mine.freePieces != 1 ||
        mine.largeBlockBytes != 0)
      leftovers++;
    ksZoneRelease(own);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) threads.emplace_back(worker, i);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(leftovers.load(), 0);
  // No flush is needed for the shared zone: the threads that used it have ended and given their
  // caches back.
  KSZoneStatisticsEntry common = ksZoneStatisticsOf(shared);
  EXPECT_EQ(common.smallBytesInUse, 0u);
  EXPECT_EQ(common.smallBlocksAllocated, 0u);
  EXPECT_EQ(common.freePieces, 1u);
  EXPECT_EQ(common.largeBlockBytes, 0u);
  ksZoneRelease(shared);
  EXPECT_EQ(ksvmBalance(), balanceBefore);
}

#ifdef ZONE_TEST_ASAN
TEST(ZoneSanitizer, StrayAccessesAreReported) {
  struct Case {
    const char* what;
    std::function<void()> body;
  };
  const Case cases[] = {
      {"write behind the bytes asked for",
       [] {
         char* block = static_cast<char*>(ksZoneMalloc(nullptr, 20));
         // Byte 20 is the first past the 20 asked for, though the block itself reaches further;
         // the poisoning must follow the length asked for, not the block's size.
         reinterpret_cast<volatile char*>(block)[20] = 1;
       }},
      {"read after free",
       [] {
         char* block = static_cast<char*>(ksZoneMalloc(nullptr, 64));
         ksZoneFree(nullptr, block);
         (void)reinterpret_cast<volatile char*>(block)[8];
       }},
      {"write before a large block",
       [] {
         char* block = static_cast<char*>(ksZoneMalloc(nullptr, 100000));
         reinterpret_cast<volatile char*>(block)[-2] = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult result = RunInChild(c.body);
    EXPECT_FALSE(result.exitedWith(0));
    // All three are reported as use-after-poison, the sanitizer's word for memory a program has
    // marked off itself, not as errors in the ordinary heap.
    EXPECT_NE(result.err.find("AddressSanitizer: use-after-poison"), std::string::npos) << result.err;
  }
}
#endif

}  // namespace
