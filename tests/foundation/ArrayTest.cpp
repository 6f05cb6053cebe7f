/*
 * Exercises the array and string functions by making short runs of calls and comparing counts,
 * returned pointers and value slots along the way. An array pairs its elements with an optional
 * table of value slots, and several tests turn on when that table comes into being and whether its
 * slots move with the elements. Elements are either addresses inside marks, which are never freed,
 * or heap strings and nested arrays, which an array with releaseObjects set frees itself. The
 * final test leaves arrays aside and covers copying, unescaping, uppercasing and comparing
 * strings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QVArray.h"
#include "QVChar.h"
#include "QVCommonAlloc.h"

namespace {

// The copy comes from QVCommonMalloc because the ownership test hands it to QVCommonFree; the
// extra byte holds the terminator.
char* newText(const char* text) {
  auto* copy = static_cast<char*>(QVCommonMalloc(strlen(text) + 1, "test"));
  strcpy(copy, text);
  return copy;
}

// A null element becomes "<null>", so comparisons can tell it from an empty string.
std::vector<std::string> texts(const QVArray* array) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < qvaCount(array); i++) {
    auto* text = static_cast<const char*>(qvaObjectAtIndex(array, i));
    out.push_back(text ? text : "<null>");
  }
  return out;
}

// Marks for pointer elements that the array does not own.
int marks[200];

TEST(Array, GrowthStepsDoubleAndKeepValueSlots) {
  QVArray* array = qvaAllocInit(3);
  EXPECT_EQ(qvaObjectType(array), 3);
  EXPECT_EQ(array->capacity, 0);
  struct Step {
    int32_t count;
    int32_t capacity;
  };
  // Each growth adds twice as many places as the one before: 10, then +20, +40, +80 and +160 give
  // 10, 30, 70, 150 and 310. The counts sit on both sides of a limit, so 10 elements still fit in
  // 10 while the 11th forces 30.
  const Step steps[] = {{1, 10}, {10, 10}, {11, 30}, {30, 30}, {31, 70}, {71, 150}, {151, 310}};
  int32_t added = 0;
  for (const Step& step : steps) {
    while (added < step.count) {
      EXPECT_EQ(qvaAddObject(array, &marks[added]), added);
      added++;
      // At this moment indexes 0 to 4 exist, which is why slot 3 later reads 0 but slot 5 reads as
      // absent. Later growth must carry the table along, or the 77 would be lost.
      if (added == 5) qvaSetIntWithIndex(array, 2, 77);  // the value table exists from here on
    }
    EXPECT_EQ(array->capacity, step.capacity) << "after " << step.count;
  }
  for (int32_t i = 0; i < added; i++) ASSERT_EQ(qvaObjectAtIndex(array, i), &marks[i]);
  EXPECT_EQ(qvaIntWithIndex(array, 2), 77);
  EXPECT_EQ(qvaIntWithIndex(array, 3), 0);               // zero-filled when made
  EXPECT_EQ(qvaIntWithIndex(array, 5), QVAAbsentIndex);  // added after it was made
  EXPECT_EQ(qvaIntWithIndex(array, 150), QVAAbsentIndex);
  EXPECT_EQ(qvaObjectWithIndex(array, 150), nullptr);  // an absent slot is no pointer
  EXPECT_EQ(qvaObjectAtIndex(array, added), nullptr);
  qvaRelease(array);
}

TEST(Array, InsertPastTheEndPadsWithNulls) {
  QVArray* array = qvaAllocInit(0);
  qvaAddObject(array, &marks[0]);
  qvaAddObject(array, &marks[1]);
  qvaSetValueAtIndex(array, 1, 11);
  // With two elements present, inserting at 5 fills 2, 3 and 4 with nulls and brings the count to
  // 6.
  EXPECT_EQ(qvaInsertObjectAtIndex(array, 5, &marks[5]), 5);
  ASSERT_EQ(qvaCount(array), 6);
  for (int32_t i = 2; i < 5; i++) EXPECT_EQ(qvaObjectAtIndex(array, i), nullptr);
  EXPECT_EQ(qvaObjectAtIndex(array, 5), &marks[5]);
  EXPECT_EQ(qvaValueAtIndex(array, 5), QVAAbsentIndex);

  // Inserting in the middle moves later elements and their value slots up.
  EXPECT_EQ(qvaInsertObjectAtIndex(array, 1, &marks[9]), 1);
  EXPECT_EQ(qvaObjectAtIndex(array, 1), &marks[9]);
  EXPECT_EQ(qvaObjectAtIndex(array, 2), &marks[1]);
  EXPECT_EQ(qvaValueAtIndex(array, 1), QVAAbsentIndex);
  EXPECT_EQ(qvaValueAtIndex(array, 2), 11);
  EXPECT_EQ(qvaCount(array), 7);

  // Removing moves them back down.
  EXPECT_EQ(qvaRemoveObjectAtIndex(array, 1), &marks[9]);
  EXPECT_EQ(qvaValueAtIndex(array, 1), 11);
  // Index 6 now equals the count, so nothing is removed and the count stays 6.
  EXPECT_EQ(qvaRemoveObjectAtIndex(array, 6), nullptr);
  EXPECT_EQ(qvaCount(array), 6);
  EXPECT_EQ(qvaInsertObjectAtIndex(nullptr, 0, &marks[0]), QVAAbsentIndex);
  qvaRelease(array);
}

TEST(Array, ComponentsSeparatedByCharacter) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // A separator always yields a piece on both sides, even an empty one, so "," gives two pieces.
  // Empty text is the exception and gives none rather than one empty piece.
  const Case cases[] = {
      {"a,b,", {"a", "b", ""}},
      {",a", {"", "a"}},
      {"", {}},
      {",", {"", ""}},
      {"abc", {"abc"}},
      {"a,,b", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QVArray* pieces = qvaComponentsSeparatedByCharacter(c.text, ',');
    ASSERT_NE(pieces, nullptr);
    EXPECT_EQ(texts(pieces), c.pieces);
    EXPECT_EQ(qvaObjectType(pieces), 0);
    EXPECT_EQ(pieces->releaseObjects, 1);
    qvaRelease(pieces);
  }
  EXPECT_EQ(qvaComponentsSeparatedByCharacter(nullptr, ','), nullptr);
}

TEST(Array, SearchesAndTheAbsentIndex) {
  QVArray* array = qvaComponentsSeparatedByCharacter("b,a,,a", ',');
  qvaInsertObjectAtIndex(array, 1, nullptr);
  struct Case {
    const char* text;
    int32_t index;
  };
  // The array is now b, null, a, "", a. The first match wins, so "a" is found at 2 and not 4, and
  // searching for a null text does not match the null element at 1.
  const Case cases[] = {{"a", 2}, {"b", 0}, {"", 3}, {"c", QVAAbsentIndex}, {nullptr, QVAAbsentIndex}};
  for (const Case& c : cases) EXPECT_EQ(qvaIndexOfObject(array, c.text), c.index) << (c.text ? c.text : "NULL");
  void* second = qvaObjectAtIndex(array, 2);
  EXPECT_EQ(qvaIndexOfObjectIdenticalTo(array, second), 2);
  EXPECT_EQ(qvaIndexOfObjectIdenticalTo(array, &marks[0]), QVAAbsentIndex);

  QVArray* empty = qvaAllocInit(0);
  EXPECT_EQ(qvaIndexOfObject(empty, "a"), QVAAbsentIndex);
  EXPECT_EQ(qvaIndexOfObjectIdenticalTo(empty, nullptr), QVAAbsentIndex);
  // An empty array answers null here, unlike the miss in a filled array below, which hands the
  // pointer back.
  EXPECT_EQ(qvaRemoveObjectIdenticalTo(empty, &marks[0]), nullptr);
  EXPECT_EQ(qvaIndexOfObject(nullptr, "a"), QVAAbsentIndex);
  qvaRelease(empty);

  // An owning array frees what it removes; a miss gives the pointer back.
  EXPECT_EQ(qvaRemoveObjectIdenticalTo(array, second), nullptr);
  EXPECT_EQ(texts(array), (std::vector<std::string>{"b", "<null>", "", "a"}));
  EXPECT_EQ(qvaRemoveObjectIdenticalTo(array, &marks[0]), &marks[0]);
  qvaRelease(array);
}

TEST(Array, ValueSlotDefaults) {
  QVArray* array = qvaAllocInitWithNULLs(0, 3);
  EXPECT_EQ(qvaCount(array), 3);
  // The capacity is exactly the requested 3, not the 10 of a first growth.
  EXPECT_EQ(array->capacity, 3);
  struct Getter {
    const char* name;
    intptr_t (*get)(const QVArray*, int32_t);
    intptr_t fallback;
  };
  // The lambdas cast each result to intptr_t so that one loop can check number and pointer getters
  // alike; the pointer getters fall back to null instead of the absent index.
  const Getter getters[] = {
      {"value", [](const QVArray* a, int32_t i) -> intptr_t { return qvaValueAtIndex(a, i); }, QVAAbsentIndex},
      {"int", [](const QVArray* a, int32_t i) -> intptr_t { return qvaIntWithIndex(a, i); }, -1},
      {"object", [](const QVArray* a, int32_t i) { return reinterpret_cast<intptr_t>(qvaObjectWithIndex(a, i)); }, 0},
      {"array", [](const QVArray* a, int32_t i) { return reinterpret_cast<intptr_t>(qvaArrayWithIndex(a, i)); }, 0},
  };
  for (const Getter& g : getters) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.get(nullptr, 0), g.fallback);
    EXPECT_EQ(g.get(array, 0), g.fallback);  // no value table yet
    EXPECT_EQ(g.get(array, 3), g.fallback);
  }
  qvaSetIntWithIndex(array, 3, 5);  // beyond the count: no table made
  EXPECT_EQ(array->values, nullptr);
  qvaSetObjectWithIndex(array, 1, &marks[1]);
  qvaSetArrayWithIndex(array, 2, array);
  EXPECT_EQ(qvaObjectWithIndex(array, 1), &marks[1]);
  EXPECT_EQ(qvaArrayWithIndex(array, 2), array);
  // Setting slot 1 made the whole table, so the untouched slot 0 now reads 0 instead of absent.
  EXPECT_EQ(qvaIntWithIndex(array, 0), 0);
  qvaSetValueAtIndex(array, 0, -9);
  EXPECT_EQ(qvaValueAtIndex(array, 0), -9);
  EXPECT_EQ(qvaObjectType(nullptr), QVANullArrayType);
  EXPECT_EQ(qvaCount(nullptr), 0);
  qvaRelease(array);
}

TEST(Array, OwnershipOnReplaceRemoveAndRelease) {
  // An array of arrays releases its elements recursively; ASan reports any leak.
  QVArray* outer = qvaAllocInit(QVAArrayOfArrays);
  qvaSetReleaseObjects(outer, 1);
  for (int i = 0; i < 3; i++) qvaAddObject(outer, qvaComponentsSeparatedByCharacter("x,y", ','));
  qvaAddObject(outer, nullptr);
  // An owning array returns null because the replaced element is already freed. The count then
  // goes from 4 to 3 to 2 through the two removals, and replacing at 5, past the end, changes
  // nothing.
  EXPECT_EQ(qvaReplaceObjectAtIndex(outer, 0, qvaAllocInit(0)), nullptr);
  EXPECT_EQ(qvaRemoveObjectAtIndex(outer, 1), nullptr);
  EXPECT_EQ(qvaRemoveObjectIdenticalTo(outer, qvaObjectAtIndex(outer, 1)), nullptr);
  EXPECT_EQ(qvaReplaceObjectAtIndex(outer, 5, nullptr), nullptr);
  EXPECT_EQ(qvaCount(outer), 2);
  qvaRelease(outer);

  QVArray* plain = qvaAllocInit(0);
  char* kept = newText("kept");
  qvaAddObject(plain, kept);
  // Without ownership the old element comes back to the caller, who must free it.
  EXPECT_EQ(qvaReplaceObjectAtIndex(plain, 0, &marks[0]), kept);
  QVCommonFree(kept);
  qvaRelease(plain);
  qvaRelease(nullptr);
}

TEST(Array, SortStringsLeavesValueSlots) {
  QVArray* array = qvaComponentsSeparatedByCharacter("pear,apple,Zed,,apple", ',');
  qvaInsertObjectAtIndex(array, 2, nullptr);
  // Each slot is set to its own index, so a sort that moved slots along with elements would show
  // up below. The expected order puts null before the empty string and capitals before small
  // letters.
  for (int32_t i = 0; i < qvaCount(array); i++) qvaSetIntWithIndex(array, i, i);
  qvaSortStrings(array);
  EXPECT_EQ(texts(array), (std::vector<std::string>{"<null>", "", "Zed", "apple", "apple", "pear"}));
  for (int32_t i = 0; i < qvaCount(array); i++) EXPECT_EQ(qvaIntWithIndex(array, i), i);
  qvaSortStrings(nullptr);
  qvaRelease(array);
}

// 20,000 strings in reverse order: neighbour swapping took seconds; equal
// strings keep their order.
TEST(Array, SortStringsManyQuicklyAndStably) {
  constexpr int kCount = 20000;
  QVArray* array = qvaAllocInit(0);
  qvaSetReleaseObjects(array, 1);
  // Keeps the pointers in order of adding, to tell equal strings apart; the array still owns them.
  // Numbers 1 and 0 both print as 00000000, and 1 was added first, at position 19998, so it must
  // be sorted element 0: 20000 - 1 - (0 ^ 1) = 19998.
  std::vector<const void*> added;
  for (int i = kCount - 1; i >= 0; i--) {
    char text[16];
    // Zero padding makes text order agree with number order.
    snprintf(text, sizeof text, "%08d", i / 2);
    QVChar* copy = qvcharCopy(text);
    added.push_back(copy);
    qvaAddObject(array, copy);
  }
  auto start = std::chrono::steady_clock::now();
  qvaSortStrings(array);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Element i holds number i / 2; of each equal pair the one added first
  // comes first.
  for (int32_t i = 0; i < kCount; i++)
    ASSERT_EQ(qvaObjectAtIndex(array, i), added[static_cast<size_t>(kCount - 1 - (i ^ 1))]) << i;
  qvaRelease(array);
}

TEST(Strings, CopyUnescapeUppercaseCompare) {
  EXPECT_EQ(qvcharCopy(nullptr), nullptr);
  // An empty string copies to null, just as a null does.
  EXPECT_EQ(qvcharCopy(""), nullptr);
  QVChar* copy = qvcharCopy("abc");
  EXPECT_STREQ(copy, "abc");
  EXPECT_EQ(qvcharUppercase(copy), copy);
  EXPECT_STREQ(copy, "ABC");
  qvcharRelease(copy);
  qvcharRelease(nullptr);
  EXPECT_EQ(qvcharUppercase(nullptr), nullptr);
  qvcharIdentity();

  struct Case {
    std::string in;
    std::string out;
  };
  // "\\\\n" is two backslashes and an n; it becomes one backslash and an n, so a backslash just
  // produced is not read again as an escape. An unknown escape such as \z keeps its letter, and a
  // lone backslash at the end is dropped.
  const Case cases[] = {
      {"\\tx", "\tx"},     {"\\\\n", "\\n"},   {"a\\nb\\rc", "a\nb\rc"},
      {"\\\"q\\z", "\"qz"}, {"end\\", "end"},   {"", ""},
  };
  for (const Case& c : cases) {
    std::string buffer = c.in;
    // Unescaping writes into the buffer itself, hence the copy of c.in, and returns the address of
    // the new terminator.
    QVChar* end = qvcharUnescape(buffer.data());
    EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.in;
    EXPECT_EQ(end, buffer.data() + c.out.size()) << c.in;
  }
  EXPECT_EQ(qvcharUnescape(nullptr), nullptr);

  int32_t length = -1;
  const char* text = "hello";
  // The very same pointer comes back, so there is no copy to release.
  EXPECT_EQ(qvcharFromCString(text, nullptr, &length), text);
  EXPECT_EQ(length, 5);

  struct Order {
    std::string a, b;
    int expected;
  };
  // "\xff" ranks above "a" only if bytes compare as unsigned; a shorter string that is a prefix
  // ranks lower.
  const Order orders[] = {{"abc", "abd", -1}, {"abc", "ab", 1}, {"", "", 0}, {"ab", "ab", 0},
                          {"\xff", "a", 1},   {"", "a", -1}};
  for (const Order& o : orders) {
    EXPECT_EQ(qvcharCompareBytes(o.a.data(), o.a.size(), o.b.data(), o.b.size()), o.expected) << o.a << "|" << o.b;
  }
}

}  // namespace
