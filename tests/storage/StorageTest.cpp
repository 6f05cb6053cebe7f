// The main road: a database file is created, opened, changed in storage
// transactions and reopened, and survives power cuts at any point.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "DriverFixture.h"
#include "IODevice.h"
#include "IODiskZone.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "IOTestDriver.h"
#include "KSCipherKey.h"
#include "KSFile.h"
#include "KSThread.h"
#include "PartitionTestSystem.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t length, uint32_t seed) {
  Bytes bytes(length);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

std::string message(char*& m) { return iotest::takeMessage(m); }

IOSystem* create(const std::string& path, IODriverMaker maker = IOPlainDriverCreate) {
  char* m = nullptr;
  IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, maker, &m);
  EXPECT_NE(system, nullptr) << message(m);
  return system;
}

IOSystem* reopen(const std::string& path, int mode = 2) {
  char* m = nullptr;
  IOSystem* system = ioOpenSystem(path.c_str(), mode, nullptr, IOPlainDriverCreate, -1, &m);
  EXPECT_NE(system, nullptr) << message(m);
  return system;
}

Bytes readAll(IOFile* file) {
  Bytes bytes(IOFileSize(file));
  EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
  return bytes;
}

TEST(Storage, CreateCommitReopenAndAlternatingCopies) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(IOFileCount(system), 0u);
  std::map<int32_t, Bytes> files;
  for (int round = 0; round < 4; ++round) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    ASSERT_NE(file, nullptr);
    Bytes data = pattern(1000 + round * 70000, round);
    ASSERT_TRUE(IOWrite(file, 0, data.data(), data.size()));
    files[IOFileNumber(file)] = data;
    const uint64_t before = IOCommitVersion(system);
    const uint64_t version = IOCommitTransaction(t, 1);
    EXPECT_EQ(version, before + 1);
    uint8_t descr[IOSystemDescrSize];
    EXPECT_EQ(ioReadSystemDescr(path.c_str(), descr), int(version & 1)) << "odd versions live in copy 1";
    IOCloseFile(file);
  }
  IOReleaseSystem(system);

  system = reopen(path);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(IOFileCount(system), 4u);
  for (auto& [number, data] : files) {
    IOFile* file = IOOpenFile(system, number);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(IOOpenFile(system, number), file) << "the same object, counted twice";
    EXPECT_EQ(readAll(file), data);
    IOCloseFile(file);
    IOCloseFile(file);
  }
  errno = 0;
  EXPECT_EQ(IOOpenFile(system, 4), nullptr);
  EXPECT_EQ(errno, ENOENT);
  IOReleaseSystem(system);
}

TEST(Storage, LockedPathGarbageAndReadOnly) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  // Another holder of the lock: the file is left as it is.
  int holder = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_EQ(write(holder, "keep", 4), 4);
  ASSERT_EQ(ksfLockFile(holder, 0, nullptr), 1);
  char* m = nullptr;
  EXPECT_EQ(ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m), nullptr);
  const std::string text = message(m);
  EXPECT_EQ(text.rfind("A server is already running for " + path + ". Cannot lock file : ", 0), 0u) << text;
  EXPECT_EQ(iotest::readFileAt(path, 0, 100), "keep");
  close(holder);

  EXPECT_EQ(ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m), nullptr);
  EXPECT_EQ(message(m), "Cannot acccess database " + path);

  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  // The creator holds the lock through its open: a second opener for writing is refused.
  EXPECT_EQ(ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m), nullptr);
  EXPECT_EQ(message(m).rfind("A server is already running for ", 0), 0u);
  IOReleaseSystem(system);

  system = reopen(path, 1);
  ASSERT_NE(system, nullptr);
  EXPECT_FALSE(system->flusherRunning) << "read-only: no flusher";
  IOTransaction* t = IONewTransaction(system);
  errno = 0;
  EXPECT_EQ(IOCreateFile(t, 1, 0), nullptr);
  EXPECT_EQ(errno, EACCES);
  IOReleaseSystem(system);
}

// A database file that cannot be written whole (here a file-size limit
// stands in for a full disk) is an error of the creator, and the half-made
// file does not stay behind to be taken for a database.
TEST(Storage, CreateOnAFullDiskIsAnError) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  qvtest::ChildResult r = qvtest::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    char* m = nullptr;
    if (ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m) != nullptr) _exit(3);
    const std::string text = message(m);
    if (text.rfind("Cannot create database " + path + ": write failed:", 0) != 0) _exit(4);
    if (access(path.c_str(), F_OK) == 0) _exit(5);
  });
  EXPECT_TRUE(r.exitedWith(0)) << r.status << r.err;
}

struct HookLog {
  int result = 0;
  int calls = 0;
  int afterCalls = 0;
  uint32_t next = 0;
};
int hook(void* context, uint32_t next, uint8_t* phase, uint32_t size) {
  auto* log = static_cast<HookLog*>(context);
  log->calls++;
  log->next = next;
  EXPECT_EQ(size, 32u);
  phase[0] = uint8_t(next);
  return log->result;
}
void afterHook(void* context, uint32_t) { static_cast<HookLog*>(context)->afterCalls++; }

