// The storage API as the layers above use it: system fields that persist,
// statistics, files made under a chosen number, file accessors, stored file
// keys under a changing database key, snapshot opens with callbacks, and
// the utilities' turn with the flusher.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BytePattern.h"
#include "IOBTree.h"
#include "IODiskZone.h"
#include "IOFile.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

using iotest::pattern;
std::string take(char* message) { return iotest::takeText(message); }
std::string newKeyText() { return iotest::keyText(kscKindDES); }

// A database file in a temp folder, created on construction; reopen()
// releases it and opens it again.
class Database {
 public:
  explicit Database(const std::string& key = "") : path_(dir_.file("Sales")), key_(key) {
    char* m = nullptr;
    system = ioCreateSystem(path_.c_str(), IOServerUserMagic, key.empty() ? nullptr : key.c_str(), 0, &m);
    EXPECT_NE(system, nullptr) << take(m);
  }
  ~Database() { IOReleaseSystem(system); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  IOSystem* reopen(int mode = 2, const std::string& key = "") {
    IOReleaseSystem(system);
    char* m = nullptr;
    const std::string& text = key.empty() ? key_ : key;
    system = ioOpenSystem(path_.c_str(), mode, text.empty() ? nullptr : text.c_str(), IOPlainDriverCreate, -1, &m);
    EXPECT_NE(system, nullptr) << take(m);
    return system;
  }
  const std::string& path() const { return path_; }

  // A committed plain file holding bytes; its number.
  int32_t committedFile(const Bytes& bytes, int32_t number = -1) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFileWithNumber(t, number, 1, 0);
    EXPECT_NE(file, nullptr);
    if (!file) {
      IOCommitTransaction(t, 0);
      return -1;
    }
    EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
    IOCommitTransaction(t, 1);
    const int32_t result = IOFileNumber(file);
    IOCloseFile(file);
    return result;
  }

  IOSystem* system = nullptr;

 private:
  qvtest::TempDir dir_;
  std::string path_;
  std::string key_;
};

Bytes readAll(IOFile* file) {
  Bytes bytes(IOFileSize(file));
  EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
  return bytes;
}

int compareKeys(void*, const void* key, const void* value) { return std::memcmp(key, value, 8); }

