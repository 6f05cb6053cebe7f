// The cached raw-device driver over a database file (and a loop device where
// one can be made). Its I/O thread runs over a device log (DeviceLog below)
// that records every device step with its bytes and can hold the thread at a
// step, so that tests see runs, batches and the order of flushes and
// descriptions, and can leave pages waiting in a chosen state. For crashes
// the steps go through the crash-test driver instead (IOTestDriverUnderRaw).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "IOPlainDriver.h"
#include "IORawDriver.h"
#include "IOTestDriver.h"
#include "KSThread.h"
#include "KSZone.h"
#include "LoopDevice.h"

using iotest::DriverFixture;
using iotest::LoopDevice;
using iotest::readFileAt;
using iotest::takeMessage;

namespace {

template <uint32_t kMegabytes>
IODriver* rawDriver(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  return IORawDriverCreate(system, zone, path, reader, kMegabytes, error);
}

IOBlockIndex block(uint64_t number) { return makeIndex(0, number); }

// 512 bytes that name their block and a mark.
std::string blockBytes(uint64_t number, char mark) {
  std::string bytes(512, mark);
  std::snprintf(bytes.data(), 32, "block %llu", static_cast<unsigned long long>(number));
  bytes[31] = mark;
  return bytes;
}

std::string blocksBytes(uint64_t first, uint64_t count, char mark) {
  std::string bytes;
  for (uint64_t b = first; b < first + count; ++b) bytes += blockBytes(b, mark);
  return bytes;
}

// Old bytes ('o') in the first blocks of the database file, as if written
// before the driver was made.
void prefill(const DriverFixture& db, uint64_t blocks) {
  const std::string bytes = blocksBytes(0, blocks, 'o');
  int file = open(db.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(pwrite(file, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(file);
}

std::string readBlocks(IODriver* driver, uint64_t first, uint64_t count) {
  std::string bytes(count * 512, '\0');
  EXPECT_EQ(IODriverRead(driver, bytes.data(), bytes.size(), block(first)), 1);
  return bytes;
}

void writeBlocks(IODriver* driver, uint64_t first, uint64_t count, char mark) {
  const std::string bytes = blocksBytes(first, count, mark);
  ASSERT_EQ(IODriverWrite(driver, bytes.data(), bytes.size(), block(first)), 1);
}

// A system description at block 0 or 4, filled with the mark.
void syncDescription(IODriver* driver, char mark, uint64_t at = 0) {
  const std::string description(2048, mark);
  ASSERT_EQ(IODriverSync(driver, description.data(), 2048, block(at), nullptr), 1);
}

IOStorageStatistics statisticsOf(IODriver* driver) {
  IOStorageStatistics statistics{};
  IODriverStatistics(driver, &statistics);
  return statistics;
}

// Every device step of the I/O thread, in order, with the bytes written.
struct DeviceStep {
  enum Kind { Read, Write, Flush } kind;
  uint64_t first;  // block number (Flush: 0)
  uint64_t count;  // blocks
  std::string bytes;
};

class DeviceLog {
 public:
  void attach(IODriver* driver) { iordSetDeviceOps(driver, &kOps, this); }
  // While held, the thread stops at its next device step (recorded first);
  // the steps of other threads (a caller's own read) go on.
  void hold() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    holder_ = std::thread::id();
    changed_.notify_all();
  }
  bool waitForSteps(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return steps_.size() >= count; });
  }
  // While set, a device read of the block waits in its step, whoever reads.
  void holdReadsOf(uint64_t block) {
    std::lock_guard<std::mutex> guard(mutex_);
    heldBlock_ = block;
  }
  void releaseReads() {
    std::lock_guard<std::mutex> guard(mutex_);
    heldBlock_ = UINT64_MAX;
    changed_.notify_all();
  }
  // A device write over the block writes nothing and answers 0 (EFBIG).
  void failWritesOf(uint64_t block) {
    std::lock_guard<std::mutex> guard(mutex_);
    failedBlock_ = block;
  }
  std::vector<DeviceStep> steps() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return steps_;
  }
  // The (first, count) of every step of a kind.
  std::vector<std::pair<uint64_t, uint64_t>> runs(DeviceStep::Kind kind) const {
    std::vector<std::pair<uint64_t, uint64_t>> found;
    for (const DeviceStep& step : steps())
      if (step.kind == kind) found.emplace_back(step.first, step.count);
    return found;
  }

 private:
  static DeviceLog& of(IODriver* driver) { return *static_cast<DeviceLog*>(static_cast<IORawDriver*>(driver)->deviceContext); }
  void arrive(DeviceStep step) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool gated = step.kind == DeviceStep::Read && heldBlock_ >= step.first && heldBlock_ - step.first < step.count;
    steps_.push_back(std::move(step));
    changed_.notify_all();
    if (gated) changed_.wait(lock, [&] { return heldBlock_ == UINT64_MAX; });
    if (!held_) return;
    if (holder_ == std::thread::id()) holder_ = std::this_thread::get_id();
    if (holder_ == std::this_thread::get_id()) changed_.wait(lock, [&] { return !held_; });
  }
  static uint64_t read(IODriver* driver, IOBlockIndex index, void* destination, uint64_t length) {
    of(driver).arrive({DeviceStep::Read, indexBlock(index), length / 512, {}});
    return IODRead(driver, index, destination, length);
  }
  static uint64_t write(IODriver* driver, IOBlockIndex index, const void* source, uint64_t length) {
    DeviceLog& log = of(driver);
    log.arrive({DeviceStep::Write, indexBlock(index), length / 512, std::string(static_cast<const char*>(source), length)});
    uint64_t failed = 0;
    {
      std::lock_guard<std::mutex> guard(log.mutex_);
      failed = log.failedBlock_;
    }
    if (failed >= indexBlock(index) && failed - indexBlock(index) < length / 512) {
      errno = EFBIG;
      return 0;
    }
    return IODWrite(driver, index, source, length);
  }
  static bool flush(IODriver* driver, IODTruncation* truncations) {
    of(driver).arrive({DeviceStep::Flush, 0, 0, {}});
    return iodFlushDevices(driver, truncations);
  }
  static constexpr IORawDeviceOps kOps = {read, write, flush};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::thread::id holder_;
  uint64_t heldBlock_ = UINT64_MAX;
  uint64_t failedBlock_ = UINT64_MAX;
  std::vector<DeviceStep> steps_;
};

