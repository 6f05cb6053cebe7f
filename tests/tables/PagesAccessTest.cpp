// The page access cache over a fake file: the stored record, page states,
// allocation, settings, trimming and its fatal texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <cstring>
#include <vector>

#include "FakePagesFile.h"
#include "QVPagesAccess.h"

namespace {

using qvtest::FakePagesFile;
using qvtest::HeaderImage;

constexpr uint32_t kPage = 256;

struct Cache {
  FakePagesFile file;
  QVPagesAccess* cache = nullptr;

  // A file of pages pages (page 0 the owner's header); page p filled with byte p.
  explicit Cache(const std::vector<uint8_t>& header, uint32_t pages = 1) {
    file.bytes.resize(size_t(pages) * kPage);
    for (uint32_t p = 0; p < pages; ++p) std::memset(file.bytes.data() + size_t(p) * kPage, int(p), kPage);
    cache = qvtpaOpenFile(header.data(), header.size(), file.pagesFile());
    EXPECT_NE(cache, nullptr);
  }
  ~Cache() {
    if (cache) qvtpaRelease(cache);
  }
  QVIndexCacheInfo info() const {
    QVIndexCacheInfo i;
    qvtpaGetCacheInfo(cache, &i);
    return i;
  }
  std::vector<uint8_t> commit(bool expected = true) {
    std::vector<uint8_t> out(kQVPagesAccessHeaderBytes);
    EXPECT_EQ(qvtpaCommit(cache, out.data()), expected);
    return out;
  }
};

std::vector<uint8_t> Image(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(w >> s));
  return out;
}

TEST(PagesAccessHeader, EdgesOfTheStoredRecord) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  std::vector<uint8_t> good = HeaderImage(kQVPagesNoPage, 1024, kPage, 1, 2, 3);
  std::vector<uint8_t> shortOne(good.begin(), good.end() - 1), longOne = good;
  longOne.push_back(0);
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"exactly 40 bytes", good, true},
      {"one short", shortOne, false},
      {"one long", longOne, false},
      {"page size below 64", HeaderImage(kQVPagesNoPage, 64, 32, 1, 2, 3), false},
      {"page size 0", HeaderImage(kQVPagesNoPage, 0, 0, 1, 2, 3), false},
      {"page end off the grid", HeaderImage(kQVPagesNoPage, 1000, kPage, 1, 2, 3), false},
      {"page end inside page 0", HeaderImage(kQVPagesNoPage, 0, kPage, 1, 2, 3), false},
      {"free list at the page end", HeaderImage(1024, 1024, kPage, 1, 2, 3), false},
      {"free list off the grid", HeaderImage(300, 1024, kPage, 1, 2, 3), false},
      {"free list in page 0", HeaderImage(0, 1024, kPage, 1, 2, 3), false},
      {"free list below the end", HeaderImage(768, 1024, kPage, 1, 2, 3), true},
      {"percent 101", HeaderImage(kQVPagesNoPage, 1024, kPage, 1, 101, 3), false},
  };
  for (const Case& c : cases) {
    QVPagesAccessHeader h;
    EXPECT_EQ(qvtpaLoadHeader(c.bytes.data(), c.bytes.size(), &h) == nullptr, c.accepted) << c.name;
    FakePagesFile file;
    file.bytes.resize(1024);  // the pages below the end
    QVPagesAccess* cache = qvtpaOpenFile(c.bytes.data(), c.bytes.size(), file.pagesFile());
    EXPECT_EQ(cache != nullptr, c.accepted) << c.name;
    if (cache) qvtpaRelease(cache);
  }
  // Only the open knows the file: an end past it is refused there.
  FakePagesFile file;
  file.bytes.resize(kPage);
  EXPECT_EQ(qvtpaOpenFile(good.data(), good.size(), file.pagesFile()), nullptr) << "end past the file";
}

