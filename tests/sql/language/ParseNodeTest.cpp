/*
 * Tests the zone memory and the tree nodes that the parser builds on. Nodes are cut from a chain
 * of blocks, with il1Zone as the newest and previous leading back to the oldest, and they go away
 * with their blocks, by a reset or a release, not one at a time. Many tests count words exactly,
 * because the word count of a node shows how many slots it has. The rest covers the kind tables,
 * the dump text, and identifiers made from stored rows, for which a fixture replaces the global
 * row services and puts them back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "QVDecimal.h"

namespace {

// Owns the blocks of one test. The destructor walks the chain from il1Zone to the oldest block, so
// the pointer must lead to a live chain when the test ends. Tests that set no zone rely on the
// first node to make one.
struct Zones : QVNodeZones {
  ~Zones() { il1ReleaseZone(il1Zone, nullptr); }
};

// Counts from the newest block back to the oldest; a null block gives 0.
uint32_t chainLength(IL1Zone* block) {
  uint32_t n = 0;
  for (; block != nullptr; block = block->previous) ++n;
  return n;
}

// A capacity of 0 asks for the default of 2048 words. A request that does not fit in the rest of
// the current block goes to a new one: with 10 of 16 words taken, 7 more do not fit in the 6 left.
// The new block has 1024 words, or the request plus 1024 if that is too few, as in 1025 + 1024 =
// 2049.
TEST(ParseNodeZone, FirstBlockAndGrowth) {
  IL1Zone* block = il1AllocZone(0);
  EXPECT_EQ(block->capacity, 2048u);
  EXPECT_EQ(block->used, 0u);
  EXPECT_EQ(block->previous, nullptr);
  // This block was never put into a Zones object, so it has to be released by hand.
  il1ReleaseZone(block, nullptr);

  Zones zones;
  zones.il1Zone = il1AllocZone(16);
  il1AllocWords(&zones, 10);
  IL1Zone* first = zones.il1Zone;
  il1AllocWords(&zones, 7);  // 6 free: a 1024-word block is chained
  ASSERT_NE(zones.il1Zone, first);
  EXPECT_EQ(zones.il1Zone->capacity, 1024u);
  EXPECT_EQ(zones.il1Zone->previous, first);
  EXPECT_EQ(zones.il1Zone->used, 7u);
  il1AllocWords(&zones, 1025);  // above 1024: n + 1024
  EXPECT_EQ(zones.il1Zone->capacity, 2049u);
  EXPECT_EQ(chainLength(zones.il1Zone), 3u);
}

// A mark records the point to go back to: the reset frees the blocks chained later, clears the
// words used after the mark and keeps those before it. Here 4 words of the node and 4 of the mark
// survive. The request for 3000 words exceeds 1024 and makes a block of 3000 + 1024 = 4024.
TEST(ParseNodeZone, MarkBigAllocationAndReset) {
  Zones zones;
  zones.il1Zone = il1AllocZone(0);
  IL1Zone* marked = zones.il1Zone;
  il1Make2(&zones, 51, 1, 2);  // a node that must survive
  il1SetMark(&zones);
  ASSERT_NE(zones.il1Mark, nullptr);
  EXPECT_EQ(il1Kind(zones.il1Mark), IL1KindMark);
  EXPECT_EQ(il1WordCount(zones.il1Mark), 4u);
  const uint32_t markCount = marked->used;
  EXPECT_EQ(markCount, 8u);  // node and mark

  IL1Atom* scratch = il1MakeN(&zones, 7, 5);
  // Filling the slots leaves something to clear; with zeros in them the check after the reset
  // would pass even if nothing was cleared.
  for (int i = 1; i <= 5; ++i) il1SetChild(scratch, i, 0x5A5A);
  uint64_t* big = static_cast<uint64_t*>(il1AllocWords(&zones, 3000));
  ASSERT_NE(zones.il1Zone, marked);
  EXPECT_EQ(zones.il1Zone->capacity, 4024u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(big[i], 0u);

  EXPECT_EQ(il1ResetZone(&zones), marked);
  EXPECT_EQ(zones.il1Zone, marked);
  EXPECT_EQ(chainLength(zones.il1Zone), 1u);
  EXPECT_EQ(marked->used, markCount);
  const uint64_t* storage = il1ZoneStorage(marked);
  // The check runs to the end of the block and not just over the scratch node, since later nodes
  // are cut from this memory and count on zeros.
  for (uint32_t i = markCount; i < marked->capacity; ++i) ASSERT_EQ(storage[i], 0u) << i;
  // This node takes the words the scratch node had. Its slots are not set here and still have to
  // read 0.
  IL1Atom* next = il1MakeN(&zones, 9, 5);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(il1SlotValue(next, i), 0);
  // The node made before the mark lies at the start of the storage and has to keep its first slot.
  EXPECT_EQ(il1SlotValue(reinterpret_cast<IL1Atom*>(il1ZoneStorage(marked)), 1), 1);
}

// The first node takes 6 of the 8 words, so the second one has to chain a block, which the reset
// then frees. The oldest block comes back empty and cleared. A reset with no zone at all answers
// null.
TEST(ParseNodeZone, ResetWithoutMarkKeepsOnlyTheOldestBlock) {
  Zones zones;
  EXPECT_EQ(il1ResetZone(&zones), nullptr);
  zones.il1Zone = il1AllocZone(8);
  IL1Zone* oldest = zones.il1Zone;
  il1Make4(&zones, 31, 1, 2, 3, 4);  // 6 words
  il1Make4(&zones, 31, 1, 2, 3, 4);  // chains
  EXPECT_EQ(il1ResetZone(&zones), oldest);
  EXPECT_EQ(oldest->used, 0u);
  EXPECT_EQ(il1ZoneStorage(oldest)[0], 0u);
}

TEST(ParseNodeZone, ReleaseStopsAtUntil) {
  Zones zones;
  zones.il1Zone = il1AllocZone(4);
  IL1Zone* first = zones.il1Zone;
  // The block of 4 words cannot hold this request, and the new block of 1024 has only 24 left for
  // the next, so each call chains a block.
  il1AllocWords(&zones, 1000);
  il1AllocWords(&zones, 1000);
  EXPECT_EQ(chainLength(zones.il1Zone), 3u);
  EXPECT_EQ(il1ReleaseZone(zones.il1Zone, first), first);
  // Release is given blocks and not the Zones object, so the pointer has to be moved back by hand;
  // the destructor would otherwise walk freed blocks.
  zones.il1Zone = first;
  EXPECT_EQ(chainLength(first), 1u);
}

// The accessors answer for null, so an optional child can be passed on without a check. The kind
// given for null, 333, has the name Unknown node in the kind table.
TEST(ParseNodes, NullAnswers) {
  EXPECT_EQ(il1Kind(nullptr), 333);
  EXPECT_EQ(il1ListLength(nullptr), 0u);
  EXPECT_EQ(il1ListItem(nullptr), nullptr);
  EXPECT_EQ(il1ListNext(nullptr), nullptr);
  EXPECT_EQ(il1FirstSlotValue(nullptr), 0);
  EXPECT_EQ(il1NodeText(nullptr), nullptr);
  EXPECT_EQ(il1SlotString(nullptr, 1), nullptr);
  EXPECT_EQ(il1BitStringBytes(nullptr), nullptr);
}

// A node takes two words more than it has slots, and slots are counted from 1. The array is
// ordered by slot count, so made[n] has n slots, and slot i was given the value i.
TEST(ParseNodes, ConstructorsFillWordCountKindAndSlots) {
  Zones zones;
  IL1Atom* made[] = {
      il1Make0(&zones, 171),
      il1Make1(&zones, 30, 1),
      il1Make2(&zones, 31, 1, 2),
      il1Make3(&zones, 38, 1, 2, 3),
      il1Make4(&zones, 37, 1, 2, 3, 4),
      il1Make5(&zones, 121, 1, 2, 3, 4, 5),
      il1Make6(&zones, 125, 1, 2, 3, 4, 5, 6),
      il1Make7(&zones, 212, 1, 2, 3, 4, 5, 6, 7),
      il1Make8(&zones, 9, 1, 2, 3, 4, 5, 6, 7, 8),
  };
  for (int n = 0; n <= 8; ++n) {
    EXPECT_EQ(il1WordCount(made[n]), uint32_t(n + 2));
    for (int i = 1; i <= n; ++i) EXPECT_EQ(il1SlotValue(made[n], i), i);
  }
  EXPECT_EQ(il1Kind(made[0]), 171);
  // Negative integers come back signed; a node and a text come back as references.
  IL1Atom* child = il1Make0(&zones, 171);
  IL1Atom* node = il1Make3(&zones, 26, -1, child, "t");
  EXPECT_EQ(il1FirstSlotValue(node), -1);
  EXPECT_EQ(il1Child(node, 2), child);
  il1SetFirstSlot(node, 61);
  EXPECT_EQ(il1SlotValue(node, 1), 61);
  il1SetKind(node, 27);
  EXPECT_EQ(il1Kind(node), 27);
}

// il1SetNext returns the cell it attached, so a list can be extended from the result. In a string
// node slot 1 refers to the character set, here the identifier a.
TEST(ParseNodes, ListsAndTexts) {
  Zones zones;
  IL1Atom* a = il1MakeIdentifier(&zones, nullptr, "A");
  IL1Atom* b = il1MakeString(&zones, a, "bee");
  IL1Atom* list = il1MakeList(&zones, a);
  IL1Atom* second = il1MakeList(&zones, b);
  EXPECT_EQ(il1SetNext(list, second), second);
  EXPECT_EQ(il1ListNext(list), second);
  EXPECT_EQ(il1ListLength(list), 2u);
  EXPECT_EQ(il1ListItem(il1ListNext(list)), b);
  EXPECT_STREQ(il1NameText(a), "A");
  EXPECT_STREQ(il1NodeText(b), "bee");
  EXPECT_EQ(il1Child(b, 1), a);
  IL1Atom* holder = il1Make2(&zones, 85, a, b);
  EXPECT_STREQ(il1SlotName(holder, 1), "A");
  EXPECT_STREQ(il1SlotString(holder, 2), "bee");
  // An empty slot answers null, whereas a string node made from a null text answers an empty text.
  il1SetChild(holder, 2, nullptr);
  EXPECT_EQ(il1SlotString(holder, 2), nullptr);
  EXPECT_STREQ(il1NodeText(il1MakeString(&zones, nullptr, nullptr)), "");
}

TEST(ParseNodes, StringCopyTakesWholeWords) {
  const struct {
    const char* text;
    uint32_t textWords;
  } cases[] = {{"", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefg", 2}, {"abcdefgh", 3}};
  for (const auto& c : cases) {
    Zones zones;
    // The zone is made beforehand so that used counts this one string and nothing else.
    zones.il1Zone = il1AllocZone(0);
    char text[16];
    std::strcpy(text, c.text);
    IL1Atom* node = il1MakeString(&zones, nullptr, text);
    // The text takes length / 4 + 1 words, the division rounding down, which leaves room for the
    // terminator: abcd takes 4 / 4 + 1 = 2, and with the 4 words of the node 6 are used.
    EXPECT_EQ(zones.il1Zone->used, c.textWords + 4) << c.text;
    text[0] = 'X';  // the node holds a copy
    EXPECT_STREQ(il1NodeText(node), c.text);
  }
}

// Digits fill a byte from its highest bit, and a last partial byte is padded with zeros: 111100001
// becomes F0 80 and hex Ab1 becomes AB 10. A node takes 3 words and one more for each begun group
// of 4 bytes, so 5 bytes take 3 + 2 = 5.
TEST(ParseNodes, BitStrings) {
  const struct {
    bool hex;
    const char* digits;
    std::vector<uint8_t> bytes;
    uint32_t words;
  } cases[] = {
      {false, "101", {0xA0}, 4},
      {false, "111100001", {0xF0, 0x80}, 4},
      {false, "", {}, 3},
      {false, "1x1", {0xA0}, 4},  // any other character leaves its bit 0
      {false, "101010101010101010101010101010101", {0xAA, 0xAA, 0xAA, 0xAA, 0x80}, 5},
      {true, "Ab1", {0xAB, 0x10}, 4},
      {true, "deadBEEF01", {0xDE, 0xAD, 0xBE, 0xEF, 0x01}, 5},
      {true, "f", {0xF0}, 4},
  };
  for (const auto& c : cases) {
    Zones zones;
    const uint32_t n = static_cast<uint32_t>(std::strlen(c.digits));
    IL1Atom* node = c.hex ? il1MakeBitStringFromHex(&zones, c.digits, n) : il1MakeBitString(&zones, c.digits, n);
    EXPECT_EQ(il1Kind(node), IL1KindBitString);
    EXPECT_EQ(il1WordCount(node), c.words) << c.digits;
    // Slot 1 counts bytes, not digits, so 101 and 1 hex digit both give 1. The exact number of
    // bits cannot be had from this node.
    EXPECT_EQ(uint32_t(il1FirstSlotValue(node)), c.bytes.size()) << c.digits;
    EXPECT_EQ(std::vector<uint8_t>(il1BitStringBytes(node), il1BitStringBytes(node) + c.bytes.size()), c.bytes)
        << c.digits;
  }
}

// The decimal lies in the node itself from slot 3 on, not behind a reference, so the node has 9
// words with a value and 5 without. A table reference comes with three or four slots; for the
// short form the sample accessor has to answer null instead of reading past the node.
TEST(ParseNodes, ValueLiteralsAndTableReferences) {
  Zones zones;
  QVDecimal value{};
  int digits = 0;
  qvdecConvertFromString(&value, "123.45", &digits);
  IL1Atom* exact = il1MakeValueLiteral(&zones, 4, 8, 3, &value);
  EXPECT_EQ(il1WordCount(exact), 9u);
  QVDecimal back{};
  std::memcpy(&back, il1SlotAddress(exact, 3), sizeof back);
  EXPECT_EQ(std::memcmp(&back, &value, sizeof back), 0);
  IL1Atom* empty = il1MakeValueLiteral(&zones, 4, 8, 0, nullptr);
  EXPECT_EQ(il1WordCount(empty), 5u);
  EXPECT_EQ(il1SlotValue(empty, 3), 0);

  IL1Atom* sample = il1Make2(&zones, 310, 1, nullptr);
  EXPECT_EQ(il1TableReferenceSample(il1Make4(&zones, 163, nullptr, nullptr, nullptr, sample)), sample);
  EXPECT_EQ(il1TableReferenceSample(il1Make3(&zones, 163, nullptr, nullptr, nullptr)), nullptr);
}

// The target needs room for the whole word count of the node, here 2 + 3 = 5 words.
TEST(ParseNodes, CopyNodeInto) {
  Zones zones;
  IL1Atom* node = il1Make3(&zones, 38, 1, -2, 3);
  uint64_t copy[5] = {};
  EXPECT_EQ(il1CopyNodeInto(copy, node), copy);
  EXPECT_EQ(std::memcmp(copy, node, sizeof copy), 0);
}

// A signature has a letter for each slot, such as n for a node, i for an integer and t for a type
// that the dump shows by name. Numbers outside the table, such as -1 and 1000, get an answer as
// well. A kind without a name may still have a signature: 219 is an Unknown node with nni.
TEST(ParseNodes, KindTable) {
  const struct {
    int kind;
    const char* name;
    const char* signature;
  } cases[] = {
      {0, "NULL", "t"},          {29, "CAST", "tnn"},        {46, "||", "tnn"},
      {72, "Unknown node", "?"}, {79, "LocalTimeZone", ""},  {171, "COMMIT", ""},
      {179, "List", "nn"},       {181, "BitString", "ix"},   {258, "Unknown node", "?"},
      {311, "|", "tnn"},         {332, "CIRCA literal", "tnn"}, {333, "Unknown node", "?"},
      {-1, "Unknown node", "?"}, {1000, "Unknown node", "?"},
      // Slots the parser fills with nodes are all "n".
      {11, "YearMonthLiteral", "tyyiiin"}, {60, "OVERLAPS", "tnn"}, {81, "TimeWithTimeZone", "tnn"},
      {102, "CREATE USER", "nn"},  {217, "CREATE FUNCTION", "nnnnn"}, {218, "CREATE PROCEDURE", "nnnn"},
      {219, "Unknown node", "nni"}, {260, "ADD INDEX", "nnnniinnnnnn"}, {319, "Unknown node", "nn"},
      {320, "Unknown node", "n"},   {326, "Unknown node", "nn"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(il1KindName(c.kind), c.name) << c.kind;
    EXPECT_STREQ(il1KindSignatureOf(c.kind), c.signature) << c.kind;
  }
  Zones zones;
  EXPECT_STREQ(il1KindSignature(il1Make0(&zones, 171)), "");
  EXPECT_STREQ(il1KindSignature(nullptr), "?");
}

// The mapping is no plain offset: 47 to 52 give 0, 5, 1, 4, 2 and 3. Numbers that are no parse
// kind, such as -5, answer 0.
TEST(ParseNodes, CheckedKindOfParseKind) {
  const int pairs[][2] = {{47, 0},   {49, 1},   {51, 2},   {52, 3},   {50, 4},   {48, 5},   {233, 6},
                          {234, 7},  {235, 8},  {86, 221}, {88, 95},  {89, 98},  {90, 97},  {91, 99},
                          {92, 222}, {97, 104}, {99, 105}, {100, 171}, {101, 175}, {123, 121},
                          {124, 122}, {125, 123}, {217, 288}, {218, 289}, {288, 100}, {327, 372},
                          {39, 0},   {171, 0},  {333, 0},  {-5, 0}};
  for (const auto& p : pairs) EXPECT_EQ(il2KindOfIl1Kind(p[0]), p[1]) << p[0];
}

// Dump lines with every address replaced by "@".
std::vector<std::string> dump(const IL1Atom* node, int indent) {
  std::vector<std::string> lines;
  // The callback captures nothing and gets the vector through the sink pointer. The pattern takes
  // exactly 16 hex digits, so a shorter number such as 0xff stays visible in the expected lines.
  il1DumpTo(node, indent, [](void* sink, const char* line) {
    static const std::regex address("(0x)?[0-9a-f]{16}");
    static_cast<std::vector<std::string>*>(sink)->push_back(std::regex_replace(line, address, "@"));
  }, &lines);
  return lines;
}

// A line gives address, kind and word count, name and slots, and children stand three spaces
// deeper. Later cells of a list get no line of their own; their items follow at the depth of the
// first item. Type code -1 is shown as UNKNOWN.
TEST(ParseNodeDump, HeaderItemsAndIndentation) {
  Zones zones;
  EXPECT_EQ(dump(il1Make0(&zones, 171), 0), std::vector<std::string>{"@ [171, 2] COMMIT"});
  EXPECT_EQ(dump(nullptr, 2), std::vector<std::string>{"  NULL"});

  QVDecimal value{};
  int digits = 0;
  qvdecConvertFromString(&value, "-12.5", &digits);
  IL1Atom* literal = il1MakeValueLiteral(&zones, 4, 8, 0xFF, &value);
  IL1Atom* name = il1MakeIdentifier(&zones, nullptr, "COL");
  IL1Atom* cast = il1Make3(&zones, 29, 2, literal, nullptr);
  IL1Atom* sum = il1Make3(&zones, 39, -1, cast, name);
  IL1Atom* list = il1MakeList(&zones, sum);
  // The dump prints bytes in groups of four without leading zeros: 0A0B0C0D becomes a0b0c0d, and
  // the last byte, padded to 0E000000, becomes e000000.
  il1SetNext(list, il1MakeList(&zones, il1MakeBitStringFromHex(&zones, "0A0B0C0D0E", 10)));
  IL1Atom* interval = il1Make5(&zones, 10, 18, 5, 3, -7, nullptr);
  IL1Atom* overlaps = il1Make3(&zones, 60, 1, nullptr, nullptr);
  il1SetNext(il1ListNext(list), il1MakeList(&zones, interval));
  il1SetNext(il1ListNext(il1ListNext(list)), il1MakeList(&zones, overlaps));
  const std::vector<std::string> expected = {
      "@ [179, 4] List: @, @",
      "   @ [ 39, 5] +: UNKNOWN, @, @",
      "      @ [ 29, 5] CAST: INTEGER, @, NULL",
      "         @ [  4, 9] ExactLiteral: DECIMAL, 0xff, -12.5",
      "      @ [ 82, 4] Identifier: NULL, COL",
      "   @ [181, 5] BitString: 5, a0b0c0de000000",
      "   @ [ 10, 7] YearMonthLiteral: INTERVAL, SECOND, HOUR, -7, NULL",
      "   @ [ 60, 5] OVERLAPS: BOOLEAN, NULL, NULL",
  };
  EXPECT_EQ(dump(list, 0), expected);
  // The indent is capped at 64 spaces.
  EXPECT_EQ(dump(il1Make0(&zones, 172), 100), std::vector<std::string>{std::string(64, ' ') + "@ [172, 2] ROLLBACK"});
}

// Three slots make 5 words, and the dump has to stop after them; a fourth slot would lie beyond
// this node.
TEST(ParseNodeDump, FiveWordTableReferenceHasNoSampleSlot) {
  Zones zones;
  IL1Atom* ref = il1Make3(&zones, 163, il1MakeIdentifier(&zones, nullptr, "T"), nullptr, nullptr);
  const std::vector<std::string> expected = {"@ [163, 5] TableReference: @, NULL, NULL",
                                             "   @ [ 82, 4] Identifier: NULL, T"};
  EXPECT_EQ(dump(ref, 0), expected);
}

}  // namespace

namespace {

// A stored row of the fake: column i is texts[i], null for NULL.
struct FakeRow {
  std::vector<const char*> texts;
};

// The row services are global, so the fixture saves them before each test and restores them
// afterwards, even when a test has changed them in between.
struct RowServicesFixture : ::testing::Test {
  // Static, because the service lambdas capture nothing and could not reach a member. A deque
  // keeps its elements in place as it grows, so pointers handed out earlier stay valid.
  static std::deque<std::string>& arena() {
    static std::deque<std::string> strings;
    return strings;
  }
  void SetUp() override {
    saved = il1RowServices;
    // The length is one less than the text, so the last character stands for a byte that follows
    // the column's value. Each text in a row therefore needs at least one character. For a null
    // column the length is left untouched.
    il1RowServices.qvtGetColumnValue = [](const void* row, int column, uint32_t* length) -> const void* {
      const char* text = static_cast<const FakeRow*>(row)->texts[size_t(column)];
      if (text != nullptr) *length = static_cast<uint32_t>(std::strlen(text) - 1);  // names are not terminated
      return text;
    };
    il1RowServices.qvszAlloc = [](QVNodeZones*, size_t n) -> void* {
      // Filled with a visible character and not with zeros, so that a copy without its own
      // terminator is noticed.
      arena().emplace_back(n, '#');
      return arena().back().data();
    };
  }
  void TearDown() override { il1RowServices = saved; }
  IL1RowServices saved{};
};

// Column 3 is NAMEX with a reported length of 4, so the identifier must be NAME. A copy that
// ignored the length and looked for a terminator would take the X along.
TEST_F(RowServicesFixture, IdentifierFromRowCopiesTheColumnTerminated) {
  Zones zones;
  FakeRow row{{"0", nullptr, "X", "NAMEX"}};
  IL1Atom* name = il1IdentifierFromRow(&zones, &row, 3);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(il1Kind(name), IL1KindIdentifier);
  EXPECT_EQ(il1Child(name, 1), nullptr);
  EXPECT_STREQ(il1NameText(name), "NAME");
  EXPECT_EQ(il1IdentifierFromRow(&zones, &row, 1), nullptr);  // NULL value
  EXPECT_EQ(il1IdentifierFromRow(&zones, nullptr, 3), nullptr);
  il1RowServices.qvszAlloc = nullptr;  // a missing service answers null, never a guess
  EXPECT_EQ(il1IdentifierFromRow(&zones, &row, 3), nullptr);
}

}  // namespace
