/*
 * Exercises a page cache against an in-memory file that logs what reaches it. A typical test opens
 * a cache on a PageFile, gets, changes and releases pages, then compares the callback log, the
 * counters and the cache's own fields with expected values. The PageFile is the context of the
 * cache's callbacks, so it has to outlive the cache; the tests therefore declare it first and call
 * kspaRelease last. Eviction depends on the order of releases and on whether write-back is open,
 * so the order of calls in a test is part of what it checks. Misuse that aborts runs in a child
 * process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSPageAccess.h"
#include "PageFileOwner.h"
#include "QVTestSupport.h"

using qvtest::PageFile;

namespace {

// Positions are byte offsets and multiples of this size, so "write 1024" in a log is page 2 and 7
// * P is 3584.
constexpr uint32_t P = 512;

// The order here is minimum, percent, maximum, while the arrays given to kspaSetParameters run
// load on open, maximum, percent, minimum.
KSPageAccessParameters settings(uint32_t minimum, uint32_t percent, uint32_t maximum, uint32_t loadOnOpen = 0) {
  // The free list starts empty and the end position at 0; a test that needs another end sets it on
  // the returned record.
  return {P, loadOnOpen, minimum, percent, maximum, kKSPageAccessNoPage, 0};
}

// A file of n pages, page i filled with the byte i + 1.
PageFile fileOfPages(int n) {
  PageFile f;
  f.bytes.resize(size_t(n) * P);
  // Starting at 1 keeps page 0 distinguishable from a zero-filled page. The byte wraps after 255,
  // so page 255 holds 0; tests that compare contents use far smaller files.
  for (int i = 0; i < n; ++i) std::memset(f.bytes.data() + size_t(i) * P, i + 1, P);
  return f;
}

// Raw words as kspaGetInfo stores them, uninitialised until that call; the accessors give names to
// the ones the tests read.
struct Info {
  uint32_t w[11];
  uint32_t cached() const { return w[7]; }
  uint32_t accesses() const { return w[9]; }
  uint32_t hits() const { return w[10]; }
};

Info info(KSPageAccess* a) {
  Info i;
  kspaGetInfo(a, i.w);
  return i;
}

// Leaves no retain behind, so the page can be evicted by this very release. At or past the end of
// the file it also produces a dirty zero page, which tests use as a cheap way to dirty the cache.
void touch(KSPageAccess* a, uint32_t position) { kspaReleasePage(a, kspaGetPage(a, position)); }

// Gets a page, sets its first byte, marks it dirty and releases it.
void change(KSPageAccess* a, uint32_t position, uint8_t value) {
  uint8_t* page = kspaGetPage(a, position);
  page[0] = value;
  // Has to come before the release: once released, a clean page counts as reusable, and marking it
  // dirty then ends in the abort that FatalMisuse provokes.
  kspaPageDirty(a, page);
  kspaReleasePage(a, page);
}

// The limits of 100 pages keep eviction out of the way. Two gets of position 1024 cause one read,
// two accesses and one hit, and both return the same pointer with a retain count of 2.
TEST(PageAccess, SamePositionGivesSamePageAndCountsAHit) {
  PageFile f = fileOfPages(4);
  KSPageAccess* a = f.open(settings(100, 100, 100));
  uint8_t* first = kspaGetPage(a, 2 * P);
  uint8_t* second = kspaGetPage(a, 2 * P);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], 3);
  EXPECT_EQ(f.reads, 1);
  EXPECT_EQ(info(a).accesses(), 2u);
  EXPECT_EQ(info(a).hits(), 1u);
  EXPECT_EQ(kspaPageRetainCount(first), 2);
  EXPECT_EQ(kspaPagePosition(first), 2 * P);
  kspaReleasePage(a, first);
  // The zero field points at the first page in the list that may be evicted, so it stays null
  // while the only cached page is retained.
  EXPECT_EQ(a->zero, nullptr) << "still retained once";
  kspaReleasePage(a, second);
  ASSERT_NE(a->zero, nullptr);
  EXPECT_EQ(a->zero->position, 2 * P) << "reusable after the last release";
  kspaRelease(a);
}

TEST(PageAccess, PageAtOrPastTheEndIsZeroFilledAndDirty) {
  PageFile f = fileOfPages(2);
  KSPageAccess* a = f.open(settings(100, 100, 100));
  // The first position is exactly the end of a two-page file, the second leaves a gap of four
  // pages between them.
  for (uint32_t position : {2 * P, 7 * P}) {
    uint8_t* page = kspaGetPage(a, position);
    EXPECT_EQ(std::vector<uint8_t>(page, page + P), std::vector<uint8_t>(P, 0));
    kspaReleasePage(a, page);
  }
  // Such pages are zeroed without asking the owner, so the read callback is not called.
  EXPECT_EQ(f.reads, 0);
  EXPECT_EQ(kspaFlush(a, nullptr), 1);
  EXPECT_EQ(f.log, (std::vector<std::string>{"write 1024", "write 3584"}));
  // Writing 512 bytes at 3584 ends at 4096, which is eight pages; the gap between the two written
  // pages is filled by the owner's resize.
  EXPECT_EQ(f.bytes.size(), 8u * P);
  kspaRelease(a);
}

TEST(PageAccess, WithoutWriteBackDirtyPagesStayWhateverTheTarget) {
  PageFile f;
  // The target is a single page, and write-back is not open because kspaAllowWriteBack is not
  // called.
  KSPageAccess* a = f.open(settings(1, 0, 1));
  // The file is empty, so these touches make ten dirty pages. A dirty page can't be dropped before
  // it is written, hence all ten remain and none is reusable.
  for (uint32_t i = 0; i < 10; ++i) touch(a, i * P);
  EXPECT_EQ(info(a).cached(), 10u);
  EXPECT_EQ(f.writes, 0);
  EXPECT_EQ(a->zero, nullptr);
  // One page stays retained across the flush.
  uint8_t* held = kspaGetPage(a, 3 * P);
  EXPECT_EQ(kspaFlush(a, nullptr), 1);
  EXPECT_EQ(f.writes, 10);
  // Clean now: the flush makes them reusable and trims to the target; the
  // retained page stays in the front part.
  EXPECT_EQ(info(a).cached(), 1u);
  EXPECT_EQ(a->zero, nullptr);
  EXPECT_EQ(a->first->position, 3 * P);
  EXPECT_EQ(kspaFlush(a, nullptr), 0) << "clean after the flush";
  kspaReleasePage(a, held);
  // One page is exactly the target, so the release makes it reusable without evicting it.
  EXPECT_EQ(info(a).cached(), 1u);
  EXPECT_EQ(a->zero, a->first);
  kspaRelease(a);
}

// Commits of many changed pages with write-back closed: each flush brings
// the cache back to its target instead of keeping every page ever changed.
TEST(PageAccess, FlushBoundsTheCacheToItsTarget) {
  PageFile f;
  // A thousand pages are written here, and only the cache size matters.
  f.logging = false;
  KSPageAccess* a = f.open(settings(16, 0, 16));
  uint32_t most = 0;
  for (uint32_t commit = 0; commit < 20; ++commit) {
    // Fifty dirty pages against a target of 16: with write-back closed they pile up until the
    // flush has written them.
    for (uint32_t i = 0; i < 50; ++i) {
      uint8_t* page = kspaNewPage(a);
      kspaPageDirty(a, page);
      kspaReleasePage(a, page);
    }
    kspaFlush(a, nullptr);
    most = std::max(most, info(a).cached());
  }
  // Equality rather than an upper bound: the flush trims down to the target but does not empty the
  // cache.
  EXPECT_EQ(most, 16u);
  kspaRelease(a);
}

// Once write-back has put dirty pages into the file, the last flush's state
// is gone: a discard is refused and changes nothing, and the next flush
// makes the cache consistent again.
TEST(PageAccess, DiscardAfterWriteBackIsRefused) {
  PageFile f = fileOfPages(4);
  KSPageAccess* a = f.open(settings(1, 0, 1));
  KSPageAccessParameters committed;
  // Fixes the state a discard would return to, and keeps its end position for the comparison
  // below.
  kspaFlush(a, &committed);
  // Comes after the flush because a flush closes write-back again.
  kspaAllowWriteBack(a);
  // With room for one page, releasing the next changed page forces an earlier one out into the
  // file.
  for (uint32_t i = 0; i < 3; ++i) change(a, i * P, uint8_t(100 + i));
  // Moves the end position, so a discard that went ahead despite its result would show up in the
  // comparison with the committed one.
  kspaReleasePage(a, kspaNewPage(a));
  ASSERT_GT(f.writes, 0) << "eviction wrote dirty pages";
  EXPECT_EQ(kspaDiscard(a), 0);
  EXPECT_NE(a->endPosition, committed.endPosition) << "nothing was discarded";
  EXPECT_EQ(kspaFlush(a, nullptr), 1);
  // Changes evicted earlier and changes still cached at the flush must both have arrived.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f.bytes[i * P], 100 + i);
  // After the flush a discard works again.
  touch(a, 0);
  EXPECT_EQ(kspaDiscard(a), 1);
  kspaRelease(a);
}

TEST(PageAccess, WriteBackSetsTheSizeBeforeWritingPastTheEnd) {
  PageFile f;
  KSPageAccess* a = f.open(settings(1, 0, 1));
  kspaAllowWriteBack(a);
  touch(a, 0);
  touch(a, 2 * P);
  touch(a, 5 * P);
  // Touching page 2 evicts page 0, which lies at the end of the empty file and needs no size
  // change. Touching page 5 evicts page 2 at 1024 while the file is only 512 bytes long, so the
  // size is raised to 1024 before the write. Page 5 is still cached and therefore not logged.
  EXPECT_EQ(f.log, (std::vector<std::string>{"write 0", "size 1024", "write 1024"}));
  EXPECT_EQ(info(a).cached(), 1u);
  EXPECT_EQ(a->pagesEvicted, 2u);
  kspaRelease(a);
}

TEST(PageAccess, CleanPagesLeaveLeastRecentlyReleasedFirst) {
  PageFile f = fileOfPages(8);
  KSPageAccess* a = f.open(settings(2, 0, 2));
  // With a target of two, only pages 3 and 4 survive the five touches.
  for (uint32_t i = 0; i < 5; ++i) touch(a, i * P);
  EXPECT_EQ(info(a).cached(), 2u);
  // Both touches are hits, so the count stays at five reads. They also reverse the order of
  // release, leaving page 4 as the next to go.
  touch(a, 4 * P);
  touch(a, 3 * P);
  EXPECT_EQ(f.reads, 5);
  // Page 0 was evicted earlier and has to be read again.
  touch(a, 0);
  EXPECT_EQ(f.reads, 6);
  // A retained page is never evicted, even far over the target.
  uint8_t* held[4];
  for (uint32_t i = 0; i < 4; ++i) held[i] = kspaGetPage(a, i * P);
  // Four retained pages already exceed the target, so page 7 is dropped as soon as it is released.
  touch(a, 7 * P);
  EXPECT_EQ(info(a).cached(), 4u);
  for (uint8_t* page : held) kspaReleasePage(a, page);
  // The releases bring the cache back to two pages without a flush, since these pages are clean.
  EXPECT_EQ(info(a).cached(), 2u);
  kspaRelease(a);
}

// Pages leave and come back through a small cache while others stay
// retained, so page records and their state are freed and made again at
// the same addresses: each page handed out keeps its own retain count,
// position and contents, checked against a model at every step.
TEST(PageAccess, StateFollowsEachPageThroughEvictionAndReuse) {
  constexpr uint32_t kPositions = 12;
  PageFile f = fileOfPages(int(kPositions));
  f.logging = false;
  // Write-back must be open here: changed pages could not leave the cache otherwise, and eviction
  // of dirty pages is part of what the model checks.
  KSPageAccess* a = f.open(settings(2, 0, 3));
  kspaAllowWriteBack(a);
  std::vector<std::vector<uint8_t*>> held(kPositions);  // pointers handed out and not yet released
  std::vector<uint8_t> contents(kPositions);
  for (uint32_t i = 0; i < kPositions; ++i) contents[i] = uint8_t(i + 1);
  // The fixed seed repeats the same sequence in each run, so a failing step number can be
  // reproduced.
  std::mt19937 random(5);
  for (int step = 0; step < 4000; ++step) {
    uint32_t i = random() % kPositions;
    // 0 releases, 1 retains again, 2 gets and 3 gets and changes. When nothing is held for the
    // page, 0 and 1 fall through to a get.
    int action = int(random() % 4);
    if (action == 0 && !held[i].empty()) {
      kspaReleasePage(a, held[i].back());
      held[i].pop_back();
    } else if (action == 1 && !held[i].empty()) {
      held[i].push_back(kspaRetainPage(a, held[i].back()));
    } else {
      uint8_t* page = kspaGetPage(a, i * P);
      // The page may have been written out and read back since its last change, so this catches an
      // evicted change that was lost.
      ASSERT_EQ(page[0], contents[i]) << "step " << step;
      if (action == 3) {
        // Page and model take the same byte in one statement, and the page is marked dirty while
        // it is still retained.
        page[0] = contents[i] = uint8_t(random());
        kspaPageDirty(a, page);
      }
      held[i].push_back(page);
      // Gets and retains outnumber releases, so without this cap pages would hardly ever reach a
      // count of zero and be evicted.
      if (held[i].size() > 3) {
        kspaReleasePage(a, held[i].front());
        held[i].erase(held[i].begin());
      }
    }
    for (uint32_t j = 0; j < kPositions; ++j)
      if (!held[j].empty()) {
        // A retained page stays at its address, so the pointers held for a position are equal and
        // their number is the retain count.
        ASSERT_EQ(kspaPageRetainCount(held[j][0]), int32_t(held[j].size())) << "step " << step;
        ASSERT_EQ(kspaPagePosition(held[j][0]), j * P);
      }
  }
  for (auto& pages : held)
    for (uint8_t* page : pages) kspaReleasePage(a, page);
  EXPECT_EQ(info(a).cached(), 2u) << "the target";
  // Changed pages may still be only in the cache, so the file can be compared with the model only
  // after this.
  kspaFlush(a, nullptr);
  for (uint32_t i = 0; i < kPositions; ++i) EXPECT_EQ(f.bytes[i * P], contents[i]) << i;
  kspaRelease(a);
}

// The free list is a chain through the pages themselves: a freed page stores the previous head in
// its first word as a big-endian position.
TEST(PageAccess, FreeListAndEndPosition) {
  PageFile f;
  KSPageAccessParameters s = settings(100, 100, 100);
  s.endPosition = 2 * P;  // the owner keeps a header in the first pages
  KSPageAccess* a = f.open(s);
  uint8_t* one = kspaNewPage(a);
  EXPECT_EQ(kspaPagePosition(one), 2 * P);
  EXPECT_EQ(a->endPosition, 3 * P);
  // The count includes the two header pages: an end position of 1536 divided by 512 gives 3.
  EXPECT_EQ(kspaPageCount(a), 3u);
  uint8_t* two = kspaNewPage(a);
  EXPECT_EQ(kspaPagePosition(two), 3 * P);
  // The page is freed while still retained; freeing and releasing are separate steps.
  kspaFreePage(a, one);
  EXPECT_EQ(load_be32(one), kKSPageAccessNoPage);
  kspaFreePage(a, two);
  // Freeing the first page made 1024 the head, and this page now links to it, so the chain runs
  // 1536, 1024, end.
  EXPECT_EQ(load_be32(two), 2 * P);
  kspaReleasePage(a, one);
  kspaReleasePage(a, two);
  uint8_t* again = kspaNewPage(a);
  // The last page freed is the first reused, and since it was still cached the pointer is the
  // same.
  EXPECT_EQ(again, two);
  EXPECT_EQ(a->freeListHead, 2 * P) << "the page's first word restores the previous head";
  kspaReleasePage(a, again);
  KSPageAccessParameters out;
  EXPECT_EQ(kspaFlush(a, &out), 1);
  EXPECT_EQ(out.freeListHead, 2 * P);
  // Reusing a free page does not move the end: pages 2 and 3 were allocated, giving 4 * P.
  EXPECT_EQ(out.endPosition, 4 * P);
  kspaRelease(a);
}

TEST(PageAccess, DiscardReturnsToTheLastFlush) {
  PageFile f = fileOfPages(2);
  KSPageAccess* a = f.open(settings(100, 100, 100));
  KSPageAccessParameters committed;
  kspaFlush(a, &committed);
  change(a, P, 99);
  kspaReleasePage(a, kspaNewPage(a));
  // Only the maximum changes, from 100 to 50; the zero percent and minimum mean "keep". Together
  // with the changed page and the new page this covers three kinds of uncommitted state.
  uint32_t values[4] = {0, 50, 0, 0};
  kspaSetParameters(a, values);
  EXPECT_EQ(kspaDiscard(a), 1);
  EXPECT_EQ(a->endPosition, committed.endPosition);
  EXPECT_EQ(a->freeListHead, committed.freeListHead);
  EXPECT_EQ(a->cacheMaximum, 100u);
  EXPECT_EQ(a->changed, 0u);
  uint8_t* again = kspaGetPage(a, P);
  EXPECT_EQ(again[0], 2) << "read again from the file";
  kspaReleasePage(a, again);
  // Write-back was closed throughout, so the file still holds the old bytes and the discard can
  // rely on reading them again.
  EXPECT_EQ(f.writes, 0);
  EXPECT_EQ(kspaFlush(a, nullptr), 0);
  kspaRelease(a);
}

TEST(PageAccess, FlushWritesInAscendingPositionOrder) {
  PageFile f;
  KSPageAccess* a = f.open(settings(100, 100, 100));
  // The touches come in scrambled order on an empty file, so the ascending log shows that the
  // flush sorts by position rather than following the order of use.
  for (uint32_t i : {5u, 1u, 3u, 0u, 4u}) touch(a, i * P);
  uint8_t* held = kspaGetPage(a, 2 * P);  // retained pages are written too
  EXPECT_EQ(kspaFlush(a, nullptr), 1);
  EXPECT_EQ(f.log, (std::vector<std::string>{"write 0", "write 512", "write 1024", "write 1536", "write 2048",
                                             "write 2560"}));
  EXPECT_EQ(kspaFlush(a, nullptr), 0) << "nothing left to write";
  kspaReleasePage(a, held);
  kspaRelease(a);
}

// The result of a flush says whether there was anything to commit: 0 when the state equals the
// last one committed, 1 when a page or a setting has changed.
TEST(PageAccess, FlushResults) {
  struct Case {
    const char* what;
    std::function<void(KSPageAccess*)> change;
    int result;
  };
  const Case cases[] = {
      {"nothing", [](KSPageAccess*) {}, 0},
      {"clean page read", [](KSPageAccess* a) { touch(a, 0); }, 0},
      {"dirty page", [](KSPageAccess* a) { touch(a, 4 * P); }, 1},
      {"same values again", [](KSPageAccess* a) {
         // Identical to the values the cache was opened with, so calling the setter alone does not
         // make a commit.
         uint32_t v[4] = {0, 100, 100, 100};
         kspaSetParameters(a, v);
       }, 0},
      {"maximum", [](KSPageAccess* a) {
         uint32_t v[4] = {0, 300, 0, 0};
         kspaSetParameters(a, v);
       }, 1},
      {"load on open", [](KSPageAccess* a) {
         uint32_t v[4] = {1, 0, 0, 0};
         kspaSetParameters(a, v);
       }, 1},
      {"new page", [](KSPageAccess* a) { kspaReleasePage(a, kspaNewPage(a)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file and cache for each case keeps one case's dirty state from deciding the next
    // result.
    PageFile f = fileOfPages(2);
    KSPageAccess* a = f.open(settings(100, 100, 100));
    c.change(a);
    EXPECT_EQ(kspaFlush(a, nullptr), c.result);
    kspaRelease(a);
  }
}

// A maximum below the minimum is exchanged with it, so 10 and 50 become 50 and 10, and a percent
// of 250 is cut to 100. A zero limit or percent keeps the committed value.
TEST(PageAccess, SetParametersNormalisesAndCommitsAtTheFlush) {
  struct Case {
    uint32_t in[4];   // load on open, maximum, percent, minimum
    uint32_t out[4];  // the caller's record afterwards
    uint32_t committed[4];
    // Expected trimRequest: 1 when the limit falls, as from 100 to 50, or from 40 to 30 percent
    // with the maximum left alone. A raised maximum gives 0 even if the percent drops.
    uint32_t trim;
  };
  // Committed before: load 0, maximum 100, percent 40, minimum 20.
  const Case cases[] = {
      {{0, 10, 0, 50}, {0, 50, 0, 10}, {0, 50, 40, 10}, 1},
      {{0, 0, 250, 0}, {0, 0, 100, 0}, {0, 100, 100, 20}, 0},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 100, 40, 20}, 0},
      {{0, 0, 30, 0}, {0, 0, 30, 0}, {0, 100, 30, 20}, 1},
      {{0, 200, 30, 0}, {0, 200, 30, 0}, {0, 200, 30, 20}, 0},  // the maximum decides
      {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 100, 40, 20}, 0},
  };
  for (const Case& c : cases) {
    PageFile f;
    KSPageAccess* a = f.open(settings(20, 40, 100));
    // A copy, because the setter writes the normalised values back into the array it is given.
    uint32_t values[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
    kspaSetParameters(a, values);
    EXPECT_EQ(std::vector<uint32_t>(values, values + 4), std::vector<uint32_t>(c.out, c.out + 4));
    EXPECT_EQ(a->trimRequest, c.trim);
    // Set even by four zeros, so this flag alone does not mean that the next flush will return 1.
    EXPECT_EQ(a->changed, 1u);
    KSPageAccessParameters out;
    // The merged settings become visible to the owner through the record the flush fills in.
    kspaFlush(a, &out);
    EXPECT_EQ(std::vector<uint32_t>({out.loadOnOpen, out.cacheMaximum, out.cachePercent, out.cacheMinimum}),
              std::vector<uint32_t>(c.committed, c.committed + 4));
    kspaRelease(a);
  }
}

// For a range of six pages, four cached ones are exactly two thirds and suppress the hint, while
// three do not. An empty range gives no hint.
TEST(PageAccess, HintOnlyWhenLessThanTwoThirdsAreCached) {
  struct Case {
    std::vector<uint32_t> cached;  // page numbers
    uint32_t position, length;
    bool hinted;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, 0, 6 * P, false},
      {{0, 1, 2}, 0, 6 * P, true},
      {{4, 5, 6, 7}, 2 * P, 6 * P, false},
      {{5, 6, 7}, 2 * P, 6 * P, true},
      {{}, 0, P, true},
      {{0}, 0, P, false},
      {{}, 0, 0, false},
  };
  for (const Case& c : cases) {
    PageFile f = fileOfPages(8);
    KSPageAccess* a = f.open(settings(100, 100, 100));
    for (uint32_t i : c.cached) touch(a, i * P);
    // The touches have logged reads; dropping them leaves only what the hint call adds.
    f.log.clear();
    kspaHintPages(a, c.position, c.length);
    std::vector<std::string> expected;
    if (c.hinted) expected.push_back("hint " + std::to_string(c.position) + " " + std::to_string(c.length));
    EXPECT_EQ(f.log, expected) << c.cached.size() << " cached";
    kspaRelease(a);
  }
  PageFile f = fileOfPages(8);
  KSPageAccess* a = f.open(settings(100, 100, 100), false);
  kspaHintPages(a, 0, 8 * P);
  kspaHintPages(a, 3, 5);  // without a hint callback nothing is even checked
  EXPECT_TRUE(f.log.empty());
  kspaRelease(a);
}

TEST(PageAccess, PreloadStaysInsideTheFileAndHintsAhead) {
  PageFile f = fileOfPages(5);
  // The limit of 20 pages exceeds the file's five. Going on past the end would create dirty zero
  // pages and make the file grow, which the checks below rule out.
  KSPageAccess* a = f.open(settings(20, 100, 20, 1));
  EXPECT_EQ(a->pagesCreated, 5u);
  EXPECT_EQ(a->pagesRead, 5u);
  EXPECT_EQ(f.bytes.size(), 5u * P);
  EXPECT_EQ(kspaFlush(a, nullptr), 0) << "no page was made dirty";
  kspaRelease(a);

  PageFile big = fileOfPages(1000);
  big.logging = false;
  KSPageAccessParameters s = settings(2000, 100, 2000);
  KSPageAccess* b = big.open(s);
  EXPECT_EQ(big.reads, 0);
  // Asks only for load on open; the zeros leave the limits of 2000 pages alone, so the whole file
  // fits.
  uint32_t values[4] = {1, 0, 0, 0};
  kspaSetParameters(b, values);
  // Turned on just before the flush, which commits the setting and runs the preload.
  big.logging = true;
  kspaFlush(b, nullptr);
  std::vector<std::string> hints;
  for (auto& line : big.log)
    if (line.rfind("hint", 0) == 0) hints.push_back(line);
  // The first hint covers 512 pages, the later ones 256 each, and each starts where the one before
  // ended.
  EXPECT_EQ(hints, (std::vector<std::string>{"hint 0 262144", "hint 262144 131072", "hint 393216 131072",
                                             "hint 524288 131072"}));
  EXPECT_EQ(big.reads, 1000);
  kspaRelease(b);

  // The count limits the preload too.
  PageFile part = fileOfPages(50);
  KSPageAccess* c = part.open(settings(10, 10, 10, 1), false);
  EXPECT_EQ(part.reads, 10);
  kspaRelease(c);
}

// Write-back may evict every page before the flush; the allocation must be
// committed all the same.
TEST(PageAccess, FlushCommitsAllocationsWhenNoPageIsCached) {
  PageFile f;
  KSPageAccess* a = f.open(settings(0, 0, 0));
  kspaAllowWriteBack(a);
  kspaReleasePage(a, kspaNewPage(a));
  // With a target of 0 the released page leaves the cache at once, so the flush finds no page to
  // write and its result of 1 comes from the moved end position.
  EXPECT_EQ(a->first, nullptr);
  KSPageAccessParameters out;
  EXPECT_EQ(kspaFlush(a, &out), 1);
  EXPECT_EQ(out.endPosition, P);
  kspaRelease(a);
}

TEST(PageAccess, DefaultsOpenWriteBack) {
  PageFile f;
  KSPageAccess* a = kspaCreateWithDefaults(P, &f, PageFile::read, PageFile::write, PageFile::hint,
                                           PageFile::size, PageFile::setSize);
  EXPECT_EQ(a->writeBack, 1u);
  // A new cache is marked as changed, yet the flush below returns 0 because nothing differs from
  // the defaults.
  EXPECT_EQ(a->changed, 1u);
  KSPageAccessParameters out;
  EXPECT_EQ(kspaFlush(a, &out), 0);
  EXPECT_EQ(out.cacheMinimum, 20000u);
  EXPECT_EQ(out.cachePercent, 20u);
  EXPECT_EQ(out.cacheMaximum, 20000u);
  EXPECT_EQ(out.freeListHead, kKSPageAccessNoPage);
  // The flush closes write-back, so an owner that wants it for its next changes has to allow it
  // again.
  EXPECT_EQ(a->writeBack, 0u);
  kspaRelease(a);
}

// The body of each case runs in its own child because the check aborts the process; the parent
// then looks for the signal and the message.
TEST(PageAccess, FatalMisuse) {
  struct Case {
    const char* message;
    std::function<void(PageFile&, KSPageAccess*)> body;
  };
  const Case cases[] = {
      {"Bug check: Position % pageSize != 0, 100 % 512", [](PageFile&, KSPageAccess* a) { kspaGetPage(a, 100); }},
      {"Bug check: Zero retain count",
       [](PageFile&, KSPageAccess* a) {
         uint8_t* p = kspaGetPage(a, 0);
         kspaReleasePage(a, p);
         kspaReleasePage(a, p);
       }},
      {"Bug check: kspaHintPages: Position % pageSize != 0, 100 % 512",
       [](PageFile&, KSPageAccess* a) { kspaHintPages(a, 100, P); }},
      {"Bug check: kspaHintPages: Length % pageSize != 0, 100 % 512",
       [](PageFile&, KSPageAccess* a) { kspaHintPages(a, 0, 100); }},
      {"Bug check: error reading access at position 512",
       [](PageFile& f, KSPageAccess* a) {
         // Set after the open, and position 512 lies inside the two-page file, so the get has to
         // call the failing read.
         f.failReads = true;
         kspaGetPage(a, P);
       }},
      {"Bug check: Page write failed",
       [](PageFile& f, KSPageAccess* a) {
         // Page 9 is past the end and so dirty, which gives the flush something to write.
         touch(a, 9 * P);
         f.failWrites = true;
         kspaFlush(a, nullptr);
       }},
      {"Bug check: Page write failed 1",
       [](PageFile& f, KSPageAccess* a) {
         // Maximum and minimum of one page apply without a flush, so the second touch evicts the
         // first dirty page and the write fails during eviction instead of in a flush.
         uint32_t v[4] = {0, 1, 0, 1};
         kspaSetParameters(a, v);
         kspaAllowWriteBack(a);
         f.failWrites = true;
         touch(a, 9 * P);
         touch(a, 10 * P);
       }},
      {"Bug check: Removing a dirty page from the page cache",
       [](PageFile&, KSPageAccess* a) {
         uint32_t v[4] = {0, 1, 0, 1};
         kspaSetParameters(a, v);
         uint8_t* p = kspaGetPage(a, 0);
         kspaReleasePage(a, p);
         // The page was clean when released and so became reusable. Touching another page then
         // exceeds the limit of one, and the eviction meets a dirty page it must not drop.
         kspaPageDirty(a, p);  // after its release: the misuse the check is for
         touch(a, P);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    qvtest::ChildResult r = qvtest::RunInChild([&] {
      PageFile f = fileOfPages(2);
      KSPageAccess* a = f.open(settings(100, 100, 100));
      c.body(f, a);
    });
    EXPECT_TRUE(r.killedBy(SIGABRT));
    EXPECT_TRUE(qvtest::EndsAnErrorLine(r, c.message)) << r.err;
  }
}

// Positions are 32-bit: the page that would end at the top of the range is
// refused rather than wrapping to position 0 over a page in use.
TEST(PageAccess, NewPageNeverWrapsAround) {
  qvtest::ChildResult r = qvtest::RunInChild([] {
    PageFile f;
    // Claims a file of almost 4 GiB without holding the bytes.
    f.reportedSize = 0xFFFFFC00u;
    KSPageAccessParameters s = settings(4, 0, 4);
    s.endPosition = 0xFFFFFC00u;
    KSPageAccess* a = f.open(s);
    uint8_t* last = kspaNewPage(a);
    // Leaves without the abort signal, so a wrong position fails the killedBy check in the parent.
    if (kspaPagePosition(last) != 0xFFFFFC00u) _exit(3);
    kspaReleasePage(a, last);
    // The first page covers 4294966272 up to 4294966784. A second one would end at 2^32, which a
    // 32-bit end position can't hold, so the call has to abort.
    kspaNewPage(a);
  });
  EXPECT_TRUE(r.killedBy(SIGABRT));
  EXPECT_TRUE(qvtest::EndsAnErrorLine(r, "Bug check: kspaNewPage: No position left after 4294966784")) << r.err;
}

TEST(PageAccess, SettingsRecordImage) {
  KSPageAccessParameters s{512, 1, 10, 20, 30, 1024, 2048};
  uint8_t bytes[kKSPageAccessParametersBytes];
  kspaStoreParameters(&s, bytes);
  // Seven 32-bit words, most significant byte first: 512 is stored as 0, 0, 2, 0 and the end
  // position 2048 as 0, 0, 8, 0.
  const uint8_t expected[kKSPageAccessParametersBytes] = {0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0,
                                                          0, 20, 0, 0, 0, 30, 0, 0, 4, 0, 0, 0, 8, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
  KSPageAccessParameters back{};
  ASSERT_EQ(kspaLoadParameters(bytes, sizeof bytes, &back), 1);
  EXPECT_EQ(0, std::memcmp(&back, &s, sizeof s));

  struct Case {
    const char* what;
    size_t length;
    int word;        // -1: leave the words as stored
    uint32_t value;
    int loads;
  };
  // Words are counted from 0 in the stored order. The free head has to be a multiple of the page
  // size below the end, so with an end of 2048 the value 1536 loads while 1000 and 2048 do not; an
  // end of 2050 is off the grid by 2.
  const Case cases[] = {
      {"empty", 0, -1, 0, 0},
      {"truncated", kKSPageAccessParametersBytes - 1, -1, 0, 0},
      {"too long", kKSPageAccessParametersBytes + 1, -1, 0, 0},
      {"exact", kKSPageAccessParametersBytes, -1, 0, 1},
      {"page size 3", kKSPageAccessParametersBytes, 0, 3, 0},
      {"page size 4", kKSPageAccessParametersBytes, 0, 4, 1},
      {"percent 100", kKSPageAccessParametersBytes, 3, 100, 1},
      {"percent 101", kKSPageAccessParametersBytes, 3, 101, 0},
      {"no free page", kKSPageAccessParametersBytes, 5, kKSPageAccessNoPage, 1},
      {"free head off the grid", kKSPageAccessParametersBytes, 5, 1000, 0},
      {"free head at the end", kKSPageAccessParametersBytes, 5, 2048, 0},
      {"free head just before the end", kKSPageAccessParametersBytes, 5, 1536, 1},
      {"end off the grid", kKSPageAccessParametersBytes, 6, 2050, 0},
  };
  for (const Case& c : cases) {
    // One byte longer than a record so that the "too long" case stays inside the array.
    uint8_t image[kKSPageAccessParametersBytes + 1] = {};
    kspaStoreParameters(&s, image);
    // Replaces one word after storing a valid record, so a refusal can only come from that word.
    if (c.word >= 0) store_be32(image + 4 * c.word, c.value);
    KSPageAccessParameters out{};
    EXPECT_EQ(kspaLoadParameters(image, c.length, &out), c.loads) << c.what;
  }
}

}  // namespace