TEST(Storage, HookResultsAndEmptyCommits) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  {
    // A commit that changed nothing writes nothing and calls no hook (a new
    // database: the flusher has nothing to give back either).
    HookLog log{1};
    IOTransaction* t = IONewTransaction(system);
    const uint64_t version = IOCommitVersion(system);
    EXPECT_EQ(IOPhasedCommit(t, 1, &log, hook, afterHook), 0u);
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(IOCommitVersion(system), version);
  }
  // Below zero the log could not take the commit: it is refused alone
  // (errno EIO), the file not written and the phase context as it was.
  struct Case {
    int result;
    uint64_t versionRise;
    int afterCalls;
    bool committed;
  } cases[] = {{0, 0, 0, true}, {1, 1, 1, true}, {2, 1, 0, true}, {-1, 0, 0, false}};
  // A reader of the transaction version beside the commits that raise it.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (uint64_t seen = 0; !stop;) {
      const uint64_t now = IOTransactionVersion(system);
      EXPECT_GE(now, seen);
      seen = now;
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    IOWaitFlusherIdle(system);
    IOSyncSystem(system);  // nothing left for the next commit but its own change
    HookLog log{c.result};
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    ASSERT_TRUE(IOWrite(file, 0, "x", 1));
    const uint64_t before = IOTransactionVersion(system);
    const uint8_t phaseBefore = system->descr[IOSDPhaseContext];
    errno = 0;
    const uint64_t committed = IOPhasedCommit(t, 1, &log, hook, afterHook);
    EXPECT_EQ(committed != 0, c.committed);
    if (!c.committed) {
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(system->descr[IOSDPhaseContext], phaseBefore);
      EXPECT_EQ(IOFileSize(file), 0u);
    }
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.next, uint32_t(before) + 1);
    EXPECT_EQ(IOTransactionVersion(system), before + c.versionRise);
    EXPECT_EQ(log.afterCalls, c.afterCalls);
    IOCloseFile(file);
  }
  stop = true;
  reader.join();
  IOReleaseSystem(system);

  // In a process of its own: the threads this one started (the flusher is
  // detached) may not all have ended, and a child forked beside them could
  // start no thread of its own under the thread checker.
  const qvtest::ChildResult result = qvtest::RunSelf("Storage.DISABLED_RollbackOfACommitOnlyTransaction", {});
  EXPECT_TRUE(result.killedBy(SIGABRT)) << result.err;
  EXPECT_NE(result.err.find("Bug check: IOPhasedCommit: Attempt to rollback a transaction which is marked commit only"),
            std::string::npos)
      << result.err;
}

TEST(Storage, DISABLED_RollbackOfACommitOnlyTransaction) {
  qvtest::TempDir dir;
  IOReleaseSystem(create(dir.file("Sales")));
  IOPhasedCommit(IONewCommitOnlyTransaction(reopen(dir.file("Sales")), 1), 0, nullptr, nullptr, nullptr);
}

// Reopens the database: file numbers[i] holds expected(i).
void expectAfterReopen(const std::string& path, const std::vector<int32_t>& numbers,
                       const std::function<Bytes(int)>& expected) {
  IOSystem* system = reopen(path);
  ASSERT_NE(system, nullptr);
  for (size_t i = 0; i < numbers.size(); ++i) {
    IOFile* file = IOOpenFile(system, numbers[i]);
    EXPECT_NE(file, nullptr) << "file " << numbers[i];
    if (file) {
      EXPECT_EQ(readAll(file), expected(int(i)));
    }
    IOCloseFile(file);
  }
  IOReleaseSystem(system);
}

// Waits until count committers have queued behind the held state mutex.
void waitForQueue(IOSystem* system, size_t count) {
  for (;;) {
    {
      KSMutexGuard guard(system->commitMutex);
      if (system->commitQueue.size() == count) return;
    }
    std::this_thread::yield();
  }
}

// Commits that queue while a system write is under way share the next one:
// with the state held, every committer queues; once it is let go one
// description carries them all, and each commit is there after a reopen.
TEST(Storage, QueuedCommitsShareOneSystemWrite) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path, iotest::IOTestDriverCreate);
  ASSERT_NE(system, nullptr);
  constexpr int kThreads = 6;
  std::vector<IOFile*> files;
  IOTransaction* setup = IONewTransaction(system);
  for (int i = 0; i < kThreads; ++i) files.push_back(IOCreateFile(setup, 1, 0));
  ASSERT_NE(IOCommitTransaction(setup, 1), 0u);
  iotest::IOTestDriver& driver = iotest::testDriverOf(system->driver);
  auto descriptions = [&] {
    uint64_t n = 0;
    for (const iotest::Event& event : driver.events()) n += event.kind == iotest::EventKind::Description;
    return n;
  };
  const uint64_t before = descriptions(), version = IOCommitVersion(system);

  pthread_mutex_lock(system->stateMutex);
  std::vector<uint64_t> versions(kThreads);
  std::vector<std::thread> committers;
  for (int i = 0; i < kThreads; ++i)
    committers.emplace_back([&, i] {
      IOTransaction* t = IONewTransaction(system);
      EXPECT_EQ(IOConnect(t, files[size_t(i)]), 1);
      const Bytes data = pattern(3000, uint32_t(i));
      EXPECT_TRUE(IOWrite(files[size_t(i)], 0, data.data(), data.size()));
      versions[size_t(i)] = IOCommitTransaction(t, 1);
    });
  waitForQueue(system, kThreads);
  pthread_mutex_unlock(system->stateMutex);
  for (std::thread& c : committers) c.join();
  EXPECT_EQ(descriptions(), before + 1) << "one description for the whole queue";
  for (uint64_t v : versions) EXPECT_EQ(v, version + 1);
  std::vector<int32_t> numbers;
  for (IOFile* file : files) {
    numbers.push_back(IOFileNumber(file));
    IOCloseFile(file);
  }
  IOReleaseSystem(system);
  expectAfterReopen(path, numbers, [](int i) { return pattern(3000, uint32_t(i)); });
}

