// The driver's keep of recently moved runs: what it answers always equals
// the device's bytes, whatever was written over, freed and reused, or
// replaced by a restore since; it does answer the reads a commit makes of
// clusters the commit before wrote; and it holds under threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BackupStreams.h"
#include "BytePattern.h"
#include "IOBackup.h"
#include "IOBlockKeep.h"
#include "IODriver.h"
#include "IORestore.h"
#include "IOStorage.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iotest::pattern;

// A device of 64 blocks with a keep in front of it, moved as the driver's
// generic operations move it.
struct KeptDevice {
  explicit KeptDevice(uint64_t budget, uint64_t listBudget = kIOKeepListBytes)
      : keep(budget, listBudget), bytes(64 * IOBlockSize) {}

  uint8_t* at(uint64_t block) { return bytes.data() + block * IOBlockSize; }
  void write(uint64_t block, uint64_t blocks, uint32_t seed, bool succeeds = true, bool kept = true,
             bool listPage = false) {
    const Bytes source = pattern(blocks * IOBlockSize, seed);
    const uint64_t ticket = keep.beginWrite(source.size(), makeIndex(1, block), kept, listPage);
    if (succeeds) std::memcpy(at(block), source.data(), source.size());
    keep.endTransfer(ticket, makeIndex(1, block), source.data(), succeeds);
  }
  // Whether the keep answered; the bytes are checked against the device.
  bool read(uint64_t block, uint64_t blocks) {
    Bytes out(blocks * IOBlockSize);
    uint64_t ticket = 0;
    const bool hit = keep.read(out.data(), out.size(), makeIndex(1, block), &ticket);
    if (!hit) {
      std::memcpy(out.data(), at(block), out.size());
      keep.endTransfer(ticket, makeIndex(1, block), out.data(), true);
    }
    EXPECT_EQ(0, std::memcmp(out.data(), at(block), out.size())) << "stale bytes at block " << block;
    return hit;
  }

  IOBlockKeep keep;
  Bytes bytes;
};

enum class Step { Write, FailedWrite, UnkeptWrite, Read, WriteDuringRead, DropAll };

struct KeepStep {
  const char* what;
  Step step;
  uint64_t block, blocks;
  bool hit;  // for reads
};

TEST(BlockKeep, AnswersOnlyTheDevicesBytes) {
  const KeepStep steps[] = {
      {"a written run is read back from the keep", Step::Write, 10, 4, false},
      {"...", Step::Read, 10, 4, true},
      {"part of a kept run", Step::Read, 11, 2, true},
      {"a write into its middle", Step::Write, 12, 1, false},
      {"drops the whole run", Step::Read, 10, 4, false},
      {"which the read keeps again", Step::Read, 10, 4, true},
      {"and answers the block written in its middle", Step::Read, 12, 1, true},
      {"two short runs", Step::Write, 20, 1, false},
      {"...", Step::Write, 21, 1, false},
      {"a longer write over both and more", Step::Write, 19, 4, false},
      {"answers its own bytes", Step::Read, 20, 1, true},
      {"a refused write", Step::FailedWrite, 30, 2, false},
      {"keeps nothing", Step::Read, 30, 2, false},
      {"a run longer than the keep takes", Step::Write, 40, kIOKeepRunBlocks + 1, false},
      {"is not kept", Step::Read, 40, kIOKeepRunBlocks + 1, false},
      {"nor any block of it", Step::Read, 41, 1, false},
      {"a read that a write overtakes", Step::WriteDuringRead, 50, 2, false},
      {"left nothing of the older bytes", Step::Read, 50, 2, false},
      {"a kept run", Step::Write, 60, 2, false},
      {"under a write that is not kept (a map block, a list page)", Step::UnkeptWrite, 61, 1, false},
      {"is dropped all the same", Step::Read, 60, 2, false},
      {"forgetting all", Step::DropAll, 0, 0, false},
      {"leaves nothing kept", Step::Read, 19, 4, false},
  };
  KeptDevice d(kIOKeepBytes);
  uint32_t seed = 1;
  for (const KeepStep& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.step) {
      case Step::Write: d.write(s.block, s.blocks, seed++); break;
      case Step::FailedWrite: d.write(s.block, s.blocks, seed++, false); break;
      case Step::UnkeptWrite: d.write(s.block, s.blocks, seed++, true, false); break;
      case Step::Read: EXPECT_EQ(d.read(s.block, s.blocks), s.hit); break;
      case Step::DropAll: d.keep.dropAll(); break;
      case Step::WriteDuringRead: {
        // The device read takes the old bytes, then a write lands before
        // the read fills the keep.
        Bytes out(s.blocks * IOBlockSize);
        uint64_t ticket = 0;
        ASSERT_FALSE(d.keep.read(out.data(), out.size(), makeIndex(1, s.block), &ticket));
        EXPECT_NE(ticket, 0u);
        std::memcpy(out.data(), d.at(s.block), out.size());
        d.write(s.block + 1, 1, seed++);
        d.keep.endTransfer(ticket, makeIndex(1, s.block), out.data(), true);
        break;
      }
    }
  }
}

