// Gathered writes: one owner's writes held back and sent as one device write
// per run of adjacent blocks, with the driver's stores kept right and a
// refusal carried back whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "BytePattern.h"
#include "DriverFixture.h"
#include "IOFile.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "IOSystemDescr.h"
#include "IOTestDriver.h"
#include "IOBTree.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVTestSupport.h"

using iotest::DriverFixture;
using iotest::readFileAt;

namespace {

std::string block(char fill, size_t blocks = 1) { return std::string(blocks * IOBlockSize, fill); }

// The device writes seen (position and length), and the one to refuse.
struct DeviceWrite {
  uint64_t position;
  size_t length;
};
std::vector<DeviceWrite> gWrites;
std::atomic<int> gRefuseAt{-1};
std::atomic<int> gRefuseWith{ENOSPC};

ssize_t recordingWrite(int file, const void* bytes, size_t length, off_t position) {
  const int at = int(gWrites.size());
  gWrites.push_back({uint64_t(position), length});
  if (at == gRefuseAt.load()) {
    errno = gRefuseWith.load();
    return -1;
  }
  return pwrite(file, bytes, length, position);
}

struct Recording {
  explicit Recording(int refuseAt = -1, int error = ENOSPC) {
    gWrites.clear();
    gRefuseAt = refuseAt;
    gRefuseWith = error;
    iodSetWriteCall(recordingWrite);
  }
  ~Recording() {
    iodSetWriteCall(nullptr);
    gRefuseAt = -1;
  }
};

std::string deviceBlock(const DriverFixture& db, uint64_t number, size_t blocks = 1) {
  return readFileAt(db.path(), number * IOBlockSize, blocks * IOBlockSize);
}

// Pieces given out of order, of every kind, land as one write per run of
// adjacent blocks; the descriptor store answers the map block's new bytes
// and the keep the kept piece's, without a device read.
TEST(GatheredWrites, AdjacentPiecesGoOutAsOneWritePerRun) {
  DriverFixture db(5000);
  IODriver* driver = db.driver();
  std::string stale(IOBlockSize, '\0');
  ASSERT_EQ(IODriverWriteDescr(driver, block('o').data(), IOBlockSize, makeIndex(0, 104)), 1);
  {
    Recording recording;
    IODGather* gather = IODriverBeginGather(driver);
    IODriverGatherWrite(gather, block('c', 2).data(), 2 * IOBlockSize, makeIndex(0, 102), IODeviceWrite::Plain);
    IODriverGatherWrite(gather, block('a').data(), IOBlockSize, makeIndex(0, 100), IODeviceWrite::Kept);
    IODriverGatherWrite(gather, block('z').data(), IOBlockSize, makeIndex(0, 200), IODeviceWrite::Plain);
    IODriverGatherWrite(gather, block('d').data(), IOBlockSize, makeIndex(0, 104), IODeviceWrite::Descriptor);
    IODriverGatherWrite(gather, block('b').data(), IOBlockSize, makeIndex(0, 101), IODeviceWrite::Plain);
    EXPECT_TRUE(gWrites.empty()) << "nothing is sent before the end";
    ASSERT_EQ(IODriverEndGather(gather), 1);
    ASSERT_EQ(gWrites.size(), 2u);
    EXPECT_EQ(gWrites[0].position, 100u * IOBlockSize);
    EXPECT_EQ(gWrites[0].length, 5u * IOBlockSize);
    EXPECT_EQ(gWrites[1].position, 200u * IOBlockSize);
  }
  EXPECT_EQ(deviceBlock(db, 100, 5), block('a') + block('b') + block('c', 2) + block('d'));
  EXPECT_EQ(deviceBlock(db, 200), block('z'));
  std::string back(IOBlockSize, '\0');
  ASSERT_EQ(IODriverReadDescr(driver, back.data(), IOBlockSize, makeIndex(0, 104)), 1);
  EXPECT_EQ(back, block('d'));
  const uint64_t kept = IODriverKeptReads(driver);
  ASSERT_EQ(IODriverRead(driver, back.data(), IOBlockSize, makeIndex(0, 100)), 1);
  EXPECT_EQ(back, block('a'));
  EXPECT_EQ(IODriverKeptReads(driver), kept + 1);
}

// A gather that grows past its bound sends what it holds and gathers on,
// so a large file's commit is not copied whole; every piece lands.
TEST(GatheredWrites, ALargeGatherIsSentAsItGrows) {
  DriverFixture db(5000);
  IODriver* driver = db.driver();
  const size_t pieceBlocks = 4, pieces = ((size_t(1) << 20) / IOBlockSize) / pieceBlocks + 8;
  Recording recording;
  IODGather* gather = IODriverBeginGather(driver);
  for (size_t i = 0; i < pieces; ++i)
    IODriverGatherWrite(gather, block(char('a' + i % 26), pieceBlocks).data(), pieceBlocks * IOBlockSize,
                        makeIndex(0, 100 + i * pieceBlocks), IODeviceWrite::Plain);
  EXPECT_FALSE(gWrites.empty()) << "a full gather is sent before the end";
  ASSERT_EQ(IODriverEndGather(gather), 1);
  for (size_t i = 0; i < pieces; ++i)
    ASSERT_EQ(deviceBlock(db, 100 + i * pieceBlocks, pieceBlocks), block(char('a' + i % 26), pieceBlocks)) << i;
}

// What the gathering thread reads or writes itself meets its gathered
// bytes in the order given, and a sync covers every gathered write.
TEST(GatheredWrites, TheGatheringThreadSeesItsWritesInOrder) {
  DriverFixture db(5000);
  IODriver* driver = db.driver();
  std::string back(IOBlockSize, '\0');
  IODGather* gather = IODriverBeginGather(driver);
  IODriverGatherWrite(gather, block('1').data(), IOBlockSize, makeIndex(0, 300), IODeviceWrite::Plain);
  IODriverGatherWrite(gather, block('2').data(), IOBlockSize, makeIndex(0, 300), IODeviceWrite::Plain);
  ASSERT_EQ(IODriverRead(driver, back.data(), IOBlockSize, makeIndex(0, 300)), 1);
  EXPECT_EQ(back, block('2')) << "of two writes of one block the later holds";
  IODriverGatherWrite(gather, block('3').data(), IOBlockSize, makeIndex(0, 301), IODeviceWrite::Plain);
  ASSERT_EQ(IODriverWrite(driver, block('4').data(), IOBlockSize, makeIndex(0, 301)), 1);
  IODriverGatherWrite(gather, block('5').data(), IOBlockSize, makeIndex(0, 302), IODeviceWrite::Plain);
  ASSERT_EQ(IODriverSync(driver, block('s', 4).data(), 4 * IOBlockSize, makeIndex(0, 0), nullptr), 1);
  EXPECT_EQ(deviceBlock(db, 302), block('5')) << "sent before the sync";
  ASSERT_EQ(IODriverEndGather(gather), 1);
  EXPECT_EQ(deviceBlock(db, 300, 3), block('2') + block('4') + block('5'));
}

// A refused run refuses the gather with the device's error, whichever run
// it is: the runs after it are not sent, and a refusal met while the thread
// read is still the gather's answer.
TEST(GatheredWrites, ARefusedRunRefusesTheGather) {
  struct Case {
    const char* what;
    int refuseAt;
    int error;
    bool readFirst;
    size_t sent;  // device writes made, the refused one included
  };
  const Case cases[] = {
      {"first run, a full disk", 0, ENOSPC, false, 1},
      {"second run, an I/O error", 1, EIO, false, 2},
      {"refused when a read sent it", 0, EFBIG, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverFixture db(5000);
    IODriver* driver = db.driver();
    ASSERT_EQ(IODriverWrite(driver, block('-', 101).data(), 101 * IOBlockSize, makeIndex(0, 400)), 1);
    Recording recording(c.refuseAt, c.error);
    IODGather* gather = IODriverBeginGather(driver);
    IODriverGatherWrite(gather, block('a', 3).data(), 3 * IOBlockSize, makeIndex(0, 400), IODeviceWrite::Kept);
    IODriverGatherWrite(gather, block('b').data(), IOBlockSize, makeIndex(0, 403), IODeviceWrite::Plain);
    IODriverGatherWrite(gather, block('c').data(), IOBlockSize, makeIndex(0, 500), IODeviceWrite::Plain);
    if (c.readFirst) {
      std::string back(IOBlockSize, '\0');
      ASSERT_EQ(IODriverRead(driver, back.data(), IOBlockSize, makeIndex(0, 401)), 1);
    }
    errno = 0;
    EXPECT_EQ(IODriverEndGather(gather), 0);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(gWrites.size(), c.sent);
    std::string back(IOBlockSize, '\0');
    ASSERT_EQ(IODriverRead(driver, back.data(), IOBlockSize, makeIndex(0, 400)), 1);
    if (c.refuseAt == 0) EXPECT_NE(back, block('a')) << "a refused kept piece is not kept";
    else EXPECT_EQ(back, block('a')) << "a run the device took is kept";
  }
}

// Once refused, a gather keeps what it holds until its end, and the
// thread's reads of those blocks answer what it wrote there (the device
// may never have received it), its ungathered writes over them included;
// blocks it does not hold come from the device, run by run.
TEST(GatheredWrites, ARefusedGatherAnswersTheThreadsReads) {
  DriverFixture db(5000);
  IODriver* driver = db.driver();
  ASSERT_EQ(IODriverWrite(driver, block('-', 8).data(), 8 * IOBlockSize, makeIndex(0, 600)), 1);
  Recording recording(0);
  IODGather* gather = IODriverBeginGather(driver);
  IODriverGatherWrite(gather, block('a', 2).data(), 2 * IOBlockSize, makeIndex(0, 600), IODeviceWrite::Kept);
  IODriverGatherWrite(gather, block('b').data(), IOBlockSize, makeIndex(0, 603), IODeviceWrite::Plain);
  struct Read {
    const char* what;
    uint64_t first, blocks;
    std::string expected;
  };
  auto check = [&](const Read& r) {
    SCOPED_TRACE(r.what);
    std::string back(r.blocks * IOBlockSize, '\0');
    ASSERT_EQ(IODriverRead(driver, back.data(), back.size(), makeIndex(0, r.first)), 1);
    EXPECT_EQ(back, r.expected);
  };
  check({"the read that sent it, refused", 600, 5, block('a', 2) + block('-') + block('b') + block('-')});
  EXPECT_EQ(gWrites.size(), 1u);
  IODriverGatherWrite(gather, block('c').data(), IOBlockSize, makeIndex(0, 602), IODeviceWrite::Plain);
  check({"a piece gathered after the refusal", 602, 1, block('c')});
  ASSERT_EQ(IODriverWrite(driver, block('d').data(), IOBlockSize, makeIndex(0, 600)), 1);
  check({"an ungathered write over a held block", 600, 4, block('d') + block('a') + block('c') + block('b')});
  EXPECT_EQ(gWrites.size(), 2u) << "nothing more of the gather is sent";
  errno = 0;
  EXPECT_EQ(IODriverEndGather(gather), 0);
  EXPECT_EQ(errno, ENOSPC);
  check({"after its end, the device's bytes", 600, 4, block('d') + block('-', 3)});
}

// Gathers are each thread's own: threads gathering side by side into
// blocks of their own, one of them reading back while others still hold
// theirs, each find their bytes and leave the others' alone.
TEST(GatheredWrites, ThreadsGatherApart) {
  DriverFixture db(5000);
  IODriver* driver = db.driver();
  constexpr int kThreads = 8;
  constexpr uint64_t kBlocks = 24;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const uint64_t first = 1000 + uint64_t(t) * kBlocks;
      const char fill = char('A' + t);
      for (int round = 0; round < 20; ++round) {
        IODGather* gather = IODriverBeginGather(driver);
        // Every other block first, then the rest: runs form only when sorted.
        for (uint64_t b : {uint64_t(0), uint64_t(1)})
          for (uint64_t k = b; k < kBlocks; k += 2)
            IODriverGatherWrite(gather, block(char(fill + round % 2), 1).data(), IOBlockSize,
                                makeIndex(0, first + k), k % 3 ? IODeviceWrite::Plain : IODeviceWrite::Kept);
        std::string back(IOBlockSize, '\0');
        if (IODriverRead(driver, back.data(), IOBlockSize, makeIndex(0, first + uint64_t(round))) != 1 ||
            back != block(char(fill + round % 2)))
          ++failures;
        if (IODriverEndGather(gather) != 1) ++failures;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(deviceBlock(db, 1000 + uint64_t(t) * kBlocks, kBlocks), block(char('A' + t + 1), kBlocks))
        << "thread " << t;
}

// A driver kind without a run slot (the crash-test driver) gets the run's
// pieces one by one, in block order.
TEST(GatheredWrites, AKindWithoutARunSlotWritesPieceByPiece) {
  DriverFixture db(5000, iotest::IOTestDriverCreate);
  IODriver* driver = db.driver();
  ASSERT_EQ(driver->writeRun, nullptr);
  IODGather* gather = IODriverBeginGather(driver);
  IODriverGatherWrite(gather, block('y').data(), IOBlockSize, makeIndex(0, 601), IODeviceWrite::Plain);
  IODriverGatherWrite(gather, block('x').data(), IOBlockSize, makeIndex(0, 600), IODeviceWrite::Plain);
  ASSERT_EQ(IODriverEndGather(gather), 1);
  const auto& events = iotest::testDriverOf(driver).events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].index, makeIndex(0, 600));
  EXPECT_EQ(events.back().index, makeIndex(0, 601));
  std::string back(2 * IOBlockSize, '\0');
  ASSERT_EQ(IODriverRead(driver, back.data(), back.size(), makeIndex(0, 600)), 1);
  EXPECT_EQ(back, block('x') + block('y'));
}

// --- A commit's gather beside other threads ---------------------------------

class GatherBesideThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    char* m = nullptr;
    system_ = ioCreateSystem(dir_.file("Sales").c_str(), IOServerUserMagic, nullptr, 0, &m);
    ASSERT_NE(system_, nullptr) << iotest::takeText(m);
  }
  void TearDown() override {
    iodSetWriteCall(nullptr);
    if (system_) IOReleaseSystem(system_);
  }
  // What the database file holds at a block of partition 0.
  std::string onDevice(IOBlockIndex index) const {
    return readFileAt(dir_.file("Sales"), indexBlock(stripIndex(index)) * IOBlockSize, IOBlockSize);
  }

  qvtest::TempDir dir_;
  IOSystem* system_ = nullptr;
};

