// Map blocks a plain file keeps in memory after a read at random: a second
// pass reads no map block, and whatever changes the map afterwards (growth,
// a cut, a copy-on-write rewrite, a rollback, a restore, other threads'
// commits) never leaves a kept block naming an old data block. A changed
// block kept until the commit is written then, or alone when another key
// takes its slot (run again with four slots a level).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BackupStreams.h"
#include "IOBackup.h"
#include "IODriver.h"
#include "IOPlainDriver.h"
#include "IORestore.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "KSByteOrder.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Past 64 * 64 blocks: three map levels.
constexpr uint64_t kBlocks = 4400;

// A block says which block it is and which write made it, so a read through
// a stale map entry (another block, or this one as an older write left it)
// shows.
Bytes blockBytes(uint64_t block, uint32_t generation) {
  Bytes bytes(IOBlockSize);
  store_be64(bytes.data(), block);
  store_be32(bytes.data() + 8, generation);
  for (size_t i = 12; i < bytes.size(); ++i) bytes[i] = uint8_t(block * 31 + generation * 7 + i);
  return bytes;
}

// Whether bytes are a whole block as blockBytes makes it, as block.
bool wellFormed(const uint8_t* bytes, uint64_t block) {
  if (load_be64(bytes) != block) return false;
  const Bytes expected = blockBytes(block, load_be32(bytes + 8));
  return std::memcmp(bytes, expected.data(), IOBlockSize) == 0;
}

// What the file must hold: the generation of each block.
using Model = std::vector<uint32_t>;

bool writeBlocks(IOFile* file, uint64_t from, uint64_t to, uint64_t step, uint32_t generation, Model* model) {
  for (uint64_t b = from; b < to; b += step) {
    const Bytes bytes = blockBytes(b, generation);
    if (!IOWrite(file, b * IOBlockSize, bytes.data(), IOBlockSize)) return false;
    if (model->size() <= b) model->resize(b + 1, 0);
    (*model)[b] = generation;
  }
  return true;
}

// Reads every block in a random order and checks it; the size too.
void checkAtRandom(IOFile* file, const Model& model, uint32_t seed) {
  ASSERT_EQ(IOFileSize(file), model.size() * IOBlockSize);
  std::vector<uint64_t> order(model.size());
  for (uint64_t b = 0; b < order.size(); ++b) order[b] = b;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  uint8_t bytes[IOBlockSize];
  for (uint64_t b : order) {
    ASSERT_TRUE(IORead(file, b * IOBlockSize, bytes, IOBlockSize)) << "block " << b;
    ASSERT_EQ(load_be64(bytes), b) << "another block read for block " << b;
    ASSERT_EQ(load_be32(bytes + 8), model[b]) << "an older write of block " << b;
  }
  EXPECT_FALSE(IORead(file, model.size() * IOBlockSize, bytes, IOBlockSize)) << "past the end";
}

// Cuts the file to blocks with the map's path to its last block current,
// so that the cut's own loads park the blocks it frees.
bool cutFromTheEnd(IOFile* file, uint64_t blocks, Model* model) {
  uint8_t bytes[IOBlockSize];
  if (!IORead(file, (model->size() - 1) * IOBlockSize, bytes, IOBlockSize)) return false;
  model->resize(blocks);
  return IOSetFileSize(file, blocks * IOBlockSize);
}

uint64_t mapReads(IOSystem* system) {
  IOStorageStatistics statistics{};
  IODriverStatistics(system->driver, &statistics);
  return statistics.descriptorReads;
}

class ParkedMap : public ::testing::Test {
 protected:
  void SetUp() override {
    char* m = nullptr;
    system_ = ioCreateSystem(dir_.file("Sales").c_str(), IOServerUserMagic, nullptr, 0, &m);
    ASSERT_NE(system_, nullptr) << iotest::takeText(m);
    system_->parkedSlotsMax = slotsMax_;
    IOTransaction* t = IONewTransaction(system_);
    IOFile* file = IOCreateFile(t, 1, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(writeBlocks(file, 0, kBlocks, 1, 1, &model_));
    number_ = IOFileNumber(file);
    IOCloseFile(file);
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);
    // Held open throughout, so every step meets the same file object and
    // the blocks it kept.
    file_ = IOOpenFile(system_, number_);
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    if (file_) IOCloseFile(file_);
    if (system_) IOReleaseSystem(system_);
  }
  // What the disk holds, read by new file objects after an open, and the
  // held file object again.
  void checkReopened(uint32_t seed) {
    IOCloseFile(file_);
    file_ = nullptr;
    IOReleaseSystem(system_);
    char* m = nullptr;
    system_ = ioOpenSystem(dir_.file("Sales").c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system_, nullptr) << iotest::takeText(m);
    system_->parkedSlotsMax = slotsMax_;
    // Blocks freed twice (named by a kept block after they were freed)
    // show when the flusher gives the lists of the last run back.
    for (int turn = 0; turn < 3; ++turn) {
      IOSyncSystem(system_);
      IOWaitFlusherIdle(system_);
    }
    EXPECT_EQ(ioDamageMessage(system_), "");
    file_ = IOOpenFile(system_, number_);
    ASSERT_NE(file_, nullptr);
    ASSERT_NO_FATAL_FAILURE(checkAtRandom(file_, model_, seed));
  }