// The first filled run goes first when the budget is spent; a run a write
// dropped meanwhile is no longer counted.
TEST(BlockKeep, BudgetDropsTheFirstFilled) {
  KeptDevice d(4 * IOBlockSize);
  d.write(0, 2, 1);
  d.write(2, 2, 2);
  d.write(4, 2, 3);
  EXPECT_EQ(d.keep.keptRuns(), 2u);
  EXPECT_TRUE(d.read(2, 2));
  EXPECT_TRUE(d.read(4, 2));
  EXPECT_FALSE(d.read(0, 2));
  d.write(4, 1, 4);
  EXPECT_EQ(d.keep.keptRuns(), 2u);
  EXPECT_TRUE(d.read(0, 2));
  EXPECT_TRUE(d.read(4, 1));
}

// List pages, which the flusher reads back only after tens of commits have
// filled the shared budget, go by a budget of their own; a write over one
// drops it like any kept run.
TEST(BlockKeep, ListPagesHaveABudgetOfTheirOwn) {
  KeptDevice d(4 * IOBlockSize, 2 * IOBlockSize);
  auto listPage = [&](uint64_t block, uint32_t seed) { d.write(block, 1, seed, true, true, true); };
  listPage(30, 1);
  listPage(31, 2);
  for (uint32_t k = 0; k < 8; ++k) d.write(2 * k, 2, 10 + k);
  EXPECT_TRUE(d.read(30, 1)) << "clusters pushed a list page out";
  EXPECT_TRUE(d.read(31, 1));
  listPage(32, 3);
  EXPECT_FALSE(d.read(30, 1)) << "the first filled list page stays past the list budget";
  EXPECT_TRUE(d.read(32, 1));
  d.write(31, 2, 20);
  EXPECT_TRUE(d.read(31, 2)) << "a cluster written over a list page answers its own bytes";
  EXPECT_TRUE(d.read(32, 1));
}

// A run of pieces begun and ended together keeps what the same writes made
// one by one would keep: the kept pieces (the list page among them),
// nothing of a piece not to be kept, nothing of a refused run; and each
// piece drops the older runs it overlaps.
TEST(BlockKeep, ARunOfPiecesKeepsWhatSingleWritesWould) {
  struct Piece {
    uint64_t block, blocks;
    bool keep, listPage;
  };
  const Piece run[] = {{10, 2, true, false}, {12, 1, false, false}, {13, 1, true, true}, {14, 4, true, false}};
  const bool outcomes[] = {true, false};
  for (const bool succeeds : outcomes) {
    SCOPED_TRACE(succeeds ? "sent" : "refused");
    KeptDevice d(kIOKeepBytes, IOBlockSize);
    d.write(11, 3, 1);  // overlaps the first three pieces
    d.write(17, 2, 2);  // overlaps the last one
    std::vector<Bytes> sources;
    std::vector<IOBlockKeep::Write> writes;
    for (const Piece& p : run) {
      sources.push_back(pattern(p.blocks * IOBlockSize, uint32_t(3 + sources.size())));
      writes.push_back({p.blocks * IOBlockSize, makeIndex(1, p.block), sources.back().data(), p.keep, p.listPage, 0});
    }
    d.keep.beginWrites(writes.data(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].ticket != 0, run[i].keep) << "piece " << i;
      if (succeeds) std::memcpy(d.at(run[i].block), sources[i].data(), sources[i].size());
    }
    d.keep.endWrites(writes.data(), writes.size(), succeeds);
    for (size_t i = 0; i < writes.size(); ++i)
      EXPECT_EQ(d.read(run[i].block, run[i].blocks), succeeds && run[i].keep) << "piece " << i;
    EXPECT_FALSE(d.read(18, 1)) << "the older run the last piece overlaps";
  }
}

// A database file in a temp folder.
struct KeepDatabase {
  KeepDatabase() {
    char* m = nullptr;
    system = ioCreateSystem(dir.file("Sales").c_str(), IOServerUserMagic, nullptr, 0, &m);
    EXPECT_NE(system, nullptr) << iotest::takeText(m);
  }
  ~KeepDatabase() { IOReleaseSystem(system); }
  uint64_t keptReads() const { return IODriverKeptReads(IOSystemDriver(system)); }

