// Files that grow by appends: where their blocks land on the device, that
// the runs taken ahead for them are all accounted for after a commit, a
// rollback, a nearly full partition and a fragmented one, and that the
// flusher gives such runs back whole and refuses a list that would free a
// block twice.
#include <gtest/gtest.h>

#include <string>

#include "BytePattern.h"
#include "IOStorage.h"
#include "SystemFixture.h"

using iotest::pattern;
using iotest::SystemFixture;

namespace {

std::vector<uint8_t> readFile(IOFile* file, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  EXPECT_TRUE(ioReadPlainFile(file, bytes.data(), 0, length, false));
  return bytes;
}

// The device runs the file's data blocks lie in, in file order.
struct Layout {
  uint64_t runs = 0;
  uint64_t firstBlock = 0;
};

Layout layoutOf(IOFile* file) {
  Layout layout;
  IOBlockIndex previous = IONilIndex;
  for (uint64_t block = 0; block < blockCountForSize(file->size); ++block) {
    IOBlockIndex index;
    EXPECT_TRUE(ioBlockIndexOf(file, block, false, &index));
    EXPECT_FALSE(isNilIndex(index)) << "block " << block;
    if (block == 0) layout.firstBlock = indexBlock(stripIndex(index));
    if (isNilIndex(previous) || stripIndex(index) != stripIndex(previous) + 1) ++layout.runs;
    previous = index;
  }
  return layout;
}

// The blocks of a file map over that many data blocks.
uint64_t mapBlocks(uint64_t blocks) {
  uint64_t total = 0;
  while (blocks > 1) {
    blocks = (blocks + 63) / 64;
    total += blocks;
  }
  return total;
}

// Appends length bytes in pieces, each checked.
void append(IOFile* file, const std::vector<uint8_t>& data, uint64_t piece) {
  for (uint64_t at = 0; at < data.size(); at += piece) {
    const uint64_t length = std::min<uint64_t>(piece, data.size() - at);
    ASSERT_TRUE(ioWritePlainFile(file, data.data() + at, at, length, false)) << "at " << at;
  }
}

void empty(SystemFixture& f, IOFile* file) {
  IOTransaction* t = f.change(file);
  ASSERT_TRUE(IOSetFileSize(file, 0));
  f.commit(t);
}

struct AppendCase {
  const char* name;
  uint64_t piece, total;
  uint32_t cluster;
  uint64_t maxRuns;  // one run per write before runs were taken ahead
  bool alignedStart;  // the first write is long enough to start on a page
};

// Every case appends far more writes than maxRuns, so a layout of one run
// per write (the map blocks taken between them) fails it.
TEST(AppendRuns, AFileWrittenByAppendsLiesInLongRunsAndReadsBack) {
  const AppendCase cases[] = {
      {"64 KB pieces", 64 * 1024, 4 << 20, 1, 8, true},
      {"8 KB pieces", 8 * 1024, 2 << 20, 1, 10, false},
      {"odd pieces through a cluster buffer", 3000, 1 << 20, 4, 10, false},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFixture f;
    IOTransaction* t = f.begin();
    IOFile* file = f.create(t, c.cluster);
    f.commit(t);
    const uint64_t before = f.allocated();
    const std::vector<uint8_t> data = pattern(c.total, uint32_t(c.piece));
    IOTransaction* u = f.change(file);
    append(file, data, c.piece);
    f.commit(u);
    EXPECT_EQ(readFile(file, data.size()), data);
    const Layout layout = layoutOf(file);
    EXPECT_LE(layout.runs, c.maxRuns);
    if (c.alignedStart) {
      EXPECT_EQ(layout.firstBlock % 16, 0u) << "the first run starts on a whole page";
    }
    // Data and map blocks only: what was taken ahead went back at the commit.
    const uint64_t mapped = ioMappedBlockCount(data.size());
    EXPECT_EQ(f.allocated() - before, mapped + mapBlocks(mapped));
    empty(f, file);
    EXPECT_EQ(f.allocated(), before);
  }
}

// Small files take exactly their blocks, as they did before.
TEST(AppendRuns, SmallFilesTakeNoMoreThanTheirBlocks) {
  const uint64_t sizes[] = {1, 512, 513, 8192, 8193, 20000, 32767};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    SystemFixture f;
    const uint64_t before = f.allocated();
    IOTransaction* t = f.begin();
    IOFile* file = f.create(t);
    const std::vector<uint8_t> data = pattern(size, uint32_t(size));
    append(file, data, 700);
    f.commit(t);
    EXPECT_EQ(readFile(file, size), data);
    const uint64_t mapped = ioMappedBlockCount(size);
    // The new descriptor may have taken a block of the descriptor file.
    const uint64_t grown = f.allocated() - before;
    EXPECT_TRUE(grown == mapped + (mapped > 1) || grown == mapped + (mapped > 1) + 1) << grown;
  }
}

