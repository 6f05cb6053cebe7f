// Damaged database files. A database file is outside input: a damage in
// the description or in what it names is refused at the open with a
// message naming the database; one that only the flusher or a reader
// meets later marks the open database damaged, whose commits are then
// refused while the process lives. Each case patches one image of a small
// database of plain files and one B-tree file.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BytePattern.h"
#include "DriverFixture.h"
#include "IOBTree.h"
#include "IOBackup.h"
#include "IODefragment.h"
#include "BackupStreams.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iotest::pattern;

int compareKeys(void*, const void* key, const void* value) { return std::memcmp(key, value, 16); }

Bytes readImage(const std::string& path) {
  Bytes bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

void writeImage(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The database every case damages, and where its parts lie.
struct Image {
  Bytes bytes;
  uint32_t copy = 0;          // byte offset of the description in force
  uint64_t leaf = 0;          // byte offset of a leaf of the B-tree file
  uint32_t leafSize = 0;
  int32_t tree = -1;          // the B-tree file's number
  IOBlockIndex dataBlock{};   // a data block of a plain file (random bytes)
  uint64_t positionRoot = 0;  // byte offset of partition 0's position-tree root
  uint32_t positionDepth = 0;
  uint64_t sizeRoot = 0;      // and of its size-tree root
  int32_t plain = -1;         // the plain file's number
  uint64_t plainDescr = 0;    // byte offsets of the two files' descriptors
  uint64_t treeDescr = 0;
};

Bytes storedDescriptor(IOSystem* system, int32_t number) {
  IOFileDescr d{};
  KSMutexGuard guard(system->mutex);
  EXPECT_TRUE(ioReadDescr(system, number, &d));
  Bytes stored(IOFileDescrSize);
  ioStoreFileDescr(stored.data(), d);
  return stored;
}

// Where a descriptor's stored bytes lie in the image: they are unique.
uint64_t offsetOf(const Bytes& image, const Bytes& stored) {
  const auto at = std::search(image.begin(), image.end(), stored.begin(), stored.end());
  EXPECT_NE(at, image.end()) << "a descriptor";
  return uint64_t(at - image.begin());
}

Image makeImage(const std::string& path) {
  Image image;
  char* m = nullptr;
  IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m);
  EXPECT_NE(system, nullptr) << iotest::takeMessage(m);
  if (!system) return image;
  IOTransaction* t = IONewTransaction(system);
  IOFile* plain = IOCreateFile(t, 1, 0);
  const Bytes data = pattern(40000, 1);
  EXPECT_TRUE(IOWrite(plain, 0, data.data(), data.size()));
  IOFile* tree = IOCreateBTreeFile(t, 6, 16, nullptr, compareKeys, 0);
  for (uint32_t k = 0; k < 20; ++k) {
    uint8_t value[16] = {};
    store_be32(value, k);
    EXPECT_TRUE(IOBTInsert(tree, nullptr, value, value));
  }
  EXPECT_NE(IOCommitTransaction(t, 1), 0u);
  image.tree = IOFileNumber(tree);
  {
    KSMutexGuard guard(plain->mutex);
    EXPECT_TRUE(ioBlockIndexOf(plain, 3, false, &image.dataBlock));
  }
  {
    KSMutexGuard guard(tree->mutex);
    EXPECT_EQ(tree->depth, 1) << "one leaf";
    image.leaf = indexBlock(stripIndex(tree->root)) * IOBlockSize;
    image.leafSize = tree->tree->pageSize;
  }
  image.plain = IOFileNumber(plain);
  IOCloseFile(plain);
  IOCloseFile(tree);
  const Bytes plainStored = storedDescriptor(system, image.plain), treeStored = storedDescriptor(system, image.tree);
  IOReleaseSystem(system);

  image.bytes = readImage(path);
  image.plainDescr = offsetOf(image.bytes, plainStored);
  image.treeDescr = offsetOf(image.bytes, treeStored);
  uint8_t descr[IOSystemDescrSize];
  EXPECT_GE(ioReadSystemDescr(path.c_str(), descr), 0);
  image.copy = ioSystemDescrCopyOffset(load_be64(descr + IOSDCommitVersion));
  const IOBlockIndex table = ioLoadIndex(descr + IOSDPartitionTable);
  const uint8_t* record = &image.bytes[ioExtentBlock(table) * IOBlockSize + ioPartitionRecordPosition(0)];
  const IOPBTHandle position = IOPBTLoadHandle(record + IOPRecordPositionTree);
  image.positionRoot = indexBlock(stripIndex(position.root)) * IOBlockSize;
  image.positionDepth = position.depth;
  image.sizeRoot = indexBlock(stripIndex(IOPBTLoadHandle(record + IOPRecordSizeTree).root)) * IOBlockSize;
  return image;
}

struct Case {
  const char* what;
  std::function<void(Image&)> damage;
  // The open's message after "Database <path> is damaged: ", or empty
  // when the open succeeds and the damage is met afterwards.
  std::string refused;
  std::function<void(IOSystem*, const Image&)> use;
};

void patch64(Image& image, uint64_t at, uint64_t value) { store_be64(&image.bytes[at], value); }

// The map entry of the plain file's block 3 moved past the image's end
// by beyond blocks, inside its partition (in every map block that names
// it: the blocks a map level was written to before its last one are
// still there).
void moveTo(Image& i, uint64_t block) {
  uint8_t entry[8];
  store_be64(entry, i.dataBlock);
  int found = 0;
  for (auto at = i.bytes.begin(); (at = std::search(at, i.bytes.end(), entry, entry + 8)) != i.bytes.end(); at += 8) {
    store_be64(&*at, makeIndex(indexPartition(stripIndex(i.dataBlock)), block));
    ++found;
  }
  ASSERT_GT(found, 0);
}
void movePastTheEnd(Image& i, uint64_t beyond) { moveTo(i, i.bytes.size() / IOBlockSize + beyond); }

void pastTheEnd(Image& i) { movePastTheEnd(i, 8); }

// Far enough that the blocks the commits of a case add stay short of it.
void farPastTheEnd(Image& i) { movePastTheEnd(i, 100000); }

// The values a cursor walk over the B-tree file finds.
int walk(IOSystem* system, const Image& image) {
  IOFile* file = IOOpenFileWithCallbacks(system, image.tree, nullptr, compareKeys);
  EXPECT_NE(file, nullptr);
  if (!file) return -1;
  IOBTCursor* cursor = IOBTNewCursor(file);
  int values = 0;
  for (const uint8_t* v = IOBTFirst(cursor); v && values < 1000; v = IOBTNext(cursor)) ++values;
  IOBTFreeCursor(cursor);
  IOCloseFile(file);
  return values;
}

// A damaged page reads as empty.
void walksNothing(IOSystem* system, const Image& image) { EXPECT_EQ(walk(system, image), 0) << "a damaged page reads as empty"; }

// The file of a damaged descriptor is refused, not made from it.
std::function<void(IOSystem*, const Image&)> openRefused(int32_t Image::*file) {
  return [file](IOSystem* system, const Image& image) {
    errno = 0;
    IOFile* opened = IOOpenFileWithCallbacks(system, image.*file, nullptr, compareKeys);
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(errno, EIO);
    IOCloseFile(opened);
  };
}

}  // namespace

