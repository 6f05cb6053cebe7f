// Single-file transactions, the steps of the disk-zone check and of a
// defragmentation: what begin refuses, that a commit is durable, and that
// it waits for a writer of the system state that is under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "BytePattern.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IOPlainFile.h"
#include "IOStorage.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iotest::pattern;

struct Database {
  qvtest::TempDir dir;
  std::string path = dir.file("Sales");
  IOSystem* system = nullptr;
  Database() {
    char* m = nullptr;
    system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m);
    EXPECT_NE(system, nullptr) << iotest::takeText(m);
  }
  ~Database() { IOReleaseSystem(system); }
  void reopen(int mode = 2) {
    IOReleaseSystem(system);
    char* m = nullptr;
    system = ioOpenSystem(path.c_str(), mode, nullptr, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system, nullptr) << iotest::takeText(m);
  }
  // A committed plain file of bytes; its number.
  int32_t committed(const Bytes& bytes) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
    IOCommitTransaction(t, 1);
    const int32_t number = IOFileNumber(file);
    IOCloseFile(file);
    return number;
  }
  Bytes read(int32_t number) {
    IOFile* file = IOOpenFile(system, number);
    EXPECT_NE(file, nullptr);
    if (!file) return {};
    Bytes bytes(IOFileSize(file));
    EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
    IOCloseFile(file);
    return bytes;
  }
};

// Overwrites bytes at the front of a held file and commits.
uint64_t overwrite(IOFile* file, const Bytes& bytes, int stamp = 0) {
  EXPECT_TRUE(ioWritePlainFile(file, bytes.data(), 0, bytes.size(), false));
  return ioCommitFileTransaction(file, stamp);
}

TEST(FileTransaction, CommitIsDurableAndStampsOnRequest) {
  Database db;
  Bytes bytes = pattern(5000, 1);
  const int32_t number = db.committed(bytes);
  IOFile* file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  const uint64_t before = IOCommitVersion(db.system);
  uint64_t mapped = 0;
  ASSERT_EQ(ioBeginFileTransaction(file, 9, &mapped), 1);
  EXPECT_EQ(mapped, ioMappedBlockCount(5000));
  EXPECT_NE(file->transaction, nullptr);
  const Bytes front = pattern(700, 2);
  const uint64_t version = overwrite(file, front, 0);
  EXPECT_GT(version, before);
  EXPECT_EQ(version, IOCommitVersion(db.system));
  EXPECT_EQ(file->transaction, nullptr) << "disconnected";
  std::copy(front.begin(), front.end(), bytes.begin());

  // The stamp takes the transaction version, never going down.
  IOSetTransactionVersion(db.system, 41);
  ASSERT_EQ(ioBeginFileTransaction(file, 0, &mapped), 1);
  ioCommitFileTransaction(file, 1);
  EXPECT_EQ(file->transactionStamp, 41u);
  IOSetTransactionVersion(db.system, 7);
  ASSERT_EQ(ioBeginFileTransaction(file, 0, &mapped), 1);
  ioCommitFileTransaction(file, 1);
  EXPECT_EQ(file->transactionStamp, 41u);
  // Another transaction may connect it again.
  IOTransaction* t = IONewTransaction(db.system);
  EXPECT_EQ(IOConnect(t, file), 1);
  IOCommitTransaction(t, 0);
  IOCloseFile(file);

  db.reopen();
  EXPECT_EQ(db.read(number), bytes);
  file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->transactionStamp, 41u);
  IOCloseFile(file);
}