  void everyChangeIsSeen();
  void readersMeetOnlyWholeBlocks();

  uint64_t slotsMax_ = 4096;
  qvtest::TempDir dir_;
  IOSystem* system_ = nullptr;
  int32_t number_ = -1;
  IOFile* file_ = nullptr;
  Model model_;
};

// Keys share slots: a changed block often has to go out alone.
class ParkedMapSharedSlots : public ParkedMap {
 protected:
  ParkedMapSharedSlots() { slotsMax_ = 4; }
};

// Rewrites the blocks in a random order, block 0 after each, so that many
// changed map blocks are parked at once.
bool writeAtRandom(IOFile* file, uint64_t count, uint32_t generation, uint32_t seed, Model* model) {
  std::vector<uint64_t> order(count);
  for (uint64_t b = 0; b < count; ++b) order[b] = b;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  for (const uint64_t b : order)
    if (!writeBlocks(file, b, b + 1, 1, generation, model) || !writeBlocks(file, 0, 1, 1, generation, model))
      return false;
  return true;
}

TEST_F(ParkedMap, ASecondPassAtRandomReadsNoMapBlock) {
  ASSERT_NO_FATAL_FAILURE(checkAtRandom(file_, model_, 1));
  const uint64_t before = mapReads(system_);
  ASSERT_NO_FATAL_FAILURE(checkAtRandom(file_, model_, 2));
  EXPECT_EQ(mapReads(system_), before);
}

// Each step changes the file in one transaction while every map block of
// the file is kept from a pass at random, and is checked at random again
// inside its transaction, after its end and after an open (a kept block
// that named a freed block would have written there instead of the map, or
// freed it again).
TEST_F(ParkedMap, EveryChangeOfTheMapIsSeen) { everyChangeIsSeen(); }
TEST_F(ParkedMapSharedSlots, EveryChangeOfTheMapIsSeen) { everyChangeIsSeen(); }

