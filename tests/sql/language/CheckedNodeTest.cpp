/*
 * Tests how IL2 nodes are taken from chained blocks of 64-bit words, how a mark and a reset give
 * those words back, and how builders and accessors lay out a node. Each test hangs its blocks on
 * its own Zones object, which also carries the mark and the shared Boolean type node. Expected
 * sizes are in words: a builder with n slots makes a node of n + 2 words, and slots count from 1.
 * Block capacities and free pointers depend on the exact order of the allocations before each
 * check.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "IL2Atom.h"
#include "KSZone.h"
#include "QVDecimal.h"

namespace {

// Releases the test's blocks at scope exit, also when an ASSERT returns early. Tests that never
// set il2Zone rely on the first node allocation to make a block.
struct Zones : QVNodeZones {
  ~Zones() { il2ReleaseZone(il2Zone, nullptr); }
};

uint32_t chainLength(IL2Zone* block) {
  uint32_t n = 0;
  for (; block != nullptr; block = block->prevZone) ++n;
  return n;
}

TEST(CheckedNodeZone, BlocksAndGrowth) {
  Zones zones;
  zones.il2Zone = il2AllocZone(0);
  EXPECT_EQ(zones.il2Zone->capacity, 2048u);
  EXPECT_EQ(zones.il2Zone->memZone, nullptr);
  IL2Zone* first = zones.il2Zone;

  IL2Atom* big = allocNode(&zones, 1500, 7);  // 2048 - 0 is enough
  EXPECT_EQ(zones.il2Zone, first);
  // Only 548 of 2048 words are left, so a second block is linked in front. Its spare 1024 words
  // take the small node that follows: freePtr 1500 + 3 = 1503.
  allocNode(&zones, 1500, 7);  // chains 1500 + 1024
  EXPECT_EQ(zones.il2Zone->capacity, 2524u);
  IL2Atom* small = il2Make1(&zones, 8, 1);
  EXPECT_EQ(zones.il2Zone->freePtr, 1503u);
  EXPECT_EQ(il2WordCount(big), 1500u);
  EXPECT_EQ(il2Kind(small), 8);

  allocNode(&zones, 1100, 9);  // 1021 free: a 1024-word block cannot hold it, n + 1024
  EXPECT_EQ(zones.il2Zone->capacity, 2124u);
  il2AllocWords(&zones, 1500);  // words without header: exactly n when they do not fit
  EXPECT_EQ(zones.il2Zone->capacity, 1500u);
  // Zero words fit even in the block just filled, so no fifth block appears.
  il2AllocWords(&zones, 0);
  EXPECT_EQ(zones.il2Zone->capacity, 1500u);
  EXPECT_EQ(chainLength(zones.il2Zone), 4u);
}

TEST(CheckedNodeZone, MemoryZoneIsInherited) {
  KSZone* memory = ksZoneCreate("IL2Test", 65536, 65536, 16384);
  {
    // The inner scope makes the Zones destructor run before ksZoneRelease: the blocks came from
    // memory and must go back while it still exists.
    Zones zones;
    zones.il2Zone = il2AllocZoneIn(memory, 16);
    // 100 words do not fit in 16, so a second block is chained. The call does not name memory; the
    // new block has to take it over from the one before.
    allocNode(&zones, 100, 1);
    ASSERT_EQ(chainLength(zones.il2Zone), 2u);
    EXPECT_EQ(zones.il2Zone->memZone, memory);
    il2SetMark(&zones);
    allocNode(&zones, 3000, 1);
    EXPECT_EQ(zones.il2Zone->memZone, memory);
    il2ResetZone(&zones);  // frees into the memory zone
    EXPECT_EQ(chainLength(zones.il2Zone), 2u);
  }
  ksZoneRelease(memory);
}

TEST(CheckedNodeZone, MarkAndReset) {
  Zones zones;
  EXPECT_EQ(il2ResetZone(&zones), nullptr);
  zones.il2Zone = il2AllocZone(10);
  IL2Atom* keep = il2Make1(&zones, 5, 42);  // 3 words: 7 free
  il2SetMark(&zones);
  IL2Zone* marked = zones.il2Zone;
  // The mark is itself a node, of kind 0 and four words, taken from the block like any other:
  // freePtr goes from 3 to 7.
  EXPECT_EQ(il2Kind(zones.il2Mark), 0);
  EXPECT_EQ(il2WordCount(zones.il2Mark), 4u);
  EXPECT_EQ(marked->freePtr, 7u);
  il2Make1(&zones, 6, 43);
  allocNode(&zones, 3000, 1);
  // The node of kind 6 filled the block and the 3000 words opened another. The reset drops that
  // second block and puts freePtr back just past the mark, so keep, which lies before the mark, is
  // untouched.
  EXPECT_EQ(il2ResetZone(&zones), marked);
  EXPECT_EQ(zones.il2Zone, marked);
  EXPECT_EQ(chainLength(marked), 1u);
  EXPECT_EQ(marked->freePtr, 7u);
  for (uint32_t i = 7; i < marked->capacity; ++i) EXPECT_EQ(il2ZoneStorage(marked)[i], 0u);
  EXPECT_EQ(il2SlotInt(keep, 1), 42);

  // A mark with fewer than 4 free words goes to a new 1024-word block.
  il2AllocWords(&zones, 2);
  // The two words above bring freePtr to 9 of 10, leaving one.
  il2SetMark(&zones);
  EXPECT_EQ(zones.il2Zone->capacity, 1024u);
  EXPECT_EQ(zones.il2Zone->freePtr, 4u);
}

TEST(CheckedNodeZone, BooleanTypeNodeIsSharedUntilResetPastIt) {
  Zones zones;
  zones.il2Zone = il2AllocZone(0);
  il2SetMark(&zones);
  IL2Atom* a = il2MakeBooleanNode(&zones, 51, 1, 2);
  IL2Atom* b = il2MakeBooleanNode(&zones, 52, 3, 4);
  EXPECT_EQ(il2WordCount(a), 5u);
  ASSERT_NE(zones.booleanType, nullptr);
  // Slot 1 holds the type; the last two arguments go to slots 2 and 3. Both nodes point at one
  // type node, whose single slot holds type code 1.
  EXPECT_EQ(il2Slot(a, 1), zones.booleanType);
  EXPECT_EQ(il2Slot(b, 1), zones.booleanType);
  EXPECT_EQ(il2TypeCode(zones.booleanType), 1);
  EXPECT_EQ(il2WordCount(zones.booleanType), 3u);
  EXPECT_EQ(il2ExprTypeCode(b), 1);
  EXPECT_EQ(il2SlotInt(b, 3), 4);

  il2ResetZone(&zones);  // the node was made after the mark
  // The cached pointer has to be cleared along with its words, or the next Boolean node would
  // point into space already given back.
  EXPECT_EQ(zones.booleanType, nullptr);
  IL2Atom* c = il2MakeBooleanNode(&zones, 51, 0, 0);
  EXPECT_EQ(il2TypeCode(il2Slot(c, 1)), 1);

  // Made before a mark, it survives the reset.
  Zones kept;
  kept.il2Zone = il2AllocZone(0);
  il2MakeBooleanNode(&kept, 51, 0, 0);
  IL2Atom* type = kept.booleanType;
  il2SetMark(&kept);
  il2ResetZone(&kept);
  EXPECT_EQ(kept.booleanType, type);
}

TEST(CheckedNodes, NullAnswers) {
  EXPECT_EQ(il2Kind(nullptr), 0);
  // 50 is the answer when there is no type: for a null node, and in the last check for a node
  // whose slot 1 is null.
  EXPECT_EQ(il2TypeCode(nullptr), 50);
  EXPECT_EQ(il2ExprTypeCode(nullptr), 50);
  EXPECT_EQ(il2ListCount(nullptr), 0);
  EXPECT_EQ(il2ListItem(nullptr, 0), nullptr);
  EXPECT_EQ(il2Slot(nullptr, 1), nullptr);
  EXPECT_EQ(il2SecondSlot(nullptr), nullptr);
  EXPECT_EQ(il2StringText(nullptr), nullptr);
  EXPECT_EQ(il2SlotStringText(nullptr, 1), nullptr);
  Zones zones;
  EXPECT_EQ(il2CopyNode(&zones, nullptr), nullptr);
  EXPECT_EQ(il2ExprTypeCode(il2Make1(&zones, 39, nullptr)), 50);
}

TEST(CheckedNodes, Constructors) {
  Zones zones;
  // Index n holds the node with n slots, so one loop can check its size and that slot i holds i.
  IL2Atom* made[] = {il2Make0(&zones, 1),
                     il2Make1(&zones, 1, 1),
                     il2Make2(&zones, 1, 1, 2),
                     il2Make3(&zones, 1, 1, 2, 3),
                     il2Make4(&zones, 1, 1, 2, 3, 4),
                     il2Make5(&zones, 1, 1, 2, 3, 4, 5),
                     il2Make6(&zones, 1, 1, 2, 3, 4, 5, 6),
                     il2Make7(&zones, 1, 1, 2, 3, 4, 5, 6, 7),
                     il2Make8(&zones, 1, 1, 2, 3, 4, 5, 6, 7, 8)};
  for (int n = 0; n <= 8; ++n) {
    EXPECT_EQ(il2WordCount(made[n]), uint32_t(n + 2));
    for (int i = 1; i <= n; ++i) EXPECT_EQ(il2SlotInt(made[n], i), i);
  }
  // Six arguments leave slot 7 at 0. The column descriptor below likewise has more slots than
  // arguments: nine, so 9 + 2 = 11 words.
  IL2Atom* seven = il2MakeSevenSlot(&zones, 70, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(il2WordCount(seven), 9u);
  EXPECT_EQ(il2SlotInt(seven, 6), 6);
  EXPECT_EQ(il2SlotInt(seven, 7), 0);
  IL2Atom* column = il2MakeColumnDescr(&zones, 32, 1, 2, 3, 4, 5, -6);
  EXPECT_EQ(il2WordCount(column), 11u);
  EXPECT_EQ(il2SlotInt(column, 6), -6);
  EXPECT_EQ(il2SlotInt(column, 9), 0);
  IL2Atom* copy = il2CopyNode(&zones, column);
  EXPECT_NE(copy, column);
  EXPECT_EQ(std::memcmp(copy, column, 11 * sizeof(uint64_t)), 0);
  EXPECT_EQ(il2WordCount(il2MakeN(&zones, 3, 5)), 7u);

  QVDecimal value{};
  int digits = 0;
  qvdecConvertFromString(&value, "7.25", &digits);
  IL2Atom* type = il2Make1(&zones, IL2KindType, 8);
  IL2Atom* withValue = il2MakeValueNode(&zones, 90, type, &value);
  EXPECT_EQ(il2WordCount(withValue), 8u);
  EXPECT_EQ(il2ExprTypeCode(withValue), 8);
  // The decimal lies inside the node from slot 2 on, which is why a null value gives a node of 4
  // words and not 8.
  EXPECT_EQ(std::memcmp(il2SlotAddress(withValue, 2), &value, sizeof value), 0);
  EXPECT_EQ(il2WordCount(il2MakeValueNode(&zones, 90, type, nullptr)), 4u);

  const uint8_t bits[] = {0xA5};
  IL2Atom* bitValue = il2MakeBitValue(&zones, 1, bits);
  EXPECT_EQ(il2Kind(bitValue), IL2KindBitValue);
  EXPECT_EQ(il2SlotInt(bitValue, 1), 1);
  // Slot 2 keeps the caller's pointer, not a copy of the bits, so the array must live as long as
  // the node is read.
  EXPECT_EQ(il2SlotPtr(bitValue, 2), bits);
  il2SetKind(bitValue, 3);
  il2SetSlot(bitValue, 1, 9);
  EXPECT_EQ(il2Kind(bitValue), 3);
  EXPECT_EQ(il2SlotInt(bitValue, 1), 9);
}

TEST(CheckedNodes, Strings) {
  Zones zones;
  const char text[] = "abcdefg";
  IL2Atom* ref = il2MakeStringRef(&zones, text);
  EXPECT_EQ(il2WordCount(ref), 3u);
  EXPECT_EQ(il2StringText(ref), text);
  // The sizes fit length / 4 + 4, rounded down: length 3 gives 4 words, 4 gives 5 and 8 gives 6.
  const struct {
    const char* text;
    uint32_t words;
  } cases[] = {{"", 4}, {"abc", 4}, {"abcd", 5}, {"abcdefgh", 6}};
  for (const auto& c : cases) {
    IL2Atom* copy = il2MakeStringFromText(&zones, c.text);
    EXPECT_EQ(il2Kind(copy), IL2KindString);
    EXPECT_EQ(il2WordCount(copy), c.words) << c.text;
    EXPECT_STREQ(il2StringText(copy), c.text);
    EXPECT_EQ(static_cast<const void*>(il2StringText(copy)), static_cast<const void*>(il2SlotAddress(copy, 2)));
  }
  // The length cuts the text and a NUL follows it; a null text gives an empty string whatever the
  // length.
  EXPECT_STREQ(il2StringText(il2MakeString(&zones, "xyz!", 3)), "xyz");
  EXPECT_STREQ(il2StringText(il2MakeString(&zones, nullptr, 5)), "");
  EXPECT_STREQ(il2StringText(il2MakeStringFromText(&zones, nullptr)), "");
  IL2Atom* holder = il2Make2(&zones, 9, il2MakeStringFromText(&zones, "n"), nullptr);
  EXPECT_STREQ(il2SlotStringText(holder, 1), "n");
  EXPECT_EQ(il2SlotStringText(holder, 2), nullptr);
}

TEST(CheckedNodes, Lists) {
  Zones zones;
  IL2Atom* items[3] = {il2Make0(&zones, 10), il2Make0(&zones, 11), il2Make0(&zones, 12)};
  // Removal changes a list in place, so the second round of checks needs a fresh one. Item i,
  // counted from 0, sits in slot i + 1.
  auto makeList = [&] {
    IL2Atom* list = il2MakeList(&zones, 3);
    for (int i = 0; i < 3; ++i) il2SetListItem(list, i, items[i]);
    return list;
  };
  IL2Atom* list = makeList();
  EXPECT_EQ(il2Kind(list), IL2KindList);
  EXPECT_EQ(il2ListCount(list), 3);
  EXPECT_EQ(il2ListItem(list, 2), items[2]);
  EXPECT_EQ(il2ListItem(list, 3), nullptr);
  EXPECT_EQ(il2ListItem(list, -1), nullptr);

  il2RemoveListItem(list, 2);
  EXPECT_EQ(il2ListCount(list), 2);
  EXPECT_EQ(il2SlotAddress(list, 3)[0], 0u);  // the freed last word
  EXPECT_EQ(il2ListItem(list, 1), items[1]);

  list = makeList();
  il2RemoveListItem(list, 0);
  EXPECT_EQ(il2ListCount(list), 2);
  EXPECT_EQ(il2ListItem(list, 0), items[1]);
  EXPECT_EQ(il2ListItem(list, 1), items[2]);
  il2RemoveListItem(list, 2);  // outside: nothing
  il2RemoveListItem(list, -1);
  EXPECT_EQ(il2ListCount(list), 2);
  // With item 0 gone the rest moved down one place, so items[2] is now item 1, in slot 2.
  EXPECT_EQ(il2SecondSlot(list), items[2]);
}

TEST(CheckedNodes, CommutedComparison) {
  // Codes 0 and 5 change places, as do 1 and 4, while 2 and 3 map to themselves. Any code tried
  // outside 0 to 5 answers 2.
  const int pairs[][2] = {{0, 5}, {1, 4}, {2, 2}, {3, 3}, {4, 1}, {5, 0}, {6, 2}, {-1, 2}, {99, 2}};
  for (const auto& p : pairs) EXPECT_EQ(il2CommutedComparison(p[0]), p[1]) << p[0];
}

}  // namespace
