#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CollationFixture.h"
#include "QVCharacters.h"
#include "QVCollations.h"
#include "QVTestSupport.h"

using qvtest::CollationRow;
using qvtest::CollationTest;
using qvtest::WeightFile;

namespace {

struct Case {
  int32_t id;
  std::string a, b;
  int sign;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    int32_t r = qvcolmStringCompare(c.id, c.a.data(), c.a.size(), c.b.data(), c.b.size());
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << "collation " << c.id << ": \"" << c.a << "\" vs \"" << c.b << "\"";
    int32_t back = qvcolmStringCompare(c.id, c.b.data(), c.b.size(), c.a.data(), c.a.size());
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << "collation " << c.id << " swapped";
  }
}

const std::string kNul("a\0", 2);

TEST_F(CollationTest, BeforeLoadingEveryIdUsesTheIdentifierRule) {
  expectCases({{0, "B", "AA", -1}, {5, "abc", "ABC", 0}, {-1, "abc", "abd", -1}, {QVCOLM_IDENTIFIER_RULE, "", "", 0}});
  EXPECT_EQ(qvcolmCount(), 0u);
  EXPECT_EQ(qvcolmCompareChar(3, 'a', 'A'), 0);
}

TEST_F(CollationTest, OrdinalPaddingReverseAndIdMapping) {
  ASSERT_TRUE(load({{0, "ORDINAL"},
                    {1, "ORDINAL", "NO PAD"},
                    {2, "REVERSE", "PAD SPACE", "", QVCOLM_NULL_ID, 0},
                    {3, "REVERSE", "PAD SPACE", "", QVCOLM_NULL_ID, 2},
                    {4, "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 2}}));
  expectCases({
      {0, "abc", "abc  ", 0},
      {0, "abc", "abc\t", 1},  // a tab is below the pad character
      {0, kNul, "a ", 0},      // a NUL counts as a space
      {0, "abc", "abd", -1},
      {0, "abc", "ABC", 1},
      {0, "", "", 0},
      {0, "\xC3\xA9", "f", 1},  // é after f by code point
      {0, "abcdefghij\xC3\xA9", "abcdefghijf", 1},
      {0, std::string("abcdefgh\0", 9), "abcdefgh ", 0},
      {0, "abcdefghijklmnop", "abcdefghijklmnoq", -1},
      {1, "abc", "abc ", -1},
      {1, "abc", "abc", 0},
      {1, kNul, "a", 1},
      {2, "abc", "abd", 1},
      {2, "abc", "abc\t", -1},
      {2, "abc", "abc  ", 0},
      {3, "abc", "abd", -1},  // REVERSE of REVERSE orders as its root
      {4, "abc", "abd", 1},   // INHERITED takes the reversed order
      {-1, "abc", "abd", -1},
      {QVCOLM_NULL_ID, "abc", "abc\t", 1},
      {QVCOLM_IDENTIFIER_RULE, "B", "AA", -1},
      {QVCOLM_IDENTIFIER_RULE, "abc", "ABC", 0},
  });
  EXPECT_EQ(qvcolmCompareChar(-1, 'a', 'b'), -1);
  EXPECT_EQ(qvcolmCompareChar(2, 'a', 'b'), 1);
  EXPECT_EQ(qvcolmCompareChar(0, 0, ' '), -1);  // no NUL rule for single characters
}

// With a NUL counting as 0 in the padded tail but as a space in the walk,
// x = y and y = z while x > z.
TEST_F(CollationTest, PaddedTailCountsNulAsSpace) {
  ASSERT_TRUE(load({{0, "ORDINAL"}}));
  const std::string x = "a", y("a\0\x01", 3), z = "a \x01";
  EXPECT_EQ(compare(0, y, z), 0);
  EXPECT_EQ(compare(0, x, z), 1);
  EXPECT_EQ(compare(0, x, y), 1);
  EXPECT_EQ(compare(0, y, x), -1);
}

TEST_F(CollationTest, LoadedTableHasEmptySlotsAndInstallGrowsIt) {
  ASSERT_TRUE(load({{0, "ORDINAL"}, {3, "ORDINAL", "NO PAD"}, {1, "ORDINAL"}}));
  EXPECT_EQ(qvcolmCount(), 4u);
  EXPECT_NE(qvcolmEntry(0), nullptr);
  EXPECT_NE(qvcolmEntry(1), nullptr);
  EXPECT_EQ(qvcolmEntry(2), nullptr);
  EXPECT_EQ(qvcolmEntry(3)->pad, 0);
  install({7, "REVERSE", "PAD SPACE", "", QVCOLM_NULL_ID, 3});
  EXPECT_EQ(qvcolmCount(), 8u);
  EXPECT_EQ(qvcolmEntry(5), nullptr);
  EXPECT_EQ(qvcolmEntry(7)->direction, -1);
  // A second load does nothing.
  fake_.rows.clear();
  EXPECT_TRUE(qvcolmInitialize(nullptr));
  EXPECT_EQ(qvcolmCount(), 8u);
  // An id that names no entry orders as ordinal PAD SPACE.
  EXPECT_EQ(compare(2, "abc", "abc "), 0);
  EXPECT_EQ(compare(99, "a", "b"), -1);
  // Shut down, every id is back to the identifier rule; loading works again.
  qvcolmShutdown();
  EXPECT_EQ(qvcolmCount(), 0u);
  EXPECT_EQ(qvcolmEntry(0), nullptr);
  EXPECT_EQ(compare(0, "abc", "ABC"), 0);
  EXPECT_TRUE(load({{2, "ORDINAL"}}));
  EXPECT_EQ(qvcolmCount(), 3u);
  EXPECT_EQ(compare(2, "abc", "ABC"), 1);
}

TEST_F(CollationTest, CatalogueThatCannotBeOpenedLeavesNoTable) {
  fake_.openFails = true;
  EXPECT_FALSE(qvcolmInitialize(nullptr));
  EXPECT_EQ(qvcolmCount(), 0u);
  EXPECT_EQ(compare(0, "B", "AA"), -1);
  qvcolmSetCatalogue(nullptr);
  auto child = qvtest::RunInChild([] { qvcolmInitialize(nullptr); });
  EXPECT_EQ(qvtest::LogLines(child), std::vector<std::string>{"Collations are not loaded: no catalogue access is set"});
}

// Derived collations made at run time are resolved as at loading: before,
// they answered "-direction" for every pair, so a = a failed.
TEST_F(CollationTest, InstalledDerivedCollationsAreResolved) {
  writeWeights("fold", qvtest::CaseFolding());
  ASSERT_TRUE(load({{0, "ORDINAL"}, {1, "EXTERNAL", "PAD SPACE", "fold"}}));
  install({2, "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 1});
  install({3, "REVERSE", "NO PAD", "", QVCOLM_NULL_ID, 1});
  expectCases({{2, "abc", "abc", 0}, {2, "abc", "ABC", 0}, {2, "abc", "ABD", -1},
               {3, "abc", "abc", 0}, {3, "abc", "ABD", 1}, {3, "abc", "ABC ", 1}});
  // Replacing the base re-resolves the collations over it.
  install({1, "ORDINAL"});
  expectCases({{2, "abc", "ABC", 1}, {3, "abc", "ABC", -1}});
  // A base made after its dependant: the dependant follows it.
  install({5, "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 6});
  install({6, "EXTERNAL", "PAD SPACE", "fold"});
  expectCases({{5, "abc", "ABC", 0}});
}

TEST_F(CollationTest, WeightTableBelowInsideAndAboveTheDirectTable) {
  WeightFile w;
  w.limit = 0x2000;
  w.overflow = 4;  // room for the four pairs above D
  w.pairs = {{'b', 'a'}, {0x0100, 0x0041}, {0x0300, 0x0062}, {0x1000, 0x0063}, {0x3000, 0x0041}};
  writeWeights("w", w);
  ASSERT_TRUE(load({{0, "ORDINAL"}, {1, "EXTERNAL", "PAD SPACE", "w"}}));
  const QVCollationEntry* e = qvcolmEntry(1);
  ASSERT_EQ(e->kind, QVCOLM_WEIGHTS);
  EXPECT_EQ(e->directCount, 256);
  EXPECT_EQ(e->limit, 0x2000);
  struct {
    uint32_t c, weight;
  } weights[] = {
      {'a', 'a'},      {'b', 'a'},       // direct slot
      {0x100, 0x41},   {0x300, 0x62},    {0x1000, 0x63},  // overflow pairs
      {0x200, 0x200},  {0x1001, 0x1001},  // no pair: itself
      {0x3000, 0x3000},  // at or above the limit: itself, whatever the pairs say
      {0xFFFF, 0xFFFF},
  };
  for (const auto& c : weights) EXPECT_EQ(qvcolmWeight(1, c.c), c.weight) << std::hex << c.c;
  EXPECT_EQ(qvcolmWeight(-1, 'b'), uint32_t('b'));
  EXPECT_EQ(qvcolmCompareChar(1, 'a', 'b'), 0);
  EXPECT_EQ(qvcolmCompareChar(1, 0x100, 'A'), 0);
  expectCases({{1, "ab", "ba", 0}, {1, "\xC4\x80", "A", 0}, {1, "\xE1\x80\x80", "\xE1\x80\x81", -1}, {0, "ab", "ba", -1}});
}

TEST_F(CollationTest, PadCharacterOfTheWeightFile) {
  WeightFile w;
  w.pad = '.';
  writeWeights("dots", w);
  ASSERT_TRUE(load({{0, "EXTERNAL", "PAD SPACE", "dots"}}));
  expectCases({{0, "ab", "ab..", 0}, {0, "ab", "ab  ", 1}, {0, "ab", "ab//", -1}});
}

struct BadFile {
  const char* name;
  std::string bytes;  // written under the name "bad" unless empty
  std::string rowFile;
  std::string line;   // the one log line, "%s" standing for the path
};

// Every refused file logs one line and leaves an ordinal collation.
TEST_F(CollationTest, RefusedWeightFilesLogOneLineAndOrderAsOrdinal) {
  WeightFile tooMany;
  tooMany.direct = 256;
  tooMany.overflow = 1;
  tooMany.pairs = {{0x100, 1}, {0x101, 2}, {0x102, 3}};  // 3 pairs above D, room for 1
  WeightFile descending;
  descending.overflow = 2;
  descending.pairs = {{0x200, 1}, {0x100, 2}};
  WeightFile shortPairs;
  shortPairs.pairs = {{'a', 'b'}};
  shortPairs.pairCountOverride = 2;
  const BadFile cases[] = {
      {"missing", "", "absent", "Could not open %s: No such file or directory"},
      {"empty", std::string(), "bad", "Improper contents of: %s"},
      {"17 bytes", std::string(17, '\0'), "bad", "Improper contents of: %s"},
      {"pairs cut short", shortPairs.bytes(), "bad", "Improper contents of: %s"},
      {"more pairs above D than room", tooMany.bytes(), "bad", "Improper contents of: %s"},
      {"pairs above D descending", descending.bytes(), "bad", "Improper contents of: %s"},
      {"name with a folder", "", "../fold", "Improper collation file name: ../fold"},
      {"name with a slash", "", "x/y", "Improper collation file name: x/y"},
      {"name too long", "", std::string(300, 'x'), "Improper collation file name: " + std::string(255, 'x')},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    qvcolmShutdown();
    remove(collationFile("bad").c_str());
    if (c.rowFile == "bad") writeFile(collationFile("bad"), c.bytes);
    std::string path = collationFile(c.rowFile);
    std::string line = c.line;
    size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, path);
    fake_.rows = {{0, "EXTERNAL", "PAD SPACE", c.rowFile}};
    auto child = qvtest::RunInChild([] {
      if (!qvcolmInitialize(nullptr)) _exit(3);
      if (qvcolmEntry(0)->kind != QVCOLM_ORDINAL) _exit(4);
    });
    EXPECT_TRUE(child.exitedWith(0)) << child.status;
    EXPECT_EQ(qvtest::LogLines(child), std::vector<std::string>{line});
    ASSERT_TRUE(load(fake_.rows));
    EXPECT_EQ(compare(0, "ab", "ba"), -1);
    EXPECT_EQ(compare(0, "ab", "ab  "), 0);
  }
}

// A base chain that loops or names nothing used to hang or crash the open.
TEST_F(CollationTest, BrokenBaseChainsFallBackToOrdinal) {
  fake_.rows = {{0, "ORDINAL"},
                {1, "REVERSE", "PAD SPACE", "", QVCOLM_NULL_ID, 2},
                {2, "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 1},
                {3, "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 3},
                {4, "REVERSE", "PAD SPACE", "", QVCOLM_NULL_ID, 40}};
  auto child = qvtest::RunInChild([] {
    if (!qvcolmInitialize(nullptr)) _exit(3);
  });
  EXPECT_TRUE(child.exitedWith(0));
  EXPECT_EQ(qvtest::LogLines(child), (std::vector<std::string>{
                                 "Collation 1: its base collations form a loop; ordinal order is used",
                                 "Collation 2: its base collations form a loop; ordinal order is used",
                                 "Collation 3: its base collations form a loop; ordinal order is used",
                                 "Collation 4: base collation 40 does not exist; ordinal order is used",
                             }));
  ASSERT_TRUE(load(fake_.rows));
  expectCases({{1, "a", "b", 1}, {2, "a", "b", -1}, {3, "a", "a", 0}, {4, "a", "b", 1}});
  // A chain that comes to loop only at run time.
  install({5, "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 5});
  expectCases({{5, "a", "b", -1}, {5, "a", "a", 0}});
}

// Translates x to a, drops "-", and turns ß into "ss".
uint32_t fakeTranslate(int32_t translationId, uint32_t c, uint32_t* single, const uint16_t** units) {
  static const uint16_t ss[] = {'s', 's'};
  if (translationId != 9) return *single = c, 1;
  if (c == 'x') return *single = 'a', 1;
  if (c == '-') return 0;
  if (c == 0xDF) return *units = ss, 2;
  *single = c;
  return 1;
}

// Translation collations used to answer "-direction" for every pair.
TEST_F(CollationTest, TranslationCollationsTranslateThenUseTheirBase) {
  const QVCollationTranslator translator = {fakeTranslate};
  qvcolmSetTranslator(&translator);
  writeWeights("fold", qvtest::CaseFolding());
  ASSERT_TRUE(load({{0, "ORDINAL"},
                    {1, "EXTERNAL", "PAD SPACE", "fold"},
                    {2, "TRANSLATION", "PAD SPACE", "", 9, 0},
                    {3, "TRANSLATION", "PAD SPACE", "", 9, 1},
                    {4, "REVERSE", "PAD SPACE", "", QVCOLM_NULL_ID, 3}}));
  EXPECT_EQ(qvcolmEntry(2)->kind, QVCOLM_TRANSLATION);
  EXPECT_EQ(qvcolmEntry(4)->kind, QVCOLM_TRANSLATION);
  expectCases({
      {2, "abc", "abc", 0},
      {2, "xbc", "abc", 0},
      {2, "a-b", "ab", 0},
      {2, "stra\xC3\x9F" "e", "strasse", 0},
      {2, "abc", "ABC", 1},
      {2, "b", "x", 1},
      {3, "xBC", "abc", 0},  // translated, then folded by the base's weights
      {3, "abd", "ABC", 1},
      {4, "abd", "ABC", -1},
      {4, "xbc", "abc", 0},
  });
  EXPECT_EQ(qvcolmCompareChar(3, 'x', 'A'), 0);
  EXPECT_EQ(qvcolmWeight(3, 'x'), uint32_t('A'));
  // Made at run time, the same.
  install({5, "TRANSLATION", "NO PAD", "", 9, 0});
  expectCases({{5, "x", "a", 0}, {5, "a", "a ", -1}});
}

// Comparisons read the table without a lock while installs replace entries
// and grow the table; a version that was freed under them shows up here
// under the address sanitizer.
TEST_F(CollationTest, ComparisonsRunWhileCollationsAreInstalled) {
  writeWeights("fold", qvtest::CaseFolding());
  ASSERT_TRUE(load({{0, "ORDINAL"},
                    {1, "EXTERNAL", "PAD SPACE", "fold"},
                    {2, "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 1},
                    {3, "EXTERNAL", "PAD SPACE", "fold"}}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // Long texts keep a comparison on one entry while installs replace it.
  const std::string lower(20000, 'a'), upper(20000, 'A');
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++)
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        for (int32_t id = 0; id < 40; id++)
          if (compare(id, "Same text", "Same text") != 0) wrong++;
        if (compare(1 + 2 * (i % 2), lower, upper) != 0) wrong++;
        if (compare(2, lower, upper) != 0) wrong++;
      }
    });
  for (int round = 0; round < 200; round++) {
    install({1 + 2 * (round % 2), "EXTERNAL", "PAD SPACE", "fold"});
    install({4 + round % 30, round % 3 ? "REVERSE" : "INHERITED", "PAD SPACE", "", QVCOLM_NULL_ID, 1});
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(qvcolmCount(), 34u);
}

}  // namespace