TEST(AppendRuns, RollbackFreesTheRunsTakenAhead) {
  SystemFixture f;
  IOTransaction* t = f.begin();
  IOFile* file = f.create(t);
  f.commit(t);
  const std::vector<uint8_t> old = pattern(40000, 1);
  IOTransaction* u = f.change(file);
  append(file, old, 40000);
  f.commit(u);
  const uint64_t before = f.allocated();
  IOTransaction* v = f.change(file);
  append(file, pattern(3 << 20, 2), 64 * 1024);
  f.rollback(v);
  EXPECT_EQ(f.allocated(), before);
  EXPECT_EQ(file->size, old.size());
  EXPECT_EQ(readFile(file, old.size()), old);
  // The next transaction starts from the committed end, not the forgotten run.
  IOTransaction* w = f.change(file);
  const std::vector<uint8_t> more = pattern(1 << 20, 3);
  for (uint64_t at = 0; at < more.size(); at += 64 * 1024)
    ASSERT_TRUE(ioWritePlainFile(file, more.data() + at, old.size() + at, 64 * 1024, false));
  f.commit(w);
  std::vector<uint8_t> whole = old;
  whole.insert(whole.end(), more.begin(), more.end());
  EXPECT_EQ(readFile(file, whole.size()), whole);
}

// Two files appended in turn in one transaction each keep their own run.
TEST(AppendRuns, InterleavedAppendsToTwoFilesStayApart) {
  SystemFixture f;
  const uint64_t before = f.allocated();
  IOTransaction* t = f.begin();
  IOFile* a = f.create(t);
  IOFile* b = f.create(t);
  const std::vector<uint8_t> da = pattern(2 << 20, 4), db = pattern(2 << 20, 5);
  const uint64_t piece = 32 * 1024;
  for (uint64_t at = 0; at < da.size(); at += piece) {
    ASSERT_TRUE(ioWritePlainFile(a, da.data() + at, at, piece, false));
    ASSERT_TRUE(ioWritePlainFile(b, db.data() + at, at, piece, false));
  }
  f.commit(t);
  EXPECT_EQ(readFile(a, da.size()), da);
  EXPECT_EQ(readFile(b, db.size()), db);
  EXPECT_LE(layoutOf(a).runs, 12u);
  EXPECT_LE(layoutOf(b).runs, 12u);
  empty(f, a);
  empty(f, b);
  // Two descriptors may have taken a block of the descriptor file.
  EXPECT_LE(f.allocated() - before, 1u);
}

// A partition with holes between small files: the appended file reads back,
// the holes are used, and nothing is lost when it goes.
TEST(AppendRuns, FragmentedPartition) {
  SystemFixture f(60000);
  IOTransaction* t = f.begin();
  std::vector<IOFile*> small;
  for (int i = 0; i < 60; ++i) {
    small.push_back(f.create(t));
    const std::vector<uint8_t> bytes = pattern(20 * 512, uint32_t(i));
    ASSERT_TRUE(ioWritePlainFile(small.back(), bytes.data(), 0, bytes.size(), false));
  }
  f.commit(t);
  for (size_t i = 0; i < small.size(); i += 2) empty(f, small[i]);
  const uint64_t before = f.allocated();
  IOTransaction* u = f.begin();
  IOFile* file = f.create(u);
  const std::vector<uint8_t> data = pattern(6 << 20, 6);
  append(file, data, 48 * 1024);
  f.commit(u);
  EXPECT_EQ(readFile(file, data.size()), data);
  EXPECT_LE(layoutOf(file).runs, 40u);
  for (size_t i = 1; i < small.size(); i += 2)
    EXPECT_EQ(readFile(small[i], 20 * 512), pattern(20 * 512, uint32_t(i)));
  empty(f, file);
  EXPECT_LE(f.allocated() - before, 1u);
}

// Taking runs ahead never makes a disk full sooner: a file fills what the
// partition can give, through the change from long runs to exact ones as
// the free space shrinks, and gives every block back after the failure.
TEST(AppendRuns, NearlyFullPartitionFillsAsBefore) {
  for (uint64_t capacity : {40000ull, 6000ull}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    SystemFixture f(capacity);
    IOTransaction* t = f.begin();
    IOFile* file = f.create(t);
    f.commit(t);
    const uint64_t before = f.allocated();
    uint64_t free;
    {
      KSMutexGuard guard(f.system()->mutex);
      free = ioSystemFreeBlocks(f.system()) - ioSystemReserve(f.system());
    }
    IOTransaction* u = f.change(file);
    const std::vector<uint8_t> piece = pattern(64 * 1024, 7);
    uint64_t written = 0;
    while (ioWritePlainFile(file, piece.data(), written, piece.size(), false)) written += piece.size();
    EXPECT_TRUE(u->diskFull);
    // All but the map blocks and the rollback list's pages (one per 64
    // blocks each) and the piece that no longer fitted were data.
    const uint64_t blocks = written / IOBlockSize;
    EXPECT_GE(blocks + 2 * (blocks / 64) + 128 + 64, free) << "written " << written;
    f.rollback(u);
    EXPECT_EQ(f.allocated(), before);
  }
}

