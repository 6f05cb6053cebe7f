/*
 * Checks that a statement tree of IL1Atom nodes survives being packed into one block of big-endian
 * 32-bit words and unpacked again. A block has three header words, the used count, the capacity
 * and a third that is 0 here, then nodes and texts that refer to each other by word offset from
 * the header's end. The root sits at offset 0, so a 0 in a node slot means null. Trees are built
 * in a Zones object, packed, and judged by exact bytes, by the unpacked tree or by packing it
 * again. Hand-damaged blocks go to il1UnpackStoredTree, which must answer null.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "KSByteOrder.h"
#include "QVCommonAlloc.h"
#include "QVDecimal.h"

namespace {

// Owns both zones for the length of a test. Trees and packed blocks made through it must not be
// used after it goes out of scope; a copy from il2MallocZone is separate and needs its own
// QVCommonFree.
struct Zones : QVNodeZones {
  ~Zones() {
    il1ReleaseZone(il1Zone, nullptr);
    il2ReleaseZone(il2Zone, nullptr);
  }
};

// Copies the block out of its zone, so that the bytes can still be compared after further packing
// or a zone reset.
std::vector<uint8_t> bytesOf(const uint8_t* block) { return {block, block + il1PackedSize(block)}; }

std::vector<uint32_t> wordsOf(const uint8_t* block) {
  std::vector<uint32_t> words;
  // Stepping by whole words never reads past the end, because a block's size is 12 + 4 * used
  // bytes and so a multiple of 4.
  for (size_t at = 0; at < il1PackedSize(block); at += 4) words.push_back(load_be32(block + at));
  return words;
}

// Writes expected blocks in the stored byte order whatever the host's order is, so the same word
// lists hold on each platform.
std::vector<uint8_t> be(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  size_t at = 0;
  for (uint32_t w : words) store_be32(&bytes[4 * at++], w);
  return bytes;
}

// A null tree packs to a null block, and the size, unpack and copy calls accept that null in turn,
// so an absent tree can go through the whole chain.
TEST(PackedTree, NullTree) {
  Zones zones;
  EXPECT_EQ(il1PackTree(&zones, nullptr), nullptr);
  EXPECT_EQ(il1PackedSize(nullptr), 0u);
  EXPECT_EQ(il1UnpackTree(&zones, nullptr), nullptr);
  EXPECT_EQ(il2MallocZone(&zones, nullptr), nullptr);
  EXPECT_EQ(il1PackedWords(nullptr), 0u);
}

TEST(PackedTree, ExactBytes) {
  Zones zones;
  // After the header (used 2, capacity 2, 0) comes the node: its word count 2, which includes the
  // count word itself, and its kind 171.
  EXPECT_EQ(bytesOf(il1PackTree(&zones, il1Make0(&zones, 171))), be({2, 2, 0, 2, 171}));

  // The identifier node takes words 0 to 3: count 4, kind 82, a null qualifier and text offset 4.
  // The text follows at word 4, which makes 5 used words and 12 + 20 = 32 bytes.
  std::vector<uint8_t> identifier = be({5, 5, 0, 4, 82, 0, 4});
  for (uint8_t b : std::initializer_list<uint8_t>{'a', 'b', 0, 0}) identifier.push_back(b);
  const uint8_t* packed = il1PackTree(&zones, il1MakeIdentifier(&zones, nullptr, "ab"));
  EXPECT_EQ(il1PackedSize(packed), 32u);
  EXPECT_EQ(bytesOf(packed), identifier);

  // A CAST over a literal (numbers, then the NUMERIC's stored image) and a
  // bit string (its bytes in order, zero-padded).
  QVDecimal value{};
  int digits = 0;
  qvdecConvertFromString(&value, "123.45", &digits);
  IL1Atom* literal = il1MakeValueLiteral(&zones, 4, 8, -3, &value);
  IL1Atom* bits = il1MakeBitStringFromHex(&zones, "0A0B0C0D0E", 10);
  IL1Atom* root = il1Make3(&zones, 29, 8, literal, bits);
  // The root has 5 words, so the literal starts at offset 5; the literal has 9 (count, kind, two
  // numbers, five words of decimal), so the bit string starts at 14. With its 5 words that gives
  // 19 used. The scale -3 appears as its 32-bit two's complement, 0xFFFFFFFD.
  std::vector<uint8_t> expected = be({19, 19, 0, 5, 29, 8, 5, 14, 9, 4, 8, 0xFFFFFFFD});
  uint8_t image[20];
  qvdecToBytes(&value, image);
  expected.insert(expected.end(), image, image + 20);
  // Count 5, kind 181 and the length 5 in bytes, not in hex digits or words. The five data bytes
  // round up to two words.
  const std::vector<uint8_t> tail = be({5, 181, 5});
  expected.insert(expected.end(), tail.begin(), tail.end());
  for (uint8_t b : {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0, 0, 0}) expected.push_back(b);
  EXPECT_EQ(bytesOf(il1PackTree(&zones, root)), expected);
}

TEST(PackedTree, EmptyValueLiteralIsFiveWords) {
  Zones zones;
  // Without a value the literal keeps one zero word in place of the five-word decimal, so its
  // count is 5 instead of 9. The word count is thus what tells the two forms apart when the block
  // is read back.
  const uint8_t* packed = il1PackTree(&zones, il1MakeValueLiteral(&zones, 4, 8, 0, nullptr));
  EXPECT_EQ(wordsOf(packed), (std::vector<uint32_t>{5, 5, 0, 5, 4, 8, 0, 0}));
  IL1Atom* back = il1UnpackTree(&zones, packed);
  EXPECT_EQ(il1WordCount(back), 5u);
  EXPECT_EQ(bytesOf(il1PackTree(&zones, back)), bytesOf(packed));
}

TEST(PackedTree, StringPadding) {
  const struct {
    const char* text;
    uint32_t words;
  } cases[] = {{"", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefg", 2}, {"abcdefgh", 3}};
  for (const auto& c : cases) {
    Zones zones;
    const uint8_t* packed = il1PackTree(&zones, il1MakeIdentifier(&zones, nullptr, c.text));
    // A text takes length / 4 + 1 words, so there is room for a terminator even when the length is
    // a multiple of 4: "abcd" needs 2 words, not 1.
    EXPECT_EQ(load_be32(packed), 4 + c.words) << c.text;
    // Skips the 12 header bytes and the four-word identifier node, behind which its text is
    // stored.
    const uint8_t* text = packed + 12 + 16;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)), c.text);
    for (size_t i = std::strlen(c.text); i < 4 * c.words; ++i) EXPECT_EQ(text[i], 0) << c.text;
  }
}

TEST(PackedTree, SharedNodeIsStoredOnceAndSharedAfterUnpacking) {
  Zones zones;
  IL1Atom* shared = il1Make3(&zones, 39, 2, il1MakeIdentifier(&zones, nullptr, "X"), nullptr);
  IL1Atom* root = il1Make3(&zones, 41, 2, shared, shared);
  const uint8_t* packed = il1PackTree(&zones, root);
  // root 5, shared 5, identifier 4, text 1
  EXPECT_EQ(load_be32(packed), 15u);
  EXPECT_EQ(load_be32(packed + 4), 15u);
  IL1Atom* back = il1UnpackTree(&zones, packed);
  ASSERT_NE(back, nullptr);
  // Compares addresses, not contents: two equal copies would also show "X" but would have lost the
  // sharing.
  EXPECT_EQ(il1Child(back, 2), il1Child(back, 3));
  EXPECT_STREQ(il1SlotName(il1Child(back, 2), 2), "X");

  // A text referred to from two slots is stored for each.
  const char* text = "same";
  IL1Atom* twice = il1Make2(&zones, 85, il1MakeIdentifier(&zones, nullptr, text),
                            il1MakeIdentifier(&zones, nullptr, text));
  EXPECT_EQ(load_be32(il1PackTree(&zones, twice)), 4u + 2 * (4 + 2));
}

TEST(PackedTree, SharedListItemReservesMoreThanItUses) {
  Zones zones;
  IL1Atom* item = il1Make3(&zones, 51, 1, il1MakeIdentifier(&zones, nullptr, "A"), nullptr);
  IL1Atom* list = il1MakeList(&zones, item);
  // The inner call returns the cell it has just linked, so the outer one appends to that cell and
  // the list gets three cells.
  il1SetNext(il1SetNext(list, il1MakeList(&zones, item)), il1MakeList(&zones, item));
  const uint8_t* packed = il1PackTree(&zones, list);
  const uint32_t used = load_be32(packed), capacity = load_be32(packed + 4);
  EXPECT_EQ(used, 3 * 4 + 5 + 4 + 1);
  // Each cell counts the item's own words again; its descendants once.
  EXPECT_EQ(capacity, 3 * (4 + 5) + 4 + 1);
  // The size follows the used count, 4 * 22 + 12 = 100 bytes, and not the capacity of 32 words, so
  // the reserved surplus is not copied or stored.
  EXPECT_EQ(il1PackedSize(packed), 4 * used + 12);
  IL1Atom* back = il1UnpackTree(&zones, packed);
  EXPECT_EQ(il1ListLength(back), 3u);
  EXPECT_EQ(il1ListItem(back), il1ListItem(il1ListNext(il1ListNext(back))));
}

TEST(PackedTree, RepackIsByteIdenticalAndMallocCopyOutlivesZones) {
  Zones zones;
  zones.il2Zone = il2AllocZone(0);
  // The mark is set before anything is packed, so that the il2ResetZone below drops the packed
  // block.
  il2SetMark(&zones);
  QVDecimal value{};
  int digits = 0;
  qvdecConvertFromString(&value, "-0.0025", &digits);
  IL1Atom* where = il1Make3(&zones, 47, 1, il1Make2(&zones, 170, nullptr, il1MakeIdentifier(&zones, nullptr, "C")),
                            il1MakeValueLiteral(&zones, 4, 8, 1, &value));
  IL1Atom* from = il1MakeList(&zones, il1Make4(&zones, 163, il1MakeIdentifier(&zones, nullptr, "T"), nullptr,
                                               nullptr, il1Make2(&zones, 310, 1, nullptr)));
  IL1Atom* select = il1Make8(&zones, 166, 61, nullptr, from, where, nullptr, nullptr, nullptr, nullptr);
  uint8_t* stored = il2MallocZone(&zones, il1PackTree(&zones, select));
  il2ResetZone(&zones);  // the zone's block is gone; the copy stays
  il1ResetZone(&zones);  // and so is the original tree

  IL1Atom* back = il1UnpackStoredTree(&zones, stored, il1PackedSize(stored));
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(il1SlotName(il1ListItem(il1Child(back, 3)), 1), "T");
  EXPECT_EQ(il1Kind(il1TableReferenceSample(il1ListItem(il1Child(back, 3)))), 310);
  // The literal's two numbers fill slots 1 and 2, so the decimal starts at slot 3. All of its
  // bytes are compared, which is stricter than comparing the numeric value.
  EXPECT_EQ(std::memcmp(il1SlotAddress(il1Child(il1Child(back, 4), 3), 3), &value, sizeof value), 0);
  EXPECT_EQ(bytesOf(il1PackTree(&zones, back)), bytesOf(stored));
  QVCommonFree(stored);
}

TEST(PackedTree, SlotsTheParserFillsAreCarried) {
  // kind, slots, the slots that hold nodes, as the productions build them.
  const struct {
    int kind;
    int slots;
    std::vector<int> nodes;
  } shapes[] = {
      {11, 7, {7}},                                   // year-month literal, text node
      {60, 3, {2, 3}},                                // OVERLAPS rows
      {81, 3, {2, 3}},                                // AT TIME ZONE
      {102, 2, {1, 2}},                               // CREATE USER ... DEFAULT SCHEMA
      {217, 5, {1, 2, 3, 4, 5}},                      // CREATE FUNCTION
      {218, 4, {1, 2, 3, 4}},                         // CREATE PROCEDURE
      {219, 3, {1, 2}},                               // routine parameter
      {260, 12, {1, 2, 3, 4, 7, 8, 9, 10, 11, 12}},   // full-text ADD INDEX
      {319, 2, {1, 2}},                               // stop words from a column
      {320, 1, {1}},                                  // stop words from values
      {326, 2, {1, 2}},                               // trigger UPDATE event
      {163, 3, {1, 2, 3}},                            // table reference without sample
      {163, 4, {1, 2, 3, 4}},
  };
  for (const auto& s : shapes) {
    Zones zones;
    IL1Atom* node = il1MakeN(&zones, s.kind, s.slots);
    for (int slot : s.nodes) il1SetChild(node, slot, il1MakeIdentifier(&zones, nullptr, "N"));
    // The block must not depend on the zone, since the tree it came from is released before it is
    // unpacked. A slot the packer took for a number would keep an address into that released zone.
    const uint8_t* stored = il2MallocZone(&zones, il1PackTree(&zones, node));
    il1ReleaseZone(zones.il1Zone, nullptr);  // the statement's zone is cut back
    // Clears the handle so that neither the unpacking nor the destructor works on the released
    // zone.
    zones.il1Zone = nullptr;
    IL1Atom* back = il1UnpackTree(&zones, stored);
    ASSERT_NE(back, nullptr) << s.kind;
    // The count word and the kind word come on top of the slots. Kind 163 is tried with 3 and 4
    // slots, so the count has to come from the node and not from its kind.
    EXPECT_EQ(il1WordCount(back), uint32_t(s.slots + 2));
    const uint64_t* begin = reinterpret_cast<const uint64_t*>(back);
    for (int slot : s.nodes) {
      const uint64_t* child = reinterpret_cast<const uint64_t*>(il1Child(back, slot));
      // The unpacked tree lies in one run of at most as many 64-bit words as the block has used
      // words. A child outside that run is an offset left unconverted or an old pointer. This must
      // stop the test before the name is read through it.
      ASSERT_TRUE(child > begin && child < begin + load_be32(stored)) << s.kind << " slot " << slot;
      EXPECT_STREQ(il1SlotName(back, slot), "N") << s.kind << " slot " << slot;
    }
    QVCommonFree(const_cast<uint8_t*>(stored));
  }
}

TEST(PackedTree, EveryKindPacksAndUnpacks) {
  // Each kind with one word per signature letter (five for "d", two bytes'
  // worth for "x"): nodes in "n" slots, texts in "s" slots, numbers elsewhere.
  // A list's next link is a list cell, whose item carries the slot number.
  for (int kind = 0; kind < IL1KindCount; ++kind) {
    const bool list = kind == IL1KindList;
    Zones zones;
    const std::string signature = il1KindSignatureOf(kind);
    if (signature == "?") continue;
    uint32_t words = 2;
    for (char letter : signature) words += letter == 'd' ? 5 : 1;
    IL1Atom* node = il1MakeN(&zones, kind, words - 2);
    for (size_t i = 0; i < signature.size(); ++i) {
      // Letter i stands for slot i + 1, which holds as long as the letters before it take one word
      // each.
      const int slot = static_cast<int>(i + 1);
      switch (signature[i]) {
        case 'n':
          il1SetChild(node, slot,
                      list && slot == 2 ? il1Make2(&zones, IL1KindList, il1Make1(&zones, 3, slot), nullptr)
                                        : il1Make1(&zones, 3, slot));
          break;
        case 's': il1SetChild(node, slot, "text"); break;
        case 'x': il1SetChild(node, slot, 0x11223344); break;
        case 'd': break;
        case 'i': il1SetChild(node, slot, slot); break;  // a BitString's byte count fits its node
        default: il1SetChild(node, slot, -slot); break;
      }
    }
    const uint8_t* packed = il1PackTree(&zones, node);
    IL1Atom* back = il1UnpackTree(&zones, packed);
    ASSERT_NE(back, nullptr) << kind;
    const uint64_t* begin = reinterpret_cast<const uint64_t*>(back);
    for (size_t i = 0; i < signature.size(); ++i) {
      const int slot = static_cast<int>(i + 1);
      if (signature[i] == 'n') {
        const uint64_t* child = reinterpret_cast<const uint64_t*>(il1Child(back, slot));
        ASSERT_TRUE(child > begin && child < begin + load_be32(packed)) << kind;
        const IL1Atom* target = list && slot == 2 ? il1ListItem(il1Child(back, slot)) : il1Child(back, slot);
        // Each child carries the number of the slot it was put in, so children that changed places
        // are noticed.
        EXPECT_EQ(il1FirstSlotValue(target), slot);
      } else if (signature[i] == 's') {
        EXPECT_STREQ(reinterpret_cast<const char*>(*il1SlotAddress(back, slot)), "text") << kind;
      }
    }
    EXPECT_EQ(bytesOf(il1PackTree(&zones, back)), bytesOf(packed)) << kind;
  }
}

// Runs body on a thread with a small stack: a walk that takes a frame per
// list cell overflows it.
void onSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // With 100000 cells, even 16 bytes of stack per cell would come to 1.6 MB, far beyond these 256
  // KB.
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // A failed assertion here returns from this helper alone; the caller goes on and has to check
  // its own results.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  // The body and what it captures live on the caller's stack, so the thread must end before this
  // function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(PackedTree, LongListsAndChainsNeedNoDeepStack) {
  constexpr uint32_t kItems = 100000;
  Zones zones;
  IL1Atom* list = nullptr;
  // Builds from the last item to the first, so each new cell goes in front and no walk to the
  // list's end is needed.
  for (uint32_t i = kItems; i-- > 0;) {
    IL1Atom* cell = il1MakeList(&zones, il1Make2(&zones, 3, 2, i));
    il1SetNext(cell, list);
    list = cell;
  }
  // An operator chain as a long AND of terms builds: left-deep.
  IL1Atom* chain = il1Make2(&zones, 6, 1, 1);
  for (uint32_t i = 0; i < kItems; ++i) chain = il1Make3(&zones, 43, 1, chain, il1Make2(&zones, 6, 1, 0));
  for (IL1Atom* root : {list, chain}) {
    uint32_t lines = 0;
    IL1Atom* back = nullptr;
    std::vector<uint8_t> first, second;
    onSmallStack([&] {
      const uint8_t* packed = il1PackTree(&zones, root);
      first = bytesOf(packed);
      back = il1UnpackTree(&zones, packed);
      second = bytesOf(il1PackTree(&zones, back));
      il1DumpTo(back, 0, [](void* sink, const char*) { ++*static_cast<uint32_t*>(sink); }, &lines);
    });
    // Also catches a thread that never started, as back is then still null.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(first, second);
    // The chain prints one line per node: 100000 operators and 100001 terms make 200001. The list
    // prints one line per item and a single one besides, not one per cell.
    EXPECT_EQ(lines, root == list ? kItems + 1 : 2 * kItems + 1);
  }
  EXPECT_EQ(il1ListLength(list), kItems);
}

TEST(PackedTree, MalformedStoredBlocksAreRefused) {
  Zones zones;
  std::vector<uint8_t> good = bytesOf(il1PackTree(&zones, il1MakeIdentifier(&zones, nullptr, "ab")));
  ASSERT_NE(il1UnpackStoredTree(&zones, good.data(), good.size()), nullptr);
  // Words are counted from the block's start: 0 used, 1 capacity, 3 the root's word count, 5 the
  // qualifier, 6 the text offset, 7 the text. Each case changes one of them in a fresh copy, so a
  // refusal has one cause.
  auto with = [&](size_t word, uint32_t value) {
    std::vector<uint8_t> bytes = good;
    store_be32(&bytes[4 * word], value);
    return bytes;
  };
  std::vector<uint8_t> unterminated = good;
  unterminated[good.size() - 2] = 'x';
  unterminated[good.size() - 1] = 'y';
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t length;
  } cases[] = {
      {"empty", {}, 0},
      {"header only, no root", be({0, 0, 0}), 12},
      {"truncated", good, good.size() - 4},
      {"one byte short of the header", good, 11},
      {"longer than its used count", good, good.size() + 4},
      {"capacity below used", with(1, 4), good.size()},
      {"root word count past the data", with(3, 6), good.size()},
      {"root word count below two", with(3, 1), good.size()},
      {"text offset past the data", with(6, 5), good.size()},
      {"text offset inside the root", with(6, 2), good.size()},
      {"text without terminator", unterminated, good.size()},
      {"qualifier is the text", with(5, 4), good.size()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(il1UnpackStoredTree(&zones, c.bytes.data(), c.length), nullptr) << c.what;

  // A bit string whose byte count runs past its node, and two nodes that overlap.
  std::vector<uint8_t> bits = bytesOf(il1PackTree(&zones, il1MakeBitString(&zones, "1", 1)));
  // Byte 12 + 8 is the node's third word, the byte count. The node has a single data word, so 5
  // bytes do not fit in it.
  store_be32(&bits[12 + 8], 5);
  EXPECT_EQ(il1UnpackStoredTree(&zones, bits.data(), bits.size()), nullptr);
  IL1Atom* inner = il1Make1(&zones, 45, 1);
  std::vector<uint8_t> pair = bytesOf(il1PackTree(&zones, il1Make3(&zones, 43, 1, inner, il1Make1(&zones, 45, 1))));
  // Read as a node, offset 4 shows count 4 and kind 3 and ends at word 8 of 11, so a bounds check
  // alone would let it pass; the overlap itself has to be noticed.
  store_be32(&pair[12 + 4 * 4], 4);  // the second operand starts inside the root
  EXPECT_EQ(il1UnpackStoredTree(&zones, pair.data(), pair.size()), nullptr);

  // Cycles: a node that refers to itself, and two that refer to each other.
  // A walk over such a tree would never end.
  const std::vector<uint8_t> chain = be({8, 8, 0, 4, 45, 1, 4, 4, 45, 1, 0});
  EXPECT_NE(il1UnpackStoredTree(&zones, chain.data(), chain.size()), nullptr);
  const std::vector<uint8_t> selfLoop = be({8, 8, 0, 4, 45, 1, 4, 4, 45, 1, 4});
  EXPECT_EQ(il1UnpackStoredTree(&zones, selfLoop.data(), selfLoop.size()), nullptr);
  // The node at 4 refers to 8 and the one at 8 back to 4. Neither loop goes through the root,
  // because a reference to offset 0 reads as null.
  const std::vector<uint8_t> twoLoop = be({12, 12, 0, 4, 45, 1, 4, 4, 45, 1, 8, 4, 45, 1, 4});
  EXPECT_EQ(il1UnpackStoredTree(&zones, twoLoop.data(), twoLoop.size()), nullptr);
  // A node reached twice without a cycle is shared, as the packer makes it.
  const std::vector<uint8_t> diamond = be({9, 9, 0, 5, 43, 1, 5, 5, 4, 45, 1, 0});
  // Every walker follows a list's next link as a list cell: a link to another
  // kind would read one of its numbers as an address, a short cell its
  // neighbour's words.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } badLists[] = {
      {"next is a node of another kind", be({8, 8, 0, 4, 179, 0, 4, 4, 0, 0, 0x500})},
      {"next is a list cell of two words", be({6, 6, 0, 4, 179, 0, 4, 2, 179})},
      {"a root cell of two words", be({4, 4, 0, 2, 179, 2, 45})},
  };
  for (const auto& c : badLists)
    EXPECT_EQ(il1UnpackStoredTree(&zones, c.bytes.data(), c.bytes.size()), nullptr) << c.what;
  // The accepted counterpart of the bad lists: two full cells of four words. Both items are null,
  // and the cells still count towards the length.
  const std::vector<uint8_t> twoCells = be({8, 8, 0, 4, 179, 0, 4, 4, 179, 0, 0});
  IL1Atom* list = il1UnpackStoredTree(&zones, twoCells.data(), twoCells.size());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(il1ListLength(list), 2u);
  IL1Atom* shared = il1UnpackStoredTree(&zones, diamond.data(), diamond.size());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(il1Child(shared, 2), il1Child(shared, 3));
}

}  // namespace
