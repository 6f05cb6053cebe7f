/*
 * Checks three small utilities: reading a stream into a zone string with a length limit, reading
 * the clock, and making counted byte blocks. Results handed out by the zone are given back with
 * ksZoneFree, and clock results are checked against readings taken just before and after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "KSUtilities.h"
#include "KSZone.h"

namespace {

TEST(ReadTextFile, StopsAtTheEndOr9999Characters) {
  struct Case {
    size_t length;
    size_t expected;
  };
  // The lengths 9999 and 10000 sit on either side of the limit; longer input is cut without an
  // error.
  for (const Case& c : {Case{0, 0}, Case{5, 5}, Case{9999, 9999}, Case{10000, 9999}, Case{12000, 9999}}) {
    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    std::string text(c.length, 'q');
    fwrite(text.data(), 1, text.size(), stream);
    rewind(stream);
    char* read = ksReadTextFile(stream);
    EXPECT_EQ(strlen(read), c.expected) << c.length;
    EXPECT_EQ(std::string(read), text.substr(0, c.expected));
    ksZoneFree(nullptr, read);
    fclose(stream);
  }
}

// time() reads a coarse clock that may still show the last second; the
// bounds come from the clock the functions read.
time_t realSeconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(WallTime, AgreesWithTheSystemClock) {
  time_t before = realSeconds();
  double wall = ksWallTime();
  int64_t seconds = 0;
  // Starting at -1, outside the accepted range, shows that the call really writes the value.
  int32_t micro = -1;
  int64_t since = ksSecondsSince2001(&seconds, &micro);
  time_t after = realSeconds();
  EXPECT_GE(wall, static_cast<double>(before));
  // The wall time carries a fraction, so 100.9 is right when the later reading is 100.
  EXPECT_LT(wall, static_cast<double>(after) + 1);
  EXPECT_EQ(since, seconds);
  EXPECT_GE(since, before - 978307200);
  EXPECT_LE(since, after - 978307200);
  EXPECT_GE(micro, 0);
  EXPECT_LT(micro, 1000000);
  EXPECT_GT(ksSecondsSince2001(nullptr, nullptr), 0);
}

TEST(CountedBytes, CopyKeepsZerosAndIsTerminated) {
  const char data[] = {'a', 0, 'b'};
  KSBytes* bytes = ksBytesCreate(data, sizeof data);
  EXPECT_EQ(bytes->length, 3u);
  EXPECT_EQ(memcmp(ksBytesData(bytes), data, 3), 0);
  EXPECT_EQ(ksBytesData(bytes)[3], 0);
  ksZoneFree(nullptr, bytes);
  // An empty block still has its terminating zero.
  KSBytes* empty = ksBytesCreate(nullptr, 0);
  EXPECT_EQ(empty->length, 0u);
  EXPECT_EQ(ksBytesData(empty)[0], 0);
  ksZoneFree(nullptr, empty);
}

}  // namespace