// A write another thread makes for the gathering transaction (a reader's
// map load writing out a dirty level) goes to the device at once: it never
// joins the gather of the thread that began it, which sends it on its own.
TEST_F(GatherBesideThreads, AnotherThreadsWriteForTheOwnerIsNotGathered) {
  IOTransaction* t = IONewTransaction(system_);
  IOFile* file = IOCreateFile(t, 1, 0);
  ASSERT_NE(file, nullptr);
  IOBlockIndex run;
  {
    KSMutexGuard guard(file->mutex);
    run = ioFileAllocate(file, 2, false);  // the transaction's own blocks
  }
  ASSERT_FALSE(isNilIndex(run));
  const IOBlockIndex gathered = run, other = run + 1;
  ioBeginGather(system_, t);
  ASSERT_TRUE(ioDeviceWrite(system_, t, block('g').data(), IOBlockSize, gathered));
  std::string seen;
  std::thread writer([&] {
    EXPECT_TRUE(ioDeviceWrite(system_, t, block('o').data(), IOBlockSize, other));
    seen = onDevice(other);
  });
  writer.join();
  EXPECT_EQ(seen, block('o')) << "the other thread's write waited in this thread's gather";
  EXPECT_NE(onDevice(gathered), block('g')) << "gathered, not yet sent";
  EXPECT_TRUE(ioEndGather(system_, t));
  EXPECT_EQ(onDevice(gathered), block('g'));
  EXPECT_EQ(onDevice(other), block('o'));
  EXPECT_FALSE(t->diskFull);
  IOCloseFile(file);
  IOCommitTransaction(t, 0);
}