// A member of a batch whose log record could not be written (its hook
// answers below zero) is refused alone: it rolls back with errno EIO while
// the rest of the batch shares one description and survives a reopen.
TEST(Storage, AHookThatRefusesRollsBackOnlyItsMember) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRefused = 2;
  std::vector<IOFile*> files;
  IOTransaction* setup = IONewTransaction(system);
  for (int i = 0; i < kThreads; ++i) files.push_back(IOCreateFile(setup, 1, 0));
  ASSERT_NE(IOCommitTransaction(setup, 1), 0u);
  const uint64_t before = IOTransactionVersion(system);

  pthread_mutex_lock(system->stateMutex);
  std::vector<uint64_t> versions(kThreads);
  std::vector<int> errors(kThreads);
  std::vector<HookLog> logs(kThreads);
  std::vector<std::thread> committers;
  for (int i = 0; i < kThreads; ++i)
    committers.emplace_back([&, i] {
      logs[size_t(i)].result = i == kRefused ? -1 : 2;
      IOTransaction* t = IONewTransaction(system);
      EXPECT_EQ(IOConnect(t, files[size_t(i)]), 1);
      const Bytes data = pattern(3000, uint32_t(i));
      EXPECT_TRUE(IOWrite(files[size_t(i)], 0, data.data(), data.size()));
      errno = 0;
      versions[size_t(i)] = IOPhasedCommit(t, 1, &logs[size_t(i)], hook, afterHook);
      errors[size_t(i)] = errno;
    });
  waitForQueue(system, kThreads);
  pthread_mutex_unlock(system->stateMutex);
  for (std::thread& c : committers) c.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[size_t(i)].calls, 1);
    if (i == kRefused) {
      EXPECT_EQ(versions[size_t(i)], 0u);
      EXPECT_EQ(errors[size_t(i)], EIO);
      EXPECT_EQ(IOFileSize(files[size_t(i)]), 0u);
    } else {
      EXPECT_NE(versions[size_t(i)], 0u);
    }
  }
  EXPECT_EQ(IOTransactionVersion(system), before + kThreads - 1) << "only the logged members count";
  std::vector<int32_t> numbers;
  for (IOFile* file : files) {
    numbers.push_back(IOFileNumber(file));
    IOCloseFile(file);
  }
  IOReleaseSystem(system);
  expectAfterReopen(path, numbers,
                    [](int i) { return i == kRefused ? Bytes() : pattern(3000, uint32_t(i)); });
}

// Threads committing their own files at once, each commit read back after
// a reopen.
TEST(Storage, ConcurrentCommitsOfTheirOwnFiles) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  constexpr int kThreads = 4, kCommits = 12;
  std::vector<int32_t> numbers(kThreads);
  std::vector<std::thread> committers;
  for (int i = 0; i < kThreads; ++i)
    committers.emplace_back([&, i] {
      IOTransaction* t = IONewTransaction(system);
      IOFile* file = IOCreateFile(t, 1, 0);
      EXPECT_NE(IOCommitTransaction(t, 1), 0u);
      numbers[size_t(i)] = IOFileNumber(file);
      for (int k = 0; k < kCommits; ++k) {
        IOTransaction* u = IONewTransaction(system);
        EXPECT_EQ(IOConnect(u, file), 1);
        const Bytes data = pattern(8192, uint32_t(i * 100 + k));
        EXPECT_TRUE(IOWrite(file, 0, data.data(), data.size()));
        EXPECT_NE(IOCommitTransaction(u, 1), 0u);
      }
      IOCloseFile(file);
    });
  for (std::thread& c : committers) c.join();
  IOReleaseSystem(system);
  expectAfterReopen(path, numbers, [](int i) { return pattern(8192, uint32_t(i * 100 + kCommits - 1)); });
}

// A commit writes its files' descriptors, four to a block of the descriptor
// file: whatever order the files were connected in, each such block is
// copied once. Commits of the same eight files (two descriptor blocks or
// more), connected in number order and then in orders that go back to a
// block left before, write as many blocks each.
TEST(Storage, ACommitCopiesEachDescriptorBlockOnceWhateverTheConnectOrder) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  constexpr int kFiles = 8;
  std::vector<IOFile*> files;
  IOTransaction* t = IONewTransaction(system);
  for (int i = 0; i < kFiles; ++i) files.push_back(IOCreateFile(t, 1, 0));
  for (IOFile* file : files) ASSERT_NE(file, nullptr);
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  ASSERT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](IOFile* a, IOFile* b) { return IOFileNumber(a) < IOFileNumber(b); }));
  const Bytes data = pattern(IOBlockSize, 7);
  auto blocksWritten = [&](const std::vector<int>& order) {
    IOStorageStatistics before{}, after{};
    IOSystemStatistics(system, &before);
    IOTransaction* u = IONewTransaction(system);
    for (int i : order) {
      EXPECT_EQ(IOConnect(u, files[size_t(i)]), 1);
      EXPECT_TRUE(IOWrite(files[size_t(i)], 0, data.data(), data.size()));
    }
    EXPECT_NE(IOCommitTransaction(u, 1), 0u);
    IOSystemStatistics(system, &after);
    return after.blocksWritten - before.blocksWritten;
  };
  const std::vector<int> ascending = {0, 1, 2, 3, 4, 5, 6, 7};
  blocksWritten(ascending);  // every file's map as the later commits find it
  const uint64_t inOrder = blocksWritten(ascending);
  const struct {
    const char* name;
    std::vector<int> order;
  } cases[] = {
      {"alternating ends", {0, 7, 1, 6, 2, 5, 3, 4}},
      {"halves interleaved", {0, 4, 1, 5, 2, 6, 3, 7}},
      {"last first, then the rest", {7, 0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocksWritten(c.order), inOrder) << c.name;
  for (IOFile* file : files) IOCloseFile(file);
  IOReleaseSystem(system);
}

// Committers on several threads, each connecting its own files in an order
// of its own every time, where every descriptor block holds files of every
// thread: the batches they share write each member's descriptors, and the
// reopened database holds every file's last contents.
TEST(Storage, CommitsOfFilesConnectedOutOfOrderOnSeveralThreads) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  constexpr int kThreads = 4, kFilesEach = 4, kCommits = 12;
  std::vector<IOFile*> files;
  IOTransaction* t = IONewTransaction(system);
  for (int i = 0; i < kThreads * kFilesEach; ++i) files.push_back(IOCreateFile(t, 1, 0));
  for (IOFile* file : files) ASSERT_NE(file, nullptr);
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  // File f of thread k is files[f * kThreads + k]: neighbours by number
  // belong to different threads.
  auto contents = [](int file, int commit) { return pattern(3000, uint32_t(file * 1000 + commit)); };
  std::vector<std::thread> committers;
  for (int k = 0; k < kThreads; ++k)
    committers.emplace_back([&, k] {
      std::mt19937 random(uint32_t(k + 1));
      std::vector<int> own;
      for (int f = 0; f < kFilesEach; ++f) own.push_back(f * kThreads + k);
      for (int c = 0; c < kCommits; ++c) {
        std::shuffle(own.begin(), own.end(), random);
        IOTransaction* u = IONewTransaction(system);
        for (int i : own) {
          EXPECT_EQ(IOConnect(u, files[size_t(i)]), 1);
          const Bytes data = contents(i, c);
          EXPECT_TRUE(IOWrite(files[size_t(i)], 0, data.data(), data.size()));
        }
        EXPECT_NE(IOCommitTransaction(u, 1), 0u);
      }
    });
  for (std::thread& c : committers) c.join();
  std::vector<int32_t> numbers;
  for (IOFile* file : files) {
    numbers.push_back(IOFileNumber(file));
    IOCloseFile(file);
  }
  IOReleaseSystem(system);
  expectAfterReopen(path, numbers, [&](int i) { return contents(i, kCommits - 1); });
}

