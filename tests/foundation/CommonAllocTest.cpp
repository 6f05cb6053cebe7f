/*
 * Checks the allocation trace, a text file that gets one line for each allocation, reallocation
 * and free once debugging is on and the file is open. Each test runs its allocations in a child
 * process, so the debug flag and the open trace stay out of other tests, and the parent reads the
 * file afterwards. Blocks are identified by an index given at allocation and kept until they are
 * freed, even when a reallocation moves them.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KSFile.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVTestSupport.h"

using qvtest::RunInChild;
using qvtest::TempDir;

namespace {

// Gives an empty string when the file cannot be opened, so a trace that was never made shows up as
// a failed comparison.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Zero-padded to 16 digits, the way the trace writes addresses; null becomes 0x followed by 16
// zeros.
std::string hex(const void* address) {
  char text[32];
  snprintf(text, sizeof text, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(address));
  return text;
}

// Children print what they expect the trace to hold; the parent compares.
TEST(AllocationTrace, LineFormats) {
  TempDir dir;
  std::string path = dir.file("Alloc.Stuff");
  auto result = RunInChild([&] {
    QVCommonOpenAllocationTrace(path.c_str());  // debug flag off: nothing
    if (ksfExists(path.c_str())) _exit(1);
    QVCommonSetDebug(1);
    // Allocated before the trace is open, so it gets no index and is not counted. Its free is
    // logged with index -1, which prints as -0001, and the count of live blocks stays at 1.
    void* before = QVCommonMalloc(8, "early");
    QVCommonOpenAllocationTrace(path.c_str());
    void* a = QVCommonCalloc(3, 4, "QVChar*5");
    void* b = QVCommonMalloc(10, "QVPrint");
    // A reallocation keeps the index of the block, here 1, and logs the new address before the old
    // one.
    void* c = QVCommonRealloc(b, 32, "grown");
    QVCommonFree(a);
    QVCommonFree(before);
    QVCommonFree(nullptr);
    // Reallocating null counts as a new allocation and is logged with an M line and the next
    // index, while freeing null above writes nothing.
    void* d = QVCommonRealloc(nullptr, 5, "fresh");
    QVCommonAllocationSnapshot("After frees");
    QVCommonFree(c);
    QVCommonFree(d);
    void* e = QVCommonMalloc(1, "gone");
    if (QVCommonRealloc(e, 0, "gone") != nullptr) _exit(2);  // size 0 frees
    // The printed lines follow the order of the trace. The calloc of 3 items of 4 bytes appears as
    // size 000012, with 000001 as the count of live blocks.
    printf("A000000 %s 000001 000012 QVChar*5\n", hex(a).c_str());
    printf("M000001 %s 000002 000010 QVPrint\n", hex(b).c_str());
    printf("R000001 %s %s 0x00000020 grown\n", hex(c).c_str(), hex(b).c_str());
    printf(" D00000 %s 000001\n", hex(a).c_str());
    printf(" D-0001 %s 000001\n", hex(before).c_str());
    printf("M000002 %s 000002 000005 fresh\n", hex(d).c_str());
    printf("After frees\nS000001 %s\nS000002 %s\n", hex(c).c_str(), hex(d).c_str());
    printf(" D00001 %s 000001\n", hex(c).c_str());
    printf(" D00002 %s 000000\n", hex(d).c_str());
    printf("M000003 %s 000001 000001 gone\n", hex(e).c_str());
    printf("R000003 %s %s 0x00000000 gone\n", hex(nullptr).c_str(), hex(e).c_str());
    // Only the heading is expected, which shows that reallocating to size 0 also took block 3 off
    // the list of live blocks.
    QVCommonAllocationSnapshot("Empty");
    printf("Empty\n");
  });
  ASSERT_TRUE(result.exitedWith(0)) << result.status;
  EXPECT_EQ(readAll(path), result.out);
}

TEST(AllocationTrace, ThreadsKeepIndexesAndCountsApart) {
  TempDir dir;
  std::string path = dir.file("trace");
  constexpr int kThreads = 4, kRounds = 2000;
  auto result = RunInChild([&] {
    QVCommonSetDebug(1);
    QVCommonOpenAllocationTrace(path.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([t] {
        // Each thread tags its blocks with its own name, so a line that
        // credits another thread's index is seen.
        std::string tag = "t" + std::to_string(t);
        for (int i = 0; i < kRounds; i++) {
          void* block = QVCommonMalloc(16, tag.c_str());
          block = QVCommonRealloc(block, 48, tag.c_str());
          QVCommonFree(block);
        }
      });
    for (auto& thread : threads) thread.join();
  });
  ASSERT_TRUE(result.exitedWith(0)) << result.status;
  std::istringstream lines(readAll(path));
  std::string line;
  struct Block {
    std::string tag;
    unsigned long long address;
  };
  // Keyed by index because the allocator may hand out an address again after a free, so an address
  // alone does not identify a block.
  std::map<long, Block> blocks;  // index -> its tag and current address
  // lastAlive starts at -1 so that a trace without lines cannot pass the final check for 0.
  int allocations = 0, frees = 0, lastAlive = -1, wrong = 0;
  long expectedIndex = 0;
  while (std::getline(lines, line)) {
    long index = 0;
    int alive = 0;
    unsigned long long address = 0, old = 0;
    char tag[16] = "";
    if (line[0] == 'M') {
      ASSERT_EQ(sscanf(line.c_str(), "M%ld %llx %d %*d %15s", &index, &address, &alive, tag), 4) << line;
      // Holds only if taking an index and writing its line are one step; if another thread could
      // write in between, the numbers would appear out of order.
      EXPECT_EQ(index, expectedIndex++) << "indexes follow the order of lines";
      EXPECT_TRUE(blocks.emplace(index, Block{tag, address}).second);
      allocations++;
    } else if (line[0] == ' ') {
      ASSERT_EQ(sscanf(line.c_str(), " D%ld %llx %d", &index, &address, &alive), 3) << line;
      auto found = blocks.find(index);
      ASSERT_NE(found, blocks.end()) << line;
      if (found->second.address != address) wrong++;
      // Dropping the index makes a second free or a later reallocation of it fail at the look-up.
      blocks.erase(found);
      frees++;
    } else {
      ASSERT_EQ(line[0], 'R') << line;
      ASSERT_EQ(sscanf(line.c_str(), "R%ld %llx %llx %*x %15s", &index, &address, &old, tag), 4) << line;
      auto found = blocks.find(index);
      ASSERT_NE(found, blocks.end()) << line;
      if (found->second.tag != tag || found->second.address != old) wrong++;
      found->second.address = address;
      // R lines carry no count of live blocks, so the checks below are skipped; otherwise alive
      // would be 0 here and overwrite the last real count.
      continue;
    }
    EXPECT_GE(alive, 0);
    lastAlive = alive;
  }
  EXPECT_EQ(wrong, 0) << "lines that name another block's index";
  EXPECT_EQ(allocations, kThreads * kRounds);
  EXPECT_EQ(frees, kThreads * kRounds);
  EXPECT_EQ(lastAlive, 0);
}

TEST(AllocationTrace, UnopenableFileLeavesTracingOff) {
  TempDir dir;
  auto result = RunInChild([&] {
    QVCommonSetDebug(1);
    // The folder "missing" does not exist and opening a trace does not create it.
    QVCommonOpenAllocationTrace(dir.file("missing/trace").c_str());
    QVCommonFree(QVCommonMalloc(4, "x"));
    std::string second = dir.file("second");
    QVCommonOpenAllocationTrace(second.c_str());  // the first attempt opened nothing
    QVCommonFree(QVCommonMalloc(4, "x"));
    QVCommonOpenAllocationTrace(dir.file("third").c_str());  // already open: ignored
  });
  ASSERT_TRUE(result.exitedWith(0));
  // The numbering starts at 0 in the second file, so the block allocated after the failed attempt
  // used up no index.
  EXPECT_EQ(readAll(dir.file("second")).substr(0, 8), "M000000 ");
  EXPECT_FALSE(ksfExists(dir.file("third").c_str()));
}

}  // namespace
