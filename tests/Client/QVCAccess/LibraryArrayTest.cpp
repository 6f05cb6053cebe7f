// The foundation's arrays in the client library's flavour (built with
// QV_CLIENT_LIBRARY): growth by 10, -1 for absent, insert replaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "QVArray.h"

namespace {

// Pins down how the array behaves at its edges: the capacity after a number of adds, what a failed
// lookup returns, what an insert does at and below the count, and who owns an element. The release
// flag ties the last two tests together: while it is set, removing an element frees it and returns
// null; while it is clear, the caller gets the pointer and must free it.
TEST(LibraryArray, GrowsByTenSlots) {
  struct Case {
    int adds;
    int capacity;
  };
  // Capacity is the count rounded up to a multiple of 10: 11 adds give 20, and a full 40 grows
  // only at the 41st add.
  const Case cases[] = {{1, 10}, {10, 10}, {11, 20}, {35, 40}, {40, 40}, {41, 50}};
  for (const Case& c : cases) {
    QVArray* array = qvaAllocInit(0);
    for (int i = 0; i < c.adds; i++) qvaAddObject(array, nullptr);
    EXPECT_EQ(qvaCount(array), c.adds);
    EXPECT_EQ(array->capacity, c.capacity) << c.adds << " adds";
    qvaRelease(array);
  }
}

TEST(LibraryArray, AbsentIsMinusOne) {
  QVArray* array = qvaAllocInit(0);
  char a[] = "a";
  qvaAddObject(array, a);
  EXPECT_EQ(qvaIndexOfObject(array, "missing"), -1);
  // The literal is another pointer with the same text, so this lookup compares contents; the
  // identical one below compares addresses.
  EXPECT_EQ(qvaIndexOfObject(array, "a"), 0);
  EXPECT_EQ(qvaIndexOfObjectIdenticalTo(array, "a"), -1);  // another pointer
  EXPECT_EQ(qvaIndexOfObjectIdenticalTo(nullptr, a), -1);
  EXPECT_EQ(qvaValueAtIndex(array, 0), -1);  // no value table
  EXPECT_EQ(qvaValueAtIndex(array, 5), -1);
  // The first value set creates the table; elements added later start at -1 in it.
  qvaSetValueAtIndex(array, 0, 7);
  qvaAddObject(array, nullptr);
  EXPECT_EQ(qvaValueAtIndex(array, 0), 7);
  EXPECT_EQ(qvaValueAtIndex(array, 1), -1);  // a new element's slot
  EXPECT_EQ(qvaObjectType(nullptr), 10);
  qvaRelease(array);
}

TEST(LibraryArray, InsertReplacesBelowTheCount) {
  QVArray* array = qvaAllocInit(0);
  char a[] = "a", b[] = "b", c[] = "c";
  qvaAddObject(array, a);
  qvaAddObject(array, b);
  // An index equal to the count is refused, not treated as an append.
  EXPECT_EQ(qvaInsertObjectAtIndex(array, 2, c), -1);
  EXPECT_EQ(qvaCount(array), 2);
  EXPECT_EQ(qvaInsertObjectAtIndex(array, 0, c), 0);
  EXPECT_EQ(qvaCount(array), 2);
  EXPECT_EQ(qvaObjectAtIndex(array, 0), c);
  EXPECT_EQ(qvaObjectAtIndex(array, 1), b);
  EXPECT_EQ(qvaInsertObjectAtIndex(array, -1, c), -1);
  EXPECT_EQ(qvaInsertObjectAtIndex(nullptr, 0, c), -1);
  qvaRelease(array);
}

TEST(LibraryArray, ComponentsAreFreedWithFree) {
  struct Case {
    const char* text;
    int pieces;
  };
  // One piece more than there are separators, so three commas give 4; an empty text is the
  // exception and gives 0.
  const Case cases[] = {{"a,,b,", 4}, {"", 0}, {"abc", 1}, {",", 2}, {",a", 2}};
  for (const Case& c : cases) {
    QVArray* array = qvaComponentsSeparatedByCharacter(c.text, ',');
    ASSERT_EQ(qvaCount(array), c.pieces) << c.text;
    qvaRelease(array);
  }
  QVArray* array = qvaComponentsSeparatedByCharacter("a,,b,", ',');
  EXPECT_STREQ(static_cast<char*>(qvaObjectAtIndex(array, 0)), "a");
  EXPECT_STREQ(static_cast<char*>(qvaObjectAtIndex(array, 1)), "");
  EXPECT_STREQ(static_cast<char*>(qvaObjectAtIndex(array, 2)), "b");
  EXPECT_STREQ(static_cast<char*>(qvaObjectAtIndex(array, 3)), "");
  // The caller may take a piece over and free it with the system's free.
  char* piece = static_cast<char*>(qvaRemoveObjectAtIndex(array, 0));
  EXPECT_EQ(piece, nullptr);  // released by the array itself
  qvaSetReleaseObjects(array, 0);
  // With "a" gone the pieces are "", "b", "", so "b" has moved from index 2 to 1.
  piece = static_cast<char*>(qvaRemoveObjectAtIndex(array, 1));
  EXPECT_STREQ(piece, "b");
  free(piece);
  // Set again so that the release also frees the two empty pieces left.
  qvaSetReleaseObjects(array, 1);
  qvaRelease(array);
  EXPECT_EQ(qvaComponentsSeparatedByCharacter(nullptr, ','), nullptr);
}

TEST(LibraryArray, RemoveIdenticalTo) {
  QVArray* array = qvaAllocInit(0);
  qvaSetReleaseObjects(array, 1);
  // On the heap because the array will free it; other is on the stack and is only searched for,
  // never added.
  char* owned = strdup("x");
  char other[] = "y";
  qvaAddObject(array, owned);
  EXPECT_EQ(qvaRemoveObjectIdenticalTo(array, other), other);  // nothing matched
  EXPECT_EQ(qvaRemoveObjectIdenticalTo(array, owned), nullptr);  // freed
  EXPECT_EQ(qvaCount(array), 0);
  EXPECT_EQ(qvaRemoveObjectIdenticalTo(array, other), nullptr);  // empty
  qvaRelease(array);
}

}  // namespace