// Begin refuses, holding no mutex and leaving no transaction behind.
TEST(FileTransaction, BeginRefusesWhatItCannotHold) {
  Database db;
  const int32_t number = db.committed(pattern(3 * 512, 3));
  IOFile* file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  const uint64_t mapped = IOFileMappedBlockCount(file);
  ASSERT_EQ(mapped, 3u);
  // A file without a link: unlinked by a transaction still open (begin
  // does not wait for it).
  IOFile* unlinked = IOOpenFile(db.system, db.committed(pattern(2000, 6)));
  ASSERT_NE(unlinked, nullptr);
  IOTransaction* holder = IONewTransaction(db.system);
  ASSERT_EQ(IOConnect(holder, unlinked), 1);
  ASSERT_TRUE(IOUnlinkFile(unlinked));
  const struct {
    const char* name;
    IOFile* file;
    uint64_t block;
  } cases[] = {
      {"block at the mapped count", file, mapped},
      {"block after it", file, mapped + 100},
      {"no link", unlinked, 0},
  };
  for (const auto& c : cases) {
    uint64_t out = 12345;
    EXPECT_EQ(ioBeginFileTransaction(c.file, c.block, &out), 0) << c.name;
    EXPECT_EQ(out, 12345u) << c.name;
    // Both mutexes are free again.
    EXPECT_EQ(pthread_mutex_trylock(file->mutex), 0) << c.name;
    pthread_mutex_unlock(file->mutex);
    // (the flusher takes the system mutex now and then)
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      if (pthread_mutex_trylock(db.system->mutex) != 0) return false;
      pthread_mutex_unlock(db.system->mutex);
      return true;
    })) << c.name;
  }
  EXPECT_EQ(file->transaction, nullptr);
  IOCommitTransaction(holder, 0);
  IOCloseFile(unlinked);
  {
    KSMutexGuard guard(db.system->mutex);
    EXPECT_EQ(db.system->transactions, nullptr) << "no transaction left in the ring";
  }
  // The last block below the mapped count is still a step.
  uint64_t out = 0;
  ASSERT_EQ(ioBeginFileTransaction(file, mapped - 1, &out), 1);
  EXPECT_EQ(out, mapped);
  ioCommitFileTransaction(file, 0);
  IOCloseFile(file);

  // Read-only: nothing can be held.
  db.reopen(1);
  file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ioBeginFileTransaction(file, 0, &out), 0);
  IOCloseFile(file);
}

// A step that meets a full disk is rolled back by its commit: the file is
// as it was, in memory and after a reopen, and can be held again.
TEST(FileTransaction, CommitOfAStepThatMetAFullDiskRollsBack) {
  Database db;
  const Bytes bytes = pattern(5000, 7);
  const int32_t number = db.committed(bytes);
  {
    KSMutexGuard guard(db.system->mutex);
    ASSERT_TRUE(IOPSetCapacity(ioSystemPartition(db.system, 0), 6000));
  }
  IOFile* file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  uint64_t mapped = 0;
  ASSERT_EQ(ioBeginFileTransaction(file, 0, &mapped), 1);
  const Bytes chunk = pattern(64 << 10, 8);
  bool refused = false;
  for (uint64_t at = 0; at < (8u << 20) && !refused; at += chunk.size())
    refused = !ioWritePlainFile(file, chunk.data(), at, chunk.size(), false);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(IOTransactionDiskFull(file->transaction));
  ioCommitFileTransaction(file, 0);
  EXPECT_EQ(file->transaction, nullptr);
  EXPECT_EQ(IOFileSize(file), bytes.size());
  EXPECT_EQ(db.read(number), bytes);
  ASSERT_EQ(ioBeginFileTransaction(file, 0, &mapped), 1);
  EXPECT_EQ(mapped, ioMappedBlockCount(bytes.size()));
  ioCommitFileTransaction(file, 0);
  IOCloseFile(file);
  // The flusher gives the step's blocks back before the release writes the
  // state (its unfinished work would need a list page the full partition
  // has not got).
  for (int i = 0; i < 3; ++i) {
    IOSyncSystem(db.system);
    IOWaitFlusherIdle(db.system);
  }
  db.reopen();
  EXPECT_EQ(db.read(number), bytes);
}

// A writer of the system state under way (a phased commit between its
// per-file steps holds the state mutex for its whole run): the single-file
// commit waits for it, so it never writes a description that holds half of
// the other transaction.
TEST(FileTransaction, CommitWaitsForTheWriterOfTheSystemStateUnderWay) {
  Database db;
  const int32_t number = db.committed(pattern(4000, 4));
  IOFile* file = IOOpenFile(db.system, number);
  ASSERT_NE(file, nullptr);
  const uint64_t before = IOCommitVersion(db.system);
  std::atomic<bool> committing{false};
  std::atomic<uint64_t> written{0};
  pthread_mutex_lock(db.system->stateMutex);
  std::thread step([&] {
    uint64_t mapped = 0;
    ASSERT_EQ(ioBeginFileTransaction(file, 0, &mapped), 1);
    committing = true;
    written = overwrite(file, pattern(600, 5));
  });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return committing.load(); }));
  EXPECT_FALSE(qvtest::WaitUntil([&] { return written.load() != 0; }, std::chrono::milliseconds(200)))
      << "the single-file commit wrote while another writer held the state";
  EXPECT_EQ(IOCommitVersion(db.system), before);
  pthread_mutex_unlock(db.system->stateMutex);
  step.join();
  EXPECT_EQ(written.load(), before + 1);
  IOCloseFile(file);
}

}  // namespace