TEST(PagesAccess, CommitWritesAscendingAndHandsBackTheRecord) {
  Cache c(HeaderImage(kQVPagesNoPage, kPage, kPage, 10, 50, 100, 0, 0xABCD));
  std::vector<uint8_t*> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(qvtpaNewPage(c.cache));
  for (uint8_t* p : pages) qvtpaReleasePage(c.cache, p);
  c.commit();
  // Changed again in another order than their positions.
  c.file.log.clear();
  for (uint64_t position : {768, 256, 512}) {
    uint8_t* p = qvtpaGetPage(c.cache, position);
    p[10] = uint8_t(position / kPage);
    qvtpaMakeDirty(c.cache, p);
    qvtpaReleasePage(c.cache, p);
  }
  std::vector<uint8_t> record = c.commit();
  EXPECT_EQ(c.file.log, (std::vector<std::string>{"write 256", "write 512", "write 768"}));
  EXPECT_EQ(c.file.bytes[768 + 10], 3);
  std::vector<uint8_t> expected =
      Image({0xFFFFFFFF, 0xFFFFFFFF, 0, 1024, kPage, 10, 50, 100, 0, 0xABCD});
  EXPECT_EQ(record, expected);

  // Nothing changed: false, and the page count stays.
  uint32_t pageCount = c.info().pageCount;
  EXPECT_EQ(pageCount, 3u);
  c.file.log.clear();
  EXPECT_EQ(c.commit(false), expected);
  EXPECT_TRUE(c.file.log.empty());
  EXPECT_EQ(c.info().pageCount, pageCount);
}

TEST(PagesAccess, PagesPastTheEndAndTheFreeList) {
  Cache c(HeaderImage(kQVPagesNoPage, 2 * kPage, kPage, 10, 50, 100), 2);
  // Past the end: zero-filled and already changed.
  uint8_t* far = qvtpaGetPage(c.cache, 8 * kPage);
  EXPECT_EQ(std::vector<uint8_t>(far, far + kPage), std::vector<uint8_t>(kPage, 0));
  EXPECT_TRUE(qvtpaMakeDirty(c.cache, far));
  qvtpaReleasePage(c.cache, far);
  // Inside the file: read, unchanged.
  uint8_t* inside = qvtpaGetPage(c.cache, kPage);
  EXPECT_EQ(inside[5], 1);
  EXPECT_FALSE(qvtpaMakeDirty(c.cache, inside));
  qvtpaReleasePage(c.cache, inside);
  qvtpaRollback(c.cache);

  // Empty free list: the page at the page end, and the end moves.
  uint8_t* a = qvtpaNewPage(c.cache);
  EXPECT_EQ(qvtpaPagePosition(a), 2 * kPage);
  EXPECT_EQ(c.info().pageEnd, 3 * kPage);
  EXPECT_EQ(c.info().pageCount, 3u);
  uint8_t* b = qvtpaNewPage(c.cache);
  EXPECT_EQ(qvtpaPagePosition(b), 3 * kPage);
  qvtpaReleasePage(c.cache, b);
  std::vector<uint8_t> committed = c.commit();

  // A freed page is handed out before the end moves; the link is big-endian.
  qvtpaFreePage(c.cache, a);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 8), std::vector<uint8_t>(8, 0xFF));
  qvtpaReleasePage(c.cache, a);
  uint8_t* again = qvtpaNewPage(c.cache);
  EXPECT_EQ(qvtpaPagePosition(again), 2 * kPage);
  EXPECT_EQ(c.info().pageEnd, 4 * kPage);
  qvtpaFreePage(c.cache, again);
  qvtpaReleasePage(c.cache, again);
  uint8_t* next = qvtpaNewPage(c.cache);
  EXPECT_EQ(qvtpaPagePosition(next), 2 * kPage);
  qvtpaFreePage(c.cache, next);
  qvtpaReleasePage(c.cache, next);
  uint8_t* reused = qvtpaNewPage(c.cache);
  uint8_t* atEnd = qvtpaNewPage(c.cache);  // the list is empty again
  EXPECT_EQ(qvtpaPagePosition(reused), 2 * kPage);
  EXPECT_EQ(qvtpaPagePosition(atEnd), 4 * kPage);
  EXPECT_EQ(c.info().pageEnd, 5 * kPage);
  qvtpaReleasePage(c.cache, reused);
  qvtpaReleasePage(c.cache, atEnd);

  // Rollback: back to the committed free list and page end.
  qvtpaRollback(c.cache);
  EXPECT_EQ(c.info().pageEnd, 4 * kPage);
  EXPECT_EQ(c.commit(false), committed);
  uint8_t* after = qvtpaNewPage(c.cache);
  EXPECT_EQ(qvtpaPagePosition(after), 4 * kPage);
  qvtpaReleasePage(c.cache, after);
  // A freed page chained to another: the head's link names the next.
  c.commit();
  uint8_t* p2 = qvtpaGetPage(c.cache, 2 * kPage);
  uint8_t* p3 = qvtpaGetPage(c.cache, 3 * kPage);
  qvtpaFreePage(c.cache, p2);
  qvtpaFreePage(c.cache, p3);
  EXPECT_EQ(load_be64(p3), 2 * kPage);
  qvtpaReleasePage(c.cache, p2);
  qvtpaReleasePage(c.cache, p3);
  std::vector<uint8_t> record = c.commit();
  EXPECT_EQ(load_be64(record.data()), 3 * kPage);
  EXPECT_EQ(load_be64(c.file.bytes.data() + 3 * kPage), 2 * kPage);
}