TEST(Storage, ConnectingCloseACycleFailsAtOnce) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  IOTransaction* setup = IONewTransaction(system);
  IOFile* a = IOCreateFile(setup, 1, 0);
  IOFile* b = IOCreateFile(setup, 1, 0);
  IOCommitTransaction(setup, 1);
  IOTransaction* first = IONewTransaction(system);
  IOTransaction* second = IONewTransaction(system);
  ASSERT_EQ(IOConnect(first, a), 1);
  ASSERT_EQ(IOConnect(second, b), 1);
  std::atomic<int> connected{-1};
  std::thread waiter([&] { connected = IOConnect(first, b); });
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    KSMutexGuard guard(system->mutex);
    return first->waitingFor == b;
  }));
  EXPECT_EQ(IOConnect(second, a), 0) << "the cycle is refused without waiting";
  IOCommitTransaction(second, 1);
  waiter.join();
  EXPECT_EQ(connected.load(), 1);
  IOCommitTransaction(first, 1);
  IOCloseFile(a);
  IOCloseFile(b);
  IOReleaseSystem(system);
}

// An unlinked file's object may stay open after a new file took its
// number; closing either one in any order leaves the other findable.
TEST(Storage, ClosingAFileWhoseNumberWasTakenAgain) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  for (bool oldFirst : {true, false}) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* old = IOCreateFile(t, 1, 0);
    ASSERT_NE(old, nullptr);
    IOCommitTransaction(t, 1);
    const int32_t number = IOFileNumber(old);
    t = IONewTransaction(system);
    ASSERT_EQ(IOConnect(t, old), 1);
    ASSERT_TRUE(IOUnlinkFile(old));
    IOCommitTransaction(t, 1);
    t = IONewTransaction(system);
    IOFile* again = IOCreateFileWithNumber(t, number, 1, 0);
    ASSERT_NE(again, nullptr) << "errno " << errno;
    const Bytes data = pattern(700, 3);
    ASSERT_TRUE(IOWrite(again, 0, data.data(), data.size()));
    IOCommitTransaction(t, 1);
    if (oldFirst) {
      EXPECT_EQ(IOCloseFile(old), 1);
      IOFile* found = IOOpenFile(system, number);
      EXPECT_EQ(found, again);
      IOCloseFile(found);
      IOCloseFile(again);
    } else {
      IOCloseFile(again);
      IOCloseFile(old);
    }
    IOFile* reopened = IOOpenFile(system, number);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(readAll(reopened), data);
    t = IONewTransaction(system);
    ASSERT_EQ(IOConnect(t, reopened), 1);
    ASSERT_TRUE(IOUnlinkFile(reopened));
    IOCommitTransaction(t, 1);
    IOCloseFile(reopened);
  }
  IOReleaseSystem(system);
}

// Blocks freed by a commit reach the partitions through the flusher once
// the next version is written.
TEST(Storage, FlusherReturnsTheBlocksOfADeletedFile) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  for (int i = 0; i < 3; ++i) {
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
  const uint64_t base = IOPartitionAllocated(system, 0);
  IOTransaction* t = IONewTransaction(system);
  IOFile* file = IOCreateFile(t, 1, 0);
  Bytes chunk = pattern(1 << 20, 1);
  for (uint64_t at = 0; at < (100u << 20); at += chunk.size()) ASSERT_TRUE(IOWrite(file, at, chunk.data(), chunk.size()));
  IOCommitTransaction(t, 1);
  EXPECT_GT(IOPartitionAllocated(system, 0), base + 200000);
  IOTransaction* u = IONewTransaction(system);
  ASSERT_EQ(IOConnect(u, file), 1);
  ASSERT_TRUE(IOUnlinkFile(file));
  IOCommitTransaction(u, 1);
  IOCloseFile(file);
  // Map blocks and list pages the flusher reads are freed a version later,
  // and the pages of the list that carries them another version later.
  for (int i = 0; i < 6; ++i) {
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
  EXPECT_LT(IOPartitionAllocated(system, 0), base + 16);
  IOReleaseSystem(system);
}

// A file holding bytes, committed.
IOFile* committedFile(IOSystem* system, const Bytes& bytes) {
  IOTransaction* setup = IONewTransaction(system);
  IOFile* file = IOCreateFile(setup, 1, 0);
  EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
  EXPECT_NE(IOCommitTransaction(setup, 1), 0u);
  return file;
}

TEST(Storage, FullDiskIsAnErrorOfTheTransaction) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  const Bytes committed = pattern(5000, 3);
  IOFile* file = committedFile(system, committed);
  // Partition 0 cut to 6000 blocks, so that it fills quickly.
  {
    KSMutexGuard guard(system->mutex);
    ASSERT_TRUE(IOPSetCapacity(ioSystemPartition(system, 0), 6000));
  }
  IOTransaction* t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, file), 1);
  Bytes chunk = pattern(64 << 10, 2);
  bool refused = false;
  for (uint64_t at = 0; at < (8u << 20) && !refused; at += chunk.size())
    refused = !IOWrite(file, at, chunk.data(), chunk.size());
  EXPECT_TRUE(refused);
  EXPECT_TRUE(IOTransactionDiskFull(t));
  // Asked to commit, the transaction is rolled back: the file is as it was.
  IOCommitTransaction(t, 1);
  EXPECT_EQ(readAll(file), committed);
  IOCloseFile(file);
  IOReleaseSystem(system);
}

