/*
 * Checks two basic structures: a stack of scopes that maps names to pointers, and a growing byte
 * buffer. Look-ups in a scope try its own entries, newest first, and then go on to the parent, so
 * popping a scope brings hidden entries back into view. The buffer keeps its length apart from its
 * capacity, which doubles as needed and survives a clear.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "KSBuffer.h"
#include "KSContext.h"
#include "QVTestSupport.h"

namespace {

TEST(Context, ShadowingAndInheritance) {
  // Only the addresses of these variables matter; the look-ups compare pointers and never read the
  // values.
  int a = 1, b = 2, c = 3;
  char name[] = "h";
  ksctx* outer = ksctxPush(nullptr);
  const char* stored = ksctxRegister(outer, name, &a);
  EXPECT_STREQ(stored, "h");
  EXPECT_NE(stored, name) << "the scope keeps its own copy";
  // Changing the caller's array must not rename the entry: "h" is still found below, and "x" is
  // not.
  name[0] = 'x';
  ksctxRegister(outer, "h", &b);
  EXPECT_EQ(ksctxLookup("h", outer), &b) << "the newest entry hides older ones";

  ksctx* inner = ksctxPush(outer);
  EXPECT_EQ(ksctxLookup("h", inner), &b) << "inherited from the parent";
  ksctxRegister(inner, "h", &c);
  ksctxRegister(inner, "only", &a);
  EXPECT_EQ(ksctxLookup("h", inner), &c) << "shadowed by the inner scope";
  EXPECT_EQ(ksctxLookup("only", inner), &a);
  EXPECT_EQ(ksctxLookup("H", inner), nullptr) << "names compare exactly";
  EXPECT_EQ(ksctxLookup("x", inner), nullptr);
  // Removes the inner entries only. The outer scope answers with its own value again, and "only"
  // is gone.
  ksctxPop(inner);

  EXPECT_EQ(ksctxLookup("h", outer), &b);
  EXPECT_EQ(ksctxLookup("only", outer), nullptr);
  EXPECT_EQ(ksctxLookup("h", nullptr), nullptr);
  ksctxPop(outer);
}

TEST(Context, PoppingNullIsFatal) {
  auto result = qvtest::RunInChild([] { ksctxPop(nullptr); });
  EXPECT_TRUE(result.killedBy(SIGABRT));
  ASSERT_FALSE(result.errLines().empty());
  const std::string line = result.errLines()[0];
  // The text up to "] " is skipped, so the test depends only on the message itself.
  EXPECT_EQ(line.substr(line.find("] ") + 2), "Bug check: ksctxPop(ksctx_NULL)");
}

TEST(ByteBuffer, GrowsByDoubling) {
  struct Case {
    size_t first;
    std::vector<size_t> appends;     // byte counts appended in turn
    std::vector<size_t> capacities;  // after each append
  };
  // The capacity starts at 1 if it was 0 and doubles until the bytes fit: 13 bytes go through 1,
  // 2, 4 and 8 to 16. From 5, one byte too many gives 10, and 16 bytes in total give 20. Appending
  // nothing leaves it as it was.
  const Case cases[] = {
      {0, {1, 1, 1, 1, 1}, {1, 2, 4, 4, 8}},
      {5, {5, 1, 10}, {5, 10, 20}},
      {0, {13}, {16}},
      {3, {0, 3, 1}, {3, 3, 6}},
  };
  for (const Case& c : cases) {
    KSBuffer* buffer = ksbufCreate(c.first);
    EXPECT_EQ(buffer->capacity, c.first);
    for (size_t i = 0; i < c.first; i++) EXPECT_EQ(buffer->bytes[i], 0) << "zero-filled";
    std::string expected;
    for (size_t i = 0; i < c.appends.size(); i++) {
      std::string piece(c.appends[i], static_cast<char>('a' + i));
      // Single bytes take the other append function, so both share one buffer and must follow the
      // same growth rule.
      if (piece.size() == 1)
        ksbufAppendByte(buffer, static_cast<unsigned char>(piece[0]));
      else
        ksbufAppendBytes(buffer, piece.data(), piece.size());
      expected += piece;
      EXPECT_EQ(buffer->capacity, c.capacities[i]) << "case " << c.first << " step " << i;
    }
    ASSERT_EQ(ksbufLength(buffer), expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ksbufBytes(buffer)), ksbufLength(buffer)), expected);
    ksbufRelease(buffer);
  }
}

TEST(ByteBuffer, StringsAndClear) {
  KSBuffer* buffer = ksbufCreate(0);
  ksbufAppendString(buffer, "");
  EXPECT_EQ(ksbufLength(buffer), 0u);
  EXPECT_EQ(buffer->capacity, 0u);
  ksbufAppendString(buffer, "hello");
  EXPECT_EQ(buffer->capacity, 8u);
  ksbufClear(buffer);
  EXPECT_EQ(ksbufLength(buffer), 0u);
  EXPECT_EQ(buffer->capacity, 8u) << "clear keeps the bytes";
  ksbufAppendString(buffer, "HI");
  // Reads five bytes although the length is 2. That stays within the capacity of 8 and shows that
  // the old "llo" is still there.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ksbufBytes(buffer)), 5), std::string("HIllo"))
      << "appends overwrite from the start; nothing is terminated";
  ksbufRelease(buffer);
}

}  // namespace
