// Exchanging the numbers of two files of any organisations: after the
// commit and a reopen each number opens the other's former file whole
// (organisation, size, cluster or page size, type, cipher, contents); a
// rollback leaves both as they were. In an enciphered database the blocks
// and pages, keyed by the file number, are enciphered anew.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BytePattern.h"
#include "IOBTree.h"
#include "IOFile.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iotest::pattern;

constexpr uint32_t kValueSize = 40;

int compareKeys(void*, const void* left, const void* right) { return std::memcmp(left, right, 4); }

// What one file is made of.
struct Shape {
  bool btree;
  uint32_t seed;
  uint32_t cluster;  // cluster or page size, bytes
  int32_t type;
  bool ownCipher;    // plain files only
};

// Plain: its bytes; B-tree: its values in key order.
Bytes expectedContents(const Shape& s) {
  if (!s.btree) return pattern(30000 + s.seed * 700, s.seed);
  Bytes all;
  for (uint32_t k = 0; k < 250 + s.seed; ++k) {
    Bytes value = pattern(kValueSize, s.seed * 1000 + k);
    store_be32(value.data(), k);
    all.insert(all.end(), value.begin(), value.end());
  }
  return all;
}

Bytes contentsOf(IOFile* file) {
  if (file->organisation != IOFileBTree) {
    Bytes bytes(IOFileSize(file));
    EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
    return bytes;
  }
  KSMutexGuard guard(file->mutex);
  Bytes all;
  IOBTCursor* cursor = iobtNewCursor(file);
  for (const uint8_t* v = iobtFirst(cursor); v; v = iobtNext(cursor)) all.insert(all.end(), v, v + kValueSize);
  iobtFreeCursor(cursor);
  return all;
}

IOFile* make(IOTransaction* t, const Shape& s) {
  IOFile* file = IOCreateBTreeFile(t, s.type, s.btree ? kValueSize : 0, nullptr, compareKeys, 0);
  EXPECT_NE(file, nullptr);
  if (!file) return nullptr;
  const Bytes contents = expectedContents(s);
  if (s.btree) {
    EXPECT_TRUE(IOBTSetPageSize(file, s.cluster));
    for (size_t at = 0; at < contents.size(); at += kValueSize)
      EXPECT_TRUE(IOBTInsert(file, nullptr, contents.data() + at, contents.data() + at));
  } else {
    EXPECT_EQ(IOSetFileClusterSize(file, s.cluster), 1);
    EXPECT_TRUE(IOWrite(file, 0, contents.data(), contents.size()));
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 5 + s.seed);
    if (s.ownCipher) {
      EXPECT_EQ(IOSetFileCipher(file, kscKindDES, 0, key, nullptr), 1);
    }
  }
  return file;
}

IOFileDescr descrAt(IOSystem* system, int32_t number) {
  KSMutexGuard guard(system->mutex);
  IOFileDescr descr{};
  EXPECT_TRUE(ioReadDescr(system, number, &descr));
  return descr;
}

// What belongs to the file whatever number it has (its blocks may have
// moved, its key is enciphered under its number, the list state is the
// number's).
Bytes ownFields(IOFileDescr d) {
  d.state = 0;
  d.next = d.previous = d.number = 0;
  d.root = 0;
  d.commitCount = 0;
  std::memset(d.fileKey, 0, sizeof d.fileKey);
  Bytes bytes(IOFileDescrSize);
  ioStoreFileDescr(bytes.data(), d);
  return bytes;
}

// The file at number is the one of shape s, whole.
void expectFile(IOSystem* system, int32_t number, const Shape& s, const char* when) {
  SCOPED_TRACE(std::string(when) + ", number " + std::to_string(number));
  IOFile* file = IOOpenFileWithCallbacks(system, number, nullptr, compareKeys);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->organisation, s.btree ? IOFileBTree : IOFilePlain);
  EXPECT_EQ(file->type, s.type);
  EXPECT_EQ(IOFileCipherKind(file), s.ownCipher ? kscKindDES : 0);
  const Bytes contents = expectedContents(s);
  EXPECT_EQ(IOFileSize(file), contents.size());
  EXPECT_TRUE(contentsOf(file) == contents);
  const uint32_t cluster = s.btree ? file->tree->pageSize : file->clusterSize * IOBlockSize;
  EXPECT_EQ(cluster, s.cluster);
  EXPECT_EQ(descrAt(system, number).pageBlocks, s.cluster / IOBlockSize);
  IOCloseFile(file);
}

struct Case {
  const char* name;
  Shape first, second;
  bool enciphered;        // the database
  bool secondIsNew;       // made by the exchanging transaction
};

const Shape plainA{false, 1, 2048, 11, false};
const Shape plainB{false, 2, 512, 12, false};
const Shape plainOwnCipher{false, 3, 1024, 13, true};
const Shape treeA{true, 4, 1024, 21, false};
const Shape treeB{true, 5, 2048, 22, false};