// Device writes fail while armed, as on a full host file system: every
// write, or only those longer than one block (a file's data, not its map
// or list pages).
std::atomic<bool> gDeviceFull{false};
std::atomic<size_t> gFailLongerThan{0};
ssize_t fullDeviceWrite(int file, const void* bytes, size_t length, off_t position) {
  if (gDeviceFull.load() && length > gFailLongerThan.load()) {
    errno = ENOSPC;
    return -1;
  }
  return pwrite(file, bytes, length, position);
}

// A direct write of whole clusters over committed ones that the device
// refuses fails its transaction, and a read of that range in the same
// transaction finds no block that was mapped but never written (such a read
// would mark the whole database damaged). The rollback keeps the committed
// bytes; the database takes later commits.
TEST(Storage, RefusedDirectWriteMapsNoUnwrittenBlock) {
  for (size_t failLongerThan : {size_t(0), size_t(IOBlockSize)}) {
    SCOPED_TRACE(failLongerThan ? "data writes fail" : "every write fails");
    gFailLongerThan = failLongerThan;
    qvtest::TempDir dir;
    IOSystem* system = create(dir.file("Sales"));
    ASSERT_NE(system, nullptr);
    const Bytes committed = pattern(1 << 20, 5);
    IOFile* file = committedFile(system, committed);
    IOTransaction* t = IONewTransaction(system);
    ASSERT_EQ(IOConnect(t, file), 1);
    const Bytes fresh = pattern(512 << 10, 6);
    iodSetWriteCall(fullDeviceWrite);
    gDeviceFull = true;
    EXPECT_FALSE(IOWrite(file, 256 << 10, fresh.data(), fresh.size()));
    gDeviceFull = false;
    iodSetWriteCall(nullptr);
    EXPECT_TRUE(IOTransactionDiskFull(t));
    Bytes read(fresh.size());
    EXPECT_TRUE(IORead(file, 256 << 10, read.data(), read.size()));
    EXPECT_EQ(ioDamageMessage(system), "");
    EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
    EXPECT_EQ(readAll(file), committed);
    t = IONewTransaction(system);
    ASSERT_EQ(IOConnect(t, file), 1);
    ASSERT_TRUE(IOWrite(file, 0, fresh.data(), fresh.size()));
    EXPECT_NE(IOCommitTransaction(t, 1), 0u);
    IOCloseFile(file);
    IOReleaseSystem(system);
  }
}

// Refuses the first device write of more than one block while armed: a
// commit's own writes to blocks the allocator placed side by side, sent as
// one write.
std::atomic<bool> gRefuseRun{false};
std::atomic<int> gRunError{ENOSPC};
ssize_t refusedRunWrite(int file, const void* bytes, size_t length, off_t position) {
  if (length > IOBlockSize && gRefuseRun.exchange(false)) {
    errno = gRunError.load();
    return -1;
  }
  return pwrite(file, bytes, length, position);
}

// The device refusing one write that carries several of a commit's writes
// refuses the commit as a refusal of each of them would: it rolls back, every
// file it changed reads as committed, the database goes on, and the next
// commit of the same changes holds after a reopen.
TEST(Storage, RefusedGatheredWriteRefusesTheCommitAlone) {
  for (const int error : {ENOSPC, EIO}) {
    SCOPED_TRACE(error == ENOSPC ? "a full disk" : "an I/O error");
    qvtest::TempDir dir;
    const std::string path = dir.file("Sales");
    IOSystem* system = create(path);
    ASSERT_NE(system, nullptr);
    std::vector<Bytes> contents;
    std::vector<IOFile*> files;
    for (uint32_t i = 0; i < 3; ++i) {
      contents.push_back(pattern(5000, 10 + i));
      files.push_back(committedFile(system, contents.back()));
    }
    auto change = [&](IOTransaction* t) {
      for (IOFile* file : files) {
        EXPECT_EQ(IOConnect(t, file), 1);
        EXPECT_TRUE(IOWrite(file, 100, "changed", 7));
      }
    };
    IOTransaction* t = IONewTransaction(system);
    change(t);
    gRunError = error;
    gRefuseRun = true;
    iodSetWriteCall(refusedRunWrite);
    errno = 0;
    EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
    EXPECT_EQ(errno, iodWriteFailure(error));
    iodSetWriteCall(nullptr);
    EXPECT_FALSE(gRefuseRun.exchange(false)) << "no write carried several blocks";
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(readAll(files[i]), contents[i]) << "file " << i;
    EXPECT_EQ(ioDamageMessage(system), "");
    EXPECT_EQ(IOWriteFailure(system), 0);
    t = IONewTransaction(system);
    change(t);
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);
    std::vector<int32_t> numbers;
    for (IOFile* file : files) {
      numbers.push_back(IOFileNumber(file));
      IOCloseFile(file);
    }
    IOReleaseSystem(system);
    system = reopen(path);
    ASSERT_NE(system, nullptr);
    for (size_t i = 0; i < numbers.size(); ++i) {
      IOFile* file = IOOpenFile(system, numbers[i]);
      ASSERT_NE(file, nullptr);
      std::memcpy(contents[i].data() + 100, "changed", 7);
      EXPECT_EQ(readAll(file), contents[i]) << "file " << i;
      IOCloseFile(file);
    }
    IOReleaseSystem(system);
  }
}

// The host's room as a test sets it, and how often it was measured.
std::atomic<uint64_t> gHostRoom{0};
std::atomic<int> gRoomMeasures{0};
uint64_t measuredRoom(int) {
  ++gRoomMeasures;
  return gHostRoom.load();
}