// A transaction's rollback list is named by every description written while
// it runs. A page of it that fills while its owner gathers must be on the
// device before another thread's sync makes such a description durable:
// following the list from that description on the device finds every
// block the transaction took.
TEST_F(GatherBesideThreads, ARollbackListPageIsOnTheDeviceBeforeAnotherThreadsDescriptionNamesIt) {
  constexpr int kTaken = 70;  // more than a page holds
  IOTransaction* t = IONewTransaction(system_);
  ioBeginGather(system_, t);
  std::vector<IOBlockIndex> taken;
  for (int i = 0; i < kTaken; ++i) {
    const IOBlockIndex index = IOGetBlocks(system_, t, 0, 1, false);
    ASSERT_FALSE(isNilIndex(index));
    taken.push_back(stripIndex(index));
  }
  std::thread syncer([&] { IOSyncSystem(system_); });
  syncer.join();
  IOBlockIndex root;
  {
    KSMutexGuard guard(system_->mutex);
    root = ioBlockListRoot(t->rollbackList);
  }
  ASSERT_TRUE(isAccessIndex(root));
  std::vector<IOBlockIndex> listed, pages{makeDataIndex(root)};
  for (int visited = 0; !pages.empty() && visited < 8; ++visited) {  // bytes never written may link anywhere
    const std::string bytes = onDevice(pages.back());
    pages.pop_back();
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const IOBlockIndex entry = ioLoadIndex(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
      if (isNilIndex(entry) || entry == 0) continue;
      if (isAccessIndex(entry)) pages.push_back(makeDataIndex(entry));
      else listed.push_back(stripIndex(entry));
    }
  }
  std::vector<uint64_t> missing;
  for (IOBlockIndex index : taken)
    if (std::find(listed.begin(), listed.end(), index) == listed.end()) missing.push_back(indexBlock(index));
  EXPECT_EQ(missing, std::vector<uint64_t>{}) << "blocks the durable list does not name";
  EXPECT_TRUE(ioEndGather(system_, t));
  IOCommitTransaction(t, 0);
  EXPECT_EQ(ioDamageMessage(system_), "");
}