// Every operation answers a null argument with its refusal and changes nothing.
TEST(StorageAPI, NullArgumentsAreRefused) {
  uint8_t id[12] = {1, 2, 3};
  IOStorageStatistics statistics{};
  statistics.syncs = 77;
  struct Case {
    const char* operation;
    std::function<int64_t()> call;
    int64_t expected;
  };
  const Case cases[] = {
      {"IOFileCount", [] { return int64_t(IOFileCount(nullptr)); }, 0},
      {"IOCommitVersion", [] { return int64_t(IOCommitVersion(nullptr)); }, 0},
      {"IOTransactionVersion", [] { return int64_t(IOTransactionVersion(nullptr)); }, 0},
      {"IOUnlinkLimit", [] { return int64_t(IOUnlinkLimit(nullptr)); }, 0},
      {"IOSystemPath", [] { return int64_t(IOSystemPath(nullptr) != nullptr); }, 0},
      {"IOSystemDriver", [] { return int64_t(IOSystemDriver(nullptr) != nullptr); }, 0},
      {"IOSystemCipher", [] { return int64_t(IOSystemCipher(nullptr) != nullptr); }, 0},
      {"IOPhaseContext", [] { return int64_t(IOPhaseContext(nullptr) != nullptr); }, 0},
      {"IOSystemId", [&] { IOSystemId(nullptr, id); return int64_t(id[0] + id[1] + id[2]); }, 6},
      {"IOSystemStatistics", [&] { IOSystemStatistics(nullptr, &statistics); return int64_t(statistics.syncs); }, 77},
      {"ioUtilityTurn", [] { return int64_t(ioUtilityTurn(nullptr)); }, 0},
      {"IOSetters", [] {
         IOSetSystemId(nullptr, nullptr);
         IOSetUnlinkLimit(nullptr, 3);
         IOSetSyncCommit(nullptr, 1);
         IOSyncSystem(nullptr);
         IOSetCommitVersion(nullptr, 4);
         IOSetTransactionVersion(nullptr, 5);
         IOWaitFlusherIdle(nullptr);
         IORetainSystem(nullptr);
         IOReleaseSystem(nullptr);
         return int64_t(0);
       }, 0},
      {"IONewTransaction", [] { return int64_t(IONewTransaction(nullptr) != nullptr); }, 0},
      {"IOPhasedCommit", [] { return int64_t(IOPhasedCommit(nullptr, 1, nullptr, nullptr, nullptr)); }, 0},
      {"IOCreateFileWithNumber", [] { return int64_t(IOCreateFileWithNumber(nullptr, 3, 1, 0) != nullptr); }, 0},
      {"IOCreateBTreeFileWithNumber",
       [] { return int64_t(IOCreateBTreeFileWithNumber(nullptr, -1, 1, 8, nullptr, compareKeys, 0) != nullptr); }, 0},
      {"IOOpenFile", [] { return int64_t(IOOpenFile(nullptr, 0) != nullptr); }, 0},
      {"IOCloseFile", [] { return int64_t(IOCloseFile(nullptr)); }, 0},
      {"IOFileNumber", [] { return int64_t(IOFileNumber(nullptr)); }, -1},
      {"IOFileType", [] { return int64_t(IOFileType(nullptr)); }, 0},
      {"IOFileDiskZone", [] { return int64_t(IOFileDiskZone(nullptr)); }, 0},
      {"IOFileCreationVersion", [] { return int64_t(IOFileCreationVersion(nullptr)); }, 0},
      {"IOFileLinkCount", [] { return int64_t(IOFileLinkCount(nullptr)); }, 0},
      {"IOFileCipherKind", [] { return int64_t(IOFileCipherKind(nullptr)); }, 0},
      {"IOFileOrganisation", [] { return int64_t(IOFileOrganisation(nullptr)); }, 5},
      {"IOFileSize", [] { return int64_t(IOFileSize(nullptr)); }, 0},
      {"IOFileBlockCount", [] { return int64_t(IOFileBlockCount(nullptr)); }, 0},
      {"IOFileClusterSize", [] { return int64_t(IOFileClusterSize(nullptr)); }, 0},
      {"IOFileMappedBlockCount", [] { return int64_t(IOFileMappedBlockCount(nullptr)); }, 0},
      {"IOReleaseFileCiphers", [] { return int64_t(IOReleaseFileCiphers(nullptr)); }, 0},
      {"IOEncipherFileKey", [&] { IOEncipherFileKey(nullptr, id); return int64_t(0); }, 0},
      {"IODecipherFileKey", [&] { IODecipherFileKey(nullptr, id); return int64_t(id[0] + id[1] + id[2]); }, 6},
      {"IOLinkFile", [] { return int64_t(IOLinkFile(nullptr)); }, 0},
      {"IOUnlinkFile", [] { return int64_t(IOUnlinkFile(nullptr)); }, 0},
      {"IORetainSnapshot", [] { return int64_t(IORetainSnapshot(nullptr) != nullptr); }, 0},
      {"IORetainSnapshotUnlocked", [] { return int64_t(IORetainSnapshotUnlocked(nullptr) != nullptr); }, 0},
      {"IOSnapshotSystem", [] { return int64_t(IOSnapshotSystem(nullptr) != nullptr); }, 0},
      {"IOSnapshotVersion", [] { return int64_t(IOSnapshotVersion(nullptr)); }, 0},
      {"IOReleaseSnapshot", [] { return int64_t(IOReleaseSnapshot(nullptr)); }, 0},
      {"IOOpenFileInSnapshotWithCallbacks",
       [] { return int64_t(IOOpenFileInSnapshotWithCallbacks(nullptr, 0, nullptr, compareKeys) != nullptr); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.operation;
}

// A file made under a chosen number is found under it after commit and
// reopen; numbers in use, negative numbers, a read-only database and a
// missing zone are refused with their errno, and leave the file count.
TEST(StorageAPI, CreateWithNumber) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  const Bytes data = pattern(3000, 1);
  ASSERT_EQ(db.committedFile(data, 5), 5);
  EXPECT_EQ(IOFileCount(db.system), 6u) << "numbers 0 to 4 became free descriptors";
  ASSERT_EQ(db.committedFile(data, 2), 2) << "a free number below the count";
  EXPECT_EQ(db.committedFile(data, -1), 0) << "a new number comes from the free list";

  IOTransaction* open = IONewTransaction(db.system);
  IOFile* pending = IOCreateFileWithNumber(open, 7, 1, 0);  // created, not committed
  ASSERT_NE(pending, nullptr);
  struct Case {
    const char* what;
    int32_t number;
    uint16_t zone;
    int expectedErrno;
  };
  const Case cases[] = {
      {"a committed file's number", 5, 0, EEXIST},
      {"a number whose creation is not committed", 7, 0, EEXIST},
      {"a negative number other than -1", -2, 0, EINVAL},
      {"a zone that does not exist", 9, 3, EACCES},
  };
  for (const Case& c : cases) {
    IOTransaction* t = IONewTransaction(db.system);
    errno = 0;
    EXPECT_EQ(IOCreateFileWithNumber(t, c.number, 1, c.zone), nullptr) << c.what;
    EXPECT_EQ(errno, c.expectedErrno) << c.what;
    EXPECT_FALSE(IOTransactionDiskFull(t)) << c.what;
    IOCommitTransaction(t, 0);
  }
  IOCloseFile(pending);
  IOCommitTransaction(open, 0);
  EXPECT_EQ(IOFileCount(db.system), 8u);

  ASSERT_NE(db.reopen(), nullptr);
  for (int32_t number : {0, 2, 5}) {
    IOFile* file = IOOpenFile(db.system, number);
    ASSERT_NE(file, nullptr) << number;
    EXPECT_EQ(readAll(file), data) << number;
    IOCloseFile(file);
  }
  for (int32_t number : {1, 7, 8}) {
    errno = 0;
    EXPECT_EQ(IOOpenFile(db.system, number), nullptr) << number;
    EXPECT_EQ(errno, ENOENT) << number;
  }
  ASSERT_NE(db.reopen(1), nullptr);
  IOTransaction* t = IONewTransaction(db.system);
  errno = 0;
  EXPECT_EQ(IOCreateFileWithNumber(t, 9, 1, 0), nullptr);
  EXPECT_EQ(errno, EACCES) << "read-only";
  IOCommitTransaction(t, 0);
}

// The fixed fields of a file, its block count and cluster size, for a
// plain file and a B-tree file.
TEST(StorageAPI, FileAccessors) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  IOTransaction* t = IONewTransaction(db.system);
  IOFile* plain = IOCreateFileWithNumber(t, 4, 8, 0);
  IOFile* tree = IOCreateBTreeFileWithNumber(t, -1, 6, 16, nullptr, compareKeys, 0);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(IOFileType(plain), 8);
  EXPECT_EQ(IOFileType(tree), 6);
  EXPECT_EQ(IOFileOrganisation(plain), 0);
  EXPECT_EQ(IOFileOrganisation(tree), 1);
  EXPECT_EQ(IOFileDiskZone(plain), 0);
  EXPECT_EQ(IOFileLinkCount(plain), 1);
  EXPECT_EQ(IOFileCreationVersion(plain), IOCommitVersion(db.system));
  EXPECT_EQ(IOFileClusterSize(tree), tree->tree->pageSize);
  EXPECT_EQ(IOFileClusterSize(plain), 512u);
  EXPECT_TRUE(IOLinkFile(plain));
  EXPECT_EQ(IOFileLinkCount(plain), 2);
  struct Case {
    uint64_t size;
    uint64_t blocks;
  };
  const Bytes bytes = pattern(1025, 2);
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{512, 1}, Case{513, 2}, Case{1025, 3}}) {
    ASSERT_TRUE(IOSetFileSize(plain, 0));
    ASSERT_TRUE(IOWrite(plain, 0, bytes.data(), c.size));
    EXPECT_EQ(IOFileBlockCount(plain), c.blocks) << c.size;
  }
  uint8_t value[16] = {0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_TRUE(IOBTInsert(tree, nullptr, value, value));
  EXPECT_EQ(IOFileBlockCount(tree), 1u) << "16 bytes of values";
  EXPECT_EQ(IOSetFileClusterSize(plain, 1000), 1);
  const uint64_t created = IOFileCreationVersion(plain);
  IOCommitTransaction(t, 1);
  EXPECT_EQ(IOFileClusterSize(plain), 1024u) << "the requested cluster applies from the commit";
  IOCloseFile(tree);
  IOCloseFile(plain);

  ASSERT_NE(db.reopen(), nullptr);
  plain = IOOpenFile(db.system, 4);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(IOFileLinkCount(plain), 2);
  EXPECT_EQ(IOFileCreationVersion(plain), created);
  EXPECT_EQ(IOFileType(plain), 8);
  EXPECT_EQ(IOFileClusterSize(plain), 1024u);
  IOCloseFile(plain);
}