const Case cases[] = {
    {"plain/plain", plainA, plainB, false, false},
    {"plain/B-tree", plainA, treeA, false, false},
    {"B-tree/B-tree", treeA, treeB, false, false},
    {"enciphered plain/plain", plainA, plainOwnCipher, true, false},
    {"enciphered plain with its own cipher/B-tree", plainOwnCipher, treeB, true, false},
    {"enciphered B-tree/B-tree", treeB, treeA, true, false},
    {"enciphered B-tree/new plain", treeA, plainB, true, true},
    {"plain/new B-tree", plainB, treeB, false, true},
};

TEST(ExchangeFileNumbers, EachNumberOpensTheOthersFormerFileWhole) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    const std::string path = dir.file("Sales");
    const std::string key = c.enciphered ? iotest::keyText(kscKindDES) : "";
    char* m = nullptr;
    IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, key.c_str(), 0, &m);
    ASSERT_NE(system, nullptr) << iotest::takeText(m);
    int32_t numbers[2] = {-1, -1};
    {
      IOTransaction* t = IONewTransaction(system);
      IOFile* made[2] = {make(t, c.first), c.secondIsNew ? nullptr : make(t, c.second)};
      IOCommitTransaction(t, 1);
      for (int i = 0; i < 2; ++i)
        if (made[i]) numbers[i] = IOFileNumber(made[i]), IOCloseFile(made[i]);
    }
    const IOFileDescr before[2] = {descrAt(system, numbers[0]),
                                   c.secondIsNew ? IOFileDescr{} : descrAt(system, numbers[1])};

    // Exchanges in a transaction; the numbers as the exchange left them.
    auto exchange = [&](int commit) {
      IOTransaction* t = IONewTransaction(system);
      IOFile* first = IOOpenFileWithCallbacks(system, numbers[0], nullptr, compareKeys);
      EXPECT_EQ(IOConnect(t, first), 1);
      IOFile* second;
      if (c.secondIsNew) {
        second = make(t, c.second);
        numbers[1] = IOFileNumber(second);
      } else {
        second = IOOpenFileWithCallbacks(system, numbers[1], nullptr, compareKeys);
        EXPECT_EQ(IOConnect(t, second), 1);
      }
      ASSERT_TRUE(IOExchangeFileNumbers(first, second));
      EXPECT_EQ(IOFileNumber(first), numbers[1]);
      EXPECT_EQ(IOFileNumber(second), numbers[0]);
      // Inside the transaction each reads whole under its new number.
      EXPECT_TRUE(contentsOf(first) == expectedContents(c.first));
      EXPECT_TRUE(contentsOf(second) == expectedContents(c.second));
      IOCommitTransaction(t, commit);
      IOCloseFile(first);
      IOCloseFile(second);
    };

    ASSERT_NO_FATAL_FAILURE(exchange(0));
    expectFile(system, numbers[0], c.first, "rolled back");
    EXPECT_EQ(ownFields(descrAt(system, numbers[0])), ownFields(before[0]));
    if (!c.secondIsNew) {
      expectFile(system, numbers[1], c.second, "rolled back");
      EXPECT_EQ(ownFields(descrAt(system, numbers[1])), ownFields(before[1]));
    } else {
      EXPECT_EQ(IOOpenFile(system, numbers[1]), nullptr) << "its creation rolled back";
    }

    ASSERT_NO_FATAL_FAILURE(exchange(1));
    IOReleaseSystem(system);
    system = ioOpenSystem(path.c_str(), 2, key.c_str(), IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system, nullptr) << iotest::takeText(m);
    expectFile(system, numbers[1], c.first, "committed and reopened");
    expectFile(system, numbers[0], c.second, "committed and reopened");
    EXPECT_EQ(ownFields(descrAt(system, numbers[1])), ownFields(before[0]));
    if (!c.secondIsNew) {
      EXPECT_EQ(ownFields(descrAt(system, numbers[0])), ownFields(before[1]));
    }
    IOReleaseSystem(system);
  }
}

// A rolled-back B-tree file takes back what its descriptor says: its link
// (an unlink rolled back leaves it connectable) and its type.
TEST(ExchangeFileNumbers, RollbackOfABTreeFileTakesBackItsLink) {
  qvtest::TempDir dir;
  char* m = nullptr;
  IOSystem* system = ioCreateSystem(dir.file("Sales").c_str(), IOServerUserMagic, nullptr, 0, &m);
  ASSERT_NE(system, nullptr) << iotest::takeText(m);
  IOTransaction* t = IONewTransaction(system);
  IOFile* tree = make(t, treeA);
  IOCommitTransaction(t, 1);
  t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, tree), 1);
  ASSERT_TRUE(IOUnlinkFile(tree));
  IOCommitTransaction(t, 0);
  EXPECT_EQ(tree->links, 1);
  t = IONewTransaction(system);
  EXPECT_EQ(IOConnect(t, tree), 1) << "still linked";
  IOCommitTransaction(t, 1);
  const int32_t number = IOFileNumber(tree);
  IOCloseFile(tree);
  expectFile(system, number, treeA, "after the rollback");
  IOReleaseSystem(system);
}

}  // namespace
