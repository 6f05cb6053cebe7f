// Plain files rewritten by committers on several threads at once: each
// copy-on-write run frees the blocks it replaces, and each commit the map
// blocks its flush replaces, while the other threads allocate and free and
// the flusher gives blocks back. Every block freed comes back exactly once:
// the files read as written, the database reopens undamaged, and once the
// lists are settled the partition holds what it held before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BytePattern.h"
#include "IODiskZone.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "KSByteOrder.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Past 64 * 64 blocks: three map levels, so a commit's flush writes more
// than one level and a long run crosses level-0 blocks.
constexpr uint64_t kBlocks = 4200;
constexpr int kThreads = 6;
constexpr int kRounds = 24;

// A block names its file, its place and the write that made it.
void fill(uint8_t* bytes, int file, uint64_t block, uint32_t generation) {
  store_be32(bytes, uint32_t(file));
  store_be64(bytes + 4, block);
  store_be32(bytes + 12, generation);
  for (uint32_t i = 16; i < IOBlockSize; ++i) bytes[i] = uint8_t(block * 13 + generation * 7 + uint32_t(file) + i);
}

// Writes blocks [from, from + count) in one call, so the run is one write.
bool writeRun(IOFile* file, int owner, uint64_t from, uint64_t count, uint32_t generation,
              std::vector<uint32_t>* model) {
  Bytes bytes(count * IOBlockSize);
  for (uint64_t i = 0; i < count; ++i) fill(bytes.data() + i * IOBlockSize, owner, from + i, generation);
  if (!IOWrite(file, from * IOBlockSize, bytes.data(), bytes.size())) return false;
  for (uint64_t i = 0; i < count; ++i) (*model)[from + i] = generation;
  return true;
}

// The first block that does not read as the model says, or -1.
int64_t firstWrong(IOFile* file, int owner, const std::vector<uint32_t>& model) {
  Bytes bytes(kBlocks * IOBlockSize), expected(IOBlockSize);
  if (!IORead(file, 0, bytes.data(), bytes.size())) return 0;
  for (uint64_t b = 0; b < kBlocks; ++b) {
    fill(expected.data(), owner, b, model[b]);
    if (std::memcmp(bytes.data() + b * IOBlockSize, expected.data(), IOBlockSize) != 0) return int64_t(b);
  }
  return -1;
}

IOSystem* reopen(const std::string& path) {
  char* m = nullptr;
  IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  EXPECT_NE(system, nullptr) << iotest::takeText(m);
  return system;
}

// Descriptions written and the lists given back, so what is allocated is
// what the files and the system name.
uint64_t settledAllocation(IOSystem* system) {
  for (int turn = 0; turn < 8; ++turn) {
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
  return IOPartitionAllocated(system, 0);
}

// How much a commit rewrites: long runs fill several pages of its commit
// list; a few single blocks leave it within one page, whose entries join
// the freed list without a page of their own.
struct Shape {
  const char* name;
  int runs;
  uint64_t longestRun;
  int singles;
  uint64_t slackPerCommit;  // what the system's own blocks may grow by
};

void committersGiveBackEveryBlock(const Shape& shape) {
  SCOPED_TRACE(shape.name);
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  char* m = nullptr;
  IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m);
  ASSERT_NE(system, nullptr) << iotest::takeText(m);
  std::vector<int32_t> numbers(kThreads);
  std::vector<std::vector<uint32_t>> models(kThreads, std::vector<uint32_t>(kBlocks, 0));
  {
    IOTransaction* t = IONewTransaction(system);
    for (int f = 0; f < kThreads; ++f) {
      IOFile* file = IOCreateFile(t, 1, 0);
      ASSERT_NE(file, nullptr);
      ASSERT_TRUE(writeRun(file, f, 0, kBlocks, 1, &models[f]));
      numbers[f] = IOFileNumber(file);
      IOCloseFile(file);
    }
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  }
  const uint64_t before = settledAllocation(system);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int f = 0; f < kThreads; ++f)
    threads.emplace_back([&, f] {
      std::mt19937 random(uint32_t(f) + 1);
      for (int round = 0; round < kRounds; ++round) {
        IOTransaction* t = IONewTransaction(system);
        IOFile* file = IOOpenFile(system, numbers[f]);
        if (!file || IOConnect(t, file) != 1) {
          failures++;
          return;
        }
        std::vector<uint32_t> changed = models[f];
        const uint32_t generation = uint32_t(round) + 2;
        // Runs across level-0 blocks and far apart (several levels dirty),
        // and single blocks between them.
        bool ok = true;
        for (int run = 0; run < shape.runs && ok; ++run) {
          const uint64_t count = 1 + random() % shape.longestRun;
          ok = writeRun(file, f, random() % (kBlocks - count), count, generation, &changed);
        }
        for (int single = 0; single < shape.singles && ok; ++single)
          ok = writeRun(file, f, random() % kBlocks, 1, generation, &changed);
        IOCloseFile(file);
        if (!ok) {
          failures++;
          IOCommitTransaction(t, 0);
          return;
        }
        if (round % 4 == 3) {
          IOCommitTransaction(t, 0);
        } else if (IOCommitTransaction(t, 1) != 0) {
          models[f] = changed;
        } else {
          failures++;
          return;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_EQ(ioDamageMessage(system), "");
  const uint64_t after = settledAllocation(system);
  IOReleaseSystem(system);

  system = reopen(path);
  ASSERT_NE(system, nullptr);
  // A block freed twice shows when the reopened lists are given back.
  const uint64_t reopened = settledAllocation(system);
  EXPECT_EQ(ioDamageMessage(system), "");
  for (int f = 0; f < kThreads; ++f) {
    IOFile* file = IOOpenFile(system, numbers[f]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(firstWrong(file, f, models[f]), -1) << "file " << f;
    IOCloseFile(file);
  }
  IOReleaseSystem(system);
  // The same files, the same sizes: the same blocks in use, but for the
  // system's own, which grow by under two blocks a commit as the free
  // space splits up (a commit's map blocks kept would add three a file),
  // under one when a commit rewrites a few blocks (a list page of each
  // commit kept would add one).
  const uint64_t slack = shape.slackPerCommit * kThreads * kRounds;
  EXPECT_LE(after, before + slack) << "blocks not given back";
  EXPECT_LE(reopened, before + slack) << "blocks not given back";
  EXPECT_GE(reopened + 16, before) << "blocks given back twice";
}

TEST(CopyFrees, CommittersOnThreadsGiveBackEveryBlockTheyReplace) {
  const Shape shapes[] = {{"long runs and single blocks", 4, 200, 8, 2}, {"a few single blocks", 0, 1, 3, 1}};
  for (const Shape& shape : shapes) committersGiveBackEveryBlock(shape);
}

}  // namespace
