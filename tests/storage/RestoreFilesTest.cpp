// Files of a backup replacing a running database's in one transaction: the
// commit takes all of them or, cut by a power loss at any write or sync,
// none; a rollback and every damaged stream leave the database as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "BackupStreams.h"
#include "BytePattern.h"
#include "IOBackup.h"
#include "IOBTree.h"
#include "IOPlainDriver.h"
#include "IORestore.h"
#include "IOStorage.h"
#include "IOTestDriver.h"
#include "KSByteOrder.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iotest::pattern;
// File number -> bytes (a B-tree: its values in key order); a file absent
// from a state has no entry.
using State = std::map<int32_t, Bytes>;

Bytes treeOf(uint32_t first, uint32_t count) {
  Bytes all;
  for (uint32_t k = first; k < first + count; ++k) {
    const Bytes v = iotest::treeValue(k, 100);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

Bytes backupOf(IOSystem* system) {
  iotest::Sink sink;
  IOBackupStream* stream = IOBackupBegin(system, &sink, iotest::sinkWrite, 0, nullptr, nullptr, nullptr, 1, nullptr);
  EXPECT_EQ(IOBackupRun(stream, nullptr), 1);
  EXPECT_EQ(IOBackupEnd(stream), 1);
  return sink.bytes;
}

int restoreFiles(IOSystem* system, IOTransaction* transaction, const Bytes& stream, std::string* message) {
  iotest::Source source{&stream};
  char* m = nullptr;
  const int ok = IORestoreFiles(system, transaction, &source, iotest::sourceRead, &m);
  *message = iotest::takeText(m);
  return ok;
}

// A database of three plain files and a B-tree, backed up (state A), then
// changed (state B): one file rewritten longer, one removed, one added, the
// B-tree grown. Numbers and bytes are the same in every run.
struct Changed {
  qvtest::TempDir dir;
  std::string path = dir.file("Sales");
  IOSystem* system = nullptr;
  Bytes backup;
  State before, after;  // A (the backup) and B (the database now)
  std::set<int32_t> numbers;

  std::string key;  // empty: not enciphered

  explicit Changed(IODriverMaker maker, const std::string& keyText = "") : key(keyText) {
    char* m = nullptr;
    system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, key.empty() ? nullptr : key.c_str(), maker, &m);
    EXPECT_NE(system, nullptr) << iotest::takeText(m);
    if (!system) return;
    IOTransaction* t = IONewTransaction(system);
    int32_t plain[3];
    for (int i = 0; i < 3; ++i) {
      IOFile* file = IOCreateFile(t, 1, 0);
      const Bytes bytes = pattern(size_t(i) * 20000 + 1500, uint32_t(i));
      EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
      plain[i] = IOFileNumber(file);
      before[plain[i]] = bytes;
      IOCloseFile(file);
    }
    IOFile* tree = IOCreateBTreeFile(t, 6, 100, nullptr, iotest::compareKeys, 0);
    for (uint32_t k = 0; k < 900; ++k) insert(tree, k);
    const int32_t treeNumber = IOFileNumber(tree);
    before[treeNumber] = treeOf(0, 900);
    IOCloseFile(tree);
    EXPECT_NE(IOCommitTransaction(t, 1), 0u);
    backup = backupOf(system);

    after = before;
    t = IONewTransaction(system);
    IOFile* file = IOOpenFile(system, plain[0]);
    EXPECT_EQ(IOConnect(t, file), 1);
    after[plain[0]] = pattern(70000, 99);
    EXPECT_TRUE(IOWrite(file, 0, after[plain[0]].data(), after[plain[0]].size()));
    IOCloseFile(file);
    file = IOOpenFile(system, plain[1]);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(IOUnlinkFile(file));
    after.erase(plain[1]);
    IOCloseFile(file);
    file = IOCreateFile(t, 1, 0);
    after[IOFileNumber(file)] = pattern(3000, 77);
    EXPECT_TRUE(IOWrite(file, 0, after[IOFileNumber(file)].data(), 3000));
    IOCloseFile(file);
    tree = IOOpenFileWithCallbacks(system, treeNumber, nullptr, iotest::compareKeys);
    EXPECT_EQ(IOConnect(t, tree), 1);
    for (uint32_t k = 900; k < 1300; ++k) insert(tree, k);
    after[treeNumber] = treeOf(0, 1300);
    IOCloseFile(tree);
    EXPECT_NE(IOCommitTransaction(t, 1), 0u);
    for (const auto& [number, bytes] : before) numbers.insert(number);
    for (const auto& [number, bytes] : after) numbers.insert(number);
  }
  static void insert(IOFile* tree, uint32_t k) {
    const Bytes value = iotest::treeValue(k, 100);
    EXPECT_TRUE(IOBTInsert(tree, nullptr, value.data(), value.data()));
  }
  ~Changed() {
    if (system) IOReleaseSystem(system);
  }

  State read(IOSystem* from) const {
    State state;
    for (int32_t number : numbers) {
      IOFile* file = IOOpenFile(from, number);
      if (!file) continue;
      const bool tree = file->organisation == IOFileBTree;
      Bytes bytes(tree ? 0 : IOFileSize(file));
      EXPECT_TRUE(tree || IORead(file, 0, bytes.data(), bytes.size()));
      IOCloseFile(file);
      state[number] = tree ? iotest::treeValues(from, number) : bytes;
    }
    return state;
  }
};

void commitAndRollBack(const std::string& key);

// Enciphered too: the restored plain files read and write under their
// ciphers again at once, in the transaction and after it.
TEST(RestoreFiles, CommitReplacesEveryFileAndRollbackNone) {
  for (const std::string& key : {std::string(), iotest::keyText(kscKindDES)}) {
    SCOPED_TRACE(key.empty() ? "plain" : "enciphered");
    ASSERT_NO_FATAL_FAILURE(commitAndRollBack(key));
  }
}

void commitAndRollBack(const std::string& key) {
  Changed db(IOPlainDriverCreate, key);
  ASSERT_NE(db.system, nullptr);
  std::string message;
  IOTransaction* t = IONewTransaction(db.system);
  ASSERT_EQ(restoreFiles(db.system, t, db.backup, &message), 1) << message;
  for (const auto& [number, bytes] : db.before)
    EXPECT_EQ(db.read(db.system)[number], bytes) << "the transaction reads what it restored: " << number;
  IOCommitTransaction(t, 0);
  EXPECT_EQ(db.read(db.system), db.after) << "rolled back";
  // The number the rollback gave back is taken again only by the next open.
  t = IONewTransaction(db.system);
  EXPECT_EQ(restoreFiles(db.system, t, db.backup, &message), 0);
  EXPECT_EQ(message, "File 1 of the backup cannot be made before the database is opened again");
  IOCommitTransaction(t, 1);
  EXPECT_EQ(db.read(db.system), db.after);

  auto reopen = [&db] {
    IOReleaseSystem(db.system);
    char* m = nullptr;
    db.system = ioOpenSystem(db.path.c_str(), 2, db.key.empty() ? nullptr : db.key.c_str(), IOPlainDriverCreate, -1, &m);
    ASSERT_NE(db.system, nullptr) << iotest::takeText(m);
  };
  ASSERT_NO_FATAL_FAILURE(reopen());
  t = IONewTransaction(db.system);
  ASSERT_EQ(restoreFiles(db.system, t, db.backup, &message), 1) << message;
  EXPECT_NE(IOCommitTransaction(t, 1), 0u);
  EXPECT_EQ(db.read(db.system), db.before);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(db.read(db.system), db.before) << "after reopening";
}

// The inflated stream with one edit, deflated again.
Bytes edited(const Bytes& stream, const std::function<void(Bytes&)>& edit) {
  Bytes bytes = iotest::inflateAll(stream);
  edit(bytes);
  return iotest::deflateAll(bytes);
}

// The stream checksum made right again after an edit of the header or a
// record, so that the check behind it is reached.
void resum(Bytes& b) {
  const size_t header = 108 + load_be32(&b[104]);
  const size_t area = header + 4 + load_be32(&b[header]);
  uint32_t sum = ioBackupChecksum(0, b.data(), header);
  sum = ioBackupChecksum(sum, b.data() + area, b.size() - 4 - area);
  store_be32(&b[b.size() - 4], sum);
}

// Offset of the first file record.
size_t firstRecord(const Bytes& inflated) {
  const size_t area = 108 + load_be32(&inflated[104]);
  return area + 4 + load_be32(&inflated[area]);
}

TEST(RestoreFiles, DamagedStreamsAreRefusedWithNothingChanged) {
  Changed db(IOPlainDriverCreate);
  ASSERT_NE(db.system, nullptr);
  const struct {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string message;
  } cases[] = {
      {"truncated in a file's data", [](Bytes& b) { b.resize(firstRecord(b) + 103 + 700); },
       "Could not read file header - the backup file is truncated"},
      {"file count too large", [](Bytes& b) { store_be64(&b[8], load_be64(&b[8]) + 1); },
       "Could not read file header - the backup file is truncated"},
      {"block count beyond the byte size", [](Bytes& b) { store_be64(&b[firstRecord(b) + 14], 1u << 30); },
       "Check sum error in file 0"},
      {"unknown organisation", [](Bytes& b) { store_be16(&b[firstRecord(b)], 7); }, "ioRestoreFile: Unknown file type"},
      {"flipped data byte", [](Bytes& b) { b[firstRecord(b) + 103 + 10] ^= 0x40; }, "Check sum error in file 0"},
      {"bad magic", [](Bytes& b) { b[0] ^= 1; }, "Wrong magic number - not a backup file"},
      {"stream checksum", [](Bytes& b) { b[4] ^= 1; }, "File check sum NOT OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IOTransaction* t = IONewTransaction(db.system);
    std::string message;
    EXPECT_EQ(restoreFiles(db.system, t, edited(db.backup, c.edit), &message), 0);
    EXPECT_EQ(message, c.message);
    IOCommitTransaction(t, 1);
    EXPECT_EQ(db.read(db.system), db.after);
  }
  // Not a backup at all, and a stream that stops at once.
  for (const Bytes& stream : {pattern(5000, 3), Bytes{}}) {
    IOTransaction* t = IONewTransaction(db.system);
    std::string message;
    EXPECT_EQ(restoreFiles(db.system, t, stream, &message), 0);
    EXPECT_EQ(message, "Could not read header - not a backup file");
    IOCommitTransaction(t, 1);
    EXPECT_EQ(db.read(db.system), db.after);
  }
}

TEST(RestoreFiles, ABackupThatCannotReplaceTheFilesIsRefused) {
  Changed db(IOPlainDriverCreate);
  ASSERT_NE(db.system, nullptr);
  // The B-tree's number holds a plain file in the other database.
  qvtest::TempDir other;
  char* m = nullptr;
  IOSystem* source = ioCreateSystem(other.file("Other").c_str(), IOServerUserMagic, nullptr, 0, &m);
  ASSERT_NE(source, nullptr) << iotest::takeText(m);
  IOTransaction* t = IONewTransaction(source);
  for (int i = 0; i < 4; ++i) IOCloseFile(IOCreateFile(t, 1, 0));
  IOCommitTransaction(t, 1);
  const Bytes plainOnly = backupOf(source);
  IOReleaseSystem(source);

  const struct {
    const char* what;
    Bytes stream;
    std::string message;
  } cases[] = {
      {"another file kind", plainOnly, "File 3 of the backup is not of the kind of the database's file"},
      {"another cipher", edited(db.backup, [](Bytes& b) { store_be32(&b[64], 0x1234), resum(b); }),
       "The backup was made under another encryption key"},
      {"another user magic", edited(db.backup, [](Bytes& b) { b[4] ^= 1, resum(b); }),
       "Wrong magic number - not a backup of this database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t = IONewTransaction(db.system);
    std::string message;
    EXPECT_EQ(restoreFiles(db.system, t, c.stream, &message), 0);
    EXPECT_EQ(message, c.message);
    IOCommitTransaction(t, 1);
    EXPECT_EQ(db.read(db.system), db.after);
  }
  // Files below the unlink limit are the database's own: a backup without
  // one of them cannot replace the files (file 0 alone fits in kind).
  IOSystem* small = ioCreateSystem(other.file("Small").c_str(), IOServerUserMagic, nullptr, 0, &m);
  ASSERT_NE(small, nullptr) << iotest::takeText(m);
  t = IONewTransaction(small);
  IOCloseFile(IOCreateFile(t, 1, 0));
  IOCommitTransaction(t, 1);
  const Bytes oneFile = backupOf(small);
  IOReleaseSystem(small);
  IOSetUnlinkLimit(db.system, 3);
  t = IONewTransaction(db.system);
  std::string message;
  EXPECT_EQ(restoreFiles(db.system, t, oneFile, &message), 0);
  EXPECT_EQ(message, "The backup lacks system file 2");
  IOCommitTransaction(t, 1);
  EXPECT_EQ(db.read(db.system), db.after);

  // A commit-only transaction cannot undo a failed restore: refused.
  t = IONewCommitOnlyTransaction(db.system, 1);
  EXPECT_EQ(restoreFiles(db.system, t, db.backup, &message), 0);
  EXPECT_EQ(message, "The restore needs a transaction of the database that can roll back");
  IOCommitTransaction(t, 1);
}

// Power cut at every write and sync of a restore and its commit: the
// reopened database holds the state before the restore or the backup's,
// never a mix.
TEST(RestoreFiles, APowerCutLeavesTheOldStateOrTheBackup) {
  // offset: events after the restore began (UINT64_MAX: none); the events
  // the restore and its commit made come back in *events.
  auto run = [](uint64_t offset, uint64_t* events, int* outcome) {
    Changed db(iotest::IOTestDriverCreate);
    ASSERT_NE(db.system, nullptr);
    iotest::IOTestDriver& driver = iotest::testDriverOf(db.system->driver);
    const uint64_t first = driver.eventCount();
    if (offset != UINT64_MAX) driver.crashAt(first + offset, iotest::CrashPlan::powerLoss(offset * 7 + 1));
    IOTransaction* t = IONewTransaction(db.system);
    std::string message;
    ASSERT_EQ(restoreFiles(db.system, t, db.backup, &message), 1) << message;
    IOCommitTransaction(t, 1);
    *events = driver.eventCount() - first;
    const bool crashed = driver.crashed();
    IOReleaseSystem(db.system);
    char* m = nullptr;
    db.system = ioOpenSystem(db.path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(db.system, nullptr) << iotest::takeText(m);
    const State state = db.read(db.system);
    *outcome = state == db.before ? 1 : state == db.after ? 0 : -1;
    EXPECT_NE(*outcome, -1) << "a mix of both states";
    if (!crashed) EXPECT_EQ(*outcome, 1) << "no crash: the restore is durable";
  };
  uint64_t events = 0;
  int outcome = 0;
  ASSERT_NO_FATAL_FAILURE(run(UINT64_MAX, &events, &outcome));
  ASSERT_GT(events, 0u);
  // About 60 points over the run, every one of its last events (the
  // flushes and the description) and a few after it (the release's).
  std::set<uint64_t> points;
  for (uint64_t at = 0; at < events; at += std::max<uint64_t>(1, events / 60)) points.insert(at);
  for (uint64_t at = events > 8 ? events - 8 : 0; at < events + 4; ++at) points.insert(at);
  int seen[2] = {0, 0};
  for (uint64_t at : points) {
    SCOPED_TRACE("crash at event " + std::to_string(at) + " of " + std::to_string(events));
    uint64_t ignored = 0;
    ASSERT_NO_FATAL_FAILURE(run(at, &ignored, &outcome));
    if (outcome >= 0) seen[outcome]++;
  }
  EXPECT_GT(seen[0], 0) << "some cuts came before the commit was durable";
  EXPECT_GT(seen[1], 0) << "some came after";
}

}  // namespace