// A version write gathers the system's own writes (the descriptor file's
// cluster and map, list pages, partition tree pages, the partition table,
// the description's last sectors): each run of adjacent blocks goes out as
// one write, every one of them before the description's first sector,
// which comes last. Freed blocks given back change both partition trees,
// whose new pages the allocator places side by side.
TEST_F(GatherBesideThreads, AVersionWritesOwnBlocksGoOutARunAWriteBeforeItsFirstSector) {
  IOTransaction* t = IONewTransaction(system_);
  IOFile* file = IOCreateFile(t, 1, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(IOWrite(file, 0, block('a', 24).data(), 24 * IOBlockSize));
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  for (char fill : {'b', 'c'}) {
    t = IONewTransaction(system_);
    ASSERT_EQ(IOConnect(t, file), 1);
    for (uint64_t at = 0; at < 24; at += 3) ASSERT_TRUE(IOWrite(file, at * IOBlockSize, block(fill).data(), IOBlockSize));
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);
    IOWaitFlusherIdle(system_);
  }
  IOCloseFile(file);
  Recording recording;
  IOSyncSystem(system_);
  ASSERT_EQ(ioDamageMessage(system_), "");
  ASSERT_GE(gWrites.size(), 2u);
  const uint64_t first = ioSystemDescrCopyOffset(IOCommitVersion(system_));
  EXPECT_EQ(gWrites.back().position, first) << "the description's first sector is not the last write";
  EXPECT_EQ(gWrites.back().length, IOBlockSize);
  std::vector<DeviceWrite> blocks(gWrites.begin(), gWrites.end() - 1);
  std::sort(blocks.begin(), blocks.end(), [](const DeviceWrite& a, const DeviceWrite& b) { return a.position < b.position; });
  bool joined = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_NE(blocks[i].position, first) << "the first sector went out with the blocks";
    if (blocks[i].position != first + IOBlockSize && blocks[i].length > IOBlockSize) joined = true;
    if (i > 0)
      EXPECT_LT(blocks[i - 1].position + blocks[i - 1].length, blocks[i].position)
          << "adjacent blocks " << blocks[i - 1].position / IOBlockSize << " and " << blocks[i].position / IOBlockSize
          << " went out apart";
  }
  EXPECT_TRUE(joined) << "no run of the version write's own blocks went out as one write";
}