// A database file of 8000 blocks with the first 4000 holding old bytes, a raw
// driver of 2 MB on it and the device log under its thread.
struct RawFixture {
  DeviceLog log;  // outlives the driver, whose close still uses it
  DriverFixture db{8000, rawDriver<2>};
  explicit RawFixture(uint64_t filled = 4000) {
    prefill(db, filled);
    log.attach(db.driver());
  }
  IODriver* driver() const { return db.driver(); }
  // Holds the thread inside a device read of block bait, so that what the
  // test queues next waits in the cache.
  void holdThreadReading(uint64_t bait) {
    const size_t before = log.steps().size();
    log.hold();
    IODriverHint(driver(), 512, block(bait));
    ASSERT_TRUE(log.waitForSteps(before + 1));
  }
  void holdThreadWriting(uint64_t bait) {
    const size_t before = log.steps().size();
    log.hold();
    writeBlocks(driver(), bait, 1, 'b');
    ASSERT_TRUE(log.waitForSteps(before + 1));
  }
  // Lets the thread go and waits until no read is pending and every sealed
  // batch is done.
  void drain() {
    log.release();
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      IOStorageStatistics s = statisticsOf(driver());
      return s.rawPagesPendingInput == 0 && s.rawPagesPendingOutput == 0 && s.rawSealedBatches == 0;
    }));
  }
};

// Runs body in a child process that is killed after 20 seconds, for cases
// whose fault is a hang or an abort; check reports through the exit status.
// The child's folders go into one of the parent's, which removes them
// however the child ended.
qvtest::ChildResult bounded(const std::function<void()>& body) {
  qvtest::TempDir scratch;
  return qvtest::RunInChild([&] {
    alarm(20);
    setenv("TMPDIR", scratch.path().c_str(), 1);
    body();
  });
}
void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::fflush(stderr);
  _exit(3);
}

TEST(RawDriver, CacheSizeAndChunkedReads) {
  DriverFixture db(8000, rawDriver<1>);
  prefill(db, 4096);
  IODriver* driver = db.driver();
  IOStorageStatistics fresh = statisticsOf(driver);
  EXPECT_EQ(fresh.rawPageCount, 2048u);
  EXPECT_EQ(fresh.rawFreePages, 2048u);
  EXPECT_EQ(fresh.rawIOBufferPages, 2048u);
  EXPECT_EQ(fresh.rawCacheSize, 1u);

  EXPECT_EQ(readBlocks(driver, 0, 4096), blocksBytes(0, 4096, 'o'));
  IOStorageStatistics after = statisticsOf(driver);
  EXPECT_EQ(after.rawReadCount, 4u) << "four chunks of 1024 blocks";
  EXPECT_EQ(after.rawReadBlocks, 4096u);
  EXPECT_EQ(after.rawDeviceReadCount, 4u) << "each chunk is one device read";
  EXPECT_EQ(after.rawDeviceReadBlocks, 4096u);
  EXPECT_EQ(after.rawPagesTaken, 4096u) << "the later chunks reuse the pages the earlier ones released";
  EXPECT_EQ(after.rawFreePages, 0u);
  EXPECT_EQ(after.rawHashedPages, 2048u);
  EXPECT_EQ(after.rawPageShortages, 0u);

  // The last blocks read are still cached: no device read.
  EXPECT_EQ(readBlocks(driver, 4000, 96), blocksBytes(4000, 96, 'o'));
  EXPECT_EQ(statisticsOf(driver).rawDeviceReadCount, 4u);
}

