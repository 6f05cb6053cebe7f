// A database file under a long run of commits whose freed blocks come back
// only several commits later, as when the system description is written
// far apart: the partition's used end grows by what the appends add, not by
// the runs and copies the commits took past the holes their frees left.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "BytePattern.h"
#include "SystemFixture.h"

using iotest::pattern;
using iotest::SystemFixture;

namespace {

uint64_t usedEnd(SystemFixture& f) {
  KSMutexGuard guard(f.system()->mutex);
  return IOPUsedEnd(ioSystemPartition(f.system(), 0));
}

struct LateFreeCase {
  const char* name;
  int copiedClusters;  // of a 1 MB table of 2 KB clusters, changed by every commit
};

// Every commit appends a short row to a 2 MB file (a new unit of its map
// every 16 commits) and frees what it replaced 16 commits later.
TEST(LateFrees, TheUsedEndGrowsOnlyByWhatIsAppended) {
  const LateFreeCase cases[] = {
      {"short appends to a large file", 0},
      {"short appends beside copies of a table's clusters", 4},
  };
  constexpr int kCommits = 1500, kWarmUp = 300;
  constexpr uint64_t kRowBytes = 512, kClusterBytes = 2048, kTableBytes = 1 << 20;
  for (const LateFreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFixture f(200000);
    f.delayFrees(16);
    IOFile* log = f.committedFile(pattern(2 << 20, 1));
    IOFile* table = f.committedFile(pattern(kTableBytes, 2), kClusterBytes / IOBlockSize);
    const std::vector<uint8_t> row = pattern(kClusterBytes, 3);
    std::mt19937 random(20261216);
    uint64_t end = 0;
    for (int n = 1; n <= kCommits; ++n) {
      IOTransaction* t = f.change(log);
      f.connect(t, table);
      ASSERT_TRUE(ioWritePlainFile(log, row.data(), log->size, kRowBytes, false)) << "commit " << n;
      for (int k = 0; k < c.copiedClusters; ++k) {
        const uint64_t at = random() % (kTableBytes / kClusterBytes) * kClusterBytes;
        ASSERT_TRUE(ioWritePlainFile(table, row.data(), at, kClusterBytes, false)) << "commit " << n;
      }
      f.commit(t);
      if (n == kWarmUp) end = usedEnd(f);
    }
    // The holes left behind are reused: what the appends added, and a
    // little for where the frees still due happen to lie.
    const uint64_t appended = (kCommits - kWarmUp) * kRowBytes / IOBlockSize;
    EXPECT_LE(usedEnd(f), end + appended + 200) << "used end after warm-up " << end;
  }
}

}  // namespace