// A refused run of a version write fails the database, as a refused system
// write does: its description is never written, and the database opened
// again holds the last commit.
TEST_F(GatherBesideThreads, ARefusedRunOfAVersionWriteFailsTheDatabase) {
  IOTransaction* t = IONewTransaction(system_);
  IOFile* file = IOCreateFile(t, 1, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(IOWrite(file, 0, block('a').data(), IOBlockSize));
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  const int32_t number = IOFileNumber(file);
  IOCloseFile(file);
  const uint64_t version = IOCommitVersion(system_);
  {
    Recording recording(0, EIO);
    IOSyncSystem(system_);
    ASSERT_FALSE(gWrites.empty());
    EXPECT_EQ(gWrites.size(), 1u) << "writes went on after the refused run";
  }
  EXPECT_NE(ioDamageMessage(system_).find("a device write failed"), std::string::npos) << ioDamageMessage(system_);
  IOReleaseSystem(system_);
  char* m = nullptr;
  system_ = IOOpenSystem(dir_.file("Sales").c_str(), 2, IOServerUserMagic, nullptr, 0, &m);
  ASSERT_NE(system_, nullptr) << iotest::takeText(m);
  EXPECT_EQ(IOCommitVersion(system_), version);
  file = IOOpenFile(system_, number);
  ASSERT_NE(file, nullptr);
  t = IONewTransaction(system_);
  ASSERT_EQ(IOConnect(t, file), 1);
  std::string read(IOBlockSize, '\0');
  EXPECT_TRUE(IORead(file, 0, read.data(), IOBlockSize));
  EXPECT_EQ(read, block('a'));
  IOCommitTransaction(t, 0);
  IOCloseFile(file);
}

// Where a block of the given bytes lies in the database file, or -1.
int64_t blockHolding(const std::string& path, const std::string& bytes) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -1;
  const std::string all = readFileAt(path, 0, size_t(st.st_size));
  for (size_t at = 0; at + IOBlockSize <= all.size(); at += IOBlockSize)
    if (all.compare(at, IOBlockSize, bytes) == 0) return int64_t(at / IOBlockSize);
  return -1;
}