// A write longer than the cache waits for the I/O thread to free pages of
// its own batch, and a shortage is no error; with sync-commit off too,
// where the thread writes the open batch once it holds a quarter of the
// cache or a caller waits for a page.
TEST(RawDriver, AWriteLargerThanTheCacheWaitsForPages) {
  for (int commit : {1, 0}) {
    SCOPED_TRACE(commit);
    DriverFixture db(8000, rawDriver<1>);
    IODriver* driver = db.driver();
    IODriverSetSyncCommit(driver, commit);
    writeBlocks(driver, 100, 3000, 'w');
    IOStorageStatistics s = statisticsOf(driver);
    EXPECT_GE(s.rawWriteStalls, 1u);
    EXPECT_GE(s.rawPageShortages, 2u) << "a failed taking and the request that waited";
    EXPECT_EQ(s.rawPagesTaken, 3000u);
    syncDescription(driver, 'd');
    EXPECT_EQ(readBlocks(driver, 100, 3000), blocksBytes(100, 3000, 'w'));
    IODriverSetSyncCommit(driver, 1);
    syncDescription(driver, 'e');
    EXPECT_EQ(readFileAt(db.path(), 100 * 512, 3000 * 512), blocksBytes(100, 3000, 'w'));
  }
  // Off, the open batch is left alone below a quarter of the cache, and
  // written down below it once it gets there.
  RawFixture f;  // 4096 pages
  IODriverSetSyncCommit(f.driver(), 0);
  writeBlocks(f.driver(), 100, 1023, 'h');
  EXPECT_FALSE(qvtest::WaitUntil([&] { return !f.log.steps().empty(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(statisticsOf(f.driver()).rawPagesPendingOutput, 1023u);
  writeBlocks(f.driver(), 2000, 1, 'h');
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return statisticsOf(f.driver()).rawPagesPendingOutput < 1024 && !f.log.steps().empty(); }));
  EXPECT_EQ(f.log.runs(DeviceStep::Write).front(), std::make_pair(uint64_t(100), uint64_t(1023)));
}

TEST(RawDriver, WrittenBlocksAreReadBackWithoutADeviceRead) {
  RawFixture f;
  f.log.hold();
  writeBlocks(f.driver(), 10, 3, 'n');
  EXPECT_EQ(readBlocks(f.driver(), 10, 3), blocksBytes(10, 3, 'n')) << "while the thread is held";
  f.log.release();
  EXPECT_EQ(readBlocks(f.driver(), 9, 5), blocksBytes(9, 1, 'o') + blocksBytes(10, 3, 'n') + blocksBytes(13, 1, 'o'));
  syncDescription(f.driver(), 'd');
  std::vector<std::pair<uint64_t, uint64_t>> reads = f.log.runs(DeviceStep::Read);
  std::sort(reads.begin(), reads.end());
  std::vector<std::pair<uint64_t, uint64_t>> around{{9, 1}, {13, 1}};
  EXPECT_EQ(reads, around) << "only the blocks around the written ones are read";
  EXPECT_EQ(readFileAt(f.db.path(), 10 * 512, 3 * 512), blocksBytes(10, 3, 'n'));
}

// What each batch writes, for the batch rules.
TEST(RawDriver, BatchRules) {
  struct Case {
    const char* what;
    std::function<void(IODriver*)> queue;  // run while the thread is held writing block 1
    std::vector<std::vector<std::string>> batches;  // bytes written by each batch (data steps, then description)
    uint64_t pagesWaiting;                           // in all batches before the thread goes on
  };
  auto w = [](IODriver* d, uint64_t b, char mark) { writeBlocks(d, b, 1, mark); };
  const Case cases[] = {
      {"two writes before a sync share one page",
       [&](IODriver* d) {
         w(d, 30, 'a');
         w(d, 30, 'b');
         syncDescription(d, '1');
       },
       {{blockBytes(30, 'b'), std::string(2048, '1')}},
       1},
      {"a rewrite after the sync reuses the page while its batch is the newest",
       [&](IODriver* d) {
         w(d, 30, 'a');
         syncDescription(d, '1');
         w(d, 30, 'b');
       },
       {{blockBytes(30, 'b'), std::string(2048, '1')}},
       1},
      {"once a newer batch is open, the old page is detached and writes the old bytes",
       [&](IODriver* d) {
         w(d, 30, 'a');
         syncDescription(d, '1');
         w(d, 60, 'c');
         w(d, 30, 'b');
         syncDescription(d, '2', 4);
       },
       {{blockBytes(30, 'a'), std::string(2048, '1')},
        {blockBytes(60, 'c'), blockBytes(30, 'b'), std::string(2048, '2')}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawFixture f;
    // The bait first: with sync-commit off the thread leaves an open batch alone.
    f.holdThreadWriting(1);
    IODriverSetSyncCommit(f.driver(), 0);
    c.queue(f.driver());
    EXPECT_EQ(statisticsOf(f.driver()).rawPagesPendingOutput, c.pagesWaiting);
    f.drain();

    // After the bait: the batches, each ended by a flush, its description and a flush.
    std::vector<DeviceStep> steps = f.log.steps();
    ASSERT_GE(steps.size(), 1u);
    size_t at = 1;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      SCOPED_TRACE(b);
      for (size_t k = 0; k + 1 < c.batches[b].size(); ++k, ++at) {
        ASSERT_LT(at, steps.size());
        EXPECT_EQ(steps[at].kind, DeviceStep::Write);
        EXPECT_EQ(steps[at].bytes, c.batches[b][k]);
      }
      ASSERT_LT(at + 2, steps.size());
      EXPECT_EQ(steps[at].kind, DeviceStep::Flush);
      EXPECT_EQ(steps[at + 1].bytes, c.batches[b].back()) << "the description";
      EXPECT_EQ(steps[at + 2].kind, DeviceStep::Flush);
      at += 3;
    }
    EXPECT_EQ(at, steps.size());
    EXPECT_EQ(readBlocks(f.driver(), 30, 1), blockBytes(30, 'b'));
  }
}

// Dropped writes, with sync-commit off (the thread leaves the open batch
// alone): a page of the open batch leaves it and the cache unwritten; a
// sealed batch's page, a page the thread has already taken from the open
// batch, a block written again after its drop, and a block with no page are
// written as ever.
TEST(RawDriver, ADroppedWriteLeavesTheOpenBatchAndTheCache) {
  struct Case {
    const char* what;
    std::function<void(RawFixture&)> queue;  // ends with a sync
    std::vector<std::string> written;        // what the data steps wrote, in order
    uint64_t dropped;
  };
  auto w = [](IODriver* d, uint64_t b, char mark) { writeBlocks(d, b, 1, mark); };
  auto drop = [](IODriver* d, uint64_t b, uint64_t count) { IODriverDropWrites(d, {{block(b), count}}); };
  const Case cases[] = {
      {"a page of the open batch is never written",
       [&](RawFixture& f) {
         writeBlocks(f.driver(), 30, 3, 'a');
         drop(f.driver(), 30, 2);
         syncDescription(f.driver(), '1');
       },
       {blockBytes(32, 'a')},
       2},
      {"a batch whose every page was dropped writes its description alone",
       [&](RawFixture& f) {
         writeBlocks(f.driver(), 30, 2, 'a');
         drop(f.driver(), 30, 2);
         syncDescription(f.driver(), '1');
       },
       {},
       2},
      {"a page the thread has taken from the open batch is written",
       [&](RawFixture& f) {
         IODriver* d = f.driver();
         w(d, 30, 'a');
         w(d, 40, 'c');
         f.log.hold();
         IODriverSetSyncCommit(d, 1);  // the thread takes both, and stops at the write of 30
         ASSERT_TRUE(f.log.waitForSteps(1));
         drop(d, 40, 1);
         IODriverSetSyncCommit(d, 0);
         syncDescription(d, '1');
       },
       {blockBytes(30, 'a'), blockBytes(40, 'c')},
       0},
      {"a page of a sealed batch is written",
       [&](RawFixture& f) {
         IODriver* d = f.driver();
         w(d, 30, 'a');
         syncDescription(d, '1');
         w(d, 60, 'c');
         drop(d, 30, 1);
         syncDescription(d, '2', 4);
       },
       {blockBytes(30, 'a'), blockBytes(60, 'c')},
       0},
      {"a block written again after its drop is written with its new bytes",
       [&](RawFixture& f) {
         IODriver* d = f.driver();
         w(d, 30, 'a');
         drop(d, 30, 1);
         w(d, 30, 'b');
         syncDescription(d, '1');
       },
       {blockBytes(30, 'b')},
       1},
      {"a block without a page changes nothing",
       [&](RawFixture& f) {
         IODriver* d = f.driver();
         drop(d, 40, 1);
         w(d, 41, 'a');
         syncDescription(d, '1');
       },
       {blockBytes(41, 'a')},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawFixture f;
    IODriverSetSyncCommit(f.driver(), 0);
    c.queue(f);
    f.drain();
    std::vector<std::string> written;
    for (const DeviceStep& step : f.log.steps())
      if (step.kind == DeviceStep::Write && step.first >= 8)
        for (uint64_t k = 0; k < step.count; ++k) written.push_back(step.bytes.substr(k * 512, 512));
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(static_cast<IORawDriver*>(f.driver())->droppedBlocks, c.dropped);
    if (c.dropped == 2) {
      IOStorageStatistics s = statisticsOf(f.driver());
      EXPECT_EQ(s.rawFreePages + s.rawHashedPages, s.rawPageCount) << "every page free or cached again";
      EXPECT_EQ(readBlocks(f.driver(), 30, 2), blocksBytes(30, 2, 'o')) << "read from the device, as never written";
    }
  }
}

// Blocks a hash size apart share a bucket and may share its filter bit: a
// page leaving the bucket (its write dropped) must leave the others found,
// with the bytes only the open batch holds.
TEST(RawDriver, PagesOfOneBucketAreFoundAfterOneLeaves) {
  DeviceLog log;
  DriverFixture db{8000, rawDriver<1>};
  IODriver* driver = db.driver();
  const uint64_t apart = static_cast<IORawDriver*>(driver)->hashSize;
  prefill(db, 8 * apart);
  log.attach(driver);
  IODriverSetSyncCommit(driver, 0);
  for (uint64_t i = 0; i < 8; ++i) writeBlocks(driver, 5 + i * apart, 1, 'n');
  for (uint64_t i = 0; i < 8; i += 2) IODriverDropWrites(driver, {{block(5 + i * apart), 1}});
  for (uint64_t i = 0; i < 8; ++i) {
    const uint64_t b = 5 + i * apart;
    EXPECT_EQ(readBlocks(driver, b, 1), blockBytes(b, i % 2 ? 'n' : 'o')) << "block " << b;
  }
  syncDescription(driver, 'd');
}

// Every page of a batch is on the device and flushed before the batch's
// description is written, and descriptions follow in batch order.
TEST(RawDriver, EveryBatchIsDurableBeforeItsDescription) {
  RawFixture f;
  IODriver* driver = f.driver();
  IODriverSetSyncCommit(driver, 0);
  constexpr int kBatches = 6;
  std::mt19937_64 random(19);
  std::vector<std::vector<uint64_t>> blocksOf(kBatches);
  for (int b = 0; b < kBatches; ++b) {
    // Runs of several lengths, in no order, some crossing 2048 blocks.
    for (int r = 0; r < 5; ++r) {
      const uint64_t first = 100 + random() % 3800;
      const uint64_t count = r == 0 && b % 2 ? 2100 : 1 + random() % 40;
      writeBlocks(driver, first, std::min<uint64_t>(count, 7900 - first), static_cast<char>('A' + b));
      for (uint64_t x = first; x < std::min<uint64_t>(first + count, 7900); ++x) blocksOf[b].push_back(x);
    }
    syncDescription(driver, static_cast<char>('1' + b), b % 2 ? 4 : 0);
  }
  IODriverSetSyncCommit(driver, 1);
  syncDescription(driver, '9');
  f.drain();

  std::vector<DeviceStep> steps = f.log.steps();
  // Where each block was last written, and where each description went.
  std::vector<size_t> descriptionAt;
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == DeviceStep::Write && steps[i].count == 4 && (steps[i].first == 0 || steps[i].first == 4))
      descriptionAt.push_back(i);
  ASSERT_EQ(descriptionAt.size(), static_cast<size_t>(kBatches + 1));
  for (int b = 0; b < kBatches; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(steps[descriptionAt[b]].bytes, std::string(2048, static_cast<char>('1' + b))) << "in batch order";
    EXPECT_EQ(steps[descriptionAt[b] - 1].kind, DeviceStep::Flush);
    EXPECT_EQ(steps[descriptionAt[b] + 1].kind, DeviceStep::Flush);
    // The last device write of each block of the batch before the flush
    // that precedes this description holds the batch's bytes or a later
    // batch's (a rewrite may share a page that still waits).
    for (uint64_t x : blocksOf[b]) {
      char mark = 0;
      for (size_t i = 0; i + 1 < descriptionAt[b]; ++i) {
        const DeviceStep& s = steps[i];
        if (s.kind == DeviceStep::Write && x >= s.first && x < s.first + s.count) mark = s.bytes[(x - s.first) * 512 + 31];
      }
      EXPECT_GE(mark, static_cast<char>('A' + b)) << "block " << x;
    }
    const size_t from = b == 0 ? 0 : descriptionAt[b - 1] + 2;
    for (size_t i = from; i + 1 < descriptionAt[b]; ++i) EXPECT_LE(steps[i].count, 2048u);
  }
  EXPECT_EQ(readFileAt(f.db.path(), 0, 2048), std::string(2048, '9'));
}

// Once a device write failed, no later description goes out, so with
// sync-commit off nothing more may reach the device: a later batch's pages
// may lie on blocks the last durable description still names. What is not
// written stays cached, so reads still get the bytes written, whatever else
// the cache holds meanwhile.
TEST(RawDriver, AfterAFailedWriteNothingMoreReachesTheDeviceAndThePagesStayCached) {
  RawFixture f(8000);
  IODriver* driver = f.driver();
  IODriverSetSyncCommit(driver, 0);
  writeBlocks(driver, 200, 2, 'd');
  syncDescription(driver, '1');
  f.log.failWritesOf(301);
  writeBlocks(driver, 300, 2, 'x');
  syncDescription(driver, '2', 4);
  writeBlocks(driver, 310, 2, 'y');
  syncDescription(driver, '3');
  f.drain();
  for (const auto& [first, count] : f.log.runs(DeviceStep::Write)) {
    EXPECT_FALSE(first <= 310 && first + count > 310) << "a page after the failure was written";
    EXPECT_FALSE(first == 4 && count == 4) << "a description after the failure was written";
  }
  EXPECT_EQ(readFileAt(f.db.path(), 0, 2048), std::string(2048, '1')) << "the description in force stays";
  EXPECT_EQ(readFileAt(f.db.path(), 310 * 512, 1024), blocksBytes(310, 2, 'o'));
  // Reads of more blocks than the cache holds.
  for (uint64_t first = 400; first < 7900; first += 500) readBlocks(driver, first, 500);
  EXPECT_EQ(readBlocks(driver, 300, 2), blocksBytes(300, 2, 'x'));
  EXPECT_EQ(readBlocks(driver, 310, 2), blocksBytes(310, 2, 'y'));
}

TEST(RawDriver, SyncCommitOnWaitsAndOffReturnsAtOnce) {
  for (int commit : {1, 0}) {
    SCOPED_TRACE(commit);
    RawFixture f;
    IODriverSetSyncCommit(f.driver(), commit);
    EXPECT_EQ(IODriverSyncCommit(f.driver()), commit);
    if (!commit) f.log.hold();
    writeBlocks(f.driver(), 200, 4, 'n');
    syncDescription(f.driver(), 's', 4);
    std::vector<DeviceStep> steps = f.log.steps();
    if (commit) {
      ASSERT_EQ(steps.size(), 4u) << "write, flush, description, flush: all done when the sync returns";
      EXPECT_EQ(steps[2].bytes, std::string(2048, 's'));
      EXPECT_EQ(readFileAt(f.db.path(), 4 * 512, 2048), std::string(2048, 's'));
    } else {
      ASSERT_TRUE(f.log.waitForSteps(1));
      EXPECT_EQ(f.log.steps().size(), 1u) << "the thread is held at its first step";
      EXPECT_EQ(statisticsOf(f.driver()).rawSealedBatches, 1u);
    }
    EXPECT_EQ(readBlocks(f.driver(), 4, 4), std::string(2048, 's')) << "the description is cached at once";
    // Closing lets the thread finish what is queued first.
    f.log.release();
    f.db.reopen(IOPlainDriverCreate);
    EXPECT_EQ(f.log.steps().size(), 4u);
    EXPECT_EQ(readFileAt(f.db.path(), 4 * 512, 2048), std::string(2048, 's'));
    EXPECT_EQ(readFileAt(f.db.path(), 200 * 512, 2048), blocksBytes(200, 4, 'n'));
  }
}

TEST(RawDriver, PendingReadsGoUpwardInRunsOfAtMost2048Blocks) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> hints;  // (first, count), each one call
    std::vector<std::pair<uint64_t, uint64_t>> runs;   // device reads after the bait at 5
  };
  const Case cases[] = {
      {"neighbours join, a gap splits", {{40, 1}, {11, 1}, {10, 1}}, {{10, 2}, {40, 1}}},
      {"a long run is cut at 2048 blocks", {{100, 3000}}, {{100, 2048}, {2148, 952}}},
      {"below the position waits for the wrap", {{2, 1}, {7, 2}}, {{7, 2}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawFixture f;
    f.holdThreadReading(5);
    for (auto [first, count] : c.hints) IODriverHint(f.driver(), count * 512, block(first));
    f.drain();
    std::vector<std::pair<uint64_t, uint64_t>> expected{{5, 1}};
    expected.insert(expected.end(), c.runs.begin(), c.runs.end());
    EXPECT_EQ(f.log.runs(DeviceStep::Read), expected);
    for (auto [first, count] : c.hints) EXPECT_EQ(readBlocks(f.driver(), first, count), blocksBytes(first, count, 'o'));
    EXPECT_EQ(f.log.runs(DeviceStep::Read), expected) << "hinted blocks are then read from the cache";
  }
}

TEST(RawDriver, StatisticsAndSlots) {
  RawFixture f;
  IODriver* driver = f.driver();
  writeBlocks(driver, 50, 2, 'n');
  readBlocks(driver, 50, 3);
  syncDescription(driver, 'd');
  IOStorageStatistics s = statisticsOf(driver);
  EXPECT_EQ(s.driverEnabled, 1u);
  EXPECT_EQ(s.allocatedBlocks, 0u) << "the raw driver reports no size";
  EXPECT_EQ(IODriverSize(driver), 0u);
  EXPECT_EQ(s.rawCacheSize, 2u);
  EXPECT_EQ(s.rawPageCount, 4096u);
  EXPECT_EQ(s.rawWriteCount, 1u);
  EXPECT_EQ(s.rawWriteBlocks, 2u);
  EXPECT_EQ(s.rawReadCount, 1u);
  EXPECT_EQ(s.rawReadBlocks, 3u);
  EXPECT_EQ(s.rawReadHits, 2u) << "the two written blocks";
  EXPECT_EQ(s.rawDeviceReadCount, 1u);
  EXPECT_EQ(s.rawDeviceReadBlocks, 1u);
  EXPECT_EQ(s.rawDeviceWriteCount, 1u) << "the run of two blocks; descriptions are not counted";
  EXPECT_EQ(s.rawDeviceWriteBlocks, 2u);
  EXPECT_EQ(s.rawPagesTaken, 7u) << "3 blocks and 4 description blocks";
  EXPECT_EQ(s.rawHashedPages, 7u);
  EXPECT_EQ(s.rawFreePages, 4096u - 7);
  EXPECT_EQ(s.rawPagesPendingInput + s.rawPagesPendingOutput + s.rawSealedBatches, 0u);
  EXPECT_EQ(s.syncs, 1u);
  EXPECT_GT(driver->memorySize(driver), 4096u * (512 + 8) + 2048u * 512);
  for (int flag : {0, 1}) {
    IODriverSetSyncCommit(driver, flag);
    EXPECT_EQ(IODriverSyncCommit(driver), flag);
  }
}

// A gather's run of adjacent pieces reaches the cache in one call: each
// piece lands on its own blocks, is counted as its own write, and the
// thread writes the run as one device step.
TEST(RawDriver, AGatheredRunPutsEachPieceOnItsBlocks) {
  RawFixture f;
  IODriver* driver = f.driver();
  ASSERT_NE(driver->writeRun, nullptr);
  const std::string one = blockBytes(52, 'g'), two = blocksBytes(53, 2, 'h'), apart = blockBytes(60, 'k');
  IODGather* gather = IODriverBeginGather(driver);
  IODriverGatherWrite(gather, two.data(), two.size(), block(53), IODeviceWrite::Plain);
  IODriverGatherWrite(gather, apart.data(), apart.size(), block(60), IODeviceWrite::Plain);
  IODriverGatherWrite(gather, one.data(), one.size(), block(52), IODeviceWrite::Plain);
  ASSERT_EQ(IODriverEndGather(gather), 1);
  EXPECT_EQ(readBlocks(driver, 52, 3), one + two);
  syncDescription(driver, 'd');
  IOStorageStatistics s = statisticsOf(driver);
  EXPECT_EQ(s.rawWriteCount, 3u);
  EXPECT_EQ(s.rawWriteBlocks, 4u);
  std::vector<std::pair<uint64_t, uint64_t>> runs = f.log.runs(DeviceStep::Write);
  runs.pop_back();  // the description
  EXPECT_EQ(runs, (std::vector<std::pair<uint64_t, uint64_t>>{{52, 3}, {60, 1}}));
  EXPECT_EQ(readFileAt(f.db.path(), 52 * 512, 3 * 512), one + two);
}

TEST(RawDriver, MisuseEndsTheProcessAndABadSizeIsRefused) {
  struct Case {
    const char* what;
    std::function<void(RawFixture&)> body;
    const char* text;
  };
  const Case cases[] = {
      {"a sync of part of a sector",
       [](RawFixture& f) {
         char description[1000] = {};
         IODriverSync(f.driver(), description, 1000, block(0), nullptr);
       },
       "Bug check: Illegal sync size"},
      {"a sync longer than a description",
       [](RawFixture& f) {
         char description[2560] = {};
         IODriverSync(f.driver(), description, 2560, block(0), nullptr);
       },
       "Bug check: Illegal sync size"},
      {"a description over a block waiting to be written",
       [](RawFixture& f) {
         f.holdThreadWriting(1);
         writeBlocks(f.driver(), 202, 1, 'n');
         syncDescription(f.driver(), 'd', 200);
       },
       "Bug check: Illegal state for super page"},
      {"a description over a block waiting to be read",
       [](RawFixture& f) {
         f.holdThreadReading(1);
         IODriverHint(f.driver(), 512, block(203));
         syncDescription(f.driver(), 'd', 200);
       },
       "Bug check: Illegal state for super page"},
      {"a write of part of a block",
       [](RawFixture& f) {
         char bytes[512] = {};
         IODriverWrite(f.driver(), bytes, 500, block(10));
       },
       "Bug check: Illegal size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = bounded([&] {
      RawFixture f;
      c.body(f);
    });
    EXPECT_TRUE(result.killedBy(SIGABRT)) << result.err;
    EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
  }

  for (uint32_t megabytes : {0u, IORawMaxMegabytes + 1}) {
    qvtest::TempDir dir;
    IODescrBuffer description;
    iotest::initialDescription(&description, "Sales", 1000);
    char* message = nullptr;
    EXPECT_EQ(IORawDriverCreate(nullptr, nullptr, dir.file("Sales").c_str(), &description, megabytes, &message),
              nullptr);
    EXPECT_NE(takeMessage(message).find("raw-device cache size"), std::string::npos);
    iodBufferFree(&description);
  }
}

// A write over a page whose read is still pending: the written bytes are the
// block's, reach the device with the newest batch, and the readers that
// waited for the read get them. Either before the thread took the read up,
// with a reader waiting, or while the device read runs.
TEST(RawDriver, AWriteOverAPendingReadReachesTheDevice) {
  for (bool underWay : {false, true}) {
    SCOPED_TRACE(underWay ? "device read under way" : "read still queued");
    auto result = bounded([&] {
      RawFixture f;
      IODriver* driver = f.driver();
      std::string seen;
      std::thread reader;
      if (underWay) {
        f.holdThreadReading(20);
      } else {
        f.holdThreadReading(5);
        reader = std::thread([&] { seen = readBlocks(driver, 20, 1); });
        check(qvtest::WaitUntil([&] { return statisticsOf(driver).rawReadCount == 1; }), "reader queued");
      }
      writeBlocks(driver, 20, 1, 'n');
      if (reader.joinable()) {
        reader.join();
        check(seen == blockBytes(20, 'n'), "the waiting reader gets the written bytes");
      }
      check(readBlocks(driver, 20, 1) == blockBytes(20, 'n'), "a later read sees the written bytes");
      f.log.release();
      syncDescription(driver, 'd');
      check(readBlocks(driver, 20, 1) == blockBytes(20, 'n'), "the device read did not overwrite them");
      bool written = false;
      for (const DeviceStep& step : f.log.steps())
        written = written || (step.kind == DeviceStep::Write && step.first == 20 && step.bytes == blockBytes(20, 'n'));
      check(written, "the block was written to the device");
      check(readFileAt(f.db.path(), 20 * 512, 512) == blockBytes(20, 'n'), "the file holds the written bytes");
    });
    EXPECT_TRUE(result.exitedWith(0)) << result.err;
  }
}

// A read that misses while the thread waits for work or is inside a device
// write is read by the caller, unless its block is in the run being written
// (the device still has the old bytes); a write over such a read takes its
// page over.
TEST(RawDriver, ACallerReadsWhatItMissesWhileTheThreadWaitsOrWrites) {
  enum Case { kThreadWaiting, kOutsideTheRun, kInTheRun, kWrittenMeanwhile };
  for (Case c : {kThreadWaiting, kOutsideTheRun, kInTheRun, kWrittenMeanwhile}) {
    SCOPED_TRACE(c);
    auto result = bounded([&] {
      RawFixture f(8000);
      IODriver* driver = f.driver();
      auto* raw = static_cast<IORawDriver*>(driver);
      if (c == kThreadWaiting) {
        check(qvtest::WaitUntil([&] {
          KSMutexGuard guard(raw->driverMutex);
          return raw->threadIdle != 0;
        }), "the thread waits for work");
        check(readBlocks(driver, 30, 4) == blocksBytes(30, 4, 'o'), "read without the thread");
        check(raw->callerReads == 4, "the caller read the blocks");
        return;
      }
      f.holdThreadWriting(1);
      if (c == kOutsideTheRun) {
        check(readBlocks(driver, 30, 4) == blocksBytes(30, 4, 'o'), "read while the thread is held");
        check(raw->callerReads == 4, "the caller read the blocks");
      } else if (c == kInTheRun) {
        // Block 1's page is valid and unheld once its write began: reads of
        // more blocks than the cache holds push it out.
        check(readBlocks(driver, 100, 3000) == blocksBytes(100, 3000, 'o'), "the first reads");
        check(readBlocks(driver, 3100, 1200) == blocksBytes(3100, 1200, 'o'), "the later reads");
        check(raw->callerReads == 4200, "the caller read them");
        std::string seen;
        std::thread reader([&] { seen = readBlocks(driver, 1, 1); });
        check(qvtest::WaitUntil([&] { return statisticsOf(driver).rawPagesPendingInput == 1; }),
              "the read of block 1 waits for the thread");
        f.log.release();
        reader.join();
        check(seen == blockBytes(1, 'b'), "the reader gets the bytes being written");
      } else {
        f.log.holdReadsOf(40);
        std::string seen;
        std::thread reader([&] { seen = readBlocks(driver, 40, 1); });
        check(qvtest::WaitUntil([&] { return f.log.runs(DeviceStep::Read).size() == 1; }), "the caller's read began");
        writeBlocks(driver, 40, 1, 'n');
        f.log.releaseReads();
        reader.join();
        check(seen == blockBytes(40, 'n'), "the reader gets the written bytes");
        check(readBlocks(driver, 40, 1) == blockBytes(40, 'n'), "the cache keeps them");
        f.log.release();
        syncDescription(driver, 'd');
        check(readFileAt(f.db.path(), 40 * 512, 512) == blockBytes(40, 'n'), "the file holds them");
      }
      f.log.release();
    });
    EXPECT_TRUE(result.exitedWith(0)) << result.err;
  }
}

// Writes after the last sync: close writes and flushes them (no description)
// instead of waiting for a sync that never comes.
TEST(RawDriver, CloseWritesWhatNoSyncSealed) {
  auto result = bounded([] {
    RawFixture f;
    writeBlocks(f.driver(), 40, 2, 'w');
    f.db.reopen(IOPlainDriverCreate);
    std::vector<DeviceStep> steps = f.log.steps();
    check(steps.size() == 2, "one write and one flush");
    check(steps[0].kind == DeviceStep::Write && steps[0].first == 40 && steps[0].count == 2, "the run");
    check(steps[1].kind == DeviceStep::Flush, "then a flush");
    check(readBlocks(f.db.driver(), 40, 2) == blocksBytes(40, 2, 'w'), "the blocks are on the file");
    check(readFileAt(f.db.path(), 0, 2048) == blocksBytes(0, 4, 'o'), "no description was written");
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.err;
}

// A power cut at each device step of five commits queued with sync-commit
// off: after reopening, the newest intact description names batches that
// are all wholly on the file. Each batch writes blocks of its own, as
// copy-on-write storage does.
TEST(RawDriver, ACrashKeepsEveryBatchOfTheDescriptionInForce) {
  constexpr int kBatches = 5;
  auto runsOf = [](int b) {
    const uint64_t base = 100 + b * 60;
    return std::vector<std::pair<uint64_t, uint64_t>>{{base, 10}, {base + 30, 5}, {base + 20, 3}};
  };
  // The batch whose description is in force after a crash at event crashAt
  // (none: no crash), -1 for none.
  auto run = [&](int64_t crashAt, uint64_t* events) {
    DriverFixture db(8000, rawDriver<2>);
    prefill(db, 1000);
    iotest::IOTestDriver* t = iotest::IOTestDriverUnderRaw(db.driver());
    if (crashAt >= 0) t->crashAt(static_cast<uint64_t>(crashAt), iotest::CrashPlan::powerLoss(crashAt));
    IODriverSetSyncCommit(db.driver(), 0);
    for (int b = 0; b < kBatches; ++b) {
      for (auto [first, count] : runsOf(b)) writeBlocks(db.driver(), first, count, static_cast<char>('A' + b));
      syncDescription(db.driver(), static_cast<char>('1' + b), b % 2 ? 4 : 0);
    }
    db.reopen(IOPlainDriverCreate);  // the raw driver's close lets its thread finish first
    if (events) *events = t->eventCount();
    iotest::IOTestDriverFree(t);
    int durable = -1;
    for (uint64_t at : {0, 4}) {
      const std::string description = readFileAt(db.path(), at * 512, 2048);
      const int mark = description[0] - '1';
      if (description == std::string(2048, description[0]) && mark >= 0 && mark < kBatches)
        durable = std::max(durable, mark);
    }
    for (int b = 0; b <= durable; ++b)
      for (auto [first, count] : runsOf(b))
        EXPECT_EQ(readFileAt(db.path(), first * 512, count * 512), blocksBytes(first, count, static_cast<char>('A' + b)))
            << "batch " << b << " under description " << durable;
    return durable;
  };
  uint64_t events = 0;
  EXPECT_EQ(run(-1, &events), kBatches - 1);
  EXPECT_EQ(events, kBatches * 6u) << "per batch: three runs, a flush, the description, a flush";
  std::set<int> inForce;
  for (uint64_t k = 0; k <= events; ++k) {
    SCOPED_TRACE(k);
    inForce.insert(run(static_cast<int64_t>(k), nullptr));
  }
  EXPECT_EQ(inForce.size(), static_cast<size_t>(kBatches + 1)) << "every description, or none, can be the last";
}

// Readers and writers on several threads, over more blocks than the cache
// holds (2048 pages), with syncs on the side: every read sees the last
// bytes written, and the file ends with them. With sync-commit off the
// writers also drop some of their blocks again, while the thread takes the
// open batch at a quarter of the cache: a dropped block's bytes are no
// one's to read, every other block's are as above.
TEST(RawDriver, ConcurrentReadersAndWritersOverASmallCache) {
  struct Case {
    const char* what;
    bool dropping;  // with sync-commit off
    int steps;      // of each thread
  };
  const Case cases[] = {{"writes and reads", false, 150}, {"writes, drops and reads, sync-commit off", true, 300}};
  constexpr int kThreads = 4;
  constexpr uint64_t kSpan = 1500;  // blocks per thread; 6000 in all
  constexpr char kDropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverFixture db(8000, rawDriver<1>);
    prefill(db, 8000);
    IODriver* driver = db.driver();
    if (c.dropping) IODriverSetSyncCommit(driver, 0);
    std::vector<std::vector<char>> marks(kThreads, std::vector<char>(kSpan, 'o'));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 random(t);
        const uint64_t base = 100 + t * kSpan;
        for (int i = 0; i < c.steps; ++i) {
          const uint64_t first = random() % kSpan;
          const uint64_t count = 1 + random() % std::min<uint64_t>(96, kSpan - first);
          const uint64_t step = random() % (c.dropping ? 3 : 2);
          if (step == 0) {
            const char mark = static_cast<char>('a' + i % 26);
            writeBlocks(driver, base + first, count, mark);
            for (uint64_t b = first; b < first + count; ++b) marks[t][b] = mark;
          } else if (step == 2) {
            IODriverDropWrites(driver, {{block(base + first), count}});
            for (uint64_t b = first; b < first + count; ++b) marks[t][b] = kDropped;
          } else {
            const std::string bytes = readBlocks(driver, base + first, count);
            for (uint64_t b = first; b < first + count; ++b)
              if (marks[t][b] != kDropped &&
                  bytes.compare((b - first) * 512, 512, blockBytes(base + b, marks[t][b])) != 0)
                ++mismatches;
          }
        }
      });
    }
    for (int s = 0; s < 10; ++s) syncDescription(driver, static_cast<char>('0' + s), s % 2 ? 4 : 0);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    syncDescription(driver, 'z');
    if (c.dropping) EXPECT_GT(static_cast<IORawDriver*>(driver)->droppedBlocks, 0u);
    db.reopen(IOPlainDriverCreate);
    const std::string file = readFileAt(db.path(), 100 * 512, kThreads * kSpan * 512);
    for (int t = 0; t < kThreads; ++t)
      for (uint64_t b = 0; b < kSpan; ++b)
        if (marks[t][b] != kDropped)
          ASSERT_EQ(file.substr((t * kSpan + b) * 512, 512), blockBytes(100 + t * kSpan + b, marks[t][b]))
              << t << " " << b;
  }
}