// The system id and the unlink limit are written with the system state and
// read back after a reopen; the path and the driver are the open ones.
TEST(StorageAPI, SystemFieldsPersist) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  char* path = IOSystemPath(db.system);
  EXPECT_STREQ(path, db.path().c_str());
  ksZoneFree(nullptr, path);
  EXPECT_EQ(IOSystemDriver(db.system), db.system->driver);

  uint8_t id[12];
  IOSystemId(db.system, id);
  uint8_t image[IOSystemDescrSize];
  ASSERT_GE(ioReadSystemDescr(db.path().c_str(), image), 0);
  uint8_t stored[12];
  ioDescrSystemId(image, stored);
  EXPECT_EQ(std::memcmp(id, stored, 12), 0);

  const uint8_t given[12] = {0xA1, 0xB2, 0xC3, 0xD4, 5, 6, 7, 8, 9, 10, 11, 12};
  IOSetSystemId(db.system, given);
  IOSetUnlinkLimit(db.system, 3);
  EXPECT_EQ(IOUnlinkLimit(db.system), 3u);
  ASSERT_NE(db.reopen(), nullptr);
  IOSystemId(db.system, id);
  EXPECT_EQ(std::memcmp(id, given, 12), 0);
  EXPECT_EQ(IOUnlinkLimit(db.system), 3u);
  ASSERT_GE(ioReadSystemDescr(db.path().c_str(), image), 0);
  ioDescrSystemId(image, stored);
  EXPECT_EQ(std::memcmp(stored, given, 12), 0) << "word 0 at 12, words 1 and 2 at 128 and 132";
  EXPECT_EQ(std::memcmp(image + 12, given, 4), 0);
  EXPECT_EQ(std::memcmp(image + 128, given + 4, 8), 0);
}