// A commit's files are gathered together: new blocks of different files
// that the allocator placed side by side go out in one device write, not
// one per file.
TEST_F(GatherBesideThreads, AdjacentBlocksOfDifferentFilesGoOutAsOneWrite) {
  constexpr int kFiles = 3;
  IOTransaction* t = IONewTransaction(system_);
  IOFile* files[kFiles];
  for (IOFile*& file : files) {
    file = IOCreateFile(t, 1, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(IOWrite(file, 0, block('-').data(), IOBlockSize));
  }
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  // Each file's one block rewritten: a new block a file, the first one's
  // freeing taking the transaction's list pages between the first and the
  // others.
  t = IONewTransaction(system_);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(IOConnect(t, files[i]), 1);
    ASSERT_TRUE(IOWrite(files[i], 0, block(char('p' + i)).data(), IOBlockSize));
    IOCloseFile(files[i]);
  }
  Recording recording;
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  int64_t at[kFiles];
  for (int i = 0; i < kFiles; ++i) {
    at[i] = blockHolding(dir_.file("Sales"), block(char('p' + i)));
    ASSERT_GE(at[i], 0) << "file " << i;
  }
  int adjacent = 0;
  for (int i = 0; i < kFiles; ++i)
    for (int j = 0; j < kFiles; ++j) {
      if (at[j] != at[i] + 1) continue;
      ++adjacent;
      const uint64_t low = uint64_t(at[i]) * IOBlockSize;
      const bool together = std::any_of(gWrites.begin(), gWrites.end(), [&](const DeviceWrite& w) {
        return w.position <= low && low + 2 * IOBlockSize <= w.position + w.length;
      });
      EXPECT_TRUE(together) << "files " << i << " and " << j << ": blocks " << at[i] << " and " << at[j]
                            << " went out apart";
    }
  EXPECT_GT(adjacent, 0) << "the allocator placed no two files' blocks side by side";
}