TEST(RawDriver, OnALoopDevice) {
  LoopDevice loop(8 << 20);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device: " << loop.reason();
  const std::string bytes = blocksBytes(10, 8, 'r');
  {
    RawFixture f;
    char* message = nullptr;
    IODevice* device = iodDeviceAdd(f.driver(), "raw1", f.db.path().c_str(), loop.path().c_str(), false, 16384,
                                    &message);
    ASSERT_NE(device, nullptr) << takeMessage(message);
    errno = 0;
    int other = open(loop.path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_EQ(other, -1) << "held exclusively";
    EXPECT_EQ(errno, EBUSY);
    if (other >= 0) close(other);
    IODevicePartition* data = iodPartitionCreate(device, 1, "DATA", 100, 1000, &message);
    ASSERT_NE(data, nullptr) << takeMessage(message);
    ASSERT_EQ(IODriverWrite(f.driver(), bytes.data(), bytes.size(), makeIndex(1, 10)), 1);
    syncDescription(f.driver(), 'd');
    std::string back(bytes.size(), '\0');
    ASSERT_EQ(IODriverRead(f.driver(), back.data(), back.size(), makeIndex(1, 10)), 1);
    EXPECT_EQ(back, bytes);
    iodReleasePartition(data);
    iodReleaseDevice(device);
    f.db.reopen(IOPlainDriverCreate);
    ASSERT_EQ(IODriverRead(f.db.driver(), back.data(), back.size(), makeIndex(1, 10)), 1);
    EXPECT_EQ(back, bytes) << "read again from the device itself";
  }
  int file = open(loop.path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  EXPECT_GE(file, 0) << "free again once the drivers are released";
  if (file >= 0) close(file);
  EXPECT_EQ(readFileAt(loop.path(), 110 * 512, bytes.size()), bytes);
}

}  // namespace