  // A committed file of the cluster size, holding bytes; its number.
  int32_t create(uint32_t cluster, const Bytes& bytes) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFileWithNumber(t, -1, 1, 0);
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(IOSetFileClusterSize(file, cluster), 1);
    EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
    EXPECT_NE(IOCommitTransaction(t, 1), 0u);
    const int32_t number = IOFileNumber(file);
    IOCloseFile(file);
    return number;
  }
  // Runs step on the file in a transaction of its own, committed.
  void commitOn(int32_t number, const std::function<bool(IOFile*)>& step) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOOpenFile(system, number);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(step(file));
    EXPECT_NE(IOCommitTransaction(t, 1), 0u);
    IOCloseFile(file);
  }
  void change(int32_t number, uint64_t position, const Bytes& bytes) {
    commitOn(number, [&](IOFile* file) { return IOWrite(file, position, bytes.data(), bytes.size()); });
  }
  void remove(int32_t number) { commitOn(number, IOUnlinkFile); }
  Bytes read(int32_t number, uint64_t length) {
    IOFile* file = IOOpenFile(system, number);
    Bytes out(length);
    EXPECT_NE(file, nullptr);
    if (!file) return out;
    IOTransaction* t = IONewTransaction(system);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(IORead(file, 0, out.data(), length));
    IOCommitTransaction(t, 0);
    IOCloseFile(file);
    return out;
  }

  qvtest::TempDir dir;
  IOSystem* system = nullptr;
};

Bytes readSnapshot(IOSnapshot* snapshot, int32_t number, uint64_t length) {
  Bytes out(length);
  IOFile* file = IOOpenFileInSnapshot(snapshot, number);
  EXPECT_NE(file, nullptr);
  if (!file) return out;
  EXPECT_TRUE(IORead(file, 0, out.data(), length));
  IOCloseFile(file);
  return out;
}

// Commits that change a cluster of two files, each read back from where
// the commit before wrote it, while a third file of another cluster size
// is removed and made again, so that freed blocks are taken again in runs
// of other lengths; an older snapshot keeps its own bytes meanwhile.
TEST(BlockKeep, ReusedBlocksAreNeverServedStale) {
  KeepDatabase db;
  constexpr uint64_t kLength = 16 * 2048;
  Bytes model[2] = {pattern(kLength, 1), pattern(kLength, 2)};
  const int32_t files[2] = {db.create(2048, model[0]), db.create(512, model[1])};
  int32_t churn = db.create(1024, pattern(6000, 3));
  IOSnapshot* snapshot = nullptr;
  Bytes seen[2];
  const uint64_t before = db.keptReads();
  for (uint32_t round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int f = 0; f < 2; ++f) {
      // A piece of a cluster: the rest of it is read first.
      const Bytes piece = pattern(100, 100 + round * 2 + uint32_t(f));
      const uint64_t at = (round * 7 % 16) * 2048 + 300 + uint64_t(f) * 700;
      db.change(files[f], at, piece);
      std::copy(piece.begin(), piece.end(), model[f].begin() + long(at));
    }
    db.remove(churn);
    churn = db.create(round % 2 ? 512 : 1536, pattern(4000 + round * 300, 500 + round));
    IOWaitFlusherIdle(db.system);
    for (int f = 0; f < 2; ++f) ASSERT_EQ(db.read(files[f], kLength), model[f]);
    if (round == 10) {
      snapshot = IORetainSnapshot(db.system);
      ASSERT_NE(snapshot, nullptr);
      seen[0] = model[0];
      seen[1] = model[1];
    }
    if (snapshot && round % 5 == 0)
      for (int f = 0; f < 2; ++f) ASSERT_EQ(readSnapshot(snapshot, files[f], kLength), seen[f]);
    if (round == 30) {
      EXPECT_TRUE(IOReleaseSnapshot(snapshot));
      snapshot = nullptr;
    }
  }
  EXPECT_GT(db.keptReads() - before, 40u) << "the reads of the commit before's clusters came from the device";
}

// The list pages commits write are read back by the flusher from the keep,
// not from the device.
TEST(BlockKeep, TheFlusherReadsListPagesFromTheKeep) {
  KeepDatabase db;
  constexpr uint64_t kLength = 64 * 2048;
  const int32_t number = db.create(2048, pattern(kLength, 1));
  IOWaitFlusherIdle(db.system);
  auto deviceReads = [&] {
    IOStorageStatistics s{};
    IODriverStatistics(IOSystemDriver(db.system), &s);
    return s.reads - db.keptReads();
  };
  const uint64_t before = deviceReads();
  // Every cluster rewritten: each commit frees 64 blocks, a list page's worth.
  for (uint32_t round = 0; round < 20; ++round) db.change(number, 0, pattern(kLength, 2 + round));
  IOWaitFlusherIdle(db.system);
  EXPECT_EQ(deviceReads() - before, 0u);
  EXPECT_EQ(db.read(number, kLength), pattern(kLength, 21));
}