// Files numbered at or above the limit unlink, and no new file takes a
// number below it (a count below it is damage).
TEST(StorageAPI, UnlinkLimit) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  const Bytes data = pattern(100, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(db.committedFile(data), i);
  IOSetUnlinkLimit(db.system, 2);
  IOFile* low = IOOpenFile(db.system, 1);
  IOFile* high = IOOpenFile(db.system, 2);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  EXPECT_FALSE(IOUnlinkFile(high)) << "not connected";
  EXPECT_EQ(IOFileLinkCount(high), 1);
  IOTransaction* t = IONewTransaction(db.system);
  ASSERT_EQ(IOConnect(t, high), 1);
  EXPECT_TRUE(IOUnlinkFile(high));
  IOCommitTransaction(t, 1);
  IOCloseFile(low);
  IOCloseFile(high);
  errno = 0;
  EXPECT_EQ(IOOpenFile(db.system, 2), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A free number below the limit (a damaged free list, or one freed
  // before the limit was set) is not handed out: its file could never be
  // unlinked.
  IOSetUnlinkLimit(db.system, 3);
  t = IONewTransaction(db.system);
  IOFile* made = IOCreateFile(t, 1, 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(IOFileNumber(made), 3);
  EXPECT_TRUE(IOUnlinkFile(made));
  IOCommitTransaction(t, 1);
  IOCloseFile(made);
  // A file count below the limit was damaged: no file is made at the count.
  IOSetUnlinkLimit(db.system, IOFileCount(db.system) + 2);
  t = IONewTransaction(db.system);
  errno = 0;
  EXPECT_EQ(IOCreateFile(t, 1, 0), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(ioDamageMessage(db.system).find("ends below the unlink limit"), std::string::npos)
      << ioDamageMessage(db.system);
  IOCommitTransaction(t, 0);
}

// Below the limit lie the system's files: only damage (a number read from a
// damaged record, a damaged limit) asks to unlink one. The unlink is
// refused, the file keeps its link and the database is marked.
TEST(StorageAPI, AnUnlinkBelowTheLimitIsRefusedAsDamage) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(db.committedFile(pattern(100, 3)), i);
  IOSetUnlinkLimit(db.system, 2);
  IOFile* low = IOOpenFile(db.system, 1);
  ASSERT_NE(low, nullptr);
  IOTransaction* t = IONewTransaction(db.system);
  ASSERT_EQ(IOConnect(t, low), 1);
  EXPECT_FALSE(IOUnlinkFile(low));
  EXPECT_EQ(IOFileLinkCount(low), 1);
  EXPECT_NE(ioDamageMessage(db.system).find("file 1 was to be unlinked, below the unlink limit 2"), std::string::npos)
      << ioDamageMessage(db.system);
  IOCommitTransaction(t, 0);
  IOCloseFile(low);
}

// The statistics count the driver's work: a commit with data writes blocks
// and syncs once.
TEST(StorageAPI, StatisticsFollowTheWrites) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  IOStorageStatistics before{};
  IOSystemStatistics(db.system, &before);
  EXPECT_EQ(before.blockSize, 512u);
  EXPECT_EQ(before.driverEnabled, 0u) << "the plain file driver";
  db.committedFile(pattern(64 * 1024, 4));
  IOStorageStatistics after{};
  IOSystemStatistics(db.system, &after);
  EXPECT_EQ(after.blockSize, 512u);
  EXPECT_GE(after.blocksWritten, before.blocksWritten + 128);
  EXPECT_GT(after.writes, before.writes);
  EXPECT_EQ(after.syncs, before.syncs + 1);
}

// The key-changing tool's road: a file with a cipher of its own keeps its
// key enciphered under the database cipher. Deciphered under the old
// database key and enciphered under the new one, the file reads back under
// the new key; without a database cipher the kind's default cipher keeps it.
TEST(StorageAPI, FileKeyFollowsTheDatabaseKey) {
  const std::string oldKey = newKeyText(), newKey = newKeyText();
  Database db(oldKey);
  ASSERT_NE(db.system, nullptr);
  ASSERT_NE(IOSystemCipher(db.system), nullptr);
  const Bytes data = pattern(5000, 5);
  const Bytes key = pattern(32, 6);
  IOTransaction* t = IONewTransaction(db.system);
  IOFile* file = IOCreateFile(t, 1, 0);
  ASSERT_TRUE(IOWrite(file, 0, data.data(), data.size()));
  ASSERT_EQ(IOSetFileCipher(file, kscKindDES, 0, key.data(), nullptr), 1);
  IOCommitTransaction(t, 1);
  const int32_t number = IOFileNumber(file);

  uint8_t recovered[32];
  IODecipherFileKey(file, recovered);
  EXPECT_EQ(Bytes(recovered, recovered + 32), key);
  EXPECT_NE(Bytes(file->storedKey, file->storedKey + 32), key) << "never stored in the clear";

  t = IONewTransaction(db.system);
  ASSERT_EQ(IOConnect(t, file), 1);
  KSCipher* oldCipher = db.system->cipher;
  db.system->cipher = kscCipherFromText(newKey.c_str());
  IOEncipherFileKey(file, recovered);
  IOCommitTransaction(t, 1);
  kscReleaseCipher(oldCipher);
  IOCloseFile(file);

  ASSERT_NE(db.reopen(2, newKey), nullptr);
  file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(IOFileCipherKind(file), kscKindDES);
  EXPECT_EQ(readAll(file), data);
  IODecipherFileKey(file, recovered);
  EXPECT_EQ(Bytes(recovered, recovered + 32), key);
  IOCloseFile(file);

  Database plain;
  ASSERT_NE(plain.system, nullptr);
  t = IONewTransaction(plain.system);
  file = IOCreateFile(t, 1, 0);
  ASSERT_EQ(IOSetFileCipher(file, kscKindXOR, 0, key.data(), nullptr), 1);
  IOEncipherFileKey(file, key.data());
  IODecipherFileKey(file, recovered);
  EXPECT_EQ(Bytes(recovered, recovered + 32), key);
  EXPECT_NE(Bytes(file->storedKey, file->storedKey + 32), key);
  IOCommitTransaction(t, 1);
  IOCloseFile(file);

  // A file of no cipher in a database of none has no cipher to keep its
  // key under: the key goes through as it is (a key tool walks every file).
  t = IONewTransaction(plain.system);
  file = IOCreateFile(t, 1, 0);
  ASSERT_EQ(IOFileCipherKind(file), 0);
  IOEncipherFileKey(file, key.data());
  IODecipherFileKey(file, recovered);
  EXPECT_EQ(Bytes(recovered, recovered + 32), key);
  IOCommitTransaction(t, 1);
  IOCloseFile(file);
}

// Without its ciphers a file reads its blocks as stored: enciphered under
// the database key, not the plain bytes.
TEST(StorageAPI, ReleasedCiphersReadStoredBytes) {
  Database db(newKeyText());
  ASSERT_NE(db.system, nullptr);
  const Bytes data = pattern(1024, 7);
  const int32_t number = db.committedFile(data);
  IOFile* file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  Bytes blocks(1024);
  ASSERT_TRUE(IOReadBlocks(file, 0, blocks.data(), blocks.size()));
  EXPECT_EQ(blocks, data);
  IOCloseFile(file);
  file = IOOpenFile(db.system, number);
  EXPECT_EQ(IOReleaseFileCiphers(file), 1);
  ASSERT_TRUE(IOReadBlocks(file, 0, blocks.data(), blocks.size()));
  EXPECT_NE(blocks, data);
  kscDecipher(IOSystemCipher(db.system), uint32_t(number), 0, blocks.data(), blocks.data(), 512);
  EXPECT_TRUE(std::equal(blocks.begin(), blocks.begin() + 512, data.begin()));
  IOCloseFile(file);
}

// A reader's snapshot: its system, the retain under the caller's lock, and
// a B-tree file opened in it with its compare function.
TEST(StorageAPI, SnapshotOpensWithCallbacks) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  IOTransaction* t = IONewTransaction(db.system);
  IOFile* tree = IOCreateBTreeFile(t, 6, 16, nullptr, compareKeys, 0);
  ASSERT_NE(tree, nullptr);
  uint8_t value[16] = {};
  for (uint64_t k = 1; k <= 300; ++k) {
    store_be64(value, k * 3);
    ASSERT_TRUE(IOBTInsert(tree, nullptr, value, value));
  }
  IOCommitTransaction(t, 1);
  const int32_t number = IOFileNumber(tree);
  IOCloseFile(tree);

  IOSnapshot* snapshot;
  {
    KSMutexGuard guard(db.system->mutex);
    snapshot = IORetainSnapshotUnlocked(db.system);
  }
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(IOSnapshotSystem(snapshot), db.system);
  EXPECT_EQ(IOSnapshotVersion(snapshot), IOCommitVersion(db.system));
  IOFile* seen = IOOpenFileInSnapshotWithCallbacks(snapshot, number, nullptr, compareKeys);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(IOFileOrganisation(seen), 1);
  IOBTCursor* cursor = IOBTNewCursor(seen);
  store_be64(value, 600);
  EXPECT_TRUE(IOBTSearch(cursor, nullptr, value));
  store_be64(value, 601);
  EXPECT_FALSE(IOBTSearch(cursor, nullptr, value));
  IOBTFreeCursor(cursor);
  errno = 0;
  EXPECT_EQ(IOOpenFileInSnapshotWithCallbacks(snapshot, number + 1, nullptr, compareKeys), nullptr);
  EXPECT_EQ(errno, ENOENT);
  IOCloseFile(seen);
  EXPECT_TRUE(IOReleaseSnapshot(snapshot));
}

// A utility's turn returns once the flusher has given back what the step
// freed; without a flusher it does not wait and reports the interrupt.
TEST(StorageAPI, UtilityTurnWaitsForTheFlusher) {
  Database db;
  ASSERT_NE(db.system, nullptr);
  IOSystem* system = db.system;
  const Bytes data = pattern(4 << 20, 8);
  const int32_t number = db.committedFile(data);
  for (int i = 0; i < 3; ++i) {
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
  const uint64_t full = IOPartitionAllocated(system, 0);
  auto step = [&] {
    KSMutexGuard guard(system->flusherMutex);
    system->utilityStepsRunning++;
  };
  auto end = [&] {
    KSMutexGuard guard(system->flusherMutex);
    system->utilityStepsRunning--;
  };
  step();
  // The flusher is held while the file goes and its blocks reach the free
  // list, then let go without a wake-up: only the turn wakes it.
  {
    KSMutexGuard guard(system->flusherMutex);
    system->freeingHolds++;
  }
  IOFile* file = IOOpenFile(system, number);
  IOTransaction* t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, file), 1);
  ASSERT_TRUE(IOUnlinkFile(file));
  IOCommitTransaction(t, 1);
  IOCloseFile(file);
  for (int i = 0; i < 3; ++i) IOSyncSystem(system);
  IOWaitFlusherIdle(system);
  EXPECT_GE(IOPartitionAllocated(system, 0), full) << "held";
  {
    KSMutexGuard guard(system->flusherMutex);
    system->freeingHolds--;
  }
  EXPECT_EQ(ioUtilityTurn(system), 0);
  EXPECT_LT(IOPartitionAllocated(system, 0) + 8000, full) << "the data blocks are back before the next step";
  {
    KSMutexGuard guard(system->flusherMutex);
    EXPECT_EQ(system->utilityStepsRunning, 1);
  }
  end();

  ASSERT_NE(db.reopen(1), nullptr);
  system = db.system;
  step();
  EXPECT_EQ(ioUtilityTurn(system), 1) << "read-only: no flusher to wait for";
  end();
}

}  // namespace