// A thread holding one of the commit's files and then waiting for another
// (a reader whose callback reads a second file) is never waited for by a
// commit holding the file it waits for: the commit tries the mutex, sends
// what it gathered, lets its mutexes go and waits with none held.
TEST_F(GatherBesideThreads, ACommitNeverWaitsForAFileHoldingAnother) {
  IOTransaction* t = IONewTransaction(system_);
  IOFile* a = IOCreateFile(t, 1, 0);
  IOFile* b = IOCreateFile(t, 1, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(IOWrite(a, 0, block('a', 3).data(), 3 * IOBlockSize));
  ASSERT_TRUE(IOWrite(b, 0, block('b', 3).data(), 3 * IOBlockSize));
  const int32_t numbers[] = {IOFileNumber(a), IOFileNumber(b)};
  // The file the commit prepares first, and the one after it.
  IOFile* firstPrepared = t->firstFile;
  ASSERT_NE(firstPrepared, nullptr);
  IOFile* secondPrepared = firstPrepared->transactionNext;
  ASSERT_NE(secondPrepared, nullptr);
  pthread_mutex_lock(secondPrepared->mutex);
  std::atomic<uint64_t> version{0};
  std::thread committer([&] { version = IOCommitTransaction(t, 1); });
  // Long enough for the commit to hold the first file and try the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  const int waited = pthread_mutex_timedlock(firstPrepared->mutex, &deadline);
  if (waited == 0) pthread_mutex_unlock(firstPrepared->mutex);
  pthread_mutex_unlock(secondPrepared->mutex);
  committer.join();
  EXPECT_EQ(waited, 0) << "the commit held the first file while it waited for the second";
  EXPECT_NE(version.load(), 0u);
  IOCloseFile(a);
  IOCloseFile(b);
  const char fills[] = {'a', 'b'};
  for (int i = 0; i < 2; ++i) {
    IOFile* file = IOOpenFile(system_, numbers[i]);
    ASSERT_NE(file, nullptr);
    std::string back(3 * IOBlockSize, '\0');
    ASSERT_TRUE(IORead(file, 0, back.data(), back.size()));
    EXPECT_EQ(back, block(fills[i], 3)) << "file " << i;
    IOCloseFile(file);
  }
}

// Holds each device write of a commit a while, so that readers of the
// committing file object run while it is on its way to the device.
std::atomic<bool> gHolding{false};
std::atomic<int> gHeld{0};
ssize_t holdingWrite(int file, const void* bytes, size_t length, off_t position) {
  if (gHolding.load()) {
    ++gHeld;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pwrite(file, bytes, length, position);
}

int compareKeys(void*, const void* key, const void* value) { return std::memcmp(key, value, 8); }

// A B-tree value: its key, then bytes that only that key and salt give.
std::string treeValue(uint64_t key, uint32_t salt) {
  std::string value(64, '\0');
  store_be64(reinterpret_cast<uint8_t*>(value.data()), key);
  for (size_t i = 8; i < value.size(); ++i) value[i] = char(key * 31 + i + salt);
  return value;
}

bool wellFormed(const uint8_t* value) {
  const uint64_t key = load_be64(value);
  const uint32_t salt = value[8] == uint8_t(key * 31 + 8) ? 0 : 1;
  return treeValue(key, salt) == std::string(reinterpret_cast<const char*>(value), 64);
}

// A tree of 64-byte values with every even key below keys, page size 1 KiB;
// null when one step failed.
IOFile* newTree(IOTransaction* t, uint64_t keys) {
  IOFile* tree = IOCreateBTreeFile(t, 6, 64, nullptr, compareKeys, 0);
  if (!tree || !IOBTSetPageSize(tree, 1024)) return nullptr;
  for (uint64_t k = 0; k < keys; k += 2) {
    const std::string value = treeValue(k, 0);
    if (!IOBTInsert(tree, nullptr, value.data(), value.data())) return nullptr;
  }
  return tree;
}

// Commits t while readers walk read, dropping its clean pages before each
// walk, with every device write of the commit held a while on its way:
// no walk may meet a value the device does not hold yet.
void commitBesideReaders(IOTransaction* t, IOFile* read) {
  constexpr int kReaders = 3;
  std::atomic<bool> committing{true};
  std::atomic<int> bad{0}, walks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      while (committing.load()) {
        IOBTFlushCache(read);
        IOBTCursor* cursor = IOBTNewCursor(read);
        for (const uint8_t* value = IOBTFirst(cursor); value; value = IOBTNext(cursor))
          if (!wellFormed(value)) ++bad;
        IOBTFreeCursor(cursor);
        ++walks;
      }
    });
  gHeld = 0;
  gHolding = true;
  EXPECT_NE(IOCommitTransaction(t, 1), 0u);
  gHolding = false;
  committing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0) << "values read wrong in " << walks.load() << " walks, " << gHeld.load()
                           << " writes held";
  EXPECT_GT(gHeld.load(), 0);
}