// The host's room is not measured at every claim, but the blocks this
// process sent since the last measure count against it: writes that could
// have used the room the measure saw make the next claim measure again, and
// a host found short refuses the commit as a full disk, the database going on.
TEST(Storage, HostRoomIsMeasuredAgainOnceWritesCouldHaveUsedIt) {
  constexpr uint64_t kSlack = 64 << 20, kMargin = 4 << 20;
  gHostRoom = kSlack + kMargin;
  gRoomMeasures = 0;
  iodSetHostRoomCall(measuredRoom);
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  Bytes contents = pattern(5000, 21);
  IOFile* file = committedFile(system, contents);
  ASSERT_GE(gRoomMeasures.load(), 1);
  auto commit = [&](uint64_t at, const Bytes& bytes) {
    IOTransaction* t = IONewTransaction(system);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(IOWrite(file, at, bytes.data(), bytes.size()));
    errno = 0;
    return IOCommitTransaction(t, 1);
  };
  const Bytes large = pattern(2 * kMargin, 22);
  for (const bool roomLeft : {true, false}) {
    SCOPED_TRACE(roomLeft ? "room enough" : "the host full");
    EXPECT_NE(commit(0, pattern(100, 23)), 0u);
    if (!roomLeft) gHostRoom = 0;
    const int before = gRoomMeasures.load();
    const uint64_t version = commit(4096, large);
    EXPECT_GT(gRoomMeasures.load(), before) << "more was sent than the measure left beyond the slack";
    if (roomLeft) {
      EXPECT_NE(version, 0u);
    } else {
      EXPECT_EQ(version, 0u);
      EXPECT_EQ(errno, ENOSPC);
    }
  }
  iodSetHostRoomCall(nullptr);
  EXPECT_EQ(ioDamageMessage(system), "");
  EXPECT_NE(commit(0, pattern(100, 24)), 0u) << "the database goes on";
  IOCloseFile(file);
  IOReleaseSystem(system);
}

// A write of the system state that finds no blocks left in partition 0
// (nothing claimed them for it) fails the database instead of ending the
// process: commits are refused from then on, and the reopened database
// holds the last durable commit.
TEST(Storage, SystemWriteWithoutBlocksFailsTheDatabase) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  const Bytes committed = pattern(5000, 3);
  IOFile* file = committedFile(system, committed);
  IOWaitFlusherIdle(system);
  {
    // Every block partition 0 has left, the reserve's too, taken in memory.
    KSMutexGuard guard(system->mutex);
    IOPartition* zero = ioSystemPartition(system, 0);
    ASSERT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero)));
    IOReserveScope reserve(system);
    while (!isNilIndex(ioGetInSystemPartition(system, 1))) {
    }
  }
  IOSyncSystem(system);
  EXPECT_NE(IOWriteFailure(system), 0);
  IOTransaction* t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, file), 1);
  const Bytes refused = pattern(100, 4);
  IOWrite(file, 0, refused.data(), refused.size());
  EXPECT_EQ(IOCommitTransaction(t, 1), 0u);
  const int32_t number = IOFileNumber(file);
  IOCloseFile(file);
  IOReleaseSystem(system);
  expectAfterReopen(dir.file("Sales"), {number}, [&](int) { return committed; });
}

// A reader of version v keeps every block that v reads, however many
// commits free and allocate blocks after it; files created after v or
// deleted before it do not exist there.
TEST(Storage, SnapshotKeepsItsVersionUntilReleased) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  auto commitNewFile = [&](const Bytes& data) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    EXPECT_TRUE(IOWrite(file, 0, data.data(), data.size()));
    IOCommitTransaction(t, 1);
    return file;
  };
  auto unlink = [&](IOFile* file) {
    IOTransaction* t = IONewTransaction(system);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(IOUnlinkFile(file));
    IOCommitTransaction(t, 1);
    IOCloseFile(file);
  };
  const Bytes before = pattern(300000, 1), after = pattern(300000, 2);
  IOFile* kept = commitNewFile(before);
  IOFile* gone = commitNewFile(pattern(5000, 3));
  const int32_t goneNumber = IOFileNumber(gone);
  unlink(gone);
  IOFile* later = commitNewFile(pattern(5000, 4));  // takes the freed number back
  unlink(later);
  IOSnapshot* snapshot = IORetainSnapshot(system);
  const uint64_t version = IOSnapshotVersion(snapshot);
  EXPECT_EQ(version, IOCommitVersion(system));

  IOTransaction* t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, kept), 1);
  ASSERT_TRUE(IOWrite(kept, 0, after.data(), after.size()));
  IOCommitTransaction(t, 1);
  IOFile* created = commitNewFile(pattern(1000, 5));
  for (int i = 0; i < 6; ++i) {
    unlink(commitNewFile(pattern(200000, 10 + i)));
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
  IOFile* old = IOOpenFileInSnapshot(snapshot, IOFileNumber(kept));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(readAll(old), before);
  EXPECT_EQ(readAll(kept), after);
  EXPECT_EQ(IOConnect(IONewTransaction(system), old), 0) << "a snapshot's file cannot change";
  errno = 0;
  EXPECT_EQ(IOOpenFileInSnapshot(snapshot, IOFileNumber(created)), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(IOOpenFileInSnapshot(snapshot, goneNumber), nullptr);
  EXPECT_EQ(errno, ENOENT);
  IOCloseFile(old);

  const uint64_t held = IOPartitionAllocated(system, 0);
  EXPECT_TRUE(IOReleaseSnapshot(snapshot));
  for (int i = 0; i < 6; ++i) {
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
  EXPECT_LT(IOPartitionAllocated(system, 0) + 500, held) << "the old version's blocks come back";
  IOCloseFile(kept);
  IOCloseFile(created);
  IOReleaseSystem(system);
}

// A cut keeps the allocation unit's blocks past the new size mapped; an
// older version still reads them, so a later write copies them like any
// other committed block instead of writing over them.
TEST(Storage, SnapshotKeepsTheBlocksACutLeftMapped) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  ASSERT_NE(system, nullptr);
  const Bytes twenty = pattern(20 * 512, 1);
  IOTransaction* t = IONewTransaction(system);
  IOFile* file = IOCreateFile(t, 1, 0);
  ASSERT_TRUE(IOWrite(file, 0, twenty.data(), twenty.size()));
  IOCommitTransaction(t, 1);
  IOSnapshot* snapshot = IORetainSnapshot(system);

  t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, file), 1);
  ASSERT_TRUE(IOSetFileSize(file, 19 * 512));
  IOCommitTransaction(t, 1);
  ASSERT_EQ(file->mappedBlocks, 20u) << "the cut leaves block 19 mapped";
  const Bytes block = pattern(512, 2);
  for (int commit : {0, 1}) {
    t = IONewTransaction(system);
    ASSERT_EQ(IOConnect(t, file), 1);
    ASSERT_TRUE(IOWrite(file, 19 * 512, block.data(), block.size()));
    ASSERT_TRUE(IOWrite(file, 0, block.data(), block.size()));  // the buffered block goes out
    IOFile* old = IOOpenFileInSnapshot(snapshot, IOFileNumber(file));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(readAll(old), twenty) << (commit ? "after the commit" : "before the commit");
    IOCloseFile(old);
    IOCommitTransaction(t, commit);
  }
  EXPECT_TRUE(IOReleaseSnapshot(snapshot));
  IOCloseFile(file);
  IOReleaseSystem(system);
}