// The flusher reads the lists of blocks to free that each description
// hands it, whose pages the commit just wrote: from the keep, not the
// device. Each commit rewrites a whole cluster, so it reads nothing back.
TEST(BlockKeep, TheFlusherReadsTheListsJustWrittenFromTheKeep) {
  KeepDatabase db;
  const int32_t number = db.create(512, pattern(4 * IOBlockSize, 1));
  IOWaitFlusherIdle(db.system);
  auto deviceReads = [&] {
    IOStorageStatistics statistics{};
    IOSystemStatistics(db.system, &statistics);
    return statistics.reads - db.keptReads();
  };
  const uint64_t before = deviceReads();
  constexpr uint32_t kCommits = 20;
  for (uint32_t round = 0; round < kCommits; ++round) {
    db.change(number, (round % 4) * IOBlockSize, pattern(IOBlockSize, 10 + round));
    IOWaitFlusherIdle(db.system);
  }
  EXPECT_LT(deviceReads() - before, uint64_t(kCommits / 4)) << "the list pages were read from the device";
  Bytes model = pattern(4 * IOBlockSize, 1);
  for (uint32_t round = kCommits - 4; round < kCommits; ++round) {
    const Bytes piece = pattern(IOBlockSize, 10 + round);
    std::copy(piece.begin(), piece.end(), model.begin() + long((round % 4) * IOBlockSize));
  }
  EXPECT_EQ(db.read(number, model.size()), model);
}

// A restore replaces the files whose clusters are kept.
TEST(BlockKeep, RestoredFilesReadTheBackupsBytes) {
  KeepDatabase db;
  const Bytes old = pattern(8192, 7);
  const int32_t number = db.create(2048, old);
  iotest::Sink sink;
  IOBackupStream* stream = IOBackupBegin(db.system, &sink, iotest::sinkWrite, 0, nullptr, nullptr, nullptr, 1, nullptr);
  ASSERT_EQ(IOBackupRun(stream, nullptr), 1);
  ASSERT_EQ(IOBackupEnd(stream), 1);
  const Bytes newer = pattern(8192, 8);
  db.change(number, 0, newer);
  ASSERT_EQ(db.read(number, newer.size()), newer);
  IOTransaction* t = IONewTransaction(db.system);
  iotest::Source source{&sink.bytes};
  char* m = nullptr;
  ASSERT_EQ(IORestoreFiles(db.system, t, &source, iotest::sourceRead, &m), 1) << iotest::takeText(m);
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  EXPECT_EQ(db.read(number, old.size()), old);
}

// Eight committers, each changing and reading back a file of its own, and
// a reader of snapshots, all through one driver's keep.
TEST(BlockKeep, CommittersAndSnapshotReadersShareTheKeep) {
  KeepDatabase db;
  constexpr int kThreads = 8;
  constexpr uint64_t kLength = 8 * 2048;
  int32_t files[kThreads];
  for (int k = 0; k < kThreads; ++k) files[k] = db.create(k % 2 ? 2048 : 512, pattern(kLength, uint32_t(k)));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!done.load()) {
      IOSnapshot* snapshot = IORetainSnapshot(db.system);
      if (!snapshot) continue;
      // Every file keeps its length; its bytes are checked by its owner.
      for (int k = 0; k < kThreads; ++k) {
        IOFile* file = IOOpenFileInSnapshot(snapshot, files[k]);
        Bytes out(kLength);
        if (!file || !IORead(file, 0, out.data(), kLength)) failures++;
        if (file) IOCloseFile(file);
      }
      IOReleaseSnapshot(snapshot);
    }
  });
  std::vector<std::thread> committers;
  for (int k = 0; k < kThreads; ++k)
    committers.emplace_back([&, k] {
      Bytes model = pattern(kLength, uint32_t(k));
      for (uint32_t round = 0; round < 30; ++round) {
        const Bytes piece = pattern(64, uint32_t(k) * 1000 + round);
        const uint64_t at = (round * 5 % 8) * 2048 + 64 * uint64_t(k);
        db.change(files[k], at, piece);
        std::copy(piece.begin(), piece.end(), model.begin() + long(at));
        if (db.read(files[k], kLength) != model) failures++;
      }
    });
  for (std::thread& c : committers) c.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