void ParkedMap::everyChangeIsSeen() {
  Bytes backup;
  {
    iotest::Sink sink;
    IOBackupStream* stream = IOBackupBegin(system_, &sink, iotest::sinkWrite, 0, nullptr, nullptr, nullptr, 1, nullptr);
    ASSERT_EQ(IOBackupRun(stream, nullptr), 1);
    ASSERT_EQ(IOBackupEnd(stream), 1);
    backup = sink.bytes;
  }
  const Model backedUp = model_;
  // change: on the file connected to the transaction (null: not connected).
  struct Step {
    const char* what;
    bool commit;
    bool connect;
    std::function<bool(IOTransaction*, IOFile*, Model*)> change;
  };
  const Step steps[] = {
      {"grown by a level-0 block and rewritten here and there", true, true,
       [](IOTransaction*, IOFile* f, Model* m) {
         return writeBlocks(f, 0, kBlocks, 97, 2, m) && writeBlocks(f, kBlocks, kBlocks + 300, 1, 2, m);
       }},
      {"cut to below one level-1 block and grown again over what the cut freed", true, true,
       [](IOTransaction*, IOFile* f, Model* m) {
         return cutFromTheEnd(f, 1000, m) && writeBlocks(f, 1000, kBlocks + 100, 1, 3, m);
       }},
      {"rewritten at random everywhere", true, true,
       [](IOTransaction*, IOFile* f, Model* m) { return writeAtRandom(f, m->size(), 6, 1, m); }},
      {"rewritten at random, then cut below most of it", true, true,
       [](IOTransaction*, IOFile* f, Model* m) {
         return writeAtRandom(f, m->size(), 7, 2, m) && cutFromTheEnd(f, 700, m);
       }},
      {"cut alone", true, true, [](IOTransaction*, IOFile* f, Model* m) { return cutFromTheEnd(f, 300, m); }},
      {"cut, grown and rewritten, then rolled back", false, true,
       [](IOTransaction*, IOFile* f, Model* m) {
         return cutFromTheEnd(f, 200, m) && writeBlocks(f, 0, 200, 13, 4, m) &&
                writeBlocks(f, 200, kBlocks + 900, 1, 4, m);
       }},
      {"rewritten everywhere, then rolled back", false, true,
       [](IOTransaction*, IOFile* f, Model* m) { return writeBlocks(f, 0, m->size(), 5, 5, m); }},
      {"restored from the backup", true, false,
       [&](IOTransaction* t, IOFile*, Model* m) {
         iotest::Source source{&backup};
         char* message = nullptr;
         const int ok = IORestoreFiles(system_, t, &source, iotest::sourceRead, &message);
         EXPECT_EQ(ok, 1) << iotest::takeText(message);
         *m = backedUp;
         return ok == 1;
       }},
  };
  uint32_t seed = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(checkAtRandom(file_, model_, seed++));
    IOTransaction* t = IONewTransaction(system_);
    Model changed = model_;
    IOFile* file = nullptr;
    if (step.connect) {
      file = IOOpenFile(system_, number_);
      ASSERT_EQ(IOConnect(t, file), 1);
    }
    ASSERT_TRUE(step.change(t, file, &changed));
    if (file) IOCloseFile(file);
    file = IOOpenFile(system_, number_);
    ASSERT_NO_FATAL_FAILURE(checkAtRandom(file, changed, seed++)) << "inside the transaction";
    IOCloseFile(file);
    if (step.commit) {
      ASSERT_NE(IOCommitTransaction(t, 1), 0u);
      model_ = changed;
    } else {
      IOCommitTransaction(t, 0);
    }
    file = IOOpenFile(system_, number_);
    ASSERT_NO_FATAL_FAILURE(checkAtRandom(file, model_, seed++)) << "after the transaction";
    IOCloseFile(file);
    ASSERT_NO_FATAL_FAILURE(checkReopened(seed++)) << "reopened";
  }
}

// Readers at random on several threads while one thread rewrites, cuts,
// grows, commits and rolls back: every block read is whole and the one
// asked for.
TEST_F(ParkedMap, ReadersOnThreadsMeetOnlyWholeBlocks) { readersMeetOnlyWholeBlocks(); }
TEST_F(ParkedMapSharedSlots, ReadersOnThreadsMeetOnlyWholeBlocks) { readersMeetOnlyWholeBlocks(); }

void ParkedMap::readersMeetOnlyWholeBlocks() {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bad{0}, read{0};
  std::vector<std::thread> readers;
  for (uint32_t r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      std::mt19937 random(r);
      uint8_t bytes[IOBlockSize];
      while (!done.load()) {
        const uint64_t b = random() % (kBlocks + 600);
        // A block past the end as the file stands is refused.
        if (!IORead(file_, b * IOBlockSize, bytes, IOBlockSize)) continue;
        read++;
        if (!wellFormed(bytes, b)) bad++;
      }
    });
  std::mt19937 random(7);
  for (uint32_t round = 0; round < 24; ++round) {
    IOTransaction* t = IONewTransaction(system_);
    IOFile* file = IOOpenFile(system_, number_);
    ASSERT_EQ(IOConnect(t, file), 1);
    Model scratch = model_;
    const uint64_t size = IOFileSize(file) / IOBlockSize;
    const uint64_t cut = 200 + random() % (size - 200);
    ASSERT_TRUE(writeBlocks(file, random() % 50, size, 41, 10 + round, &scratch));
    ASSERT_TRUE(IOSetFileSize(file, cut * IOBlockSize));
    scratch.resize(cut);
    ASSERT_TRUE(writeBlocks(file, cut, kBlocks + random() % 600, 1, 10 + round, &scratch));
    IOCloseFile(file);
    if (round % 3 == 2) {
      IOCommitTransaction(t, 0);
    } else {
      ASSERT_NE(IOCommitTransaction(t, 1), 0u);
      model_ = scratch;
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0u) << "of " << read.load() << " blocks read";
  EXPECT_GT(read.load(), 0u);
  ASSERT_NO_FATAL_FAILURE(checkAtRandom(file_, model_, 99));
}

}  // namespace
