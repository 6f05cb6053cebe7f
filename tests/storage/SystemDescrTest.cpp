/*
 * Checks the byte layout of a new database image and the functions that read and change it. An
 * image starts with two 2048-byte copies of the system description, followed by the descriptor
 * area, the zone file counts and the partition table. Tests take a fresh image from salesImage,
 * then either look at its bytes directly, damage them and write them to a temporary file for the
 * readers, or pass them to the free-list code. Offsets and values are mostly spelled out as
 * numbers, so a changed on-disk format shows up as a failure here.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "IOPartition.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "PartitionTestSystem.h"
#include "QVTestSupport.h"

using partitiontest::bugCheckText;
using partitiontest::MemorySystem;

namespace {

// Twelve different byte values, A0 to AB, so a swapped or misplaced byte shows. The image splits
// them: the first four are expected at offset 12, the other eight at offset 128.
KSUniqueId fixedId() {
  KSUniqueId id;
  for (int i = 0; i < 12; ++i) id.bytes[i] = static_cast<unsigned char>(0xA0 + i);
  return id;
}

// The defaults give the image whose bytes NewDatabaseImage expects; other tests vary the magic and
// key id. The capacity, 4000000 blocks, is 0x3D0900 where it appears in the expected bytes.
std::vector<uint8_t> salesImage(uint32_t userMagic = IOServerUserMagic, uint32_t keyId = 0x12345678) {
  return ioNewSystemImage(IONewSystem{userMagic, keyId, fixedId(), "Sales", 4000000});
}

// Truncation matters because one test rewrites the same path with images of different lengths:
// bytes left from a longer one would bring back a copy the case has cut off. The stream closes on
// return, so a reader opened afterwards sees the data.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(SystemDescr, NewDatabaseImage) {
  std::vector<uint8_t> image = salesImage();
  // n = 1: the descriptor area fits one block, so 11 blocks of layout.
  ASSERT_EQ(image.size(), 11u * 512);
  const uint8_t* d = image.data();
  EXPECT_EQ(std::memcmp(d, d + 2048, 2048), 0) << "both copies identical";

  struct Word {
    uint32_t offset;
    uint32_t value;
  };
  const Word words[] = {
      {0, 0x0BBE1BBE}, {4, 0x00010001}, {8, 0x0BBE0BBE}, {12, 0xA0A1A2A3}, {16, 0x12345678},
      {20, 0},         {24, 0},         {28, 64},         {64, 0},          {68, 0},
      {88, 0xFFFFFFFF}, {92, 0xFFFFFFFF}, {96, 0xFFFFFFFF}, {100, 0xFFFFFFFF}, {128, 0xA4A5A6A7},
      {132, 0xA8A9AAAB},
  };
  // Values are stored big-endian, so the expected words read in the same order as the bytes in the
  // file.
  for (const Word& w : words) EXPECT_EQ(load_be32(d + w.offset), w.value) << "offset " << w.offset;
  for (int i = 32; i < 64; ++i) EXPECT_EQ(d[i], 0) << "phase context";
  EXPECT_EQ(load_be64(d + 72), 0u);
  EXPECT_EQ(load_be64(d + 80), 0u);
  // An extent packs its length above bit 40 and its first block below: 0x0000010000000008 is
  // length 1, block 8. Block 8 is byte 4096, directly after the two description copies.
  EXPECT_EQ(load_be64(d + 104), 0x0000010000000008ull) << "descriptor area: block 8, 1 block";
  EXPECT_EQ(load_be64(d + 112), 0x0000010000000009ull) << "zone file counts: block 9, 1 block";
  EXPECT_EQ(load_be64(d + 120), 0x000001000000000Aull) << "partition table: block 10, 1 block";
  EXPECT_EQ(load_be64(d + 264), 11u) << "first free block";
  // Two runs of slots, 64 from offset 272 and 158 from offset 784, meet without a gap and end at
  // 2048, the end of the copy. Each must start out nil, since ioPutFreeList stops on a slot that
  // is not.
  for (int i = 0; i < 64 + 158; ++i) {
    uint32_t at = i < 64 ? 272 + 8 * i : 784 + 8 * (i - 64);
    ASSERT_EQ(load_be64(d + at), IONilIndex) << "slot at " << at;
  }

  // The descriptor file's descriptor.
  const uint8_t expectedDescr[128] = {
      0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,  // state 2, plain, depth 0, links 1, page blocks 1
      0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // type 0, next -1
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // previous -1, number -1
      0, 0, 0, 0, 0, 0, 0, 0,                          // transaction stamp
      0, 0, 0, 0, 0, 0, 0, 1,                          // commit count 1
      0, 0, 0, 0, 0, 0, 0, 0,                          // creation version
      0, 0, 0, 0, 0, 0, 0, 0,                          // size
      0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF,  // root nil
  };
  EXPECT_EQ(std::memcmp(d + 136, expectedDescr, 128), 0);

  // The descriptor area: the device description and zone 0, as one block.
  const uint8_t area[] = {
      'S', 'Y', 'S', 'T', 'E', 'M', 0, 'S', 'a', 'l', 'e', 's', 0, 0, 0, 0, 0, 0, 0x3D, 0x09, 0x00,
      0, 0, 'S', 'Y', 'S', 'T', 'E', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3D, 0x09, 0x00,
      0xFF, 0xFF, 0, 0, 0, 'S', 'Y', 'S', 'T', 'E', 'M', 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  // Guards the comparison below: a byte dropped from or added to the table would shift what it
  // covers.
  ASSERT_EQ(sizeof area, 64u);
  EXPECT_EQ(std::memcmp(d + 8 * 512, area, sizeof area), 0);
  for (size_t i = 8 * 512 + sizeof area; i < 9 * 512; ++i) ASSERT_EQ(d[i], 0) << i;

  // Zone file counts: zone 0 holds the one file.
  EXPECT_EQ(load_be32(d + 9 * 512), 1u);
  for (size_t i = 9 * 512 + 4; i < 10 * 512; ++i) ASSERT_EQ(d[i], 0) << i;

  // The fresh record of partition 0, free from block 11.
  const uint8_t* record = d + 10 * 512;
  uint8_t expectedRecord[IOPartitionRecordSize] = {};
  // The expected record comes from the partition code's own initialiser, so the image must agree
  // with it; the loads below then pin the main fields to literal numbers.
  IOPInitPartitionRecord(expectedRecord, 11, 4000000, 0, 0, 512);
  EXPECT_EQ(std::memcmp(record, expectedRecord, IOPartitionRecordSize), 0);
  EXPECT_EQ(load_be64(record + 8), 0xFFFFFFFF00000000ull) << "fresh mark, count 0";
  EXPECT_EQ(load_be64(record + 32), 11u);
  EXPECT_EQ(load_be64(record + 40), 4000000u);
  EXPECT_EQ(load_be64(record + 48), 11u);
  for (size_t i = 10 * 512 + IOPartitionRecordSize; i < 11 * 512; ++i) ASSERT_EQ(d[i], 0) << i;

  // Opening the record straight from the image shows that the partition code accepts it, and that
  // allocation starts behind the 11 blocks (0 to 10) the layout occupies.
  MemorySystem sys;
  IOPartition* p = IOPOpenPartition(&sys.services, record);
  EXPECT_EQ(IOPBlockAlloc(p, 1), makeIndex(0, 11)) << "the first block past the layout";
  IOPReleasePartition(p);
}

TEST(SystemDescr, ReadTakesTheValidCopyWithTheLargerVersion) {
  qvtest::TempDir dir;
  struct Case {
    const char* name;
    uint64_t version0, version1;
    // Runs after both copies are stamped, because the stamping needs the full image. Cutting the
    // file to 3000 bytes leaves copy 1 only 952 of its 2048 bytes, so copy 0 wins despite its
    // lower version.
    std::function<void(std::vector<uint8_t>&)> damage;
    // The index of the copy chosen, or -1 when neither is valid. Equal versions choose copy 0.
    // With 0x100000000 against 0xFFFFFFFF, comparing low words alone would wrongly choose copy 1.
    int expected;
  };
  auto noDamage = [](std::vector<uint8_t>&) {};
  const Case cases[] = {
      {"5 and 6", 5, 6, noDamage, 1},
      {"7 and 7", 7, 7, noDamage, 0},
      {"6 and 5", 6, 5, noDamage, 0},
      {"the high word decides", 0x100000000ull, 0xFFFFFFFFull, noDamage, 0},
      {"copy 1 magic damaged", 5, 6, [](std::vector<uint8_t>& b) { b[2048] ^= 1; }, 0},
      {"copy 0 version damaged", 8, 7, [](std::vector<uint8_t>& b) { b[7] = 2; }, 1},
      {"copy 1 torn short", 5, 6, [](std::vector<uint8_t>& b) { b.resize(3000); }, 0},
      {"both damaged", 5, 6, [](std::vector<uint8_t>& b) { b[0] = 0, b[2048] = 0; }, -1},
      {"copy 0 only", 5, 6, [](std::vector<uint8_t>& b) { b.resize(2048); }, 0},
      {"empty file", 5, 6, [](std::vector<uint8_t>& b) { b.clear(); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = salesImage();
    store_be64(&bytes[IOSDCommitVersion], c.version0);
    store_be64(&bytes[2048 + IOSDCommitVersion], c.version1);
    // Different file counts mark the copies, so the buffer reveals which one was really returned:
    // 100 for copy 0, 101 for copy 1.
    store_be32(&bytes[IOSDFileCount], 100);
    store_be32(&bytes[2048 + IOSDFileCount], 101);
    c.damage(bytes);
    std::string path = dir.file("db");
    writeFile(path, bytes);
    uint8_t buffer[IOSystemDescrSize];
    ASSERT_EQ(ioReadSystemDescr(path.c_str(), buffer), c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(load_be32(buffer + IOSDFileCount), 100u + c.expected) << "the copy's own bytes";
    }
  }
  uint8_t buffer[IOSystemDescrSize];
  EXPECT_EQ(ioReadSystemDescr(dir.path().c_str(), buffer), -1) << "a folder";
  EXPECT_EQ(ioReadSystemDescr(dir.file("missing").c_str(), buffer), -1);
}

TEST(SystemDescr, SystemFileChecksAndKeyId) {
  qvtest::TempDir dir;
  std::string server = dir.file("server"), other = dir.file("other"), junk = dir.file("junk");
  writeFile(server, salesImage(IOServerUserMagic, 77));
  writeFile(other, salesImage(0x11112222, 0));
  writeFile(junk, std::vector<uint8_t>(8192, 0x5A));
  // A wanted magic of 0 accepts a system file with any user magic; a nonzero one must match the
  // file's own.
  EXPECT_TRUE(ioIsSystemFile(server.c_str(), 0));
  EXPECT_TRUE(ioIsSystemFile(server.c_str(), IOServerUserMagic));
  EXPECT_TRUE(ioIsSystemFile(other.c_str(), 0));
  EXPECT_FALSE(ioIsSystemFile(other.c_str(), IOServerUserMagic));
  EXPECT_FALSE(ioIsSystemFile(junk.c_str(), 0));
  EXPECT_EQ(ioSystemFileKeyId(server.c_str()), 77u);
  // A file that is no system file answers key id 0, the same value an image created with key id 0
  // stores.
  EXPECT_EQ(ioSystemFileKeyId(junk.c_str()), 0u);
}

// Odd commit versions go to the copy at 2048 and even ones to the copy at 0. Successive commits
// thus overwrite different copies, and a write cut short leaves the previous version for
// ioReadSystemDescr to find.
TEST(SystemDescr, CommitVersionsAlternateCopies) {
  EXPECT_EQ(ioSystemDescrCopyOffset(1), 2048u) << "0 -> 1 goes to copy 1";
  EXPECT_EQ(ioSystemDescrCopyOffset(2), 0u);
  EXPECT_EQ(ioSystemDescrCopyOffset(0x100000001ull), 2048u);
}

TEST(SystemDescr, TablePositions) {
  // Descriptors take 128 bytes (5 * 128 = 640) and zone file counts 4 (128 * 4 = 512).
  EXPECT_EQ(ioFileDescrPosition(5), 640u) << "descriptor 5 is bytes 640-767";
  EXPECT_EQ(ioZoneFileCountPosition(128), 512u);
  struct Case {
    uint16_t highest;
    uint64_t recordAt;
    uint64_t tableLength;
  };
  // Record k lies at k * 72, also where it straddles a block boundary.
  const Case cases[] = {{0, 0, 512}, {6, 432, 512}, {7, 504, 1024}, {13, 936, 1024}, {14, 1008, 1536}};
  // The table length is the end of the highest record rounded up to whole 512-byte blocks. Record
  // 6 ends at 504 and fits one block; record 7 runs from 504 to 576 and needs a second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.highest);
    EXPECT_EQ(ioPartitionRecordPosition(c.highest), c.recordAt);
    EXPECT_EQ(ioPartitionTableLength(c.highest), c.tableLength);
    EXPECT_LE(c.recordAt + IOPartitionRecordSize, c.tableLength) << "the table holds its highest record";
  }
  EXPECT_EQ(ioMakeExtent(8, 3), 0x0000030000000008ull);
  // This block number needs more than 32 bits, so a packing that narrowed it would lose the high
  // part.
  EXPECT_EQ(ioExtentBlock(ioMakeExtent(0x7F00000001ull, 2)), 0x7F00000001ull);
  EXPECT_EQ(ioExtentLength(ioMakeExtent(0x7F00000001ull, 2)), 2);
}

TEST(SystemDescr, FileDescriptorRoundTrip) {
  IOFileDescr d{};
  d.state = IOFileNew;
  d.cipherKind = 3;
  d.organisation = IOFileBTree;
  d.depth = 0x0102;
  d.links = 2;
  d.pageBlocks = 4;
  d.type = 0xDEADBEEF;
  d.next = 9;
  d.previous = -1;
  d.number = 5;
  d.transactionStamp = 0x1122334455667788ull;
  d.commitCount = 3;
  d.creationVersion = 4;
  d.size = 1ull << 40;
  d.root = makeAccessIndex(makeIndex(2, 99));
  d.diskZone = 7;
  d.cachePercent = 80;
  d.treeParameter = 2;
  d.valueSize = 24;
  d.valueCount = 1000;
  d.cacheMinimum = 10;
  d.cacheMaximum = 20;
  for (int i = 0; i < 32; ++i) d.fileKey[i] = static_cast<uint8_t>(i);
  uint8_t bytes[IOFileDescrSize];
  // The nonzero fill proves that ioStoreFileDescr clears the reserved bytes itself and does not
  // rely on a zeroed buffer.
  std::memset(bytes, 0xEE, sizeof bytes);
  ioStoreFileDescr(bytes, d);
  // State and cipher kind share the first byte, four bits each.
  EXPECT_EQ(bytes[0], 0x33);
  EXPECT_EQ(load_be32(bytes + 8), 0xDEADBEEFu);
  EXPECT_EQ(load_be64(bytes + 56), d.root);
  for (int i = 120; i < 128; ++i) EXPECT_EQ(bytes[i], 0) << "reserved";
  IOFileDescr back = ioLoadFileDescr(bytes);
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
}

// The list fills downwards: the top goes from 64 to 63 and the page lands in slot 63, the next in
// slot 62. A top of 0 therefore means no slot is left.
TEST(SystemDescr, SystemFreeList) {
  std::vector<uint8_t> image = salesImage();
  uint8_t* d = image.data();
  ioPutFreeList(d, makeAccessIndex(makeIndex(0, 500)));
  EXPECT_EQ(load_be32(d + IOSDFreeListTop), 63u);
  EXPECT_EQ(load_be64(d + IOSDFreeListPage + 63 * 8), makeAccessIndex(makeIndex(0, 500))) << "slot 63 first";
  ioPutFreeList(d, makeAccessIndex(makeIndex(0, 501)));
  EXPECT_EQ(load_be64(d + IOSDFreeListPage + 62 * 8), makeAccessIndex(makeIndex(0, 501)));

  EXPECT_EQ(bugCheckText([] {
              std::vector<uint8_t> full = salesImage();
              store_be32(full.data() + IOSDFreeListTop, 0);
              ioPutFreeList(full.data(), makeIndex(0, 20));
            }),
            "Bug check: ioPutFreeList: freelist underrun");
  // The top still says slot 63 is unused while the slot holds an index. Storing over it would lose
  // that page, so the call must stop with a bug check.
  EXPECT_EQ(bugCheckText([] {
              std::vector<uint8_t> taken = salesImage();
              store_be64(taken.data() + IOSDFreeListPage + 63 * 8, makeIndex(0, 20));
              ioPutFreeList(taken.data(), makeIndex(0, 21));
            }),
            "Bug check: ioPutFreeList: overwrite nonnil");
}

}  // namespace
