/*
 * Checks how a 64-bit block index is packed, taken apart, stored and guarded against misuse. The
 * expected values show the layout from the top: 8 bits of size code, 16 of partition, the access
 * flag at bit 39, then the block number below it. Pure value checks run in the test process, while
 * calls that log or abort run in a child whose exit and error output are examined.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "IOBlockIndex.h"
#include "QVTestSupport.h"

using qvtest::ChildResult;
using qvtest::RunInChild;

namespace {

// Cuts after the first "] ", so log lines compare equal whatever process number precedes it; a
// line without that mark comes back whole.
std::string afterPid(const std::string& line) {
  size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

TEST(BlockIndex, NilPassesThroughBothMakers) {
  EXPECT_EQ(makeDataIndex(IONilIndex), IONilIndex);
  EXPECT_EQ(makeAccessIndex(IONilIndex), IONilIndex);
  // Nil is the flag bit clear with all 39 block bits below it set, so both makers must
  // special-case it to return it unchanged.
  EXPECT_EQ(indexHighWord(IONilIndex), 0x7Fu);
  EXPECT_EQ(indexLowWord(IONilIndex), 0xFFFFFFFFu);
}

TEST(BlockIndex, FieldsSurviveTheAccessFlag) {
  const uint64_t block = (1ull << 34) + 16;
  const IOBlockIndex data = makeIndex(3, block);
  // Partition 3 sits 8 bits up in the high word (0x300), and 1 << 34 leaves 4 there once the low
  // 32 bits are split off.
  EXPECT_EQ(indexHighWord(data), 0x304u);
  EXPECT_EQ(indexLowWord(data), 16u);
  const IOBlockIndex access = makeAccessIndex(data);
  EXPECT_EQ(access ^ data, 1ull << 39) << "only bit 7 of the high word changes";
  EXPECT_EQ(makeDataIndex(access), data);
  for (IOBlockIndex index : {data, access}) {
    EXPECT_EQ(indexPartition(index), 3);
    EXPECT_EQ(indexBlock(index), block);
    EXPECT_EQ(indexSizeCode(index), 0);
  }
  EXPECT_TRUE(isAccessIndex(access));
  EXPECT_FALSE(isDataIndex(access));
  EXPECT_TRUE(isDataIndex(data));

  // A size code rides in the top byte; stripping removes it and the flag.
  const IOBlockIndex sized = setIndexSizeCode(access, 0xA5);
  EXPECT_EQ(indexSizeCode(sized), 0xA5);
  EXPECT_EQ(indexPartition(sized), 3);
  EXPECT_EQ(indexBlock(sized), block);
  EXPECT_EQ(stripIndex(sized), data);
  // The highest partition and block number do not run into each other.
  const IOBlockIndex top = makeIndex(0xFFFF, IOMaxBlockNumber - 1);
  EXPECT_EQ(indexPartition(top), 0xFFFF);
  EXPECT_EQ(indexBlock(top), IOMaxBlockNumber - 1);
  EXPECT_FALSE(isAccessIndex(top));
}

TEST(BlockIndex, NilWithTheAccessFlagIsNotNil) {
  // 0xFF is nil's 0x7F plus the flag 0x80. Nil is matched as a whole value, so one extra bit, or a
  // size code as below, makes it an ordinary index.
  const IOBlockIndex flagged = indexFromWords(0xFF, 0xFFFFFFFF);
  EXPECT_FALSE(isNilIndex(flagged));
  EXPECT_TRUE(isAccessIndex(flagged));
  EXPECT_FALSE(isNilIndex(setIndexSizeCode(IONilIndex, 1)));
}

TEST(BlockIndex, Superblocks) {
  struct Case {
    IOBlockIndex index;
    bool superblock;
  };
  // Blocks 0 to 7 of partition 0 count, whatever the flag or size code. Block (1 << 32) + 1 has
  // low word 1, so it catches a test that ignores the block's high bits.
  const Case cases[] = {
      {makeIndex(0, 0), true},
      {makeIndex(0, 7), true},
      {makeAccessIndex(makeIndex(0, 7)), true},
      {setIndexSizeCode(makeIndex(0, 3), 9), true},
      {makeIndex(0, 8), false},
      {makeIndex(1, 0), false},
      {makeIndex(0, (1ull << 32) + 1), false},
      {IONilIndex, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(isSuperblockIndex(c.index), c.superblock);
  }
}

TEST(BlockIndex, BlockCountForSize) {
  struct Case {
    uint64_t length;
    uint64_t blocks;
  };
  // Lengths round up to 512-byte blocks: 513 gives 2. The two largest lengths would wrap to a tiny
  // count if 511 were added in 32 or 64 bits before dividing.
  const Case cases[] = {
      {0, 0}, {1, 1}, {512, 1}, {513, 2}, {0xFFFFFFFFull, 0x800000},
      {0xFFFFFFFFFFFFFFFFull, 0x80000000000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(blockCountForSize(c.length), c.blocks);
  }
}

TEST(BlockIndex, StoredFormIsBigEndianHighWordFirst) {
  unsigned char bytes[8];
  ioStoreIndex(bytes, setIndexSizeCode(makeAccessIndex(makeIndex(0x1234, 0x56789ABCDEull)), 0x0F));
  // 0xD6 is the block's top byte 0x56 with the access flag 0x80 set.
  const unsigned char expected[8] = {0x0F, 0x12, 0x34, 0xD6, 0x78, 0x9A, 0xBC, 0xDE};
  EXPECT_EQ(0, memcmp(bytes, expected, 8));
  EXPECT_EQ(ioLoadIndex(bytes), indexFromWords(0x0F1234D6, 0x789ABCDE));
}

TEST(BlockIndex, ZeroAndNilMisuse) {
  struct Case {
    const char* text;
    std::function<void()> body;
  };
  const Case fatal[] = {
      {"makeDataIndex(0)", [] { makeDataIndex(0); }},
      {"makeAccessIndex(0)", [] { makeAccessIndex(0); }},
      {"isDataIndex(0)", [] { isDataIndex(0); }},
      {"isDataIndex(IONilIndex)", [] { isDataIndex(IONilIndex); }},
      {"isAccessIndex(IONilIndex)", [] { isAccessIndex(IONilIndex); }},
  };
  for (const Case& c : fatal) {
    SCOPED_TRACE(c.text);
    // The body aborts its process, so it needs a child for the loop to reach the next case.
    ChildResult result = RunInChild(c.body);
    EXPECT_TRUE(result.killedBy(SIGABRT));
    auto lines = result.errLines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(afterPid(lines[0]), std::string("Bug check: ") + c.text);
  }

  // The one forgiving case: a log line, the answer false, the process goes on.
  ChildResult result = RunInChild([] {
    // Exit code 3 marks a true answer, so the exit code 0 expected below proves both survival and
    // false.
    if (isAccessIndex(0)) _exit(3);
  });
  EXPECT_TRUE(result.exitedWith(0));
  auto lines = result.errLines();
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_EQ(afterPid(lines[0]), "isAccessIndex(0)");
}

}  // namespace