TEST(PagesAccess, Settings) {
  Cache c(HeaderImage(kQVPagesNoPage, kPage, kPage, 10, 50, 100), 40);
  // Percent above 100 is cut, also in the caller's record; zeros leave values.
  QVIndexCacheParameters p{0, 0, 150, 0};
  qvtpaSetCacheParameters(c.cache, &p);
  EXPECT_EQ(p.cachePercent, 100u);
  std::vector<uint8_t> record = c.commit();
  EXPECT_EQ(load_be32(record.data() + 20), 10u);
  EXPECT_EQ(load_be32(record.data() + 24), 100u);
  EXPECT_EQ(load_be32(record.data() + 28), 100u);
  EXPECT_EQ(c.info().cachePercent, 100u);

  // A minimum above the maximum: the maximum is the target.
  p = QVIndexCacheParameters{0, 5, 0, 30};
  qvtpaSetCacheParameters(c.cache, &p);
  for (uint64_t page = 1; page < 40; ++page) qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, page * kPage));
  EXPECT_EQ(c.info().pagesInMemory, 5u);
  record = c.commit();
  EXPECT_EQ(load_be32(record.data() + 20), 30u);
  EXPECT_EQ(load_be32(record.data() + 28), 5u);

  // Rollback drops pending settings.
  p = QVIndexCacheParameters{1, 7, 20, 3};
  qvtpaSetCacheParameters(c.cache, &p);
  qvtpaRollback(c.cache);
  EXPECT_EQ(c.commit(false), record);

  // The idle page released longest ago goes first.
  for (uint64_t page = 1; page <= 5; ++page) qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, page * kPage));
  QVIndexCacheInfo before = c.info();
  qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, 2 * kPage));  // a hit
  qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, 6 * kPage));  // evicts page 1
  qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, 2 * kPage));  // still a hit
  EXPECT_EQ(c.info().hits - before.hits, 2u);
  qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, 1 * kPage));
  EXPECT_EQ(c.info().hits - before.hits, 2u);
}

TEST(PagesAccess, LoadOnOpenHintsIn128KSteps) {
  constexpr uint32_t kBig = 4096;
  FakePagesFile file;
  file.bytes.resize(600 * 1024);
  std::vector<uint8_t> header = HeaderImage(kQVPagesNoPage, file.bytes.size(), kBig, 1000, 100, 1000, 1);
  QVPagesAccess* cache = qvtpaOpenFile(header.data(), header.size(), file.pagesFile());
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(file.log, (std::vector<std::string>{"hint 0 262144", "hint 262144 131072", "hint 393216 131072",
                                                "hint 524288 131072", "hint 655360 131072"}));
  QVIndexCacheInfo info;
  qvtpaGetCacheInfo(cache, &info);
  EXPECT_EQ(info.pagesInMemory, 150u);

  // Hints reach the file only while fewer than two thirds are in memory.
  file.log.clear();
  qvtpaHintPages(cache, 0, 3 * kBig);
  qvtpaHintPages(cache, 150 * kBig, 3 * kBig);
  qvtpaHintPages(cache, 148 * kBig, 3 * kBig);  // two of three held
  qvtpaHintPages(cache, 149 * kBig, 3 * kBig);  // one of three held
  qvtpaHintPages(cache, 160 * kBig, 0);
  EXPECT_EQ(file.log, (std::vector<std::string>{"hint 614400 12288", "hint 610304 12288"}));
  qvtpaRelease(cache);
}

