/*
 * Exercises a growable text buffer through its creation, appends, hand-over and reference
 * counting. A fresh buffer has no text block, so its text reads as null until something non-empty
 * is appended. Appends then fill the current block and move to a larger one when it is full, which
 * the tests watch through the capacity and text fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "KSStringBuffer.h"
#include "KSZone.h"

namespace {

TEST(StringBuffer, BlockDoublesAfterTheFirst) {
  KSStringBuffer* buffer = ksstrCreate();
  EXPECT_EQ(ksstrText(buffer), nullptr);
  std::string expected;
  for (int i = 0; i < 2047; i++) {
    ksstrAppendChar(buffer, static_cast<char>('a' + i % 26));
    expected += static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(buffer->capacity, 2047u);
  // The 2047 characters so far fill the block exactly, so this one forces growth: 2 * 2047 + 1 =
  // 4095.
  ksstrAppendChar(buffer, 'Z');
  expected += 'Z';
  EXPECT_EQ(buffer->capacity, 4095u);
  ksstrAppendFormat(buffer, "%s", std::string(5000, 'q').c_str());
  expected += std::string(5000, 'q');
  EXPECT_EQ(buffer->capacity, 8191u);  // first doubling that holds 7048
  EXPECT_EQ(ksstrText(buffer), expected);
  EXPECT_EQ(ksstrLength(buffer), expected.size());
  ksstrRelease(buffer);
}

// Small appends to a long text move it a logarithmic number of times, not
// once per kilobyte.
TEST(StringBuffer, LongTextInSmallPiecesMovesRarely) {
  KSStringBuffer* buffer = ksstrCreate();
  const std::string piece(100, 'p');
  int moves = 0;
  char* last = nullptr;
  for (int i = 0; i < 40000; i++) {
    ksstrAppendString(buffer, piece.c_str());
    // The first block counts as a move too, since last starts out null.
    if (buffer->text != last) moves++;
    last = buffer->text;
  }
  EXPECT_EQ(ksstrLength(buffer), 4000000u);
  // One first block of 2047 and eleven doublings reach 4194303, the first capacity that holds
  // 4000000 characters.
  EXPECT_LE(moves, 12);
  ksstrRelease(buffer);
}

TEST(StringBuffer, TakeDetachAndEmptyFormats) {
  KSStringBuffer* buffer = ksstrCreate();
  ksstrAppendFormat(buffer, "%s", "");
  ksstrAppendString(buffer, "");
  EXPECT_EQ(ksstrText(buffer), nullptr);
  ksstrAppendFormat(buffer, "%s%d", "ab", 1);
  ksstrAppendString(buffer, "c");
  char* taken = ksstrTakeText(buffer);
  EXPECT_STREQ(taken, "ab1c");
  EXPECT_EQ(ksstrLength(buffer), 0u);
  EXPECT_EQ(ksstrText(buffer), nullptr);
  ksstrAppendString(buffer, "new");
  EXPECT_STREQ(ksstrText(buffer), "new");
  EXPECT_NE(ksstrText(buffer), taken);
  // Freed after the comparison above, since a freed block could be handed out again at the same
  // address.
  ksZoneFree(nullptr, taken);
  ksstrRetain(buffer);
  ksstrRelease(buffer);
  EXPECT_STREQ(ksstrText(buffer), "new");  // one reference still holds it
  ksstrRelease(buffer);
}

}  // namespace
