// Block lists, the file map, descriptors and plain-file data paths on a
// real database file.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "IODiskZone.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "PartitionTestSystem.h"
#include "SystemFixture.h"

using iotest::SystemFixture;

namespace {

std::vector<uint8_t> pattern(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

std::vector<IOBlockIndex> readPage(IODriver* driver, IOBlockIndex block) {
  uint8_t bytes[IOBlockSize];
  EXPECT_EQ(IODriverRead(driver, bytes, IOBlockSize, stripIndex(makeDataIndex(block))), 1);
  std::vector<IOBlockIndex> page;
  for (uint32_t i = 0; i < 64; ++i) page.push_back(ioLoadIndex(bytes + i * 8));
  return page;
}

std::vector<uint8_t> readFile(IOFile* file, uint64_t position, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  EXPECT_TRUE(ioReadPlainFile(file, bytes.data(), position, length, false));
  return bytes;
}

IOBlockIndex indexOf(IOFile* file, uint64_t block) {
  IOBlockIndex index;
  EXPECT_TRUE(ioBlockIndexOf(file, block, false, &index));
  return index;
}

TEST(BlockList, SixtyFourthEntryWritesThePageAndLinksIt) {
  SystemFixture f;
  KSMutexGuard guard(f.system()->mutex);
  IOBlockList* list = ioNewBlockList();
  const IOBlockIndex first = makeIndex(0, 5000);
  const uint64_t writes = f.driver()->writes;
  ASSERT_TRUE(ioPut(f.system(), nullptr, list, first, 63));
  EXPECT_EQ(list->count, 63u);
  const IOBlockIndex reserved = list->pageBlock;
  ASSERT_FALSE(isNilIndex(reserved));
  EXPECT_EQ(f.driver()->writes, writes) << "nothing written before the 64th entry";
  ASSERT_TRUE(ioPut(f.system(), nullptr, list, first + 63, 1));
  std::vector<IOBlockIndex> written = readPage(f.driver(), reserved);
  for (uint32_t i = 0; i < 63; ++i) EXPECT_EQ(written[i], first + i);
  EXPECT_EQ(written[63], IONilIndex);
  EXPECT_EQ(list->count, 1u);
  EXPECT_EQ(list->page[0], first + 63);
  EXPECT_EQ(list->page[63], makeAccessIndex(reserved));
  ioFreeBlockList(list);
}

TEST(BlockList, OneEntryClosedGivesARootPage) {
  SystemFixture f;
  KSMutexGuard guard(f.system()->mutex);
  IOBlockList* list = ioNewBlockList();
  ASSERT_TRUE(ioCloseBlockList(f.system(), list));
  EXPECT_EQ(ioBlockListRoot(list), IONilIndex);
  ASSERT_TRUE(ioPut(f.system(), nullptr, list, makeIndex(0, 777), 1));
  ASSERT_TRUE(ioCloseBlockList(f.system(), list));
  std::vector<IOBlockIndex> page = readPage(f.driver(), ioBlockListRoot(list));
  EXPECT_EQ(page[0], makeIndex(0, 777));
  for (uint32_t i = 1; i < 64; ++i) EXPECT_EQ(page[i], IONilIndex);
  // Entering more after the close chains the written page, not its entries twice.
  ASSERT_TRUE(ioPut(f.system(), nullptr, list, makeIndex(0, 778), 1));
  EXPECT_EQ(list->count, 2u);
  EXPECT_TRUE(isAccessIndex(list->page[0]));
  EXPECT_EQ(list->page[1], makeIndex(0, 778));
  ioFreeBlockList(list);
}

// A block allocated and freed in one transaction sits in both lists and is
// given back exactly once, whichever way the transaction ends (a second
// free would end the process in the partition).
TEST(BlockList, AllocatedAndFreedInOneTransactionIsFreedOnce) {
  for (bool commit : {true, false}) {
    SystemFixture f;
    const uint64_t before = f.allocated();
    IOTransaction* t = f.begin();
    {
      KSMutexGuard guard(f.system()->mutex);
      for (int i = 0; i < 100; ++i) {
        IOBlockIndex run = ioGet(f.system(), t, 0, 3);
        ASSERT_FALSE(isNilIndex(run));
        ASSERT_TRUE(ioPutForTransaction(f.system(), t, run, 3));
      }
    }
    f.rollback(t);  // no files: settles the lists only
    EXPECT_EQ(f.allocated(), before);
    IOTransaction* u = f.begin();
    {
      KSMutexGuard guard(f.system()->mutex);
      IOBlockIndex run = ioGet(f.system(), u, 0, 2);
      ASSERT_TRUE(ioPutForTransaction(f.system(), u, run, 2));
    }
    if (commit) f.commit(u);
    else f.rollback(u);
    EXPECT_EQ(f.allocated(), before) << (commit ? "commit" : "rollback");
  }
}

TEST(FileMap, BlockSixtyFourGrowsTheMapByOneLevel) {
  SystemFixture f;
  std::vector<uint8_t> data = pattern(64 * 512, 1);
  IOFile* file = f.committedFile(data);
  ASSERT_EQ(file->depth, 1);
  const IOBlockIndex oldRoot = file->root;
  ASSERT_TRUE(isAccessIndex(oldRoot));
  IOTransaction* u = f.change(file);
  std::vector<uint8_t> more = pattern(512, 2);
  ASSERT_TRUE(ioWritePlainFile(file, more.data(), data.size(), 512, false));
  ASSERT_TRUE(ioDropWriteCluster(file, false));
  EXPECT_EQ(file->depth, 2);
  EXPECT_EQ(file->levels[1]->entries[0], oldRoot);
  f.commit(u);
  data.insert(data.end(), more.begin(), more.end());
  EXPECT_EQ(readFile(file, 0, data.size()), data);
}

struct SizeCase {
  uint64_t from, to;
  uint64_t mapped;  // after the change
};

TEST(FileMap, SetFileSizeKeepsWholeUnitsAndFreesTheRest) {
  const SizeCase cases[] = {
      {1000, 100, 1},         // unit 1: block 0 stays, block 1 goes
      {200000, 150000, 304},  // unit 16 on both sides
      {10000, 8500, 18},      // 17 blocks rounded to the unit of 2
      {70000, 0, 0},
      {100, 20000, 40},  // growth: zeros
      {0, 513, 2},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    SystemFixture f;
    std::vector<uint8_t> data = pattern(c.from, 3);
    IOFile* file = f.committedFile(data);
    const uint64_t before = f.allocated();
    IOTransaction* u = f.change(file);
    ASSERT_TRUE(IOSetFileSize(file, c.to));
    EXPECT_EQ(file->size, c.to);
    f.commit(u);
    EXPECT_EQ(file->mappedBlocks, c.mapped);
    std::vector<uint8_t> expected = data;
    expected.resize(c.to, 0);
    EXPECT_EQ(readFile(file, 0, c.to), expected);
    for (uint64_t b = 0; b < c.mapped; ++b) EXPECT_FALSE(isNilIndex(indexOf(file, b))) << b;
    if (c.to == 0) {
      EXPECT_EQ(file->depth, 0);
      EXPECT_EQ(file->root, IONilIndex);
    }
    if (c.to < c.from) {
      // Map blocks of a file of up to 4096 blocks: none for one block, one
      // level-0 block per 64 and a top block above two or more.
      auto mapBlocks = [](uint64_t m) -> uint64_t { return m <= 1 ? 0 : m <= 64 ? 1 : (m + 63) / 64 + 1; };
      const uint64_t oldMapped = ioMappedBlockCount(c.from);
      EXPECT_EQ(f.allocated(), before - (oldMapped - c.mapped) - (mapBlocks(oldMapped) - mapBlocks(c.mapped)));
    }
  }
}

TEST(FileMap, SetFileSizeNeedsAConnectedFile) {
  SystemFixture f;
  IOTransaction* t = f.begin();
  IOFile* file = f.create(t);
  ASSERT_TRUE(ioWritePlainFile(file, "abc", 0, 3, false));
  f.commit(t);
  EXPECT_FALSE(IOSetFileSize(file, 1));
  EXPECT_FALSE(IOSetFileSize(nullptr, 1));
  EXPECT_EQ(file->size, 3u);
}

// A committed block is never written over: its change lands in a new
// block and the old one keeps the committed bytes until the commit. A block
// the same transaction allocated is written in place.
TEST(CopyOnWrite, CommittedBlocksMoveOwnBlocksStay) {
  SystemFixture f;
  std::vector<uint8_t> data = pattern(8 * 512, 4);
  IOFile* file = f.committedFile(data);
  const IOBlockIndex committed = indexOf(file, 2);

  IOTransaction* u = f.change(file);
  std::vector<uint8_t> change = pattern(512, 5);
  ASSERT_TRUE(ioWritePlainFile(file, change.data(), 2 * 512, 512, false));
  ASSERT_TRUE(ioDropWriteCluster(file, false));
  const IOBlockIndex moved = indexOf(file, 2);
  EXPECT_NE(stripIndex(moved), stripIndex(committed));
  uint8_t onDisk[512];
  ASSERT_EQ(IODriverRead(f.driver(), onDisk, 512, stripIndex(committed)), 1);
  EXPECT_EQ(0, std::memcmp(onDisk, data.data() + 1024, 512)) << "the committed version still reads its bytes";

  // Block 8 lies past the committed size: this transaction's own block.
  std::vector<uint8_t> tail = pattern(512, 6);
  ASSERT_TRUE(ioWritePlainBlocks(file, tail.data(), 8, 512, false));
  file->size = 9 * 512;
  const IOBlockIndex own = indexOf(file, 8);
  std::vector<uint8_t> again = pattern(512, 13);
  ASSERT_TRUE(ioWritePlainBlocks(file, again.data(), 8, 512, false));
  EXPECT_EQ(indexOf(file, 8), own) << "a block of this transaction is written in place";
  f.commit(u);
  std::memcpy(data.data() + 1024, change.data(), 512);
  data.insert(data.end(), again.begin(), again.end());
  EXPECT_EQ(readFile(file, 0, data.size()), data);
}

TEST(CopyOnWrite, FlushOfDepthTwoWithOneChangedLeafTakesTwoBlocks) {
  SystemFixture f;
  std::vector<uint8_t> data = pattern(200 * 512, 7);
  IOFile* file = f.committedFile(data);
  ASSERT_EQ(file->depth, 2);
  const IOBlockIndex oldRoot = file->root;
  IOTransaction* u = f.change(file);
  ASSERT_TRUE(ioWritePlainFile(file, data.data(), 70 * 512, 512, false));
  ASSERT_TRUE(ioDropWriteCluster(file, false));
  const uint64_t before = f.allocated();
  IOBlockIndex root;
  {
    KSMutexGuard guard(f.system()->mutex);
    ASSERT_TRUE(ioFlushAccess(file, true, &root));
  }
  EXPECT_EQ(f.allocated(), before + 2);
  EXPECT_NE(root, oldRoot);
  f.commit(u);
}

// Writing ten bytes fills the write buffer only.
TEST(ClusterBuffer, SmallWriteStaysInTheBuffer) {
  SystemFixture f;
  IOTransaction* t = f.begin();
  IOFile* file = f.create(t);
  const uint64_t before = f.allocated();
  ASSERT_TRUE(ioWritePlainFile(file, "0123456789", 0, 10, false));
  EXPECT_TRUE(file->writeDirty);
  EXPECT_EQ(file->size, 10u);
  EXPECT_EQ(f.allocated(), before);
  EXPECT_EQ(readFile(file, 0, 10), std::vector<uint8_t>({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  // Growing an empty file to 8500 bytes by one write maps 18 blocks in one run.
  IOFile* other = f.create(t);
  std::vector<uint8_t> data = pattern(8500, 8);
  ASSERT_TRUE(ioWritePlainBlocks(other, data.data(), 0, data.size(), false));
  other->size = data.size();
  EXPECT_EQ(other->mappedBlocks, 18u);
  for (uint64_t b = 1; b < 18; ++b) EXPECT_EQ(stripIndex(indexOf(other, b)), stripIndex(indexOf(other, 0)) + b);
  f.commit(t);
}

TEST(Descriptors, NumbersFromTheFreeListAndUnderAGivenNumber) {
  SystemFixture f;
  IOSystem* s = f.system();
  KSMutexGuard guard(s->mutex);
  IOFileDescr d{};
  // Number 7 with a file count of 4: 4, 5 and 6 become free in that order.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ioNewDescr(s, &d, 0, 0, 0));
  ASSERT_EQ(ioNewDescrWithNumber(s, &d, 7, 0, 0, 0), 1);
  EXPECT_EQ(ioSystemFileCount(s), 8u);
  EXPECT_EQ(load_be32(s->descr + IOSDFreeFileHead), 4u);
  EXPECT_EQ(load_be32(s->descr + IOSDFreeFileTail), 6u);
  for (int32_t n : {4, 5, 6}) {
    IOFileDescr free{};
    ASSERT_TRUE(ioReadDescr(s, n, &free));
    EXPECT_EQ(free.state, IOFileFree);
    EXPECT_EQ(free.next, n == 6 ? -1 : n + 1);
    EXPECT_EQ(free.previous, n == 4 ? -1 : n - 1);
  }
  // In use or new: 0 and nothing changes.
  EXPECT_EQ(ioNewDescrWithNumber(s, &d, 7, 0, 0, 0), 0);
  EXPECT_EQ(ioNewDescrWithNumber(s, &d, 2, 0, 0, 0), 0);
  // Taking 5 from the middle of the free list mends its neighbours.
  ASSERT_EQ(ioNewDescrWithNumber(s, &d, 5, 0, 0, 0), 1);
  IOFileDescr four{}, six{};
  ASSERT_TRUE(ioReadDescr(s, 4, &four));
  ASSERT_TRUE(ioReadDescr(s, 6, &six));
  EXPECT_EQ(four.next, 6);
  EXPECT_EQ(six.previous, 4);
  // ioNewDescr takes the head (4) and leaves 6 alone with previous -1.
  ASSERT_TRUE(ioNewDescr(s, &d, 0, 0, 0));
  EXPECT_EQ(d.number, 4);
  EXPECT_EQ(d.links, 1);
  ASSERT_TRUE(ioReadDescr(s, 6, &six));
  EXPECT_EQ(six.previous, -1);
  EXPECT_EQ(load_be32(s->descr + IOSDFreeFileHead), 6u);
  // The descriptor of file 5 is bytes 640 to 767 of the descriptor file.
  uint8_t bytes[128];
  ASSERT_TRUE(ioReadPlainFile(s->descriptorFile, bytes, 640, 128, true));
  EXPECT_EQ(ioLoadFileDescr(bytes).number, 5);
  EXPECT_EQ(ioLoadFileDescr(bytes).links, 0) << "the stored descriptor keeps no link";
}

// A changed map block of the descriptor file stays in memory until the
// next flush: reading a descriptor under another map block takes that
// block from memory and needs no new block even when none is left.
TEST(Descriptors, AReadNeedsNoBlockWhileAMapBlockIsChanged) {
  SystemFixture f;
  IOSystem* s = f.system();
  {
    KSMutexGuard guard(s->mutex);
    IOFileDescr d{};
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(ioNewDescr(s, &d, 0, 0, 0));
  }
  f.commit(f.begin());
  ASSERT_GE(s->descriptorFile->depth, 2);
  KSMutexGuard guard(s->mutex);
  IOFileDescr first{};
  ASSERT_TRUE(ioReadDescr(s, 0, &first));
  first.type = 77;
  ASSERT_TRUE(ioWriteDescr(s, first));
  ASSERT_TRUE(ioDropWriteCluster(s->descriptorFile, true));  // its map block is now changed
  {
    IOReserveScope reserve(s);
    while (!isNilIndex(ioGetInSystemPartition(s, 1))) {
    }
  }
  IOFileDescr last{};
  last.number = -5;
  EXPECT_TRUE(ioReadDescr(s, 299, &last));
  EXPECT_EQ(last.number, 299);
  ASSERT_TRUE(ioReadDescr(s, 0, &first));
  EXPECT_EQ(first.type, 77u) << "the changed map block still names the new data";
}

// A file created by a transaction that never committed raised its zone's
// file count; freeing the new-file list (what the next open does) lowers it.
TEST(Descriptors, FreeingUncommittedCreationsLowersTheZoneCount) {
  SystemFixture f;
  IOSystem* s = f.system();
  IODiskZone* zone = IOCreateDiskZone(s, "A", IONoZone, nullptr);
  ASSERT_NE(zone, nullptr);
  IOTransaction* t = f.begin();
  f.create(t, 1, zone->number);
  f.create(t, 1, zone->number);
  f.rollback(t);
  KSMutexGuard guard(s->mutex);
  EXPECT_EQ(ioZoneFileCount(s, zone->number), 2u);
  ASSERT_TRUE(ioFreeNewFileList(s));
  EXPECT_EQ(ioZoneFileCount(s, zone->number), 0u);
  EXPECT_EQ(ioZoneFileCount(s, 0), 1u) << "the descriptor file";
  EXPECT_EQ(load_be32(s->descr + IOSDNewFileHead), 0xFFFFFFFFu);
  IOFileDescr d{};
  ASSERT_TRUE(ioNewDescr(s, &d, 0, 0, 0));
  EXPECT_EQ(d.number, 0) << "the freed numbers are handed out again";
}

std::string take(char*& message) { return iotest::takeMessage(message); }

TEST(DiskZones, OperationsAndTheirMessages) {
  SystemFixture f;
  IOSystem* s = f.system();
  char* m = nullptr;
  IODiskZone* a = IOCreateDiskZone(s, "A", IONoZone, &m);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->number, 1);
  EXPECT_EQ(IOCreateDiskZone(s, "A", IONoZone, &m), nullptr);
  EXPECT_EQ(take(m), "Disk zone name is already in use");
  EXPECT_EQ(IOCreateDiskZone(s, "B", 1, &m), nullptr);
  EXPECT_EQ(take(m), "Disk zone id is already in use");
  EXPECT_EQ(s->zoneFileCounts.size(), 128u);
  ASSERT_NE(IOCreateDiskZone(s, "Far", 200, &m), nullptr);
  EXPECT_EQ(s->zoneFileCounts.size(), 256u);
  EXPECT_EQ(IODiskZoneCount(s), 3u);

  // Zone 0 counts the descriptor file, so "in use" is the first refusal.
  IODiskZone* system = IODiskZoneAtIndex(s, 0);
  EXPECT_FALSE(IODiskZoneRemovePartition(system, 0, &m));
  EXPECT_EQ(take(m), "Cannot remove last partition from disk zone in use");
  s->zoneFileCounts[0] = 0;
  EXPECT_FALSE(IODiskZoneRemovePartition(system, 0, &m));
  EXPECT_EQ(take(m), "Cannot remove last partition from SYSTEM");
  s->zoneFileCounts[0] = 1;
  IOReleaseDiskZone(system);
  EXPECT_FALSE(IODiskZoneAddPartition(a, 9, &m));
  EXPECT_EQ(take(m), "No such partition");

  ASSERT_TRUE(IODiskZoneAddPartition(a, 0, &m));
  IOTransaction* t = f.begin();
  f.create(t, 1, a->number);
  f.commit(t);
  EXPECT_FALSE(IORemoveDiskZone(a, &m));
  EXPECT_EQ(take(m), "Disk zone is in use");
  EXPECT_FALSE(IODiskZoneRemovePartition(a, 0, &m));
  EXPECT_EQ(take(m), "Cannot remove last partition from disk zone in use");
  EXPECT_FALSE(IORemovePartition(s, 0, &m));
  EXPECT_EQ(take(m), "The partition is referenced by one or more disk zones");
}

TEST(DiskZones, MovingAPartitionShiftsTheOthers) {
  SystemFixture f;
  IOSystem* s = f.system();
  // Partitions 1 and 2 on the database file beyond the capacity in use.
  IODevice* device = iodGetDevice(f.driver(), 0);
  char* m = nullptr;
  ASSERT_TRUE(iodDeviceSetCapacity(device, 400000, &m)) << take(m);
  ASSERT_EQ(IOCreatePartition(s, device, 1, "P1", 300000, 1000, &m), 1) << take(m);
  ASSERT_EQ(IOCreatePartition(s, device, 2, "P2", 301000, 1000, &m), 2) << take(m);
  EXPECT_EQ(IOCreatePartition(s, device, 2, "P2b", 302000, 1000, &m), IODNoPartition);
  EXPECT_EQ(take(m), "A partition with the id already exists");
  iodReleaseDevice(device);
  IODiskZone* z = IOCreateDiskZone(s, "Z", IONoZone, &m);
  for (uint16_t p : {0, 1, 2}) ASSERT_TRUE(IODiskZoneAddPartition(z, p, &m));
  ASSERT_TRUE(IODiskZoneMovePartition(z, 0, 10, &m));
  EXPECT_EQ(IODiskZonePartitionNumber(z, 0), 1);
  EXPECT_EQ(IODiskZonePartitionNumber(z, 1), 2);
  EXPECT_EQ(IODiskZonePartitionNumber(z, 2), 0);
  EXPECT_FALSE(IODiskZoneMovePartition(z, 0, 2, &m));
  EXPECT_FALSE(IODiskZoneMovePartition(z, 7, 0, &m));
  EXPECT_EQ(take(m), "No such partition");
  ASSERT_TRUE(IODiskZoneRemovePartition(z, 1, &m));
  EXPECT_EQ(IODiskZonePartitionNumber(z, 0), 2);
  // An unlisted, empty partition can go.
  EXPECT_TRUE(IORemovePartition(s, 1, &m)) << take(m);
  EXPECT_FALSE(IORemovePartition(s, 1, &m));
  EXPECT_EQ(take(m), "No such partition");
  // Files of zone Z now get their blocks from partition 2 first.
  IOTransaction* t = f.begin();
  IOFile* file = f.create(t, 1, z->number);
  ASSERT_TRUE(ioWritePlainFile(file, "x", 0, 1, false));
  ASSERT_TRUE(ioDropWriteCluster(file, false));
  EXPECT_EQ(indexPartition(indexOf(file, 0)), 2);
  f.commit(t);
}

// Each block of a run is keyed by its own number: block k of a long run
// deciphers alone exactly as if it had been written alone.
TEST(Cipher, EveryBlockIsKeyedByItsOwnNumber) {
  for (int kind : {kscKindDES, kscKindXOR}) {
    KSCipher* cipher = kscDefaultCipher(kind);
    SystemFixture f(200000, cipher);
    std::vector<uint8_t> data = pattern(16 * 512, 9);
    IOFile* file = f.committedFile(data);
    for (uint64_t b : {0, 5, 15}) {
      uint8_t stored[512], expected[512];
      ASSERT_EQ(IODriverRead(f.driver(), stored, 512, stripIndex(indexOf(file, b))), 1);
      kscEncipher(cipher, uint32_t(file->number), uint32_t(b), data.data() + b * 512, expected, 512);
      EXPECT_EQ(0, std::memcmp(stored, expected, 512)) << "kind " << kind << " block " << b;
    }
    EXPECT_EQ(readFile(file, 5 * 512 + 3, 700), std::vector<uint8_t>(data.begin() + 5 * 512 + 3,
                                                                     data.begin() + 5 * 512 + 703));
    kscReleaseCipher(cipher);
  }
}

// A full disk is an error for the transaction, not the end of the process;
// rolling back gives every block back.
TEST(DiskFull, WriteFailsAndRollbackFreesTheBlocks) {
  SystemFixture f(3000);
  const uint64_t before = f.allocated();
  IOTransaction* t = f.begin();
  IOFile* file = f.create(t, 4);
  std::vector<uint8_t> chunk = pattern(64 * 512, 10);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i)
    refused = !ioWritePlainFile(file, chunk.data(), uint64_t(i) * chunk.size(), chunk.size(), false);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(t->diskFull);
  f.rollback(t);
  EXPECT_LE(f.allocated(), before + 1) << "at most the new descriptor block remains";
  EXPECT_EQ(file->size, 0u);
}

// A map that shrank to one block: the flush frees the old level-0 block
// alone, never the live data block under it.
TEST(FileMap, ShrinkToOneBlockKeepsItsDataBlock) {
  SystemFixture f;
  std::vector<uint8_t> data = pattern(3 * 512, 11);
  IOFile* file = f.committedFile(data);
  ASSERT_TRUE(isAccessIndex(file->root));
  const uint64_t before = f.allocated();
  IOTransaction* u = f.change(file);
  ASSERT_TRUE(IOSetFileSize(file, 100));
  f.commit(u);
  EXPECT_EQ(f.allocated(), before - 3) << "blocks 1 and 2 and the old map block";
  IOFileDescr descr{};
  {
    KSMutexGuard guard(f.system()->mutex);
    ASSERT_TRUE(ioReadDescr(f.system(), file->number, &descr));
  }
  EXPECT_TRUE(isDataIndex(descr.root));
  // Something else now takes the freed blocks; the file's byte stay.
  IOTransaction* v = f.begin();
  IOFile* other = f.create(v);
  std::vector<uint8_t> filler = pattern(20 * 512, 12);
  ASSERT_TRUE(ioWritePlainFile(other, filler.data(), 0, filler.size(), false));
  f.commit(v);
  EXPECT_EQ(readFile(file, 0, 100), std::vector<uint8_t>(data.begin(), data.begin() + 100));
}

// Random writes, reads, truncations and size changes against a byte array,
// across commits and rollbacks, for each cluster size and cipher kind.
TEST(PlainFileFuzz, MatchesAByteArray) {
  for (int kind : {0, int(kscKindDES), int(kscKindXOR)}) {
    for (uint32_t cluster : {1u, 4u, 16u}) {
      SCOPED_TRACE("cipher " + std::to_string(kind) + " cluster " + std::to_string(cluster));
      KSCipher* cipher = kind ? kscDefaultCipher(kind) : nullptr;
      SystemFixture f(400000, cipher);
      kscReleaseCipher(cipher);
      std::mt19937_64 random(kind * 100 + cluster);
      IOTransaction* t = f.begin();
      IOFile* file = f.create(t, cluster);
      f.commit(t);
      std::vector<uint8_t> committed, model;
      for (int round = 0; round < 12; ++round) {
        IOTransaction* u = f.change(file);
        for (int step = 0; step < 25; ++step) {
          const int op = int(random() % 10);
          if (op < 5) {
            uint64_t at = model.empty() ? 0 : random() % (model.size() + 1);
            uint64_t length = 1 + random() % (random() % 4 == 0 ? 40000 : 1500);
            std::vector<uint8_t> bytes = pattern(length, uint32_t(random()));
            ASSERT_TRUE(ioWritePlainFile(file, bytes.data(), at, length, false));
            if (at + length > model.size()) model.resize(at + length);
            std::copy(bytes.begin(), bytes.end(), model.begin() + long(at));
          } else if (op < 8) {
            if (model.empty()) continue;
            uint64_t at = random() % model.size();
            uint64_t length = 1 + random() % std::min<uint64_t>(model.size() - at, 30000);
            ASSERT_EQ(readFile(file, at, length),
                      std::vector<uint8_t>(model.begin() + long(at), model.begin() + long(at + length)));
          } else {
            uint64_t size = random() % (model.size() + 20000);
            if (random() % 4 == 0) size = 0;
            ASSERT_TRUE(IOSetFileSize(file, size));
            model.resize(size, 0);
          }
          ASSERT_EQ(file->size, model.size());
        }
        if (random() % 3 == 0) {
          f.rollback(u);
          model = committed;
        } else {
          f.commit(u);
          committed = model;
        }
        ASSERT_EQ(file->size, model.size());
        ASSERT_EQ(readFile(file, 0, model.size()), model);
      }
    }
  }
}

// A scan in small pieces fills the read buffer ahead of itself; writes into
// what it holds, buffered, direct and across clusters, must be read back,
// within the transaction and after its commit or rollback.
TEST(ReadAhead, ScanSeesEveryWriteAheadOfIt) {
  for (uint32_t cluster : {1u, 4u}) {
    SCOPED_TRACE("cluster " + std::to_string(cluster));
    SystemFixture f(400000);
    std::mt19937_64 random(cluster);
    IOTransaction* t = f.begin();
    IOFile* file = f.create(t, cluster);
    std::vector<uint8_t> model = pattern(300000, 3);
    ASSERT_TRUE(ioWritePlainFile(file, model.data(), 0, model.size(), false));
    f.commit(t);
    std::vector<uint8_t> committed = model;
    for (int round = 0; round < 6; ++round) {
      IOTransaction* u = f.change(file);
      constexpr uint64_t kRow = 48;
      for (uint64_t at = random() % 1000; at + kRow <= model.size(); at += kRow) {
        ASSERT_EQ(readFile(file, at, kRow), std::vector<uint8_t>(model.begin() + long(at), model.begin() + long(at + kRow)))
            << "at " << at;
        if (random() % 50 != 0) continue;
        // Somewhere the buffer may hold: just ahead, or a run of clusters.
        const uint64_t to = std::min<uint64_t>(at + random() % 70000, model.size() - 1);
        const uint64_t length = std::min<uint64_t>(random() % 8 == 0 ? 5000 : 1 + random() % 60, model.size() - to);
        std::vector<uint8_t> bytes = pattern(length, uint32_t(random()));
        ASSERT_TRUE(ioWritePlainFile(file, bytes.data(), to, length, false));
        std::copy(bytes.begin(), bytes.end(), model.begin() + long(to));
      }
      if (round % 3 == 2) {
        f.rollback(u);
        model = committed;
      } else {
        f.commit(u);
        committed = model;
      }
      ASSERT_EQ(readFile(file, 0, model.size()), model);
    }
  }
}

}  // namespace

namespace {

ssize_t refusedWrite(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

}  // namespace

// A dirty cluster whose write the full disk refused stays in the write
// buffer, mapped to new blocks the device never received: a scan's
// read-ahead across it takes the buffer's bytes and reads no such block.
TEST(ReadAhead, ScanAcrossAClusterWhoseWriteFailed) {
  for (uint32_t cluster : {1u, 4u}) {
    SCOPED_TRACE("cluster " + std::to_string(cluster));
    SystemFixture f;
    std::vector<uint8_t> model = pattern(40 * 512 * cluster, 5);
    IOFile* file = f.committedFile(model, cluster);
    IOTransaction* t = f.change(file);
    const uint64_t changed = 5 * 512 * cluster + 7;
    ASSERT_TRUE(ioWritePlainFile(file, "changed", changed, 7, false));
    std::memcpy(model.data() + changed, "changed", 7);
    iodSetWriteCall(refusedWrite);
    const bool written = ioWritePlainFile(file, "later", 30 * 512 * cluster, 5, false);
    iodSetWriteCall(nullptr);
    ASSERT_FALSE(written);
    EXPECT_TRUE(t->diskFull);
    for (uint64_t at = 0; at + 100 <= model.size(); at += 100)
      ASSERT_EQ(readFile(file, at, 100), std::vector<uint8_t>(model.begin() + long(at), model.begin() + long(at + 100)))
          << "at " << at;
    EXPECT_EQ(readFile(file, 0, model.size()), model);
    EXPECT_FALSE(f.system()->damaged.load());
    f.rollback(t);
  }
}

namespace {

uint64_t blocksRead(IODriver* driver) {
  IOStorageStatistics s{};
  IODriverStatistics(driver, &s);
  return s.blocksRead;
}

// One step of a file's use: a read, or a write of fresh bytes, with the
// blocks it may take from the device.
struct BufferStep {
  const char* what;
  bool write;
  uint64_t position, length, blocksRead;
};

}  // namespace

// A write of a whole cluster reads nothing of the old one, and no buffer
// keeps the bytes it replaced; a write of part of one reads the rest.
// 2 KiB clusters, plain and enciphered.
TEST(ClusterBuffer, WholeClusterWritesReadNothing) {
  constexpr uint64_t C = 2048;
  const BufferStep steps[] = {
      {"a row fills the read buffer", false, 10 * C + 37, 100, 4},
      {"a whole cluster written over the buffer's", true, 10 * C, C, 0},
      {"read back from the write buffer", false, 10 * C + 37, 100, 0},
      {"a whole block of the write buffer", false, 10 * C + 1024, 512, 0},
      {"another whole cluster written", true, 12 * C, C, 0},
      {"the first one read back from the device", false, 10 * C + 1024, 1024, 4},
      {"a part of a cluster written reads the rest", true, 14 * C + 5, 10, 4},
      {"a whole block of that dirty cluster", false, 14 * C, 512, 0},
      {"two whole clusters written in one", true, 18 * C, 2 * C, 0},
      {"a block of them read back", false, 19 * C + 1536, 512, 4},
      {"a whole cluster written over that one", true, 19 * C, C, 0},
      {"read back again", false, 19 * C + 1536, 512, 0},
  };
  for (int kind : {0, int(kscKindXOR)}) {
    SCOPED_TRACE("cipher " + std::to_string(kind));
    KSCipher* cipher = kind ? kscDefaultCipher(kind) : nullptr;
    SystemFixture f(400000, cipher);
    kscReleaseCipher(cipher);
    std::vector<uint8_t> model = pattern(40 * C, 11);
    IOFile* file = f.committedFile(model, 4);
    IOTransaction* t = f.change(file);
    // The whole file once, so that its map is in memory before counting.
    ASSERT_EQ(readFile(file, 0, model.size()), model);
    uint32_t seed = 100;
    for (const BufferStep& s : steps) {
      SCOPED_TRACE(s.what);
      const uint64_t before = blocksRead(f.driver());
      if (s.write) {
        const std::vector<uint8_t> bytes = pattern(s.length, seed++);
        ASSERT_TRUE(ioWritePlainFile(file, bytes.data(), s.position, s.length, false));
        std::copy(bytes.begin(), bytes.end(), model.begin() + long(s.position));
      } else {
        EXPECT_EQ(readFile(file, s.position, s.length),
                  std::vector<uint8_t>(model.begin() + long(s.position), model.begin() + long(s.position + s.length)));
      }
      EXPECT_EQ(blocksRead(f.driver()) - before, s.blocksRead);
    }
    f.commit(t);
    EXPECT_EQ(readFile(file, 0, model.size()), model);
  }
}