TEST(PagesAccess, TrimNeverFreesARetainedChangedPage) {
  Cache c(HeaderImage(kQVPagesNoPage, 10 * kPage, kPage, 1, 1, 1), 10);
  qvtpaAllowWriteBack(c.cache);
  std::vector<uint8_t*> held;
  for (int i = 0; i < 4; ++i) {
    uint8_t* p = qvtpaNewPage(c.cache);  // changed, past the end
    std::memset(p, 0x40 + i, kPage);
    held.push_back(p);
  }
  uint8_t* idle = qvtpaNewPage(c.cache);
  std::memset(idle, 0x77, kPage);
  qvtpaReleasePage(c.cache, idle);  // idle and changed: stays until a trim
  // Releasing an unchanged page trims: the idle changed one is written back
  // (the file first grown to its position), the retained ones stay.
  qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, 3 * kPage));
  EXPECT_EQ(c.info().pagesInMemory, 4u);
  EXPECT_EQ(c.file.log, (std::vector<std::string>{"size 3584", "write 3584"}));
  EXPECT_EQ(c.file.bytes[3584 + 100], 0x77);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(qvtpaPageRetainCount(held[i]), 1);
    EXPECT_EQ(held[i][kPage - 1], 0x40 + i);
    qvtpaReleasePage(c.cache, held[i]);
  }
  c.commit();
  // The commit writes the rest; the trim after it brings the cache to its target.
  EXPECT_EQ(c.info().pagesInMemory, 1u);
  EXPECT_EQ(c.file.bytes[2560 + 7], 0x40);
  EXPECT_EQ(c.file.bytes.size(), 15u * kPage);

  // Without write-back, changed pages stay beyond the target.
  for (int i = 0; i < 3; ++i) {
    uint8_t* p = qvtpaNewPage(c.cache);
    qvtpaReleasePage(c.cache, p);
  }
  qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, 2 * kPage));
  EXPECT_EQ(c.info().pagesInMemory, 3u);
  qvtpaRollback(c.cache);
  EXPECT_EQ(c.info().pagesInMemory, 0u);
}

TEST(PagesAccessDeathTest, FatalTexts) {
  Cache c(HeaderImage(kQVPagesNoPage, 2 * kPage, kPage, 1, 1, 1), 2);
  EXPECT_DEATH(qvtpaHintPages(c.cache, 0, 10), "qvtpaHintPages: Length % pageSize != 0, 10 % 256");
  uint8_t* p = qvtpaGetPage(c.cache, kPage);
  qvtpaReleasePage(c.cache, p);
  uint8_t* q = qvtpaGetPage(c.cache, 0);
  qvtpaReleasePage(c.cache, q);
  EXPECT_DEATH(qvtpaReleasePage(c.cache, q), "Zero retain count");
  uint8_t* n = qvtpaNewPage(c.cache);
  c.file.failWrites = true;
  EXPECT_DEATH(qvtpaCommit(c.cache, nullptr), "qvtpaCommit: Page write failed");
  qvtpaReleasePage(c.cache, n);
}

// Positions from a damaged file: the cache is marked damaged, the owner
// hears it once, the reader gets zeroes and the commit writes nothing.
struct Heard {
  int count = 0;
  std::string what;
};
void hear(void* owner, const char* what) {
  auto* h = static_cast<Heard*>(owner);
  h->count++;
  h->what = what;
}

TEST(PagesAccess, DamagedPositionsMarkTheCache) {
  struct Damage {
    const char* name;
    std::function<void(Cache&)> meet;
    const char* said;
  };
  const std::vector<Damage> damages = {
      {"off the grid", [](Cache& c) { qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, 100)); }, "off the grid"},
      {"far off the grid",
       [](Cache& c) { qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, (uint64_t{1} << 40) + 1)); }, "off the grid"},
      {"unreadable",
       [](Cache& c) {
         c.file.bytes.resize(kPage + 10);  // the page at kPage is cut short
         qvtpaReleasePage(c.cache, qvtpaGetPage(c.cache, kPage));
       },
       "cannot be read"},
      {"free list off the grid",
       [](Cache& c) {
         uint8_t* freed = qvtpaNewPage(c.cache);
         qvtpaFreePage(c.cache, freed);
         store_be64(freed, 77);
         qvtpaReleasePage(c.cache, freed);
         uint8_t* again = qvtpaNewPage(c.cache);  // the damaged head, then the list ends
         qvtpaReleasePage(c.cache, again);
         uint8_t* next = qvtpaNewPage(c.cache);
         EXPECT_EQ(qvtpaPagePosition(next) % kPage, 0u);
         qvtpaReleasePage(c.cache, next);
       },
       "free page list"},
  };
  for (const Damage& d : damages) {
    Cache c(HeaderImage(kQVPagesNoPage, 2 * kPage, kPage, 10, 50, 100), 2);
    Heard heard;
    qvtpaSetDamageSink(c.cache, hear, &heard);
    qvtpaHintPages(c.cache, 10, kPage);  // a hint off the grid is no hint, and no damage
    EXPECT_EQ(heard.count, 0) << d.name;
    d.meet(c);
    EXPECT_EQ(heard.count, 1) << d.name;
    EXPECT_NE(heard.what.find(d.said), std::string::npos) << d.name << ": " << heard.what;
    c.file.log.clear();
    EXPECT_FALSE(qvtpaCommit(c.cache, nullptr)) << d.name;
    EXPECT_TRUE(c.file.log.empty()) << d.name;
  }
}

}  // namespace
