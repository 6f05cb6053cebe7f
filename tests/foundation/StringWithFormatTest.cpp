/*
 * Checks that formatted text comes back complete in a block the caller must free, whatever its
 * length.
 */
#include <gtest/gtest.h>

#include <string>

#include "KSStringWithFormat.h"
#include "KSZone.h"

namespace {

// Copies the text before freeing it, so a comparison can use the result without leaking the block.
std::string take(char* text) {
  std::string copy(text);
  ksZoneFree(nullptr, text);
  return copy;
}

// Texts at and around the 1024-byte first buffer come back whole.
TEST(StringWithFormat, TextsAroundTheFirstBufferComeBackWhole) {
  EXPECT_EQ(take(ksStringWithFormat("Check sum error in file %d", 7)), "Check sum error in file 7");
  EXPECT_EQ(take(ksStringWithFormat("%s", "")), "");
  for (size_t length : {1022u, 1023u, 1024u, 5000u}) {
    std::string text(length, 'x');
    // A distinct last character reveals a lost or overwritten end.
    text.back() = 'y';
    EXPECT_EQ(take(ksStringWithFormat("%s", text.c_str())), text) << length;
  }
}

}  // namespace
