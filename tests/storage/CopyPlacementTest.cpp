// Where a commit's runs are placed: each after the last run handed out when
// the free space there has room, so that a commit's copies lie side by side
// and need few writes; a run continuing a file's own stays with it; and the
// free area that ends the partition is never chased.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "IOPartition.h"
#include "SystemFixture.h"

using iotest::SystemFixture;

namespace {

constexpr uint64_t kUsedEnd = 6000;  // below it only the case's holes are free

struct Step {
  uint64_t count;
  uint64_t hint;  // 0: none
  uint64_t expected;
};

struct PlacementCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> holes;  // first block, count
  std::vector<Step> steps;
  std::vector<uint64_t> pages = {};  // where the transaction's two list pages went, when given
};

TEST(CopyPlacement, RunsFollowTheLastOneWhenThereIsRoom) {
  // The transaction's first run also takes a page for each of its two
  // lists, one block each: after the last page, or in the smallest hole,
  // never between the runs (a page is written apart from them).
  const PlacementCase cases[] = {
      {"after the last run, though a smaller hole fits elsewhere",
       {{1000, 3}, {1100, 2}, {3000, 64}},
       {{4, 0, 3000}, {2, 0, 3004}, {3, 0, 3006}},
       {1100, 1101}},
      {"past holes too small close by",
       {{1000, 3}, {1200, 1}, {1300, 1}, {3000, 4}, {3005, 1}, {3007, 1}, {3010, 8}},
       {{4, 0, 3000}, {2, 0, 3010}},
       {1200, 1300}},
      {"a file's continuation first, then after it",
       {{1000, 4}, {1010, 8}, {3000, 64}},
       {{4, 0, 1000}, {2, 3000, 3000}, {2, 0, 3002}}},
      {"not into the free end: the holes are used first",
       {{1000, 2}, {2000, 2}},
       {{4, 0, kUsedEnd}, {2, 0, 2000}}},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFixture f(20000);
    IOSystem* system = f.system();
    {
      KSMutexGuard guard(system->mutex);
      IOPartition* p = ioSystemPartition(system, 0);
      for (IOBlockIndex b = IOPBlockAlloc(p, 1); indexBlock(stripIndex(b)) != kUsedEnd - 1; b = IOPBlockAlloc(p, 1))
        ASSERT_LT(indexBlock(stripIndex(b)), kUsedEnd);
      for (auto [first, count] : c.holes) IOPBlocksFree(p, makeIndex(0, first), count);
    }
    IOTransaction* t = f.begin();
    for (const Step& s : c.steps) {
      const IOBlockIndex run = s.hint ? IOGetBlocksCloseTo(t, 0, s.count, makeIndex(0, s.hint))
                                      : IOGetBlocks(system, t, 0, s.count, false);
      ASSERT_FALSE(isNilIndex(run));
      EXPECT_EQ(indexBlock(stripIndex(run)), s.expected) << s.count << " blocks";
    }
    if (!c.pages.empty()) {
      std::vector<uint64_t> pages = {indexBlock(stripIndex(t->rollbackList->pageBlock)),
                                     indexBlock(stripIndex(t->commitList->pageBlock))};
      std::sort(pages.begin(), pages.end());
      EXPECT_EQ(pages, c.pages) << "the list pages";
    }
    f.rollback(t);
  }
}

}  // namespace