// A reader of the file object a commit prepares (as the storage allows,
// though the tables keep theirs off) never meets a block the file names
// before the device holds it: the commit's writes of a file are sent
// before its mutex is given back. Readers drop the tree's clean pages
// and walk it while each write of the commit is held on its way to the
// device, so they read the pages the commit wrote from the device.
TEST_F(GatherBesideThreads, AReaderMeetsNoPageGatheredButUnsent) {
  constexpr uint64_t kKeys = 400;
  IOTransaction* t = IONewTransaction(system_);
  IOFile* tree = newTree(t, kKeys);
  ASSERT_NE(tree, nullptr);
  const int32_t number = IOFileNumber(tree);
  IOCloseFile(tree);
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  tree = IOOpenFileWithCallbacks(system_, number, nullptr, compareKeys);
  ASSERT_NE(tree, nullptr);
  iodSetWriteCall(holdingWrite);
  for (uint64_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    t = IONewTransaction(system_);
    IOFile* file = IOOpenFileWithCallbacks(system_, number, nullptr, compareKeys);
    ASSERT_EQ(file, tree) << "readers share the committing file object";
    ASSERT_EQ(IOConnect(t, file), 1);
    for (uint64_t k = 1 + 2 * round; k < kKeys; k += 8) {
      const std::string value = treeValue(k, 1);
      ASSERT_TRUE(IOBTInsert(file, nullptr, value.data(), value.data()));
    }
    commitBesideReaders(t, tree);
    IOCloseFile(file);
  }
  iodSetWriteCall(nullptr);
  EXPECT_EQ(ioDamageMessage(system_), "");
  IOCloseFile(tree);
}
// With several files in one commit, every file's mutex is held until the
// gather is sent: readers of the file prepared first, and of the last,
// meet no page gathered but unsent while the commit goes on with the
// other file and its writes are held on their way to the device.
TEST_F(GatherBesideThreads, AReaderOfAnyOfTheCommitsFilesMeetsNoPageUnsent) {
  constexpr uint64_t kKeys = 300;
  struct Case {
    const char* what;
    bool readFirst;  // readers walk the file prepared first, else the last
  };
  const Case cases[] = {{"readers of the file prepared first", true}, {"readers of the file prepared last", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IOTransaction* t = IONewTransaction(system_);
    int32_t numbers[2];
    for (int32_t& number : numbers) {
      IOFile* tree = newTree(t, kKeys);
      ASSERT_NE(tree, nullptr);
      number = IOFileNumber(tree);
      IOCloseFile(tree);
    }
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);
    IOFile* trees[2];
    for (int i = 0; i < 2; ++i) {
      trees[i] = IOOpenFileWithCallbacks(system_, numbers[i], nullptr, compareKeys);
      ASSERT_NE(trees[i], nullptr);
    }
    iodSetWriteCall(holdingWrite);
    for (uint64_t round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      t = IONewTransaction(system_);
      for (IOFile* tree : trees) {
        ASSERT_EQ(IOConnect(t, tree), 1);
        for (uint64_t k = 1 + 2 * round; k < kKeys; k += 6) {
          const std::string value = treeValue(k, 1);
          ASSERT_TRUE(IOBTInsert(tree, nullptr, value.data(), value.data()));
        }
      }
      ASSERT_NE(t->firstFile, nullptr);
      ASSERT_NE(t->firstFile->transactionNext, nullptr);
      commitBesideReaders(t, c.readFirst ? t->firstFile : t->firstFile->transactionNext);
    }
    iodSetWriteCall(nullptr);
    for (IOFile* tree : trees) IOCloseFile(tree);
    EXPECT_EQ(ioDamageMessage(system_), "");
  }
}
}  // namespace