TEST(DamagedFile, RefusedAtTheOpenOrMarkedDamagedWhenMet) {
  qvtest::TempDir dir;
  const Image base = makeImage(dir.file("Base"));
  ASSERT_FALSE(base.bytes.empty());
  ASSERT_EQ(base.positionDepth, 1u) << "a small free space: the position tree is one leaf";

  const Case cases[] = {
      {"a description mixed from two versions: a free list entry below its top",
       [](Image& i) {
         store_be32(&i.bytes[i.copy + IOSDFreeListTop], 40);
         patch64(i, i.copy + IOSDFreeListPage + 3 * 8, makeAccessIndex(i.dataBlock));
       },
       "free list entry below its top", nullptr},
      {"the descriptor file's root past the end",
       [](Image& i) { patch64(i, i.copy + IOSDDescriptorFile + 56, makeIndex(0, 0x7FFFFFFF)); },
       "descriptor file root outside the database", nullptr},
      // Built from its descriptor before any check: a fatal check ended the process.
      {"the descriptor file's descriptor of unknown organisation",
       [](Image& i) { i.bytes[i.copy + IOSDDescriptorFile + 1] = 7; }, "the descriptor file is not a plain file",
       nullptr},
      {"a free list root past the end",
       [](Image& i) {
         store_be32(&i.bytes[i.copy + IOSDFreeListTop], 63);
         patch64(i, i.copy + IOSDFreeListPage + 63 * 8, makeAccessIndex(makeIndex(0, 0x7FFFFFF)));
       },
       "free list entry outside the database", nullptr},
      {"a free list root in the superblock",
       [](Image& i) {
         store_be32(&i.bytes[i.copy + IOSDFreeListTop], 63);
         patch64(i, i.copy + IOSDFreeListPage + 63 * 8, makeAccessIndex(makeIndex(0, 3)));
       },
       "free list entry outside the database", nullptr},
      {"a free list root 0",
       [](Image& i) {
         store_be32(&i.bytes[i.copy + IOSDFreeListTop], 63);
         patch64(i, i.copy + IOSDFreeListPage + 63 * 8, 0);
       },
       "free list entry outside the database", nullptr},
      {"a free list root in an undefined partition",
       [](Image& i) {
         store_be32(&i.bytes[i.copy + IOSDFreeListTop], 63);
         patch64(i, i.copy + IOSDFreeListPage + 63 * 8, makeAccessIndex(makeIndex(0xFFFF, 20)));
       },
       "free list entry outside the database", nullptr},
      {"partition 0's free space names a block twice",
       [](Image& i) {
         // The first free area grown over the whole partition.
         patch64(i, i.positionRoot + 8 + 8, 0x7FFFFFFFFFull);
       },
       "free space of partition 0 names a block twice", nullptr},
      {"the free file list's head a file in use",
       [](Image& i) {
         store_be32(&i.bytes[i.copy + IOSDFreeFileHead], uint32_t(i.plain));
         store_be32(&i.bytes[i.copy + IOSDFreeFileTail], uint32_t(i.plain));
       },
       "the free file list's file " + std::to_string(base.plain) + " does not fit it", nullptr},
      {"the new file list's tail past its last member",
       [](Image& i) { store_be32(&i.bytes[i.copy + IOSDNewFileTail], uint32_t(i.tree)); },
       "the new file list does not end at its tail", nullptr},
      {"partition 0's first free area over the superblock, alike in both trees",
       [](Image& i) {
         const uint64_t first = i.positionRoot + 8;
         const auto leaf = i.bytes.begin() + long(i.sizeRoot);
         const auto same = std::search(leaf, leaf + IOBlockSize, i.bytes.begin() + long(first),
                                       i.bytes.begin() + long(first + 16));
         ASSERT_NE(same, leaf + IOBlockSize);
         store_be64(&*same, 4);
         patch64(i, first, 4);
       },
       "free space of partition 0 names a block twice", nullptr},
      {"partition 0's size tree with an area the position tree lacks",
       [](Image& i) {
         // The largest area, last in the size tree's one leaf (its first
         // word the bytes in use), one block longer: both trees stay in
         // order and hold as many areas.
         const uint64_t last = i.sizeRoot + 8 + load_be64(&i.bytes[i.sizeRoot]) - 16;
         patch64(i, last + 8, load_be64(&i.bytes[last + 8]) + 1);
       },
       "free space of partition 0: its size and position trees differ", nullptr},
      {"partition 0's position tree with a count past its page",
       [](Image& i) { patch64(i, i.positionRoot, 0x7FFFFFF0); }, "free space of partition 0 is damaged", nullptr},
      {"partition 0's size tree with a count past its page", [](Image& i) { patch64(i, i.sizeRoot, 4096); },
       "free space of partition 0 is damaged", nullptr},
      {"a free list root that is a data block: the flusher walks random entries",
       [](Image& i) {
         store_be32(&i.bytes[i.copy + IOSDFreeListTop], 63);
         patch64(i, i.copy + IOSDFreeListPage + 63 * 8, makeAccessIndex(i.dataBlock));
       },
       "",
       [](IOSystem* system, const Image&) { IOWaitFlusherIdle(system); }},
      {"a leaf whose used word is the whole page",
       [](Image& i) { store_be32(&i.bytes[i.leaf], i.leafSize); }, "", walksNothing},
      {"a B-tree descriptor one level deeper than its tree: its leaf stands where a node belongs",
       [](Image& i) { store_be16(&i.bytes[i.treeDescr + 2], 2); }, "",
       [](IOSystem* system, const Image& image) { walk(system, image); }},
      {"a plain file's map root 0", [](Image& i) { patch64(i, i.plainDescr + 56, 0); }, "", openRefused(&Image::plain)},
      {"a plain file's map depth 0", [](Image& i) { store_be16(&i.bytes[i.plainDescr + 2], 0); }, "",
       openRefused(&Image::plain)},
      {"a plain file's map deeper than any map", [](Image& i) { store_be16(&i.bytes[i.plainDescr + 2], 9); }, "",
       openRefused(&Image::plain)},
      {"a plain file's map root past the end",
       [](Image& i) { patch64(i, i.plainDescr + 56, makeAccessIndex(makeIndex(0, 0x7FFFFFF))); }, "",
       openRefused(&Image::plain)},
      {"a B-tree file's root in no partition",
       [](Image& i) { patch64(i, i.treeDescr + 56, makeIndex(0xFFFF, 20)); }, "", openRefused(&Image::tree)},
      {"a B-tree file's root past the end of the device file",
       [](Image& i) {
         patch64(i, i.treeDescr + 56, setIndexSizeCode(makeIndex(0, i.bytes.size() / IOBlockSize + 8),
                                                       indexSizeCode(load_be64(&i.bytes[i.treeDescr + 56]))));
       },
       "", walksNothing},
      {"a B-tree file's value larger than its page",
       [](Image& i) { store_be32(&i.bytes[i.treeDescr + 68], 1u << 20); }, "", openRefused(&Image::tree)},
      {"a plain file's data block past the end of the device file", pastTheEnd, "",
       [](IOSystem* system, const Image& image) {
         IOFile* file = IOOpenFile(system, image.plain);
         ASSERT_NE(file, nullptr);
         uint8_t bytes[2000];
         EXPECT_FALSE(IORead(file, 0, bytes, sizeof bytes));
         IOCloseFile(file);
       }},
      {"a plain file's data block past the end of the device file, met by a defragmentation", farPastTheEnd, "",
       [](IOSystem* system, const Image& image) {
         // A commit into the file's last block, so that the pass takes the
         // file, and every step rewritten: the copy meets the damage.
         IOFile* file = IOOpenFile(system, image.plain);
         ASSERT_NE(file, nullptr);
         IOTransaction* t = IONewTransaction(system);
         ASSERT_EQ(IOConnect(t, file), 1);
         const uint64_t size = IOFileSize(file);
         ASSERT_TRUE(IOWrite(file, size - 1, "x", 1));
         ASSERT_NE(IOCommitTransaction(t, 1), 0u);
         IODefragRecord record{system, 1, 0, uint32_t(image.plain), 64, 0, nullptr, 0, 0};
         char* m = nullptr;
         IODefragment(&record, &m);
         EXPECT_EQ(iotest::takeMessage(m).rfind("Database ", 0), 0u) << "the pass reports the damage";
         EXPECT_EQ(record.blocksMoved, 0u);
         IOCloseFile(file);
       }},
      {"a plain file's data block past the end of the device file, met by a write into it", pastTheEnd, "",
       [](IOSystem* system, const Image& image) {
         // The writer's transaction fails as on a refused device write,
         // so that its caller goes on to a refused commit.
         IOTransaction* t = IONewTransaction(system);
         IOFile* file = IOOpenFile(system, image.plain);
         ASSERT_NE(file, nullptr);
         ASSERT_EQ(IOConnect(t, file), 1);
         EXPECT_FALSE(IOWrite(file, 3 * IOBlockSize + 10, "x", 1));
         EXPECT_TRUE(IOTransactionDiskFull(t));
         errno = 0;
         EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
         EXPECT_EQ(errno, EIO);
         IOCloseFile(file);
       }},
      {"a plain file's map naming block 0 for its second level-0 map block",
       [](Image& i) {
         // 40000 bytes are 80 mapped blocks: two levels, the root's entry 1
         // names the map block of blocks 64-127.
         ASSERT_EQ(load_be16(&i.bytes[i.plainDescr + 2]), 2u);
         const uint64_t root = indexBlock(stripIndex(load_be64(&i.bytes[i.plainDescr + 56]))) * IOBlockSize;
         patch64(i, root + 8, 0);
       },
       "",
       [](IOSystem* system, const Image& image) {
         IOFile* file = IOOpenFile(system, image.plain);
         ASSERT_NE(file, nullptr);
         uint8_t bytes[100];
         EXPECT_FALSE(IORead(file, 70 * IOBlockSize, bytes, sizeof bytes));
         IOCloseFile(file);
       }},
      {"a plain file's data block in the superblock, met by a write over the whole block",
       [](Image& i) { moveTo(i, 5); }, "",
       [](IOSystem* system, const Image& image) {
         // The write needs nothing of the old copy, which it would give
         // back to the free space: it is left alone instead.
         IOTransaction* t = IONewTransaction(system);
         IOFile* file = IOOpenFile(system, image.plain);
         ASSERT_NE(file, nullptr);
         ASSERT_EQ(IOConnect(t, file), 1);
         const Bytes block(IOBlockSize, 7);
         (void)IOWrite(file, 3 * IOBlockSize, block.data(), block.size());
         (void)IOCommitTransaction(t, 1);
         IOCloseFile(file);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("D" + std::to_string(n++));
    Image image = base;
    c.damage(image);
    writeImage(path, image.bytes);
    char* m = nullptr;
    IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
    const std::string message = iotest::takeMessage(m);
    if (!c.refused.empty()) {
      EXPECT_EQ(system, nullptr);
      EXPECT_EQ(message, "Database " + path + " is damaged: " + c.refused);
      if (system) IOReleaseSystem(system);
      continue;
    }
    ASSERT_NE(system, nullptr) << message;
    c.use(system, image);
    EXPECT_NE(ioDamageMessage(system), "") << "the damage was found";
    EXPECT_EQ(ioDamageMessage(system).rfind("Database " + path + " is damaged: ", 0), 0u) << ioDamageMessage(system);
    // A commit is refused, the database stays open.
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(IOWrite(file, 0, "x", 1));
    errno = 0;
    EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
    EXPECT_EQ(errno, EIO);
    IOCloseFile(file);
    IOReleaseSystem(system);
  }
}

// A backup reads every file of the database: what it follows is checked
// first, and a backup that met a damage fails instead of writing a stream
// that does not restore.
TEST(DamagedFile, ABackupFailsAtTheDamage) {
  qvtest::TempDir dir;
  const Image base = makeImage(dir.file("Base"));
  ASSERT_FALSE(base.bytes.empty());
  const struct {
    const char* what;
    std::function<void(Image&)> damage;
  } cases[] = {
      {"a leaf whose used word is the whole page", [](Image& i) { store_be32(&i.bytes[i.leaf], i.leafSize); }},
      {"a leaf whose used word is past its page", [](Image& i) { store_be32(&i.bytes[i.leaf], 0x7FFFFFF0); }},
      {"a B-tree descriptor of unknown organisation", [](Image& i) { i.bytes[i.treeDescr + 1] = 7; }},
      {"a B-tree descriptor one level deeper than its tree", [](Image& i) { store_be16(&i.bytes[i.treeDescr + 2], 2); }},
      {"a plain file's map root 0", [](Image& i) { patch64(i, i.plainDescr + 56, 0); }},
      {"a plain file's map depth 0", [](Image& i) { store_be16(&i.bytes[i.plainDescr + 2], 0); }},
      {"a plain file's data block past the end of the device file", pastTheEnd},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("B" + std::to_string(n++));
    Image image = base;
    c.damage(image);
    writeImage(path, image.bytes);
    char* m = nullptr;
    IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
    iotest::Sink sink;
    IOBackupStream* stream = IOBackupBegin(system, &sink, iotest::sinkWrite, 0, nullptr, nullptr, nullptr, 6, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(IOBackupRun(stream, nullptr), 0);
    EXPECT_EQ(IOBackupEnd(stream), 0);
    EXPECT_EQ(ioDamageMessage(system).rfind("Database " + path + " is damaged: ", 0), 0u) << ioDamageMessage(system);
    IOReleaseSystem(system);
  }
}