// Restore's version: both copies carry it (whichever the next write picks,
// the other still names it), a reopen takes it up, and the kept snapshots
// count down from it.
TEST(Storage, SetCommitVersionWritesBothCopiesAndRenumbersSnapshots) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  IOTransaction* t = IONewTransaction(system);
  IOFile* file = IOCreateFile(t, 1, 0);
  const Bytes data = pattern(5000, 7);
  ASSERT_TRUE(IOWrite(file, 0, data.data(), data.size()));
  IOCommitTransaction(t, 1);
  const int32_t number = IOFileNumber(file);
  IOCloseFile(file);
  IOSnapshot* held = IORetainSnapshot(system);

  IOSetCommitVersion(system, 1000);
  EXPECT_EQ(IOCommitVersion(system), 1000u);
  IOSnapshot* current = IORetainSnapshot(system);
  EXPECT_EQ(IOSnapshotVersion(current), 1000u);
  EXPECT_EQ(IOSnapshotVersion(held), 999u);
  EXPECT_TRUE(IOReleaseSnapshot(current));
  EXPECT_TRUE(IOReleaseSnapshot(held));
  int raw = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  auto copyVersions = [&] {
    std::vector<uint64_t> versions;
    for (uint64_t copy = 0; copy < 2; ++copy) {
      uint8_t descr[IOSystemDescrSize];
      EXPECT_EQ(pread(raw, descr, sizeof descr, off_t(copy * IOSystemDescrSize)), ssize_t(sizeof descr));
      versions.push_back(load_be64(descr + IOSDCommitVersion));
    }
    return versions;
  };
  EXPECT_EQ(copyVersions(), (std::vector<uint64_t>{1000, 1000}));
  // Closing writes the state once more, into one copy; the other keeps 1000.
  IOReleaseSystem(system);
  const std::vector<uint64_t> closed = copyVersions();
  close(raw);
  const uint64_t newest = std::max(closed[0], closed[1]);
  EXPECT_EQ(std::min(closed[0], closed[1]), 1000u);
  EXPECT_LE(newest, 1001u);

  system = reopen(path);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(IOCommitVersion(system), newest);
  file = IOOpenFile(system, number);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(readAll(file), data);
  IOCloseFile(file);
  IOSyncSystem(system);
  EXPECT_EQ(IOCommitVersion(system), newest + 1);
  IOReleaseSystem(system);
}

