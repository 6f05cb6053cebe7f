/*
 * Checks 12-byte identifiers made of big-endian seconds, counter, mixing, process and host fields,
 * along with their 24-digit hex text and their matching rule. fromFields builds identifiers with
 * known contents, so the text and matching tests need no clock. The generator keeps state for the
 * life of a process, so its starting values are checked by running the disabled printing test in a
 * child and parsing the line it prints. The other tests call the functions directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unistd.h>

#include "KSByteOrder.h"
#include "KSHostAddress.h"
#include "KSUniqueId.h"
#include "QVTestSupport.h"

namespace {

KSUniqueId fromFields(uint32_t seconds, uint16_t counter, uint16_t mixing, uint16_t process, uint16_t host) {
  KSUniqueId id;
  store_be32(id.bytes, seconds);
  store_be16(id.bytes + 4, counter);
  store_be16(id.bytes + 6, mixing);
  store_be16(id.bytes + 8, process);
  store_be16(id.bytes + 10, host);
  return id;
}

// Prints the clock before and after, then three identifiers, as
// "ids: before after id id id".
TEST(UniqueId, DISABLED_PrintFirstIdentifiers) {
  // The two clock readings enclose the three calls, so the parent can bound the seconds field from
  // both sides.
  long before = time(nullptr);
  KSUniqueId ids[3];
  for (KSUniqueId& id : ids) ksMakeUniqueId(&id);
  long after = time(nullptr);
  char text[3][25];
  printf("ids: %ld %ld %s %s %s\n", before, after, ksUniqueIdToString(&ids[0], text[0]),
         ksUniqueIdToString(&ids[1], text[1]), ksUniqueIdToString(&ids[2], text[2]));
}

TEST(UniqueId, FirstIdentifiersOfAProcess) {
  qvtest::ChildResult result = qvtest::RunSelf("UniqueId.DISABLED_PrintFirstIdentifiers", {});
  ASSERT_TRUE(result.exitedWith(0)) << result.err;
  long before = 0, after = 0;
  char texts[3][25] = {};
  size_t line = result.out.find("ids: ");
  ASSERT_NE(line, std::string::npos) << result.out;
  // Each %24s fills a 25-byte buffer exactly, terminator included.
  ASSERT_EQ(sscanf(result.out.c_str() + line, "ids: %ld %ld %24s %24s %24s", &before, &after, texts[0], texts[1],
                   texts[2]),
            5)
      << result.out;
  uint16_t host = static_cast<uint16_t>(ksipThisHostAddress());
  uint16_t mixing = 0;
  for (int i = 0; i < 3; i++) {
    KSUniqueId id;
    ASSERT_EQ(ksUniqueIdFromString(texts[i], &id), 1) << texts[i];
    uint32_t seconds = load_be32(id.bytes);
    // The counter wraps to 0 on the first identifier, which moves the
    // seconds one past the start when the clock has not moved on.
    EXPECT_GE(seconds, static_cast<uint32_t>(before) + 1);
    // All three identifiers fall in one counter cycle (0, 1, 2), so the seconds are moved ahead at
    // most once.
    EXPECT_LE(seconds, static_cast<uint32_t>(after) + 1);
    EXPECT_EQ(load_be16(id.bytes + 4), i);
    // The first identifier has no predecessor to compare with. After it, each mixing value follows
    // from the last modulo 65536: 3 gives 28, and 65535 gives 327688, which the cast cuts to 8.
    if (i > 0) {
      EXPECT_EQ(load_be16(id.bytes + 6), static_cast<uint16_t>(5 * mixing + 13));
    }
    mixing = load_be16(id.bytes + 6);
    // The field holds the low 16 bits of the process number, so 70000 would appear as 4464.
    EXPECT_EQ(load_be16(id.bytes + 8), static_cast<uint16_t>(result.pid));
    EXPECT_EQ(load_be16(id.bytes + 10), host);
  }
}

TEST(UniqueId, ManyIdentifiersAreDistinctAndSecondsNeverRunBack) {
  std::set<std::string> seen;
  uint32_t lastSeconds = 0;
  KSUniqueId id;
  char text[25];
  // More than one counter cycle, so the seconds must run ahead of the clock.
  for (int i = 0; i < 70000; i++) {
    ksMakeUniqueId(&id);
    uint32_t seconds = load_be32(id.bytes);
    ASSERT_GE(seconds, lastSeconds);
    lastSeconds = seconds;
    seen.insert(ksUniqueIdToString(&id, text));
  }
  EXPECT_EQ(seen.size(), 70000u);
}

TEST(UniqueId, TextForm) {
  struct Case {
    KSUniqueId id;
    const char* text;
  };
  const Case cases[] = {
      {fromFields(1, 2, 3, 4, 5), "000000010002000300040005"},
      {fromFields(0xdeadbeef, 0xffff, 0x8000, 0x0a0b, 0xc0d0), "deadbeefffff80000a0bc0d0"},
      {fromFields(0, 0, 0, 0, 0), "000000000000000000000000"},
  };
  for (const Case& c : cases) {
    char text[25];
    // The filler ensures that the terminator has to come from the call and not from a zero already
    // in the buffer.
    memset(text, '#', sizeof text);
    EXPECT_STREQ(ksUniqueIdToString(&c.id, text), c.text);
    KSUniqueId back;
    ASSERT_EQ(ksUniqueIdFromString(c.text, &back), 1);
    EXPECT_EQ(memcmp(&back, &c.id, sizeof back), 0) << c.text;
  }
  KSUniqueId upper;
  ASSERT_EQ(ksUniqueIdFromString("DEADBEEFFFFF80000A0BC0D0", &upper), 1);
  EXPECT_EQ(memcmp(&upper, &cases[1].id, sizeof upper), 0);

  KSUniqueId untouched = fromFields(7, 7, 7, 7, 7);
  // In order: one digit short, a last character that is not hex, empty, a leading space, and a 0x
  // prefix within the right length of 24. A refused text must leave the output as it was.
  for (const char* bad : {"00000001000200030004000", "00000001000200030004000g", "", " 000000010002000300040005",
                          "0x0000010002000300040005"}) {
    KSUniqueId id = untouched;
    EXPECT_EQ(ksUniqueIdFromString(bad, &id), 0) << bad;
    EXPECT_EQ(memcmp(&id, &untouched, sizeof id), 0) << bad;
  }
  EXPECT_EQ(ksUniqueIdFromString(nullptr, &untouched), 0);
}

TEST(UniqueId, Matching) {
  // a and b differ only in the host field, which is enough to keep them apart, while an all-zero
  // identifier matches whatever it is compared with.
  KSUniqueId a = fromFields(1, 2, 3, 4, 5), b = fromFields(1, 2, 3, 4, 6), null = {};
  EXPECT_EQ(ksUniqueIdsMatch(&a, &a), 1);
  EXPECT_EQ(ksUniqueIdsMatch(&a, &b), 0);
  EXPECT_EQ(ksUniqueIdsMatch(&a, &null), 1);
  EXPECT_EQ(ksUniqueIdsMatch(&null, &b), 1);
  EXPECT_EQ(ksUniqueIdsMatch(&null, &null), 1);
}

}  // namespace