struct FlusherCase {
  const char* name;
  uint64_t run;                 // blocks listed, each one above the one before
  uint64_t freedAt, freedCount;  // of them, these already free: a damaged list
  bool damaged;
};

TEST(AppendRuns, TheFlusherGivesBackListedRunsWhole) {
  const FlusherCase cases[] = {
      {"one block", 1, 0, 0, false},
      {"a run of 300", 300, 0, 0, false},
      {"a run longer than one step takes", 70000, 0, 0, false},
      {"a run whose lowest block is free already", 300, 0, 1, true},
      {"a run whose lower half is free already", 300, 0, 150, true},
      {"a run whose highest block is free already", 300, 299, 1, true},
      {"a run with a free block inside", 300, 120, 1, true},
      {"one block, free already", 1, 0, 1, true},
  };
  for (const FlusherCase& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFixture f(200000);
    IOSystem* system = f.system();
    KSMutexGuard guard(system->mutex);
    IOPartition* partition = ioSystemPartition(system, 0);
    const uint64_t before = f.allocated();
    const IOBlockIndex run = IOPBlockAlloc(partition, c.run);
    ASSERT_FALSE(isNilIndex(run));
    if (c.freedCount) IOPBlocksFree(partition, run + c.freedAt, c.freedCount);
    for (uint64_t i = 0; i < c.run; ++i) system->flusherWork.push_back(run + i);
    ioFreePendingBlock(system, false);
    EXPECT_TRUE(system->flusherWork.empty()) << "one turn gives the run back (or drops a damaged list)";
    EXPECT_EQ(system->damaged.load(), c.damaged);
    // A damaged run stays taken (a leak), never is a block freed twice.
    EXPECT_EQ(f.allocated(), c.damaged ? before + c.run - c.freedCount : before);
  }
}

// The flusher reads list pages that name their blocks out of order and
// interleaved with the other pages' (the old copies of commits one after
// another), more of them than it gathers before giving blocks back in
// order: every block goes back once, none twice; a block two pages name
// marks the database damaged instead.
TEST(AppendRuns, TheFlusherGivesBackTheBlocksOfManyListPages) {
  const struct {
    const char* name;
    uint32_t pages, perPage;
    bool namedTwice;
  } cases[] = {
      {"four pages, blocks dealt among them", 4, 50, false},
      {"more blocks than it gathers before sorting", 20, 60, false},
      {"a block named on two pages", 6, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFixture f(200000);
    IOSystem* system = f.system();
    KSMutexGuard guard(system->mutex);
    IOPartition* partition = ioSystemPartition(system, 0);
    const uint64_t total = uint64_t(c.pages) * c.perPage;
    const IOBlockIndex run = IOPBlockAlloc(partition, total);
    const IOBlockIndex root = IOPBlockAlloc(partition, 1 + c.pages);
    ASSERT_FALSE(isNilIndex(run) || isNilIndex(root));
    // Block i of the run on page i % pages, each page's share reversed in
    // pairs; the root names every page.
    std::vector<std::vector<IOBlockIndex>> named(c.pages);
    for (uint64_t i = 0; i < total; ++i) named[i % c.pages].push_back(run + (i ^ 1));
    if (c.namedTwice) named[3][7] = named[1][7];
    auto writePage = [&](IOBlockIndex at, const std::vector<IOBlockIndex>& entries) {
      uint8_t bytes[IOBlockSize];
      for (uint32_t slot = 0; slot < IOBlockListSlots; ++slot)
        ioStoreIndex(bytes + slot * 8, slot < entries.size() ? entries[slot] : IONilIndex);
      ASSERT_EQ(IODriverWrite(system->driver, bytes, IOBlockSize, stripIndex(at)), 1);
    };
    std::vector<IOBlockIndex> pages;
    for (uint32_t k = 0; k < c.pages; ++k) {
      writePage(root + 1 + k, named[k]);
      pages.push_back(makeAccessIndex(root + 1 + k));
    }
    writePage(root, pages);
    system->flusherWork.push_back(makeAccessIndex(root));
    for (int turn = 0; turn < 100 && !system->flusherWork.empty(); ++turn) ioFreePendingBlock(system, false);
    EXPECT_TRUE(system->flusherWork.empty());
    EXPECT_EQ(system->damaged.load(), c.namedTwice);
    if (c.namedTwice) continue;
    // Every block is free: a second free is refused and changes nothing.
    for (uint64_t i = 0; i < total; ++i)
      ASSERT_FALSE(IOPFreeAllocated(partition, IOPArea{indexBlock(run + i), 1})) << "block " << i;
  }
}

}  // namespace