// Two numbers trade contents in one transaction: committed, each number
// opens the other's bytes after a reopen; rolled back, each keeps its own.
TEST(Storage, ExchangeFileNumbersCommitsOrRollsBack) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  const Bytes a = pattern(70000, 21), b = pattern(3000, 22);
  int32_t numbers[2];
  {
    IOTransaction* t = IONewTransaction(system);
    IOFile* files[2] = {IOCreateFile(t, 1, 0), IOCreateFile(t, 1, 0)};
    ASSERT_TRUE(IOWrite(files[0], 0, a.data(), a.size()));
    ASSERT_TRUE(IOWrite(files[1], 0, b.data(), b.size()));
    IOCommitTransaction(t, 1);
    for (int i = 0; i < 2; ++i) numbers[i] = IOFileNumber(files[i]), IOCloseFile(files[i]);
  }
  auto exchange = [&](int commit) {
    IOFile* first = IOOpenFile(system, numbers[0]);
    IOFile* second = IOOpenFile(system, numbers[1]);
    IOTransaction* t = IONewTransaction(system);
    EXPECT_EQ(IOConnect(t, first), 1);
    EXPECT_EQ(IOConnect(t, second), 1);
    EXPECT_TRUE(IOExchangeFileNumbers(first, second));
    EXPECT_EQ(IOFileNumber(first), numbers[1]);
    EXPECT_EQ(IOOpenFile(system, numbers[1]), first) << "entered again under its new number";
    IOCloseFile(first);
    IOCommitTransaction(t, commit);
    IOCloseFile(first);
    IOCloseFile(second);
  };
  auto expectContents = [&](const Bytes& atFirst, const Bytes& atSecond) {
    IOFile* first = IOOpenFile(system, numbers[0]);
    IOFile* second = IOOpenFile(system, numbers[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(readAll(first), atFirst);
    EXPECT_EQ(readAll(second), atSecond);
    IOCloseFile(first);
    IOCloseFile(second);
  };

  exchange(0);
  expectContents(a, b);
  exchange(1);
  expectContents(b, a);
  IOReleaseSystem(system);
  system = reopen(path);
  ASSERT_NE(system, nullptr);
  expectContents(b, a);
  IOReleaseSystem(system);
}

TEST(Storage, ExchangeFileNumbersRefusesFilesItCannotPair) {
  qvtest::TempDir dir;
  IOSystem* system = create(dir.file("Sales"));
  IOSystem* other = create(dir.file("Other"));
  ASSERT_NE(system, nullptr);
  ASSERT_NE(other, nullptr);
  IOTransaction* t = IONewTransaction(system);
  IOTransaction* u = IONewTransaction(system);
  IOTransaction* v = IONewTransaction(other);
  IOFile* inT = IOCreateFile(t, 1, 0);
  IOFile* alsoInT = IOCreateFile(t, 1, 0);
  IOFile* inU = IOCreateFile(u, 1, 0);
  IOFile* elsewhere = IOCreateFile(v, 1, 0);
  IOCommitTransaction(u, 1);  // inU stays open, no longer connected
  IOTransaction* w = IONewTransaction(system);
  IOFile* inW = IOCreateFile(w, 1, 0);
  const int32_t before[2] = {IOFileNumber(inT), IOFileNumber(alsoInT)};
  struct Case {
    const char* name;
    IOFile* first;
    IOFile* second;
  } cases[] = {
      {"null first", nullptr, inT},         {"null second", inT, nullptr},
      {"the same file", inT, inT},          {"another system", inT, elsewhere},
      {"not connected", inT, inU},          {"not connected first", inU, inT},
      {"two transactions", inT, inW},
  };
  for (const Case& c : cases) EXPECT_FALSE(IOExchangeFileNumbers(c.first, c.second)) << c.name;
  EXPECT_EQ(IOFileNumber(inT), before[0]);
  EXPECT_EQ(IOFileNumber(alsoInT), before[1]);
  IOCommitTransaction(t, 1);
  IOCommitTransaction(v, 1);
  IOCommitTransaction(w, 1);
  for (IOFile* file : {inT, alsoInT, inU, elsewhere, inW}) IOCloseFile(file);
  IOReleaseSystem(system);
  IOReleaseSystem(other);
}

// A file's own cipher: the 100000-byte file is rewritten under it, reads
// the same after commit and reopen, and its blocks on disk are no longer
// the plain bytes; clearing it brings the plain bytes back.
TEST(Storage, FileCipherRewritesTheFile) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  const Bytes data = pattern(100000, 9);
  IOTransaction* t = IONewTransaction(system);
  IOFile* file = IOCreateFile(t, 1, 0);
  ASSERT_TRUE(IOWrite(file, 0, data.data(), data.size()));
  IOCommitTransaction(t, 1);
  auto firstBlockOnDisk = [&] {
    Bytes block(512);
    IOBlockIndex index;
    KSMutexGuard guard(file->mutex);
    EXPECT_TRUE(ioBlockIndexOf(file, 0, false, &index));
    EXPECT_EQ(IODriverRead(system->driver, block.data(), 512, stripIndex(index)), 1);
    return block;
  };
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, firstBlockOnDisk().begin()));

  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
  t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, file), 1);
  ASSERT_EQ(IOSetFileCipher(file, kscKindDES, 0, key, nullptr), 1);
  IOCommitTransaction(t, 1);
  EXPECT_EQ(IOFileCipherKind(file), kscKindDES);
  EXPECT_FALSE(std::equal(data.begin(), data.begin() + 512, firstBlockOnDisk().begin()));
  const int32_t number = IOFileNumber(file);
  IOCloseFile(file);
  IOReleaseSystem(system);

  system = reopen(path);
  ASSERT_NE(system, nullptr);
  file = IOOpenFile(system, number);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(readAll(file), data);
  t = IONewTransaction(system);
  ASSERT_EQ(IOConnect(t, file), 1);
  EXPECT_EQ(IOClearFileCipher(file, nullptr), 1);
  IOCommitTransaction(t, 1);
  EXPECT_EQ(IOFileCipherKind(file), 0);
  EXPECT_EQ(readAll(file), data);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, firstBlockOnDisk().begin()));
  IOCloseFile(file);
  IOReleaseSystem(system);
}

// Zone administration writes the system state itself: a zone and the file
// counted in it are there after a reopen.
TEST(Storage, ZonesAreWrittenByTheirOperations) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  const uint64_t version = IOCommitVersion(system);
  char* m = nullptr;
  IODiskZone* zone = IOCreateDiskZone(system, "Archive", 200, &m);
  ASSERT_NE(zone, nullptr) << message(m);
  EXPECT_GT(IOCommitVersion(system), version);
  ASSERT_TRUE(IODiskZoneAddPartition(zone, 0, &m)) << message(m);
  IOTransaction* t = IONewTransaction(system);
  IOFile* file = IOCreateFile(t, 1, 200);
  ASSERT_NE(file, nullptr);
  IOCommitTransaction(t, 1);
  IOCloseFile(file);
  IOReleaseSystem(system);

  system = reopen(path);
  ASSERT_NE(system, nullptr);
  zone = IODiskZoneNamed(system, "Archive");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(zone->number, 200);
  EXPECT_EQ(IODiskZonePartitionNumber(zone, 0), 0);
  EXPECT_FALSE(IORemoveDiskZone(zone, &m));
  EXPECT_EQ(message(m), "Disk zone is in use");
  IOReleaseDiskZone(zone);
  IOReleaseSystem(system);
}

// Device changes through the open system are in its description: each one
// is there after a reopen; a refusal carries the driver's message.
TEST(Storage, DeviceChangesAreWrittenWithTheState) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  IOSystem* system = create(path);
  ASSERT_NE(system, nullptr);
  char* m = nullptr;
  IODevice* device = IOAddDevice(system, "disk2", "disk2", 100, true, &m);
  ASSERT_NE(device, nullptr) << message(m);
  EXPECT_EQ(IOAddDevice(system, "disk2", "elsewhere", 100, true, &m), nullptr);
  EXPECT_EQ(message(m), "Duplicate device name");
  IOReleaseDevice(device);
  IOReleaseSystem(system);

  // The device named after a reopen, retained, or null.
  auto reopened = [&]() {
    system = reopen(path);
    return IODeviceNamed(system, "disk2");
  };
  device = reopened();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(IODeviceAtIndex(system, device->tableIndex), device);
  EXPECT_LT(device->tableIndex, IODeviceCount(system));
  IOReleaseDevice(device);
  ASSERT_TRUE(IOSetDeviceCapacity(device, 300, &m)) << message(m);
  IOReleaseDevice(device);
  IOReleaseSystem(system);

  device = reopened();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(iodDeviceCapacity(device), 300u);
  ASSERT_TRUE(IORemoveDevice(device, &m)) << message(m);
  IOReleaseDevice(device);
  EXPECT_EQ(IODeviceNamed(system, "disk2"), nullptr);
  IOReleaseSystem(system);
  EXPECT_EQ(reopened(), nullptr);
  IOReleaseSystem(system);
}

}  // namespace
