/*
 * Checks how the server compares stored values, keeps compare traces on one line and chooses a
 * column's storage kind. Small helpers build the byte images that the compare reads: big-endian
 * integers, raw text, and ranges made of two decimal images. A table of cases and a null test call
 * the compare directly. A further test uses it as the ordering of a unique B-tree, where one
 * inconsistent answer would lose or refuse a key. The last test needs an initialised server record
 * before it can ask for storage kinds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSVoidBTree.h"
#include "QVDecimal.h"
#include "QVServer.h"
#include "QVSessionErrors.h"

namespace {

std::vector<uint8_t> be32(int32_t v) {
  std::vector<uint8_t> b(4);
  store_be32(b.data(), uint32_t(v));
  return b;
}
std::vector<uint8_t> be64(int64_t v) {
  std::vector<uint8_t> b(8);
  store_be64(b.data(), uint64_t(v));
  return b;
}
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// A CIRCA DATE range of two 12-byte NUMERIC values.
std::vector<uint8_t> circa(int32_t from, int32_t to) {
  // The start's image fills bytes 0 to 11 and the end's bytes 12 to 23. Only the first 12 bytes of
  // each decimal image are copied.
  std::vector<uint8_t> out(24);
  for (int i = 0; i < 2; i++) {
    QVDecimal d;
    qvdecFromInt(&d, i ? to : from);
    uint8_t image[QVDecImageSize];
    qvdecToBytes(&d, image);
    memcpy(out.data() + 12 * i, image, 12);
  }
  return out;
}

struct CompareCase {
  const char* what;
  uint32_t type;
  int32_t collation;
  std::vector<uint8_t> left, right;
  // Compared exactly, so the result must be -1, 0 or 1 and not just have the right sign.
  int32_t expected;
};

// Each row aims at one way a plain byte compare would go wrong. For example, be32(-1) is FF FF FF
// FF, which sorts after 00 00 00 01 as bytes but must come first as a signed INT. In a LONGINT
// only the high word has a sign: 0x80000000 has high word 0, so its low word must count as large
// and not as negative.
const CompareCase kCompares[] = {
    {"negative INT first", 2, -1, be32(-1), be32(1), -1},
    {"key", 0, -1, be32(7), be32(7), 0},
    {"SMALLINT signed", 3, -1, {0xFF, 0xFE}, {0x00, 0x01}, -1},
    {"TINYINT signed", 22, -1, {0x80}, {0x7F}, -1},
    {"BOOLEAN unsigned", 1, -1, {0x80}, {0x7F}, 1},
    {"LONGINT high word signed", 23, -1, be64(-5), be64(3), -1},
    {"LONGINT low word unsigned", 23, -1, be64(0x80000000LL), be64(1), 1},
    {"names by the identifier rule", 10, -2, bytes("abc"), bytes("ABC"), 0},
    {"shorter name first", 10, -2, bytes("B"), bytes("AA"), -1},
    {"BIT prefix shorter first", 12, -1, {0x01}, {0x01, 0x00}, -1},
    {"BLOB shorter first", 21, -1, {0xFF}, {0x00, 0x00}, -1},
    {"BLOB same length by bytes", 21, -1, {0x01, 0x02}, {0x01, 0x01}, 1},
    // Keys order ranges totally: by the start, then by the end.
    {"overlapping ranges by their start", 24, -1, circa(1, 5), circa(4, 9), -1},
    {"overlapping ranges the other way", 24, -1, circa(4, 9), circa(1, 5), 1},
    {"same start by the end", 24, -1, circa(4, 9), circa(4, 12), -1},
    {"equal in both bounds", 24, -1, circa(4, 9), circa(4, 9), 0},
    {"range before", 24, -1, circa(1, 3), circa(4, 9), -1},
    {"range after", 24, -1, circa(10, 12), circa(4, 9), 1},
    {"ANY TYPE equal", 25, -1, be32(1), be32(1), 0},
    {"ANY TYPE by its type code first", 25, -1, {2, 0xFF}, {9, 0x00}, -1},
    {"ANY TYPE then its bytes", 25, -1, {9, 0x01}, {9, 0x00}, 1},
    {"a short INT is never read past its end", 2, -1, {0x01}, be32(0), -1},
};

TEST(CompareValues, Table) {
  for (const CompareCase& c : kCompares)
    EXPECT_EQ(qvsrvCompareValues(c.type, c.collation, c.left.data(), uint32_t(c.left.size()), c.right.data(),
                                 uint32_t(c.right.size())),
              c.expected)
        << c.what;
}

// Null is a null pointer with length 0. Two nulls are equal, and a null sorts before a value on
// either side.
TEST(CompareValues, Nulls) {
  const uint8_t one[4] = {0, 0, 0, 1};
  EXPECT_EQ(qvsrvCompareValues(2, -1, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(qvsrvCompareValues(2, -1, nullptr, 0, one, 4), -1);
  EXPECT_EQ(qvsrvCompareValues(2, -1, one, 4, nullptr, 0), 1);
}

// At debug level 10 each text compare is traced with both values: a line
// end in one is written \n or \r, so no value starts a line of the trace.
TEST(CompareValues, TracedValuesStayOnTheirLine) {
  const std::string left = "a\nFORGED left", right = "b\r\nFORGED right";
  testing::internal::CaptureStdout();
  // The level is global to the process, so it is raised just for this one call and put back to 0
  // before the trace is examined.
  qvsrvDebugLevel = 10;
  const int32_t result = qvsrvCompareValues(10, -2, left.data(), uint32_t(left.size()), right.data(),
                                            uint32_t(right.size()));
  qvsrvDebugLevel = 0;
  const std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, -1);
  // The trace must hold a backslash followed by a letter, while the next check looks for a real
  // line end before the word.
  EXPECT_NE(trace.find("s1=a\\nFORGED left, s2=b\\r\\nFORGED right"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("\nFORGED"), std::string::npos) << trace;
}

int32_t compareCircaKeys(void*, const void* key, const void* element) {
  // The tree hands back the pointers given to ksvbInsert, so both sides are addresses of whole
  // vectors and not of the bytes themselves.
  auto a = static_cast<const std::vector<uint8_t>*>(key);
  auto b = static_cast<const std::vector<uint8_t>*>(element);
  return qvsrvCompareValues(24, -1, a->data(), uint32_t(a->size()), b->data(), uint32_t(b->size()));
}

// A unique ordered index over the key compare: overlapping ranges must
// neither hide one another nor be refused as duplicates.
TEST(CompareValues, CircaRangesInAUniqueIndex) {
  std::mt19937 random(82);
  // A span of 0 or more keeps the start at or below the end. There are 401 * 61 = 24461 possible
  // pairs, so 1000 draws can repeat some and reach the duplicate path too.
  std::uniform_int_distribution<int32_t> start(0, 400), span(0, 60);
  std::vector<std::vector<uint8_t>> keys;
  std::set<std::pair<int32_t, int32_t>> distinct;
  KSVoidBTree* index = ksvbCreate(nullptr, compareCircaKeys);
  // The index keeps addresses of elements of this vector. Without the reserve, push_back could
  // reallocate and leave those addresses dangling.
  keys.reserve(1000);
  for (int i = 0; i < 1000; i++) {
    const int32_t from = start(random), to = from + span(random);
    keys.push_back(circa(from, to));
    // The set of integer pairs is the reference: an insert must succeed exactly when its pair was
    // not drawn before.
    const bool isNew = distinct.emplace(from, to).second;
    EXPECT_EQ(ksvbInsert(index, &keys.back(), &keys.back()) != 0, isNew) << from << ".." << to;
  }
  EXPECT_EQ(size_t(ksvbCount(index)), distinct.size());
  // Repeated keys are looked up as well, and must find the equal key that went in first.
  for (const auto& key : keys) EXPECT_TRUE(ksvbFind(index, &key));
  ksvbRelease(index);
}

TEST(ColumnStorageKind, Thresholds) {
  QVServer server{};
  ASSERT_TRUE(qvsrvInitRecord(&server, "/data/sales.qv"));
  EXPECT_STREQ(server.name, "sales.qv");
  // The cases sit on both sides of each limit: for type 10, width 32 gives storage 0 and 33 gives
  // 2, while for type 9 the step lies between 64 and 65. Types 20 and 21 give 2 even at small
  // widths.
  const struct {
    uint32_t type, width, varying, storage;
  } kCases[] = {{10, 32, 1, 0}, {10, 33, 1, 2}, {9, 64, 0, 0}, {9, 65, 0, 2}, {11, 65, 0, 2},
                {12, 33, 1, 2}, {20, 1, 1, 2},  {21, 24, 1, 2}, {2, 4, 0, 0}};
  for (const auto& c : kCases) {
    // 9 is not an expected result, so an output the call leaves unset fails the check.
    uint32_t varying = 9, storage = 9;
    qvsrvColumnStorageKind(&server, c.type, c.width, &varying, &storage);
    EXPECT_EQ(varying, c.varying) << c.type << " " << c.width;
    EXPECT_EQ(storage, c.storage) << c.type << " " << c.width;
  }
  // An empty path and one of 1025 characters are both refused.
  EXPECT_FALSE(qvsrvInitRecord(&server, ""));
  EXPECT_FALSE(qvsrvInitRecord(&server, std::string(1025, 'p').c_str()));
}

}  // namespace
