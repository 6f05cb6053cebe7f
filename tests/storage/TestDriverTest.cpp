// The crash-test driver is itself a fixture of every later storage test, so
// what it promises is checked here: writes pending until a sync, the event
// log, and the outcome of a crash at each point of a sync.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "IOPlainDriver.h"
#include "IOTestDriver.h"
#include "KSZone.h"

using iotest::CrashPlan;
using iotest::DriverFixture;
using iotest::EventKind;
using iotest::IOTestDriver;
using iotest::readFileAt;
using iotest::testDriverOf;

namespace {

std::string filled(size_t length, char c) { return std::string(length, c); }

std::string readBlocks(IODriver* driver, IOBlockIndex index, size_t length) {
  std::string bytes(length, '\0');
  EXPECT_EQ(IODriverRead(driver, bytes.data(), length, index), 1);
  return bytes;
}

// The database file with blocks 0-99 holding 'o' (old) bytes, durable.
struct CrashFixture {
  DriverFixture db{1000, iotest::IOTestDriverCreate};
  IOTestDriver& t = testDriverOf(db.driver());
  CrashFixture() {
    const std::string old = filled(100 * 512, 'o');
    IODriverWrite(db.driver(), old.data(), old.size(), makeIndex(0, 0));
    sync('0');
  }
  int sync(char mark, IODTruncation* cut = nullptr) {
    const std::string description = filled(2048, mark);
    return IODriverSync(db.driver(), description.data(), 2048, makeIndex(0, 200), cut);
  }
  std::string onFile(uint64_t block, size_t length = 512) const { return readFileAt(db.path(), block * 512, length); }
};

TEST(TestDriver, WritesStayPendingUntilASync) {
  CrashFixture f;
  IODriver* driver = f.db.driver();
  const std::string fresh = filled(1024, 'n');
  ASSERT_EQ(IODriverWrite(driver, fresh.data(), 1024, makeIndex(0, 10)), 1);
  EXPECT_EQ(f.onFile(10, 1024), filled(1024, 'o')) << "not on the file yet";
  EXPECT_EQ(readBlocks(driver, makeIndex(0, 9), 2048), filled(512, 'o') + fresh + filled(512, 'o'))
      << "but visible to reads, around the old blocks";
  EXPECT_EQ(f.t.pendingCount(), 1u);
  ASSERT_EQ(f.sync('1'), 1);
  EXPECT_EQ(f.onFile(10, 1024), fresh);
  EXPECT_EQ(f.onFile(200, 2048), filled(2048, '1'));
  EXPECT_EQ(f.t.pendingCount(), 0u);
  EXPECT_EQ(f.t.syncsCompleted(), 2u);
}

TEST(TestDriver, LogsEveryDeviceWriteAndSyncStep) {
  CrashFixture f;
  IODriver* driver = f.db.driver();
  const uint64_t before = f.t.eventCount();
  const std::string block = filled(512, 'n');
  IODriverWrite(driver, block.data(), 512, makeIndex(0, 20));
  IODriverWriteDescr(driver, block.data(), 512, makeIndex(0, 21));
  IODevice* device = iodGetDevice(driver, 0);  // the entry's reference, released with it
  auto* cut = static_cast<IODTruncation*>(ksZoneCalloc(nullptr, 1, sizeof(IODTruncation)));
  *cut = {nullptr, device, device->file, 300};
  f.sync('1', cut);

  struct Expected {
    EventKind kind;
    uint64_t position;
    uint64_t length;
  };
  const Expected expected[] = {
      {EventKind::Write, 20 * 512, 512},        {EventKind::Write, 21 * 512, 512}, {EventKind::Flush, 0, 0},
      {EventKind::Description, 200 * 512, 2048}, {EventKind::Flush, 0, 0},          {EventKind::Truncate, 300 * 512, 0},
  };
  std::vector<iotest::Event> events = f.t.events();
  ASSERT_EQ(events.size() - before, std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const iotest::Event& e = events[before + i];
    EXPECT_STREQ(iotest::eventKindName(e.kind), iotest::eventKindName(expected[i].kind));
    EXPECT_EQ(e.position, expected[i].position);
    EXPECT_EQ(e.length, expected[i].length);
    EXPECT_EQ(e.sync, i < 2 ? 1u : 2u) << "syncs done before, or the one it belongs to";
  }
  EXPECT_EQ(readFileAt(f.db.path(), 0, 1 << 20).size(), 300u * 512);
}

// A crash at each step of "write, write, sync": what is on the file after.
TEST(TestDriver, CrashAtEachStepOfASync) {
  struct Case {
    uint64_t step;  // events after the setup
    bool dataDurable;
    bool descriptionDurable;
  };
  const Case cases[] = {
      {0, false, false},  // before the first write
      {1, false, false},  // before the second write
      {2, false, false},  // before the first flush
      {3, true, false},   // before the description write
      {4, true, false},   // before the flush that makes it durable
      {5, true, true},    // after the sync
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    CrashFixture f;
    IODriver* driver = f.db.driver();
    f.t.crashAt(f.t.eventCount() + c.step, CrashPlan::dropAll());
    const std::string a = filled(512, 'a');
    const std::string b = filled(512, 'b');
    IODriverWrite(driver, a.data(), 512, makeIndex(0, 30));
    IODriverWrite(driver, b.data(), 512, makeIndex(0, 31));
    EXPECT_EQ(f.sync('1'), 1) << "the doomed process is not told";
    EXPECT_EQ(f.t.crashed(), c.step < 5);
    EXPECT_EQ(f.t.syncsCompleted(), c.step < 5 ? 1u : 2u);
    EXPECT_EQ(f.onFile(30), c.dataDurable ? a : filled(512, 'o'));
    EXPECT_EQ(f.onFile(31), c.dataDurable ? b : filled(512, 'o'));
    EXPECT_EQ(f.onFile(200, 2048), filled(2048, c.descriptionDurable ? '1' : '0'));

    // The process keeps its view; nothing more reaches the file.
    EXPECT_EQ(readBlocks(driver, makeIndex(0, 30), 1024), a + b);
    const std::string late = filled(512, 'z');
    IODriverWrite(driver, late.data(), 512, makeIndex(0, 40));
    f.sync('2');
    EXPECT_EQ(readBlocks(driver, makeIndex(0, 40), 512), late);
    if (f.t.crashed()) {
      EXPECT_EQ(f.onFile(40), filled(512, 'o'));
      EXPECT_EQ(f.onFile(200, 2048), filled(2048, c.descriptionDurable ? '1' : '0'));
    }
  }
}

TEST(TestDriver, CrashPlansDecideEachPendingSector) {
  // Pending: 40 writes of 4 sectors each, every sector marked by its block.
  auto run = [](CrashPlan plan, std::vector<std::string>* after) {
    CrashFixture f;
    for (uint64_t w = 0; w < 40; ++w) {
      std::string bytes;
      for (uint64_t s = 0; s < 4; ++s) bytes += filled(512, static_cast<char>('A' + (w * 4 + s) % 40));
      IODriverWrite(f.db.driver(), bytes.data(), bytes.size(), makeIndex(0, 1 + w * 2));
    }
    f.t.crashNow(std::move(plan));
    after->clear();
    for (uint64_t block = 1; block < 1 + 40 * 2 + 2; ++block) after->push_back(f.onFile(block));
  };
  auto fateOf = [](const std::vector<std::string>& after, uint64_t block) {
    // Old bytes, a marker of some write (never 'o'), or garbage.
    const std::string& bytes = after[block - 1];
    if (bytes == filled(512, 'o')) return 'o';
    for (char c = 'A'; c < 'A' + 40; ++c)
      if (bytes == filled(512, c)) return 'n';
    return 'g';
  };
  std::vector<std::string> after;
  run(CrashPlan::processCrash(), &after);
  for (uint64_t block = 1; block <= 81; ++block) EXPECT_EQ(fateOf(after, block), 'n') << block;
  // Writes overlap by two sectors; in order, the later write wins.
  EXPECT_EQ(after[2], filled(512, static_cast<char>('A' + 4)));
  run(CrashPlan::dropAll(), &after);
  for (uint64_t block = 1; block <= 81; ++block) EXPECT_EQ(fateOf(after, block), 'o') << block;

  std::set<char> seen;
  run(CrashPlan::powerLoss(7), &after);
  for (uint64_t block = 1; block <= 81; ++block) seen.insert(fateOf(after, block));
  EXPECT_EQ(seen, (std::set<char>{'o', 'n', 'g'})) << "written, dropped and garbled sectors all occur";
  std::vector<std::string> again;
  run(CrashPlan::powerLoss(7), &again);
  EXPECT_EQ(after, again) << "a seed gives the same crash";

  // Reordered, an older write to a sector may land last.
  bool olderWon = false;
  for (uint64_t seed = 0; seed < 20 && !olderWon; ++seed) {
    CrashPlan plan = CrashPlan::processCrash();
    plan.reorder = true;
    plan.seed = seed;
    run(plan, &after);
    olderWon = after[2] == filled(512, static_cast<char>('A' + 2));
  }
  EXPECT_TRUE(olderWon);
}

TEST(TestDriver, ReopenedFilesShowOnlyWhatWasDurable) {
  CrashFixture f;
  const std::string durable = filled(512, 'd');
  const std::string lost = filled(512, 'l');
  IODriverWrite(f.db.driver(), durable.data(), 512, makeIndex(0, 50));
  f.sync('1');
  IODriverWrite(f.db.driver(), lost.data(), 512, makeIndex(0, 51));
  f.t.crashNow(CrashPlan::dropAll());

  f.db.reopen(IOPlainDriverCreate);
  IODriver* plain = f.db.driver();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(readBlocks(plain, makeIndex(0, 50), 512), durable);
  EXPECT_EQ(readBlocks(plain, makeIndex(0, 51), 512), filled(512, 'o'));
  EXPECT_EQ(readFileAt(f.db.path(), 200 * 512, 2048), filled(2048, '1'));
}

}  // namespace
