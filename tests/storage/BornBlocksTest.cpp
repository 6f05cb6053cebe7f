#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "IOBornBlocks.h"

namespace {

using Runs = std::vector<std::pair<IOBlockIndex, uint64_t>>;

// The maximal runs of [first, first + count) that the model holds.
Runs modelParts(const std::set<uint64_t>& born, uint64_t first, uint64_t count) {
  Runs out;
  for (uint64_t block = first; block < first + count; block++) {
    if (!born.count(block)) continue;
    if (!out.empty() && out.back().first + out.back().second == block)
      out.back().second++;
    else
      out.emplace_back(block, 1);
  }
  return out;
}

Runs parts(const IOBornBlocks& born, uint64_t first, uint64_t count) {
  Runs out;
  born.parts(first, count, out);
  return out;
}

TEST(BornBlocks, PartsAreTheNotedBlocksInMaximalRuns) {
  IOBornBlocks born;
  born.note(60, 8);     // across a chunk edge
  born.note(128, 64);   // one whole chunk
  born.note(192, 1);    // joins it across the edge
  born.note(300, 3);
  born.note(302, 4);    // overlaps
  born.note(1000, 0);   // nothing
  const struct {
    uint64_t first, count;
    Runs expected;
  } cases[] = {
      {0, 60, {}},
      {0, 1000, {{60, 8}, {128, 65}, {300, 6}}},
      {61, 2, {{61, 2}}},
      {64, 64, {{64, 4}}},
      {100, 200, {{128, 65}}},
      {190, 120, {{190, 3}, {300, 6}}},
      {305, 1, {{305, 1}}},
      {306, 10, {}},
      {1000, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(born, c.first, c.count), c.expected) << c.first << "+" << c.count;
  born.clear();
  EXPECT_TRUE(born.empty());
  EXPECT_EQ(parts(born, 0, 1000), Runs{});
}

// Random runs, in and around partition-sized indexes, against a set of
// blocks, through growths and clears.
TEST(BornBlocks, AgreesWithAModel) {
  IOBornBlocks born;
  std::set<uint64_t> model;
  std::mt19937_64 random(5);
  const uint64_t bases[] = {0, uint64_t{3} << 40, (uint64_t{1} << 40) - 512};
  for (int step = 0; step < 40000; step++) {
    const uint64_t first = bases[random() % 3] + random() % 20000;
    const uint64_t count = random() % 8 == 0 ? random() % 300 : 1 + random() % 6;
    if (step % 10000 == 9999) {
      born.clear();
      model.clear();
    } else if (random() % 3) {
      born.note(first, count);
      for (uint64_t b = first; b < first + count; b++) model.insert(b);
    } else {
      ASSERT_EQ(parts(born, first, count), modelParts(model, first, count)) << step;
    }
  }
}

// Past its bound nothing more is noted, a run whole or not at all, until a
// clear; what was noted before stays.
TEST(BornBlocks, StopsNotingAtItsBound) {
  IOBornBlocks born;
  for (uint64_t chunk = 0; chunk < kIOMostBornChunks; chunk++) born.note(chunk * 64, 1);
  EXPECT_EQ(born.chunks(), kIOMostBornChunks);
  born.note(uint64_t{1} << 30, 1);
  born.note(64, 200);  // crosses chunks not yet held
  EXPECT_EQ(parts(born, uint64_t{1} << 30, 1), Runs{});
  EXPECT_EQ(parts(born, 64, 200), (Runs{{64, 1}, {128, 1}, {192, 1}, {256, 1}}));
  born.clear();
  born.note(uint64_t{1} << 30, 1);
  EXPECT_EQ(parts(born, uint64_t{1} << 30, 1), (Runs{{uint64_t{1} << 30, 1}}));
}

}  // namespace
